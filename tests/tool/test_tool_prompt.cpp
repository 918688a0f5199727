// test_tool_prompt.cpp -- pyx extract in a terminal: a file that exists is
// asked about, as unzip asks ([y]es, [n]o, [A]ll, [N]one, [r]ename), when no
// option says what to do.  pyx runs on a pseudo-terminal (forkpty) with the
// answers typed ahead, and a deadline.
#include <poll.h>
#include <pty.h>

#include "tool_fixture.h"

namespace {

using namespace tooltest;

constexpr const char *kPrompt = "? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";

class ToolPrompt : public Tool {
   protected:
    // a.txt, b.txt, c.txt in a.zip; the same names in out/, each "old\n".
    void make() {
        pyxtest::Archive a;
        fs::create_directories(out());
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            a.entries.push_back(file(name, std::string("new ") + name + "\n"));
            spit(out() / name, "old\n");
        }
        write(a);
    }

    // Runs pyx with args on a terminal, types input, and gives what the
    // terminal showed; the child is killed at a 30-second deadline.
    Outcome onTerminal(const std::vector<std::string> &args, const std::string &input) {
        int master = -1;
        const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            if (chdir(in().c_str()) != 0) {
                _exit(126);
            }
            setenv("TZ", "UTC", 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(PYX_TOOL_PATH));
            for (const std::string &a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(PYX_TOOL_PATH, argv.data());
            _exit(127);
        }
        Outcome r;
        if (child < 0) {
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
            return r;
        }
        // Typed ahead: the terminal holds the lines until pyx reads them.
        EXPECT_EQ(::write(master, input.data(), input.size()), ssize_t(input.size()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(child, SIGKILL);
                ADD_FAILURE() << "pyx did not finish; the terminal showed:\n" << r.out;
                break;
            }
            struct pollfd p = {master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                break;  // EIO once the child closed its side
            }
            r.out.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
        ::close(master);
        return r;
    }

    static std::size_t prompts(const std::string &shown) {
        std::size_t n = 0;
        for (std::size_t at = shown.find(kPrompt); at != std::string::npos;
             at = shown.find(kPrompt, at + 1)) {
            ++n;
        }
        return n;
    }
};

struct PromptRow {
    const char *name;
    std::vector<std::string> options;  // before the archive
    const char *input;                 // typed ahead
    std::size_t prompts;               // questions asked
    std::vector<std::string> files;    // out/, each "name=content"
    int status;
};

void PrintTo(const PromptRow &row, std::ostream *os) { *os << row.name; }

class ToolPromptRows : public ToolPrompt, public ::testing::WithParamInterface<PromptRow> {};

TEST_P(ToolPromptRows, AsksAboutEachFileThatExists) {
    const PromptRow &row = GetParam();
    make();
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"a.zip", "-d", out().string()});
    const Outcome r = onTerminal(args, row.input);
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_EQ(prompts(r.out), row.prompts) << r.out;
    std::vector<std::string> files;
    for (const std::string &name : tree(out())) {
        if (name.back() != '/') {
            std::string content = slurp(out() / name);
            content.pop_back();  // its "\n"
            files.push_back(name + "=" + content);
        }
    }
    EXPECT_EQ(files, row.files) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolPromptRows,
    ::testing::Values(
        PromptRow{"YesNoRename",
                  {},
                  "y\nr\nsub/b2.txt\nn\n",
                  3,
                  {"a.txt=new a.txt", "b.txt=old", "c.txt=old", "sub/b2.txt=new b.txt"},
                  0},
        PromptRow{"AllAsksOnce",
                  {},
                  "A\n",
                  1,
                  {"a.txt=new a.txt", "b.txt=new b.txt", "c.txt=new c.txt"},
                  0},
        PromptRow{"NoneAsksOnce", {}, "N\n", 1, {"a.txt=old", "b.txt=old", "c.txt=old"}, 0},
        // An answer that is none of the five is asked again, as is a new name
        // that would leave the target directory.
        PromptRow{"AskedAgain",
                  {},
                  "maybe\nr\n../x.txt\nb2.txt\nN\n",
                  3,
                  {"a.txt=old", "b.txt=old", "b2.txt=new a.txt", "c.txt=old"},
                  0},
        // The end of the input (Ctrl-D) keeps the rest, said once, as for a script.
        PromptRow{"EndOfInput",
                  {},
                  "n\n\x04",
                  2,
                  {"a.txt=old", "b.txt=old", "c.txt=old"},
                  kNotOverwritten},
        // An option that says what to do asks nothing.
        PromptRow{"SkipExisting", {"-n"}, "", 0, {"a.txt=old", "b.txt=old", "c.txt=old"}, 0},
        PromptRow{"Overwrite",
                  {"-o"},
                  "",
                  0,
                  {"a.txt=new a.txt", "b.txt=new b.txt", "c.txt=new c.txt"},
                  0},
        PromptRow{"Update", {"-u"}, "", 0, {"a.txt=old", "b.txt=old", "c.txt=old"}, 0},
        PromptRow{"Freshen", {"--freshen"}, "", 0, {"a.txt=old", "b.txt=old", "c.txt=old"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// With -j the same questions come, one at a time, in directory order.
TEST_F(ToolPrompt, ThreadsAskTheSameQuestions) {
    make();
    const Outcome r =
        onTerminal({"extract", "-j", "4", "a.zip", "-d", out().string()}, "n\ny\nn\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::size_t a = r.out.find("replace a.txt");
    const std::size_t b = r.out.find("replace b.txt");
    const std::size_t c = r.out.find("replace c.txt");
    ASSERT_NE(c, std::string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(slurp(out() / "a.txt"), "old\n");
    EXPECT_EQ(slurp(out() / "b.txt"), "new b.txt\n");
    EXPECT_EQ(slurp(out() / "c.txt"), "old\n");
}

// Standard input not a terminal: no question, the one-line summary and its status.
TEST_F(ToolPrompt, ScriptsGetTheSummary) {
    make();
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, kNotOverwritten);
    EXPECT_EQ(prompts(r.err), 0u) << r.err;
    EXPECT_NE(r.err.find("3 files not overwritten: they exist already"), std::string::npos)
        << r.err;
}

}  // namespace
