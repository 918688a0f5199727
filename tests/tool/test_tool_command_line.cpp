// test_tool_command_line.cpp -- the pyx tool's command line, through the
// binary: every word reaches pyx as typed, whatever the order of options and
// operands; usage errors and the help are in pyx's words, within 80 columns;
// bash completion offers files only where archives go.
#include "tool_fixture.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace tooltest;

// The data is the name followed by ';', so the output of cat for a and b is "a;b;" and shown() can
// cut it back into names. A name that holds ';' itself would be split in two.
pyxtest::Entry named(std::string name, uint32_t flags = 0) {
    pyxtest::Entry e = pyxtest::entry(name, name + ";");
    e.flags = flags;
    return e;
}

// Archives and what pyx writes share in/, where the commands run.
class ToolCli : public Tool {
   protected:
    // Takes the entries directly and hides Tool::write. The name should hold ".zip", since
    // written() tells archives from extracted files by that alone.
    void write(const std::string &name, const std::vector<pyxtest::Entry> &entries) {
        pyxtest::Archive archive;
        archive.entries = entries;
        Tool::write(archive, name);
    }
    // Runs in in(), so that a row can name its archive without a path and "-d o" lands where
    // written() looks.
    Outcome pyx(const std::vector<std::string> &args) { return Tool::pyx(args, in()); }
    Outcome run(const char *program, const std::vector<std::string> &args) {
        return exec(program, args, in());
    }

    // The files under in/ that are not archives, relative and sorted.
    std::vector<std::string> written() const {
        std::vector<std::string> found;
        for (const auto &item : fs::recursive_directory_iterator(in())) {
            const std::string path = fs::relative(item.path(), in()).string();
            // Directories are left out and ".zip" is looked for anywhere in the path, so an
            // extracted file with ".zip" in its name or in a parent's name would not be reported.
            if (item.is_regular_file() && path.find(".zip") == std::string::npos) {
                found.push_back(path);
            }
        }
        // A directory iterator gives no fixed order; sorting makes the result comparable with a
        // row's list.
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The entry names a command's output shows: list's last column, test's
// verdict lines, cat's data (each entry's content is its name and ';').
std::vector<std::string> shown(const std::string &command, const std::string &out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    if (command == "cat") {
        // The final ';' yields no extra empty name: "a;b;" gives a and b, then getline finds
        // nothing and fails. Any text after the last ';' would come back as one more name and make
        // the comparison fail.
        while (std::getline(lines, line, ';')) {
            names.push_back(line);
        }
        return names;
    }
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (command == "list") {
            // The table stands between two lines of dashes. The first one turns inTable on and the
            // second turns it off, so the heading above and the totals below are never taken for
            // entries.
            if (line.rfind("----------", 0) == 0) {
                inTable = !inTable;
            } else if (inTable) {
                // The name starts after the last pair of spaces in the row, which works for names
                // that hold no two spaces in a row themselves.
                names.push_back(line.substr(line.rfind("  ") + 2));
            }
        } else if (line.rfind("OK ", 0) == 0) {
            // The search starts at index 2, just behind "OK", and passes over the padding: in "OK
            // a" it stops at index 6 and gives "a".
            names.push_back(line.substr(line.find_first_not_of(' ', 2)));
        }
    }
    return names;
}

// ---- Every word as typed, in any order ---------------------------------------------

struct WordsRow {
    const char *name;
    // The first word must be the command, because the test reads it from there to decide how to
    // look at the result.
    std::vector<std::string> args;
    int status;
    // In archive order for list, test and cat, but sorted for extract, since written() sorts.
    // Paths of extract include the target directory, as in "o/a".
    std::vector<std::string> seen;  // entries shown, or for extract the files written
};

class ToolWords : public ToolCli, public ::testing::WithParamInterface<WordsRow> {};

// Runs one command line and compares both its exit status and the entries it reached. The entry
// names are chosen so that a pattern read as a set, as a list or as plain text would select
// different ones: "[ab]" as a set gives a and b, as plain text the entry "[ab]".
TEST_P(ToolWords, ReachPyxAsTyped) {
    // Brackets are sets of a pattern, never lists of values; "[br.zip]" is
    // another archive than br.zip.
    write("br.zip", {named("a"), named("b"), named("ab"), named("[ab]"), named("[a,b]"),
                     named("[]"), named("-n")});
    write("[br.zip]", {named("inner")});
    const WordsRow &row = GetParam();
    const Outcome r = pyx(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    const std::string &command = row.args.front();
    // For extract the files on disk are the evidence; the other commands are judged by their
    // output. A row that fails with status 2 or 3 expects an empty list either way.
    EXPECT_EQ(command == "extract" ? written() : shown(command, r.out), row.seen) << r.out << r.err;
}

using Names = std::vector<std::string>;

// "[a,b]" is the set of a, comma and b, so it selects a and b but not "ab". "[]" is never closed
// and stands for itself. In TestExclude "?" selects a and b and "[a,b]" removes both, which still
// ends with status 0. In ExtractExclude "[ab]" removes a and b, "[[]*" removes what starts with
// '[', and "-n" and "ab" remain. Status 2 is a usage error, 3 an archive that is not there.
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
    // The archive exists, so a case that names it can fail only over its words and not over a
    // missing file.
    write("a.zip", {named("a")});
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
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
    // Expectations rather than assertions, so one wrong message does not hide the cases after it;
    // the expected text is printed to tell them apart.
    for (const Case &c : cases) {
        const Outcome r = pyx(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        const std::string command = c.args.front();
        // The whole of stderr is compared: the case's own line, then the hint with the command's
        // name, such as "Run 'pyx help list' for its options." Nothing may come before, between or
        // after.
        EXPECT_EQ(r.err, c.err + ("Run 'pyx help " + command + "' for its options.\n"));
    }
}

// ---- Help ---------------------------------------------------------------------------

struct HelpRow {
    const char *name;
    std::vector<std::string> args;
    // Compared in both directions: the phrase "several archives" must be in the help when this is
    // true and must be absent when it is false.
    bool severalArchives;  // the command may run on several archives
};

class ToolHelp : public ToolCli, public ::testing::WithParamInterface<HelpRow> {};

TEST_P(ToolHelp, FitsEightyColumnsInPyxsWords) {
    const Outcome r = pyx(GetParam().args);
    // An assertion, because a failed run with no output would give the loop below no lines to
    // check.
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // size() counts bytes, which equals columns as long as the help is plain ASCII; a longer
        // encoding of one character would count as several.
        EXPECT_LE(line.size(), 80u) << line;
        // A fragment may not appear anywhere in a line. The leading spaces matter: " TEXT" finds
        // the word as a placeholder after an option, not as the tail of another word.
        for (const char *leftover : {"REQUIRED", " TEXT", ":UINT", " in [", " ...",
                                     "Positionals:", "Subcommands:", "SUBCOMMAND"}) {
            EXPECT_EQ(line.find(leftover), std::string::npos) << line;
        }
    }
    EXPECT_EQ(r.out.find("several archives") != std::string::npos, GetParam().severalArchives)
        << r.out;
}

// The same help is asked for in different ways, by "help list" and "list --help", or by "help cat"
// and "cat -h". The expectation for cat and extract is false because their further operands are
// entry names, not archives.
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
    // Pasted unquoted into a bash array, so the shell splits it at spaces into words. A row must
    // therefore hold no character that the shell would expand.
    const char *line;  // the words before the one being completed, which is empty
    bool offersFiles;
};

class ToolCompletion : public ToolCli, public ::testing::WithParamInterface<CompletionRow> {};

// After the archive of cat and extract come entry names, which are not the
// files of the current directory.
TEST_P(ToolCompletion, OffersFilesOnlyWhereArchivesGo) {
    // The one file in the directory where bash runs, so seeing its name in the replies means that
    // files were offered.
    write("a.zip", {named("a")});
    // Does by hand what bash does when Tab is pressed: fills COMP_WORDS, points COMP_CWORD at the
    // last word, calls _pyx and prints the replies, one on a line. For "pyx cat -x b" the array
    // has five words with the empty one, so COMP_CWORD is 4.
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

// The value of an option does not count as the archive: after "-d o" or "-x b" the archive is
// still to come, so files are offered. Once a.zip stands there, extract and cat go on with entry
// names, while list can take another archive.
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

}  // namespace
