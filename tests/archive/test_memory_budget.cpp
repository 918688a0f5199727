/* The archive's memory budget: streams whose headers ask for more
 * dictionary or window than the limit leaves are refused as such
 * (PYX_E_MEMORY_LIMIT, with what they asked for), the same streams read
 * under a raised limit, readers on many threads share one budget, and
 * threaded BZip2 takes fewer threads, or none, when the budget is short.
 * The streams come from xz and bzip2 at test time, with their headers'
 * sizes patched; Zstandard frames are written byte by byte. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

/* The ZIP method numbers. */
constexpr uint32_t kBzip2 = 12;
constexpr uint32_t kLzma = 14;
constexpr uint32_t kZstd = 93;
constexpr uint32_t kXz = 95;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

/* What `command` makes of input on its standard input. */
std::string piped(const std::string &command, const std::string &input) {
    TempFile in(input);
    const std::string outPath = std::string(in.path()) + ".out";
    const std::string line = command + " < '" + in.path() + "' > '" + outPath + "'";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    std::ifstream file(outPath, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(outPath.c_str());
    return out;
}

/* An LZMA entry's data (method 14) whose header claims `dictionary`: xz's
 * .lzma stream (13 bytes of header, then the raw stream with its end
 * marker, as the size is unknown on a pipe) in the ZIP form. */
std::string lzmaData(const std::string &content, uint32_t dictionary) {
    const std::string lzma = piped("xz --format=lzma --lzma1=preset=0,dict=64KiB -c", content);
    EXPECT_GT(lzma.size(), 13u);
    return std::string("\x09\x14", 2) + le16(5) + lzma.substr(0, 1) + le32(dictionary) +
           lzma.substr(13);
}

/* An XZ entry's data (method 95) whose block header names LZMA2 dictionary
 * code `code` (2 or 3 times a power of two: 26 is 32 MiB, 38 is 2 GiB),
 * its CRC-32 made again. */
std::string xzData(const std::string &content, unsigned code) {
    std::string xz = piped("xz --format=xz --check=crc32 --lzma2=preset=0,dict=64KiB -c", content);
    EXPECT_GT(xz.size(), 24u);
    const std::size_t block = 12;
    const std::size_t size = (static_cast<unsigned char>(xz[block]) + 1u) * 4;
    const auto flags = static_cast<unsigned char>(xz[block + 1]);
    std::size_t at = block + 2;
    for (int field = 0; field < 2; ++field) {
        if ((flags & (0x40u << field)) != 0) {
            while ((static_cast<unsigned char>(xz[at++]) & 0x80u) != 0) {
            }
        }
    }
    EXPECT_EQ(xz[at], 0x21);  /* LZMA2 */
    EXPECT_EQ(xz[at + 1], 1); /* one byte of properties */
    xz[at + 2] = static_cast<char>(code);
    xz.replace(block + size - 4, 4, le32(crc32Of(xz.substr(block, size - 4))));
    return xz;
}

/* A Zstandard frame (method 93) of one raw block holding content, whose
 * header asks for a window of 2^windowLog bytes and gives no content size. */
std::string zstdData(const std::string &content, unsigned windowLog) {
    std::string frame = le32(0xFD2FB528u);
    frame += '\0';                                     /* no content size, no checksum */
    frame += static_cast<char>((windowLog - 10) << 3); /* the window's exponent */
    const uint32_t header = 1u | (static_cast<uint32_t>(content.size()) << 3); /* last, raw */
    frame += le32(header).substr(0, 3);
    return frame + content;
}

/* A one-entry archive; `recorded`, when not 0, is the uncompressed size both
 * headers give instead of the content's. */
std::string archiveOf(uint32_t method, const std::string &content, const std::string &data,
                      uint32_t flags = 0, uint32_t recorded = 0) {
    Archive a;
    Entry e = entry("data", content, method);
    e.data = data;
    e.flags = flags;
    if (recorded != 0) {
        e.local.uncompressedSize = recorded;
        e.central.uncompressedSize = recorded;
    }
    a.entries.push_back(e);
    return pyxtest::build(a).bytes;
}

/* Reads the entry whole under `limit` (0: the default one). */
struct Outcome {
    int open = PYX_OK;
    int64_t last = 0;
    std::string data;
    uint64_t needed = 0;
    pyx_memory_use use{};
};

Outcome readUnder(const std::string &bytes, uint64_t limit, uint32_t flags = 0) {
    Outcome o;
    MemoryArchive archive = openBytes(bytes);
    EXPECT_TRUE(archive);
    if (limit != 0) {
        EXPECT_EQ(pyx_set_memory_limit(archive.get(), limit), PYX_OK);
    }
    {
        ReaderPtr reader = openReader(archive.get(), 0, flags, &o.open);
        if (reader) {
            o.data = readAll(reader.get(), 65536, &o.last);
            o.needed = pyx_reader_memory_needed(reader.get());
        }
    }
    EXPECT_EQ(pyx_get_memory_use(archive.get(), &o.use), PYX_OK);
    return o;
}

bool unsupported(const Outcome &o) { return o.open == PYX_E_UNSUPPORTED_METHOD; }

/* ---- Headers that ask ------------------------------------------------------ */

struct Claim {
    const char *name;
    uint32_t method;
    std::string (*data)(const std::string &content);
    uint32_t flags;
    uint32_t recorded;  /* the size the headers give, 0: the content's */
    uint64_t limit;     /* 0: the default */
    int64_t verdict;    /* 0: read whole and sound */
    uint64_t leastNeed; /* refused: what it must say it needed, at least */
};

const std::string &claimContent() {
    static const std::string content = sampleText(4 * MiB, 7);
    return content;
}

std::string lzmaAsking4GiB(const std::string &c) { return lzmaData(c, 0xFFFFFFFFu); }
std::string xzAsking32MiB(const std::string &c) { return xzData(c, 26); }
std::string xzAsking2GiB(const std::string &c) { return xzData(c, 38); }
std::string zstdAsking64MiB(const std::string &c) { return zstdData(c.substr(0, 100000), 26); }
std::string zstdAsking256MiB(const std::string &c) { return zstdData(c.substr(0, 100000), 28); }
std::string zstdAsking1GiB(const std::string &c) { return zstdData(c.substr(0, 100000), 30); }

const Claim kClaims[] = {
    /* The dictionary is cut to the entry's 4 MiB, which the limit decides. */
    {"LzmaOverALimitOf2MiB", kLzma, lzmaAsking4GiB, 2, 0, 2 * MiB, PYX_E_MEMORY_LIMIT, 4 * MiB},
    {"LzmaUnderALimitOf8MiB", kLzma, lzmaAsking4GiB, 2, 0, 8 * MiB, 0, 0},
    /* An entry recorded as 1 GiB: its dictionary passes the default. */
    {"LzmaOf1GiBOverTheDefault", kLzma, lzmaAsking4GiB, 2, 1u << 30, 0, PYX_E_MEMORY_LIMIT, GiB},
    {"XzOverALimitOf16MiB", kXz, xzAsking32MiB, 0, 0, 16 * MiB, PYX_E_MEMORY_LIMIT, 32 * MiB},
    {"XzUnderALimitOf64MiB", kXz, xzAsking32MiB, 0, 0, 64 * MiB, 0, 0},
    {"XzOf2GiBOverTheDefault", kXz, xzAsking2GiB, 0, 0, 0, PYX_E_MEMORY_LIMIT, 2 * GiB},
    {"ZstdOverALimitOf16MiB", kZstd, zstdAsking64MiB, 0, 0, 16 * MiB, PYX_E_MEMORY_LIMIT, 64 * MiB},
    {"ZstdUnderALimitOf128MiB", kZstd, zstdAsking64MiB, 0, 0, 128 * MiB, 0, 0},
    /* The budget, not a fixed cap of the library's, decides. */
    {"Zstd256MiBUnderTheDefault", kZstd, zstdAsking256MiB, 0, 0, 0, 0, 0},
    {"Zstd1GiBOverTheDefault", kZstd, zstdAsking1GiB, 0, 0, 0, PYX_E_MEMORY_LIMIT, GiB},
};

class HeaderClaims : public ::testing::TestWithParam<Claim> {};

TEST_P(HeaderClaims, AreRefusedOverTheLimitAndReadUnderIt) {
    const Claim &c = GetParam();
    const bool zstd = c.method == kZstd;
    const std::string content = zstd ? claimContent().substr(0, 100000) : claimContent();
    const std::string bytes =
        archiveOf(c.method, content, c.data(claimContent()), c.flags, c.recorded);
    const Outcome o = readUnder(bytes, c.limit);
    if (unsupported(o)) {
        GTEST_SKIP() << "this build has no decoder for method " << c.method;
    }
    ASSERT_EQ(o.open, PYX_OK);
    const uint64_t limit = c.limit != 0 ? c.limit : PYX_DEFAULT_MEMORY_LIMIT;
    EXPECT_EQ(o.use.limit, limit);
    EXPECT_EQ(o.last, c.verdict);
    EXPECT_LE(o.use.peak, limit);
    EXPECT_EQ(o.use.in_use, 0u) << "every byte taken is given back";
    if (c.verdict == 0) {
        EXPECT_TRUE(o.data == content);
        EXPECT_EQ(o.needed, 0u);
    } else {
        EXPECT_TRUE(o.data.empty());
        EXPECT_GE(o.needed, c.leastNeed);
        EXPECT_GT(o.needed, limit);
        EXPECT_LT(o.needed, c.leastNeed + c.leastNeed / 4) << "what it asked, not more";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HeaderClaims, ::testing::ValuesIn(kClaims),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- BZip2 on threads -------------------------------------------------------- */

struct Bzip2Budget {
    const char *name;
    uint64_t limit;
    int64_t verdict;
};

const Bzip2Budget kBzip2Budgets[] = {
    /* libbz2's tables at level 9 alone are 3.6 MB. */
    {"TooSmallForOneStream", 2 * MiB, PYX_E_MEMORY_LIMIT},
    /* Room for the sequential stream only. */
    {"SequentialOnly", 8 * MiB, 0},
    {"AFewThreads", 48 * MiB, 0},
    {"TheDefault", 0, 0},
};

class Bzip2Threads : public ::testing::TestWithParam<Bzip2Budget> {};

TEST_P(Bzip2Threads, KeepWithinTheBudgetAndGiveTheSameBytes) {
    const Bzip2Budget &b = GetParam();
    static const std::string content = sampleText(6 * MiB, 3);
    static const std::string data = piped("bzip2 -9 -c", content);
    const std::string bytes = archiveOf(kBzip2, content, data);
    const Outcome o = readUnder(bytes, b.limit, PYX_READER_THREADS);
    if (unsupported(o)) {
        GTEST_SKIP() << "this build has no BZip2 decoder";
    }
    ASSERT_EQ(o.open, PYX_OK);
    const uint64_t limit = b.limit != 0 ? b.limit : PYX_DEFAULT_MEMORY_LIMIT;
    EXPECT_EQ(o.last, b.verdict);
    EXPECT_LE(o.use.peak, limit);
    EXPECT_EQ(o.use.in_use, 0u);
    if (b.verdict == 0) {
        EXPECT_TRUE(o.data == content);
    } else {
        EXPECT_GT(o.needed, limit);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Bzip2Threads, ::testing::ValuesIn(kBzip2Budgets),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- One budget for every reader ----------------------------------------------- */

/* Two entries whose frames each ask for a 32 MiB window. */
std::string twoWindows(const std::string &content) {
    Archive a;
    for (const char *name : {"a", "b"}) {
        Entry e = entry(name, content, kZstd);
        e.data = zstdData(content, 25);
        a.entries.push_back(e);
    }
    return pyxtest::build(a).bytes;
}

TEST(MemoryBudget, IsSharedByTheReadersOfAnArchive) {
    const std::string content = sampleText(50000, 2);
    MemoryArchive archive = openBytes(twoWindows(content));
    ASSERT_EQ(pyx_set_memory_limit(archive.get(), 48 * MiB), PYX_OK);
    int open = 0;
    ReaderPtr first = openReader(archive.get(), 0, 0, &open);
    if (open == PYX_E_UNSUPPORTED_METHOD) {
        GTEST_SKIP() << "this build has no Zstandard decoder";
    }
    char byte = 0;
    ASSERT_EQ(pyx_read(first.get(), &byte, 1), 1);
    pyx_memory_use use{};
    ASSERT_EQ(pyx_get_memory_use(archive.get(), &use), PYX_OK);
    EXPECT_GE(use.in_use, 32 * MiB);

    /* The second would fit alone, but not beside the first. */
    ReaderPtr second = openReader(archive.get(), 1);
    EXPECT_EQ(pyx_read(second.get(), &byte, 1), PYX_E_MEMORY_LIMIT);
    EXPECT_GE(pyx_reader_memory_needed(second.get()), 32 * MiB);
    EXPECT_LE(pyx_reader_memory_needed(second.get()), 48 * MiB);

    first.reset();
    ASSERT_EQ(pyx_get_memory_use(archive.get(), &use), PYX_OK);
    EXPECT_LE(use.in_use, 1 * MiB) << "the second one's small state at most";
    second.reset();
    ReaderPtr third = openReader(archive.get(), 1);
    int64_t last = -1;
    EXPECT_TRUE(readAll(third.get(), 4096, &last) == content);
    EXPECT_EQ(last, 0);
}

TEST(MemoryBudget, AWaitingReaderReadsOnceTheOtherGivesItBack) {
    const std::string content = sampleText(50000, 4);
    MemoryArchive archive = openBytes(twoWindows(content));
    ASSERT_EQ(pyx_set_memory_limit(archive.get(), 48 * MiB), PYX_OK);
    int open = 0;
    ReaderPtr first = openReader(archive.get(), 0, 0, &open);
    if (open == PYX_E_UNSUPPORTED_METHOD) {
        GTEST_SKIP() << "this build has no Zstandard decoder";
    }
    char byte = 0;
    ASSERT_EQ(pyx_read(first.get(), &byte, 1), 1);
    ReaderPtr second = openReader(archive.get(), 1, PYX_READER_WAIT_FOR_MEMORY, &open);
    ASSERT_EQ(open, PYX_OK);
    std::string got;
    int64_t last = -1;
    std::thread waiter([&] { got = readAll(second.get(), 4096, &last); });
    first.reset(); /* whether the waiter waits already or not: it reads */
    waiter.join();
    EXPECT_TRUE(got == content);
    EXPECT_EQ(last, 0);
}

TEST(MemoryBudget, AWaitingReaderAloneIsRefusedAtOnce) {
    /* Nobody else holds memory: waiting would be for ever. */
    const std::string content = sampleText(50000, 5);
    const Outcome o = readUnder(archiveOf(kZstd, content, zstdData(content, 26)), 16 * MiB,
                                PYX_READER_WAIT_FOR_MEMORY);
    if (unsupported(o)) {
        GTEST_SKIP() << "this build has no Zstandard decoder";
    }
    EXPECT_EQ(o.last, PYX_E_MEMORY_LIMIT);
}

TEST(MemoryBudget, ThreadsTogetherStayUnderTheLimit) {
    const std::string content = sampleText(50000, 6);
    Archive a;
    constexpr int kEntries = 8;
    for (int i = 0; i < kEntries; ++i) {
        Entry e = entry("e" + std::to_string(i), content, kZstd);
        e.data = zstdData(content, 24); /* 16 MiB each: four fit */
        a.entries.push_back(e);
    }
    MemoryArchive archive = openBytes(pyxtest::build(a).bytes);
    ASSERT_EQ(pyx_set_memory_limit(archive.get(), 64 * MiB), PYX_OK);
    std::atomic<int> sound{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::atomic<bool> skip{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEntries; ++i) {
        threads.emplace_back([&, i] {
            int open = 0;
            ReaderPtr reader = openReader(archive.get(), static_cast<uint64_t>(i), 0, &open);
            if (open == PYX_E_UNSUPPORTED_METHOD) {
                skip = true;
                return;
            }
            int64_t last = -1;
            const std::string got = readAll(reader.get(), 4096, &last);
            if (last == 0 && got == content) {
                ++sound;
            } else if (last == PYX_E_MEMORY_LIMIT &&
                       pyx_reader_memory_needed(reader.get()) <= 64 * MiB) {
                ++refused;
            } else {
                ++other;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    if (skip) {
        GTEST_SKIP() << "this build has no Zstandard decoder";
    }
    pyx_memory_use use{};
    ASSERT_EQ(pyx_get_memory_use(archive.get(), &use), PYX_OK);
    EXPECT_LE(use.peak, 64 * MiB);
    EXPECT_EQ(use.in_use, 0u);
    EXPECT_GE(sound.load(), 1);
    EXPECT_EQ(sound + refused, kEntries);
    EXPECT_EQ(other.load(), 0);
}

TEST(MemoryBudget, TheForwardReaderKeepsTheDefaultLimit) {
    const std::string content = claimContent();
    const std::string bytes = archiveOf(kLzma, content, lzmaAsking4GiB(content), 2, 1u << 30);
    pyx_forward *forward = nullptr;
    ASSERT_EQ(pyx_forward_open_memory(bytes.data(), bytes.size(), 0, &forward), PYX_OK);
    pyx_forward_entry entry{};
    ASSERT_EQ(pyx_forward_next(forward, &entry), PYX_OK);
    char buffer[4096];
    const int64_t got = pyx_forward_read(forward, buffer, sizeof buffer);
    pyx_forward_close(forward);
    if (got == PYX_E_UNSUPPORTED_METHOD) {
        GTEST_SKIP() << "this build has no LZMA decoder";
    }
    EXPECT_EQ(got, PYX_E_MEMORY_LIMIT) << "an LZMA entry of 1 GiB: its dictionary passes 512 MiB";
}

TEST(MemoryBudget, RefusesANullArchive) {
    EXPECT_EQ(pyx_set_memory_limit(nullptr, MiB), PYX_E_INVALID_ARGUMENT);
    pyx_memory_use use{};
    EXPECT_EQ(pyx_get_memory_use(nullptr, &use), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_memory_needed(nullptr), 0u);
}

}  // namespace
