/* test_seek.cpp -- pyx_reader_seek in entries of several MiB that real tools
 * write at test time: Info-ZIP `zip -6` (Deflate) and 7-Zip `-mm=Deflate64`,
 * both resumed at access points, and `zip -0` (stored, moved to directly).  Every seek is checked
 * against the bytes read straight through: a table of named offsets (backwards, to the end, past
 * it), then a seeded loop of random ones.  A row whose tool is missing skips; .ci/deps installs
 * them. */
#include "pyx_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/seams.h"
#include "support/zip64.h"

namespace fs = std::filesystem;

namespace {

using namespace pyxtest;

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool onPath(const std::string &tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

/* The file the tools compress: 6 MiB of text and random runs, so blocks
 * differ in kind and size; made once per run, in a directory removed at exit. */
struct WorkDir {
    fs::path path;
    std::string content;
    WorkDir() {
        std::string pattern = testing::TempDir() + "pyx-seek-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path = pattern;
        }
        std::mt19937 random(7);
        while (content.size() < 6 * kMiB) {
            content += sampleText(200000 + random() % 100000, random());
            content += randomBytes(random() % 40000, random());
        }
        std::ofstream(path / "data", std::ios::binary) << content;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const WorkDir &work() {
    static WorkDir dir;
    return dir;
}

struct ToolRow {
    const char *name;
    const char *tool;
    const char *command; /* run in the work directory; makes out.zip from data */
    int randomSeeks;     /* fewer for Deflate64: its decoder is ours, slower in Debug builds */
};

const ToolRow toolRows[] = {
    {"ZipDeflate", "zip", "zip -q -6 -X %s.zip data", 300},
    {"SevenZipDeflate64", "7z", "7z a -bd -bso0 -tzip -mm=Deflate64 -mx=5 %s.zip data", 100},
    {"ZipStored", "zip", "zip -q -0 -X %s.zip data", 300},
};

struct ReaderCloser {
    void operator()(pyx_reader *reader) const { pyx_reader_close(reader); }
};
using ReaderPtr = std::unique_ptr<pyx_reader, ReaderCloser>;

class Seeks : public testing::TestWithParam<ToolRow> {
   protected:
    void SetUp() override {
        const ToolRow &row = GetParam();
        if (!onPath(row.tool)) {
            GTEST_SKIP() << row.tool << " is not installed";
        }
        const fs::path zip = work().path / (std::string(row.name) + ".zip");
        char command[256];
        std::snprintf(command, sizeof command, row.command, row.name);
        ASSERT_EQ(std::system(("cd '" + work().path.string() + "' && " + command).c_str()), 0);
        ASSERT_EQ(pyx_open_path(zip.c_str(), 0, &archive_), PYX_OK);
        pyx_reader *reader = nullptr;
        ASSERT_EQ(pyx_reader_open(archive_, 0, 0, &reader), PYX_OK);
        reader_.reset(reader);
    }
    void TearDown() override {
        reader_.reset();
        pyx_close(archive_);
    }

    /* Seeks to offset and reads up to 4 KiB, which must be the content's bytes there. */
    void seekAndCompare(uint64_t offset) {
        const std::string &content = work().content;
        ASSERT_EQ(pyx_reader_seek(reader_.get(), offset), PYX_OK) << offset;
        const uint64_t at = std::min<uint64_t>(offset, content.size());
        ASSERT_EQ(pyx_reader_tell(reader_.get()), at) << offset;
        char buffer[4096];
        const int64_t n = pyx_read(reader_.get(), buffer, sizeof buffer);
        const std::size_t want = std::min<std::size_t>(sizeof buffer, content.size() - at);
        ASSERT_EQ(n, static_cast<int64_t>(want)) << offset;
        ASSERT_EQ(std::string(buffer, n), content.substr(at, want)) << offset;
    }

    pyx_archive *archive_ = nullptr;
    ReaderPtr reader_;
};

TEST_P(Seeks, NamedOffsetsAgreeWithTheStraightRead) {
    const uint64_t size = work().content.size();
    {
        pyx_reader *straight = nullptr;
        ASSERT_EQ(pyx_reader_open(archive_, 0, 0, &straight), PYX_OK);
        std::vector<char> buffer(65536);
        std::string all;
        int64_t n = 0;
        while ((n = pyx_read(straight, buffer.data(), buffer.size())) > 0) {
            all.append(buffer.data(), n);
        }
        EXPECT_EQ(n, 0);
        ASSERT_TRUE(all == work().content) << "the straight read differs from the file";
        pyx_reader_close(straight);
    }
    const uint64_t named[] = {
        5 * kMiB + 777,  /* forward, far, from the start */
        17,              /* backwards, to before the first point */
        3 * kMiB,        /* forward again */
        3 * kMiB - 1,    /* one byte back */
        kMiB,            /* back to about the first point */
        kMiB - 1,        /* just before it */
        size - 1,        /* the last byte */
        2 * kMiB + 4095, /* back from the end */
        0,               /* the start */
        size,            /* the end: nothing to read */
        size + 1,        /* past the end: at the end */
        uint64_t{1} << 40,
        4 * kMiB + 3, /* back after the end */
    };
    for (const uint64_t offset : named) {
        seekAndCompare(offset);
    }
}

TEST_P(Seeks, RandomOffsetsAgreeWithTheStraightRead) {
    const uint64_t size = work().content.size();
    std::mt19937_64 random(20261221);
    for (int i = 0; i < GetParam().randomSeeks; ++i) {
        seekAndCompare(random() % (size + 100));
    }
    /* Read on to the end: no fault, and the verdict is sound. */
    ASSERT_EQ(pyx_reader_seek(reader_.get(), size - 10000), PYX_OK);
    std::vector<char> buffer(65536);
    int64_t n = 0;
    std::string tail;
    while ((n = pyx_read(reader_.get(), buffer.data(), buffer.size())) > 0) {
        tail.append(buffer.data(), n);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tail, work().content.substr(size - 10000));
}

INSTANTIATE_TEST_SUITE_P(Tools, Seeks, testing::ValuesIn(toolRows),
                         [](const testing::TestParamInfo<ToolRow> &info) {
                             return std::string(info.param.name);
                         });

/* The CRC-32 is checked only when the data was decoded in one run from its
 * start: a seek that resumes at an access point ends the check, a seek to 0
 * begins it afresh. */
TEST(SeeksCrc, CheckedOnlyInOneRunFromTheStart) {
    const std::string text = sampleText(3 * kMiB, 9);
    Zip64Entry e = zip64Entry("e", text, 8);
    e.crc = crc32Of(text) ^ 1;
    Zip64Archive a;
    a.entries = {e};
    const std::string bytes = buildZip64(a).bytes;
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    pyx_reader *reader = nullptr;
    ASSERT_EQ(pyx_reader_open(archive, 0, 0, &reader), PYX_OK);
    std::vector<char> buffer(65536);
    auto readToEnd = [&] {
        int64_t n = 0;
        while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
        }
        return n;
    };
    /* Forward from the start to 2.5 MiB, taking points, then back past one. */
    ASSERT_EQ(pyx_reader_seek(reader, 2 * kMiB + kMiB / 2), PYX_OK);
    ASSERT_EQ(pyx_reader_seek(reader, 2 * kMiB + 100), PYX_OK);
    EXPECT_EQ(readToEnd(), 0) << "resumed at a point: no check";
    ASSERT_EQ(pyx_reader_seek(reader, 0), PYX_OK);
    EXPECT_EQ(readToEnd(), PYX_E_CRC_MISMATCH);
    EXPECT_EQ(pyx_reader_close(reader), PYX_E_CRC_MISMATCH);
    pyx_close(archive);
}

/* Every allocation a seek makes (the point table, each window, the resumed
 * decoder) may fail: the answer is then PYX_E_NO_MEMORY or, for a point
 * that could not be kept, a seek that decodes further; never a fault. */
TEST(SeeksAllocation, FailsAtEveryCount) {
    const std::string text = sampleText(3 * kMiB, 10);
    Zip64Archive a;
    a.entries = {zip64Entry("e", text, 8)};
    const std::string bytes = buildZip64(a).bytes;
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    bool succeeded = false;
    for (long limit = 0; limit < 200 && !succeeded; ++limit) {
        pyx_reader *reader = nullptr;
        ASSERT_EQ(pyx_reader_open(archive, 0, 0, &reader), PYX_OK);
        int results[3] = {};
        char buffer[4096];
        int64_t n = 0;
        {
            AllocationLimit allocations(limit);
            results[0] = pyx_reader_seek(reader, 2 * kMiB + kMiB / 2);
            results[1] = pyx_reader_seek(reader, kMiB + 12345);
            n = pyx_read(reader, buffer, sizeof buffer);
            results[2] = n < 0 ? static_cast<int>(n) : PYX_OK;
        }
        for (const int result : results) {
            EXPECT_TRUE(result == PYX_OK || result == PYX_E_NO_MEMORY) << limit << ": " << result;
        }
        if (results[0] == PYX_OK && results[1] == PYX_OK && results[2] == PYX_OK) {
            EXPECT_EQ(std::string(buffer, n), text.substr(kMiB + 12345, sizeof buffer)) << limit;
            succeeded = limit > 0;
        }
        pyx_reader_close(reader);
    }
    EXPECT_TRUE(succeeded);
    pyx_close(archive);
}

}  // namespace
