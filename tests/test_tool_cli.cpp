// test_tool_cli.cpp -- the pyx tool's command line, through the binary: words
// reach pyx as typed, whatever their order; the help fits 80 columns and says
// only pyx's words; patterns count characters as the listing shows them and
// match in time linear in the name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"

#ifndef PYX_TOOL_PATH
#error "PYX_TOOL_PATH must name the pyx binary"
#endif

namespace fs = std::filesystem;

namespace {

// `status` stays -1 when fork fails or the child ends by a signal, so no exit code a test expects
// can match it. The child itself reports 126 when its setup fails and 127 when the program cannot
// be started.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads in binary so that raw name bytes compare exactly. A file that cannot be opened gives the
// same empty string as an empty one.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content is the name plus ';', the separator at which `shown` splits the output of cat.
// `flags` overwrites whatever `entry` set, also when it is left at 0.
pyxtest::Entry named(std::string name, uint32_t flags = 0) {
    pyxtest::Entry e = pyxtest::entry(name, name + ";");
    e.flags = flags;
    return e;
}

class ToolCli : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so it needs this writable string, and `root_` may
        // be taken from it only after the call.
        std::string pattern = testing::TempDir() + "pyx-cli-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        fs::create_directories(work());
    }
    void TearDown() override { fs::remove_all(root_); }

    // The child's current directory. The captured stdout and stderr lie beside it in `root_`, so
    // `written` never counts them.
    fs::path work() const { return root_ / "work"; }

    void write(const std::string &name, const std::vector<pyxtest::Entry> &entries) {
        pyxtest::Archive archive;
        archive.entries = entries;
        // The temporary stream closes at the end of this statement, so the archive is complete on
        // disk before a program is run on it. Its name has to contain ".zip", or `written` would
        // report it as an extracted file.
        std::ofstream(work() / name, std::ios::binary) << pyxtest::build(archive).bytes;
    }

    // Runs pyx in work/ with standard input from /dev/null.
    Outcome pyx(const std::vector<std::string> &args) { return run(PYX_TOOL_PATH, args); }

    // Starts the program without a shell, so brackets, stars and backslashes arrive byte for byte.
    // Output goes to files instead of pipes: the parent can wait first and read afterwards, and a
    // long listing cannot block the child on a full pipe.
    Outcome run(const char *program, const std::vector<std::string> &args) {
        const fs::path outPath = root_ / "stdout";
        const fs::path errPath = root_ / "stderr";
        const pid_t child = fork();
        if (child == 0) {
            const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int n = open("/dev/null", O_RDONLY);
            // The change of directory comes before execvp, so a program path with a slash in it
            // has to be absolute, or it would be looked up from work/. A bare name such as "bash"
            // is searched for in PATH.
            if (o < 0 || e < 0 || n < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(n, 0) < 0 ||
                chdir(work().c_str()) != 0) {
                // _exit skips the exit handlers and stdio buffers that the forked child copied
                // from the test process; a plain exit could print the parent's pending output
                // twice.
                _exit(126);
            }
            // Fixes the zone so that times printed as local time do not depend on the machine.
            setenv("TZ", "UTC", 1);
            // The first word is the program itself, as argv[0]. execvp wants pointers to non-const
            // char, hence the casts; the strings belong to `args`, which outlives the call.
            std::vector<char *> argv{const_cast<char *>(program)};
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            // execvp finds the end of the list by this null pointer.
            argv.push_back(nullptr);
            execvp(program, argv.data());
            _exit(127);
        }
        Outcome r;
        int status = 0;
        // Without the test for `child > 0`, a failed fork would pass -1 to waitpid, which means
        // any child. A child killed by a signal fails WIFEXITED and leaves the status at -1.
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
        r.out = slurp(outPath);
        r.err = slurp(errPath);
        return r;
    }

    // The files under work/ that are not archives, relative and sorted.
    std::vector<std::string> written() const {
        std::vector<std::string> found;
        for (const auto &item : fs::recursive_directory_iterator(work())) {
            // Relative to work/, so a row can name a file as "o/a" whatever the temporary
            // directory is called.
            const std::string path = fs::relative(item.path(), work()).string();
            // The search covers the whole relative path, so a file below a directory with ".zip"
            // in its name is left out too.
            if (item.is_regular_file() && path.find(".zip") == std::string::npos) {
                found.push_back(path);
            }
        }
        // Directory iteration has no fixed order. Rows must list their files in byte order, as in
        // "o/-n" before "o/ab".
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path root_;
};

// The entry names a command's output shows: list's last column, test's
// verdict lines, cat's data (each entry's content is its name and ';').
std::vector<std::string> shown(const std::string &command, const std::string &out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    if (command == "cat") {
        // "a;b;" yields "a" and "b": after the last ';' nothing is left, so getline fails and no
        // empty name is added.
        while (std::getline(lines, line, ';')) {
            names.push_back(line);
        }
        return names;
    }
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (command == "list") {
            // Each dashed rule flips the state: the first opens the table and the second closes
            // it, which keeps the heading above and whatever follows below out of the names.
            if (line.rfind("----------", 0) == 0) {
                inTable = !inTable;
            } else if (inTable) {
                // The name starts after the last pair of spaces, so an entry used with list must
                // not have two spaces in a row in its name.
                names.push_back(line.substr(line.rfind("  ") + 2));
            }
        } else if (line.rfind("OK ", 0) == 0) {
            // Starts at index 2, just past "OK", and skips the padding: "OK   a" gives "a".
            names.push_back(line.substr(line.find_first_not_of(' ', 2)));
        }
    }
    return names;
}

// ---- Every word as typed, in any order ---------------------------------------------

struct WordsRow {
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters and digits.
    const char *name;
    // The command must come first, since the test takes `args.front()` to decide how to read the
    // result.
    std::vector<std::string> args;
    int status;
    std::vector<std::string> seen;  // entries shown, or for extract the files written
};

class ToolWords : public ToolCli, public ::testing::WithParamInterface<WordsRow> {};

TEST_P(ToolWords, ReachPyxAsTyped) {
    // Brackets are sets of a pattern, never lists of values; "[br.zip]" is
    // another archive than br.zip.
    write("br.zip", {named("a"), named("b"), named("ab"), named("[ab]"), named("[a,b]"),
                     named("[]"), named("-n")});
    // Were the brackets dropped, "[br.zip]" would open br.zip and show its names instead of
    // "inner".
    write("[br.zip]", {named("inner")});
    const WordsRow &row = GetParam();
    const Outcome r = pyx(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::string &command = row.args.front();
    // For extract the evidence is the files on disk, for the other commands the names in the
    // output. Names from the output are compared in the order printed, not sorted.
    EXPECT_EQ(command == "extract" ? written() : shown(command, r.out), row.seen) << r.out << r.err;
}

using Names = std::vector<std::string>;

// "[a,b]" is a set of 'a', ',' and 'b', so it selects the entries a and b, not the one spelled
// "[a,b]". "[]" never closes its set and stands for itself. In ExtractExclude, "[ab]" drops a and
// b, and "[[]*" drops the three names that begin with '[', which leaves -n and ab. TestExclude
// shows that excluding everything "?" selected still exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolWords,
    ::testing::Values(
        WordsRow{"ListSetOperand", {"list", "br.zip", "[ab]"}, 0, {"a", "b"}},
        WordsRow{"ListSetWithComma", {"list", "br.zip", "[a,b]"}, 0, {"a", "b"}},
        WordsRow{"ListUnclosedBracket", {"list", "br.zip", "[]"}, 0, {"[]"}},
        WordsRow{"ListEscapedBrackets", {"list", "br.zip", "\\[ab]"}, 0, {"[ab]"}},
        WordsRow{"ListInclude", {"list", "-i", "[ab]", "br.zip"}, 0, {"a", "b"}},
        WordsRow{"ListExclude",
                 {"list", "-x", "[ab]", "br.zip"},
                 0,
                 {"ab", "[ab]", "[a,b]", "[]", "-n"}},
        WordsRow{"ListArchiveInBrackets", {"list", "[br.zip]"}, 0, {"inner"}},
        WordsRow{"ListExcludeBeforeOperand", {"list", "-x", "a", "br.zip", "?"}, 0, {"b"}},
        WordsRow{"TestSetOperand", {"test", "br.zip", "[ab]"}, 0, {"a", "b"}},
        WordsRow{"TestExclude", {"test", "-x", "[a,b]", "br.zip", "?"}, 0, Names{}},
        WordsRow{"TestIncludeTwice", {"test", "-i", "a", "-i", "[b]", "br.zip"}, 0, {"a", "b"}},
        WordsRow{"TestArchiveInBrackets", {"test", "[br.zip]"}, 0, {"inner"}},
        WordsRow{"CatSetOperand", {"cat", "br.zip", "[ab]"}, 0, {"a", "b"}},
        WordsRow{"CatInclude", {"cat", "-i", "[ab]", "br.zip"}, 0, {"a", "b"}},
        WordsRow{"CatExclude", {"cat", "br.zip", "?", "-x", "[a-]"}, 0, {"b"}},
        WordsRow{"CatArchiveInBrackets", {"cat", "[br.zip]", "inner"}, 0, {"inner"}},
        WordsRow{"ExtractSetOperand", {"extract", "br.zip", "[ab]", "-d", "o"}, 0, {"o/a", "o/b"}},
        WordsRow{
            "ExtractSetWithComma", {"extract", "br.zip", "[a,b]", "-d", "o"}, 0, {"o/a", "o/b"}},
        WordsRow{"ExtractUnclosedBracket", {"extract", "br.zip", "[]", "-d", "o"}, 0, {"o/[]"}},
        WordsRow{"ExtractExclude",
                 {"extract", "-x", "[ab]", "-x", "[[]*", "br.zip", "-d", "o"},
                 0,
                 {"o/-n", "o/ab"}},
        WordsRow{"ExtractIncludeBeforeArchive",
                 {"extract", "-q", "-i", "[ab]", "br.zip", "-d", "o"},
                 0,
                 {"o/a", "o/b"}},
        WordsRow{
            "ExtractDirectoryInBrackets", {"extract", "br.zip", "a", "-d", "[o]"}, 0, {"[o]/a"}},
        WordsRow{"ExtractOperandAfterDoubleDash",
                 {"extract", "br.zip", "-d", "o", "--", "-n"},
                 0,
                 {"o/-n"}},
        WordsRow{"NameHexInBrackets", {"list", "--name-hex", "[61]", "br.zip"}, 2, Names{}},
        WordsRow{"JobsInBrackets", {"test", "-j", "[2]", "br.zip"}, 2, Names{}},
        WordsRow{"ArchiveInBracketsMissing", {"extract", "[a.zip]", "-d", "o"}, 3, Names{}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Usage errors in pyx's words ------------------------------------------------------

TEST_F(ToolCli, UsageErrorsSayWhatIsWrongInPyxsWords) {
    // many.zip is not written: in the first case -j takes that word as its value, so the error is
    // about a number, not a missing file.
    write("a.zip", {named("a")});
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // The short and long spelling count as one option, so "-j 2 --jobs 3" is a repeat. In "cat -i
    // a" the last word is the pattern, which leaves no archive.
    const Case cases[] = {
        {{"extract", "-j", "many.zip"},
         "pyx: extract: -j takes a number of threads (1 to 256), not 'many.zip'; unzip's -j "
         "(junk paths) is --junk-paths\n"},
        {{"test", "-j", "0", "a.zip"},
         "pyx: test: -j takes a number of threads (1 to 256), not '0'\n"},
        {{"extract", "a.zip", "-d"}, "pyx: extract: -d/--directory needs a value (DIR)\n"},
        {{"list", "a.zip", "-i"}, "pyx: list: -i/--include needs a value (PATTERN)\n"},
        {{"list", "--json=no", "a.zip"}, "pyx: list: --json takes no value\n"},
        {{"test", "-j", "2", "--jobs", "3", "a.zip"},
         "pyx: test: -j/--jobs is given more than once\n"},
        {{"extract", "-d", "o", "a.zip", "-d", "p"},
         "pyx: extract: -d/--directory is given more than once\n"},
        {{"list"}, "pyx: list: no ARCHIVE given\n"},
        {{"extract", "-q"}, "pyx: extract: no ARCHIVE given\n"},
        {{"cat", "-i", "a"}, "pyx: cat: no ARCHIVE given\n"},
        {{"list", "a.zip", "-q"}, "pyx: unknown option '-q' for 'list'\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = pyx(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        const std::string command = c.args.front();
        // The parentheses make a std::string first; without them two character pointers would be
        // added, which does not compile.
        EXPECT_EQ(r.err, c.err + ("Run 'pyx help " + command + "' for its options.\n"));
    }
}

// ---- Help ---------------------------------------------------------------------------

struct HelpRow {
    const char *name;
    std::vector<std::string> args;
    bool severalArchives;  // the command may run on several archives
};

class ToolHelp : public ToolCli, public ::testing::WithParamInterface<HelpRow> {};

TEST_P(ToolHelp, FitsEightyColumnsInPyxsWords) {
    const Outcome r = pyx(GetParam().args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // size() counts bytes, so a character outside ASCII would use up more than one of the 80.
        EXPECT_LE(line.size(), 80u) << line;
        for (const char *leftover : {"REQUIRED", " TEXT", ":UINT", " in [", " ...",
                                     "Positionals:", "Subcommands:", "SUBCOMMAND"}) {
            EXPECT_EQ(line.find(leftover), std::string::npos) << line;
        }
    }
    // Checked both ways: the phrase must appear for commands that take several archives and must
    // be absent for the others.
    EXPECT_EQ(r.out.find("several archives") != std::string::npos, GetParam().severalArchives)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolHelp,
                         ::testing::Values(HelpRow{"Pyx", {"--help"}, true},
                                           HelpRow{"List", {"help", "list"}, true},
                                           HelpRow{"ListOwnFlag", {"list", "--help"}, true},
                                           HelpRow{"Test", {"help", "test"}, true},
                                           HelpRow{"Cat", {"help", "cat"}, false},
                                           HelpRow{"CatOwnFlag", {"cat", "-h"}, false},
                                           HelpRow{"Extract", {"help", "extract"}, false},
                                           HelpRow{"Help", {"help", "help"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Completion ---------------------------------------------------------------------

struct CompletionRow {
    const char *name;
    // Pasted unquoted into a bash array, so bash splits it into words at the spaces.
    const char *line;  // the words before the one being completed, which is empty
    bool offersFiles;
};

class ToolCompletion : public ToolCli, public ::testing::WithParamInterface<CompletionRow> {};

// After the archive of cat and extract come entry names, which are not the
// files of the current directory.
TEST_P(ToolCompletion, OffersFilesOnlyWhereArchivesGo) {
    write("a.zip", {named("a")});
    // Does by hand what bash does on a Tab: fills COMP_WORDS and COMP_CWORD, calls the completion
    // function and prints its replies. "pyx cat a.zip b" becomes five words with the empty one
    // last, so COMP_CWORD is 4.
    const std::string script = std::string("source '") + PYX_SOURCE_DIR +
                               "/tools/completion/pyx.bash'\n"
                               "COMP_WORDS=(" +
                               GetParam().line +
                               " '')\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "_pyx\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const Outcome r = run("bash", {"-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("a.zip") != std::string::npos, GetParam().offersFiles) << r.out;
}

// The word after -d, -i or -x is that option's value, not the archive: after "extract -d o" an
// archive is still due, while after "extract -i x a.zip" names follow. list goes on offering files
// because it takes more than one archive.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolCompletion,
    ::testing::Values(CompletionRow{"ExtractArchive", "pyx extract -d o", true},
                      CompletionRow{"ExtractNames", "pyx extract -d o a.zip", false},
                      CompletionRow{"ExtractNamesAfterInclude", "pyx extract -i x a.zip", false},
                      CompletionRow{"ExtractNamesAfterDoubleDash", "pyx extract -- a.zip", false},
                      CompletionRow{"CatArchive", "pyx cat -x b", true},
                      CompletionRow{"CatNames", "pyx cat a.zip b", false},
                      CompletionRow{"ListMoreArchives", "pyx list a.zip", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Characters ---------------------------------------------------------------------

struct CharacterRow {
    const char *name;
    const char *pattern;
    const char *shown;  // the entry as the listing shows it; "" when nothing matches
};

class ToolCharacters : public ToolCli, public ::testing::WithParamInterface<CharacterRow> {};

// `?` takes one character as the listing counts them: a code point of
// well-formed UTF-8, or a byte of anything else (an overlong form, a
// surrogate), which the listing shows as \xNN.
TEST_P(ToolCharacters, QuestionMarkTakesWhatTheListingShowsAsOne) {
    // The literals are split because a hex escape swallows every hex digit after it: "\x80b" would
    // be read as one escape. The names hold, in turn, an overlong form, a well-formed euro sign, a
    // surrogate and a sequence cut off after two of its three bytes.
    write("u.zip", {named("a\xe0\x80\x80"
                          "bxxxxxx",
                          0x800),
                    named("c\xe2\x82\xac"
                          "d",
                          0x800),
                    named("e\xed\xa0\x80"
                          "f",
                          0x800),
                    named("g\xe2\x82"
                          "h",
                          0x800)});
    const CharacterRow &row = GetParam();
    const Outcome r = pyx({"list", "u.zip", row.pattern});
    // A pattern that selects nothing exits with 1, which keeps it apart from the 2 of a usage
    // error.
    if (*row.shown == '\0') {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(shown("list", r.out), Names{});
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shown("list", r.out), Names{row.shown});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolCharacters,
    ::testing::Values(
        CharacterRow{"OverlongIsThreeBytes", "a???bxxxxxx", "a\\xe0\\x80\\x80bxxxxxx"},
        CharacterRow{"OverlongIsNotOne", "a?bxxxxxx", ""},
        CharacterRow{"OverlongInASet", "a[\xe0][\x80][\x80]b*", "a\\xe0\\x80\\x80bxxxxxx"},
        CharacterRow{"EuroSignIsOne", "c?d",
                     "c\xe2\x82\xac"
                     "d"},
        CharacterRow{"EuroSignIsNotThree", "c???d", ""},
        CharacterRow{"SurrogateIsThreeBytes", "e???f", "e\\xed\\xa0\\x80f"},
        CharacterRow{"SurrogateIsNotOne", "e?f", ""},
        CharacterRow{"CutSequenceIsTwoBytes", "g??h", "g\\xe2\\x82h"},
        CharacterRow{"CutSequenceIsNotOne", "g?h", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Matching time ------------------------------------------------------------------

struct SlashRow {
    const char *name;
    const char *pattern;
    std::size_t selected;  // how many of the long names the pattern selects
};

class ToolDeepNames : public ToolCli, public ::testing::WithParamInterface<SlashRow> {};

// Names of 32,767 components: a matcher that tries each directory above an
// entry in turn, or backtracks over every star, takes minutes here; this one
// is linear in the name's length (the test's timeout is its only clock).
TEST_P(ToolDeepNames, MatchInOnePassOverTheName) {
    std::string deep;
    // 32,767 times "a/" is 65,534 bytes; the final letter makes 65,535, the longest name a ZIP
    // header's 16-bit length field can hold.
    for (int i = 0; i < 32767; ++i) {
        deep += "a/";
    }
    std::vector<pyxtest::Entry> entries;
    // Ten entries that differ in their last letter alone, so a matcher has to reach the end of the
    // name to tell them apart. None ends in 'a'.
    for (const char last : std::string("xyzwvutsrq")) {
        entries.push_back(pyxtest::entry(deep + last, ""));
    }
    write("deep.zip", entries);
    const SlashRow &row = GetParam();
    const Outcome r = pyx({"list", "deep.zip", row.pattern});
    EXPECT_EQ(r.status, row.selected == 0 ? 1 : 0) << r.err;
    EXPECT_EQ(shown("list", r.out).size(), row.selected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolDeepNames,
                         ::testing::Values(SlashRow{"NoMatch", "*.txt", 0},
                                           SlashRow{"LastLetter", "*y", 1},
                                           SlashRow{"ManyStars", "*a*a*a*a*a*a*a*/[xz]", 2},
                                           SlashRow{"DirectoryAbove", "a/*/a/a/a", 10},
                                           SlashRow{"Questions", "a/?/a/*/x", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
