/* test_overlap_order.cpp -- the overlap check on directories in the data's
 * order (most writers) and out of it: the same verdict for every entry
 * either way, the entry whose data runs into the next local header refused
 * and no other. */
#include <gtest/gtest.h>

#include <algorithm>

#include "archive_api.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

struct OrderRow {
    const char *name;
    bool reversed;  /* the central headers written last entry first */
    int runsOn;     /* the entry (in data order) whose data reaches the next, or -1 */
    uint32_t flags; /* PYX_OPEN_* */
};

/* The archive's bytes with its central headers in reverse order: same
 * directory size and place, so the end records still hold. */
std::string reverseDirectory(const pyxtest::Zip64Built &built) {
    const std::vector<uint64_t> &at = built.layout.centralHeader;
    const std::string &bytes = built.bytes;
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto le16 = [&](uint64_t p) {
            return static_cast<uint32_t>(static_cast<unsigned char>(bytes[p])) |
                   static_cast<uint32_t>(static_cast<unsigned char>(bytes[p + 1])) << 8;
        };
        const uint64_t length = 46 + le16(at[i] + 28) + le16(at[i] + 30) + le16(at[i] + 32);
        headers.push_back(bytes.substr(at[i], length));
    }
    std::reverse(headers.begin(), headers.end());
    std::string out = bytes.substr(0, at.front());
    for (const std::string &h : headers) {
        out += h;
    }
    return out + bytes.substr(out.size());
}

class OverlapOrder : public testing::TestWithParam<OrderRow> {};

TEST_P(OverlapOrder, EachEntryGetsTheSameVerdict) {
    const OrderRow row = GetParam();
    std::vector<pyxtest::Zip64Entry> entries;
    const std::vector<std::string> contents = {kText, "second", std::string(300, 'x'), "last"};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        entries.push_back(zip64Entry("e" + std::to_string(i), contents[i]));
    }
    if (row.runsOn >= 0) {
        pyxtest::Zip64Entry &e = entries[static_cast<std::size_t>(row.runsOn)];
        e.compressedSize = e.uncompressedSize = e.content.size() + 1;
    }
    const pyxtest::Zip64Built built = pyxtest::buildZip64(withEntries(entries));
    const std::string bytes = row.reversed ? reverseDirectory(built) : built.bytes;
    MemoryArchive archive = openBytes(bytes, row.flags);
    ASSERT_TRUE(archive);
    const std::size_t count = contents.size();
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t inData = row.reversed ? count - 1 - index : index;
        const ReadResult r = readEntry(archive.get(), index);
        const bool refused =
            static_cast<int>(inData) == row.runsOn && (row.flags & PYX_OPEN_NO_OVERLAP_CHECK) == 0;
        if (refused) {
            EXPECT_EQ(r.open, PYX_E_OVERLAP) << index;
        } else {
            ASSERT_EQ(r.open, PYX_OK) << index;
            if (static_cast<int>(inData) != row.runsOn) {
                EXPECT_EQ(r.data, contents[inData]) << index;
                EXPECT_EQ(r.last, 0) << index;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OverlapOrder,
    testing::Values(OrderRow{"InDataOrder", false, -1, 0}, OrderRow{"Reversed", true, -1, 0},
                    OrderRow{"InDataOrderOneRunsOn", false, 1, 0},
                    OrderRow{"ReversedOneRunsOn", true, 1, 0},
                    OrderRow{"ReversedLastRunsIntoTheDirectory", true, 3, 0},
                    OrderRow{"ReversedUncheckedOnRequest", true, 1, PYX_OPEN_NO_OVERLAP_CHECK}),
    [](const testing::TestParamInfo<OrderRow> &info) { return std::string(info.param.name); });

}  // namespace
