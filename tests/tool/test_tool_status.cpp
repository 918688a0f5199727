// test_tool_status.cpp -- the pyx tool's exit statuses, one for each kind of
// problem and the worst of several; test's problem lines on standard error
// and -qq; the JSON of an archive that cannot be opened, and test --json.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace {

using namespace tooltest;
using Json = nlohmann::json;

// ---- One status for each kind of problem ------------------------------------------------

// The entries a row's archive may hold, by what is wrong with them.
pyxtest::Entry entryOf(const std::string &kind) {
    // The kind also names the file, so "good" becomes good.txt. A kind with no branch below, such
    // as "good", is returned unchanged.
    pyxtest::Entry e = file(kind + ".txt", "the " + kind + " entry\n");
    if (kind == "damaged") {
        // Both headers get the same wrong CRC, so they agree with each other and the mismatch
        // shows up against the data.
        e.central.crc = e.local.crc = 0x12345678;
    } else if (kind == "unsupported") {
        e.method = 98;  // PPMd
    } else if (kind == "encrypted") {
        // Bit 0 marks the entry as encrypted. The flag is enough here, since no row gives a
        // password and kPassword is the expected answer.
        e.flags = 1;
    } else if (kind == "climbing") {
        // The ".." would put the file outside the target directory, so extract refuses the entry.
        e.name = "../climbing.txt";
    }
    return e;
}

// One run of pyx: the archive to build, the command line to give it and the exit status to expect.
struct StatusRow {
    const char *name;
    std::vector<std::string> entries;  // kinds, for entryOf: "good", "damaged", ...
    // Replaced only where the whole argument is "A". CannotOpen leaves it out and names
    // missing.zip, so the archive that was built goes unused.
    std::vector<std::string> args;     // after the command; "A" is the archive's path
    const char *command;               // test, cat or extract
    // Read only when the command is extract; the rows for test and cat leave it false.
    bool filesExist;                   // extract: every file is there already
    int status;
};

void PrintTo(const StatusRow &row, std::ostream *os) { *os << row.name; }

// Tool supplies the fixture and the helpers, WithParamInterface supplies GetParam().
class ToolStatus : public Tool, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ToolStatus, SaysWhichProblemItMet) {
    const StatusRow &row = GetParam();
    pyxtest::Archive a;
    for (const std::string &kind : row.entries) {
        a.entries.push_back(entryOf(kind));
    }
    const std::string path = write(a);
    std::vector<std::string> args = {row.command};
    for (const std::string &arg : row.args) {
        args.push_back(arg == "A" ? path : arg);
    }
    // Only extract takes a target directory, so -d is added here and not written in the rows.
    if (std::string(row.command) == "extract") {
        args.insert(args.end(), {"-d", out().string()});
        if (row.filesExist) {
            fs::create_directories(out());
            for (const std::string &kind : row.entries) {
                // These are the names entryOf gives, so each entry meets an existing file.
                // "climbing" is the exception: its entry is ../climbing.txt, which
                // out/climbing.txt does not stand in the way of, so it is still refused.
                spit(out() / (kind + ".txt"), "precious\n");
            }
        }
    }
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
}

// The last four rows fix the ranking. In DamageOverTheRest an encrypted, an unsupported and a
// damaged entry meet a pattern without a match, and damage wins. The "-i *" there keeps the
// entries selected, as "-i missing.txt" alone would select none. The other rows put unsupported
// above a missing password and no match, no match above files not overwritten, and those above a
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolStatus,
    ::testing::Values(
        StatusRow{"AllWell", {"good"}, {"A"}, "test", false, 0},
        StatusRow{"Damaged", {"good", "damaged"}, {"A"}, "test", false, kDamaged},
        StatusRow{"Unsupported", {"unsupported", "good"}, {"A"}, "test", false, kUnsupported},
        StatusRow{"NeedsAPassword", {"encrypted"}, {"A"}, "test", false, kPassword},
        StatusRow{"NoMatch", {"good"}, {"A", "missing.txt"}, "test", false, kNoMatch},
        StatusRow{"CannotOpen", {"good"}, {"missing.zip"}, "test", false, kCannotOpen},
        StatusRow{"Usage", {"good"}, {"--no-such-option", "A"}, "test", false, kUsage},
        StatusRow{"CatDamaged", {"damaged"}, {"A", "damaged.txt"}, "cat", false, kDamaged},
        StatusRow{"CatNoMatch", {"good"}, {"A", "missing.txt"}, "cat", false, kNoMatch},
        StatusRow{"ExtractDamaged", {"damaged"}, {"A"}, "extract", false, kDamaged},
        StatusRow{"ExtractUnsupported", {"unsupported"}, {"A"}, "extract", false, kUnsupported},
        StatusRow{"ExtractNeedsAPassword", {"encrypted"}, {"A"}, "extract", false, kPassword},
        StatusRow{"NotOverwritten", {"good"}, {"A"}, "extract", true, kNotOverwritten},
        StatusRow{"SkippedIsWell", {"good"}, {"-n", "A"}, "extract", true, 0},
        StatusRow{"RefusedIsSomeProblem", {"climbing"}, {"A"}, "extract", false, kProblem},
        // Several problems: the worst, which is the highest.
        StatusRow{"DamageOverTheRest",
                  {"encrypted", "unsupported", "damaged"},
                  {"A", "-i", "*", "-i", "missing.txt"},
                  "test",
                  false,
                  kDamaged},
        StatusRow{"UnsupportedOverNoMatch",
                  {"unsupported", "encrypted"},
                  {"A", "-i", "*", "-i", "missing.txt"},
                  "test",
                  false,
                  kUnsupported},
        StatusRow{"NoMatchOverNotOverwritten",
                  {"good"},
                  {"A", "good.txt", "missing.txt"},
                  "extract",
                  true,
                  kNoMatch},
        StatusRow{"NotOverwrittenOverRefused",
                  {"good", "climbing"},
                  {"A"},
                  "extract",
                  true,
                  kNotOverwritten}),
    [](const auto &info) { return std::string(info.param.name); });

// Several archives: the worst of theirs, a damaged one over one that cannot
// be opened.
TEST_F(Tool, SeveralArchivesGiveTheWorstStatus) {
    pyxtest::Archive good;
    good.entries.push_back(entryOf("good"));
    write(good, "good.zip");
    pyxtest::Archive locked;
    locked.entries.push_back(entryOf("encrypted"));
    write(locked, "locked.zip");
    pyxtest::Archive bad;
    bad.entries.push_back(entryOf("damaged"));
    write(bad, "bad.zip");
    // These 17 bytes are fewer than the 22 of the smallest ZIP end record, so the file cannot be
    // opened as an archive.
    spit(in() / "notes.zip", "not a zip archive");
    EXPECT_EQ(pyx({"test", "good.zip", "notes.zip"}, in()).status, kCannotOpen);
    // The order of the archives does not matter: the worst status comes from the middle one, and
    // the good archive after it does not reset it.
    EXPECT_EQ(pyx({"test", "notes.zip", "locked.zip", "good.zip"}, in()).status, kPassword);
    EXPECT_EQ(pyx({"test", "bad.zip", "notes.zip", "locked.zip"}, in()).status, kDamaged);
    EXPECT_EQ(pyx({"list", "good.zip", "notes.zip"}, in()).status, kCannotOpen);
}

// ---- Where test says its problems -----------------------------------------------------

TEST_F(Tool, TestSaysItsProblemsOnStandardErrorToo) {
    pyxtest::Archive a;
    for (const char *kind : {"good", "damaged", "unsupported"}) {
        a.entries.push_back(entryOf(kind));
    }
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, kDamaged);
    // The verdict is padded to 13 columns, so the names line up: "OK" takes 11 spaces,
    // "UNSUPPORTED" two. The totals line counts one entry of each kind.
    EXPECT_EQ(r.out,
              "OK           good.txt\n"
              "DAMAGED      damaged.txt: CRC-32 mismatch: the data is damaged\n"
              "UNSUPPORTED  unsupported.txt: PPMd (method 98) is not supported\n"
              "a.zip: 3 entries: 1 OK, 1 damaged, 1 unsupported\n");
    // The same messages without the verdict column, each with the archive's name in front. The OK
    // line and the totals stay on standard output.
    EXPECT_EQ(r.err,
              "pyx: a.zip: damaged.txt: CRC-32 mismatch: the data is damaged\n"
              "pyx: a.zip: unsupported.txt: PPMd (method 98) is not supported\n");
}

// -qq: nothing at all on success, and only the problems otherwise, for test
// and extract alike.
struct SilentRow {
    const char *name;
    std::vector<std::string> args;  // "A": the archive, "D": the target directory
    // Decides the expected status as well: kDamaged when true, 0 when false.
    bool damaged;                   // the archive holds a damaged entry
    // The text expected after "pyx: " and the archive's path, or null when standard error must
    // stay empty.
    const char *err;
};

void PrintTo(const SilentRow &row, std::ostream *os) { *os << row.name; }

class ToolSilent : public Tool, public ::testing::WithParamInterface<SilentRow> {};

TEST_P(ToolSilent, PrintsOnlyProblems) {
    const SilentRow &row = GetParam();
    pyxtest::Archive a;
    // The good entry is there in every row, so the damaged rows also show that an OK entry goes
    // unmentioned.
    a.entries.push_back(entryOf("good"));
    if (row.damaged) {
        a.entries.push_back(entryOf("damaged"));
    }
    const std::string path = write(a);
    std::vector<std::string> args;
    for (const std::string &arg : row.args) {
        // Whole arguments are compared, so "A" and "D" are replaced while options such as -d pass
        // through.
        args.push_back(arg == "A" ? path : arg == "D" ? out().string() : arg);
    }
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, row.damaged ? kDamaged : 0);
    EXPECT_EQ(r.out, "");
    // Null is tested first because it must not be joined to a std::string. The path is the one
    // given on the command line, as pyx repeats it in its messages.
    EXPECT_EQ(r.err, row.err == nullptr ? "" : std::string("pyx: ") + path + ": " + row.err);
}

// TestTwoQuiets shows that the option is counted: -q and --quiet together silence as much as -qq.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolSilent,
    ::testing::Values(SilentRow{"TestWell", {"test", "-qq", "A"}, false, nullptr},
                      SilentRow{"TestTwoQuiets", {"test", "-q", "--quiet", "A"}, false, nullptr},
                      SilentRow{"TestDamaged",
                                {"test", "-qq", "A"},
                                true,
                                "damaged.txt: CRC-32 mismatch: the data is damaged\n"},
                      SilentRow{"ExtractWell", {"extract", "-qq", "A", "-d", "D"}, false, nullptr},
                      SilentRow{"ExtractDamaged",
                                {"extract", "-qq", "A", "-d", "D"},
                                true,
                                "damaged.txt: CRC-32 mismatch: the data is damaged\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- JSON for scripts ---------------------------------------------------------------

// The archives of the JSON tests: good.zip, bad.zip (one entry damaged, one
// whose name is not UTF-8), notes.zip (not ZIP).
class ToolJson : public Tool {
   protected:
    void SetUp() override {
        // The override hides the fixture's own SetUp, so that has to be called, and before the
        // archives are written.
        Tool::SetUp();
        pyxtest::Archive good;
        good.entries.push_back(entryOf("good"));
        write(good, "good.zip");
        pyxtest::Archive bad;
        // The tests index the JSON by this order: good.txt is 0, damaged.txt is 1 and the odd name
        // is 2.
        bad.entries.push_back(entryOf("good"));
        bad.entries.push_back(entryOf("damaged"));
        bad.entries.push_back(file("odd-\xff.txt", "odd\n"));
        // With the UTF-8 flag set, the byte ff makes the name invalid, as ff cannot occur in
        // UTF-8.
        bad.entries.back().flags = 0x800;
        write(bad, "bad.zip");
        spit(in() / "notes.zip", "not a zip archive");
    }

    static Json parse(const Outcome &r) {
        // The false turns off exceptions: bad JSON gives a discarded value, which fails the check
        // below with the output shown. The whole of standard output has to parse, so a stray line
        // of text would fail too.
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
};

TEST_F(ToolJson, AnArchiveThatCannotBeOpenedIsAnElementOfItsOwn) {
    for (const char *command : {"list", "test"}) {
        // A single archive gives a bare object; several, as below, give an array.
        const Outcome one = pyx({command, "--json", "missing.zip"}, in());
        EXPECT_EQ(one.status, kCannotOpen);
        // Both sides are parsed, so spacing and the order of the keys do not matter.
        EXPECT_EQ(parse(one), Json::parse(R"({"archive": "missing.zip",
            "error": "cannot open: No such file or directory", "code": -10})"))
            << command;
        // Still said on standard error, for people.
        EXPECT_EQ(one.err, "pyx: missing.zip: cannot open: No such file or directory\n");

        spit(in() / "empty.zip", "");
        const Outcome mixed = pyx({command, "--json", "notes.zip", "good.zip", "empty.zip"}, in());
        EXPECT_EQ(mixed.status, kCannotOpen);
        const Json j = parse(mixed);
        ASSERT_TRUE(j.is_array()) << mixed.out;
        // The size is asserted before the elements are read, so a short array ends the test here
        // and is not indexed past its end.
        ASSERT_EQ(j.size(), 3u) << mixed.out;
        EXPECT_EQ(j[0]["archive"], "notes.zip");
        EXPECT_EQ(j[0]["error"], "not a ZIP archive: no end record in the last 64 KiB");
        EXPECT_EQ(j[0]["code"], -20);  // PYX_E_NOT_ZIP
        EXPECT_EQ(j[1]["archive"], "good.zip");
        // The archive that opens keeps its place between the two that do not, and carries no
        // error.
        EXPECT_FALSE(j[1].contains("error")) << j[1];
        EXPECT_EQ(j[2]["archive"], "empty.zip");
        // An empty file gets the same code as one holding other data.
        EXPECT_EQ(j[2]["code"], -20);
    }
    // A directory is not a regular file.
    fs::create_directory(in() / "dir.zip");
    // The code differs from the -20 above, so a script can tell a directory from a file that is
    // not ZIP.
    const Json dir = parse(pyx({"list", "--json", "dir.zip"}, in()));
    EXPECT_EQ(dir["code"], -11);  // PYX_E_NOT_REGULAR_FILE
    // Standard input, read as a stream (here empty: /dev/null).
    const Json stream = parse(pyx({"list", "--json", "-"}, in()));
    EXPECT_EQ(stream["archive"], "-");
    EXPECT_EQ(stream["code"], -20) << stream;
    EXPECT_NE(stream["error"].get<std::string>().find("not a ZIP archive"), std::string::npos)
        << stream;
}

TEST_F(ToolJson, TestGivesEachVerdictAndASummary) {
    // "*" selects all three entries and missing.txt none, so one run yields both verdicts and an
    // unmatched name. Damage outranks the missing match in the status.
    const Outcome r = pyx({"test", "--json", "bad.zip", "-i", "*", "-i", "missing.txt"}, in());
    EXPECT_EQ(r.status, kDamaged);
    const Json j = parse(r);
    EXPECT_EQ(j["archive"], "bad.zip");
    ASSERT_EQ(j["entries"].size(), 3u) << r.out;
    // The hex is given for a plain name too: 67 6f 6f 64 is "good" and 2e 74 78 74 ".txt". An OK
    // entry has an empty message.
    EXPECT_EQ(j["entries"][0], Json::parse(R"({"name": "good.txt",
        "name_hex": "676f6f642e747874", "verdict": "OK", "message": ""})"));
    EXPECT_EQ(j["entries"][1]["name"], "damaged.txt");
    EXPECT_EQ(j["entries"][1]["verdict"], "DAMAGED");
    EXPECT_EQ(j["entries"][1]["message"], "CRC-32 mismatch: the data is damaged");
    // A name that is not UTF-8: U+FFFD for the bad byte, the bytes in name_hex.
    EXPECT_EQ(j["entries"][2]["name"], "odd-\xef\xbf\xbd.txt");
    EXPECT_EQ(j["entries"][2]["name_hex"], "6f64642dff2e747874");
    // A bad name does not affect the verdict, which is about the data; this entry is the second of
    // the two counted as ok in the summary.
    EXPECT_EQ(j["entries"][2]["verdict"], "OK");
    // The three entries split into 2 ok and 1 damaged. The unmatched pattern is not counted as an
    // entry but listed by its message.
    EXPECT_EQ(j["summary"], Json::parse(R"({"entries": 3, "ok": 2, "damaged": 1,
        "unsupported": 0, "encrypted": 0, "unmatched": ["'missing.txt' matches no entry"], "complete": true,
        "status": 8})"));
    // The problems still reach standard error; standard output is the JSON alone.
    EXPECT_NE(r.err.find("damaged.txt: CRC-32 mismatch"), std::string::npos) << r.err;
}

TEST_F(ToolJson, TestOfSeveralArchivesIsAnArray) {
    const Outcome r = pyx({"test", "--json", "good.zip", "notes.zip", "bad.zip"}, in());
    EXPECT_EQ(r.status, kDamaged);
    const Json j = parse(r);
    ASSERT_TRUE(j.is_array()) << r.out;
    ASSERT_EQ(j.size(), 3u);
    // The status in a summary is the archive's own: 0 here, although the run as a whole ends with
    // kDamaged.
    EXPECT_EQ(j[0]["summary"]["status"], 0);
    EXPECT_EQ(j[0]["entries"].size(), 1u);
    // The archive that cannot be opened keeps its place in the array, so elements follow the order
    // of the command line.
    EXPECT_EQ(j[1]["code"], -20);
    EXPECT_EQ(j[2]["summary"]["damaged"], 1);
    // An archive with no entry selected still gives whole JSON.
    const Json none = parse(pyx({"test", "--json", "good.zip", "-x", "*"}, in()));
    // The list must be an empty array; a null would not compare equal to it.
    EXPECT_EQ(none["entries"], Json::array());
    EXPECT_EQ(none["summary"]["entries"], 0);
}

}  // namespace
