// The two interfaces side by side: on every archive pyx.h opens (the fuzz
// seeds and fixtures, and the archives other tools write at test time), the
// archive interface gives the same entries (order, names, sizes, CRC,
// method, flags, versions, DOS time, attributes, extra field, comment), the
// same archive comment, the same bytes and the same verdicts.
//
// Where the archive interface is stricter by design it may differ, and only
// as the named exceptions below say; each exception is proved, not assumed:
// the same entry opened with that one check turned off must then give what
// pyx.h gives (or the bytes must show the reason).

#include "pyx.h"
#include "pyx_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/fixture.h"
#include "support/interop.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kTrailerSize = 8;      // the fuzz inputs' parameter trailer
constexpr size_t kReadCap = 64u << 20;  // bytes read from one entry

// The exceptions: where the archive interface may differ from pyx.h, and why.
enum class Exception {
    // Entries whose local header and data overlap another entry's or the
    // directory are refused (the non-recursive zip bomb); pyx.h reads each
    // entry on its own.
    Overlap,
    // A local name that differs from the central one is refused; pyx.h
    // compares the name's length only.
    NameMismatch,
    // Data that disagrees with its recorded sizes is damaged; pyx.h delivers
    // up to the recorded uncompressed size and judges by the CRC alone.
    Sizes,
    // pyx.h refuses a local header whose method, CRC or sizes differ from the
    // central header; the archive interface reads those from the central
    // header, as Go's archive/zip and Python's zipfile do.
    LocalFields,
    // A deflated entry is decoded to its stream's end, so damage after the
    // recorded uncompressed size is seen; pyx.h stops at that size and judges
    // by the CRC of what it delivered.
    StreamEnd,
    // A local header whose name, extra field and data run past its room
    // (into the next local header or the directory) is refused at open;
    // pyx.h opens it and fails where the data cannot be read.
    LocalRoom,
    // A local extra field that claims more than the header's extra length
    // holds is damage in the local header, as in the central one; pyx.h
    // does not take the local extra field apart.
    LocalExtra,
    // The last end record, or its comment, runs past the end of the file, or
    // the directory it describes is not there (no central header where it
    // starts): the archive interface passes it over for an earlier one, pyx.h
    // takes it; the two read different archives.
    EndRecordChoice,
    // pyx.h does not read ZIP64 end records: it misplaces the directory of
    // an archive that has them, and cannot walk it; the archive interface reads it.
    Zip64,
    // Methods pyx.h does not decode: the archive interface refuses them with
    // their own code, or decodes them when it has a codec.
    Method,
    // Encrypted entries (flag bit 0 or 6, or the AES method) are refused with
    // their own code; pyx.h ignores the bits.
    Encrypted,
    // The whole directory is read and checked at open, so an archive with
    // one bad header is refused whole; pyx.h finds the header when it walks
    // to it, and a count that disagrees with the directory only as a walk
    // that ends early or late.
    Catalogue,
    // Where the archive interface inflates with ISA-L, a deflate stream whose
    // set of Huffman codes is incomplete, its unused codes never occurring,
    // reads as sound (the recorded CRC and sizes); pyx.h's zlib refuses the
    // set.  Shown by zlib's own words for the stored bytes.
    IncompleteCodes,
};

const char *exceptionName(Exception e) {
    switch (e) {
        case Exception::Overlap:
            return "overlap";
        case Exception::NameMismatch:
            return "name mismatch";
        case Exception::Sizes:
            return "sizes";
        case Exception::LocalFields:
            return "local fields";
        case Exception::Zip64:
            return "zip64";
        case Exception::LocalRoom:
            return "local room";
        case Exception::StreamEnd:
            return "stream end";
        case Exception::EndRecordChoice:
            return "end record choice";
        case Exception::LocalExtra:
            return "local extra";
        case Exception::Method:
            return "method";
        case Exception::Encrypted:
            return "encrypted";
        case Exception::Catalogue:
            return "catalogue";
        case Exception::IncompleteCodes:
            return "incomplete codes";
    }
    return "?";
}

uint32_t le16At(const std::string &b, uint64_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32At(const std::string &b, uint64_t at) {
    return le16At(b, at) | le16At(b, at + 2) << 16;
}

// An entry as pyx.h gives it, and what reading it gave.
struct ClassicEntry {
    pyxEntryInfo info{};
    std::string name, extra, comment;
    int opened = PYX_RESULT_OK;
    int last = 0;     // the last read: 0 at the end, else its failure
    int verdict = 0;  // pyxCloseCurrentFile's
    std::string bytes;
};

struct Classic {
    bool opened = false;
    bool walked = false;  // every recorded entry was reached
    pyxArchiveInfo info{};
    std::string comment;
    std::vector<ClassicEntry> entries;
};

Classic readClassic(const char *path) {
    Classic c;
    pyxtest::Handle handle(path);
    if (!handle) {
        return c;
    }
    c.opened = true;
    pyxArchive archive = handle.get();
    EXPECT_EQ(pyxGetGlobalInfo(archive, &c.info), PYX_RESULT_OK);
    c.comment.assign(c.info.commentLength + 1, '\0');
    const int n = pyxGetGlobalComment(archive, &c.comment[0], c.info.commentLength + 1);
    c.comment.resize(n > 0 ? static_cast<size_t>(n) : 0);
    int rc = pyxGoToFirstFile(archive);
    std::vector<char> buffer(1u << 16);
    while (rc == PYX_RESULT_OK) {
        ClassicEntry e;
        if (pyxGetCurrentFileInfo(archive, &e.info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            PYX_RESULT_OK) {
            break;
        }
        e.name.assign(e.info.nameLength + 1, '\0');
        e.extra.assign(e.info.extraLength, '\0');
        e.comment.assign(e.info.commentLength + 1, '\0');
        // A name, extra field or comment past the end of the file ends the walk.
        if (pyxGetCurrentFileInfo(
                archive, nullptr, &e.name[0], static_cast<uint32_t>(e.name.size()),
                e.extra.empty() ? nullptr : &e.extra[0], static_cast<uint32_t>(e.extra.size()),
                &e.comment[0], static_cast<uint32_t>(e.comment.size())) != PYX_RESULT_OK) {
            break;
        }
        e.name.pop_back();
        e.comment.pop_back();
        e.opened = pyxOpenCurrentFile(archive);
        if (e.opened == PYX_RESULT_OK) {
            for (;;) {
                const int got = pyxReadCurrentFile(archive, buffer.data(),
                                                   static_cast<uint32_t>(buffer.size()));
                if (got <= 0 || e.bytes.size() >= kReadCap) {
                    e.last = got;
                    break;
                }
                e.bytes.append(buffer.data(), static_cast<size_t>(got));
            }
            e.verdict = pyxCloseCurrentFile(archive);
        }
        c.entries.push_back(std::move(e));
        rc = pyxGoToNextFile(archive);
    }
    // An empty archive has no first entry to go to.
    c.walked = (rc == PYX_RESULT_END_OF_LIST && c.entries.size() == c.info.entryCount) ||
               (c.info.entryCount == 0 && c.entries.empty());
    return c;
}

// The bytes at p, which may be null when there are none.
std::string bytesOf(const unsigned char *p, size_t length) {
    return length != 0 ? std::string(reinterpret_cast<const char *>(p), length) : std::string();
}

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

ArchivePtr openNew(const std::string &bytes, uint32_t flags, int *rc) {
    pyx_archive *archive = nullptr;
    *rc = pyx_open_memory(bytes.data(), bytes.size(), flags, &archive);
    return ArchivePtr(archive);
}

struct NewRead {
    int opened = PYX_OK;
    int64_t last = 0;
    int verdict = PYX_OK;
    std::string bytes;
};

NewRead readNew(pyx_archive *archive, uint64_t index) {
    NewRead r;
    pyx_reader *reader = nullptr;
    r.opened = pyx_reader_open(archive, index, 0, &reader);
    if (r.opened != PYX_OK) {
        return r;
    }
    std::vector<char> buffer(1u << 16);
    for (;;) {
        const int64_t got = pyx_read(reader, buffer.data(), buffer.size());
        if (got <= 0 || r.bytes.size() >= kReadCap) {
            r.last = got;
            break;
        }
        r.bytes.append(buffer.data(), static_cast<size_t>(got));
    }
    r.verdict = pyx_reader_close(reader);
    return r;
}

// pyx.h's outcome of one entry in the archive interface's words.
int classicVerdict(const ClassicEntry &e) {
    if (e.opened != PYX_RESULT_OK) {
        return PYX_E_BAD_LOCAL_HEADER;  // refused at open, for whatever reason
    }
    if (e.bytes.size() >= kReadCap) {
        return PYX_OK;  // not read to its end: no verdict
    }
    switch (e.last) {
        case 0:
            return e.verdict == PYX_RESULT_CRC_MISMATCH ? PYX_E_CRC_MISMATCH : PYX_OK;
        case -3:  // Z_DATA_ERROR
            return PYX_E_DAMAGED;
        case -5:  // Z_BUF_ERROR: the data ended early
            return PYX_E_TRUNCATED;
        case PYX_RESULT_STREAM_ERROR:
            // Reading a regular file past its end: stored data cut by the
            // end of the file, which the archive interface calls truncated.
            return PYX_E_TRUNCATED;
        default:
            return PYX_E_READ_FAILED;
    }
}

int newVerdict(const NewRead &r) {
    if (r.opened != PYX_OK) {
        return r.opened;
    }
    if (r.bytes.size() >= kReadCap) {
        return PYX_OK;
    }
    return static_cast<int>(r.last);
}

bool isSizeCode(int code) {
    return code == PYX_E_TRUNCATED || code == PYX_E_TOO_LONG || code == PYX_E_TRAILING_DATA;
}

// The local header's fixed fields against the central ones, as pyx.h
// compares them: method, and unless a data descriptor follows, CRC and sizes.
bool localFieldsDiffer(const std::string &bytes, uint64_t local, const pyxEntryInfo &central) {
    if (local + 30 > bytes.size() || le32At(bytes, local) != 0x04034B50) {
        return false;
    }
    const uint32_t flags = le16At(bytes, local + 6);
    if (le16At(bytes, local + 8) != central.compressionMethod ||
        le16At(bytes, local + 26) != central.nameLength) {
        return true;
    }
    if ((flags & 8) != 0) {
        return false;
    }
    return le32At(bytes, local + 14) != central.crc ||
           le32At(bytes, local + 18) != central.compressedSize ||
           le32At(bytes, local + 22) != central.uncompressedSize;
}

// One entry: the archive interface (strict, and with one check off) against pyx.h.
// Where the room of the local header at `local` ends: at the next local
// header in the file, or at the directory.
uint64_t roomEnd(pyx_archive *archive, uint64_t local) {
    pyx_archive_info info{};
    pyx_get_archive_info(archive, &info);
    uint64_t end = info.directory_offset;
    for (uint64_t i = 0; i < pyx_entry_count(archive); ++i) {
        pyx_entry e{};
        if (pyx_get_entry(archive, i, &e) == PYX_OK && e.local_header_offset > local) {
            end = std::min(end, e.local_header_offset);
        }
    }
    return end;
}

// Whether zlib refuses an entry's stored deflate stream for its set of codes
// (the words zlib gives an incomplete or over-full set).
bool zlibRefusesCodeSet(const std::string &bytes, pyx_archive *archive, uint64_t index) {
    uint64_t offset = 0, span = 0;
    if (pyx_get_data_offset(archive, index, &offset, &span) != PYX_OK || offset > bytes.size() ||
        span > bytes.size() - offset) {
        return false;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return false;
    }
    std::string out(65536, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + offset));
    z.avail_in = static_cast<uInt>(span);
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        result = inflate(&z, Z_NO_FLUSH);
    }
    const std::string message = z.msg != nullptr ? z.msg : "";
    inflateEnd(&z);
    return result == Z_DATA_ERROR &&
           (message == "invalid code lengths set" || message == "invalid literal/lengths set" ||
            message == "invalid distances set");
}

// Whether the local header, its name, extra field and data run past their room.
bool pastRoom(const std::string &bytes, pyx_archive *archive, const pyx_entry &e) {
    const uint64_t local = e.local_header_offset;
    if (local + 30 > bytes.size()) {
        return true;
    }
    const uint64_t end = local + 30 + le16At(bytes, local + 26) + le16At(bytes, local + 28);
    return end > bytes.size() || end + e.compressed_size > roomEnd(archive, local);
}

// Whether an entry's local extra field holds a field that runs past it.
bool localExtraRunsPast(const std::string &bytes, const pyx_entry &e) {
    const uint64_t local = e.local_header_offset;
    if (local + 30 > bytes.size()) {
        return false;
    }
    const uint64_t from = local + 30 + le16At(bytes, local + 26);
    const uint64_t length = le16At(bytes, local + 28);
    if (from + length > bytes.size()) {
        return false;
    }
    for (uint64_t x = 0; length - x >= 4;) {
        const uint64_t size = le16At(bytes, from + x + 2);
        if (size > length - x - 4) {
            return true;
        }
        x += 4 + size;
    }
    return false;
}

void compareEntry(const std::string &bytes, pyx_archive *strict, uint64_t index,
                  const ClassicEntry &c, std::set<Exception> *seen) {
    SCOPED_TRACE("entry " + std::to_string(index) + ": " + c.name);
    pyx_entry e{};
    ASSERT_EQ(pyx_get_entry(strict, index, &e), PYX_OK);
    EXPECT_EQ(bytesOf(e.name, e.name_length), c.name);
    EXPECT_EQ(bytesOf(e.extra, e.extra_length), c.extra);
    EXPECT_EQ(bytesOf(e.comment, e.comment_length), c.comment);
    EXPECT_EQ(e.version_made_by, c.info.versionMadeBy);
    EXPECT_EQ(e.version_needed, c.info.versionNeeded);
    EXPECT_EQ(e.flags, c.info.flags);
    EXPECT_EQ(e.method, c.info.compressionMethod);
    EXPECT_EQ(e.dos_time, c.info.dosDateTime);
    EXPECT_EQ(e.crc32, c.info.crc);
    EXPECT_EQ(e.internal_attributes, c.info.internalAttributes);
    EXPECT_EQ(e.external_attributes, c.info.externalAttributes);
    // pyx.h refuses ZIP64 archives, and a 0x0001 field in an archive it opens
    // resolves only a field at its all-ones marker.
    if (c.info.compressedSize != 0xFFFFFFFF) {
        EXPECT_EQ(e.compressed_size, c.info.compressedSize);
    }
    if (c.info.uncompressedSize != 0xFFFFFFFF) {
        EXPECT_EQ(e.uncompressed_size, c.info.uncompressedSize);
    }
    if (e.time_kind == PYX_TIME_LOCAL && c.info.modified.month < 12 && c.info.modified.day >= 1 &&
        c.info.modified.day <= 28 && c.info.modified.hour < 24 && c.info.modified.minute < 60 &&
        c.info.modified.second < 60) {
        struct tm tm {};
        tm.tm_year = static_cast<int>(c.info.modified.year) - 1900;
        tm.tm_mon = static_cast<int>(c.info.modified.month);
        tm.tm_mday = static_cast<int>(c.info.modified.day);
        tm.tm_hour = static_cast<int>(c.info.modified.hour);
        tm.tm_min = static_cast<int>(c.info.modified.minute);
        tm.tm_sec = static_cast<int>(c.info.modified.second);
        EXPECT_EQ(e.mtime, static_cast<int64_t>(timegm(&tm)));
    }

    const NewRead got = readNew(strict, index);
    const int want = classicVerdict(c);
    const int have = newVerdict(got);
    const bool classicRefused = c.opened != PYX_RESULT_OK;
    // pyx.h reads whole chunks of compressed data: where the data runs past
    // the end of the file, it fails reading before it decodes the last bytes,
    // which the archive interface may find damaged.
    const uint64_t dataEnd =
        e.local_header_offset + 30 +
        (e.local_header_offset + 30 <= bytes.size()
             ? le16At(bytes, e.local_header_offset + 26) + le16At(bytes, e.local_header_offset + 28)
             : 0) +
        e.compressed_size;
    const bool readPastEnd = c.last == PYX_RESULT_STREAM_ERROR && dataEnd > bytes.size();
    const auto matches = [&](int code) {
        return code == want || (readPastEnd && (code == PYX_E_TRUNCATED || code == PYX_E_DAMAGED));
    };
    if (classicRefused && got.opened != PYX_OK) {
        return;  // both refuse it at open (pyx.h has one code for every reason)
    }
    if (!classicRefused && matches(have)) {
        if (have == PYX_OK) {
            EXPECT_TRUE(got.bytes == c.bytes) << "the delivered bytes differ";
        } else {
            // The read that finds the fault reports it instead of the bytes
            // it decoded; pyx.h delivers them and judges at close.
            EXPECT_TRUE(got.bytes.size() <= c.bytes.size() &&
                        c.bytes.compare(0, got.bytes.size(), got.bytes) == 0)
                << "the delivered bytes differ";
        }
        return;
    }

    // They differ: only as exceptions allow.  A check's exception is shown by
    // turning that check off, and then any other check that still refuses.
    std::set<Exception> why;
    if (classicRefused) {
        if (c.info.compressionMethod != 0 && c.info.compressionMethod != 8) {
            why.insert(Exception::Method);
        } else if (localFieldsDiffer(bytes, e.local_header_offset, c.info)) {
            why.insert(Exception::LocalFields);
        }
    } else if (have == PYX_E_BAD_LOCAL_HEADER && pastRoom(bytes, strict, e)) {
        why.insert(Exception::LocalRoom);
    } else if (have == PYX_E_BAD_LOCAL_HEADER && localExtraRunsPast(bytes, e)) {
        why.insert(Exception::LocalExtra);
    } else if ((have == PYX_E_ENCRYPTED || have == PYX_E_UNSUPPORTED_ENCRYPTION ||
                have == PYX_E_BAD_ENCRYPTION_HEADER || have == PYX_E_UNSUPPORTED_METHOD) &&
               ((e.flags & 0x41) != 0 || e.method == 99)) {
        why.insert(Exception::Encrypted);
    } else if (have == PYX_OK && want != PYX_OK && e.method == 8 &&
               zlibRefusesCodeSet(bytes, strict, index)) {
        why.insert(Exception::IncompleteCodes);
    } else {
        uint32_t flags = 0;
        int code = have;
        for (int step = 0; step < 3 && !matches(code); ++step) {
            if (code == PYX_E_OVERLAP) {
                flags |= PYX_OPEN_NO_OVERLAP_CHECK;
                why.insert(Exception::Overlap);
            } else if (code == PYX_E_NAME_MISMATCH &&
                       (e.local_header_offset + 30 + e.name_length > bytes.size() ||
                        bytes.compare(e.local_header_offset + 30, e.name_length, c.name) != 0)) {
                flags |= PYX_OPEN_NO_NAME_CHECK;
                why.insert(Exception::NameMismatch);
            } else if (isSizeCode(code) && e.method == 0 &&
                       e.compressed_size != e.uncompressed_size) {
                // A stored entry's two sizes disagree: pyx.h delivers the
                // uncompressed size, the archive interface without its check
                // the stored bytes.  The sizes themselves show the reason.
                why.insert(Exception::Sizes);
                code = want;
                break;
            } else if (isSizeCode(code)) {
                flags |= PYX_OPEN_NO_SIZE_CHECK;
                why.insert(Exception::Sizes);
            } else if (code == PYX_E_DAMAGED && want == PYX_OK && e.method == 8 &&
                       c.bytes.size() == e.uncompressed_size) {
                why.insert(Exception::StreamEnd);
                code = want;
                break;
            } else if (code == PYX_E_BAD_LOCAL_HEADER && pastRoom(bytes, strict, e)) {
                why.insert(Exception::LocalRoom);
                code = want;
                break;
            } else {
                break;
            }
            int rc = 0;
            ArchivePtr lenient = openNew(bytes, flags, &rc);
            ASSERT_EQ(rc, PYX_OK);
            const NewRead r = readNew(lenient.get(), index);
            code = newVerdict(r);
            // pyx.h stops at the recorded size, the archive interface without
            // its size check at the stream's end: the same bytes up to where
            // the first stops, and maybe another verdict.
            const size_t common = std::min(r.bytes.size(), c.bytes.size());
            const bool samePrefix = r.bytes.compare(0, common, c.bytes, 0, common) == 0;
            EXPECT_TRUE(samePrefix) << "the delivered bytes differ with the checks off";
            if ((flags & PYX_OPEN_NO_SIZE_CHECK) != 0 && samePrefix && !isSizeCode(code) &&
                code != PYX_E_OVERLAP && code != PYX_E_NAME_MISMATCH) {
                code = want;
            }
        }
        if (!matches(code)) {
            why.clear();
        }
    }
    EXPECT_FALSE(why.empty()) << "pyx.h gives " << want << " (" << c.bytes.size()
                              << " bytes), the archive interface " << have << " ("
                              << got.bytes.size() << " bytes): " << pyx_strerror(have);
    seen->insert(why.begin(), why.end());
}

// Whether pyx.h, walking, meets what the archive interface refuses at open:
// a header it cannot read, a walk that does not end at the recorded count,
// or entries the catalogue checks refuse (an extra field cut short, an
// offset beyond the directory).
bool catalogueExplains(const std::string &bytes, const Classic &c, int code) {
    if (!c.walked) {
        return true;
    }
    switch (code) {
        case PYX_E_BAD_EXTRA_FIELD:
            for (const ClassicEntry &e : c.entries) {
                size_t at = 0;
                while (at + 4 <= e.extra.size()) {
                    at += 4 + le16At(e.extra, at);
                }
                if (at != e.extra.size()) {
                    return true;
                }
            }
            return false;
        case PYX_E_BAD_ENTRY_COUNT:
        case PYX_E_BAD_CENTRAL_HEADER:
        case PYX_E_BAD_OFFSET: {
            // The headers pyx.h walked, against the directory's recorded size
            // (a count that disagrees with it) and its start (an offset
            // beyond it).
            const size_t end = bytes.rfind("PK\x05\x06", std::string::npos, 4);
            if (end == std::string::npos || end + 22 > bytes.size()) {
                return false;
            }
            const uint64_t size = le32At(bytes, end + 12), recorded = le32At(bytes, end + 16);
            if (size > end) {
                return false;
            }
            const uint64_t start = end - size, prefix = start - std::min(start, recorded);
            uint64_t at = start, walked = 0;
            bool beyond = false;
            for (const ClassicEntry &e : c.entries) {
                if (at + 46 <= bytes.size()) {
                    beyond |= le32At(bytes, at + 42) + prefix >= start;
                }
                const uint64_t length = 46 + e.name.size() + e.extra.size() + e.comment.size();
                at += length;
                walked += length;
            }
            return code == PYX_E_BAD_OFFSET ? beyond : walked != size;
        }
        default:
            return false;
    }
}

// Whether the last end record signature's record or comment runs past the
// end of the file.
bool lastEndRecordPastEnd(const std::string &bytes) {
    const size_t from = bytes.size() > 65557 ? bytes.size() - 65557 : 0;
    const size_t end = bytes.rfind("PK\x05\x06", std::string::npos, 4);
    return end != std::string::npos && end >= from &&
           (end + 22 > bytes.size() || end + 22 + le16At(bytes, end + 20) > bytes.size());
}

// Whether the last end record whose comment fits describes a directory that
// is not there: outside the file, or no central header where it starts.
bool lastDirectoryAbsent(const std::string &bytes) {
    const size_t from = bytes.size() > 65557 ? bytes.size() - 65557 : 0;
    for (size_t end = bytes.rfind("PK\x05\x06", std::string::npos, 4);
         end != std::string::npos && end >= from;
         end = end == 0 ? std::string::npos : bytes.rfind("PK\x05\x06", end - 1, 4)) {
        if (end + 22 > bytes.size() || end + 22 + le16At(bytes, end + 20) > bytes.size()) {
            continue;
        }
        const uint64_t entries = le16At(bytes, end + 10);
        const uint64_t size = le32At(bytes, end + 12);
        const uint64_t offset = le32At(bytes, end + 16);
        if (offset + size > end) {
            return true;
        }
        return entries > 0 && (size < 4 || le32At(bytes, end - size) != 0x02014B50);
    }
    return false;
}

// Compares the two interfaces on one archive; `name` says which in messages.
void compareInterfaces(const std::string &bytes, const std::string &name) {
    SCOPED_TRACE(name);
    pyxtest::TempFile file(bytes);
    const Classic c = readClassic(file.path());
    if (!c.opened) {
        return;  // outside pyx.h's archives: nothing to compare
    }
    if (lastEndRecordPastEnd(bytes) || lastDirectoryAbsent(bytes)) {
        std::printf("%s: differs as allowed: %s\n", name.c_str(),
                    exceptionName(Exception::EndRecordChoice));
        return;
    }
    int rc = 0;
    ArchivePtr strict = openNew(bytes, 0, &rc);
    if (rc != PYX_OK) {
        EXPECT_TRUE(catalogueExplains(bytes, c, rc))
            << "pyx.h opens and walks it, the archive interface refuses it: " << rc << " "
            << pyx_strerror(rc);
        std::printf("%s: differs as allowed: %s (%s)\n", name.c_str(),
                    exceptionName(Exception::Catalogue), pyx_strerror(rc));
        return;
    }
    pyx_archive_info info{};
    ASSERT_EQ(pyx_get_archive_info(strict.get(), &info), PYX_OK);
    EXPECT_EQ(bytesOf(info.comment, info.comment_length), c.comment);
    if (!c.walked) {
        EXPECT_EQ(info.zip64, 1)
            << "the archive interface opens what pyx.h cannot walk to its end (" << c.entries.size()
            << " of " << c.info.entryCount << " entries)";
        std::printf("%s: differs as allowed: %s\n", name.c_str(), exceptionName(Exception::Zip64));
        return;
    }
    ASSERT_EQ(pyx_entry_count(strict.get()), c.entries.size());
    std::set<Exception> seen;
    for (uint64_t i = 0; i < c.entries.size(); ++i) {
        compareEntry(bytes, strict.get(), i, c.entries[i], &seen);
    }
    for (Exception e : seen) {
        std::printf("%s: differs as allowed: %s\n", name.c_str(), exceptionName(e));
    }
}

// ---- The seeds and fixtures ---------------------------------------------------------

struct Input {
    std::string name;
    std::string bytes;  // the archive, trailer removed
};

std::ostream &operator<<(std::ostream &os, const Input &input) { return os << input.name; }

// Every seed and fixture, trailer removed, each distinct archive once.
std::vector<Input> inputs() {
    std::vector<Input> out;
    std::set<std::string> seen;
    for (const char *dir : {"fuzz/corpus", "tests/fixtures"}) {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(fs::path(PYX_SOURCE_DIR) / dir)) {
            const std::string file = entry.path().filename().string();
            if (entry.is_regular_file() && file[0] != '.' && entry.path().extension() != ".md") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path &path : files) {
            std::string bytes = pyxtest::readFile(path);
            if (bytes.size() >= kTrailerSize) {
                bytes.resize(bytes.size() - kTrailerSize);
            }
            if (seen.insert(bytes).second) {
                std::string name = path.filename().string();
                for (char &ch : name) {
                    if (!std::isalnum(static_cast<unsigned char>(ch))) {
                        ch = '_';
                    }
                }
                out.push_back({name, bytes});
            }
        }
    }
    return out;
}

class Differential : public ::testing::TestWithParam<Input> {};

TEST_P(Differential, SameEntriesBytesAndVerdicts) {
    compareInterfaces(GetParam().bytes, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<Input> &info) {
                             return info.param.name;
                         });

// ---- The tools' archives --------------------------------------------------------------

class DifferentialTools : public ::testing::TestWithParam<pyxtest::InteropRow> {
   protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/pyx-differential-XXXXXX";
        const char *dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        root_ = new fs::path(dir);
        tree_ = new fs::path(pyxtest::makeInteropTree(*root_));
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (root_ != nullptr) {
            fs::remove_all(*root_, ignored);
        }
        delete root_;
        delete tree_;
        root_ = tree_ = nullptr;
    }
    static fs::path *root_, *tree_;
};

fs::path *DifferentialTools::root_ = nullptr;
fs::path *DifferentialTools::tree_ = nullptr;

TEST_P(DifferentialTools, SameEntriesBytesAndVerdicts) {
    const pyxtest::InteropRow &row = GetParam();
    if (!pyxtest::onPath("python3") || (row.tool != nullptr && !pyxtest::onPath(row.tool))) {
        GTEST_SKIP() << (row.tool != nullptr ? row.tool : "python3") << " is not installed";
    }
    const fs::path work = *root_ / row.name;
    fs::create_directories(work);
    const fs::path archive = work / "archive.zip";
    const std::string command = pyxtest::interopCommand(row, archive, PYX_SOURCE_DIR);
    ASSERT_EQ(pyxtest::runIn(*tree_, command, work / "log.txt"), 0)
        << command << "\n"
        << pyxtest::readFile(work / "log.txt");
    compareInterfaces(pyxtest::readFile(archive), row.name);
}

INSTANTIATE_TEST_SUITE_P(Tools, DifferentialTools, ::testing::ValuesIn(pyxtest::interopRows()),
                         [](const ::testing::TestParamInfo<pyxtest::InteropRow> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
