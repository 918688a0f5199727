// The pyx tool on streams (standard input, a FIFO, a process's pipe), on
// archives cut short (--salvage), and on bytes before an archive.  Archives
// come from Info-ZIP zip and jar at test time; cuts are made from them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/interop.h"

#ifndef PYX_TOOL_PATH
#error "PYX_TOOL_PATH must name the pyx binary"
#endif

namespace {

namespace fs = std::filesystem;
using pyxtest::readFile;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class ToolStream : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/pyx-stream-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        tree_ = pyxtest::makeInteropTree(root_);
        ASSERT_TRUE(pyxtest::onPath("zip"));
        ASSERT_EQ(sh("cd '" + tree_.string() + "' && zip -q -r '" + zip() + "' .").status, 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string zip() const { return (root_ / "a.zip").string(); }
    std::string path(const std::string &name) const { return (root_ / name).string(); }

    /* Runs a shell command line, `pyx` standing for the tool. */
    Outcome sh(const std::string &line) const {
        const std::string out = (root_ / ".out").string(), err = (root_ / ".err").string();
        std::string command = "pyx() { '" + std::string(PYX_TOOL_PATH) + "' \"$@\"; }; " + line;
        const std::string full =
            "bash -c '" + pyxtest::replaceAll(command, "'", "'\\''") + "' >" + out + " 2>" + err;
        const int raw = std::system(full.c_str());
        Outcome r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    fs::path root_, tree_;
};

// Standard input, a FIFO and a process substitution give what the file gives.
TEST_F(ToolStream, StreamsReadAsTheFile) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> commands = {"list", "list -v", "list --json", "test",
                                               "cat {A} hello.txt"};
    for (const std::string &command : commands) {
        const auto with = [&](const std::string &archive) {
            std::string c = command;
            const size_t at = c.find("{A}");
            if (at == std::string::npos) {
                return c + " " + archive;
            }
            return c.replace(at, 3, archive);
        };
        const Outcome file = sh("pyx " + with(zip()));
        ASSERT_EQ(file.status, 0) << command << ": " << file.err;
        for (const auto &[how, line] : std::vector<std::pair<std::string, std::string>>{
                 {"stdin pipe", "cat " + zip() + " | pyx " + with("-")},
                 {"stdin file", "pyx " + with("-") + " < " + zip()},
                 {"fifo", "(cat " + zip() + " > " + fifo + " &); pyx " + with(fifo)},
                 {"substitution", "pyx " + with("<(cat " + zip() + ")")}}) {
            const Outcome r = sh(line);
            EXPECT_EQ(r.status, 0) << how << ": " << command << ": " << r.err;
            EXPECT_EQ(r.err, "") << how << ": " << command;
            // The listing names the archive as given.
            EXPECT_EQ(r.out.size() > 0, true);
            if (command == "cat {A} hello.txt") {
                EXPECT_EQ(r.out, file.out) << how;
            } else {
                const auto body = [](const std::string &s) {
                    const size_t nl = s.find('\n');
                    return nl == std::string::npos ? s : s.substr(nl + 1);
                };
                if (command == "list --json") {
                    EXPECT_EQ(r.out.substr(r.out.find("\"comment\"")),
                              file.out.substr(file.out.find("\"comment\"")))
                        << how;
                } else if (command == "test") {
                    EXPECT_EQ(r.out.substr(0, r.out.rfind('\n', r.out.size() - 2)),
                              file.out.substr(0, file.out.rfind('\n', file.out.size() - 2)))
                        << how;
                } else {
                    EXPECT_EQ(body(r.out), body(file.out)) << how << ": " << command;
                }
            }
        }
    }
    // Extract from a pipe writes the same tree.
    const Outcome r = sh("cat " + zip() + " | pyx extract -q - -d " + path("out"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("out/hello.txt")), readFile(tree_ / "hello.txt"));
    EXPECT_EQ(readFile(path("out/big.bin")), readFile(tree_ / "big.bin"));
}

// The spool has no name: nothing is left in TMPDIR after a run, nor when a
// signal ends pyx while it reads the stream.
TEST_F(ToolStream, TheSpoolLeavesNothingBehind) {
    const std::string tmp = path("tmp");
    fs::create_directories(tmp);
    EXPECT_EQ(sh("cat " + zip() + " | TMPDIR=" + tmp + " pyx test -q -").status, 0);
    // The tool itself, not the shell function, is the pipeline's last process.
    const Outcome killed = sh("(cat " + zip() + "; sleep 3) | TMPDIR=" + tmp + " " + PYX_TOOL_PATH +
                              " list - & sleep 0.5; kill -TERM $!; wait $!; echo $?");
    EXPECT_EQ(killed.out, "143\n");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A cut archive: the plain commands say it may be cut short and name
// --salvage; with it, every whole entry is tested or extracted, the one the
// cut runs through is named, and the status is 1.
TEST_F(ToolStream, SalvageKeepsEveryWholeEntry) {
    const std::string whole = readFile(zip());
    const std::string cut = path("cut.zip");
    // After hello.txt and the small files, inside big.bin or after it.
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 9 / 10);
    const Outcome plain = sh("pyx test " + cut);
    EXPECT_EQ(plain.status, 3);
    EXPECT_EQ(plain.err, "pyx: " + cut +
                             ": starts like a ZIP archive but has no end record: it may be cut "
                             "short (--salvage reads the entries it holds)\n");

    const Outcome seekable = sh("pyx test " + zip());
    const Outcome tested = sh("pyx test --salvage " + cut);
    EXPECT_EQ(tested.status, 1) << tested.err;
    EXPECT_NE(tested.err.find("cut off"), std::string::npos) << tested.err;
    // Every entry salvaged is OK, and is one the whole archive has.
    std::size_t ok = 0;
    for (size_t at = 0; (at = tested.out.find("OK           ", at)) != std::string::npos; ++at) {
        const std::string line = tested.out.substr(at, tested.out.find('\n', at) - at);
        EXPECT_NE(seekable.out.find(line), std::string::npos) << line;
        ++ok;
    }
    EXPECT_GT(ok, 3u);
    EXPECT_EQ(tested.out.find("DAMAGED"), std::string::npos);

    const Outcome extracted = sh("pyx extract -q --salvage " + cut + " -d " + path("x"));
    EXPECT_EQ(extracted.status, 1) << extracted.err;
    EXPECT_EQ(readFile(path("x/hello.txt")), readFile(tree_ / "hello.txt"));
    // From standard input too.
    const Outcome piped = sh("cat " + cut + " | pyx list --salvage -");
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.out.find("hello.txt"), std::string::npos);
}

// Bytes before the archive: counted by list -v and --json, warned of by
// every command, louder when they begin with a local header.
TEST_F(ToolStream, BytesBeforeTheArchiveAreSaid) {
    const std::string stub = path("stub.zip");
    std::ofstream(stub, std::ios::binary) << "#!/bin/sh\nexit 0\n" << readFile(zip());
    const Outcome listed = sh("pyx list -v " + stub);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("Bytes before the archive: 17\n"), std::string::npos);
    EXPECT_NE(sh("pyx list --json " + stub).out.find("\"prefix_bytes\": 17"), std::string::npos);
    for (const char *command : {"list", "test -q"}) {
        EXPECT_EQ(sh(std::string("pyx ") + command + " " + stub).err,
                  "pyx: " + stub +
                      ": warning: 17 bytes before the archive (a stub or other foreign data)\n");
    }
    EXPECT_EQ(sh("pyx list " + zip()).err, "");

    // The start of another archive, then a whole one: a cut outer archive
    // that held an inner one, stored.
    ASSERT_EQ(sh("cd '" + tree_.string() + "' && zip -q -0 '" + path("outer.zip") +
                 "' hello.txt '" + zip() + "'")
                  .status,
              0);
    const std::string outer = readFile(path("outer.zip"));
    const std::string inner = readFile(zip());
    const size_t at = outer.find(inner.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    const std::string cutOuter = path("cut-outer.zip");
    std::ofstream(cutOuter, std::ios::binary) << outer.substr(0, at + inner.size());
    const Outcome test = sh("pyx test -q " + cutOuter);
    EXPECT_NE(test.err.find("begin with a local header"), std::string::npos) << test.err;
    EXPECT_NE(test.err.find("--salvage"), std::string::npos);
    const Outcome salvaged = sh("pyx list --salvage " + cutOuter);
    EXPECT_EQ(salvaged.status, 1) << salvaged.err;
    EXPECT_NE(salvaged.out.find("hello.txt"), std::string::npos);
}

}  // namespace
