// test_tool_extract_many.cpp -- the pyx tool: pyx extract on many small
// files: signals that come while files are being created on every thread
// leave no temporary and no partial file, paths deeper than the directories
// held open land where they belong, and replacing files keeps their modes.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

mode_t processMask() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// Many one-line files over a few directories, each file's content its name.
pyxtest::Archive manySmallFiles(int directories, int perDirectory) {
    pyxtest::Archive a;
    for (int d = 0; d < directories; ++d) {
        for (int f = 0; f < perDirectory; ++f) {
            const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
            a.entries.push_back(file(name, name + "\n", f % 2 == 0 ? 0 : 8));
        }
    }
    return a;
}

struct Storm {
    const char *jobs;
    int firstSignal;
    int secondSignal;  // 0: none; else sent right after the first
    int delayMicros;   // after the first file appears
};

// Printed by its fields, so memcheck reads no padding bytes.
std::ostream &operator<<(std::ostream &os, const Storm &s) {
    return os << "-j " << s.jobs << ", signals " << s.firstSignal << '/' << s.secondSignal
              << ", after " << s.delayMicros << " us";
}

class ExtractSignalStorm : public Tool, public ::testing::WithParamInterface<Storm> {};

// Files are created on the walk's thread and on every worker without a
// change of signal mask: whatever moment the signal comes, and whatever
// thread takes it (a second signal lands on another thread while the first
// is handled), the process ends by the signal, no temporary stays, and every
// file that stands is whole.
TEST_P(ExtractSignalStorm, LeavesNoTemporaryAndNoPartialFile) {
    const Storm storm = GetParam();
    write(manySmallFiles(20, 1500));
    fs::create_directories(out());
    const pid_t child = fork();
    if (child == 0) {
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
        execl(PYX_TOOL_PATH, PYX_TOOL_PATH, "extract", "-q", archive.c_str(), "-d", target.c_str(),
              "-j", storm.jobs, static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    bool started = false;
    for (int i = 0; i < 20000 && !started; ++i) {
        std::error_code ec;
        started = fs::exists(out() / "d0", ec);
        if (!started) {
            usleep(200);
        }
    }
    EXPECT_TRUE(started) << "extraction did not start";
    usleep(static_cast<useconds_t>(storm.delayMicros));
    kill(child, storm.firstSignal);
    if (storm.secondSignal != 0) {
        kill(child, storm.secondSignal);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
        // It finished before the signal came: then everything is there.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(tree(out()).size(), 20u + 20u * 1500u);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(WTERMSIG(status) == storm.firstSignal || WTERMSIG(status) == storm.secondSignal)
            << WTERMSIG(status);
    }
    EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
    for (const std::string &path : tree(out())) {
        if (path.back() != '/') {
            EXPECT_EQ(slurp(out() / path), path + "\n") << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtractSignalStorm,
    ::testing::Values(Storm{"1", SIGINT, 0, 2000}, Storm{"1", SIGTERM, 0, 20000},
                      Storm{"4", SIGINT, 0, 2000}, Storm{"4", SIGTERM, 0, 20000},
                      Storm{"4", SIGTERM, SIGINT, 5000}, Storm{"8", SIGHUP, SIGTERM, 0}),
    [](const auto &info) {
        return std::string("Jobs") + info.param.jobs + "Row" + std::to_string(info.index);
    });

// Paths deeper than the directories the extraction holds open, between
// shallow ones, each file in its own place; and a directory entry after the
// files in it keeps the mode it gives.
TEST_F(Tool, DeepAndShallowPathsInterleavedLandInPlace) {
    std::string deep;
    for (int i = 0; i < 40; ++i) {
        deep += "p" + std::to_string(i) + "/";
    }
    pyxtest::Archive a;
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        const std::string at = i % 2 == 0 ? deep + "x" + std::to_string(i) + ".txt"
                                          : deep.substr(0, 3 * (i + 1)) + "y" + std::to_string(i);
        files.push_back(at);
        a.entries.push_back(file(at, at, 0));
    }
    a.entries.push_back(file(deep.substr(0, 9), "", 0));  // "p0/p1/p2/", after its files
    a.entries.back().externalAttributes = 0040750u << 16;
    write(a);
    for (const char *jobs : {"1", "3"}) {
        fs::remove_all(out());
        const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string(), "-j", jobs}, in());
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &path : files) {
            EXPECT_EQ(slurp(out() / path), path) << path;
        }
        struct stat st;
        ASSERT_EQ(lstat((out() / "p0/p1/p2").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u & ~processMask());
        EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
    }
}

// Replacing every file (-o) gives each the mode its entry asks for, whatever
// the old file's mode was, and never writes through the old file.
TEST_F(Tool, OverwritingGivesTheEntrysModeAndANewFile) {
    pyxtest::Archive a;
    a.entries.push_back(file("ro.txt", "new\n"));
    a.entries.back().externalAttributes = 0100444u << 16;
    a.entries.push_back(file("x.sh", "new\n"));
    a.entries.back().externalAttributes = 0100755u << 16;
    write(a);
    fs::create_directories(out());
    spit(out() / "ro.txt", "old\n");
    spit(out() / "x.sh", "old\n");
    fs::create_hard_link(out() / "x.sh", out() / "other-name");
    chmod((out() / "ro.txt").c_str(), 0600);
    const Outcome r = pyx({"extract", "-q", "-o", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat((out() / "ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u & ~processMask());
    ASSERT_EQ(lstat((out() / "x.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~processMask());
    EXPECT_EQ(slurp(out() / "x.sh"), "new\n");
    EXPECT_EQ(slurp(out() / "other-name"), "old\n");  // a new file took the name
}

}  // namespace
