// test_tool_memory.cpp -- the pyx tool: --memory-limit, the budget every
// thread's decoders share: a stream needing more is refused with what it
// needs, a raised limit reads it, and under -j entries that do not fit side
// by side are still read.
#include "tool_fixture.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace tooltest;

// An LZMA entry of 4 MiB, as Python's zipfile writes it (an 8 MiB
// dictionary, used as far as the entry's size).
class ToolMemory : public Tool {
   protected:
    void SetUp() override {
        Tool::SetUp();
        python(
            "import zipfile\n"
            "data = bytes(range(256)) * (1 << 14)\n"
            "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
            "    z.writestr('big.txt', data)\n");
    }
};

struct LimitCase {
    const char *name;
    std::vector<std::string> args;  // before the archive
    int status;
    const char *words;  // on standard output or error, "" for none
};

const char kRefused[] =
    "refused: needs 4.0 MiB of memory to decode (its dictionary or window), over the "
    "memory limit of 2 MiB (--memory-limit raises it)";

const LimitCase kLimitCases[] = {
    {"TestUnderTheDefault", {"test"}, 0, "all OK"},
    {"TestOver2M", {"test", "--memory-limit", "2M"}, 7, kRefused},
    {"TestUnder8M", {"test", "--memory-limit", "8m"}, 0, "all OK"},
    {"TestOverInBytes", {"test", "--memory-limit", "2097152"}, 7, kRefused},
    {"CatOver2M", {"cat", "--memory-limit", "2M"}, 7, kRefused},
    {"ExtractOver2M", {"extract", "-d", "../out", "--memory-limit", "2M"}, 7, kRefused},
    {"ExtractUnder1G", {"extract", "-d", "../out", "--memory-limit", "1G"}, 0, "extracted"},
};

class ToolMemoryLimits : public ToolMemory, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ToolMemoryLimits, RefuseWhatNeedsMoreAndSaySo) {
    const LimitCase &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("a.zip");
    if (args.front() == "cat") {
        args.push_back("big.txt");
    }
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.out + r.err).find(c.words), std::string::npos) << r.out << r.err;
    if (args.front() == "extract") {
        EXPECT_EQ(fs::exists(out() / "big.txt"), c.status == 0) << "nothing written when refused";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolMemoryLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolMemory, SizesThatAreNoneAreUsageErrors) {
    for (const char *size : {"", "1x", "M", "12MB", "0", "512K", "-1", "99999999999999999999"}) {
        const Outcome r = pyx({"test", "--memory-limit", size, "a.zip"}, in());
        EXPECT_EQ(r.status, 2) << size;
        EXPECT_NE(r.err.find("--memory-limit takes a size of at least 1M"), std::string::npos)
            << size << ": " << r.err;
    }
}

// A Zstandard frame of one raw block, its window 2^windowLog bytes.
std::string zstdFrame(const std::string &content, unsigned windowLog) {
    std::string frame = pyxtest::le32(0xFD2FB528u);
    frame += '\0';
    frame += static_cast<char>((windowLog - 10) << 3);
    frame += pyxtest::le32(1u | (static_cast<uint32_t>(content.size()) << 3)).substr(0, 3);
    return frame + content;
}

TEST_F(Tool, ThreadsThatDoNotFitSideBySideStillReadEveryEntry) {
    // Eight entries of 16 MiB windows; two fit under 40M at once.
    pyxtest::Archive a;
    for (int i = 0; i < 8; ++i) {
        const std::string content = pyxtest::sampleText(20000, static_cast<uint32_t>(i + 1));
        pyxtest::Entry e = file("e" + std::to_string(i), content, 93);
        e.data = zstdFrame(content, 24);
        a.entries.push_back(e);
    }
    write(a);
    const Outcome unlimited = pyx({"test", "-j", "8", "a.zip"}, in());
    if (unlimited.out.find("UNSUPPORTED") != std::string::npos) {
        GTEST_SKIP() << "this build has no Zstandard decoder";
    }
    const std::vector<std::string> limited = {"-q", "-j", "8", "--memory-limit", "40M", "a.zip"};
    std::vector<std::string> test = {"test"};
    test.insert(test.end(), limited.begin(), limited.end());
    std::vector<std::string> extract = {"extract", "-d", "../out"};
    extract.insert(extract.end(), limited.begin(), limited.end());
    for (const std::vector<std::string> &args : {test, extract}) {
        const Outcome r = pyx(args, in());
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "") << args[0];
    }
    EXPECT_EQ(tree(out()).size(), 8u);
}

}  // namespace
