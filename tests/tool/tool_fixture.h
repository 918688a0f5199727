// tool_fixture.h -- what the tests of the pyx tool share: running the binary
// with its output captured (Tool::pyx, Tool::exec), an archive written into
// the test's own directory (Tool::write), and reading back what it wrote.
#ifndef PYX_TESTS_TOOL_FIXTURE_H
#define PYX_TESTS_TOOL_FIXTURE_H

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

namespace tooltest {

// pyx's exit statuses, as pyx(1) lists them; with several problems the
// highest is the one given.
enum Status : int {
    kProblem = 1,  // an entry refused or not written, for another reason
    kUsage = 2,
    kCannotOpen = 3,
    kPassword = 4,
    kNotOverwritten = 5,
    kNoMatch = 6,
    kUnsupported = 7,
    kDamaged = 8,
};

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    long peakKiB = 0;  // the child's peak resident memory
};

inline std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spit(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every path under root, relative and sorted, hidden ones included; a
// directory shows with a trailing slash.
inline std::vector<std::string> tree(const fs::path &root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) {
        return found;
    }
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        // Lexically: fs::relative would resolve a link to where it leads.
        std::string relative = item.path().lexically_relative(root).string();
        if (item.is_directory() && !item.is_symlink()) {
            relative += '/';
        }
        found.push_back(relative);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// An entry of the fixture builder, deflated unless said otherwise.
inline pyxtest::Entry file(std::string name, std::string content, uint32_t method = 8) {
    return pyxtest::entry(std::move(name), std::move(content), method);
}

class Tool : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "pyx-tool-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "io");
        fs::create_directories(in());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path in() const { return root_ / "in"; }    // archives
    fs::path out() const { return root_ / "out"; }  // extraction target

    // Writes the archive into in/ and returns its path.
    std::string write(const pyxtest::Archive &archive, const std::string &name = "a.zip") {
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
        const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const Outcome r = exec(python, {"-c", script}, in());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Outcome exec(const std::string &program, const std::vector<std::string> &args,
                 const fs::path &cwd) {
        const fs::path outPath = root_ / "io" / "stdout";
        const fs::path errPath = root_ / "io" / "stderr";
        const pid_t child = fork();
        if (child == 0) {
            const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int n = open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || n < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(n, 0) < 0 ||
                (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
                _exit(126);
            }
            setenv("TZ", tz_.c_str(), 1);
            alarm(120);  // a command that blocks dies, and fails its test
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program.c_str()));
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp(program.c_str(), argv.data());
            _exit(127);
        }
        Outcome r;
        int status = 0;
        struct rusage usage {};
        if (child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
        r.peakKiB = usage.ru_maxrss;
        r.out = slurp(outPath);
        r.err = slurp(errPath);
        return r;
    }

    fs::path root_;
    std::string tz_ = "UTC";  // the TZ of the commands run
};

// The temporary files pyx left under root, relative to it.  Files may come
// and go while it looks (it polls a running extraction): nothing here throws.
inline std::vector<std::string> temporaries(const fs::path &root) {
    std::vector<std::string> found;
    std::error_code ec;
    const std::string prefix = root.string() + "/";
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->path().filename().string().rfind(".pyx-", 0) == 0 && path.rfind(prefix, 0) == 0) {
            found.push_back(path.substr(prefix.size()));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace tooltest

#endif
