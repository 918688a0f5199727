// test_tool_cli.cpp -- the pyx tool: the command line itself: help, version,
// usage errors and their exit statuses, -q and several archives at once, the
// bundled example under every command, and progress on a terminal.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Command line ------------------------------------------------------------------

TEST_F(Tool, HelpNamesSubcommandsAndExitStatuses) {
    const Outcome r = pyx({"--help"});
    EXPECT_EQ(r.status, 0);
    // The numbered phrases include the two spaces after the digit, so they tie each status to its
    // meaning. Changing an exit status or its wording in the help means changing this list.
    for (const char *word :
         {"list", "test", "cat", "extract", "help", "Exit status", "1  some entry refused",
          "2  usage error", "3  an archive cannot be opened", "4  some encrypted entry",
          "5  a file exists already", "6  a NAME or pattern selects nothing",
          "7  an entry's method", "8  an entry is damaged"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " in\n" << r.out;
    }
}

TEST_F(Tool, HelpSubcommandExplainsIt) {
    const Outcome r = pyx({"help", "extract"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("pyx extract"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--overwrite"), std::string::npos) << r.out;
    // Asking for help on an unknown command is a usage error, not a request for the general help.
    EXPECT_EQ(pyx({"help", "frobnicate"}).status, 2);
    const Outcome general = pyx({"help"});
    EXPECT_EQ(general.status, 0);
    EXPECT_EQ(general.out, pyx({"--help"}).out);
}

TEST_F(Tool, VersionPrintsTheLibraryBanner) {
    const Outcome r = pyx({"--version"});
    EXPECT_EQ(r.status, 0);
    // The expected text is the library's own constant, so a new version needs no change here.
    EXPECT_EQ(r.out, std::string(pyxBanner) + "\n");
}

struct UsageRow {
    const char *name;
    std::vector<std::string> args;
};

// Rows print as their names (gtest would dump their bytes, padding included).
void PrintTo(const UsageRow &row, std::ostream *os) { *os << row.name; }

// Tool supplies the way to run the program, and WithParamInterface adds only GetParam().
// TestWithParam would bring in a second ::testing::Test base beside Tool's.
class ToolUsage : public Tool, public ::testing::WithParamInterface<UsageRow> {};

TEST_P(ToolUsage, ExitsTwoAndWritesNothingToStdout) {
    // No archive is written for these rows, so status 2 instead of 3 shows that the arguments are
    // judged before a.zip is opened.
    const Outcome r = pyx(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

// The rows come in near pairs that reach different checks: "414" has an odd number of hex digits,
// while "zz" has an even number but no hex digit. For -j there are zero, a negative, a word, a
// fraction, a number too large and no value at all. The row names become part of the test names,
// so they must be unique and hold only letters, digits and underscores.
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

// ---- Command-line errors ------------------------------------------------------------------

TEST_F(Tool, UsageErrorsNameTheMistakeAndPointToHelp) {
    // The whole of standard error is compared, so each row fixes the wording, the suggestion and
    // the help line together.
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // A near miss gets a suggestion ('extact', 'lsit'), but 'frobnicate' resembles nothing and
    // gets none. A mistake after a valid command points to that command's help, the others to the
    // general help. In the last row the escape character must come out as the four visible
    // characters \x1b, so that an argument can't control the terminal.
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
        // The expected message labels the failure, since the loop gives no other hint about which
        // row was running.
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // CLI11's own errors come in the same form.
    const Outcome jobs = pyx({"test", "-j", "0", "a.zip"});
    EXPECT_EQ(jobs.status, 2);
    // rfind with position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(jobs.err.rfind("pyx: test: ", 0), 0u) << jobs.err;
    EXPECT_NE(jobs.err.find("\nRun 'pyx help test' for its options.\n"), std::string::npos)
        << jobs.err;
}

TEST_F(Tool, VersionHasAShortFlag) {
    EXPECT_EQ(pyx({"-V"}).out, std::string(pyxBanner) + "\n");
    // The short flag must also end with status 0, although no command is given.
    EXPECT_EQ(pyx({"-V"}).status, 0);
}

// ---- -q, several archives ------------------------------------------------------------------

TEST_F(Tool, QuietShowsOnlyProblemsAndTheSummary) {
    pyxtest::Archive a;
    a.entries.push_back(file("dir/", "", 0));
    a.entries.push_back(file("dir/good.txt", "good\n"));
    a.entries.push_back(file("bad.txt", "bad\n"));
    // Both copies of the CRC get the same wrong value, so the headers agree and the entry fails
    // only when its data is checked.
    a.entries.back().central.crc = a.entries.back().local.crc = 1;
    write(a);
    // Under -q the OK lines disappear but the damaged entry is still named. The directory counts
    // as an entry that is OK, which gives 2 OK out of 3.
    const Outcome tested = pyx({"test", "-q", "a.zip"}, in());
    EXPECT_EQ(tested.status, kDamaged);
    EXPECT_EQ(tested.out,
              "DAMAGED      bad.txt: CRC-32 mismatch: the data is damaged\n"
              "a.zip: 3 entries: 2 OK, 1 damaged, 0 unsupported\n");
    // The two extractions go to separate directories. With a shared one, the second run would meet
    // the files left by the first, and its counts could differ.
    const Outcome loud = pyx({"extract", "a.zip", "-d", (out() / "loud").string()}, in());
    EXPECT_EQ(loud.out,
              "created      dir/\n"
              "extracted    dir/good.txt\n"
              "a.zip: 1 file extracted, 1 directory created, 1 not extracted\n");
    const Outcome quiet = pyx({"extract", "--quiet", "a.zip", "-d", (out() / "q").string()}, in());
    EXPECT_EQ(quiet.status, kDamaged);
    EXPECT_EQ(quiet.out, "a.zip: 1 file extracted, 1 directory created, 1 not extracted\n");
    // The reason for the failure goes to standard error and -q doesn't silence it. Standard output
    // only counts the file as "1 not extracted".
    EXPECT_EQ(quiet.err, "pyx: a.zip: bad.txt: CRC-32 mismatch: the data is damaged\n");
}

TEST_F(Tool, SeveralArchivesAreTestedAndListedEachWithItsSummary) {
    pyxtest::Archive good;
    good.entries.push_back(file("fine.txt", "fine\n"));
    write(good, "good.zip");
    // A copy of the good archive that differs only in its CRC. The value 7 comes back in the JSON
    // check at the end of this test.
    pyxtest::Archive bad = good;
    bad.entries[0].central.crc = bad.entries[0].local.crc = 7;
    write(bad, "bad.zip");
    // good.zip is named twice and reported twice: repeated archives are not merged, and the
    // damaged one in the middle doesn't stop the run.
    const Outcome tested = pyx({"test", "-q", "good.zip", "bad.zip", "good.zip"}, in());
    EXPECT_EQ(tested.status, kDamaged);
    EXPECT_EQ(tested.out,
              "good.zip: 1 entry, all OK\n"
              "DAMAGED      fine.txt: CRC-32 mismatch: the data is damaged\n"
              "bad.zip: 1 entry: 0 OK, 1 damaged, 0 unsupported\n"
              "good.zip: 1 entry, all OK\n");
    // The worst status wins: damage (8) over an archive that cannot be opened (3).
    fs::create_directories(in() / "dir");
    // The file exists, so it counts as an archive operand although its content is no ZIP. A
    // missing file would turn the operands into entry names instead.
    spit(in() / "dir" / "notes.zip", "not a zip archive");
    const Outcome unopened = pyx({"test", "good.zip", "dir/notes.zip", "bad.zip"}, in());
    EXPECT_EQ(unopened.status, kDamaged);
    // The unreadable archive is reported with a hint on how operands are understood, and the run
    // then goes on to bad.zip, whose damage still appears.
    EXPECT_EQ(unopened.err,
              "pyx: dir/notes.zip: not a ZIP archive: no end record in the last 64 KiB\n"
              "pyx: (operands after the first are archives when they all name files; name "
              "entries with -i PATTERN)\n"
              "pyx: bad.zip: fine.txt: CRC-32 mismatch: the data is damaged\n");
    // Without the damaged archive the status is the one for an archive that can't be opened, so
    // the good result before it doesn't hide the failure.
    EXPECT_EQ(pyx({"test", "good.zip", "dir/notes.zip"}, in()).status, kCannotOpen);
    // An operand that names no file makes the rest names of the first archive's entries.
    const Outcome named = pyx({"test", "good.zip", "fine.txt", "f*"}, in());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "OK           fine.txt\ngood.zip: 1 entry, all OK\n");
    // One operand that names no file is enough: bad.zip does exist, yet it too is looked up as an
    // entry of good.zip and matches nothing.
    const Outcome missing = pyx({"test", "good.zip", "missing.zip", "bad.zip"}, in());
    EXPECT_EQ(missing.status, kNoMatch);
    EXPECT_EQ(missing.err,
              "pyx: good.zip: 'missing.zip' matches no entry\n"
              "pyx: good.zip: 'bad.zip' matches no entry\n");
    const Outcome pattern = pyx({"list", "good.zip", "*.txt"}, in());
    EXPECT_EQ(pattern.status, 0) << pattern.err;
    EXPECT_NE(pattern.out.find("fine.txt"), std::string::npos) << pattern.out;
    const Outcome listed = pyx({"list", "good.zip", "bad.zip"}, in());
    // Listing reads the directory and not the data, so the wrong CRC in bad.zip goes unnoticed and
    // the status is 0.
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("Archive: good.zip\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1 entry\n\nArchive: bad.zip\n"), std::string::npos) << listed.out;
    const Outcome json = pyx({"list", "--json", "good.zip", "bad.zip"}, in());
    // Python parses the output, so the test doesn't depend on spacing or key order. Two archives
    // must form one JSON array in the order given, and a CRC of 7 is written with eight hex
    // digits.
    spit(in() / "listing.json", json.out);
    python(
        "import json\n"
        "d = json.load(open('listing.json'))\n"
        "assert [a['archive'] for a in d] == ['good.zip', 'bad.zip'], d\n"
        "assert d[1]['entries'][0]['crc32'] == '00000007', d\n");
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
    // Eight paths come from seven entries, so at least one directory has no entry of its own and
    // has to be created for the file inside it.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"README.txt", "bin/", "bin/hello.sh", "data/",
                                                     "data/squares.csv", "data/tiny.txt", "docs/",
                                                     "docs/guide.txt"}));
    // access() gives 0 only if the file may be executed, so the mode stored in the archive must
    // survive extraction.
    EXPECT_EQ(access((out() / "bin" / "hello.sh").c_str(), X_OK), 0);
}

// ---- Progress ----------------------------------------------------------------------------------

// Runs pyx with standard error (and standard output too, when both) on the
// slave side of a pseudo-terminal; gives what the terminal saw.
struct OnTerminal {
    bool available = false;  // whether a pseudo-terminal could be had
    // Stays -1 if the program was not run or was ended by a signal, so it can't be confused with
    // an exit status.
    int status = -1;
    std::string seen;
};

// The parent holds the master side and never opens the slave. Once the child's copies are closed,
// reading fails and the loop below ends; a slave left open in the parent would keep it waiting.
OnTerminal onTerminal(const std::vector<std::string> &args, bool both) {
    OnTerminal r;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The caller sees available == false and skips its test. It prints errno, so nothing that
    // could change errno belongs between the failure and the return.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return r;
    }
    r.available = true;
    // Wide enough for the whole line, paths of temporary directories and all.
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 300;
    // The size is set before the fork, so the tool sees the full width from its first line on.
    ioctl(master, TIOCSWINSZ, &size);
    // ptsname() returns a pointer to static storage, so the name is copied at once.
    const std::string slave = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        const int s = open(slave.c_str(), O_RDWR);
        const int n = open("/dev/null", O_RDWR);
        // Standard input is always /dev/null and standard error always the terminal. Only standard
        // output depends on `both`; when it goes to /dev/null, what the terminal saw is standard
        // error alone.
        if (s < 0 || n < 0 || dup2(n, 0) < 0 || dup2(both ? s : n, 1) < 0 || dup2(s, 2) < 0) {
            // _exit leaves without running the parent's exit handlers or writing out its buffered
            // output a second time. 126 and 127 lie outside the tool's own statuses, so a failed
            // setup can be told from a failed run.
            _exit(126);
        }
        std::vector<char *> argv{const_cast<char *>(PYX_TOOL_PATH)};
        for (const std::string &a : args) {
            // execv() wants pointers to non-const char. The strings belong to args, which outlives
            // the call, so no copies are needed; the null pointer added after the loop ends the
            // list.
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(PYX_TOOL_PATH, argv.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        // The output is drained before waitpid(). The other way round, a child that filled the
        // terminal's buffer would block on writing while the parent waited for it to exit.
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
    // One MiB of random bytes stored without compression, so there is enough data for progress to
    // be drawn.
    a.entries.push_back(file("big.bin", pyxtest::randomBytes(1 << 20), 0));
    const std::string path = write(a);

    // A pipe: quiet (every other test checks the same through a file).
    EXPECT_EQ(pyx({"test", path}).err, "");

    // Standard output is discarded in this run, so any progress text found must have come through
    // standard error.
    const OnTerminal r = onTerminal({"test", path}, false);
    // A system without pseudo-terminals skips the test; that says nothing about the tool.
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
    // The name contains the sequence that clears a terminal's screen, so the same run also shows
    // how progress prints a hostile name.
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
        // The total is the sum of the uncompressed sizes: 64 MiB and the 5 bytes of last.txt,
        // which still rounds to 64.0.
        EXPECT_NE(r.seen.find(" MiB of 64.0 MiB ("), std::string::npos) << r.seen;
        EXPECT_NE(r.seen.find("MiB/s: big\\x1b[2J.bin"), std::string::npos) << r.seen;
        // The previous check wants the escaped form to be present, this one wants the raw sequence
        // to be absent. The tool's own erase sequence ends in K, so it can't cause a false match.
        EXPECT_EQ(r.seen.find("\x1b[2J"), std::string::npos) << r.seen;
        // Wiped at the end: the terminal is left with nothing of it.
        ASSERT_GE(r.seen.size(), 4u);
        // The last four bytes are a carriage return and the three of "erase to end of line".
        // Anything written to standard error after the final wipe would fail here.
        EXPECT_EQ(r.seen.substr(r.seen.size() - 4), "\r\x1b[K") << r.seen;
    }
}

TEST_F(Tool, ProgressFromThreadsNeverBreaksALine) {
    pyxtest::Archive a;
    for (int i = 0; i < 8; ++i) {
        // The index serves as the seed, so the eight files differ in content as well as in name.
        a.entries.push_back(file("big" + std::to_string(i) + ".bin",
                                 pyxtest::randomBytes(1 << 20, static_cast<uint32_t>(i)), 0));
    }
    const std::string path = write(a);
    // Both streams share the terminal here, so result lines from four threads and the progress
    // line compete for the same row.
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
        // The search starts after the previous line, which makes this a check of the order too: if
        // big1 were printed before big0, it would not be found from there on.
        const std::size_t found = r.seen.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in\n" << r.seen;
        const std::string before = r.seen.substr(0, found);
        // A result line may start only at the very beginning, after a newline or straight after
        // the three-byte erase sequence. Anything else means that it was appended to a progress
        // line still on the screen.
        EXPECT_TRUE(before.empty() || before.back() == '\n' ||
                    (before.size() >= 3 && before.compare(before.size() - 3, 3, "\033[K") == 0))
            << line << "in\n"
            << r.seen;
        at = found + line.size();
    }
}

}  // namespace
