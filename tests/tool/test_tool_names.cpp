// test_tool_names.cpp -- the pyx tool: names, comments and paths as the tool
// shows them: CP437 and UTF-8 names, and hostile text escaped before it reaches
// a terminal or JSON.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Names: CP437 and UTF-8 ----------------------------------------------------------------

TEST_F(Tool, NamesWithoutTheUtf8FlagAreTranslatedFromCp437) {
    // Both kinds of name go into one archive, so a reader that picked one encoding for the whole
    // file would get one of the two entries wrong.
    pyxtest::Archive a;
    // CP437: 0x82 e-acute, 0xE1 sharp s, 0x9B cent, 0xB0 light shade.
    a.entries.push_back(
        file("caf\x82-stra\xE1"
             "e-\x9B\xB0.txt",
             "cp437\n"));
    // The UTF-8 flag: the same bytes would be invalid as CP437 text elsewhere.
    a.entries.push_back(file("na\xC3\xAFve.txt", "utf8\n"));
    // The flag is set on the last entry pushed only; the first keeps the flags file() gave it, and
    // its bytes are read as CP437.
    a.entries.back().flags = 0x800;
    write(a);

    const Outcome listed = pyx({"list", "a.zip"}, in());
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The translated name is expected as UTF-8: 0x82 becomes U+00E9, 0xE1 U+00DF, 0x9B U+00A2 and
    // 0xB0 U+2591. The newline at the end of the pattern pins the name to the end of its row.
    EXPECT_NE(listed.out.find("caf\u00e9-stra\u00dfe-\u00a2\u2591.txt\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("  na\u00efve.txt\n"), std::string::npos) << listed.out;

    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole tree is compared, so a stray file or a second, untranslated spelling of a name
    // fails here as well.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"caf\u00e9-stra\u00dfe-\u00a2\u2591.txt",
                                                     "na\u00efve.txt"}));
    EXPECT_EQ(slurp(out() / "caf\u00e9-stra\u00dfe-\u00a2\u2591.txt"), "cp437\n");

    // cat finds the CP437 entry by its translated name.
    const Outcome cat = pyx({"cat", "-C", "a.zip", "CAF\u00e9-STRA\u00dfE-\u00a2\u2591.TXT"}, in());
    // The argument differs from the translated name only in the case of its ASCII letters. The
    // accented letter and the sharp s are given as they are, so nothing here depends on folding
    // characters outside ASCII.
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "cp437\n");
}

TEST_F(Tool, ControlCharactersInNamesAreEscapedWhenShown) {
    pyxtest::Archive a;
    a.entries.push_back(file("evil\x1b[2Jname\n.txt", "x", 0));
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    // The escape byte and the newline both become visible text, so the entry still takes one line,
    // and the "[2J" after the escape byte is left as plain characters.
    EXPECT_NE(r.out.find("OK           evil\\x1b[2Jname\\x0a.txt\n"), std::string::npos) << r.out;
}

// ---- Hostile text: names, comments and paths never reach the terminal raw -----------------

// What is wrong with text meant for a terminal, or "" when nothing is: it must
// be valid UTF-8 with no control character but the newline and the tab (which
// comments keep, on lines of their own), and none of the
// characters terminals act on or that reorder text (C1 controls, bidirectional
// controls, line and paragraph separators).
std::string unclean(const std::string &text) {
    // The loop header has no increment: each pass decodes one sequence starting at i, and i moves
    // on by its length at the bottom. The first offending character ends the scan, and its byte
    // offset goes into the answer.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte. Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and
        // everything above 0xF4 cannot start a sequence and get length 0, which the next check
        // reports.
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        // The length is checked before the inner loop reads text[i + k], so a sequence cut off by
        // the end of the text is reported instead of read past.
        if (n == 0 || i + n > text.size()) {
            return "an invalid byte at " + std::to_string(i);
        }
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For C2 9B that gives 2, and the loop below makes (2 << 6) | 0x1B =
        // 0x9B, a C1 control.
        uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return "an invalid sequence at " + std::to_string(i);
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // A carriage return counts as a control here, since it lets later text overwrite the line.
        // The range from U+2028 to U+202E takes in the line and paragraph separators as well as
        // the embeddings and overrides; U+2066 to U+2069 are the isolates.
        if ((cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
            cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
            (cp >= 0x2066 && cp <= 0x2069)) {
            char what[64];
            std::snprintf(what, sizeof what, "U+%04X at %zu", cp, i);
            return what;
        }
        i += n;
    }
    return "";
}

// One text to be planted in names, comments and paths. The row's name is more than a label: the
// extraction test compares it with "InvalidUtf8" to choose what it expects, so renaming that row
// changes the test.
struct HostileTextRow {
    const char *name;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. It prints the label alone, which keeps the raw text out of the test's own parameter
// output.
void PrintTo(const HostileTextRow &row, std::ostream *os) { *os << row.name; }

class ToolHostileText : public Tool, public ::testing::WithParamInterface<HostileTextRow> {
   protected:
    // Every message of the outcome is clean, and stderr has exactly `lines` lines.
    void expectClean(const Outcome &r, const std::string &what, long lines = -1) {
        EXPECT_EQ(unclean(r.out), "") << what << " stdout:\n" << r.out;
        EXPECT_EQ(unclean(r.err), "") << what << " stderr:\n" << r.err;
        // unclean() lets newlines through, so it cannot notice one that leaked from a name. The
        // line count does: a raw newline in a message adds a line. A negative count skips the
        // check.
        if (lines >= 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), lines) << what << "\n" << r.err;
        }
    }

    // An entry named prefix + the row's text + suffix, flagged UTF-8.
    pyxtest::Entry named(const std::string &prefix, const std::string &suffix = "",
                         const std::string &content = "x\n") {
        // The UTF-8 flag is set whatever the row's text is, so in the InvalidUtf8 row the name
        // breaks the promise its flag makes.
        pyxtest::Entry e = file(prefix + GetParam().text + suffix, content, 0);
        e.flags = 0x800;
        return e;
    }
};

TEST_P(ToolHostileText, ListTestAndCatShowItEscaped) {
    pyxtest::Archive a;
    a.entries.push_back(named(""));
    a.entries.push_back(named("damaged-"));
    // Both headers get the same wrong CRC, so they agree with each other and the mismatch has to
    // come from the data.
    a.entries.back().central.crc = a.entries.back().local.crc = 0x12345678;
    a.entries.push_back(named("unsupported-"));
    a.entries.back().method = 12;
    a.entries.back().comment = GetParam().text;
    // The middle line imitates a listing row. If it were printed without the "Comment: " mark, it
    // would match none of the prefixes accepted below and fail the test.
    a.end.comment = GetParam().text + "\r\n      1000  forged\n" + GetParam().text;
    write(a);
    const Outcome listed = pyx({"list", "a.zip"}, in());
    EXPECT_EQ(listed.status, 0);
    expectClean(listed, "list", 0);
    // The comment's lines are marked: every line is one the listing makes,
    // and only the comment's own lines say "Comment: ".
    std::istringstream lines(listed.out);
    // Eight lines are left once the comment lines are skipped: the archive line, the heading, two
    // rules, three entries of 2 bytes each and the total of 6.
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Comment: ", 0) == 0) {
            continue;
        }
        ++count;
        EXPECT_TRUE(line.rfind("Archive: a.zip", 0) == 0 || line.rfind("      Size", 0) == 0 ||
                    line.rfind("----------", 0) == 0 || line.rfind("         2", 0) == 0 ||
                    line.rfind("         6", 0) == 0)
            << line;
    }
    EXPECT_EQ(count, 8) << listed.out;
    expectClean(pyx({"list", "--json", "a.zip"}, in()), "list --json", 0);
    const Outcome tested = pyx({"test", "a.zip"}, in());
    // The archive holds a damaged and an unsupported entry, and the damaged one decides the exit
    // status.
    EXPECT_EQ(tested.status, kDamaged);
    expectClean(tested, "test", 2);  // the damaged and the unsupported entry, on stderr too
    // One line for each of the three entries, and the summary.
    EXPECT_EQ(std::count(tested.out.begin(), tested.out.end(), '\n'), 4) << tested.out;
    // The argument is the raw text, not its escaped form. These calls check the message and not
    // the status: whatever cat answers has to fit on one line of standard error.
    expectClean(pyx({"cat", "a.zip", "damaged-" + GetParam().text}, in()), "cat damaged", 1);
    expectClean(pyx({"cat", "a.zip", "unsupported-" + GetParam().text}, in()), "cat unsupported",
                1);
    expectClean(pyx({"cat", "a.zip", "missing-" + GetParam().text}, in()), "cat missing", 1);
}

// Each of the eight entries is built to fail for a reason of its own, and the files, directories
// and link made below provide the obstacles. A new entry means changing both the expected line
// count and the count of refused names.
TEST_P(ToolHostileText, EveryExtractionMessageShowsItEscaped) {
    const std::string t = GetParam().text;
    // A component of 300 bytes is over the usual 255-byte limit for a file name, so creating it
    // fails for root too, unlike a failure that rests on permissions.
    const std::string longPart(300, 'y');
    pyxtest::Archive a;
    a.entries.push_back(named("file-", "/inner.txt"));  // a file stands where a directory must
    a.entries.push_back(named("link-", "/x.txt"));      // a symbolic link stands there
    a.entries.push_back(named("dir-"));                 // a directory stands at the file's place
    a.entries.push_back(named("long-", "/" + longPart + "/x.txt"));  // cannot create directory
    a.entries.push_back(named("leaf-", "/" + longPart));             // cannot put ... in place
    a.entries.push_back(named("exists-"));                           // not overwritten
    a.entries.push_back(named("climb-", "/../../x.txt"));            // refused
    a.entries.push_back(named("bad-"));                              // damaged
    a.entries.back().central.crc = a.entries.back().local.crc = 0x12345678;
    write(a);
    // These obstacles must exist before the extraction runs. The "leaf-" directory is made in
    // advance so that only the overlong last component can fail.
    fs::create_directories(out() / ("dir-" + t));
    fs::create_directories(out() / ("leaf-" + t));
    spit(out() / ("file-" + t), "a file\n");
    spit(out() / ("exists-" + t), "precious\n");
    // The link leads to a directory that exists, so writing through it would work; the refusal has
    // to come from noticing the link, not from a broken target.
    fs::create_directory_symlink(root_, out() / ("link-" + t));
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // With names that are not UTF-8 every entry is refused, before any is read.
    EXPECT_EQ(r.status, GetParam().name == std::string("InvalidUtf8") ? kProblem : kDamaged);
    expectClean(r, "extract", 8);
    // This stands before the branch for invalid names, so the existing file must keep its bytes in
    // every row.
    EXPECT_EQ(slurp(out() / ("exists-" + t)), "precious\n");
    // The std::string makes this a comparison of contents; two const char pointers would be
    // compared by address.
    if (GetParam().name == std::string("InvalidUtf8")) {
        // Every entry is refused for its name; the messages are checked clean above.
        std::size_t refused = 0;
        // Each hit moves the search on by one character; without the step, find would return the
        // same place forever.
        for (std::size_t at = 0; (at = r.err.find("is marked UTF-8", at)) != std::string::npos;
             ++at) {
            ++refused;
        }
        EXPECT_EQ(refused, 8u) << r.err;
        return;
    }
    // Only the fixed words of each message are matched here and below, because the name beside
    // them is escaped differently in each row.
    EXPECT_NE(r.err.find(" exists and is not a directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" is a symbolic link, and pyx does not write through one\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": not extracted: a directory stands at dir-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": cannot open directory long-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": cannot put leaf-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": not overwritten: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": refused: the name has a \"..\" component"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": CRC-32 mismatch"), std::string::npos) << r.err;

    if (geteuid() != 0) {  // permissions do not stop root
        fs::create_directories(out() / "locked");
        // Mode 0555 takes away write permission, so neither the file nor the directory for the
        // second entry can be created inside. The mode is restored right after the run, before the
        // checks.
        chmod((out() / "locked").c_str(), 0555);
        pyxtest::Archive b;
        b.entries.push_back(named("locked/"));
        b.entries.push_back(named("locked/", "/x.txt"));
        write(b, "b.zip");
        const Outcome locked = pyx({"extract", "b.zip", "-d", out().string()}, in());
        chmod((out() / "locked").c_str(), 0755);
        EXPECT_EQ(locked.status, 1);
        expectClean(locked, "extract into a locked directory", 2);
        EXPECT_NE(locked.err.find(": cannot create a file in locked"), std::string::npos)
            << locked.err;
        EXPECT_NE(locked.err.find(": cannot create directory locked/"), std::string::npos)
            << locked.err;
    }

    // The target itself, and the archive's own path.
    spit(out() / "plain", "");
    // The target lies below a regular file, so it cannot be created. That is one failure of the
    // whole command, hence one line and not one for each of the eight entries.
    const Outcome target =
        pyx({"extract", "a.zip", "-d", (out() / "plain" / ("d-" + t)).string()}, in());
    EXPECT_EQ(target.status, 1);
    expectClean(target, "extract to a bad target", 1);
    // A path cannot hold a NUL, and a slash would point into a subdirectory, so a text with either
    // could not serve as a file name here.
    if (t.find('\0') == std::string::npos && t.find('/') == std::string::npos) {
        fs::copy_file(in() / "a.zip", in() / ("archive-" + t));
        const Outcome listed = pyx({"list", "archive-" + t}, in());
        expectClean(listed, "list of a hostile path", 0);
        // Eight entry rows and the same five surrounding lines as in the smaller listing: 8 + 5 =
        // 13.
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 13) << listed.out;
        // One line on standard error: the damaged entry.
        expectClean(pyx({"test", "archive-" + t}, in()), "test of a hostile path", 1);
        expectClean(pyx({"list", "missing-" + t}, in()), "a missing hostile path", 1);
    }
}

// Some literals are split because a hex escape in C++ takes every hex digit that follows: "\x9b2J"
// would be read as one escape, 0x9b2, which does not fit a char.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolHostileText,
    ::testing::Values(HostileTextRow{"Escape", "\x1b[2J\x1b[Hpyx: a.zip: all entries OK"},
                      HostileTextRow{"CarriageReturn", "\rpyx: a.zip: all entries OK"},
                      HostileTextRow{"LineFeed", "\npyx: a.zip: all entries OK\n"},
                      HostileTextRow{"BellAndDelete", "\x07\x7f\x08"},
                      HostileTextRow{"C1Csi",
                                     "\xc2\x9b"
                                     "2J\xc2\x9d"
                                     "0;title\xc2\x9c"},
                      HostileTextRow{"BidiOverride",
                                     "\xe2\x80\xae"
                                     "txt.exe"},
                      HostileTextRow{"BidiIsolate",
                                     "\xe2\x81\xa6"
                                     "x\xe2\x81\xa9\xe2\x80\x8f"},
                      HostileTextRow{"LineSeparator", "\xe2\x80\xa8next\xe2\x80\xa9"},
                      HostileTextRow{"InvalidUtf8", "\xff\xfe\xc0\xaf\xed\xa0\x80"},
                      HostileTextRow{"Tab", "a\tb"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each kind of character shows distinctly: a control, an invalid byte, a C1
// control, a real U+FFFD and the text "\x00" never look alike.
struct EscapeRow {
    const char *name;
    // A std::string, because the stored name may contain a NUL and needs its length given; the
    // shown form has the NUL spelled out as text, so a C string is enough.
    std::string stored;
    const char *shown;
};

void PrintTo(const EscapeRow &row, std::ostream *os) { *os << row.name; }

class ToolEscape : public Tool, public ::testing::WithParamInterface<EscapeRow> {};

TEST_P(ToolEscape, ShowsDistinctly) {
    pyxtest::Archive a;
    a.entries.push_back(file(GetParam().stored, "x", 0));
    a.entries.back().flags = 0x800;
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    // The whole output is compared, not searched, so any extra or differently escaped character
    // fails.
    EXPECT_EQ(r.out,
              std::string("OK           ") + GetParam().shown + "\na.zip: 1 entry, all OK\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolEscape,
                         ::testing::Values(EscapeRow{"Nul", std::string("a\0b", 3), "a\\x00b"},
                                           EscapeRow{"TextBackslashX00", "a\\x00b", "a\\\\x00b"},
                                           EscapeRow{"Escape",
                                                     "a\x1b"
                                                     "b",
                                                     "a\\x1bb"},
                                           EscapeRow{"Delete",
                                                     "a\x7f"
                                                     "b",
                                                     "a\\x7fb"},
                                           EscapeRow{"InvalidByte",
                                                     "a\xff"
                                                     "b",
                                                     "a\\xffb"},
                                           EscapeRow{"InvalidByte9B",
                                                     "a\x9b"
                                                     "b",
                                                     "a\\x9bb"},
                                           EscapeRow{"C1Csi",
                                                     "a\xc2\x9b"
                                                     "b",
                                                     "a\\u009bb"},
                                           EscapeRow{"ReplacementCharacter",
                                                     "a\xef\xbf\xbd"
                                                     "b",
                                                     "a\xef\xbf\xbd"
                                                     "b"},
                                           EscapeRow{"RightToLeftOverride",
                                                     "a\xe2\x80\xae"
                                                     "b",
                                                     "a\\u202eb"},
                                           EscapeRow{"FirstStrongIsolate",
                                                     "a\xe2\x81\xa8"
                                                     "b",
                                                     "a\\u2068b"},
                                           EscapeRow{"Accented", "caf\xc3\xa9", "caf\xc3\xa9"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, ListJsonEscapesExactlyAndCarriesInvalidNamesAsHex) {
    pyxtest::Archive a;
    // The first name needs its length of 8 (3 + 1 + 4), or the constructor would stop at the NUL.
    for (const std::string &name :
         {std::string("nul\0byte", 8), std::string("text\\x00"), std::string("crlf\r\n"),
          std::string("lf\n"), std::string("bad\xff"), std::string("real\xef\xbf\xbd")}) {
        a.entries.push_back(file(name, "x", 0));
        a.entries.back().flags = 0x800;
    }
    a.end.comment = "comment\r\nline";
    write(a);
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    // A name that is not valid UTF-8 does not make the listing fail; it is still part of a
    // successful run.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"nul\\u0000byte\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"crlf\\r\\n\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"comment\\r\\nline\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\x0D"), std::string::npos) << r.out;
    // The strings above are checked as raw text; the listing is then saved so that an independent
    // parser can read it back. Opening it as ASCII makes any unescaped byte above 0x7F an error.
    spit(in() / "listing.json", r.out);
    // The names 'bad' + 0xFF and 'real' + U+FFFD both end in U+FFFD once parsed, so only name_hex
    // tells an invalid byte (ff) from the real character (efbfbd). Backslashes pass through C++
    // first and Python second: four here become two in the script and one in the expected name.
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='ascii'))\n"
        "e = d['entries']\n"
        "assert [x['name'] for x in e] == ['nul\\x00byte', 'text\\\\x00', 'crlf\\r\\n', 'lf\\n', "
        "'bad\\ufffd', 'real\\ufffd'], e\n"
        "assert [x['name_hex'] for x in e] == ['6e756c0062797465', '746578745c783030', "
        "'63726c660d0a', '6c660a', '626164ff', '7265616cefbfbd'], e\n"
        "assert d['comment'] == 'comment\\r\\nline', d\n");
}

}  // namespace
