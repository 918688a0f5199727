// test_tool_password.cpp -- the pyx tool on encrypted archives that zip,
// 7-Zip and bsdtar write at test time: where the password comes from (-P,
// --password-file, PYX_PASSWORD, the terminal), what a missing or wrong one
// does to each command and to the exit status, and how listings show
// encryption.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool onPath(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class ToolPassword : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        std::string pattern = testing::TempDir() + "pyx-password-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = new fs::path(pattern);
        spit(*root_ / "plain.txt", "not a secret\n");
        spit(*root_ / "secret.txt", pyxtest::sampleText(50000, 5));
        spit(*root_ / "small.txt", "tiny\n");
        spit(*root_ / "pw", "sesame\n");
        ready_ = onPath("zip") && onPath("7z") &&
                 sh("zip -q mixed.zip plain.txt && zip -q -P sesame mixed.zip secret.txt small.txt"
                    " && 7z a -bd -tzip -psesame -mem=AES256 aes.zip secret.txt small.txt"
                    " >/dev/null") == 0;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }
    void SetUp() override {
        if (!ready_) {
            GTEST_SKIP() << "zip or 7z is not installed";
        }
    }

    static int sh(const std::string &command) {
        const int rc = std::system(("cd '" + root_->string() + "' && (" + command + ")").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // pyx with args, in the directory, standard input from /dev/null.
    static Ran pyx(const std::string &args, const std::string &env = "") {
        Ran r;
        r.status = sh(env + " '" PYX_TOOL_PATH "' " + args + " >out.txt 2>err.txt </dev/null");
        r.out = slurp(*root_ / "out.txt");
        r.err = slurp(*root_ / "err.txt");
        return r;
    }

    static fs::path *root_;
    static bool ready_;
};
fs::path *ToolPassword::root_ = nullptr;
bool ToolPassword::ready_ = false;

// Where the password comes from, and what a missing or wrong one gives.
struct SourceRow {
    const char *name;
    const char *args; /* after "test" */
    const char *env;
    int status;
    const char *says; /* in standard output or error */
};

class PasswordSources : public ToolPassword, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(PasswordSources, Test) {
    const SourceRow &row = GetParam();
    if (std::string(row.name) == "FileWithCrLf") {
        spit(*root_ / "pw-crlf", "sesame\r\nsecond line\n");
    }
    const Ran r = pyx(std::string("test ") + row.args, row.env);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("sesame"), std::string::npos) << "the password is shown";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, PasswordSources,
    ::testing::Values(
        SourceRow{"Option", "-P sesame mixed.zip", "", 0, "mixed.zip: 3 entries, all OK"},
        SourceRow{"LongOption", "--password sesame aes.zip", "", 0, "2 entries, all OK"},
        SourceRow{"File", "--password-file pw aes.zip", "", 0, "2 entries, all OK"},
        SourceRow{"FileWithCrLf", "--password-file pw-crlf mixed.zip", "", 0, "all OK"},
        SourceRow{"Environment", "aes.zip", "PYX_PASSWORD=sesame", 0, "all OK"},
        SourceRow{"OptionOverEnvironment", "-P sesame aes.zip", "PYX_PASSWORD=other", 0, "all OK"},
        // No terminal to ask: each encrypted entry says so, the others read.
        SourceRow{"NoneAndNoTerminal", "mixed.zip", "", 4,
                  "ENCRYPTED    secret.txt: encrypted: a password is needed"},
        SourceRow{"NoneSummary", "mixed.zip", "", 4,
                  "mixed.zip: 3 entries: 1 OK, 0 damaged, 0 unsupported, 2 not opened by the "
                  "password\n"},
        SourceRow{"WrongAes", "-P open aes.zip", "", 4,
                  "ENCRYPTED    secret.txt: the password is wrong\n"},
        SourceRow{"WrongZipCrypto", "-P open mixed.zip", "", 4, "OK           plain.txt\n"},
        SourceRow{"BothGiven", "-P x --password-file pw aes.zip", "", 2,
                  "-P and --password-file exclude one another"},
        SourceRow{"FileMissing", "--password-file nowhere aes.zip", "", 2,
                  "cannot read the password file 'nowhere'"}),
    [](const auto &info) { return std::string(info.param.name); });

// cat and extract: the bytes 7-Zip wrote, with the password; without it
// nothing is written for an encrypted entry, and the others still are.
TEST_F(ToolPassword, CatAndExtract) {
    const std::string secret = slurp(*root_ / "secret.txt");
    for (const char *zip : {"mixed.zip", "aes.zip"}) {
        SCOPED_TRACE(zip);
        const Ran cat = pyx(std::string("cat -P sesame ") + zip + " secret.txt");
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_TRUE(cat.out == secret);

        fs::remove_all(*root_ / "x");
        const Ran good = pyx(std::string("extract -q --password-file pw ") + zip + " -d x");
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_TRUE(slurp(*root_ / "x" / "secret.txt") == secret);

        fs::remove_all(*root_ / "x");
        const Ran bad = pyx(std::string("extract -q -P wrong ") + zip + " -d x");
        EXPECT_EQ(bad.status, 4) << bad.err;
        // ZipCrypto's check byte lets one wrong password in 256 through, and
        // then the data's checks say "the password is wrong or ... damaged".
        EXPECT_NE(bad.err.find("secret.txt: not extracted: "), std::string::npos) << bad.err;
        EXPECT_NE(bad.err.find("the password is wrong"), std::string::npos) << bad.err;
        EXPECT_NE(bad.out.find("2 not extracted (2 not opened by the password)"), std::string::npos)
            << bad.out;
        EXPECT_FALSE(fs::exists(*root_ / "x" / "secret.txt"));
        EXPECT_EQ(fs::exists(*root_ / "x" / "plain.txt"), std::string(zip) == "mixed.zip");
    }
}

// An AES entry whose authentication code fails is damaged (status 1), not a
// password problem; nothing of it is written.
TEST_F(ToolPassword, FailedAuthenticationIsDamage) {
    ASSERT_EQ(sh("cp aes.zip forged.zip"), 0);
    // The last byte of the first entry's code lies just before the second
    // entry's local header.
    std::string bytes = slurp(*root_ / "forged.zip");
    const size_t second = bytes.find("PK\x03\x04", 4);
    ASSERT_NE(second, std::string::npos);
    bytes[second - 1] ^= 1;
    spit(*root_ / "forged.zip", bytes);
    const Ran r = pyx("test -P sesame forged.zip");
    EXPECT_EQ(r.status, 8) << r.out;  // damaged
    EXPECT_NE(r.out.find("DAMAGED      secret.txt: the data fails its authentication"),
              std::string::npos)
        << r.out;
    fs::remove_all(*root_ / "y");
    EXPECT_EQ(pyx("extract -P sesame forged.zip -d y").status, 8);
    EXPECT_FALSE(fs::exists(*root_ / "y" / "secret.txt"));
}

// list needs no password; it marks encrypted entries, and -v and --json say
// the scheme and the key length.
TEST_F(ToolPassword, ListingsShowEncryption) {
    const Ran table = pyx("list mixed.zip");
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("  Deflate*  "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("  Stored     "), std::string::npos) << table.out;

    const Ran aes = pyx("list aes.zip");
    EXPECT_NE(aes.out.find("  Deflate*  "), std::string::npos) << aes.out;

    const Ran verbose = pyx("list -v aes.zip");
    EXPECT_NE(
        verbose.out.find("encryption:           WinZip AES, 256-bit key; the data Deflate (8)"),
        std::string::npos)
        << verbose.out;
    const Ran json = pyx("list --json aes.zip");
    EXPECT_NE(json.out.find("\"encryption\": \"WinZip AES, 256-bit key\""), std::string::npos)
        << json.out;
    const Ran zc = pyx("list --json mixed.zip");
    EXPECT_NE(zc.out.find("\"encryption\": \"ZipCrypto (traditional PKWARE)\""), std::string::npos)
        << zc.out;
    EXPECT_NE(zc.out.find("\"encryption\": null"), std::string::npos) << zc.out;
}

// The help warns that -P shows in the process list.
TEST_F(ToolPassword, HelpWarnsOfTheProcessList) {
    for (const char *command : {"list", "test", "cat", "extract"}) {
        const Ran r = pyx(std::string("help ") + command);
        EXPECT_NE(r.out.find("process"), std::string::npos) << command;
    }
}

// On a terminal the password is asked for once, with echo off, and serves
// every entry.
TEST_F(ToolPassword, AskedOnTheTerminal) {
    if (!onPath("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    spit(*root_ / "ask.py",
         "import os, pty, sys\n"
         "pid, fd = pty.fork()\n"
         "if pid == 0:\n"
         "    os.execv(sys.argv[1], [sys.argv[1], 'test', 'mixed.zip'])\n"
         "seen = b''\n"
         "while b'Password: ' not in seen:\n"
         "    seen += os.read(fd, 1024)\n"
         "os.write(fd, b'sesame\\n')\n"
         "while True:\n"
         "    try:\n"
         "        chunk = os.read(fd, 1024)\n"
         "    except OSError:\n"
         "        break\n"
         "    if not chunk:\n"
         "        break\n"
         "    seen += chunk\n"
         "_, status = os.waitpid(pid, 0)\n"
         "sys.stdout.write(seen.decode())\n"
         "sys.exit(os.WEXITSTATUS(status))\n");
    const int status = sh("python3 ask.py '" PYX_TOOL_PATH "' >ask.out 2>&1");
    const std::string seen = slurp(*root_ / "ask.out");
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("mixed.zip: 3 entries, all OK"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("sesame"), std::string::npos) << "echoed: " << seen;
    EXPECT_EQ(seen.find("Password: ", seen.find("Password: ") + 1), std::string::npos)
        << "asked twice: " << seen;
}

// Many AES entries on threads: the same lines as on one.
TEST_F(ToolPassword, ThreadsSayWhatOneThreadSays) {
    ASSERT_EQ(sh("mkdir -p many && for i in $(seq 1 60); do echo $i > many/f$i; done && "
                 "7z a -bd -tzip -psesame -mem=AES128 many.zip many >/dev/null"),
              0);
    const Ran one = pyx("test -j 1 -P sesame many.zip");
    EXPECT_EQ(one.status, 0) << one.out;
    for (const char *jobs : {"2", "8"}) {
        const Ran many = pyx(std::string("test -j ") + jobs + " -P sesame many.zip");
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.out, one.out);
    }
    const Ran wrong = pyx("test -j 8 -P other many.zip");
    const Ran wrongOne = pyx("test -j 1 -P other many.zip");
    EXPECT_EQ(wrong.out, wrongOne.out);
    EXPECT_EQ(wrong.status, wrongOne.status);
    // One wrong password in 65,536 passes an entry's verifier, and then its
    // authentication code says the data is damaged (8) rather than 4.
    EXPECT_EQ(wrong.status, wrong.out.find("DAMAGED") == std::string::npos ? 4 : 8) << wrong.out;
}

}  // namespace
