/* test_source.cpp -- the library's own read path (the read-ahead windows of
 * Source, positioned reads, block reads and record fixed parts) on a stream
 * that fails at a chosen byte.  A real file cannot raise its error indicator,
 * and the windows must report exactly what reading the stream directly would:
 * an error inside the bytes asked for fails the read with what came before it
 * delivered, an error the read-ahead meets beyond them waits for a read that
 * reaches it, and the plain end of the file is no failure. */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "internal.h"
#include "support/failing_stream.h"

namespace {

using pyxtest::FailingStream;

const std::size_t never = FailingStream::never;
constexpr uint32_t window = PYX_ENTRY_WINDOW_SIZE;
constexpr uint32_t direct = PYX_DIRECT_READ;
constexpr uint32_t anyCount = ~uint32_t{0};
constexpr uint64_t noPrime = ~uint64_t{0};

/* Byte i of every test file: a pattern that repeats only every 251 bytes, so
 * a byte delivered from the wrong place shows. */
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

/* A Source over the stream as an open handle has it: both windows, or none
 * (their allocation failed). */
void attach(pyxlocal::Source &source, std::FILE *stream, bool windows) {
    source.stream = stream;
    if (windows) {
        for (int role = 0; role < 2; ++role) {
            source.window[role] = static_cast<unsigned char *>(pyxlocal::allocate(window));
            ASSERT_NE(source.window[role], nullptr);
            source.windowSize[role] = window;
        }
    }
}

enum class Call { ReadAt, ReadBlockAt };

struct ReadCase {
    const char *name;
    std::size_t fileSize;
    std::size_t failAt; /* the byte whose read attempt fails, or never */
    bool failOnce;      /* only the first attempt there fails; later ones deliver */
    bool windows;
    uint64_t primePos; /* a small read made first, to fill the window, or noPrime */
    Call call;
    uint64_t pos;
    uint32_t size;
    int result;
    uint32_t delivered; /* readAt's count, or anyCount for a block read */
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadPathFailures : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadPathFailures, ReportsWhatTheStreamWould) {
    const ReadCase &c = GetParam();
    const std::string bytes = patterned(c.fileSize);
    FailingStream stream(bytes, c.failAt, c.failOnce);
    pyxlocal::Source source;
    attach(source, stream.get(), c.windows);

    if (c.primePos != noPrime) {
        char scratch[100];
        uint32_t got = 0;
        ASSERT_EQ(pyxlocal::readAt(source, pyxlocal::ENTRY_WINDOW, c.primePos, scratch,
                                   sizeof scratch, &got),
                  PYX_RESULT_OK);
        ASSERT_EQ(got, sizeof scratch);
    }
    std::string buffer(c.size + 1, '\xEE');
    uint32_t delivered = 0;
    if (c.call == Call::ReadAt) {
        EXPECT_EQ(
            pyxlocal::readAt(source, pyxlocal::ENTRY_WINDOW, c.pos, &buffer[0], c.size, &delivered),
            c.result);
        EXPECT_EQ(delivered, c.delivered);
    } else {
        EXPECT_EQ(pyxlocal::readBlockAt(source, pyxlocal::ENTRY_WINDOW, c.pos, &buffer[0], c.size),
                  c.result);
        delivered = c.result == PYX_RESULT_OK ? c.size : 0;
    }
    /* What was delivered is the file's own bytes, and nothing lands beyond. */
    if (delivered > 0) {
        EXPECT_EQ(buffer.substr(0, delivered), bytes.substr(c.pos, delivered));
    }
    EXPECT_EQ(buffer[c.size], '\xEE');
}

const uint64_t beyondOffsets = uint64_t{1} << 63;

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadPathFailures,
    testing::Values(
        /* The window: a small read fills it from its position. */
        ReadCase{"SmallReadWellBeforeError", 3 * window, 70000, false, true, noPrime, Call::ReadAt,
                 0, 100, PYX_RESULT_OK, 100},
        ReadCase{"ErrorAtFirstByteAsked", 3 * window, 0, false, true, noPrime, Call::ReadAt, 0, 100,
                 PYX_RESULT_STREAM_ERROR, 0},
        ReadCase{"ErrorInsideBytesAsked", 3 * window, 50, false, true, noPrime, Call::ReadAt, 0,
                 100, PYX_RESULT_STREAM_ERROR, 50},
        /* The read-ahead met the error at 1000; the read asked for less. */
        ReadCase{"ErrorBeyondBytesAskedWaits", 3 * window, 1000, false, true, noPrime, Call::ReadAt,
                 0, 100, PYX_RESULT_OK, 100},
        ReadCase{"ErrorReachedFromFilledWindow", 3 * window, 1000, false, true, 0, Call::ReadAt,
                 950, 100, PYX_RESULT_STREAM_ERROR, 50},
        ReadCase{"ErrorOnceThenRetried", 3 * window, 1000, true, true, 0, Call::ReadAt, 950, 100,
                 PYX_RESULT_OK, 100},
        ReadCase{"ServedFromWindowUpToItsEnd", 3 * window, window, false, true, 0, Call::ReadAt,
                 window - 100, 100, PYX_RESULT_OK, 100},
        ReadCase{"ErrorAtWindowEdge", 3 * window, window, false, true, 0, Call::ReadAt, window - 36,
                 100, PYX_RESULT_STREAM_ERROR, 36},
        ReadCase{"NextWindowEndsAtError", 3 * window, 2 * window, false, true, 0, Call::ReadAt,
                 window, 100, PYX_RESULT_OK, 100},
        /* Larger than the direct limit: straight to the stream. */
        ReadCase{"DirectLimitItselfIsWindowed", 3 * window, 70000, false, true, noPrime,
                 Call::ReadAt, 0, direct, PYX_RESULT_OK, direct},
        ReadCase{"DirectReadCutByError", 3 * window, 5000, false, true, noPrime, Call::ReadAt, 0,
                 direct + 1, PYX_RESULT_STREAM_ERROR, 5000},
        ReadCase{"DirectReadErrorAtFirstByte", 3 * window, 300, false, true, 0, Call::ReadAt, 300,
                 direct + 1, PYX_RESULT_STREAM_ERROR, 0},
        ReadCase{"DirectReadCutByEnd", 8000, never, false, true, noPrime, Call::ReadAt, 0,
                 direct + 1, PYX_RESULT_OK, 8000},
        /* The end of the file is no failure. */
        ReadCase{"SmallReadCutByEnd", 100, never, false, true, noPrime, Call::ReadAt, 50, 100,
                 PYX_RESULT_OK, 50},
        ReadCase{"ReadWhollyBeyondEnd", 100, never, false, true, noPrime, Call::ReadAt, 200, 10,
                 PYX_RESULT_OK, 0},
        ReadCase{"NothingAskedNothingRead", 100, 0, false, true, noPrime, Call::ReadAt, 0, 0,
                 PYX_RESULT_OK, 0},
        /* No 64-bit seek reaches there: a failed seek, not a wrapped one. */
        ReadCase{"PositionBeyondOffsets", 100, never, false, true, noPrime, Call::ReadAt,
                 beyondOffsets, 10, PYX_RESULT_STREAM_ERROR, 0},
        /* Without windows the results are the same. */
        ReadCase{"NoWindowsErrorInsideBytesAsked", 3 * window, 50, false, false, noPrime,
                 Call::ReadAt, 0, 100, PYX_RESULT_STREAM_ERROR, 50},
        ReadCase{"NoWindowsErrorBeyondBytesAsked", 3 * window, 1000, false, false, noPrime,
                 Call::ReadAt, 0, 100, PYX_RESULT_OK, 100},
        ReadCase{"NoWindowsSmallReadCutByEnd", 100, never, false, false, noPrime, Call::ReadAt, 50,
                 100, PYX_RESULT_OK, 50},
        /* A block is all its bytes or a failure, whatever cut it. */
        ReadCase{"BlockWhole", 3 * window, 1000, false, true, noPrime, Call::ReadBlockAt, 0, 100,
                 PYX_RESULT_OK, anyCount},
        ReadCase{"BlockCutByError", 3 * window, 60, false, true, noPrime, Call::ReadBlockAt, 0, 100,
                 PYX_RESULT_STREAM_ERROR, anyCount},
        ReadCase{"BlockCutByEnd", 100, never, false, true, noPrime, Call::ReadBlockAt, 50, 100,
                 PYX_RESULT_STREAM_ERROR, anyCount},
        ReadCase{"BlockBeyondDirectLimitCutByError", 3 * window, 9000, false, true, noPrime,
                 Call::ReadBlockAt, 0, direct + 1000, PYX_RESULT_STREAM_ERROR, anyCount},
        ReadCase{"BlockFromWindowBeforeError", 3 * window, 1000, false, true, 0, Call::ReadBlockAt,
                 500, 500, PYX_RESULT_OK, anyCount}),
    [](const testing::TestParamInfo<ReadCase> &info) { return info.param.name; });

/* An end record's fixed part and its fields. */
const unsigned char record[PYX_END_RECORD_SIZE] = {0x50, 0x4B, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04,
                                                   0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                                   0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
const uint32_t offsets[8] = {
    PYX_END_SIGNATURE, PYX_END_DISK,           PYX_END_DIRECTORY_DISK,   PYX_END_ENTRIES_ON_DISK,
    PYX_END_ENTRIES,   PYX_END_DIRECTORY_SIZE, PYX_END_DIRECTORY_OFFSET, PYX_END_COMMENT_LENGTH};
const uint32_t widths[8] = {4, 2, 2, 2, 2, 4, 4, 2};

struct FixedCase {
    const char *name;
    uint64_t recordPos;
    std::size_t fileSize; /* the record is cut where the file ends */
    std::size_t failAt;
    bool windows;
    bool prime; /* a small read at 0 first fills the window */
    uint32_t delivered;
    bool failed;
    uint32_t values[8];
};

void PrintTo(const FixedCase &c, std::ostream *os) { *os << c.name; }

class FixedPartFailures : public testing::TestWithParam<FixedCase> {};

TEST_P(FixedPartFailures, TakesFieldsAsTheStreamDeliveredThem) {
    const FixedCase &c = GetParam();
    std::string bytes = patterned(c.recordPos + PYX_END_RECORD_SIZE);
    std::memcpy(&bytes[c.recordPos], record, PYX_END_RECORD_SIZE);
    bytes.resize(c.fileSize);
    FailingStream stream(bytes, c.failAt);
    pyxlocal::Source source;
    attach(source, stream.get(), c.windows);
    if (c.prime) {
        char scratch[100];
        uint32_t got = 0;
        ASSERT_EQ(
            pyxlocal::readAt(source, pyxlocal::DIRECTORY_WINDOW, 0, scratch, sizeof scratch, &got),
            PYX_RESULT_OK);
    }

    pyxlocal::FixedPart in;
    pyxlocal::readFixedPart(source, pyxlocal::DIRECTORY_WINDOW, c.recordPos, PYX_END_RECORD_SIZE,
                            &in);
    EXPECT_EQ(in.delivered, c.delivered);
    for (int i = 0; i < 8; ++i) {
        uint32_t value = 0x5A5A5A5A;
        in.take(offsets[i], widths[i], &value);
        EXPECT_EQ(value, c.values[i]) << "field " << i;
    }
    EXPECT_EQ(in.failed, c.failed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FixedPartFailures,
    testing::Values(
        FixedCase{"Whole",
                  0,
                  22,
                  never,
                  true,
                  false,
                  22,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0x0C0B0A09, 0x100F0E0D, 0x1211}},
        /* Bytes beyond the end of the file read as 0; nothing fails. */
        FixedCase{"CutByEndBetweenFields",
                  0,
                  12,
                  never,
                  true,
                  false,
                  12,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0, 0, 0}},
        FixedCase{"CutByEndInsideField",
                  0,
                  11,
                  never,
                  true,
                  false,
                  11,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x07, 0, 0, 0}},
        FixedCase{"WhollyBeyondEnd", 0, 0, never, true, false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        /* From the byte the error met on, every field fails and reads 0. */
        FixedCase{"CutByErrorInsideField",
                  0,
                  22,
                  11,
                  true,
                  false,
                  11,
                  true,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0, 0, 0, 0}},
        FixedCase{"CutByErrorBetweenFields",
                  0,
                  22,
                  12,
                  true,
                  false,
                  12,
                  true,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0, 0, 0}},
        FixedCase{"ErrorAtFirstByte", 0, 22, 0, true, false, 0, true, {0, 0, 0, 0, 0, 0, 0, 0}},
        FixedCase{"ErrorJustAfterFixedPart",
                  0,
                  100,
                  22,
                  true,
                  false,
                  22,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0x0C0B0A09, 0x100F0E0D, 0x1211}},
        FixedCase{"NoWindowsCutByErrorInsideField",
                  0,
                  22,
                  11,
                  false,
                  false,
                  11,
                  true,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0, 0, 0, 0}},
        FixedCase{"NoWindowsErrorJustAfterFixedPart",
                  0,
                  100,
                  22,
                  false,
                  false,
                  22,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0x0C0B0A09, 0x100F0E0D, 0x1211}},
        /* Straddling the end of a filled window: read afresh from its start. */
        FixedCase{"StraddlesWindowEnd",
                  window - 6,
                  window + 16,
                  never,
                  true,
                  true,
                  22,
                  false,
                  {0x06054B50, 0x0201, 0x0403, 0x0605, 0x0807, 0x0C0B0A09, 0x100F0E0D, 0x1211}},
        FixedCase{"StraddlesWindowEndCutByError",
                  window - 6,
                  window + 16,
                  window,
                  true,
                  true,
                  6,
                  true,
                  {0x06054B50, 0x0201, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<FixedCase> &info) { return info.param.name; });

}  // namespace
