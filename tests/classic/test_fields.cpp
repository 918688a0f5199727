/* test_fields.cpp -- the little-endian field readers, driven directly on a
 * stream that can fail: through a real file a stream error cannot be raised,
 * and the readers must tell an error (-1, value 0) from a plain end of the
 * stream (no failure, missing bytes read as 0). */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "internal.h"
#include "support/failing_stream.h"

namespace {

using pyxtest::FailingStream;

enum class Reader { Byte, Short, Long };

constexpr uint32_t unchanged = 0x5A5A5A5A; /* what the out-parameter held before */
constexpr std::size_t anyAttempts = ~std::size_t{0};

struct FieldCase {
    const char *name;
    Reader reader;
    std::string bytes;
    std::size_t failAt;
    int result;
    uint32_t value;
    std::size_t attempts; /* read attempts the stream saw, or anyAttempts */
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

int readField(Reader reader, std::FILE *stream, uint32_t *value) {
    switch (reader) {
        case Reader::Byte: {
            int byte = static_cast<int>(*value);
            const int result = pyxlocal_getByte(stream, &byte);
            *value = static_cast<uint32_t>(byte);
            return result;
        }
        case Reader::Short:
            return pyxlocal_getShort(stream, value);
        case Reader::Long:
            return pyxlocal_getLong(stream, value);
    }
    return 99;
}

class FieldReaders : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldReaders, ReadsOneField) {
    const FieldCase &c = GetParam();
    /* The error fires once: a reader that went on after it would get bytes. */
    FailingStream stream(c.bytes, c.failAt, true);
    uint32_t value = unchanged;
    EXPECT_EQ(readField(c.reader, stream.get(), &value), c.result);
    EXPECT_EQ(value, c.value);
    if (c.attempts != anyAttempts) {
        EXPECT_EQ(stream.attempts(), c.attempts) << "bytes read after the error";
    }
}

const std::size_t never = FailingStream::never;

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldReaders,
    testing::Values(
        FieldCase{"ShortIsLittleEndian", Reader::Short, std::string("\x08\x00", 2), never, 0, 8, 2},
        FieldCase{"ShortHighByte", Reader::Short, "\xFF\x80", never, 0, 0x80FF, 2},
        FieldCase{"LongIsLittleEndian", Reader::Long, "\x50\x4B\x01\x02", never, 0, 0x02014B50, 4},
        FieldCase{"LongAllBitsSet", Reader::Long, "\xFF\xFF\xFF\xFF", never, 0, 0xFFFFFFFF, 4},
        FieldCase{"ByteIsUnsigned", Reader::Byte, "\xE9", never, 0, 0xE9, 1},
        FieldCase{"ByteAtEndStoresNothing", Reader::Byte, "", never, 0, unchanged, anyAttempts},
        FieldCase{"ByteErrorStoresNothing", Reader::Byte, "\x01", 0, -1, unchanged, 1},
        FieldCase{"LongErrorOnFirstByte", Reader::Long, "\x50\x4B\x01\x02", 0, -1, 0, 1},
        FieldCase{"LongErrorOnThirdByte", Reader::Long, "\x50\x4B\x01\x02", 2, -1, 0, 3},
        FieldCase{"ShortErrorOnSecondByte", Reader::Short, "\x08\x00", 1, -1, 0, 2},
        /* A plain end of the stream is no failure; missing bytes read as 0. */
        FieldCase{"LongCutAfterOneByte", Reader::Long, "\x12", never, 0, 0x12, anyAttempts},
        FieldCase{"LongCutAfterThreeBytes", Reader::Long, "\x50\x4B\x01", never, 0, 0x014B50,
                  anyAttempts},
        FieldCase{"ShortCutAfterOneByte", Reader::Short, "\x34", never, 0, 0x34, anyAttempts},
        /* A field wholly beyond the end never equals a signature. */
        FieldCase{"LongWhollyBeyondEndIsZero", Reader::Long, "", never, 0, 0, anyAttempts}),
    [](const testing::TestParamInfo<FieldCase> &info) { return info.param.name; });

TEST(FieldReaders, ConsecutiveFieldsReadInFileOrder) {
    FailingStream stream(std::string("\x08\x00\x50\x4B\x01\x02\x7F", 7));
    uint32_t shortValue = 0, longValue = 0;
    int byteValue = 0;
    EXPECT_EQ(pyxlocal_getShort(stream.get(), &shortValue), 0);
    EXPECT_EQ(pyxlocal_getLong(stream.get(), &longValue), 0);
    EXPECT_EQ(pyxlocal_getByte(stream.get(), &byteValue), 0);
    EXPECT_EQ(shortValue, 8u);
    EXPECT_EQ(longValue, 0x02014B50u);
    EXPECT_EQ(byteValue, 0x7F);
}

/* Nothing clears the error indicator: once raised, a later field that comes up
 * short fails too, even though the stream merely ended under it. */
TEST(FieldReaders, ErrorIndicatorStaysRaised) {
    FailingStream stream("\x01", 0, true);
    uint32_t value = unchanged;
    EXPECT_EQ(pyxlocal_getLong(stream.get(), &value), -1);
    EXPECT_EQ(value, 0u);
    value = unchanged;
    EXPECT_EQ(pyxlocal_getShort(stream.get(), &value), -1);
    EXPECT_EQ(value, 0u);
}

/* Bytes delivered after a raised indicator are still a complete field. */
TEST(FieldReaders, CompleteFieldAfterErrorSucceeds) {
    FailingStream stream(std::string("\x08\x00", 2), 0, true);
    uint32_t value = unchanged;
    EXPECT_EQ(pyxlocal_getShort(stream.get(), &value), -1);
    EXPECT_EQ(pyxlocal_getShort(stream.get(), &value), 0);
    EXPECT_EQ(value, 8u);
}

}  // namespace
