// test_tool_windows.cpp -- archives from MS-DOS and Windows as unzip and
// bsdtar read them: '\' between directories, absolute names and drive
// letters written under the target, names in other code pages (-O), and the
// listing's time in the zone ls shows the extracted file in.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// These go into the high byte of an entry's version made by field. The host decides below whether
// a '\' in a name separates directories.
constexpr uint32_t kMsDos = 0, kOs2 = 6, kUnix = 3, kNtfs = 10, kVfat = 14;

// Builds one entry as a given host's archiver would leave it. Method 0 stores the content
// uncompressed. The low byte 20 means ZIP version 2.0, so kNtfs gives 10 << 8 | 20 = 0x0A14. On
// kUnix the file mode sits in the upper 16 bits of the attributes (0x81A4 is octal 100644); the
// other hosts get only the DOS attribute byte.
pyxtest::Entry madeOn(uint32_t host, std::string name, std::string content = "x\n") {
    pyxtest::Entry e = file(std::move(name), std::move(content), 0);
    e.versionMadeBy = host << 8 | 20;
    e.externalAttributes = host == kUnix ? 0x81A40000u : 0x20u;  // -rw-r--r--, or DOS "archive"
    return e;
}

// ---- Extract: names as their writers meant them ------------------------------------

struct NameRow {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char *name;
    uint32_t host;
    // The raw bytes of the name in the archive, in whatever code page the row is about.
    std::string stored;
    // The entry's general purpose flags; 0x800 marks the name and comment as UTF-8.
    uint32_t flags;
    std::vector<std::string> options;
    int status;
    // Must be in the byte order tree() sorts in, with each directory listed and ending in '/'.
    std::vector<std::string> tree;  // under the target
    // Compared with the whole of stderr, so an empty string means that no warning may appear
    // either.
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of NameRow. Without it, failures would show the row as a dump of bytes.
void PrintTo(const NameRow &row, std::ostream *os) { *os << row.name; }

// Tool already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ToolWindowsName : public Tool, public ::testing::WithParamInterface<NameRow> {};

TEST_P(ToolWindowsName, IsWrittenAsItsWriterMeantOrRefused) {
    const NameRow &row = GetParam();
    // out/inner is the target; anything escaping it would land in out/.
    const fs::path target = out() / "inner";
    pyxtest::Archive a;
    a.entries.push_back(madeOn(row.host, row.stored));
    // madeOn() takes no flags, so they are set on the entry just added, before write() builds the
    // archive.
    a.entries.back().flags = row.flags;
    write(a);
    std::vector<std::string> args = {"extract", "a.zip", "-d", target.string()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    // Running in in/ lets the archive be named a.zip, so the expected messages need no temporary
    // path.
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err, row.err);
    // The target is expected even in rows where the only entry is refused: it is created, and
    // stays empty.
    std::vector<std::string> expected = {"inner/"};
    for (const std::string &path : row.tree) {
        expected.push_back("inner/" + path);
    }
    // The whole tree is compared from the target's parent, hidden files included, so a stray or
    // temporary file fails the row as well as a missing one.
    EXPECT_EQ(tree(out()), expected);
}

// The endings of two refusals; a row puts the archive and the entry's name in front. Messages show
// each '\' in a name doubled, so the stored a\b.txt reads a\\b.txt there and takes four
// backslashes in the literal.
const std::string kBackslashRefused =
    ": refused: the name holds a backslash (a Windows path separator)\n";
const std::string kDotDotRefused =
    ": refused: the name has a \"..\" component, which would climb out of the target\n";

// The same a\b.txt is split into a/ and b.txt for OS/2 and VFAT but refused with status 1 for
// Unix, where '\' is an ordinary character of a name. For C:\evil.txt the drive goes first, then
// the separator, reported as "/", which leaves evil.txt and status 0. In ShiftJisRead the first
// 0x5C is a separator and the second is half of a character, so the name must be decoded before it
// is split.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolWindowsName,
    ::testing::Values(
        NameRow{"MsDos",
                kMsDos,
                "Docs\\Report 2024.txt",
                0,
                {},
                0,
                {"Docs/", "Docs/Report 2024.txt"},
                ""},
        NameRow{"Os2", kOs2, "a\\b.txt", 0, {}, 0, {"a/", "a/b.txt"}, ""},
        NameRow{"Ntfs", kNtfs, "a\\b\\c.txt", 0, {}, 0, {"a/", "a/b/", "a/b/c.txt"}, ""},
        NameRow{"Vfat", kVfat, "a\\b.txt", 0, {}, 0, {"a/", "a/b.txt"}, ""},
        NameRow{"FlaggedUtf8",
                kNtfs,
                "d\\caf\xC3\xA9.txt",
                0x800,
                {},
                0,
                {"d/", "d/caf\xC3\xA9.txt"},
                ""},
        NameRow{"UnixKeepsItsBackslash",
                kUnix,
                "a\\b.txt",
                0,
                {},
                1,
                {},
                "pyx: a.zip: a\\\\b.txt" + kBackslashRefused},
        NameRow{"DotDotStillRefused",
                kMsDos,
                "..\\evil.txt",
                0,
                {},
                1,
                {},
                "pyx: a.zip: ..\\\\evil.txt" + kDotDotRefused},
        NameRow{"DotDotInsideStillRefused",
                kNtfs,
                "a\\..\\..\\evil.txt",
                0,
                {},
                1,
                {},
                "pyx: a.zip: a\\\\..\\\\..\\\\evil.txt" + kDotDotRefused},
        NameRow{"RootOfTheDrive",
                kMsDos,
                "\\evil.txt",
                0,
                {},
                0,
                {"evil.txt"},
                "pyx: a.zip: \\\\evil.txt: warning: leading \"/\" removed: written under the "
                "target directory\n"},
        NameRow{"Drive",
                kNtfs,
                "C:\\evil.txt",
                0,
                {},
                0,
                {"evil.txt"},
                "pyx: a.zip: C:\\\\evil.txt: warning: drive letter \"C:\" removed, leading \"/\" "
                "removed: written under the target directory\n"},
        // 0x95 0x5C is one Shift-JIS character (U+8868): read as code page 437
        // the name keeps its bytes, and its backslash is refused; -O CP932
        // reads it as it was written.
        NameRow{"ShiftJisKeepsItsBytes",
                kMsDos,
                "\x95\x5C.txt",
                0,
                {},
                1,
                {},
                "pyx: a.zip: \xC3\xB2\\\\.txt" + kBackslashRefused},
        NameRow{"ShiftJisRead",
                kMsDos,
                "d\\\x95\x5C.txt",
                0,
                {"-O", "CP932"},
                0,
                {"d/", "d/\xE8\xA1\xA8.txt"},
                ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A directory entry "Docs\" with no directory attribute, as .NET writers
// leave it, is a directory still: the file under it finds it in place.
TEST_F(Tool, WindowsDirectoryEntryEndingInBackslash) {
    pyxtest::Archive a;
    a.entries.push_back(madeOn(kMsDos, "Docs\\", ""));
    // Clears the 0x20 that madeOn() set, so that only the trailing '\' tells that this is a
    // directory.
    a.entries.back().externalAttributes = 0;
    a.entries.push_back(madeOn(kMsDos, "Docs\\a.txt"));
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    // tree() adds the slash only to real directories, so an empty file named Docs would not pass.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"Docs/", "Docs/a.txt"}));
    EXPECT_EQ(slurp(out() / "Docs" / "a.txt"), "x\n");
}

// ---- Selection: with '\' or '/' -------------------------------------------------------

struct SelectRow {
    const char *name;
    // Names, patterns or options with their values; the test appends them unchanged to both the
    // extract and the list command.
    std::vector<std::string> words;  // after the archive
};

void PrintTo(const SelectRow &row, std::ostream *os) { *os << row.name; }

class ToolWindowsSelect : public Tool, public ::testing::WithParamInterface<SelectRow> {};

// Each row must pick the first entry and leave out other.txt, first when extracting and then when
// listing, so the two commands are held to the same selection rules.
TEST_P(ToolWindowsSelect, NamesTheEntryEitherWay) {
    pyxtest::Archive a;
    a.entries.push_back(madeOn(kMsDos, "Docs\\Report 2024.txt"));
    a.entries.push_back(madeOn(kMsDos, "other.txt"));
    write(a);
    // The order matters to the list command below, which reuses this vector by position: 0 is the
    // command, 1 the archive, 2 and 3 the -d pair, and the row's words start at 4.
    std::vector<std::string> args = {"extract", "a.zip", "-d", out().string()};
    args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"Docs/", "Docs/Report 2024.txt"}));

    args[0] = "list";
    // Removes elements 2 and 3 only, since the end of the range is excluded; the row's words move
    // up to follow the archive.
    args.erase(args.begin() + 2, args.begin() + 4);  // -d DIR
    const Outcome listed = pyx(args, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The listing keeps the stored '\' and shows it doubled, though extraction turned it into a
    // directory separator.
    EXPECT_NE(listed.out.find("Docs\\\\Report 2024.txt\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("other.txt"), std::string::npos) << listed.out;
}

// AsShown passes one backslash, while PatternAsShown passes two before the '*', the doubled form
// that the listing prints. FoldedAsShown differs from the stored name in case and relies on -C.
// Exclude names no entry to take, so everything but other.txt is selected.
INSTANTIATE_TEST_SUITE_P(Rows, ToolWindowsSelect,
                         ::testing::Values(SelectRow{"AsShown", {"Docs\\Report 2024.txt"}},
                                           SelectRow{"WithSlash", {"Docs/Report 2024.txt"}},
                                           SelectRow{"Directory", {"Docs"}},
                                           SelectRow{"PatternWithSlash", {"Docs/*.txt"}},
                                           SelectRow{"PatternAsShown", {"Docs\\\\*"}},
                                           SelectRow{"FoldedAsShown",
                                                     {"-C", "docs\\report 2024.TXT"}},
                                           SelectRow{"Include", {"-i", "Docs\\Report 2024.txt"}},
                                           SelectRow{"Exclude", {"-x", "other.txt"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Absolute names and drive letters: under the target, with a warning ------------

struct AbsoluteRow {
    const char *name;
    std::string stored;
    int status;
    std::vector<std::string> tree;  // under the target
    std::string err;
};

void PrintTo(const AbsoluteRow &row, std::ostream *os) { *os << row.name; }

class ToolAbsoluteName : public Tool, public ::testing::WithParamInterface<AbsoluteRow> {};

// good.txt comes second in the archive, so finding it in every row shows that a warning or a
// refusal does not stop the entries after it.
TEST_P(ToolAbsoluteName, IsWrittenUnderTheTargetWithAWarning) {
    const AbsoluteRow &row = GetParam();
    const fs::path target = out() / "inner";
    pyxtest::Archive a;
    a.entries.push_back(file(row.stored, "abs\n"));
    a.entries.push_back(file("good.txt", "good\n"));
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", target.string()}, in());
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err, row.err);
    std::vector<std::string> expected = {"inner/"};
    for (const std::string &path : row.tree) {
        expected.push_back("inner/" + path);
    }
    EXPECT_EQ(tree(out()), expected);
}

// An array of char, so a row has to make its own part a std::string before the two can be joined
// with +.
const char kUnder[] = ": written under the target directory\n";

// What is removed is named exactly: "//" for //srv/x.txt, and only "c:" for c:evil.txt, which has
// no slash after the drive. The last two rows would still climb once the root or drive was gone,
// so they are refused with status 1, and the refusal is the only message.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolAbsoluteName,
    ::testing::Values(
        AbsoluteRow{
            "Absolute",
            "/tmp/pyx-evil.txt",
            0,
            {"good.txt", "tmp/", "tmp/pyx-evil.txt"},
            std::string("pyx: a.zip: /tmp/pyx-evil.txt: warning: leading \"/\" removed") + kUnder},
        AbsoluteRow{
            "DoubleSlash",
            "//srv/x.txt",
            0,
            {"good.txt", "srv/", "srv/x.txt"},
            std::string("pyx: a.zip: //srv/x.txt: warning: leading \"//\" removed") + kUnder},
        AbsoluteRow{"DriveLetter",
                    "C:/evil.txt",
                    0,
                    {"evil.txt", "good.txt"},
                    std::string("pyx: a.zip: C:/evil.txt: warning: drive letter \"C:\" removed, "
                                "leading \"/\" removed") +
                        kUnder},
        AbsoluteRow{
            "DriveRelative",
            "c:evil.txt",
            0,
            {"evil.txt", "good.txt"},
            std::string("pyx: a.zip: c:evil.txt: warning: drive letter \"c:\" removed") + kUnder},
        AbsoluteRow{"AbsoluteThatClimbs",
                    "/../evil.txt",
                    1,
                    {"good.txt"},
                    "pyx: a.zip: /../evil.txt: refused: the name has a \"..\" component, which "
                    "would climb out of the target\n"},
        AbsoluteRow{"DriveThatClimbs",
                    "C:../evil.txt",
                    1,
                    {"good.txt"},
                    "pyx: a.zip: C:../evil.txt: refused: the name has a \"..\" component, which "
                    "would climb out of the target\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- -O: names and comments in another code page ------------------------------------

struct EncodingRow {
    const char *name;
    std::vector<std::string> options;
    // Serves as the stem of the name, before ".txt", and as the entry's comment.
    std::string stored;
    uint32_t flags;
    // The same text in UTF-8, as expected in the listing, as a selector and as the name on disk.
    std::string shown;
};

void PrintTo(const EncodingRow &row, std::ostream *os) { *os << row.name; }

class ToolNameEncoding : public Tool, public ::testing::WithParamInterface<EncodingRow> {};

TEST_P(ToolNameEncoding, ReadsNamesAndCommentsNotMarkedUtf8) {
    const EncodingRow &row = GetParam();
    pyxtest::Archive a;
    a.entries.push_back(madeOn(kMsDos, row.stored + ".txt"));
    a.entries.back().flags = row.flags;
    a.entries.back().comment = row.stored;
    // With no flag to mark it as UTF-8, the archive comment would be converted by -O, so a row
    // with flagged text leaves it empty.
    a.end.comment = row.flags == 0 ? row.stored : "";
    write(a);
    // Takes the arguments by value, so each call adds the row's options to its own copy.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), row.options.begin(), row.options.end());
        return pyx(args, in());
    };
    const Outcome listed = run({"list", "a.zip"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The two spaces before and the line end after make this match the whole name, not a part of a
    // longer one.
    EXPECT_NE(listed.out.find("  " + row.shown + ".txt\n"), std::string::npos) << listed.out;
    // Comments without -O come as stored (writers put UTF-8 in them unflagged
    // as often as code page 437); the archive comment has no flag at all.
    const bool comments = !row.options.empty();
    if (comments && row.flags == 0) {
        EXPECT_NE(listed.out.find("Comment: " + row.shown + "\n"), std::string::npos) << listed.out;
    }
    const Outcome verbose = run({"list", "-v", "a.zip"});
    if (comments) {
        // Checked for the flagged row too: its comment is already UTF-8 and must come through -O
        // CP866 unchanged.
        EXPECT_NE(verbose.out.find("comment:              \"" + row.shown + "\"\n"),
                  std::string::npos)
            << verbose.out;
    }
    // The name shown selects the entry, for every command.
    const Outcome tested = run({"test", "a.zip", row.shown + ".txt"});
    EXPECT_EQ(tested.status, 0) << tested.err;
    const Outcome cat = run({"cat", "a.zip", row.shown + ".txt"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "x\n");
    const Outcome extracted = run({"extract", "a.zip", "-d", out().string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(tree(out()), std::vector<std::string>{row.shown + ".txt"});
}

// The first two rows store the same six bytes and differ only in -O: 0x8F is U+00C5 in code page
// 437 and U+041F in CP866. Koi8r reaches the CP866 row's text from other bytes and covers the long
// form of the option.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolNameEncoding,
    ::testing::Values(
        EncodingRow{"Cp437ByDefault",
                    {},
                    "\x8F\xE0\xA8\xA2\xA5\xE2",
                    0,
                    "\xC3\x85\xCE\xB1\xC2\xBF\xC3\xB3\xC3\x91\xCE\x93"},
        EncodingRow{"Cp866",
                    {"-O", "CP866"},
                    "\x8F\xE0\xA8\xA2\xA5\xE2",
                    0,
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        EncodingRow{"Koi8r",
                    {"--name-encoding", "KOI8-R"},
                    "\xF0\xD2\xC9\xD7\xC5\xD4",
                    0,
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        EncodingRow{"Cp936", {"-O", "CP936"}, "\xD6\xD0\xCE\xC4", 0, "\xE4\xB8\xAD\xE6\x96\x87"},
        EncodingRow{"Cp932", {"-O", "CP932"}, "\x93\xFA\x96\x7B", 0, "\xE6\x97\xA5\xE6\x9C\xAC"},
        EncodingRow{"FlaggedUtf8Stays", {"-O", "CP866"}, "caf\xC3\xA9", 0x800, "caf\xC3\xA9"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, NameEncodingUnknownIsAUsageError) {
    pyxtest::Archive a;
    a.entries.push_back(madeOn(kMsDos, "a.txt"));
    write(a);
    for (const char *command : {"list", "test", "cat", "extract"}) {
        // The archive and the entry both exist, so the encoding's name is the only thing that can
        // fail.
        const Outcome r = pyx({command, "-O", "NO-SUCH-CODE-PAGE", "a.zip", "a.txt"}, in());
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, std::string("pyx: ") + command +
                             ": -O: iconv knows no encoding 'NO-SUCH-CODE-PAGE' (try CP866, CP932, "
                             "CP936, KOI8-R)\nRun 'pyx help " +
                             command + "' for its options.\n");
        EXPECT_EQ(r.out, "");
    }
    // extract ran here without -d, so this also shows that it wrote nothing beside the archive
    // before it gave up.
    EXPECT_EQ(tree(in()), std::vector<std::string>{"a.zip"});
}

// ---- The listing's time ----------------------------------------------------------------

// An entry at 2024-07-01 12:00:02 by the DOS fields (a writer in UTC) and
// 12:00:01 UTC by its extended timestamp; in New York, in summer, that
// instant is 08:00:01, and ls shows the extracted file so.
TEST_F(Tool, ListShowsTheRecordedUtcTimeInLocalTime) {
    // Must be set before the first pyx() call, since exec() copies it into the child's TZ. New
    // York is four hours behind UTC on this date.
    tz_ = "America/New_York";
    // The date is the upper half: 0x58E1 holds 44 years after 1980, month 7, day 1. The time
    // 0x6001 holds hour 12, minute 0 and 1 two-second step. DOS time cannot express an odd second,
    // so the one-second difference tells which source a time came from.
    const uint32_t dos = 0x58E16001;   // 2024-07-01 12:00:02
    const uint32_t utc = 1719835201u;  // 2024-07-01T12:00:01Z
    pyxtest::Archive a;
    a.entries.push_back(file("utc.txt", "u\n", 0));
    a.entries.back().dosDateTime = dos;
    // An extended timestamp field: the ID "UT", a data size of 5, a flag byte whose bit 0 says a
    // modification time is present, and the time in four bytes.
    a.entries.back().centralExtra = "UT" + pyxtest::le16(5) + "\x01" + pyxtest::le32(utc);
    // The contrast: with no UTC time recorded, the DOS fields are shown as they stand, without a
    // shift for the zone.
    a.entries.push_back(file("dos.txt", "d\n", 0));
    a.entries.back().dosDateTime = dos;
    write(a);

    const Outcome listed = pyx({"list", "a.zip"}, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  2024-07-01T08:00:01  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  2024-07-01T12:00:02  "), std::string::npos) << listed.out;
    // Positions tie each time to its row. The time stands before the name on a line, so 08:00:01
    // must come before utc.txt and 12:00:02, from the next row, after it.
    EXPECT_LT(listed.out.find("2024-07-01T08:00:01"), listed.out.find("utc.txt"));
    EXPECT_GT(listed.out.find("2024-07-01T12:00:02"), listed.out.find("utc.txt"));

    const Outcome extracted = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    struct stat st {};
    ASSERT_EQ(::stat((out() / "utc.txt").c_str(), &st), 0);
    // st_mtime counts seconds from the epoch whatever the zone. Had the DOS fields been taken as
    // New York time, the file would be 14401 seconds later, at 16:00:02 UTC.
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(utc));

    // -v and --json keep both facts.
    const Outcome verbose = pyx({"list", "-v", "a.zip", "utc.txt"}, in());
    // The Z marks the recorded instant in UTC, not shifted to New York as in the short listing.
    EXPECT_NE(verbose.out.find("2024-07-01T12:00:01Z"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("2024-07-01T12:00:02"), std::string::npos) << verbose.out;
    const Outcome json = pyx({"list", "--json", "a.zip", "utc.txt"}, in());
    // The closing quote right after the seconds makes sure that the DOS time carries no zone,
    // since the archive does not say which one it was in.
    EXPECT_NE(json.out.find("\"modified\": \"2024-07-01T12:00:02\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"modified_utc\": \"2024-07-01T12:00:01Z\""), std::string::npos)
        << json.out;
}

}  // namespace
