// test_tool.cpp -- the pyx command-line tool, through its command line only:
// each test writes archives (byte by byte with the fixture builder, or with
// Python's zipfile and Info-ZIP zip), runs the binary, and checks its exit
// status, standard output and error, and the files it wrote or did not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/zip64.h"

#ifndef PYX_TOOL_PATH
#error "PYX_TOOL_PATH must name the pyx binary"
#endif

namespace fs = std::filesystem;

namespace {

// What one finished command left behind, filled by exec from the wait status, the two capture
// files and the resource usage. The status stays -1 when no child could be started or when a
// signal ended it, so such a run cannot pass for any of the exit statuses 0 to 3 that the tests
// expect. Two more values come from exec itself and not from the program: 126 when its setup fails
// and 127 when the program cannot be run.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    long peakKiB = 0;  // the child's peak resident memory
};

// Reads a whole file in binary mode, so that zero bytes and line ends come back as they are on
// disk. A file that cannot be opened gives the empty string and no error: a comparison with
// expected text then fails as it should, but a comparison with "" would not tell a missing file
// from an empty one.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's content, or creates it, without changing the bytes. The stream is flushed
// and closed when it goes out of scope, so a command started after the call finds the file whole.
// The write also sets a new modification time, which is why tests that fix times stamp the file
// afterwards.
void spit(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every path under root, relative and sorted, hidden ones included; a
// directory shows with a trailing slash.
std::vector<std::string> tree(const fs::path &root) {
    std::vector<std::string> found;
    // A missing root counts as an empty tree. Tests of refused archives rely on this, since the
    // extraction target may not have been made at all when nothing was written.
    if (!fs::exists(root)) {
        return found;
    }
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(item.path(), root).string();
        // The directory test follows symbolic links, so without the second condition a link to a
        // directory would be given the slash of a real one.
        if (item.is_directory() && !item.is_symlink()) {
            relative += '/';
        }
        found.push_back(relative);
    }
    // The iterator's order is unspecified, so the list is sorted by byte value. Expected lists
    // have to be written in that order: capitals come before small letters, as in README.txt
    // before bin/, and a directory comes before what it holds, as in docs/ before docs/a.txt.
    std::sort(found.begin(), found.end());
    return found;
}

// An entry of the fixture builder, deflated unless said otherwise.
pyxtest::Entry file(std::string name, std::string content, uint32_t method = 8) {
    return pyxtest::entry(std::move(name), std::move(content), method);
}

// Gives each test a temporary directory of its own with three parts: in/ for archives, out/ for
// the extraction and io/ for the captured output, which stands apart so that listing out/ does not
// show it. SetUp leaves out/ uncreated, so by default extraction has to make its target. A test
// that wants something there beforehand, or wants to run in out/, must create it itself.
class Tool : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "pyx-tool-XXXXXX";
        // mkdtemp writes the directory's final name over the six X characters, so it needs a
        // string that it may change. Only after the call does pattern hold the path that becomes
        // root_.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "io");
        fs::create_directories(in());
    }
    // remove_all deletes a symbolic link itself and not what it points to, so links that tests
    // plant under out/ do not lead the cleanup elsewhere.
    void TearDown() override { fs::remove_all(root_); }

    fs::path in() const { return root_ / "in"; }    // archives
    fs::path out() const { return root_ / "out"; }  // extraction target

    // Writes the archive into in/ and returns its path.
    std::string write(const pyxtest::Archive &archive, const std::string &name = "a.zip") {
        // Archives land in in/, so a test that runs pyx with in() as its directory can name them
        // just as "a.zip", and messages then hold that short name instead of a temporary path. A
        // second write under the same name replaces the first archive.
        const fs::path path = in() / name;
        spit(path, pyxtest::build(archive).bytes);
        return path.string();
    }

    // Runs pyx with args (in cwd when given), TZ=UTC so that DOS times read
    // as local time are the ones written.
    Outcome pyx(const std::vector<std::string> &args, const fs::path &cwd = {}) {
        return exec(PYX_TOOL_PATH, args, cwd);
    }

    // Runs python3 -c script in in/; fails the test when it does not succeed.
    void python(const std::string &script) {
        // A python3 in /usr/bin is preferred. Otherwise the bare name is used, which execvp looks
        // up in PATH.
        const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const Outcome r = exec(python, {"-c", script}, in());
        // A failing ASSERT in a helper returns from the helper only: the failure is recorded, and
        // the calling test runs on.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Runs a program to its end and gives back what it did. The child's output goes to two files
    // and not to pipes, so a command may write any amount without blocking while the parent waits,
    // and neither stream is a terminal. Each call overwrites the same two files, which is why
    // their content is copied into the Outcome before returning. Calls must therefore follow one
    // another and not overlap.
    Outcome exec(const std::string &program, const std::vector<std::string> &args,
                 const fs::path &cwd) {
        const fs::path outPath = root_ / "io" / "stdout";
        const fs::path errPath = root_ / "io" / "stderr";
        const pid_t child = fork();
        if (child == 0) {
            const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int n = open("/dev/null", O_RDONLY);
            // All redirections have to succeed before the program may run, or its output would mix
            // with the test runner's own. Standard input is the null device, so a command that
            // reads it meets the end of input at once. An empty cwd leaves the child in the
            // directory of the test process.
            if (o < 0 || e < 0 || n < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(n, 0) < 0 ||
                (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
                // _exit and not exit: the child is a copy of the test process and must not run its
                // exit handlers or flush its buffered output a second time.
                _exit(126);
            }
            // Set in the child after the fork, so the time zone of the test process stays as it
            // is.
            setenv("TZ", tz_.c_str(), 1);
            // A pending alarm is kept across execvp, so it also covers the program that replaces
            // this process. Death by SIGALRM is not a normal exit, and the Outcome then keeps its
            // status of -1.
            alarm(120);  // a command that blocks dies, and fails its test
            // The array execvp wants: the program's name first, then the arguments, then a null
            // pointer. The pointers refer to strings owned by program and args, which outlive the
            // call. The casts are needed because execvp takes pointers to non-const char.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program.c_str()));
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp(program.c_str(), argv.data());
            // Reached only when execvp fails, since on success it does not return. 127 is also
            // what a shell gives for a command it cannot find.
            _exit(127);
        }
        Outcome r;
        int status = 0;
        struct rusage usage {};
        // wait4 is used instead of waitpid because it also reports the resource usage of this one
        // child. Of the ways a child can end, only a normal exit sets the status.
        if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
        // Linux counts ru_maxrss in KiB, which gives the field its unit.
        r.peakKiB = usage.ru_maxrss;
        r.out = slurp(outPath);
        r.err = slurp(errPath);
        return r;
    }

    fs::path root_;
    // Tests change this between two commands to see which times move with the zone. The next exec
    // reads it.
    std::string tz_ = "UTC";  // the TZ of the commands run
};

// ---- Command line ------------------------------------------------------------------

TEST_F(Tool, HelpNamesSubcommandsAndExitStatuses) {
    const Outcome r = pyx({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *word :
         {"list", "test", "cat", "extract", "help", "Exit status", "1  some entry damaged",
          "2  usage error", "3  an archive cannot be opened"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " in\n" << r.out;
    }
}

// Asking for help on an unknown name is a usage error with status 2, while help without a name
// must give the same text, byte for byte, as --help.
TEST_F(Tool, HelpSubcommandExplainsIt) {
    const Outcome r = pyx({"help", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("pyx extract"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--overwrite"), std::string::npos) << r.out;
    EXPECT_EQ(pyx({"help", "frobnicate"}).status, 2);
    const Outcome general = pyx({"help"});
    EXPECT_EQ(general.status, 0);
    EXPECT_EQ(general.out, pyx({"--help"}).out);
}

// The expected text is the library's own banner constant, so a new version needs no edit here.
TEST_F(Tool, VersionPrintsTheLibraryBanner) {
    const Outcome r = pyx({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(pyxBanner) + "\n");
}

struct UsageRow {
    const char *name;
    std::vector<std::string> args;
};

// Rows print as their names (gtest would dump their bytes, padding included).
void PrintTo(const UsageRow &row, std::ostream *os) { *os << row.name; }

// The base Tool is already a gtest Test, so the rows come in through WithParamInterface.
// TestWithParam would bring a second Test base into the class. The other row-driven fixtures below
// are built in the same way.
class ToolUsage : public Tool, public ::testing::WithParamInterface<UsageRow> {};

// No archive is written for these rows although many of them name a.zip. Status 2, and not the 3
// for an archive that cannot be opened, thus shows that the arguments are judged before any
// archive is touched.
TEST_P(ToolUsage, ExitsTwoAndWritesNothingToStdout) {
    const Outcome r = pyx(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

// The job rows stand around the edges of the accepted range: 0, -1, 1.5, a word and 257 are
// refused, while tests further down run with 1, 2, 4 and 8. Other rows give a subcommand an option
// that exists only elsewhere, such as -q or -j for list, or two options that exclude each other.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolUsage,
    ::testing::Values(UsageRow{"NoSubcommand", {}}, UsageRow{"UnknownSubcommand", {"frobnicate"}},
                      UsageRow{"ListWithoutArchive", {"list"}},
                      UsageRow{"UnknownCommandNearList", {"lst", "a.zip"}},
                      UsageRow{"QuietForList", {"list", "-q", "a.zip"}},
                      UsageRow{"TwoWaysWithExistingFiles", {"extract", "-n", "-o", "a.zip"}},
                      UsageRow{"UpdateAndFreshen", {"extract", "-u", "--freshen", "a.zip"}},
                      UsageRow{"NameHexOdd", {"cat", "a.zip", "--name-hex", "414"}},
                      UsageRow{"NameHexNotHex", {"extract", "a.zip", "--name-hex", "zz"}},
                      UsageRow{"CatWithOnlyExclusions", {"cat", "a.zip", "-x", "b"}},
                      UsageRow{"HelpForTwo", {"help", "list", "test"}},
                      UsageRow{"TopLevelUnknownOption", {"-q", "list", "a.zip"}},
                      UsageRow{"CatWithoutName", {"cat", "a.zip"}},
                      UsageRow{"UnknownOption", {"test", "--frobnicate", "a.zip"}},
                      UsageRow{"DirectoryWithoutValue", {"extract", "a.zip", "-d"}},
                      UsageRow{"JobsZero", {"test", "-j", "0", "a.zip"}},
                      UsageRow{"JobsNegative", {"extract", "a.zip", "-j", "-1"}},
                      UsageRow{"JobsNotANumber", {"test", "--jobs=many", "a.zip"}},
                      UsageRow{"JobsFraction", {"extract", "-j", "1.5", "a.zip"}},
                      UsageRow{"JobsTooMany", {"test", "-j", "257", "a.zip"}},
                      UsageRow{"JobsWithoutValue", {"test", "a.zip", "-j"}},
                      UsageRow{"JobsForList", {"list", "-j", "2", "a.zip"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Archives that cannot be opened ---------------------------------------------------

struct OpenRow {
    // The name does double duty: it labels the test and selects the branch in ToolOpen::make. The
    // message is the exact text expected after the archive's path.
    const char *name;
    const char *message;
};

void PrintTo(const OpenRow &row, std::ostream *os) { *os << row.name; }

class ToolOpen : public Tool, public ::testing::WithParamInterface<OpenRow> {
   protected:
    // Makes the archive the row is about in in/a.zip.
    void make(const std::string &row) {
        // The branches are chosen by the row's name as text. A name without a branch falls through
        // and writes nothing, which makes the same situation as "Missing", so a new row needs a
        // branch of its own here.
        const std::string path = (in() / "a.zip").string();
        if (row == "Missing") {
            return;
        }
        if (row == "NotZip") {
            // 4096 bytes are fewer than the 64 KiB in which the end record is looked for, so the
            // whole file is searched and holds no signature.
            spit(path, std::string(4096, 'x'));
        } else if (row == "Directory") {
            fs::create_directory(path);
        } else if (row == "SpanningDisks") {
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            // An archive in one piece has 0 in both of these fields. With 1 in both, the record
            // says that it and the directory lie on a second disk.
            a.end.thisDisk = 1;
            a.end.directoryDisk = 1;
            write(a);
        } else if (row == "DirectoryBeyondEndRecord") {
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            // The archive holds a single one-byte entry and is far shorter than 5000 bytes, so a
            // directory at that offset would begin after the end of the file.
            a.end.directoryOffset = 5000;
            write(a);
        } else if (row == "DamagedCentralHeader") {
            // The whole directory is checked at open, so a broken header refuses it.
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            a.entries.push_back(file("y.txt", "y"));
            // The proper signature is 0x02014B50; this one is off by one. The first header stays
            // sound, so a refusal can only come from checking the second as well.
            a.entries[1].central.signature = 0x02014B51;
            write(a);
        }
    }
};

TEST_P(ToolOpen, ExitsThreeWithTheReason) {
    make(GetParam().name);
    const std::string path = (in() / "a.zip").string();
    // Each subcommand must refuse the archive in the same way: status 3, one line with the path
    // and the reason, and nothing on standard output. A new subcommand that opens archives belongs
    // in this list.
    const std::vector<std::vector<std::string>> commands = {
        {"list", path},
        {"test", path},
        {"cat", path, "x.txt"},
        {"extract", path, "-d", out().string()}};
    for (const auto &command : commands) {
        const Outcome r = pyx(command);
        EXPECT_EQ(r.status, 3) << command[0] << ": " << r.err;
        EXPECT_EQ(r.err, "pyx: " + path + ": " + GetParam().message + "\n") << command[0];
        EXPECT_EQ(r.out, "") << command[0];
    }
    // tree gives an empty list both for a target that was not made and for one made but left
    // empty, and either will do here.
    EXPECT_TRUE(tree(out()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolOpen,
    ::testing::Values(
        OpenRow{"Missing", "cannot open: No such file or directory"},
        OpenRow{"Directory", "cannot open: Is a directory"},
        OpenRow{"NotZip", "not a ZIP archive: no end record in the last 64 KiB"},
        OpenRow{"SpanningDisks", "the archive spans several disks or is split"},
        OpenRow{"DirectoryBeyondEndRecord",
                "the central directory lies outside the file or overlaps the end records"},
        OpenRow{"DamagedCentralHeader", "a central header is damaged or runs past the directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- list -------------------------------------------------------------------------------

TEST_F(Tool, ListShowsEachEntryTheCommentAndTotals) {
    pyxtest::Archive a;
    a.entries.push_back(file("docs/", "", 0));
    a.entries.push_back(file("docs/readme.txt", std::string(1000, 'a')));
    a.entries.push_back(file("hello.txt", "hello\n", 0));
    // The CR LF pair has to end a line of the comment just as a bare LF does. The check further
    // down expects two marked lines with no CR left in them.
    a.end.comment = "first line\r\nsecond line";
    const std::string path = write(a);

    const Outcome r = pyx({"list", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The CRC and the compressed size are worked out by the fixture's own helpers. The size
    // depends on the zlib that built the data, so a constant could fail with another zlib.
    const uint32_t crc = pyxtest::crc32Of(std::string(1000, 'a'));
    const uint32_t size = static_cast<uint32_t>(pyxtest::deflateRaw(std::string(1000, 'a')).size());
    char line[200];
    std::snprintf(
        line, sizeof line,
        "      1000  %10u  Deflate      99%%  2025-04-14T13:17:30  %08x  docs/readme.txt\n", size,
        crc);
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    EXPECT_NE(r.out.find("         6           6  Stored        0%  2025-04-14T13:17:30  "
                         "363a3020  hello.txt\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Comment: first line\nComment: second line\n"), std::string::npos)
        << r.out;
    // The directory entry counts as an entry but adds nothing to the sizes: 0 + 1000 + 6 gives the
    // total of 1006 checked next.
    EXPECT_NE(r.out.find("3 entries\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      1006"), std::string::npos) << r.out;  // the total size
}

// One listing row per case: the columns' widths hold for every field,
// whatever its length, and the name is shown as the library gives it in
// UTF-8, escaped.
struct ListRowCase {
    // A table row for the layout of one listing line: the entry to store, options to put before
    // the archive, and the text that must start a line of the output.
    const char *name;
    pyxtest::Entry entry;
    std::vector<std::string> options;  // before the archive
    std::string row;                   // the whole line, newline included
};

void PrintTo(const ListRowCase &row, std::ostream *os) { *os << row.name; }

class ToolListRow : public Tool, public ::testing::WithParamInterface<ListRowCase> {};

// Lists an archive of one entry and looks for the row with a line feed put in front of it. The row
// must therefore start at the beginning of a line, which makes the padding before the size part of
// the check. The end is checked only as far as the row's text goes: HumanSizes stops before the
// CRC.
TEST_P(ToolListRow, IsLaidOutAsEver) {
    pyxtest::Archive a;
    a.entries.push_back(GetParam().entry);
    const std::string path = write(a);
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back(path);
    const Outcome r = pyx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + GetParam().row), std::string::npos) << GetParam().row << "in\n"
                                                                    << r.out;
}

// This helper and the two after it take the entry by value and return the changed copy, so that a
// table row can build its entry in a single expression.
pyxtest::Entry withFlags(pyxtest::Entry e, uint32_t flags) {
    e.flags = flags;
    return e;
}

pyxtest::Entry withTime(pyxtest::Entry e, uint32_t dos) {
    e.dosDateTime = dos;
    return e;
}

pyxtest::Entry withExtra(pyxtest::Entry e, std::string extra) {
    // Only the extra field of the central header is set, which is the one these listing rows are
    // about.
    e.centralExtra = std::move(extra);
    return e;
}

// A Unicode Path field (0x7075, version 1) for a stored name.
std::string unicodePath(const std::string &stored, const std::string &utf8) {
    // The data of the field is one version byte, the CRC-32 of the stored name and then the UTF-8
    // name. The CRC ties the field to the name it was made for, so a reader can tell when the
    // stored name was changed afterwards. For plain.txt and caf\xc3\xa9.txt the data is 1 + 4 + 9
    // = 14 bytes long.
    std::string data = "\x01";
    const uint32_t crc = pyxtest::crc32Of(stored);
    // ZIP numbers are little-endian, so the lowest byte of the CRC goes first, whatever the byte
    // order of the machine.
    for (int k = 0; k < 4; ++k) {
        data += static_cast<char>((crc >> (8 * k)) & 0xFF);
    }
    data += utf8;
    // The field header is the identifier 0x7075 with its low byte first, then the length of the
    // data in two bytes, again low byte first. The 14 bytes of the example above give 0E 00. Two
    // bytes can hold a length of up to 65,535.
    std::string field = "\x75\x70";
    field += static_cast<char>(data.size() & 0xFF);
    field += static_cast<char>(data.size() >> 8);
    return field + data;
}

// Some expected values, worked out: one byte that deflates to three has saved (1 - 3) / 1, which
// shows as -200%. A DOS time of 0 has month 0 and day 0 and is therefore invalid. 5000 bytes are
// 4.88 KiB and show as 4.9K. The byte 0x81 without the UTF-8 flag is a u with diaeresis in code
// page 437. A method number too long for its column pushes the rest of the line to the right and
// is not cut.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolListRow,
    ::testing::Values(
        ListRowCase{"EscapedName",
                    withFlags(file("a\x1b[2Jb\\c\xc2\x9b", "hello\n", 0), 0x800),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "a\\x1b[2Jb\\\\c\\u009b\n"},
        ListRowCase{"CodePage437Name",
                    file("\x81"
                         "ber",
                         "hello\n", 0),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "\xc3\xbc"
                    "ber\n"},
        ListRowCase{
            "UnicodePathField",
            withExtra(file("plain.txt", "hello\n", 0), unicodePath("plain.txt", "caf\xc3\xa9.txt")),
            {},
            "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
            "caf\xc3\xa9.txt\n"},
        ListRowCase{"OtherExtraField",
                    withExtra(file("plain.txt", "hello\n", 0),
                              std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9)),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "plain.txt\n"},
        ListRowCase{"MethodWithoutName",
                    file("m.bin", "xyz", 77),
                    {},
                    "         3           3  method 77     0%  2025-04-14T13:17:30  eb8eba67  "
                    "m.bin\n"},
        ListRowCase{"LongMethodNumber",
                    file("m.bin", "xyz", 1234),
                    {},
                    "         3           3  method 1234     0%  2025-04-14T13:17:30  eb8eba67  "
                    "m.bin\n"},
        ListRowCase{"InvalidTime",
                    withTime(file("t.txt", "hello\n", 0), 0),
                    {},
                    "         6           6  Stored        0%  invalid              363a3020  "
                    "t.txt\n"},
        ListRowCase{"DataThatGrew",
                    file("g.txt", "a", 8),
                    {},
                    "         1           3  Deflate    -200%  2025-04-14T13:17:30  e8b7be43  "
                    "g.txt\n"},
        ListRowCase{
            "HumanSizes",
            file("h.txt", std::string(5000, 'a'), 0),
            {"-h"},
            "      4.9K        4.9K  Stored        0%  2025-04-14T13:17:30  ",
        }),
    [](const auto &info) { return std::string(info.param.name); });

// The output goes through Python's JSON parser, so the test fails on invalid JSON as well as on
// wrong values. The totals follow from the two entries: 7 + 1 = 8 bytes, and the stored second
// entry adds exactly one byte to the compressed size. The ratio is compared with itself, so only
// its presence is asked for, while the set of keys in the total must match exactly.
TEST_F(Tool, ListJsonIsValidAndComplete) {
    pyxtest::Archive a;
    a.entries.push_back(file("caf\x82.txt", "coffee\n"));
    a.entries.push_back(file("bad\"date\\.txt", "x", 0));
    a.entries.back().dosDateTime = 0x5A0E6A2F;  // month field 0
    a.entries.back().comment = "an entry comment";
    a.end.comment = "the archive comment";
    write(a);
    // Run inside in/ with a bare name, because the archive field is expected to repeat the path as
    // it was given.
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    spit(in() / "listing.json", r.out);
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='utf-8'))\n"
        "assert d['archive'] == 'a.zip', d\n"
        "assert d['comment'] == 'the archive comment', d\n"
        "e = d['entries']\n"
        "assert [x['name'] for x in e] == ['caf\\u00e9.txt', 'bad\"date\\\\.txt'], e\n"
        "assert e[0]['method_name'] == 'Deflate' and e[0]['size'] == 7, e[0]\n"
        "assert e[0]['modified'] == '2025-04-14T13:17:30', e[0]\n"
        "assert e[0]['unix_mode'] == '100644' and not e[0]['utf8'], e[0]\n"
        "assert e[1]['modified'] is None and e[1]['comment'] == 'an entry comment', e[1]\n"
        "assert e[1]['method'] == 0 and e[1]['crc32'] == '8cdc1683', e[1]\n"
        "assert d['total'] == {'entries': 2, 'size': 8, 'compressed_size': "
        "e[0]['compressed_size'] + 1, 'ratio': d['total']['ratio']}, d['total']\n");
}

TEST_F(Tool, ListPrintsAnOutOfRangeDateAsInvalid) {
    pyxtest::Archive a;
    a.entries.push_back(file("month0.txt", "x", 0));
    // The upper half, 0x5A0E, splits into 7 bits of year, 4 of month and 5 of day: 45 + 1980 =
    // 2025, month 0 and day 14.
    a.entries.back().dosDateTime = 0x5A0E6A2F;  // 2025, month field 0, day 14
    a.entries.push_back(file("hour31.txt", "x", 0));
    // The date half, 0x5A8E, is a sound 14 April 2025. The time half, 0xFA2F, holds 31 in its five
    // hour bits, while its minute and second, 17 and 30, are in range. A single bad field must be
    // enough to make the whole time invalid.
    a.entries.back().dosDateTime = 0x5A8EFA2F;  // hour field 31
    write(a);
    const Outcome r = pyx({"list", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("invalid              8cdc1683  month0.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("invalid              8cdc1683  hour31.txt"), std::string::npos) << r.out;
}

// ---- Names: CP437 and UTF-8 ----------------------------------------------------------------

TEST_F(Tool, NamesWithoutTheUtf8FlagAreTranslatedFromCp437) {
    pyxtest::Archive a;
    // CP437: 0x82 e-acute, 0xE1 sharp s, 0x9B cent, 0xB0 light shade.
    a.entries.push_back(
        file("caf\x82-stra\xE1"
             "e-\x9B\xB0.txt",
             "cp437\n"));
    // The UTF-8 flag: the same bytes would be invalid as CP437 text elsewhere.
    a.entries.push_back(file("na\xC3\xAFve.txt", "utf8\n"));
    // 0x800 is bit 11 of the flags, by which an entry declares its name and comment to be UTF-8.
    // The first entry goes without it and is translated.
    a.entries.back().flags = 0x800;
    write(a);

    const Outcome listed = pyx({"list", "a.zip"}, in());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("caf\u00e9-stra\u00dfe-\u00a2\u2591.txt\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("  na\u00efve.txt\n"), std::string::npos) << listed.out;

    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"caf\u00e9-stra\u00dfe-\u00a2\u2591.txt",
                                                     "na\u00efve.txt"}));
    EXPECT_EQ(slurp(out() / "caf\u00e9-stra\u00dfe-\u00a2\u2591.txt"), "cp437\n");

    // cat finds the CP437 entry by its translated name.
    const Outcome cat = pyx({"cat", "-C", "a.zip", "CAF\u00e9-STRA\u00dfE-\u00a2\u2591.TXT"}, in());
    // The argument differs from the name only in the case of ASCII letters. The accented e and the
    // sharp s stand as they are in the entry, since -C does not fold other characters.
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "cp437\n");
}

TEST_F(Tool, ControlCharactersInNamesAreEscapedWhenShown) {
    pyxtest::Archive a;
    a.entries.push_back(file("evil\x1b[2Jname\n.txt", "x", 0));
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OK           evil\\x1b[2Jname\\x0a.txt\n"), std::string::npos) << r.out;
}

// ---- Hostile text: names, comments and paths never reach the terminal raw -----------------

// What is wrong with text meant for a terminal, or "" when nothing is: it must
// be valid UTF-8 with no control character but the newline and the tab (which
// comments keep, on lines of their own), and none of the
// characters terminals act on or that reorder text (C1 controls, bidirectional
// controls, line and paragraph separators).
std::string unclean(const std::string &text) {
    // Decodes the text one character at a time and returns at the first thing wrong, with its byte
    // offset. Text that ends without a finding gives the empty string, so callers compare the
    // result with "" and a failure prints the reason.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The first byte gives the length of the sequence. Continuation bytes, 0xC0, 0xC1 and
        // anything above 0xF4 cannot start a character and give 0, which the next test reports as
        // invalid. That test also catches a sequence cut off by the end of the text, before any
        // byte past the end is read.
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        if (n == 0 || i + n > text.size()) {
            return "an invalid byte at " + std::to_string(i);
        }
        // The shift leaves just the payload bits of the first byte: five for a two-byte sequence,
        // four for three bytes and three for four. For C2 9B this gives 0xC2 & 0x1F = 2, and the
        // loop then makes (2 << 6) | 0x1B = 0x9B, a C1 control that the range test below reports
        // although the bytes are valid UTF-8.
        uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return "an invalid sequence at " + std::to_string(i);
            }
            // Each continuation byte adds its low six bits, once the check above has seen that its
            // top two bits are 10.
            cp = (cp << 6) | (c & 0x3F);
        }
        // The ranges, in order: the C0 controls except line feed and tab, DEL, the C1 controls,
        // the Arabic letter mark, the left-to-right and right-to-left marks, the line and
        // paragraph separators together with the embeddings and overrides, and the isolates.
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

// One kind of text that must not reach a terminal as it is. The tests put it into entry names,
// comments, arguments and paths.
struct HostileTextRow {
    const char *name;
    std::string text;
};

void PrintTo(const HostileTextRow &row, std::ostream *os) { *os << row.name; }

class ToolHostileText : public Tool, public ::testing::WithParamInterface<HostileTextRow> {
   protected:
    // Every message of the outcome is clean, and stderr has exactly `lines` lines.
    void expectClean(const Outcome &r, const std::string &what, long lines = -1) {
        EXPECT_EQ(unclean(r.out), "") << what << " stdout:\n" << r.out;
        EXPECT_EQ(unclean(r.err), "") << what << " stderr:\n" << r.err;
        // The default of -1 leaves the lines uncounted. When a count is given, it is the number of
        // problems the command should report: a line feed from a name that got through unescaped
        // would raise it, even though a line feed by itself passes the check for clean text.
        if (lines >= 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), lines) << what << "\n" << r.err;
        }
    }

    // An entry named prefix + the row's text + suffix, flagged UTF-8.
    pyxtest::Entry named(const std::string &prefix, const std::string &suffix = "",
                         const std::string &content = "x\n") {
        // Stored, so the content needs no decoding. The flag set on the next line makes the bytes
        // count as UTF-8; without it they would be translated from code page 437 and the row's
        // characters would turn into others.
        pyxtest::Entry e = file(prefix + GetParam().text + suffix, content, 0);
        e.flags = 0x800;
        return e;
    }
};

TEST_P(ToolHostileText, ListTestAndCatShowItEscaped) {
    pyxtest::Archive a;
    a.entries.push_back(named(""));
    a.entries.push_back(named("damaged-"));
    // Both headers get the same wrong CRC, so that they still agree with each other and it is the
    // check of the data that fails.
    a.entries.back().central.crc = a.entries.back().local.crc = 0x12345678;
    a.entries.push_back(named("unsupported-"));
    // The content is two plain bytes that are not a BZip2 stream, yet the entry now claims method
    // 12, which is BZip2. The entry therefore exists and is listed but cannot be read.
    a.entries.back().method = 12;
    a.entries.back().comment = GetParam().text;
    // Between two copies of the row's text, the comment holds a line that looks like a row of the
    // listing. Printed without a mark, it could not be told from a real entry.
    a.end.comment = GetParam().text + "\r\n      1000  forged\n" + GetParam().text;
    write(a);
    const Outcome listed = pyx({"list", "a.zip"}, in());
    EXPECT_EQ(listed.status, 0);
    expectClean(listed, "list", 0);
    // The comment's lines are marked: every line is one the listing makes,
    // and only the comment's own lines say "Comment: ".
    std::istringstream lines(listed.out);
    // Counts the lines that do not belong to the comment and requires each to begin like one of
    // the listing's own. An entry of two bytes starts with its size, 2, and the totals line with
    // 6, the sum of the three entries.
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
    // The archive line, the column headings, two rules, three entries and the totals make eight. A
    // name that broke its line would add a ninth.
    EXPECT_EQ(count, 8) << listed.out;
    expectClean(pyx({"list", "--json", "a.zip"}, in()), "list --json", 0);
    const Outcome tested = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(tested.status, 1);
    expectClean(tested, "test", 0);
    // One line for each of the three entries and one for the summary, whatever line feeds the
    // names hold.
    EXPECT_EQ(std::count(tested.out.begin(), tested.out.end(), '\n'), 4) << tested.out;
    // Each cat below meets one problem and must report it in one line on standard error: damaged
    // data, data that does not fit its method, and a name that matches no entry.
    expectClean(pyx({"cat", "a.zip", "damaged-" + GetParam().text}, in()), "cat damaged", 1);
    expectClean(pyx({"cat", "a.zip", "unsupported-" + GetParam().text}, in()), "cat unsupported",
                1);
    expectClean(pyx({"cat", "a.zip", "missing-" + GetParam().text}, in()), "cat missing", 1);
}

// Brings about eight different failures in a single extraction, each from an entry whose name
// holds the row's text, and checks that every message comes out escaped and on one line. Most of
// the failures need something standing in the way, so the obstacles are placed in out/ between
// writing the archive and running the tool.
TEST_P(ToolHostileText, EveryExtractionMessageShowsItEscaped) {
    const std::string t = GetParam().text;
    // 300 bytes are more than the 255 that common file systems allow for one name, so creating a
    // file or directory with this name fails for root too.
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
    // For the leaf- entry the parent directory exists beforehand, so the failure comes at the
    // file's own name. The long- entry has its overlong name in the middle of the path and fails
    // at a directory. That is how two overlong names lead to two different messages.
    fs::create_directories(out() / ("dir-" + t));
    fs::create_directories(out() / ("leaf-" + t));
    spit(out() / ("file-" + t), "a file\n");
    spit(out() / ("exists-" + t), "precious\n");
    // The link points to the test's own root directory, so a file written through it by mistake
    // would still land in a place that TearDown removes.
    fs::create_directory_symlink(root_, out() / ("link-" + t));
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    expectClean(r, "extract", 8);
    EXPECT_EQ(slurp(out() / ("exists-" + t)), "precious\n");
    // The row with invalid UTF-8 ends here. All eight entries are refused for their names before
    // any obstacle matters, so the particular messages expected below cannot appear, and the later
    // parts of the test are left out for this row as well.
    if (GetParam().name == std::string("InvalidUtf8")) {
        // Every entry is refused for its name; the messages are checked clean above.
        std::size_t refused = 0;
        // Counts the occurrences of the phrase: each search starts one byte after the last hit and
        // the loop ends when nothing more is found.
        for (std::size_t at = 0; (at = r.err.find("is marked UTF-8", at)) != std::string::npos;
             ++at) {
            ++refused;
        }
        EXPECT_EQ(refused, 8u) << r.err;
        return;
    }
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
        // Mode 0555 allows listing and entering the directory but not creating anything in it. The
        // two entries try both ways: one is a directory to be made and the other a file.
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
    const Outcome target =
        pyx({"extract", "a.zip", "-d", (out() / "plain" / ("d-" + t)).string()}, in());
    // The target lies below a regular file and cannot be made. The eight entries must not each
    // complain about it, so one line is expected in all.
    EXPECT_EQ(target.status, 1);
    expectClean(target, "extract to a bad target", 1);
    // Neither a zero byte nor a slash can be part of a file's name, so a row holding one cannot be
    // used as the name of an archive.
    if (t.find('\0') == std::string::npos && t.find('/') == std::string::npos) {
        fs::copy_file(in() / "a.zip", in() / ("archive-" + t));
        const Outcome listed = pyx({"list", "archive-" + t}, in());
        expectClean(listed, "list of a hostile path", 0);
        // The five lines that every listing has, namely the archive line, the headings, two rules
        // and the totals, plus the eight entries. This archive has no comment.
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 13) << listed.out;
        expectClean(pyx({"test", "archive-" + t}, in()), "test of a hostile path", 0);
        expectClean(pyx({"list", "missing-" + t}, in()), "a missing hostile path", 1);
    }
}

// Several rows carry the tool's own kind of message after a screen clear, a carriage return or a
// line feed, so that raw output would show a false line of success. The others use characters that
// ring, erase, reorder or break text, and bytes that are not valid UTF-8. The row with a tab holds
// a character that unclean lets pass, so there it is the line counts that matter.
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
    // A std::string, because the Nul row holds a zero byte in the middle. The shown form has such
    // bytes escaped, so a plain C string is enough for it.
    std::string stored;
    const char *shown;
};

void PrintTo(const EscapeRow &row, std::ostream *os) { *os << row.name; }

class ToolEscape : public Tool, public ::testing::WithParamInterface<EscapeRow> {};

// Compares the whole output, so that nothing besides the escaped name may differ. The test
// subcommand serves here because it writes no file and so accepts names that extract would refuse.
TEST_P(ToolEscape, ShowsDistinctly) {
    pyxtest::Archive a;
    a.entries.push_back(file(GetParam().stored, "x", 0));
    a.entries.back().flags = 0x800;
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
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
    // The lengths are given because a string literal alone would end at the zero byte: "nul", the
    // zero and "byte" make 8.
    for (const std::string &name :
         {std::string("nul\0byte", 8), std::string("text\\x00"), std::string("crlf\r\n"),
          std::string("lf\n"), std::string("bad\xff"), std::string("real\xef\xbf\xbd")}) {
        a.entries.push_back(file(name, "x", 0));
        a.entries.back().flags = 0x800;
    }
    a.end.comment = "comment\r\nline";
    write(a);
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"nul\\u0000byte\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"crlf\\r\\n\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"comment\\r\\nline\""), std::string::npos) << r.out;
    // The JSON must use JSON's own escapes. The \x notation of the terminal output would make the
    // document invalid.
    EXPECT_EQ(r.out.find("\\x0D"), std::string::npos) << r.out;
    spit(in() / "listing.json", r.out);
    // Opening the file as ASCII proves that every other character was escaped. The entry with the
    // invalid byte reads as U+FFFD, just like the name that really holds that character, so only
    // its additional name_hex, 62 61 64 ff, tells the two apart. Names that are valid have no such
    // key.
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='ascii'))\n"
        "e = d['entries']\n"
        "assert [x['name'] for x in e] == ['nul\\x00byte', 'text\\\\x00', 'crlf\\r\\n', 'lf\\n', "
        "'bad\\ufffd', 'real\\ufffd'], e\n"
        "assert [x.get('name_hex') for x in e] == [None, None, None, None, '626164ff', None], e\n"
        "assert d['comment'] == 'comment\\r\\nline', d\n");
}

// ---- test ---------------------------------------------------------------------------------

TEST_F(Tool, TestReportsEveryEntryOkAndASummary) {
    // One entry of each ordinary kind: a directory, deflated data, stored data, and an empty
    // deflated file whose sizes follow the data in a descriptor. The output is compared whole, so
    // the order has to be that of the directory.
    pyxtest::Archive a;
    a.entries.push_back(file("dir/", "", 0));
    a.entries.push_back(file("dir/deflated.txt", pyxtest::sampleText(100000)));
    a.entries.push_back(file("stored.bin", pyxtest::randomBytes(5000), 0));
    a.entries.push_back(file("empty", "", 8));
    a.entries.back().dataDescriptor = true;
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "OK           dir/\n"
              "OK           dir/deflated.txt\n"
              "OK           stored.bin\n"
              "OK           empty\n"
              "a.zip: 4 entries, all OK\n");
}

// ---- Damage: test reports it, extract leaves no file behind -----------------------------------

struct DamageRow {
    // One way to spoil an entry and the exact words that must describe it. The functions capture
    // nothing, so they convert to plain function pointers.
    const char *name;
    void (*damage)(pyxtest::Entry &);
    const char *words;
};

void PrintTo(const DamageRow &row, std::ostream *os) { *os << row.name; }

class ToolDamage : public Tool, public ::testing::WithParamInterface<DamageRow> {
   protected:
    // The spoiled entry stands between two sound ones, so the tests can see that the tool goes on
    // after the damage. The change is made before the archive is built and so ends up in the
    // written bytes.
    std::string make() {
        pyxtest::Archive a;
        a.entries.push_back(file("before.txt", "sound\n"));
        a.entries.push_back(file("sub/bad.txt", pyxtest::sampleText(40000)));
        a.entries.push_back(file("after.txt", "sound too\n", 0));
        GetParam().damage(a.entries[1]);
        return write(a);
    }
};

TEST_P(ToolDamage, TestSaysWhatIsWrong) {
    make();
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("OK           before.txt\n"
                                 "DAMAGED      sub/bad.txt: ") +
                         GetParam().words +
                         "\n"
                         "OK           after.txt\n"
                         "a.zip: 3 entries: 2 OK, 1 damaged, 0 unsupported\n");
}

TEST_P(ToolDamage, ExtractLeavesNoFileBehind) {
    make();
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // The error text is the same as the one the test subcommand shows. The directory sub/ stays in
    // the tree expected below: it was made to hold the file, and only the file and its temporary
    // have to be gone.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("pyx: a.zip: sub/bad.txt: ") + GetParam().words + "\n");
    // Neither the file nor its temporary remains; the sound entries are written.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"after.txt", "before.txt", "sub/"}));
    EXPECT_EQ(slurp(out() / "after.txt"), "sound too\n");
}

// Standard output is not compared, so the test makes no statement about how much of the data comes
// out before the damage is noticed.
TEST_P(ToolDamage, CatReportsTheDamage) {
    make();
    const Outcome r = pyx({"cat", "a.zip", "sub/bad.txt"}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("pyx: a.zip: sub/bad.txt: ") + GetParam().words + "\n");
}

// The rows differ in what gives the damage away: the checksum of the data, the inflater, the count
// of bytes, or the comparison of the two headers. Whatever a row is not about must stay
// consistent, or another check would speak first with other words.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolDamage,
    ::testing::Values(DamageRow{"CrcMismatch",
                                [](pyxtest::Entry &e) {
                                    // The same wrong value goes into both headers. If only one of
                                    // them changed, the two would disagree, which is a different
                                    // kind of damage.
                                    e.central.crc = 0x12345678;
                                    e.local.crc = 0x12345678;
                                },
                                "CRC-32 mismatch: the data is damaged"},
                      DamageRow{"DamagedDeflateData",
                                [](pyxtest::Entry &e) {
                                    // Block type 3 is reserved: inflate fails on the first byte.
                                    e.data =
                                        std::string("\xff\xff\xff\xff", 4) + std::string(100, 'z');
                                },
                                "damaged deflate data"},
                      // The deflate stream ends before the recorded size and its CRC matches
                      // what came out: only the short count tells.
                      DamageRow{"DeflateStreamEndsEarly",
                                [](pyxtest::Entry &e) {
                                    // The text has 40,000 bytes and both headers now claim 40,001,
                                    // so they still agree with each other and the data falls one
                                    // byte short.
                                    e.central.uncompressedSize = 40001;
                                    e.local.uncompressedSize = 40001;
                                },
                                "the data ends before the entry's recorded size"},
                      DamageRow{
                          "LocalHeaderDoesNotMatch", [](pyxtest::Entry &e) { e.local.method = 0; },
                          "the local header is damaged or does not match the central directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- What pyx cannot read ------------------------------------------------------------------

struct UnsupportedRow {
    const char *name;
    void (*change)(pyxtest::Entry &);
    const char *words;
};

void PrintTo(const UnsupportedRow &row, std::ostream *os) { *os << row.name; }

class ToolUnsupported : public Tool, public ::testing::WithParamInterface<UnsupportedRow> {
   protected:
    // Stores a plain entry, then lets the row change one field that says how to read it. The sound
    // entry after it shows that an unsupported one does not stop the run.
    void make() {
        pyxtest::Archive a;
        a.entries.push_back(file("odd.bin", "some data that is not what it says", 0));
        GetParam().change(a.entries[0]);
        a.entries.push_back(file("fine.txt", "fine\n"));
        write(a);
    }
};

// An entry that cannot be read is kept apart from a damaged one: it has its own word, its own
// count in the summary and, for extract, the words "not extracted". The exit status is 1 all the
// same.
TEST_P(ToolUnsupported, IsReportedAsUnsupportedNotDamaged) {
    make();
    const Outcome t = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, std::string("UNSUPPORTED  odd.bin: ") + GetParam().words +
                         "\nOK           fine.txt\n"
                         "a.zip: 2 entries: 1 OK, 0 damaged, 1 unsupported\n");

    const Outcome x = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, std::string("pyx: a.zip: odd.bin: not extracted: ") + GetParam().words + "\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"fine.txt"});
}

// Flag bit 0 marks an encrypted entry. Among the methods, 98 and 6 have names that the message
// shows, while 77 has none and is shown by its number alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolUnsupported,
    ::testing::Values(UnsupportedRow{"Encrypted", [](pyxtest::Entry &e) { e.flags = 1; },
                                     "encrypted entries are not supported"},
                      UnsupportedRow{"Ppmd", [](pyxtest::Entry &e) { e.method = 98; },
                                     "PPMd (method 98) is not supported"},
                      UnsupportedRow{"Implode", [](pyxtest::Entry &e) { e.method = 6; },
                                     "Implode (method 6) is not supported"},
                      UnsupportedRow{"UnnamedMethod", [](pyxtest::Entry &e) { e.method = 77; },
                                     "compression method 77 is not supported"}),
    [](const auto &info) { return std::string(info.param.name); });

// These entries hold real BZip2 and LZMA data made by Python, unlike the rows above, which only
// change the method number. The names are looked for with the spaces of their column around them.
TEST_F(Tool, MethodsWrittenByPythonAreNamed) {
    python(
        "import zipfile\n"
        "with zipfile.ZipFile('a.zip', 'w') as z:\n"
        "    z.writestr('b.txt', 'bzip2 ' * 50, compress_type=zipfile.ZIP_BZIP2)\n"
        "    z.writestr('l.txt', 'lzma ' * 50, compress_type=zipfile.ZIP_LZMA)\n"
        "    z.writestr('d.txt', 'deflate ' * 50, compress_type=zipfile.ZIP_DEFLATED)\n");
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "OK           b.txt\n"
              "OK           l.txt\n"
              "OK           d.txt\n"
              "a.zip: 3 entries, all OK\n");
    const Outcome listed = pyx({"list", "a.zip"}, in());
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("  BZip2  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  LZMA  "), std::string::npos) << listed.out;
}

// A BZip2 entry large enough to decode on several threads, sound and with a
// byte changed half way: -j 1 (one thread) and -j 4 say the same, and
// extract writes the same bytes.
TEST_F(Tool, LargeBzip2EntryReadsAlikeOnOneThreadAndMany) {
    // The generator starts from a fixed seed, so each run compresses the same text. With only one
    // entry, the middle of the archive lies inside the compressed data, and flipping one bit there
    // damages that data and not a header.
    python(
        "import random, zipfile\n"
        "r = random.Random(7)\n"
        "words = [''.join(r.choice('abcdefgh') for _ in range(r.randint(2, 9))) for _ in "
        "range(500)]\n"
        "text = ' '.join(r.choice(words) for _ in range(500000)).encode()\n"
        "with zipfile.ZipFile('a.zip', 'w') as z:\n"
        "    z.writestr('big.txt', text, compress_type=zipfile.ZIP_BZIP2)\n"
        "data = bytearray(open('a.zip', 'rb').read())\n"
        "data[len(data) // 2] ^= 0x40\n"
        "open('b.zip', 'wb').write(data)\n");
    const Outcome one = pyx({"test", "-j", "1", "a.zip"}, in());
    const Outcome many = pyx({"test", "-j", "4", "a.zip"}, in());
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.status, one.status);
    const Outcome damagedOne = pyx({"test", "-j", "1", "b.zip"}, in());
    const Outcome damagedMany = pyx({"test", "-j", "4", "b.zip"}, in());
    // The exact status and words for the damage are not fixed here. What counts is that four
    // threads report just what one thread reports.
    EXPECT_NE(damagedOne.status, 0);
    EXPECT_EQ(damagedMany.out, damagedOne.out);
    EXPECT_EQ(damagedMany.err, damagedOne.err);
    EXPECT_EQ(damagedMany.status, damagedOne.status);
    const Outcome x1 = pyx({"extract", "-j", "1", "-d", "one", "a.zip"}, in());
    const Outcome x4 = pyx({"extract", "-j", "4", "-d", "many", "a.zip"}, in());
    EXPECT_EQ(x1.status, 0) << x1.err;
    EXPECT_EQ(x4.status, 0) << x4.err;
    EXPECT_EQ(slurp(in() / "many" / "big.txt"), slurp(in() / "one" / "big.txt"));
    // More than 2 MiB of text. A BZip2 block holds at most 900,000 bytes, so the data has at least
    // three blocks, which is what makes decoding on several threads possible.
    EXPECT_GT(slurp(in() / "one" / "big.txt").size(), 2u << 20);
}

// ---- cat ----------------------------------------------------------------------------------

TEST_F(Tool, CatWritesEntriesInTheOrderNamed) {
    pyxtest::Archive a;
    a.entries.push_back(file("One.txt", "one\n"));
    a.entries.push_back(file("two.bin", std::string("\0\x01\x02\xff", 4), 0));
    write(a);
    // The arguments are in the opposite order to the archive, and the output follows the
    // arguments.
    const Outcome r = pyx({"cat", "a.zip", "two.bin", "One.txt"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("\0\x01\x02\xff", 4) + "one\n");

    // Names match exactly, as unzip matches them; -C folds ASCII case.
    const Outcome exact = pyx({"cat", "a.zip", "one.txt", "One.txt", "missing"}, in());
    // Names that match nothing make the status 1, but the one that matches in between is still
    // written. Each miss has a line of its own.
    EXPECT_EQ(exact.status, 1);
    EXPECT_EQ(exact.out, "one\n");
    EXPECT_EQ(exact.err,
              "pyx: a.zip: 'one.txt' matches no entry\npyx: a.zip: 'missing' matches no entry\n");
    const Outcome folded = pyx({"cat", "-C", "a.zip", "ONE.TXT", "TWO.BIN"}, in());
    EXPECT_EQ(folded.status, 0) << folded.err;
    EXPECT_EQ(folded.out, "one\n" + std::string("\0\x01\x02\xff", 4));
    // --case, which once asked for exact matching, is accepted and changes nothing.
    EXPECT_EQ(pyx({"cat", "--case", "a.zip", "One.txt"}, in()).out, "one\n");
    EXPECT_EQ(pyx({"cat", "--case", "a.zip", "one.txt"}, in()).status, 1);
}

// ---- extract --------------------------------------------------------------------------------

TEST_F(Tool, ExtractRestoresTreeTimesAndPermissions) {
    pyxtest::Archive a;
    a.entries.push_back(file("bin/", "", 0));
    // For an archive made on Unix, the upper 16 bits of the external attributes are the file mode,
    // with its type: 0040000 is a directory and 0100000 a regular file.
    a.entries.back().externalAttributes = 0040700u << 16;
    a.entries.push_back(file("bin/run.sh", "#!/bin/sh\n"));
    a.entries.back().externalAttributes = 0104755u << 16;  // set-uid is dropped
    a.entries.push_back(file("notes/deep/er.txt", "implied directories\n", 0));
    a.entries.back().externalAttributes = 0100640u << 16;
    a.entries.push_back(file("dos.txt", "made on FAT\n"));
    // The upper byte of this field names the system the entry was made on, and 0 is MS-DOS. The
    // upper half of the attributes on the next line, 0x81ED, would be mode 0100755 on Unix. It is
    // there to show that it is left alone: the test expects the default mode for this file.
    a.entries.back().versionMadeBy = 0x0014;  // MS-DOS: the attributes are not a mode
    a.entries.back().externalAttributes = 0x81ED0020;
    a.entries.push_back(file("zero-mode.txt", "no mode\n"));
    a.entries.back().externalAttributes = 0;
    write(a);

    // umask gives the current value only when setting a new one, so any value is set and the old
    // one put straight back.
    const mode_t mask = umask(022);
    umask(mask);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(out()),
              (std::vector<std::string>{"bin/", "bin/run.sh", "dos.txt", "notes/", "notes/deep/",
                                        "notes/deep/er.txt", "zero-mode.txt"}));
    // lstat looks at the item itself and not at what a link points to. The mask 07777 keeps the
    // set-uid, set-gid and sticky bits, so a set-uid bit that was not dropped from run.sh would
    // show as 04755.
    const auto mode = [&](const char *path) {
        struct stat st;
        EXPECT_EQ(lstat((out() / path).c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("bin"), 0700u);
    EXPECT_EQ(mode("bin/run.sh"), 0755u);
    EXPECT_EQ(mode("notes/deep/er.txt"), 0640u);
    // Neither of these files has a usable mode, so they get what a newly created file would: with
    // a umask of 022, 0666 becomes 0644.
    EXPECT_EQ(mode("dos.txt"), 0666u & ~mask);
    EXPECT_EQ(mode("zero-mode.txt"), 0666u & ~mask);

    // 2025-04-14 13:17:30, read as local time (TZ=UTC here).
    const time_t expected = 1744636650;
    // The directory bin is among them although run.sh was written into it. Creating a file changes
    // its directory's time, so this holds only if the directory's time is set after its files are
    // in place.
    for (const char *path : {"bin", "bin/run.sh", "notes/deep/er.txt", "dos.txt"}) {
        struct stat st;
        ASSERT_EQ(lstat((out() / path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, expected) << path;
    }
}

TEST_F(Tool, ExtractIntoTheCurrentDirectoryByDefault) {
    pyxtest::Archive a;
    a.entries.push_back(file("here.txt", "here\n"));
    write(a);
    // The target must exist here because the command is started inside it. For the same reason the
    // archive is named by its full path.
    fs::create_directories(out());
    const Outcome r = pyx({"extract", (in() / "a.zip").string()}, out());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "here.txt"), "here\n");
}

TEST_F(Tool, ExtractOnlyTheNamedEntries) {
    pyxtest::Archive a;
    a.entries.push_back(file("docs/a.txt", "a"));
    a.entries.push_back(file("docs/b.txt", "b"));
    a.entries.push_back(file("docsx.txt", "not under docs/"));
    a.entries.push_back(file("top.txt", "top"));
    write(a);
    // Naming docs selects everything below that directory but not docsx.txt, whose name merely
    // starts with the same letters. DOCS matches nothing, since case counts unless -C is given.
    const Outcome r =
        pyx({"extract", "a.zip", "-d", out().string(), "docs", "top.txt", "nope", "DOCS"}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pyx: a.zip: 'nope' matches no entry\npyx: a.zip: 'DOCS' matches no entry\n");
    EXPECT_EQ(tree(out()),
              (std::vector<std::string>{"docs/", "docs/a.txt", "docs/b.txt", "top.txt"}));
    // docs/ was made on the way to its files and has no entry of its own, so the summary counts no
    // directory as created.
    EXPECT_EQ(r.out,
              "extracted    docs/a.txt\n"
              "extracted    docs/b.txt\n"
              "extracted    top.txt\n"
              "a.zip: 3 files extracted, 0 directories created\n");
}

TEST_F(Tool, ExtractRefusesToOverwriteUnlessAsked) {
    pyxtest::Archive a;
    a.entries.push_back(file("keep.txt", "from the archive\n"));
    a.entries.push_back(file("new.txt", "new\n"));
    write(a);
    fs::create_directories(out());
    spit(out() / "keep.txt", "precious\n");

    // With a single file in the way, the message names it and lists the options. The other entry
    // is still written. The second run finds both files there, and the message changes to one line
    // with a count and the first name.
    const Outcome refused = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "pyx: a.zip: keep.txt: not overwritten: it exists already (-n keeps existing "
              "files quietly, -u replaces older ones, --overwrite replaces them)\n");
    EXPECT_EQ(slurp(out() / "keep.txt"), "precious\n");
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"keep.txt", "new.txt"}));

    // Run again: one line for all the files it did not write, not one each.
    const Outcome again = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "pyx: a.zip: 2 files not overwritten: they exist already (keep.txt, ...); -n keeps "
              "existing files quietly, -u replaces older ones, --overwrite replaces them\n");
    EXPECT_EQ(again.out, "a.zip: 0 files extracted, 0 directories created, 2 not overwritten\n");

    const Outcome replaced = pyx({"extract", "a.zip", "-d", out().string(), "--overwrite"}, in());
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(slurp(out() / "keep.txt"), "from the archive\n");
}

// Names that must never be written, each beside a sound entry that is.
struct HostileRow {
    const char *name;
    // A std::string, since one of the names holds a zero byte.
    std::string entryName;
    uint32_t flags;
    const char *reason;
};

void PrintTo(const HostileRow &row, std::ostream *os) { *os << row.name; }

class ToolHostileName : public Tool, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(ToolHostileName, IsRefusedAndNothingLandsOutside) {
    // out/inner is the target; anything escaping it would land in out/.
    const fs::path target = out() / "inner";
    pyxtest::Archive a;
    a.entries.push_back(file(GetParam().entryName, "hostile\n"));
    a.entries.back().flags = GetParam().flags;
    a.entries.push_back(file("good.txt", "good\n"));
    write(a);

    const Outcome r = pyx({"extract", "a.zip", "-d", target.string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string(": refused: ") + GetParam().reason + "\n"), std::string::npos)
        << r.err;
    // rfind with position 0 can only match at the very start, so this asks whether the message
    // begins with the prefix.
    EXPECT_EQ(r.err.rfind("pyx: a.zip: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The listing starts one level above the target. The climbing names leave the target by
    // exactly one level: both ../evil.txt and a/b/../../../evil.txt would end as out/evil.txt and
    // show up here.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"inner/", "inner/good.txt"}));
}

// Where a name is wrong in two ways, the row fixes which reason is given: C:\evil.txt is refused
// for its backslash and not for its drive letter. The overlong row needs the UTF-8 flag, because
// its bytes are an invalid spelling of a slash only when read as UTF-8. The name ./. has nothing
// left once its dots are dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolHostileName,
    ::testing::Values(
        HostileRow{"Absolute", "/tmp/pyx-evil.txt", 0, "the name is an absolute path"},
        HostileRow{"DotDot", "../evil.txt", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"DotDotInside", "a/b/../../../evil.txt", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"DotDotAlone", "..", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"DriveLetter", "C:/evil.txt", 0, "the name starts with a drive letter"},
        HostileRow{"DriveRelative", "c:evil.txt", 0, "the name starts with a drive letter"},
        HostileRow{"BackslashDotDot", "..\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashAbsolute", "\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashDrive", "C:\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashInside", "a\\..\\..\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"ZeroByte", std::string("evil.txt\0.safe", 14), 0, "the name holds a zero byte"},
        HostileRow{"OverlongSlash",
                   "..\xC0\xAF"
                   "evil.txt",
                   0x800, "the name is marked UTF-8 but is not valid UTF-8"},
        HostileRow{"Empty", "", 0, "the name is empty"},
        HostileRow{"OnlyDotsForAFile", "./.", 0, "the name has nothing to write"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, SymbolicLinkEntriesAreNotCreated) {
    pyxtest::Archive a;
    a.entries.push_back(file("link", "/etc/passwd", 0));
    // Type 0120000 in the mode marks a symbolic link, and the entry's content is then the path it
    // points to.
    a.entries.back().externalAttributes = 0120777u << 16;
    a.entries.push_back(file("good.txt", "good\n"));
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pyx: a.zip: link: refused: symbolic links are not extracted\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"good.txt"});
}

TEST_F(Tool, InfoZipSymbolicLinkIsNotCreated) {
    fs::create_directories(in() / "src");
    spit(in() / "src" / "real.txt", "real\n");
    fs::create_symlink("real.txt", in() / "src" / "alias.txt");
    // With -y, zip stores the link itself. Without it the link would be followed and stored as a
    // second copy of the file, and there would be nothing to refuse.
    const Outcome zipped = exec("zip", {"-q", "-y", "-r", "../a.zip", "."}, in() / "src");
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pyx: a.zip: alias.txt: refused: symbolic links are not extracted\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"real.txt"});
}

TEST_F(Tool, SymbolicLinkUnderTheTargetIsNeverWrittenThrough) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    spit(outside / "victim.txt", "untouched\n");
    fs::create_directories(out());
    // Two links are set up: one stands where a directory on the way to an entry is expected, the
    // other at an entry's own place. The first must stop the entry, while the second counts as an
    // existing file.
    fs::create_directory_symlink(outside, out() / "linkdir");
    fs::create_symlink(outside / "victim.txt", out() / "victim.txt");

    pyxtest::Archive a;
    a.entries.push_back(file("linkdir/planted.txt", "through a directory link\n"));
    a.entries.push_back(file("linkdir/", "", 0));
    a.entries.push_back(file("victim.txt", "through a file link\n"));
    write(a);

    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pyx: a.zip: linkdir/planted.txt: refused: linkdir is a symbolic link, and pyx "
              "does not write through one\n"
              "pyx: a.zip: linkdir/: refused: linkdir is a symbolic link, and pyx does not "
              "write through one\n"
              "pyx: a.zip: victim.txt: not overwritten: it exists already (-n keeps existing "
              "files quietly, -u replaces older ones, --overwrite replaces them)\n");
    // The listing of the outside directory shows that nothing was added there, and the content
    // check that the one file in it was not changed through the link.
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(slurp(outside / "victim.txt"), "untouched\n");

    // --overwrite replaces the link itself, never the file it points to.
    const Outcome o =
        pyx({"extract", "a.zip", "-d", out().string(), "--overwrite", "victim.txt"}, in());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::is_symlink(out() / "victim.txt"));
    EXPECT_EQ(slurp(out() / "victim.txt"), "through a file link\n");
    EXPECT_EQ(slurp(outside / "victim.txt"), "untouched\n");
}

// Three directories show the difference: keep/ only has an entry, filled/ also receives a new
// file, and made/ does not exist before the run. The first two hold mode 0700 and an old time,
// unlike their entries, so any change made by pyx would be seen.
TEST_F(Tool, ExistingDirectoriesKeepTheirModeAndTime) {
    pyxtest::Archive a;
    a.entries.push_back(file("keep/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("filled/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("filled/new.txt", "new\n"));
    a.entries.push_back(file("made/", "", 0));
    a.entries.back().externalAttributes = 0040750u << 16;
    write(a);
    fs::create_directories(out() / "keep");
    fs::create_directories(out() / "filled");
    chmod((out() / "keep").c_str(), 0700);
    chmod((out() / "filled").c_str(), 0700);
    const struct timespec then[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (out() / "keep").c_str(), then, 0);
    utimensat(AT_FDCWD, (out() / "filled").c_str(), then, 0);

    // The entry for keep/ asks for mode 0777 and a time in 2025. Neither may be applied to a
    // directory that was there already.
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out() / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_EQ(stat((out() / "filled").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(st.st_mtime, 1744636650);  // writing new.txt changed it; pyx did not set it
    // A directory pyx made gets the entry's mode and time.
    ASSERT_EQ(stat((out() / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1744636650);
}

TEST_F(Tool, RestoredModesAreMaskedByTheUmask) {
    pyxtest::Archive a;
    a.entries.push_back(file("open/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("open/all.sh", "#!/bin/sh\n"));
    a.entries.back().externalAttributes = 0100777u << 16;
    a.entries.push_back(file("plain.txt", "no mode\n"));
    a.entries.back().externalAttributes = 0;
    a.entries.push_back(file("implied/deep.txt", "implied directory\n"));
    a.entries.back().externalAttributes = 0100666u << 16;
    write(a);
    const auto mode = [&](const fs::path &target, const char *path) {
        struct stat st;
        EXPECT_EQ(lstat((target / path).c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Each mask gets a target of its own, named by its decimal value: 022 is 18, 077 is 63 and 002
    // is 2.
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        const fs::path target = out() / std::to_string(mask);
        // The child inherits the umask through fork and exec. It is put back right after the run,
        // so the rest of the test process does not go on with the changed value.
        const mode_t old = umask(mask);
        const Outcome r = pyx({"extract", "a.zip", "-d", target.string()}, in());
        umask(old);
        ASSERT_EQ(r.status, 0) << r.err;
        // Under the mask 077, the mode 0777 becomes 0700 and the default 0666 becomes 0600. Modes
        // taken from an entry and modes given by default are masked alike, and so is a directory
        // that exists only because a file needed it.
        EXPECT_EQ(mode(target, "open"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "open/all.sh"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "plain.txt"), 0666u & ~mask) << mask;
        EXPECT_EQ(mode(target, "implied"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "implied/deep.txt"), 0666u & ~mask) << mask;
    }
}

// Raw deflate data of `size` zero bytes, made a piece at a time, and its CRC-32.
std::pair<std::string, uint32_t> deflatedZeros(uint64_t size) {
    z_stream z{};
    // Negative window bits ask zlib for a bare deflate stream without its own header and checksum,
    // which is the form ZIP entries hold.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One block of zeros is the input of every round, so the memory used does not grow with the
    // size asked for.
    const std::string zeros(1 << 20, '\0');
    std::string out;
    uLong crc = crc32(0, nullptr, 0);
    char buffer[1 << 16];
    // Feeds the data in pieces of up to 1 MiB and leaves after the last one; 256 MiB take 256
    // rounds. A size of 0 still goes through one round, with an empty piece, so that the stream is
    // properly finished.
    for (uint64_t left = size;;) {
        const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        left -= piece;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), piece);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = piece;
        // The stream may be finished only with the last piece, since deflate accepts no more input
        // after Z_FINISH.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A completely filled output buffer may mean that more is waiting, so deflate is called
        // again until it leaves some room. For the last piece the loop also goes on until the end
        // of the stream is reported; stopping sooner would cut the stream off.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (left == 0) {
            break;
        }
    }
    deflateEnd(&z);
    return {out, static_cast<uint32_t>(crc)};
}

// The temporary files pyx left under root, relative to it.  Files may come
// and go while it looks (it polls a running extraction): nothing here throws.
std::vector<std::string> temporaries(const fs::path &root) {
    std::vector<std::string> found;
    std::error_code ec;
    const std::string prefix = root.string() + "/";
    // The forms that take an error code are used throughout, because a directory can vanish
    // between two steps and the plain ++ would then throw. An error ends the walk early and gives
    // a shorter list, which the polling loop makes up for by looking again.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        // Temporaries are known by a file name that starts with .pyx-. The length of the root is
        // cut off, so the caller gets paths such as sub/ followed by the temporary's name.
        if (it->path().filename().string().rfind(".pyx-", 0) == 0 && path.rfind(prefix, 0) == 0) {
            found.push_back(path.substr(prefix.size()));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class ToolSignal : public Tool, public ::testing::WithParamInterface<int> {};

TEST_P(ToolSignal, DuringExtractionLeavesNoTemporaryAndEndsByTheSignal) {
    // 256 MiB of zeros, deflated to a quarter of a megabyte: the signal comes
    // as soon as its temporary file holds data, long before it is whole.
    static const std::pair<std::string, uint32_t> big = deflatedZeros(uint64_t(256) << 20);
    pyxtest::Archive a;
    a.entries.push_back(file("small.txt", "written first\n"));
    pyxtest::Entry e = file("sub/big.bin", "", 8);
    // The entry is made with empty content and then given data deflated beforehand. Its CRC and
    // uncompressed size therefore have to be set by hand, and in both headers.
    e.data = big.first;
    e.central.crc = e.local.crc = big.second;
    e.central.uncompressedSize = e.local.uncompressedSize = 256u << 20;
    a.entries.push_back(e);
    write(a);
    fs::create_directories(out());

    const int sig = GetParam();
    // Forks here instead of calling exec, which would wait for the command to end, while this test
    // has to act in the middle of the run. The child repeats the parts of that setup that it
    // needs: the redirections and the alarm.
    const pid_t child = fork();
    if (child == 0) {
        // A shell may have left SIGINT ignored for background jobs.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        const int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);
        dup2(n, 2);
        alarm(120);
        const std::string archive = (in() / "a.zip").string();
        const std::string target = out().string();
        // With one job the entries are extracted in turn, so small.txt is finished before the big
        // entry begins. The last check of its content depends on that.
        execl(PYX_TOOL_PATH, PYX_TOOL_PATH, "extract", archive.c_str(), "-d", target.c_str(), "-j",
              "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    // This must stop the test when the fork failed: child would be -1, and kill with -1 sends the
    // signal to every process it may reach.
    ASSERT_GT(child, 0);
    // Waits until the big entry's temporary holds data, then signals.
    bool seen = false;
    // Looks up to 20,000 times with half a millisecond between, so for at least ten seconds. Only
    // a temporary under sub/ counts, since that is the big entry's directory, and it must hold
    // data, so that the signal comes while the entry is being written.
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string &path : temporaries(out())) {
            std::error_code ec;
            if (path.rfind("sub/", 0) == 0 && fs::file_size(out() / path, ec) > 0 && !ec) {
                seen = true;
            }
        }
        if (!seen) {
            usleep(500);
        }
    }
    // An EXPECT, so that the test goes on to signal the child and collect it even when no
    // temporary was seen.
    EXPECT_TRUE(seen) << "no temporary file appeared";
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The process must be ended by the signal itself and not exit with a status of its own, so
    // that whoever started it can tell that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    // The cleaning up has to happen before the process dies: the temporary is gone, the finished
    // file stays, and the unfinished entry does not stand under its final name.
    EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
    EXPECT_EQ(slurp(out() / "small.txt"), "written first\n");
    EXPECT_FALSE(fs::exists(out() / "sub" / "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) {
                             return std::string(info.param == SIGINT    ? "Interrupt"
                                                : info.param == SIGTERM ? "Terminate"
                                                                        : "HangUp");
                         });

// A FIFO is read as a stream (tests/test_tool_stream.cpp); a device is refused.
TEST_F(Tool, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    // /dev/zero has no end, so reading it as an archive would go on until the alarm. The refusal
    // has to come from the kind of file alone.
    const std::vector<std::vector<std::string>> commands = {
        {"list", "/dev/zero"}, {"test", "/dev/zero"}, {"extract", "/dev/zero", "-d", out().string()}};
    for (const auto &command : commands) {
        const Outcome r = pyx(command);
        EXPECT_EQ(r.status, 3) << command[0] << ": " << r.err;
        EXPECT_EQ(r.out, "");
        const std::string kind = "a character device";
        EXPECT_EQ(r.err,
                  "pyx: " + command[1] + ": cannot open: it is " + kind + ", not a regular file\n");
    }
    EXPECT_TRUE(tree(out()).empty());
}

// ---- Command-line errors ------------------------------------------------------------------

TEST_F(Tool, UsageErrorsNameTheMistakeAndPointToHelp) {
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // The whole message is compared. A near miss such as lst, extact or lsit gets a suggestion,
    // while frobnicate is near no command and gets none. The last case has an escape sequence in
    // the command's name, which must be shown escaped. The second line points to the help of the
    // subcommand when one was recognised, and otherwise to the general help.
    const Case cases[] = {
        {{"lst", "a.zip"},
         "pyx: unknown command 'lst' (did you mean 'list'?)\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{"extact", "a.zip"},
         "pyx: unknown command 'extact' (did you mean 'extract'?)\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{"frobnicate"},
         "pyx: unknown command 'frobnicate'\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{"list", "-q", "a.zip"},
         "pyx: unknown option '-q' for 'list'\nRun 'pyx help list' for its options.\n"},
        {{"test", "a.zip", "--frobnicate"},
         "pyx: unknown option '--frobnicate' for 'test'\nRun 'pyx help test' for its options.\n"},
        {{"--frobnicate"},
         "pyx: unknown option '--frobnicate'\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{},
         "pyx: no command given (list, test, cat, extract or help)\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{"help", "lsit"},
         "pyx: help: unknown command 'lsit' (did you mean 'list'?)\n"
         "Run 'pyx help' for the commands and their options.\n"},
        {{"cat", "a.zip"},
         "pyx: cat: name the entries to write (NAME, -i PATTERN or --name-hex HEX)\n"
         "Run 'pyx help cat' for its options.\n"},
        {{"lst\x1b[2J"},
         "pyx: unknown command 'lst\\x1b[2J'\n"
         "Run 'pyx help' for the commands and their options.\n"},
    };
    for (const Case &c : cases) {
        const Outcome r = pyx(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // CLI11's own errors come in the same form.
    const Outcome jobs = pyx({"test", "-j", "0", "a.zip"});
    // The middle of this message is worded by the CLI11 library, so only the beginning and the
    // pointer to the help are checked.
    EXPECT_EQ(jobs.status, 2);
    EXPECT_EQ(jobs.err.rfind("pyx: test: ", 0), 0u) << jobs.err;
    EXPECT_NE(jobs.err.find("\nRun 'pyx help test' for its options.\n"), std::string::npos)
        << jobs.err;
}

TEST_F(Tool, VersionHasAShortFlag) {
    EXPECT_EQ(pyx({"-V"}).out, std::string(pyxBanner) + "\n");
    EXPECT_EQ(pyx({"-V"}).status, 0);
}

// ---- Patterns ---------------------------------------------------------------------------------

struct PatternRow {
    const char *name;
    std::vector<std::string> args;  // after `list`, before the archive
    std::vector<std::string> listed;
};

void PrintTo(const PatternRow &row, std::ostream *os) { *os << row.name; }

class ToolPattern : public Tool, public ::testing::WithParamInterface<PatternRow> {};

// The names list prints, in order, and its status.
std::vector<std::string> listedNames(const std::string &out) {
    // Picks the entry rows out of a listing by their shape. The size column is ten characters wide
    // and right-aligned, so index 9 holds a digit in a row of data and a letter in the headings.
    // The name is whatever follows the last pair of spaces, so this suits only names without two
    // spaces in a row.
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 70 && line[0] == ' ' && line.find("  ", 60) != std::string::npos &&
            std::isdigit(static_cast<unsigned char>(line[9]))) {
            names.push_back(line.substr(line.rfind("  ") + 2));
        }
    }
    if (!names.empty()) {
        // The totals line has the same shape as an entry and comes last, so it was collected too
        // and is dropped here.
        names.pop_back();  // the totals line
    }
    return names;
}

TEST_P(ToolPattern, SelectsTheEntriesAUnixShellWould) {
    pyxtest::Archive a;
    // The names are chosen so that the rows can tell close cases apart: the same word in two
    // cases, a directory with a deeper one inside, names that hold *, [ or a backslash themselves,
    // and one with a character of two bytes.
    for (const char *name :
         {"README", "readme.txt", "docs/", "docs/a.txt", "docs/sub/b.txt", "docs/c.md", "src/x.c",
          "src/x.h", "star*.txt", "br[a].txt", "caf\xc3\xa9.txt", "back\\slash"}) {
        a.entries.push_back(file(name, "x", 0));
        a.entries.back().flags = 0x800;
    }
    write(a);
    std::vector<std::string> args{"list"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back("a.zip");
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listedNames(r.out), GetParam().listed) << r.out;
}

// What the rows settle: * also matches a slash, a directory's name selects all that is below it, ?
// takes a whole character even when it has two bytes, and a backslash or brackets take away the
// meaning of a special character. Exclusions are taken out of what -i selects, or out of
// everything when there is no -i. The result is in the archive's order, so README comes before
// src/x.h although it was asked for second.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolPattern,
    ::testing::Values(
        PatternRow{"Exact", {"-i", "README"}, {"README"}},
        PatternRow{"IgnoreCase", {"-C", "-i", "readme"}, {"README"}},
        PatternRow{"StarCrossesSlash", {"-i", "docs/*.txt"}, {"docs/a.txt", "docs/sub/b.txt"}},
        PatternRow{"Question", {"-i", "src/x.?"}, {"src/x.c", "src/x.h"}},
        PatternRow{"Set", {"-i", "src/x.[ch]"}, {"src/x.c", "src/x.h"}},
        PatternRow{"NegatedSet", {"-i", "src/x.[!c]"}, {"src/x.h"}},
        PatternRow{"CaretSet", {"-i", "src/x.[^h]"}, {"src/x.c"}},
        PatternRow{"Range", {"-i", "docs/[a-b].*"}, {"docs/a.txt"}},
        PatternRow{"RangeFolded", {"-C", "-i", "[Q-S]EADME*"}, {"README", "readme.txt"}},
        PatternRow{"DirectorySelectsItsTree",
                   {"-i", "docs"},
                   {"docs/", "docs/a.txt", "docs/sub/b.txt", "docs/c.md"}},
        PatternRow{"DirectoryWithSlash", {"-i", "docs/sub/"}, {"docs/sub/b.txt"}},
        PatternRow{"EscapedStar", {"-i", "star\\*.txt"}, {"star*.txt"}},
        PatternRow{"BracketedStar", {"-i", "star[*].txt"}, {"star*.txt"}},
        PatternRow{"LiteralBracket", {"-i", "br\\[a].txt"}, {"br[a].txt"}},
        PatternRow{"SetHoldingABracket", {"-i", "br[[]a].txt"}, {"br[a].txt"}},
        PatternRow{"QuestionTakesACharacter", {"-i", "caf?.txt"}, {"caf\xc3\xa9.txt"}},
        PatternRow{"Backslash", {"-i", "back\\\\slash"}, {"back\\\\slash"}},
        PatternRow{
            "Exclude", {"-i", "docs", "-x", "*.md", "-x", "docs/sub"}, {"docs/", "docs/a.txt"}},
        PatternRow{
            "ExcludeOnly", {"-x", "docs", "-x", "src/*", "-x", "*.txt", "-x", "back*"}, {"README"}},
        PatternRow{"SeveralIncludes", {"-i", "src/x.h", "-i", "README"}, {"README", "src/x.h"}},
        PatternRow{"NameHex", {"--name-hex", "524541444d45"}, {"README"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, APatternThatSelectsNothingIsAnErrorNamingIt) {
    pyxtest::Archive a;
    a.entries.push_back(file("docs/a.txt", "a\n"));
    write(a);
    // One of the two patterns matches and is listed. The other is reported and turns the status to
    // 1, so a mistyped pattern does not go unnoticed among good ones.
    const Outcome listed = pyx({"list", "-i", "*.md", "-i", "docs/*", "a.zip"}, in());
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "pyx: a.zip: '*.md' matches no entry\n");
    EXPECT_EQ(listedNames(listed.out), std::vector<std::string>{"docs/a.txt"});
    const Outcome tested = pyx({"test", "-i", "nope", "a.zip"}, in());
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.err, "pyx: a.zip: 'nope' matches no entry\n");
    EXPECT_EQ(tested.out, "a.zip: 0 entries, all OK\n");
    const Outcome hex = pyx({"cat", "a.zip", "--name-hex", "ff00"}, in());
    EXPECT_EQ(hex.status, 1);
    EXPECT_EQ(hex.err, "pyx: a.zip: --name-hex ff00 matches no entry\n");
    const Outcome extracted = pyx({"extract", "a.zip", "-d", out().string(), "docs/*.md"}, in());
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(extracted.err, "pyx: a.zip: 'docs/*.md' matches no entry\n");
    EXPECT_TRUE(tree(out()).empty());
    // An exclusion that leaves nothing out is no error.
    EXPECT_EQ(pyx({"test", "-x", "*.md", "a.zip"}, in()).status, 0);
}

TEST_F(Tool, ANameThatIsNotUtf8ComesBackFromJsonAsHex) {
    pyxtest::Archive a;
    a.entries.push_back(file("bad\xff.txt", "raw bytes\n"));
    a.entries.back().flags = 0x800;
    a.entries.push_back(file("bad\xef\xbf\xbd.txt", "a real U+FFFD\n"));
    a.entries.back().flags = 0x800;
    write(a);
    const Outcome listed = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(listed.status, 0);
    const std::string key = "\"name_hex\": \"";
    // Takes the value out of the JSON text without a parser: it starts right after the key and its
    // opening quote and runs to the next quote. Eight bytes give 16 digits: 62 61 64 for "bad",
    // then ff, then 2e 74 78 74 for ".txt".
    const std::size_t at = listed.out.find(key);
    ASSERT_NE(at, std::string::npos) << listed.out;
    const std::string hex =
        listed.out.substr(at + key.size(), listed.out.find('"', at + key.size()) - at - key.size());
    EXPECT_EQ(hex, "626164ff2e747874");
    // The hex from the listing goes back to the tool unchanged, so a script can select an entry
    // whose name it could not pass on as text.
    const Outcome cat = pyx({"cat", "a.zip", "--name-hex", hex}, in());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "raw bytes\n");
    // The name as shown selects the real U+FFFD only.
    EXPECT_EQ(pyx({"cat", "a.zip", "bad\xef\xbf\xbd.txt"}, in()).out, "a real U+FFFD\n");
    // extract takes it too, and refuses to write a name that is not UTF-8.
    const Outcome x = pyx({"extract", "a.zip", "-d", out().string(), "--name-hex", hex}, in());
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err,
              "pyx: a.zip: bad\\xff.txt: refused: the name is marked UTF-8 but is not valid "
              "UTF-8\n");
}

// ---- Existing files ---------------------------------------------------------------------------

class ToolExisting : public Tool {
   protected:
    // out/ holds old.txt (older than its entry), young.txt (newer than its
    // entry); the archive has both and missing.txt.
    void SetUp() override {
        // The base class has to run first, since it makes root_ and in/, which the lines below
        // write to.
        Tool::SetUp();
        pyxtest::Archive a;
        a.entries.push_back(file("old.txt", "old from the archive\n"));
        a.entries.push_back(file("young.txt", "young from the archive\n"));
        a.entries.push_back(file("missing.txt", "missing from the archive\n"));
        a.entries.push_back(file("new/deep.txt", "in a directory not there\n"));
        write(a);
        fs::create_directories(out());
        spit(out() / "old.txt", "old on disk\n");
        spit(out() / "young.txt", "young on disk\n");
        // The entries carry the fixture's time in April 2025, 1,744,636,650 s, which lies between
        // these two values. One file is therefore older than its entry and the other newer. The
        // times are set after the content is written, because writing would change them.
        const struct timespec before[2] = {{1500000000, 0}, {1500000000, 0}};  // 2017
        const struct timespec after[2] = {{1800000000, 0}, {1800000000, 0}};   // 2027
        utimensat(AT_FDCWD, (out() / "old.txt").c_str(), before, 0);
        utimensat(AT_FDCWD, (out() / "young.txt").c_str(), after, 0);
    }
    // Does not reset out/, so a second call in the same test meets the files that the first one
    // left.
    Outcome run(const char *flag) {
        return pyx({"extract", "a.zip", "-d", out().string(), flag}, in());
    }
};

TEST_F(ToolExisting, SkipExistingKeepsThemQuietly) {
    const Outcome r = run("-n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The directory new/ is made for deep.txt but has no entry, so it is not counted. The two
    // files already there appear only as a number in the summary.
    EXPECT_EQ(r.out,
              "extracted    missing.txt\n"
              "extracted    new/deep.txt\n"
              "a.zip: 2 files extracted, 0 directories created, 2 skipped\n");
    EXPECT_EQ(slurp(out() / "old.txt"), "old on disk\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    EXPECT_EQ(slurp(out() / "missing.txt"), "missing from the archive\n");
    EXPECT_EQ(run("--skip-existing").status, 0);
}

TEST_F(ToolExisting, OverwriteReplacesThem) {
    const Outcome r = run("--overwrite");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young from the archive\n");
    EXPECT_EQ(run("-o").status, 0);
}

TEST_F(ToolExisting, UpdateReplacesOlderFilesAndAddsNewOnes) {
    const Outcome r = run("-u");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    EXPECT_EQ(slurp(out() / "missing.txt"), "missing from the archive\n");
    EXPECT_EQ(r.out,
              "extracted    old.txt\n"
              "extracted    missing.txt\n"
              "extracted    new/deep.txt\n"
              "a.zip: 3 files extracted, 0 directories created, 1 skipped\n");
    // Extracted files have their entries' times: nothing is newer now.
    const Outcome again = run("--update");
    // The three files extracted before now have just their entries' times. Equal is not older, so
    // they are skipped together with the newer one.
    EXPECT_EQ(again.out, "a.zip: 0 files extracted, 0 directories created, 4 skipped\n");
}

TEST_F(ToolExisting, FreshenOnlyReplacesOlderFiles) {
    const Outcome r = run("--freshen");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    EXPECT_FALSE(fs::exists(out() / "missing.txt"));
    EXPECT_FALSE(fs::exists(out() / "new"));  // no directory made for nothing
    EXPECT_EQ(r.out,
              "extracted    old.txt\n"
              "a.zip: 1 file extracted, 0 directories created, 3 skipped\n");
}

// ---- -q, --junk-paths, several archives ----------------------------------------------------

TEST_F(Tool, QuietShowsOnlyProblemsAndTheSummary) {
    pyxtest::Archive a;
    a.entries.push_back(file("dir/", "", 0));
    a.entries.push_back(file("dir/good.txt", "good\n"));
    a.entries.push_back(file("bad.txt", "bad\n"));
    a.entries.back().central.crc = a.entries.back().local.crc = 1;
    write(a);
    const Outcome tested = pyx({"test", "-q", "a.zip"}, in());
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.out,
              "DAMAGED      bad.txt: CRC-32 mismatch: the data is damaged\n"
              "a.zip: 3 entries: 2 OK, 1 damaged, 0 unsupported\n");
    // Without -q, each directory and file has a line on standard output. The damaged entry goes to
    // standard error and is only counted here. With --quiet, the per-entry lines disappear, while
    // the summary and the error stay as they are.
    const Outcome loud = pyx({"extract", "a.zip", "-d", (out() / "loud").string()}, in());
    EXPECT_EQ(loud.out,
              "created      dir/\n"
              "extracted    dir/good.txt\n"
              "a.zip: 1 file extracted, 1 directory created, 1 not extracted\n");
    const Outcome quiet = pyx({"extract", "--quiet", "a.zip", "-d", (out() / "q").string()}, in());
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "a.zip: 1 file extracted, 1 directory created, 1 not extracted\n");
    EXPECT_EQ(quiet.err, "pyx: a.zip: bad.txt: CRC-32 mismatch: the data is damaged\n");
}

TEST_F(Tool, JunkPathsWritesFileNamesOnlyAndRefusesClashes) {
    pyxtest::Archive a;
    a.entries.push_back(file("a/", "", 0));
    a.entries.push_back(file("a/one.txt", "first one\n"));
    a.entries.push_back(file("b/deep/two.txt", "two\n"));
    a.entries.push_back(file("c/one.txt", "second one\n"));
    write(a);
    // With the directories dropped, two entries want the name one.txt. The first in the archive
    // gets it and the second is refused with the name of the one it clashes with. The entry a/
    // leaves nothing to write and is not reported.
    const Outcome r = pyx({"extract", "--junk-paths", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pyx: a.zip: c/one.txt: refused: with --junk-paths it would have the name of "
              "a/one.txt\n");
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(slurp(out() / "one.txt"), "first one\n");
    // With --overwrite too: a clash inside the archive is never settled by order.
    const Outcome o =
        pyx({"extract", "--junk-paths", "-o", "a.zip", "-d", out().string(), "-j", "4"}, in());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(slurp(out() / "one.txt"), "first one\n");
    EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
}

TEST_F(Tool, SeveralArchivesAreTestedAndListedEachWithItsSummary) {
    pyxtest::Archive good;
    good.entries.push_back(file("fine.txt", "fine\n"));
    write(good, "good.zip");
    // A copy of the good archive with only its CRC changed, so the two have the same entry name
    // and every difference in the output comes from the damage.
    pyxtest::Archive bad = good;
    bad.entries[0].central.crc = bad.entries[0].local.crc = 7;
    write(bad, "bad.zip");
    const Outcome tested = pyx({"test", "-q", "good.zip", "bad.zip", "good.zip"}, in());
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.out,
              "good.zip: 1 entry, all OK\n"
              "DAMAGED      fine.txt: CRC-32 mismatch: the data is damaged\n"
              "bad.zip: 1 entry: 0 OK, 1 damaged, 0 unsupported\n"
              "good.zip: 1 entry, all OK\n");
    // The worst status wins: an archive that cannot be opened is 3.
    fs::create_directories(in() / "dir");
    spit(in() / "dir" / "notes.zip", "not a zip archive");
    const Outcome unopened = pyx({"test", "good.zip", "dir/notes.zip", "bad.zip"}, in());
    // The third archive has a damaged entry, which alone would give 1. The 3 for the archive that
    // cannot be opened is the higher and is what remains.
    EXPECT_EQ(unopened.status, 3);
    EXPECT_EQ(unopened.err,
              "pyx: dir/notes.zip: not a ZIP archive: no end record in the last 64 KiB\n"
              "pyx: (operands after the first are archives when they all name files; name "
              "entries with -i PATTERN)\n");
    // An operand that names no file makes the rest names of the first archive's entries.
    const Outcome named = pyx({"test", "good.zip", "fine.txt", "f*"}, in());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "OK           fine.txt\ngood.zip: 1 entry, all OK\n");
    // bad.zip exists, but missing.zip does not, so the operands are not all files. Both are then
    // taken as names of entries in good.zip, where neither matches anything.
    const Outcome missing = pyx({"test", "good.zip", "missing.zip", "bad.zip"}, in());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "pyx: good.zip: 'missing.zip' matches no entry\n"
              "pyx: good.zip: 'bad.zip' matches no entry\n");
    const Outcome pattern = pyx({"list", "good.zip", "*.txt"}, in());
    EXPECT_EQ(pattern.status, 0) << pattern.err;
    EXPECT_NE(pattern.out.find("fine.txt"), std::string::npos) << pattern.out;
    const Outcome listed = pyx({"list", "good.zip", "bad.zip"}, in());
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("Archive: good.zip\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1 entry\n\nArchive: bad.zip\n"), std::string::npos) << listed.out;
    // For several archives the JSON is an array with one object for each. The CRC is always eight
    // digits long, so 7 is written as 00000007.
    const Outcome json = pyx({"list", "--json", "good.zip", "bad.zip"}, in());
    spit(in() / "listing.json", json.out);
    python(
        "import json\n"
        "d = json.load(open('listing.json'))\n"
        "assert [a['archive'] for a in d] == ['good.zip', 'bad.zip'], d\n"
        "assert d[1]['entries'][0]['crc32'] == '00000007', d\n");
}

// ---- list -v, list -h -----------------------------------------------------------------------

TEST_F(Tool, ListVerboseShowsEveryFieldOfTheRecord) {
    pyxtest::Archive a;
    a.entries.push_back(file("bin/run.sh", std::string(3000, 'r')));
    pyxtest::Entry &e = a.entries.back();
    // Together 0x080A: bit 1 is the option for maximum compression in Deflate, bit 3 the data
    // descriptor and bit 11 the UTF-8 names.
    e.flags = 0x0802 | 8;  // maximum compression, data descriptor, UTF-8
    e.dataDescriptor = true;
    e.internalAttributes = 1;
    // The mode 0104755 shifted up is 0x89ED0000, and 0x20 in the low byte is the MS-DOS archive
    // bit. The listing has to show both halves of the value.
    e.externalAttributes = (0104755u << 16) | 0x20;
    // Three whole fields and a stray byte. Each field has a header of four bytes, so the lengths
    // 9, 15 and 5 leave 5, 11 and 1 bytes of data, the numbers the listing must show. The last
    // single byte is too short for another header and must be reported as left over.
    e.centralExtra = std::string("UT\x05\x00\x03\x01\x02\x03\x04", 9) +
                     std::string("ux\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 15) +
                     std::string("\x34\x12\x01\x00z", 5) + std::string("\x01", 1);
    e.comment = "an entry comment\nwith two lines";
    a.entries.push_back(file("dos.txt", "dos\n", 0));
    a.entries.back().versionMadeBy = 0x0014;
    // The low byte 0x21 is read-only, 1, together with archive, 0x20. The entry is marked as made
    // on MS-DOS, so no Unix mode may be shown.
    a.entries.back().externalAttributes = 0x21;
    write(a);
    const Outcome r = pyx({"list", "-v", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    const uint32_t size = static_cast<uint32_t>(pyxtest::deflateRaw(std::string(3000, 'r')).size());
    for (const std::string &line :
         {std::string("Entry 1 of 2: bin/run.sh\n"),
          std::string("  size:                 3000 bytes\n"),
          "  compressed size:      " + std::to_string(size) + " bytes, 99% smaller\n",
          std::string("  method:               Deflate (8)\n"),
          std::string("  modified:             2025-04-14T13:17:30 (DOS date 0x5a8e, time 0x6a2f, "
                      "read as local time)\n"),
          std::string("  version made by:      3.0, on Unix (3)\n"),
          std::string("  version needed:       2.0\n"),
          std::string("  flags:                0x080a: maximum compression, data descriptor, "
                      "UTF-8 name and comment\n"),
          std::string("  internal attributes:  0x0001: text\n"),
          std::string("  external attributes:  0x89ed0020: Unix mode 104755 (-rwsr-xr-x); "
                      "MS-DOS: archive\n"),
          std::string("  extra field:          0x5455 extended timestamp (UT), 5 bytes\n"),
          std::string("  extra field:          0x7875 Info-ZIP Unix UID/GID (ux), 11 bytes\n"),
          std::string("  extra field:          0x1234, 1 byte"),
          std::string("  extra field:          1 bytes left over, too few for a field header\n"),
          std::string("  comment:              \"an entry comment\\x0awith two lines\"\n"),
          std::string("Entry 2 of 2: dos.txt\n"),
          std::string("  version made by:      2.0, on MS-DOS (FAT) (0)\n"),
          std::string("  external attributes:  0x00000021: MS-DOS: read-only, archive\n"),
          std::string("  extra fields:         none\n"),
          std::string("  comment:              none\n")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
}

TEST_F(Tool, ListHumanSizesAndHelpStillThere) {
    pyxtest::Archive a;
    a.entries.push_back(file("big.bin", pyxtest::randomBytes(3 << 20), 0));
    a.entries.push_back(file("small.txt", "small\n", 0));
    write(a);
    const Outcome r = pyx({"list", "-h", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    // 3 << 20 bytes are exactly 3.0M. Six bytes stay a plain number without a letter, and they
    // vanish in the rounding of the total, which shows 3.0M again.
    EXPECT_NE(r.out.find("      3.0M        3.0M  Stored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         6           6  Stored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      3.0M        3.0M             "), std::string::npos) << r.out;
    const Outcome help = pyx({"list", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-h,--human-readable"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-h means human-readable sizes here; --help shows this help"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(pyx({"help", "list"}).out, help.out);
    // Elsewhere -h is help, as everywhere.
    EXPECT_EQ(pyx({"test", "-h"}).out, pyx({"help", "test"}).out);
}

// ---- The bundled example -----------------------------------------------------------------------

TEST_F(Tool, EverySubcommandWorksOnTheBundledExample) {
    const std::string sample = std::string(PYX_SOURCE_DIR) + "/examples/sample.zip";
    const Outcome listed = pyx({"list", sample});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Comment: pyx sample archive"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("7 entries"), std::string::npos) << listed.out;
    const Outcome tested = pyx({"test", sample});
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("7 entries, all OK"), std::string::npos) << tested.out;
    const Outcome cat = pyx({"cat", sample, "data/tiny.txt"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "hi\n");
    const Outcome x = pyx({"extract", sample, "-d", out().string()});
    EXPECT_EQ(x.status, 0) << x.err;
    // Eight paths come out of seven entries, so at least one directory has no entry and is made
    // for the file it holds. This list has to change together with the example archive.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"README.txt", "bin/", "bin/hello.sh", "data/",
                                                     "data/squares.csv", "data/tiny.txt", "docs/",
                                                     "docs/guide.txt"}));
    // The script must come out executable, so its mode has to be restored from the archive.
    EXPECT_EQ(access((out() / "bin" / "hello.sh").c_str(), X_OK), 0);
}

// ---- Archives from other writers --------------------------------------------------------------

struct ProducerRow {
    const char *name;
    const char *program;      // must be on PATH, or the row is skipped; null: python3
    const char *command;      // run by sh in the source tree; {out} is the archive
    const char *unsupported;  // the words every file entry gets, or null when all are read
};

void PrintTo(const ProducerRow &row, std::ostream *os) { *os << row.name; }

// Packs one and the same source tree with a different program for each row and checks that pyx
// brings it back: names, contents, directories and the times of the files.
class ToolInterop : public Tool, public ::testing::WithParamInterface<ProducerRow> {
   protected:
    // Text, an empty file, nested and empty directories, a name with a space
    // and capitals, and 300 KB half random so that the data spans many reads;
    // times on even seconds, which DOS time keeps exactly.
    void makeTree(const fs::path &tree) {
        fs::create_directories(tree / "dir" / "sub");
        fs::create_directories(tree / "emptydir");
        spit(tree / "hello.txt", pyxtest::sampleText(3000));
        spit(tree / "empty.txt", "");
        spit(tree / "dir" / "nested.txt", "nested\n");
        spit(tree / "dir" / "sub" / "Mixed Case.TXT", "Mixed case and a space.\n");
        spit(tree / "medium.bin", pyxtest::randomBytes(150000) + pyxtest::sampleText(150000));
        // The times are set in a second pass, when everything has been written, since each new
        // file changes the time of its directory. The root of the tree itself is not visited and
        // keeps its own time.
        for (const auto &item : fs::recursive_directory_iterator(tree)) {
            const struct timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
            utimensat(AT_FDCWD, item.path().c_str(), times, 0);
        }
    }

    static constexpr time_t kStamp = 1623764758;  // 2021-06-15 13:45:58 UTC
};

TEST_P(ToolInterop, TestAndExtractReproduceTheSourceTree) {
    const ProducerRow &row = GetParam();
    const std::string program = row.program != nullptr ? row.program : "python3";
    // command is built into the shell and not a program of its own, so the question has to go
    // through sh. A tool that is not installed skips the row and does not fail it.
    if (exec("/bin/sh", {"-c", "command -v " + program}, in()).status != 0) {
        GTEST_SKIP() << program << " is not installed";
    }
    const fs::path source = root_ / "tree";
    makeTree(source);
    const std::string archive = (in() / "a.zip").string();
    std::string command = row.command;
    // Replaces every {out}, since some commands hold it more than once. Each search starts from
    // the beginning again, which comes to an end because the path put in does not itself hold
    // {out}.
    for (std::size_t at; (at = command.find("{out}")) != std::string::npos;) {
        command.replace(at, 5, archive);
    }
    const Outcome made = exec("/bin/sh", {"-c", command}, source);
    ASSERT_EQ(made.status, 0) << command << "\n" << made.out << made.err;

    const Outcome listed = pyx({"list", archive});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("medium.bin"), std::string::npos) << listed.out;
    const Outcome tested = pyx({"test", archive});
    const Outcome extracted = pyx({"extract", archive, "-d", out().string()});
    if (row.unsupported != nullptr) {
        EXPECT_EQ(tested.status, 1);
        EXPECT_NE(tested.out.find(std::string("UNSUPPORTED  medium.bin: ") + row.unsupported),
                  std::string::npos)
            << tested.out;
        EXPECT_EQ(extracted.status, 1);
        EXPECT_NE(extracted.err.find(std::string("medium.bin: not extracted: ") + row.unsupported),
                  std::string::npos)
            << extracted.err;
        EXPECT_FALSE(fs::exists(out() / "medium.bin"));
        return;
    }
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find(", all OK\n"), std::string::npos) << tested.out;
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // Walks the source and looks for each item in the target. Directories only have to exist,
    // while files must have the same bytes and the very same second.
    for (const auto &item : fs::recursive_directory_iterator(source)) {
        const fs::path relative = fs::relative(item.path(), source);
        if (item.is_directory()) {
            EXPECT_TRUE(fs::is_directory(out() / relative)) << relative;
            continue;
        }
        EXPECT_EQ(slurp(out() / relative), slurp(item.path())) << relative;
        struct stat st;
        ASSERT_EQ(stat((out() / relative).c_str(), &st), 0) << relative;
        EXPECT_EQ(st.st_mtime, kStamp) << relative;
    }
}

// The prefixed row builds its archive next to the final one and puts a script in front of it. The
// Python row adds the subdirectories along with the files, so that the empty directory gets an
// entry too, and sorts them, so that the order does not depend on the file system.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolInterop,
    ::testing::Values(
        // Info-ZIP zip 3.0 over the tree; then to a pipe, so data descriptors follow the data.
        ProducerRow{"InfoZip", "zip", "zip -q -r {out} .", nullptr},
        ProducerRow{"InfoZipStreamed", "zip", "zip -q -r - . | cat > {out}", nullptr},
        // A script stub in front, offsets as zip wrote them.
        ProducerRow{"InfoZipPrefixed", "zip",
                    "zip -q -r {out}.part . && (printf '#!/bin/sh\\nexit 0\\n'; cat {out}.part) > "
                    "{out}",
                    nullptr},
        // Python's zipfile, every path of the tree, deflated.
        ProducerRow{"PythonZipfile", nullptr,
                    "python3 -c \"import os, zipfile\n"
                    "with zipfile.ZipFile('{out}', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for d, subdirs, files in sorted(os.walk('.')):\n"
                    "        for n in sorted(subdirs + files):\n"
                    "            z.write(os.path.join(d, n))\n\"",
                    nullptr},
        ProducerRow{"Jar", "jar", "jar cf {out} .", nullptr},
        ProducerRow{"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .", nullptr},
        ProducerRow{"SevenZip", "7z", "7z a -tzip -mm=Deflate {out} . >/dev/null", nullptr},
        ProducerRow{"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 {out} . >/dev/null",
                    nullptr},
        ProducerRow{"SevenZipBZip2", "7z", "7z a -tzip -mm=BZip2 {out} . >/dev/null", nullptr},
        ProducerRow{"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA {out} . >/dev/null", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Threads (-j) -------------------------------------------------------------------------------

// What extraction left under root, hidden files included: each path with its
// type, mode and content, and the time of every file.  (Directories made only
// because a file needs them get the time they were made, which differs from
// run to run.)
std::vector<std::string> snapshot(const fs::path &root) {
    std::vector<std::string> found;
    for (const std::string &relative : tree(root)) {
        struct stat st;
        // An item can be listed and then be gone. It is recorded as such and so shows up as a
        // difference instead of stopping the comparison.
        if (lstat((root / relative).c_str(), &st) != 0) {
            found.push_back(relative + " vanished");
            continue;
        }
        std::ostringstream line;
        // The mode is written in octal, and std::dec goes back to decimal for the time and CRC
        // that follow on the same stream.
        line << relative << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISREG(st.st_mode)) {
            line << " time " << st.st_mtime << " crc " << pyxtest::crc32Of(slurp(root / relative));
        }
        found.push_back(line.str());
    }
    return found;
}

// Checks that the number of threads changes nothing that can be seen: status, both outputs and the
// files left behind must be those of a run with one job. The archives are made so that entries
// depend on each other or take very different times to decode, because that is where a wrong order
// would show.
class ToolJobs : public Tool {
   protected:
    // Three hundred entries with a bit of everything that makes the order of
    // the walk matter: files big and small, stored and deflated; damaged,
    // unsupported and refused entries; the same name three times; names that
    // stand both as a file and as a directory; names that differ only in
    // case; directory entries after their files, with modes and times.
    static pyxtest::Archive crowd() {
        pyxtest::Archive a;
        for (uint32_t i = 0; i < 300; ++i) {
            // The entries go round seven directories, so neighbours in the archive lie in
            // different ones. f44, for example, is in d2, as 44 = 6 * 7 + 2.
            const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
            // Every 25th file has 120,000 bytes, half random and half text. The others grow by 37
            // bytes from one to the next, from 37 bytes for f1 to 11,063 for f299.
            std::string content =
                i % 25 == 0 ? pyxtest::randomBytes(60000, i) + pyxtest::sampleText(60000, i)
                            : pyxtest::sampleText(i * 37, i);
            a.entries.push_back(file(name, std::move(content), i % 3 == 0 ? 0 : 8));
            pyxtest::Entry &e = a.entries.back();
            e.dosDateTime = 0x5A8E6A00 + i % 30;  // 2025-04-14 13:16, a second step of its own
            // The modes vary with the index: even ones can be read by everyone and every fifth is
            // executable. f1 gets 0600, f2 gets 0644 and f10 gets 0755.
            e.externalAttributes =
                (0100600u | (i % 2 == 0 ? 0044u : 0u) | (i % 5 == 0 ? 0111u : 0u)) << 16;
            // Six of the files are spoiled. Four count as damaged: 20 by its CRC, 44 by its
            // deflate data, 70 by a size one byte too large and 130 by a method that differs
            // between its headers. Two count as unsupported: 95 for its method and 120 because it
            // is marked as encrypted. File 44 has to be a deflated one for its damage to work, and
            // it is, since 44 is not a multiple of 3.
            switch (i) {
                case 20:
                    e.central.crc = e.local.crc = 0x12345678;
                    break;
                case 44:
                    e.data = std::string("\xff\xff\xff\xff", 4) + std::string(100, 'z');
                    break;
                case 70:
                    e.central.uncompressedSize = e.local.uncompressedSize = i * 37 + 1;
                    break;
                case 95:
                    e.method = 98;  // PPMd: named, not decoded
                    break;
                case 120:
                    e.flags = 1;
                    break;
                case 130:
                    e.local.method = e.method == 0 ? 8 : 0;
                    break;
                default:
                    break;
            }
            switch (i) {
                case 10:
                    // A large entry directly followed by a tiny one of the same name. With several
                    // threads the second may be decoded long before the first, and yet the first
                    // has to win unless overwriting is asked for. A third one of the same name
                    // follows much later, after file 150.
                    a.entries.push_back(file("dup.txt", pyxtest::randomBytes(150000, 7)));
                    a.entries.push_back(file("dup.txt", "second\n", 0));
                    break;
                case 30:
                    a.entries.push_back(file("../evil.txt", "escape\n"));
                    // First a file and then an entry that needs a directory of the same name. The
                    // file is large, so its fate may still be open when a thread gets to the entry
                    // below it.
                    a.entries.push_back(file("clash", pyxtest::sampleText(150000, 3)));
                    a.entries.push_back(file("clash/inner.txt", "under a file\n"));
                    break;
                case 40:
                    // The opposite case: here the directory held/deep comes first and a file then
                    // wants its place. The two names after it differ only in case and are two
                    // different files where the file system tells case apart, as the tests expect.
                    a.entries.push_back(file("held/deep/x.txt", pyxtest::sampleText(150000, 4)));
                    a.entries.push_back(file("held/deep", "where a directory stands\n"));
                    a.entries.push_back(file("Case.txt", pyxtest::sampleText(90000, 5)));
                    a.entries.push_back(file("CASE.TXT", "upper\n"));
                    break;
                case 150:
                    a.entries.push_back(file("dup.txt", pyxtest::sampleText(120000, 8)));
                    break;
                case 160:
                    a.entries.push_back(file("link", "/etc/passwd", 0));
                    a.entries.back().externalAttributes = 0120777u << 16;
                    break;
                default:
                    break;
            }
        }
        // The directory entries come last, when their directories have long been made for the
        // files in them. Their modes and times must still be applied, and these differ from one
        // directory to the next.
        for (uint32_t d = 0; d < 7; ++d) {
            a.entries.push_back(file("d" + std::to_string(d) + "/", "", 0));
            a.entries.back().externalAttributes = (d % 2 == 0 ? 0040750u : 0040755u) << 16;
            a.entries.back().dosDateTime = 0x5A8E6A00 + d;
        }
        return a;
    }

    // Writes crowd() as in/a.zip, built once for all the tests.
    void writeCrowd() {
        // A static, so the archive is built only by the first test that needs it in this process.
        // Each test then writes its own copy, as each has its own directory.
        static const std::string bytes = pyxtest::build(crowd()).bytes;
        spit(in() / "a.zip", bytes);
    }

    // Runs the command with -j1 and with more jobs; each extraction gets a
    // directory of its own (out/j1, out/j8, ...), made beforehand by make.
    void expectSameWithJobs(const std::vector<std::string> &command,
                            const std::function<void(const fs::path &)> &make = {}) {
        // One run with the given number of jobs: prepares the target, runs the command and returns
        // the outcome with a picture of what it left. The targets have different paths, so the
        // comparison below also requires that no message holds the path of the target.
        const auto run = [&](const std::string &jobs) {
            const fs::path target = out() / ("j" + jobs);
            fs::create_directories(target);
            if (make) {
                make(target);
            }
            // Only extract takes a target. For test the directory stays empty, and the pictures
            // compared are then empty too.
            std::vector<std::string> args = command;
            if (command[0] == "extract") {
                args.insert(args.end(), {"-d", target.string()});
            }
            args.insert(args.end(), {"-j", jobs});
            const Outcome r = pyx(args, in());
            return std::make_pair(r, snapshot(target));
        };
        // The run with one job is the standard that the others are compared with. Targets are not
        // cleared, so a second call in the same test starts from what the first one left, for each
        // number of jobs alike.
        const auto one = run("1");
        for (const std::string jobs : {"2", "8"}) {
            const auto many = run(jobs);
            EXPECT_EQ(many.first.status, one.first.status) << "-j" << jobs;
            EXPECT_EQ(many.first.out, one.first.out) << "-j" << jobs;
            EXPECT_EQ(many.first.err, one.first.err) << "-j" << jobs;
            EXPECT_EQ(many.second, one.second) << "-j" << jobs;
        }
        // The other pictures equal this one, so looking for leftover temporaries here covers them
        // all.
        for (const std::string &line : one.second) {
            EXPECT_EQ(line.find(".pyx-"), std::string::npos) << line;
        }
    }
};

TEST_F(ToolJobs, TestGivesTheSameOutputWithAnyNumberOfThreads) {
    writeCrowd();
    expectSameWithJobs({"test", "a.zip"});
    const Outcome r = pyx({"test", "a.zip", "-j", "1"}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("DAMAGED      d2/f44: damaged deflate data\n"), std::string::npos)
        << r.out;
    // 300 files, 11 additional entries and 7 directories make 318. Four are damaged and two
    // unsupported, which leaves 312. The test subcommand writes nothing, so names that extract
    // would refuse are fine here.
    EXPECT_NE(r.out.find("a.zip: 318 entries: 312 OK, 4 damaged, 2 unsupported\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ToolJobs, ExtractGivesTheSameOutcomeWithAnyNumberOfThreads) {
    writeCrowd();
    expectSameWithJobs({"extract", "a.zip"});
    const fs::path one = out() / "j1";
    // The later of the same name is refused, as without threads.
    EXPECT_EQ(slurp(one / "dup.txt"), pyxtest::randomBytes(150000, 7));
    EXPECT_TRUE(fs::is_regular_file(one / "clash"));
    EXPECT_TRUE(fs::is_directory(one / "held" / "deep"));
    EXPECT_EQ(slurp(one / "CASE.TXT"), "upper\n");
    const Outcome r = pyx({"extract", "a.zip", "-d", one.string(), "-j", "1"}, in());
    // The 301 are made up of the 294 sound files of the 300, three entries named dup.txt, clash,
    // held/deep/x.txt and the two that differ in case. The refused names, the spoiled entries and
    // the two that clash with a file or a directory are not counted here, since they are reported
    // for other reasons.
    EXPECT_NE(r.err.find("pyx: a.zip: 301 files not overwritten: they exist already (d0/f0, ...)"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolJobs, ExtractOverExistingFilesGivesTheSameOutcome) {
    writeCrowd();
    // Every name exists already: all are refused, nothing is read.
    const auto extracted = [&](const fs::path &target) {
        ASSERT_EQ(pyx({"extract", "a.zip", "-d", target.string(), "-j", "1"}, in()).status, 1);
    };
    // The prepared target already holds all that can be extracted. Its own run must end with 1,
    // since the archive has entries that cannot be written.
    expectSameWithJobs({"extract", "a.zip"}, extracted);
    // With --overwrite the last of the same name wins, as without threads.
    expectSameWithJobs({"extract", "a.zip", "--overwrite"}, extracted);
    // The last of the three entries, the one added after file 150, is the one with this text.
    EXPECT_EQ(slurp(out() / "j8" / "dup.txt"), pyxtest::sampleText(120000, 8));
}

TEST_F(ToolJobs, ExtractNamedEntriesGivesTheSameOutcome) {
    writeCrowd();
    // The numbers with remainder 3 when divided by 7 run from 3 to 297, which makes 43 files, and
    // none of the six spoiled ones is among them. clash/inner.txt is selected along with clash,
    // but a file stands where its directory would have to be. The last name matches nothing and
    // must be reported alike in every run.
    expectSameWithJobs({"extract", "a.zip", "d3", "dup.txt", "clash", "nothing"});
    // d3/ and its 43 files, dup.txt once, clash without clash/inner.txt.
    EXPECT_EQ(tree(out() / "j8").size(), 46u);
    EXPECT_TRUE(fs::is_regular_file(out() / "j8" / "clash"));
}

// Far more entries than the workers may read ahead of the walk, tiny ones
// that they claim in runs, with damaged ones among them and a long run the
// selection leaves out (longer than the read-ahead), which the walk passes
// by without taking.
TEST_F(ToolJobs, ManyTinyEntriesAndLongGapsGiveTheSameOutcome) {
    pyxtest::Archive a;
    for (uint32_t i = 0; i < 5000; ++i) {
        // Entries 1500 to 3699 go to skip/, a gap of 2200, which leaves 2800 in keep/.
        const std::string dir = i >= 1500 && i < 3700 ? "skip/" : "keep/";
        a.entries.push_back(file(dir + "f" + std::to_string(i), std::to_string(i), 0));
        // This hits 0, 997, 1994, 2991, 3988 and 4985. Two of them, 1994 and 2991, lie in skip/,
        // so the run that leaves it out must find four damaged entries and 2796 sound ones.
        if (i % 997 == 0) {
            a.entries.back().central.crc = a.entries.back().local.crc = 0x12345678;
        }
    }
    write(a);
    expectSameWithJobs({"test", "a.zip"});
    expectSameWithJobs({"test", "a.zip", "-x", "skip"});
    expectSameWithJobs({"extract", "a.zip", "-x", "skip"});
    const Outcome r = pyx({"test", "a.zip", "-x", "skip", "-j", "1"}, in());
    EXPECT_NE(r.out.find("a.zip: 2800 entries: 2796 OK, 4 damaged, 0 unsupported\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}

TEST_F(ToolJobs, AWalkThatBreaksOffGivesTheSameOutcome) {
    pyxtest::Archive a = crowd();
    // Eleven additional entries stand before this place, so index 200 is the file f189. The file
    // looked for at the end, f195, comes after the broken header.
    a.entries[200].central.signature = 0x02014B51;
    write(a);
    expectSameWithJobs({"test", "a.zip"});
    expectSameWithJobs({"extract", "a.zip"});
    EXPECT_FALSE(fs::exists(out() / "j8" / "d6" / "f195"));
}

TEST_F(ToolJobs, ExistingFileModesGiveTheSameOutcomeWithThreads) {
    writeCrowd();
    // Extracts three of the seven directories first. The status is 1 because d1 holds the
    // encrypted f120 and d2 the damaged f44.
    const auto half = [&](const fs::path &target) {
        // Half of the files there already, some older, some newer.
        ASSERT_EQ(
            pyx({"extract", "a.zip", "-d", target.string(), "-j", "1", "d1", "d2", "d3"}, in())
                .status,
            1);
        const struct timespec before[2] = {{1500000000, 0}, {1500000000, 0}};
        // Three files are made older than their entries, so that -u and --freshen have something
        // to replace. The other files that were extracted keep their entries' times and count as
        // up to date.
        for (const char *name : {"d1/f1", "d2/f2", "d3/f3"}) {
            utimensat(AT_FDCWD, (target / name).c_str(), before, 0);
        }
    };
    // The flags share their targets: each round finds what the one before it left, and the
    // preparation runs again first and makes the three files old once more. All numbers of jobs go
    // through the same history.
    for (const char *flag : {"-n", "-u", "--freshen", "-o"}) {
        expectSameWithJobs({"extract", "a.zip", flag}, half);
    }
}

// ---- Progress ----------------------------------------------------------------------------------

// Runs pyx with standard error (and standard output too, when both) on the
// slave side of a pseudo-terminal; gives what the terminal saw.
struct OnTerminal {
    bool available = false;  // whether a pseudo-terminal could be had
    int status = -1;
    std::string seen;
};

// Opens a pseudo-terminal, runs pyx on its slave side and collects from the master side all that
// the terminal would show. When both is false, standard output goes to the null device, so that
// only standard error is seen. Without a pseudo-terminal the result says so, and the calling tests
// skip.
OnTerminal onTerminal(const std::vector<std::string> &args, bool both) {
    OnTerminal r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after grantpt and unlockpt have set its owner and released
    // its lock.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return r;
    }
    r.available = true;
    // Wide enough for the whole line, paths of temporary directories and all.
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 300;
    ioctl(master, TIOCSWINSZ, &size);
    // ptsname returns a pointer to a buffer of its own, so the name is copied before anything else
    // can use that buffer.
    const std::string slave = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        const int s = open(slave.c_str(), O_RDWR);
        const int n = open("/dev/null", O_RDWR);
        if (s < 0 || n < 0 || dup2(n, 0) < 0 || dup2(both ? s : n, 1) < 0 || dup2(s, 2) < 0) {
            _exit(126);
        }
        std::vector<char *> argv{const_cast<char *>(PYX_TOOL_PATH)};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(PYX_TOOL_PATH, argv.data());
        _exit(127);
    }
    char buffer[4096];
    // Reads everything before waiting for the child. The other order could block for good, since a
    // child that fills the terminal's buffer stops until someone reads. The parent has not opened
    // the slave side itself, so the reading ends once the child is gone.
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO once the child's side is closed
        }
        r.seen.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(Tool, ProgressGoesToStandardErrorOnlyWhenItIsATerminal) {
    pyxtest::Archive a;
    a.entries.push_back(file("big.bin", pyxtest::randomBytes(1 << 20), 0));
    const std::string path = write(a);

    // A pipe: quiet (every other test checks the same through a file).
    EXPECT_EQ(pyx({"test", path}).err, "");

    const OnTerminal r = onTerminal({"test", path}, false);
    if (!r.available) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.seen.find("testing " + path + ": "), std::string::npos) << r.seen;
    EXPECT_NE(r.seen.find(" MiB of "), std::string::npos) << r.seen;
    EXPECT_NE(r.seen.find("MiB/s"), std::string::npos) << r.seen;
}

TEST_F(Tool, ProgressCountsUncompressedBytesShowsTheNameAndGoesAway) {
    // 64 MiB that deflate to a few hundred KiB: counting archive bytes would
    // show a fraction of a MiB.
    // The big entry comes first and one thread reads, so the first line drawn
    // names it however fast the inflater is.
    pyxtest::Archive a;
    // The name holds a sequence that clears the screen. It must be escaped in the progress line
    // just as in any other message.
    a.entries.push_back(file("big\x1b[2J.bin", std::string(64 << 20, 'z')));
    a.entries.push_back(file("last.txt", "last\n"));
    const std::string path = write(a);
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"test", "-j", "1", path},
          std::vector<std::string>{"extract", "-q", "-j", "1", path, "-d", out().string()}}) {
        const OnTerminal r = onTerminal(command, false);
        if (!r.available) {
            GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
        }
        EXPECT_EQ(r.status, 0) << command[0];
        EXPECT_NE(r.seen.find(" MiB of 64.0 MiB ("), std::string::npos) << r.seen;
        EXPECT_NE(r.seen.find("MiB/s: big\\x1b[2J.bin"), std::string::npos) << r.seen;
        // The terminal's own sequences are allowed in what was seen, but not the one from the
        // entry's name.
        EXPECT_EQ(r.seen.find("\x1b[2J"), std::string::npos) << r.seen;
        // Wiped at the end: the terminal is left with nothing of it.
        ASSERT_GE(r.seen.size(), 4u);
        // The last four bytes are a carriage return and the sequence that erases to the end of the
        // line. Anything printed after them would stay on the screen.
        EXPECT_EQ(r.seen.substr(r.seen.size() - 4), "\r\x1b[K") << r.seen;
    }
}

TEST_F(Tool, ProgressFromThreadsNeverBreaksALine) {
    pyxtest::Archive a;
    for (int i = 0; i < 8; ++i) {
        a.entries.push_back(file("big" + std::to_string(i) + ".bin",
                                 pyxtest::randomBytes(1 << 20, static_cast<uint32_t>(i)), 0));
    }
    const std::string path = write(a);
    const OnTerminal r = onTerminal({"test", "-j", "4", path}, true);
    if (!r.available) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.seen.find("MiB/s"), std::string::npos) << r.seen;
    // Each line whole, in order, and where the progress line was wiped (or
    // had not been drawn): the terminal turns "\n" into "\r\n".
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string line = "OK           big" + std::to_string(i) + ".bin\r\n";
        // Each search begins where the last line ended, so the eight lines are found only if they
        // are all whole and in the archive's order, although four threads read them.
        const std::size_t found = r.seen.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in\n" << r.seen;
        // A result line may begin only at the start, after a line end or after the erasing
        // sequence. Anything else in front of it would be what is left of a progress line.
        const std::string before = r.seen.substr(0, found);
        EXPECT_TRUE(before.empty() || before.back() == '\n' ||
                    (before.size() >= 3 && before.compare(before.size() - 3, 3, "\033[K") == 0))
            << line << "in\n"
            << r.seen;
        at = found + line.size();
    }
}

// ---- ZIP64 and every method, from real writers ------------------------------------------------

struct Zip64Row {
    const char *name;
    const char *command;  // run by sh in in/, writes a.zip holding f.txt
};

void PrintTo(const Zip64Row &row, std::ostream *os) { *os << row.name; }

class ToolZip64 : public Tool, public ::testing::WithParamInterface<Zip64Row> {};

// Checks an archive in ZIP64 form through list, test and extract. test reads every entry, while
// the other two ask only for f.txt, which each command puts into its archive with the same text.
// The writers are real programs, so the layout does not depend on the fixture builder.
TEST_P(ToolZip64, IsListedTestedAndExtracted) {
    const Outcome made = exec("/bin/sh", {"-c", GetParam().command}, in());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const Outcome listed = pyx({"list", "a.zip", "f.txt"}, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("f.txt"), std::string::npos) << listed.out;
    const Outcome tested = pyx({"test", "-q", "a.zip"}, in());
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    const Outcome extracted = pyx({"extract", "-q", "a.zip", "f.txt", "-d", out().string()}, in());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(slurp(out() / "f.txt"), "sixty-four bits\n");
}

// The rows reach the ZIP64 structures in different ways: by an option of the writer, by a lowered
// limit that an entry of 100 bytes already exceeds, and by a real overflow, since 70,000 entries
// and f.txt are more than the 16-bit count in the plain end record can hold.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolZip64,
    ::testing::Values(
        // Info-ZIP zip -fz: ZIP64 extra fields in both headers.
        Zip64Row{"InfoZipFz",
                 "mkdir src && printf 'sixty-four bits\\n' > src/f.txt && "
                 "cd src && zip -q -fz ../a.zip f.txt"},
        Zip64Row{"PythonForceZip64",
                 "python3 -c \"import zipfile\n"
                 "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    with z.open('f.txt', 'w', force_zip64=True) as f:\n"
                 "        f.write(b'sixty-four bits\\n')\n\""},
        // Lowering zipfile's limit makes it write every ZIP64 marker: sizes and
        // offsets of 0xFFFFFFFF, ZIP64 extra fields, the ZIP64 end record and locator.
        Zip64Row{"PythonEveryMarker",
                 "python3 -c \"import zipfile\n"
                 "zipfile.ZIP64_LIMIT = 16\n"
                 "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                 "    z.writestr('big.txt', 'x' * 100)\n"
                 "    z.writestr('f.txt', 'sixty-four bits\\n')\n\""},
        // More than 65,535 entries: the count lives in the ZIP64 end record.
        Zip64Row{"PythonManyEntries",
                 "python3 -c \"import zipfile\n"
                 "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                 "    for i in range(70000):\n"
                 "        z.writestr('e%d' % i, b'')\n"
                 "    z.writestr('f.txt', 'sixty-four bits\\n')\n\""}),
    [](const auto &info) { return std::string(info.param.name); });

// Methods no archiver here writes into ZIP archives, from tests/method_zip.py:
// the zstd and xz command-line tools' output as entries 93 and 95.
TEST_F(Tool, ZstandardAndXzEntriesAreNamedAndRead) {
    const std::string text = pyxtest::sampleText(20000);
    spit(in() / "data.txt", text);
    for (const auto &[tool, method] : {std::pair<std::string, std::string>{"zstd", "Zstandard"},
                                       std::pair<std::string, std::string>{"xz", "XZ"}}) {
        // A missing tool only leaves out its own round. Skipping the whole test would lose the
        // other method as well.
        if (exec("/bin/sh", {"-c", "command -v " + tool}, in()).status != 0) {
            continue;
        }
        const Outcome made = exec("/usr/bin/env",
                                  {"python3", std::string(PYX_SOURCE_DIR) + "/tests/method_zip.py",
                                   tool, "data.txt", tool + ".zip"},
                                  in());
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome listed = pyx({"list", tool + ".zip"}, in());
        EXPECT_NE(listed.out.find("  " + method + " "), std::string::npos) << listed.out;
        const Outcome tested = pyx({"test", tool + ".zip"}, in());
        EXPECT_EQ(tested.status, 0) << tested.out;
        // The entry is asked for as "data", the name the script gives it, and must come back as
        // the text that was compressed.
        EXPECT_EQ(pyx({"cat", tool + ".zip", "data"}, in()).out, text) << tool;
    }
}

// ---- What the integrity checks refuse ---------------------------------------------------------

struct RefusalRow {
    const char *name;
    // Adds to the whole archive and not to a single entry, because overlapping entries can only be
    // made with several of them.
    void (*make)(pyxtest::Archive &);  // adds the bad entries, named bad*.txt
    std::vector<std::string> bad;      // the entries refused, in directory order
    const char *words;
};

void PrintTo(const RefusalRow &row, std::ostream *os) { *os << row.name; }

class ToolRefusal : public Tool, public ::testing::WithParamInterface<RefusalRow> {
   protected:
    void make() {
        pyxtest::Archive a;
        a.entries.push_back(file("before.txt", "sound\n"));
        GetParam().make(a);
        a.entries.push_back(file("after.txt", "sound too\n"));
        write(a);
    }
};

// Compares just the beginning of the output, up to the last refused entry. The sound entry after
// them and the summary are left to other tests.
TEST_P(ToolRefusal, TestSaysWhyAndExitsOne) {
    make();
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 1);
    std::string expected = "OK           before.txt\n";
    for (const std::string &bad : GetParam().bad) {
        expected += "DAMAGED      " + bad + ": " + GetParam().words + "\n";
    }
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
}

TEST_P(ToolRefusal, ExtractWritesNothingForTheEntry) {
    make();
    for (const char *jobs : {"1", "4"}) {
        // The target is emptied for each number of jobs, or the second run would find the sound
        // files there and complain about them.
        fs::remove_all(out());
        const Outcome r = pyx({"extract", "-q", "-j", jobs, "a.zip", "-d", out().string()}, in());
        EXPECT_EQ(r.status, 1);
        std::string expected;
        for (const std::string &bad : GetParam().bad) {
            expected += "pyx: a.zip: " + bad + ": " + GetParam().words + "\n";
        }
        EXPECT_EQ(r.err, expected) << "-j" << jobs;
        EXPECT_EQ(tree(out()), (std::vector<std::string>{"after.txt", "before.txt"}))
            << "-j" << jobs;
    }
    const Outcome c = pyx({"cat", "a.zip", GetParam().bad[0]}, in());
    EXPECT_EQ(c.status, 1);
    // Not one byte of a refused entry may reach standard output, not even the part of the data
    // that lies within its recorded size.
    EXPECT_EQ(c.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolRefusal,
    ::testing::Values(
        // A tiny zip bomb: three central entries share one local header and one
        // compressed stream, each claiming its 1 MiB of zeros.
        RefusalRow{"OverlappingEntries",
                   [](pyxtest::Archive &a) {
                       // Builds the archive as it is so far to learn where its directory begins.
                       // The next entry added will have its local header at just that offset,
                       // since the local part of an archive ends where the directory starts.
                       const uint64_t at = pyxtest::build(a).layout.directory;
                       for (int i = 0; i < 3; ++i) {
                           a.entries.push_back(file("bad.txt", std::string(1 << 20, '\0')));
                           if (i > 0) {
                               // The second and third entries point to the local header of the
                               // first instead of their own. The first keeps its proper offset,
                               // yet all three are expected to be refused.
                               a.entries.back().central.localOffset = static_cast<uint32_t>(at);
                           }
                       }
                   },
                   {"bad.txt", "bad.txt", "bad.txt"},
                   "refused: overlapping entries (possible zip bomb)"},
        RefusalRow{"LocalHeaderNamesAnother",
                   [](pyxtest::Archive &a) {
                       a.entries.push_back(file("bad.txt", "hidden\n"));
                       // Only the local header gets the other name. The message must quote both
                       // names, so that the reader sees which header says what.
                       a.entries.back().local.name = "../x.txt";
                   },
                   {"bad.txt"},
                   "refused: the local header names \"../x.txt\" but the directory says "
                   "\"bad.txt\""},
        // The deflate stream holds 1000 bytes; both headers record 500.
        RefusalRow{"DataRunsPastItsSize",
                   [](pyxtest::Archive &a) {
                       a.entries.push_back(file("bad.txt", std::string(1000, 'x')));
                       // Both headers record 500, so they agree with each other, and only
                       // inflating the data shows that 1000 bytes come out.
                       a.entries.back().central.uncompressedSize = 500;
                       a.entries.back().local.uncompressedSize = 500;
                   },
                   {"bad.txt"},
                   "the data runs past its recorded size"}),
    [](const auto &info) { return std::string(info.param.name); });

// Windows writers put either separator in the local name: the library counts
// a backslash there and a slash in the directory as the same name.
TEST_F(Tool, ABackslashInTheLocalNameMatchesASlash) {
    pyxtest::Archive a;
    a.entries.push_back(file("dir/x.txt", "windows\n"));
    // Only the local name has the backslash. A backslash in the directory's name is refused by
    // extract, as the hostile names above show.
    a.entries.back().local.name = "dir\\x.txt";
    write(a);
    const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "dir" / "x.txt"), "windows\n");
}

// ---- Times ------------------------------------------------------------------------------------

// The extended timestamp is UTC and restored exactly in any zone; the DOS
// time is local time, so it moves with TZ.
TEST_F(Tool, ExtractRestoresTheUtcTimeExactlyAndTheDosTimeAsLocal) {
    pyxtest::Archive a;
    a.entries.push_back(file("utc.txt", "u\n"));
    // Extended timestamp: flags 1 (modification time), 1,700,000,001 s.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x01\xF1\x53\x65", 9);
    a.entries.push_back(file("dos.txt", "d\n"));  // 2025-04-14 13:17:30, no zone
    write(a);
    // EST5 is five hours behind UTC, so 13:17:30 there is 18:17:30 UTC, which adds 5 * 3600
    // seconds to the DOS time. The entry with the extended timestamp must give the same second in
    // both zones.
    for (const auto &[tz, dos] : {std::pair<std::string, time_t>{"UTC0", 1744636650},
                                  std::pair<std::string, time_t>{"EST5", 1744636650 + 5 * 3600}}) {
        tz_ = tz;
        fs::remove_all(out());
        const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((out() / "utc.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1700000001) << tz;
        ASSERT_EQ(stat((out() / "dos.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, dos) << tz;
    }
    // Back to the fixture's usual zone for the listing that follows.
    tz_ = "UTC";
    const Outcome listed = pyx({"list", "-v", "a.zip", "utc.txt"}, in());
    EXPECT_NE(listed.out.find("  modified (UTC):       2023-11-14T22:13:21Z\n"), std::string::npos)
        << listed.out;
}

// Info-ZIP zip writes the extended timestamp: an odd second comes back.
TEST_F(Tool, TimesFromInfoZipComeBackToTheSecond) {
    spit(in() / "t.txt", "time\n");
    const struct timespec times[2] = {{1623764759, 0}, {1623764759, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (in() / "t.txt").c_str(), times, 0), 0);
    // The archive is written in one zone and extracted in another, and the time is odd. The DOS
    // time alone would come back five hours off and on an even second, so only the extended
    // timestamp can give the value expected at the end.
    tz_ = "EST5";
    ASSERT_EQ(exec("/bin/sh", {"-c", "zip -q a.zip t.txt"}, in()).status, 0);
    tz_ = "UTC0";
    const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out() / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1623764759);
}

// ---- --symlinks -------------------------------------------------------------------------------

pyxtest::Entry link(std::string name, std::string target) {
    // An entry that is a symbolic link: the content is the link's target, stored as it is, and the
    // mode has the type of a link.
    pyxtest::Entry e = file(std::move(name), std::move(target), 0);
    e.externalAttributes = 0120777u << 16;
    return e;
}

TEST_F(Tool, SymlinksAreMadeOnlyWhenTheyStayInside) {
    // Each entry tries a different way. sub/../sub/file.txt goes up and down again but stays
    // inside, while sub/../../outside climbs one level too far. here/../outside looks harmless as
    // text, but here is itself a link, so what its .. means depends on where that link leads. The
    // last entry wants to be written below a link.
    pyxtest::Archive a;
    a.entries.push_back(file("sub/file.txt", "inside\n"));
    a.entries.push_back(link("sub/inside", "file.txt"));
    a.entries.push_back(link("up", "sub/../sub/file.txt"));
    a.entries.push_back(link("escape", "sub/../../outside"));
    a.entries.push_back(link("absolute", "/etc/passwd"));
    a.entries.push_back(link("here", "."));
    a.entries.push_back(link("through", "here/../outside"));
    a.entries.push_back(file("sub/inside/x.txt", "under a link\n"));
    write(a);

    const Outcome plain = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("pyx: a.zip: sub/inside: refused: symbolic links are not extracted"),
              std::string::npos)
        << plain.err;
    // Without --symlinks no link stands at sub/inside, so the last entry finds nothing in its way
    // and its directory is made there. The target has to be emptied before the next run, or that
    // directory would stand where the link belongs.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"sub/", "sub/file.txt", "sub/inside/",
                                                     "sub/inside/x.txt"}));

    fs::remove_all(out());
    const Outcome r = pyx({"extract", "--symlinks", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pyx: a.zip: escape: refused: the link's target \"sub/../../outside\" leads outside "
              "the target directory\n"
              "pyx: a.zip: absolute: refused: the link's target \"/etc/passwd\" is absolute\n"
              "pyx: a.zip: through: refused: the link's target \"here/../outside\" goes through "
              "the symbolic link here\n"
              "pyx: a.zip: sub/inside/x.txt: refused: sub/inside is a symbolic link, and pyx does "
              "not write through one\n");
    EXPECT_NE(r.out.find("linked       sub/inside\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 3 links made"), std::string::npos) << r.out;
    for (const char *made : {"sub/inside", "up", "here"}) {
        EXPECT_TRUE(fs::is_symlink(out() / made)) << made;
    }
    // symlink_status looks at the link itself. A plain test for existence would follow it, and a
    // link that leads nowhere would look as if it had not been made.
    for (const char *refused : {"escape", "absolute", "through"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(out() / refused))) << refused;
    }
    EXPECT_EQ(fs::read_symlink(out() / "sub" / "inside"), "file.txt");
    // Reads through the link, so its target must resolve to the extracted file and not only have
    // the right text.
    EXPECT_EQ(slurp(out() / "up"), "inside\n");
}

TEST_F(Tool, ListShowsTheUtcTimeOffsetsModeAndLinkTarget) {
    pyxtest::Archive a;
    a.entries.push_back(file("utc.txt", "u\n", 0));
    // Extended timestamp: flags 1 (modification time), 1,700,000,001 s.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x01\xF1\x53\x65", 9);
    a.entries.push_back(link("ln", "utc.txt"));
    write(a);
    // Builds the archive a second time only to learn its offsets. The result is the same as the
    // one written, so the expected numbers come from the builder and need no constants here.
    const pyxtest::Layout layout = pyxtest::build(a).layout;
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    spit(in() / "listing.json", r.out);
    // The offsets are put into the script as decimal numbers. An entry that is not a link must
    // have a null link target, and one without an extended timestamp a null UTC time.
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='utf-8'))\n"
        "u, l = d['entries']\n"
        "assert d['zip64'] is False, d\n"
        "assert u['modified_utc'] == '2023-11-14T22:13:21Z', u\n"
        "assert u['local_header_offset'] == 0 and u['data_offset'] == " +
        std::to_string(layout.data[0]) +
        ", u\n"
        "assert not u['symlink'] and u['link_target'] is None, u\n"
        "assert l['symlink'] and l['link_target'] == 'utc.txt', l\n"
        "assert l['unix_mode'] == '120777' and l['modified_utc'] is None, l\n"
        "assert l['local_header_offset'] == " +
        std::to_string(layout.localHeader[1]) + ", l\n");
    const Outcome v = pyx({"list", "-v", "a.zip"}, in());
    for (const std::string &line :
         {std::string("  modified (UTC):       2023-11-14T22:13:21Z\n"),
          "  data at:              offset " + std::to_string(layout.data[0]) + "\n",
          "  local header at:      offset " + std::to_string(layout.localHeader[1]) + "\n",
          std::string("  link target:          \"utc.txt\"\n")}) {
        EXPECT_NE(v.out.find(line), std::string::npos) << line << "in\n" << v.out;
    }
}

// ---- Many entries -----------------------------------------------------------------------------

// 200,000 stored entries with ZIP64 end records, from a small writer (a
// million by hand, for the numbers): list streams and test finishes with
// bounded memory.
TEST_F(Tool, ManyEntriesListAndTestInBoundedMemory) {
    // The script packs the records itself, one local header, name and byte for each entry. The
    // plain end record holds only 0xFFFF and 0xFFFFFFFF for the counts, size and offset, which
    // tells the reader to take them from the ZIP64 end record; 200,000 would not fit into 16 bits
    // anyway. The locator between the two gives the offset of that record, which stands right
    // after the directory.
    python(
        "import struct, zlib\n"
        "n = 200000\n"
        "local, central, offset = [], [], 0\n"
        "crc = zlib.crc32(b'x')\n"
        "for i in range(n):\n"
        "    name = b'd%d/e%d' % (i % 100, i)\n"
        "    h = struct.pack('<IHHHHHIIIHH', 0x04034B50, 10, 0, 0, 0, 0x21, crc, 1, 1,"
        " len(name), 0) + name + b'x'\n"
        "    central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 0x31E, 10, 0, 0, 0,"
        " 0x21, crc, 1, 1, len(name), 0, 0, 0, 0, 0x81A40000, offset) + name)\n"
        "    local.append(h)\n"
        "    offset += len(h)\n"
        "d = b''.join(central)\n"
        "z64 = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, n, n, len(d), offset)\n"
        "loc = struct.pack('<IIQI', 0x07064B50, 0, offset + len(d), 1)\n"
        "end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,"
        " 0xFFFFFFFF, 0)\n"
        "open('many.zip', 'wb').write(b''.join(local) + d + z64 + loc + end)\n");
    const Outcome listed = pyx({"list", "many.zip"}, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  200000 entries\n"), std::string::npos)
        << listed.out.substr(listed.out.size() - 200);
    const Outcome tested = pyx({"test", "-q", "many.zip"}, in());
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, "many.zip: 200000 entries, all OK\n");
    for (const Outcome *r : {&listed, &tested}) {
        // The bound is 300 MiB, written in KiB like the field itself. It is checked for both
        // commands, since each goes through all 200,000 entries.
        EXPECT_LT(r->peakKiB, 300 * 1024) << "peak resident memory, KiB";
    }
}

}  // namespace
