/* test_read_ahead.cpp -- a reader's open reads the local header and, for a
 * tiny entry, its data in one read, through a block its neighbours share.
 * These rows put entries where that read could go wrong: data ending just
 * before, at and after a page from its local header, a local extra field
 * longer than any guess, entries straddling the shared block's end, and
 * damage the open's read must still see.  Every row is read through a file,
 * memory, and a callback source that delivers one byte per call. */
#include "pyx_archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/zip64.h"

namespace {

using namespace pyxtest;

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

/* One byte per call, whatever is asked for. */
int64_t oneByteRead(void *context, uint64_t offset, void *buffer, size_t size) {
    const auto *bytes = static_cast<const std::string *>(context);
    if (size == 0 || offset >= bytes->size()) {
        return 0;
    }
    std::memcpy(buffer, bytes->data() + offset, 1);
    return 1;
}

enum class Via { Path, Memory, OneByteCallbacks };

ArchivePtr openVia(Via via, const std::string &bytes, const TempFile &file) {
    pyx_archive *raw = nullptr;
    int rc = PYX_OK;
    if (via == Via::Path) {
        rc = pyx_open_path(file.path(), 0, &raw);
    } else if (via == Via::Memory) {
        rc = pyx_open_memory(bytes.data(), bytes.size(), 0, &raw);
    } else {
        const pyx_source source{oneByteRead, nullptr, const_cast<std::string *>(&bytes),
                                bytes.size()};
        rc = pyx_open_source(&source, 0, &raw);
    }
    EXPECT_EQ(rc, PYX_OK);
    return ArchivePtr(raw);
}

/* The open's code when it fails, else the verdict of reading the entry in
 * 1000-byte reads; the bytes read go to *data. */
int readEntry(pyx_archive *archive, uint64_t index, std::string *data) {
    pyx_reader *reader = nullptr;
    const int rc = pyx_reader_open(archive, index, 0, &reader);
    if (rc != PYX_OK) {
        return rc;
    }
    char buffer[1000];
    int64_t n = 0;
    while ((n = pyx_read(reader, buffer, sizeof buffer)) > 0) {
        data->append(buffer, static_cast<std::size_t>(n));
    }
    pyx_reader_close(reader);
    return static_cast<int>(n);
}

struct Expected {
    Zip64Entry entry;
    int verdict; /* of the open when it fails, else of the read reaching the end */
};

struct Row {
    const char *name;
    std::vector<Expected> entries;
};

Zip64Entry withLocalExtra(Zip64Entry e, std::size_t size) {
    /* An unknown field (id 0xCAFE) of size - 4 bytes. */
    e.localExtra = std::string("\xFE\xCA", 2);
    e.localExtra += static_cast<char>((size - 4) & 0xFF);
    e.localExtra += static_cast<char>((size - 4) >> 8);
    e.localExtra += std::string(size - 4, 'x');
    return e;
}

/* Entries whose data sizes run from before to after a page from their
 * local headers, stored and deflated (random bytes: deflate adds a few). */
std::vector<Expected> aroundAPage(std::size_t localExtra) {
    std::vector<Expected> entries;
    for (std::size_t size = 3980; size <= 4020; ++size) {
        for (uint32_t method : {0u, 8u}) {
            Zip64Entry e = zip64Entry("e" + std::to_string(size) + "." + std::to_string(method),
                                      randomBytes(size, static_cast<uint32_t>(size)), method);
            entries.push_back({localExtra != 0 ? withLocalExtra(e, localExtra) : e, PYX_OK});
        }
    }
    return entries;
}

/* Enough tiny entries to fill the shared block several times over. */
std::vector<Expected> manyTiny() {
    std::vector<Expected> entries;
    for (uint32_t i = 0; i < 3000; ++i) {
        Zip64Entry e = zip64Entry("t/" + std::to_string(i), sampleText(i % 97, i), i % 2 * 8);
        entries.push_back({i % 5 == 0 ? withLocalExtra(e, 4 + i % 300) : e, PYX_OK});
    }
    return entries;
}

/* Tiny entries with damage, between sound ones. */
std::vector<Expected> tinyDamage() {
    Zip64Entry badCrc = zip64Entry("crc", "tiny", 8);
    badCrc.crc = 0x12345678u;
    Zip64Entry badName = zip64Entry("name", "tiny");
    badName.localName = std::string("nAme");
    Zip64Entry badLocalSize = zip64Entry("size", "tiny");
    badLocalSize.localCrc = 1u;
    Zip64Entry badZip64 = zip64Entry("zip64", "tiny");
    badZip64.zip64Local = true;
    badZip64.localZip64Field = std::string("\x04\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0", 16);
    Zip64Entry longExtraBadZip64 = withLocalExtra(badZip64, 400);
    longExtraBadZip64.name = "zip64-long-extra";
    Zip64Entry goodZip64 = zip64Entry("zip64-good", "tiny");
    goodZip64.zip64Local = true;
    return {
        {zip64Entry("a", "sound"), PYX_OK},       {badCrc, PYX_E_CRC_MISMATCH},
        {badName, PYX_E_NAME_MISMATCH},           {badLocalSize, PYX_E_BAD_LOCAL_HEADER},
        {badZip64, PYX_E_BAD_LOCAL_HEADER},       {longExtraBadZip64, PYX_E_BAD_LOCAL_HEADER},
        {withLocalExtra(goodZip64, 300), PYX_OK}, {zip64Entry("z", "sound", 8), PYX_OK},
    };
}

const Row kRows[] = {
    {"DataAroundAPage", aroundAPage(0)},
    {"DataAroundAPageAfterALongLocalExtra", aroundAPage(600)},
    {"DataAroundAPageAfterALocalExtraJustPastTheGuess", aroundAPage(68)},
    {"ManyTinyEntriesAcrossBlocks", manyTiny()},
    {"TinyEntriesWithDamage", tinyDamage()},
};

class ReadAhead : public testing::TestWithParam<Row> {};

TEST_P(ReadAhead, EveryEntryReadsAsRecordedThroughEverySource) {
    Zip64Archive a;
    for (const Expected &e : GetParam().entries) {
        a.entries.push_back(e.entry);
    }
    const std::string bytes = buildZip64(a).bytes;
    const TempFile file(bytes);
    for (Via via : {Via::Path, Via::Memory, Via::OneByteCallbacks}) {
        SCOPED_TRACE(via == Via::Path ? "path" : via == Via::Memory ? "memory" : "one byte a call");
        ArchivePtr archive = openVia(via, bytes, file);
        ASSERT_TRUE(archive);
        /* Backwards as well as forwards: the shared block is read afresh. */
        for (bool backwards : {false, true}) {
            const std::size_t count = GetParam().entries.size();
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = backwards ? count - 1 - k : k;
                const Expected &e = GetParam().entries[i];
                std::string data;
                const int verdict = readEntry(archive.get(), i, &data);
                ASSERT_EQ(verdict, e.verdict) << e.entry.name << ": " << pyx_strerror(verdict);
                if (verdict == PYX_OK) {
                    ASSERT_TRUE(data == e.entry.content) << e.entry.name;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadAhead, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
