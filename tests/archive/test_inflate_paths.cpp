/* test_inflate_paths.cpp -- every road a deflated entry of the archive
 * interface takes gives the same bytes and the same verdict: streaming reads
 * and a whole entry read at once, from memory and from a file (ISA-L where
 * built in, else zlib), and a reader that has sought (zlib, taking access
 * points).  A table of streams, sound and damaged, runs over every road;
 * zlib inflating the same bytes is the control.  Streams are zlib's or
 * written bit by bit here, with what each bit field is. */
#include "pyx_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/fixture.h"
#include "support/zip64.h"

namespace {

using namespace pyxtest;

/* ---- A deflate bit writer: fields low bit first, Huffman codes high bit first */

class BitWriter {
   public:
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            put((value >> i) & 1);
        }
    }
    void code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            put((code >> i) & 1);
        }
    }
    std::string done() const { return bytes_; }

   private:
    void put(uint32_t bit) {
        if (used_ == 0) {
            bytes_.push_back('\0');
        }
        bytes_.back() = static_cast<char>(static_cast<unsigned char>(bytes_.back()) | bit << used_);
        used_ = (used_ + 1) % 8;
    }
    std::string bytes_;
    int used_ = 0;
};

/* A final dynamic block whose literal/length code is incomplete: 'A' and the
 * end code get 2-bit codes, so half of the 2-bit codes are unused.  zlib
 * refuses such a set; the block's data is "AAA". */
std::string incompleteCodeSet() {
    BitWriter w;
    w.bits(1, 1);  /* BFINAL */
    w.bits(2, 2);  /* BTYPE: dynamic */
    w.bits(0, 5);  /* HLIT: 257 literal/length codes */
    w.bits(0, 5);  /* HDIST: 1 distance code */
    w.bits(14, 4); /* HCLEN: 18 code length codes */
    /* Code length code lengths in their fixed order 16 17 18 0 8 7 9 6 10 5 11
     * 4 12 3 13 2 14 1: 18 gets 1 bit, 2 and 1 get 2 bits. */
    const int order[] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int length : order) {
        w.bits(length, 3);
    }
    /* Canonical codes: 18 -> 0, 1 -> 10, 2 -> 11. */
    auto zeros = [&w](int run) { /* code 18: 11 to 138 zero lengths */
                                 w.code(0, 1);
                                 w.bits(run - 11, 7);
    };
    zeros(65);    /* literals 0-64 */
    w.code(3, 2); /* 'A' (65): length 2 */
    zeros(138);   /* 66-203 */
    zeros(52);    /* 204-255 */
    w.code(3, 2); /* end of block (256): length 2 */
    w.code(2, 2); /* the one distance code: length 1 */
    /* Literal/length codes: 'A' -> 00, end -> 01. */
    for (int i = 0; i < 3; ++i) {
        w.code(0, 2);
    }
    w.code(1, 2);
    return w.done();
}

/* A final fixed-code block: 'a', then the length symbol 286 (which the
 * fixed code has but no length) with distance 1, then the end.  zlib and
 * ISA-L refuse it; libdeflate reads it as length 258. */
std::string fixedLengthSymbol286() {
    BitWriter w;
    w.bits(1, 1);                /* BFINAL */
    w.bits(1, 2);                /* BTYPE: fixed */
    w.code(0x30 + 'a', 8);       /* literals 0-143: 8 bits from 00110000 */
    w.code(0xc0 + 286 - 280, 8); /* symbols 280-287: 8 bits from 11000000 */
    w.code(0, 5);                /* distance code 0: distance 1 */
    w.code(0, 7);                /* end of block (256): 0000000 */
    return w.done();
}

/* zlib's raw inflate of data, as far as it goes: the control. */
struct Control {
    std::string out;
    bool ended = false;
};
Control inflateControl(const std::string &data) {
    Control c;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return c;
    }
    std::vector<unsigned char> buffer(65536);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&z, Z_NO_FLUSH);
        c.out.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
    }
    c.ended = result == Z_STREAM_END;
    inflateEnd(&z);
    return c;
}

/* ---- The roads ----------------------------------------------------------------- */

/* SeekingAround seeks to the middle, then back to the start, and reads. */
enum class Road { Streaming, WholeFromMemory, WholeFromFile, Seeking, SeekingAround };

const char *roadName(Road road) {
    switch (road) {
        case Road::Streaming:
            return "Streaming";
        case Road::WholeFromMemory:
            return "WholeFromMemory";
        case Road::WholeFromFile:
            return "WholeFromFile";
        case Road::Seeking:
            return "Seeking";
        case Road::SeekingAround:
            return "SeekingAround";
    }
    return "?";
}

struct Outcome {
    std::string delivered;
    int64_t verdict = 0; /* the last read's answer: 0 or a code */
    int close = 0;
};

/* Reads entry 0 of the archive bytes along a road. */
Outcome readAlong(Road road, const std::string &bytes, uint64_t size) {
    Outcome o;
    pyx_archive *archive = nullptr;
    std::string path;
    if (road == Road::WholeFromFile) {
        path = testing::TempDir() + "pyx_paths_" + std::to_string(getpid()) + ".zip";
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(pyx_open_path(path.c_str(), 0, &archive), PYX_OK);
    } else {
        EXPECT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
    }
    pyx_reader *reader = nullptr;
    if (archive == nullptr || pyx_reader_open(archive, 0, 0, &reader) != PYX_OK) {
        ADD_FAILURE() << "no reader";
        pyx_close(archive);
        return o;
    }
    const bool whole = road == Road::WholeFromMemory || road == Road::WholeFromFile;
    if (road == Road::Seeking) {
        EXPECT_EQ(pyx_reader_seek(reader, 0), PYX_OK);
    }
    if (road == Road::SeekingAround && pyx_reader_seek(reader, size / 2) == PYX_OK) {
        EXPECT_EQ(pyx_reader_seek(reader, 0), PYX_OK);
    }
    /* A whole read: room for exactly the recorded size. */
    std::vector<char> buffer(whole ? static_cast<std::size_t>(size) + (size == 0) : 4096);
    for (;;) {
        const int64_t n = pyx_read(reader, buffer.data(), buffer.size());
        if (n <= 0) {
            o.verdict = n;
            break;
        }
        o.delivered.append(buffer.data(), static_cast<std::size_t>(n));
    }
    o.close = pyx_reader_close(reader);
    pyx_close(archive);
    if (!path.empty()) {
        std::remove(path.c_str());
    }
    return o;
}

/* ---- The streams --------------------------------------------------------------- */

const std::string kText = sampleText(300000, 21);

struct StreamRow {
    const char *name;
    std::function<Zip64Entry()> entry;
    int verdict; /* zlib's */
    /* ISA-L decodes this invalid stream to the recorded data: in its builds
     * every road reads it as sound (see pyx_read in pyx_archive.h). */
    bool isalAccepts = false;
};

/* Rows print as their names: the bytes of a row hold padding memcheck
 * would see. */
void PrintTo(const StreamRow &row, std::ostream *os) { *os << row.name; }

Zip64Entry deflated(std::function<void(Zip64Entry &)> change = nullptr) {
    Zip64Entry e = zip64Entry("e", kText, 8);
    e.data = deflateRaw(kText);
    if (change) {
        change(e);
    }
    return e;
}

/* An entry whose data is `data`, recorded with content's CRC and sizes. */
Zip64Entry raw(const std::string &content, const std::string &data) {
    Zip64Entry e = zip64Entry("e", content, 8);
    e.data = data;
    return e;
}

/* One byte of the deflated text changed, at a place drawn from seed. */
Zip64Entry flipped(uint32_t seed) {
    std::string data = deflateRaw(kText);
    std::mt19937 random(seed);
    const std::size_t at = random() % data.size();
    data[at] = static_cast<char>(data[at] ^ (1 + random() % 255));
    return raw(kText, data);
}

const StreamRow streamRows[] = {
    {"Sound", [] { return deflated(); }, PYX_OK},
    {"SoundStoredBlocks",
     [] {
         const std::string r = randomBytes(200000, 4);
         return raw(r, deflateRaw(r));
     },
     PYX_OK},
    {"SoundLevel1", [] { return raw(kText, deflateRaw(kText, 1)); }, PYX_OK},
    {"Empty", [] { return raw("", deflateRaw("")); }, PYX_OK},
    {"CrcMismatch", [] { return deflated([](Zip64Entry &e) { e.crc = crc32Of(kText) ^ 4; }); },
     PYX_E_CRC_MISMATCH},
    {"ShorterThanRecorded",
     [] { return deflated([](Zip64Entry &e) { e.uncompressedSize = kText.size() + 1; }); },
     PYX_E_TRUNCATED},
    {"LongerThanRecorded",
     [] { return deflated([](Zip64Entry &e) { e.uncompressedSize = kText.size() - 1; }); },
     PYX_E_TOO_LONG},
    {"MuchLongerThanRecorded",
     [] { return deflated([](Zip64Entry &e) { e.uncompressedSize = 1000; }); }, PYX_E_TOO_LONG},
    {"TrailingData", [] { return deflated([](Zip64Entry &e) { *e.data += "left over"; }); },
     PYX_E_TRAILING_DATA},
    {"CutShort",
     [] {
         return deflated([](Zip64Entry &e) { e.data = e.data->substr(0, e.data->size() - 10); });
     },
     PYX_E_TRUNCATED},
    {"CutInHalf",
     [] { return deflated([](Zip64Entry &e) { e.data = e.data->substr(0, e.data->size() / 2); }); },
     PYX_E_TRUNCATED},
    /* 0x07: a final block of the reserved type 3. */
    {"ReservedBlockType", [] { return raw(kText, std::string(16, '\x07')); }, PYX_E_DAMAGED},
    /* A stored block whose length and its complement disagree. */
    {"StoredLengthsDisagree",
     [] {
         return raw("abc", std::string("\x01\x03\x00\x00\x00"
                                       "abc",
                                       8));
     },
     PYX_E_DAMAGED},
    {"IncompleteCodeSetDecodingToTheRecordedData", [] { return raw("AAA", incompleteCodeSet()); },
     PYX_E_DAMAGED, true},
    {"IncompleteCodeSetRecordedOtherwise", [] { return raw("AAB", incompleteCodeSet()); },
     PYX_E_DAMAGED},
    {"FixedCodeLengthSymbol286", [] { return raw(std::string(259, 'a'), fixedLengthSymbol286()); },
     PYX_E_DAMAGED},
    /* One changed byte anywhere: whatever zlib makes of it (the control). */
    {"FlippedByte1", [] { return flipped(1); }, 1},
    {"FlippedByte2", [] { return flipped(2); }, 1},
    {"FlippedByte3", [] { return flipped(3); }, 1},
    {"FlippedByte4", [] { return flipped(4); }, 1},
    {"FlippedByte5", [] { return flipped(5); }, 1},
    {"FlippedByte6", [] { return flipped(6); }, 1},
};
constexpr int kFromSeekingRoad = 1; /* the verdict is the seeking road's (zlib) */

class InflatePaths : public testing::TestWithParam<StreamRow> {};

TEST_P(InflatePaths, EveryRoadGivesTheSameBytesAndVerdict) {
    const StreamRow &row = GetParam();
    const Zip64Entry entry = row.entry();
    Zip64Archive archive;
    archive.entries = {entry};
    const std::string bytes = buildZip64(archive).bytes;
    const uint64_t size =
        entry.uncompressedSize.has_value() ? *entry.uncompressedSize : entry.content.size();
    const Control control = inflateControl(*entry.data);

    const Outcome reference = readAlong(Road::Seeking, bytes, size);
    int expected =
        row.verdict == kFromSeekingRoad ? static_cast<int>(reference.verdict) : row.verdict;
    if (row.verdict == kFromSeekingRoad) {
        EXPECT_NE(expected, PYX_OK) << "a changed byte goes unnoticed";
    }
#ifdef PYX_WITH_ISAL
    if (row.isalAccepts) {
        expected = PYX_OK;
    }
#endif
    for (const Road road : {Road::Streaming, Road::WholeFromMemory, Road::WholeFromFile,
                            Road::Seeking, Road::SeekingAround}) {
        SCOPED_TRACE(roadName(road));
        const Outcome o = readAlong(road, bytes, size);
        EXPECT_EQ(o.verdict, expected);
        EXPECT_EQ(o.close, expected);
        if (expected == PYX_OK) {
            EXPECT_EQ(o.delivered, entry.content);
            if (!row.isalAccepts) {
                EXPECT_EQ(o.delivered, control.out);
            }
        } else if (!row.isalAccepts) {
            /* What was delivered before the verdict is what zlib decodes. */
            EXPECT_EQ(o.delivered, control.out.substr(0, o.delivered.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, InflatePaths, testing::ValuesIn(streamRows),
                         [](const testing::TestParamInfo<StreamRow> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

using namespace pyxtest;

/* text deflated as blocks that are not final, flushed to a byte boundary,
 * so that another block can follow. */
std::string deflateUnfinished(const std::string &text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

/* The incomplete code set last, after 2.5 MiB of sound blocks: a reader
 * that resumed at an access point (zlib's, one per MiB) meets it there, and
 * reads on as ISA-L does; a read from the start gives the verdict every
 * road gives. */
TEST(InflatePathsAfterAccessPoints, AResumedReaderReadsTheLastBlockAsEveryRoadDoes) {
    const std::string prefix = sampleText(5u << 19, 3);
    const std::string content = prefix + "AAA";
    for (const bool crcRight : {true, false}) {
        SCOPED_TRACE(crcRight ? "recorded CRC" : "another CRC");
        Zip64Entry e = raw(content, deflateUnfinished(prefix) + incompleteCodeSet());
        if (!crcRight) {
            e.crc = crc32Of(content) ^ 1;
        }
        Zip64Archive zip;
        zip.entries = {e};
        const std::string bytes = buildZip64(zip).bytes;
        pyx_archive *archive = nullptr;
        ASSERT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
        pyx_reader *reader = nullptr;
        ASSERT_EQ(pyx_reader_open(archive, 0, 0, &reader), PYX_OK);
        const uint64_t middle = 3u << 19;
        const int seekToTheEnd = pyx_reader_seek(reader, content.size() - 1);
        const int seekBack = pyx_reader_seek(reader, middle);
        std::string rest;
        std::vector<char> buffer(65536);
        int64_t n = 0;
        while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
            rest.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const int afterResume = static_cast<int>(n);
        const int verifiedAfterResume = pyx_reader_verified(reader);
        const int seekToTheStart = pyx_reader_seek(reader, 0);
        while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
        }
        const int fromTheStart = static_cast<int>(n);
        pyx_reader_close(reader);
        pyx_close(archive);
#ifdef PYX_WITH_ISAL
        EXPECT_EQ(seekToTheEnd, PYX_OK);
        EXPECT_EQ(seekBack, PYX_OK);
        EXPECT_EQ(rest, content.substr(middle));
        /* Resumed at a point, the reader checks the sizes, not the CRC-32. */
        EXPECT_EQ(afterResume, PYX_OK);
        EXPECT_EQ(verifiedAfterResume, 0);
        EXPECT_EQ(seekToTheStart, PYX_OK);
        EXPECT_EQ(fromTheStart, crcRight ? PYX_OK : PYX_E_DAMAGED);
#else
        EXPECT_EQ(seekToTheEnd, PYX_E_DAMAGED);
        EXPECT_EQ(seekBack, PYX_E_DAMAGED);
        EXPECT_EQ(afterResume, PYX_E_DAMAGED);
        EXPECT_EQ(verifiedAfterResume, 0);
        EXPECT_EQ(seekToTheStart, PYX_E_DAMAGED);
        EXPECT_EQ(fromTheStart, PYX_E_DAMAGED);
#endif
    }
}

}  // namespace
