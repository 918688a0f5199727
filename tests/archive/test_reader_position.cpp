/* test_reader_position.cpp -- pyx_reader_seek_from (an offset from the
 * start, the reader's offset or the data's end, negative results refused)
 * and pyx_reader_verified (whether the end was checked over every byte),
 * through pyx_archive.h and pyx.hpp's Reader, on stored and deflated
 * entries built here. */
#include "pyx_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pyx.hpp"
#include "support/fixture.h"
#include "support/zip64.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace pyxtest;

// Long enough that readRest needs several 1000-byte reads, and shorter than 5000, the offset
// StartPastTheEnd uses to overshoot.
const std::string kContent = sampleText(3000, 7);

/* An archive of one entry holding content, stored (0) or deflated (8). */
std::string oneEntry(uint32_t method, const std::string &content, bool wrongCrc = false) {
    Zip64Entry e = zip64Entry("e", content, method);
    if (method == 8) {
        // Sets the compressed bytes explicitly, so a test of a raw reader can call deflateRaw on
        // the same content and know what to expect.
        e.data = deflateRaw(content);
    }
    if (wrongCrc) {
        // Flipping the lowest bit gives a value that differs from the true CRC-32 whatever the
        // content is.
        e.crc = crc32Of(content) ^ 1;
    }
    Zip64Archive archive;
    archive.entries = {e};
    return buildZip64(archive).bytes;
}

// Opens entry 0 of an in-memory archive and closes both handles at scope end. The constructor can
// only use EXPECT, as ASSERT returns from a void function, so tests check reader for null before
// using it.
struct Opened {
    pyx_archive *archive = nullptr;
    pyx_reader *reader = nullptr;
    Opened(const std::string &bytes, uint32_t flags = 0) {
        EXPECT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &archive), PYX_OK);
        EXPECT_EQ(pyx_reader_open(archive, 0, flags, &reader), PYX_OK);
    }
    ~Opened() {
        // The reader goes first, while the archive it was opened from is still there.
        pyx_reader_close(reader);
        pyx_close(archive);
    }
};

/* The rest of the data from the reader's offset; the last read's answer in *verdict. */
std::string readRest(pyx_reader *reader, int64_t *verdict = nullptr) {
    std::string out;
    std::vector<char> buffer(1000);
    int64_t n = 0;
    // Stops at the first answer of zero or less: 0 is a sound end, a negative value is the error
    // code. Bytes delivered before an error are still returned.
    while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (verdict != nullptr) {
        *verdict = n;
    }
    return out;
}

/* ---- pyx_reader_seek_from ------------------------------------------------------ */

struct SeekRow {
    const char *name;
    uint64_t before; /* where the reader stands first */
    int64_t offset;
    // A plain int, so rows can also pass values that are no PYX_SEEK_ constant, such as 3 and -1.
    int whence;
    int result;
    uint64_t after; /* pyx_reader_tell afterwards */
};

// Must stay below kContent and above seekRows: all three are initialised at run time, in the order
// they stand in this file.
const uint64_t kSize = kContent.size();

// The target is base plus offset: from 100, -40 gives 60, while -101 gives -1 and is refused with
// the reader still at 100. Targets past the end stop at kSize. CurrentFarForward adds 100 to
// INT64_MAX, a sum that does not fit in int64_t, and must still land at the end.
const SeekRow seekRows[] = {
    {"StartToMiddle", 0, 1234, PYX_SEEK_SET, PYX_OK, 1234},
    {"StartBackToZero", 100, 0, PYX_SEEK_SET, PYX_OK, 0},
    {"StartNegative", 100, -1, PYX_SEEK_SET, PYX_E_INVALID_ARGUMENT, 100},
    {"StartPastTheEnd", 0, 5000, PYX_SEEK_SET, PYX_OK, kSize},
    {"CurrentForward", 100, 50, PYX_SEEK_CUR, PYX_OK, 150},
    {"CurrentBack", 100, -40, PYX_SEEK_CUR, PYX_OK, 60},
    {"CurrentBackToTheStart", 100, -100, PYX_SEEK_CUR, PYX_OK, 0},
    {"CurrentBackBeforeTheStart", 100, -101, PYX_SEEK_CUR, PYX_E_INVALID_ARGUMENT, 100},
    {"CurrentMostNegative", 100, INT64_MIN, PYX_SEEK_CUR, PYX_E_INVALID_ARGUMENT, 100},
    {"CurrentFarForward", 100, INT64_MAX, PYX_SEEK_CUR, PYX_OK, kSize},
    {"EndItself", 0, 0, PYX_SEEK_END, PYX_OK, kSize},
    {"EndBack", 0, -10, PYX_SEEK_END, PYX_OK, kSize - 10},
    {"EndBackToTheStart", 500, -static_cast<int64_t>(kSize), PYX_SEEK_END, PYX_OK, 0},
    {"EndBackBeforeTheStart", 500, -static_cast<int64_t>(kSize) - 1, PYX_SEEK_END,
     PYX_E_INVALID_ARGUMENT, 500},
    {"EndForward", 0, 5, PYX_SEEK_END, PYX_OK, kSize},
    {"UnknownWhence", 100, 0, 3, PYX_E_INVALID_ARGUMENT, 100},
    {"NegativeWhence", 100, 0, -1, PYX_E_INVALID_ARGUMENT, 100},
};

// The parameter pairs a row with a method, 0 or 8, so each row runs on a stored and on a deflated
// entry.
class SeekFrom : public testing::TestWithParam<std::tuple<SeekRow, uint32_t>> {};

TEST_P(SeekFrom, MovesAsCountedOrStays) {
    const SeekRow &row = std::get<0>(GetParam());
    const std::string bytes = oneEntry(std::get<1>(GetParam()), kContent);
    Opened o(bytes);
    ASSERT_NE(o.reader, nullptr);
    ASSERT_EQ(pyx_reader_seek(o.reader, row.before), PYX_OK);
    EXPECT_EQ(pyx_reader_seek_from(o.reader, row.offset, row.whence), row.result);
    EXPECT_EQ(pyx_reader_tell(o.reader), row.after);
    /* A refused seek leaves the reader whole: it reads on from where it was. */
    int64_t verdict = 1;
    // For rows that end at kSize, substr is given the string's own length, which is allowed and
    // yields an empty string.
    EXPECT_EQ(readRest(o.reader, &verdict), kContent.substr(static_cast<std::size_t>(row.after)));
    EXPECT_EQ(verdict, 0);
}

TEST_P(SeekFrom, TheCppReaderMovesTheSame) {
    const SeekRow &row = std::get<0>(GetParam());
    const std::string bytes = oneEntry(std::get<1>(GetParam()), kContent);
    const pyx::Archive archive = pyx::Archive::from_memory(bytes.data(), bytes.size());
    pyx::Reader reader = archive.open(0);
    reader.seek(row.before);
    std::error_code ec;
    // The error_code overload reports a refusal in ec instead of throwing, and its value must be
    // the same number the C call returns.
    reader.seek(row.offset, static_cast<pyx::Reader::Whence>(row.whence), ec);
    EXPECT_EQ(ec.value(), row.result);
    EXPECT_EQ(reader.tell(), row.after);
    // Only refused rows are repeated: the reader has not moved, so the throwing overload meets the
    // same request from the same offset.
    if (row.result != PYX_OK) {
        EXPECT_THROW(reader.seek(row.offset, static_cast<pyx::Reader::Whence>(row.whence)),
                     pyx::Error);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SeekFrom,
                         testing::Combine(testing::ValuesIn(seekRows), testing::Values(0u, 8u)),
                         [](const testing::TestParamInfo<SeekFrom::ParamType> &info) {
                             // The suffix keeps names unique, as each row appears twice:
                             // EndBackStored and EndBackDeflated.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0 ? "Stored" : "Deflated");
                         });

// A plain TEST may share the fixture's name, because the parameterised tests are registered under
// Rows/SeekFrom.
TEST(SeekFrom, NullReaderIsRefused) {
    EXPECT_EQ(pyx_reader_seek_from(nullptr, 0, PYX_SEEK_SET), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_verified(nullptr), PYX_E_INVALID_ARGUMENT);
}

TEST(SeekFrom, FromTheEndOfARawReaderCountsTheStoredBytes) {
    const std::string bytes = oneEntry(8, kContent);
    Opened o(bytes, PYX_READER_RAW);
    ASSERT_NE(o.reader, nullptr);
    // A raw reader delivers the compressed bytes, so the end is that of the deflated data, not of
    // the 3000 bytes it decodes to.
    EXPECT_EQ(pyx_reader_seek_from(o.reader, -3, PYX_SEEK_END), PYX_OK);
    EXPECT_EQ(readRest(o.reader), deflateRaw(kContent).substr(deflateRaw(kContent).size() - 3));
}

/* ---- pyx_reader_verified ------------------------------------------------------- */

/* Large enough for access points (one per MiB), so a seek back can resume
 * at one. */
const std::string kLarge = sampleText(3u << 20, 9);

struct VerifiedRow {
    const char *name;
    uint32_t method;
    // A pointer, so copying a row into the test parameters does not copy the 3 MiB of kLarge.
    const std::string *content;
    bool wrongCrc;
    uint32_t flags;
    std::function<void(pyx_reader *)> steps;
    int verified;
};

// Drops the verdict, so in the CrcMismatch row the failure shows only through pyx_reader_verified.
void toEnd(pyx_reader *r) { readRest(r); }

const VerifiedRow verifiedRows[] = {
    {"NothingReadYet", 8, &kContent, false, 0, [](pyx_reader *) {}, 0},
    {"ReadPartly", 8, &kContent, false, 0,
     [](pyx_reader *r) {
         char b[100];
         pyx_read(r, b, sizeof b);
     },
     0},
    {"DeflatedReadToTheEnd", 8, &kContent, false, 0, toEnd, 1},
    {"StoredReadToTheEnd", 0, &kContent, false, 0, toEnd, 1},
    {"CrcMismatch", 8, &kContent, true, 0, toEnd, 0},
    {"RawReaderChecksNothing", 8, &kContent, false, PYX_READER_RAW, toEnd, 0},
    /* A stored entry moves directly: the skipped bytes escape the CRC-32. */
    {"StoredSkippedAhead", 0, &kContent, false, 0,
     [](pyx_reader *r) {
         pyx_reader_seek(r, 100);
         toEnd(r);
     },
     0},
    {"StoredSkippedThenBackToTheStart", 0, &kContent, false, 0,
     [](pyx_reader *r) {
         pyx_reader_seek(r, 100);
         // Going back to 0 starts the CRC-32 afresh, so the earlier skip no longer counts.
         pyx_reader_seek(r, 0);
         toEnd(r);
     },
     1},
    /* A deflated entry decodes forward over what it skips: all of it is checked. */
    {"DeflatedSkippedAhead", 8, &kContent, false, 0,
     [](pyx_reader *r) {
         pyx_reader_seek_from(r, -10, PYX_SEEK_END);
         toEnd(r);
     },
     1},
    {"DeflatedResumedAtAnAccessPoint", 8, &kLarge, false, 0,
     [](pyx_reader *r) {
         // Decodes nearly all 3 MiB, which leaves access points behind. The next seek goes back 90
         // bytes and resumes at one of them, so the bytes before that point are missing from the
         // check.
         pyx_reader_seek_from(r, -10, PYX_SEEK_END);
         pyx_reader_seek(r, kLarge.size() - 100);
         toEnd(r);
     },
     0},
    {"DeflatedResumedThenReadFromTheStart", 8, &kLarge, false, 0,
     [](pyx_reader *r) {
         pyx_reader_seek_from(r, -10, PYX_SEEK_END);
         pyx_reader_seek(r, kLarge.size() - 100);
         toEnd(r);
         // Reaching the end unverified is not final: a new run from 0 covers every byte and turns
         // the answer to 1.
         pyx_reader_seek(r, 0);
         toEnd(r);
     },
     1},
};

class Verified : public testing::TestWithParam<VerifiedRow> {};

TEST_P(Verified, SaysWhetherTheChecksCoveredEveryByte) {
    const VerifiedRow &row = GetParam();
    const std::string bytes = oneEntry(row.method, *row.content, row.wrongCrc);
    Opened o(bytes, row.flags);
    ASSERT_NE(o.reader, nullptr);
    row.steps(o.reader);
    EXPECT_EQ(pyx_reader_verified(o.reader), row.verified);
    // Takes over the same handle, so both layers are asked about one reader state. Being declared
    // after o, it is destroyed first, which closes the reader before the archive.
    pyx::Reader borrowed(o.reader);
    EXPECT_EQ(borrowed.verified(), row.verified == 1);
    static_cast<void>(borrowed.get());
    // Without this, the destructor of Opened would close the same reader a second time.
    o.reader = nullptr; /* the C++ reader closes it */
}

INSTANTIATE_TEST_SUITE_P(Rows, Verified, testing::ValuesIn(verifiedRows),
                         [](const testing::TestParamInfo<VerifiedRow> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
