// Fuzz target over the archive interface (pyx_archive.h), reading from memory.
//
// What it proves: for any input, the archive interface neither crashes, hangs,
// leaks, touches memory it does not own nor runs into undefined behaviour,
// and its results keep the header's promises: counts and lengths within the
// directory's bytes, every walked name found by pyx_locate in both modes at
// the first index holding it, names cut and terminated as promised with
// nothing written past a buffer, pyx_get_data_offset and pyx_reader_open
// agreeing, a verdict that does not depend on the read sizes, a successful
// read that delivered exactly the recorded size with the recorded CRC, seek
// and read giving the straight bytes, raw bytes that are the input's own
// bytes at the data offset (compressed size long), entries that pass the
// overlap and name checks really neither overlap nor differ in name, and the
// same archive, with the same verdicts, through a caller's byte source and a
// descriptor.
//
// Input layout: the archive, then the 8-byte trailer of fuzz_classic.cpp's
// layout (its bytes mean other things here), so both targets share seeds.

#include "fuzz_common.h"
#include "pyx_archive.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using pyxfuzz::Rng;

constexpr size_t kTrailerSize = 8;
constexpr uint64_t kMaxWalk = 2048;          // entries described and looked up
constexpr uint64_t kMaxRead = 48;            // entries read
constexpr uint64_t kEntryCap = 1u << 20;     // bytes decoded from one entry
constexpr uint64_t kInputCap = 8u << 20;     // bytes decoded from all entries of one input
constexpr size_t kMaxReadLength = 1u << 18;  // largest read request
constexpr unsigned char kCanary = 0xA5;

enum Flag : uint8_t {
    kTwoReaders = 1,   // a second reader of the same entry, reads interleaved
    kLeaveOpen = 2,    // a reader outlives pyx_close of its archive
    kSource = 4,       // the same bytes through pyx_open_source, compared
    kFailing = 8,      // ... with read_at failing after some calls
    kDescriptor = 16,  // the same bytes through a memfd, by descriptor and by path
    kSeek = 32,        // seeks into entries read whole
    kRaw = 64,         // raw readers
    kZeroReads = 128,  // zero-length reads mixed in
};

struct Params {
    uint32_t openFlags = 0;  // a subset of the three check flags
    uint8_t nameMode = 1;
    uint32_t seed = 0x9E3779B9u;
    uint8_t readMode = 4;
    uint8_t flags = kSeek | kRaw;
    uint8_t failAfter = 3;
    uint8_t lookupMode = 0;
    // A password for the archive's encrypted entries: the last bytes of the
    // archive itself (its comment's end, in a seed made for it), when the
    // first trailer byte asks for one.
    bool password = false;
    size_t passwordLength = 0;
};

Params takeTrailer(const uint8_t *data, size_t *size) {
    Params p;
    if (*size < kTrailerSize) {
        return p;
    }
    const uint8_t *t = data + *size - kTrailerSize;
    p.openFlags =
        t[0] & (PYX_OPEN_NO_OVERLAP_CHECK | PYX_OPEN_NO_NAME_CHECK | PYX_OPEN_NO_SIZE_CHECK);
    p.nameMode = t[1];
    p.seed = 0x9E3779B9u ^ (static_cast<uint32_t>(t[2]) | static_cast<uint32_t>(t[3]) << 8);
    p.readMode = t[4] ^ t[5];
    p.flags = t[6];
    p.failAfter = t[7];
    p.lookupMode = t[5];
    *size -= kTrailerSize;
    p.password = (t[0] & 0x08) != 0;
    p.passwordLength = std::min<size_t>(t[0] >> 4, *size);
    return p;
}

// A buffer size for something of `length` bytes: none, room for the
// terminator, exactly the bytes, one short, one, a small number, more.
size_t pickSize(uint8_t mode, size_t length) {
    switch (mode % 7) {
        case 0:
            return 0;
        case 1:
            return length + 1;
        case 2:
            return length;
        case 3:
            return length != 0 ? length - 1 : 0;
        case 4:
            return 1;
        case 5:
            return mode >> 3;
        default:
            return length + 1 + (mode >> 3);
    }
}

// A heap buffer of exactly its size (a sanitizer sees any write past it),
// filled with a canary, so writes within it can be checked.
class Buffer {
   public:
    explicit Buffer(size_t size) : size_(size), bytes_(size != 0 ? new char[size] : nullptr) {
        if (size_ != 0) {
            std::memset(bytes_.get(), kCanary, size_);
        }
    }
    char *data() { return bytes_.get(); }
    size_t size() const { return size_; }
    bool untouchedFrom(size_t from) const {
        for (size_t i = from; i < size_; ++i) {
            if (static_cast<unsigned char>(bytes_[i]) != kCanary) {
                return false;
            }
        }
        return true;
    }

   private:
    size_t size_;
    std::unique_ptr<char[]> bytes_;
};

uint32_t crcOf(const void *bytes, size_t length) {
    uLong crc = crc32(0, nullptr, 0);
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    while (length != 0) {
        const uInt part = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = crc32(crc, p, part);
        p += part;
        length -= part;
    }
    return static_cast<uint32_t>(crc);
}

// memcmp, which must not see a null pointer even for no bytes.
bool sameBytes(const void *a, const void *b, size_t length) {
    return length == 0 || std::memcmp(a, b, length) == 0;
}

uint32_t le16(const unsigned char *p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

std::string fold(const unsigned char *name, size_t length) {
    std::string s(reinterpret_cast<const char *>(name), length);
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 0x20);
        }
    }
    return s;
}

// Local and central names equal, a backslash in one matching a slash in the other.
bool namesAgree(const unsigned char *a, const unsigned char *b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const bool slashes = (a[i] == '/' || a[i] == '\\') && (b[i] == '/' || b[i] == '\\');
        if (a[i] != b[i] && !slashes) {
            return false;
        }
    }
    return true;
}

// Flag bit 0 (traditional encryption), bit 6 (strong encryption) or the
// WinZip AES method (99).
bool encrypted(const pyx_entry &e) { return (e.flags & 0x41) != 0 || e.method == 99; }

bool isCatalogueCode(int rc) {
    return (rc <= PYX_E_NOT_ZIP && rc >= PYX_E_BAD_OFFSET) || rc == PYX_E_CUT_SHORT;
}

bool isEntryOpenCode(int rc) {
    return rc == PYX_E_BAD_LOCAL_HEADER || rc == PYX_E_NAME_MISMATCH || rc == PYX_E_OVERLAP ||
           rc == PYX_E_UNSUPPORTED_METHOD || rc == PYX_E_ENCRYPTED || rc == PYX_E_READ_FAILED ||
           rc == PYX_E_WRONG_PASSWORD || rc == PYX_E_UNSUPPORTED_ENCRYPTION ||
           rc == PYX_E_BAD_ENCRYPTION_HEADER || rc == PYX_E_TRUNCATED || rc == PYX_E_NO_MEMORY;
}

bool isReadCode(int64_t rc) {
    return rc == PYX_E_CRC_MISMATCH || rc == PYX_E_TRUNCATED || rc == PYX_E_TOO_LONG ||
           rc == PYX_E_TRAILING_DATA || rc == PYX_E_DAMAGED || rc == PYX_E_READ_FAILED ||
           rc == PYX_E_NO_MEMORY || rc == PYX_E_AUTHENTICATION ||
           rc == PYX_E_WRONG_PASSWORD_OR_DAMAGED;
}

// What an encrypted entry's open may answer: refused without a password, or
// by the scheme, its field or its inner method; with one, also opened or
// refused for a wrong password.
bool isEncryptedOpen(int rc, bool password) {
    return rc == PYX_E_ENCRYPTED || rc == PYX_E_UNSUPPORTED_ENCRYPTION ||
           rc == PYX_E_BAD_ENCRYPTION_HEADER || rc == PYX_E_UNSUPPORTED_METHOD ||
           (password && (rc == PYX_OK || rc == PYX_E_WRONG_PASSWORD || rc == PYX_E_TRUNCATED ||
                         rc == PYX_E_NO_MEMORY));
}

// The DOS fields as seconds since 1970, read as UTC; false for fields that
// name no real time (left to the implementation's normalisation).
bool dosAsUtc(uint32_t dos, int64_t *seconds) {
    const uint32_t time = dos & 0xFFFF, date = dos >> 16;
    const int second = static_cast<int>(time & 0x1F) * 2,
              minute = static_cast<int>(time >> 5 & 0x3F), hour = static_cast<int>(time >> 11),
              day = static_cast<int>(date & 0x1F), month = static_cast<int>(date >> 5 & 0x0F),
              year = static_cast<int>(date >> 9) + 1980;
    if (second > 58 || minute > 59 || hour > 23 || day < 1 || day > 28 || month < 1 || month > 12) {
        return false;
    }
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// The caller's byte source over the input: positional reads of memory, and
// read_at failing after a number of calls when asked.
struct MemorySource {
    const unsigned char *data;
    size_t size;
    long callsLeft;  // -1: never fails
    int closed = 0;

    static int64_t readAt(void *context, uint64_t offset, void *buffer, size_t size) {
        MemorySource *s = static_cast<MemorySource *>(context);
        if (s->callsLeft == 0) {
            return -1;
        }
        if (s->callsLeft > 0) {
            --s->callsLeft;
        }
        if (offset >= s->size) {
            return 0;
        }
        const size_t n = std::min<uint64_t>(size, s->size - offset);
        std::memcpy(buffer, s->data + offset, n);
        return static_cast<int64_t>(n);
    }
    static void close(void *context) { ++static_cast<MemorySource *>(context)->closed; }
};

// One entry's outcome when read whole by one reader.
struct ReadOutcome {
    bool opened = false;
    int openResult = 0;
    int64_t last = 0;  // 0 when the end was reached, else the failing code
    bool capped = false;
    std::string bytes;  // what was delivered (up to the cap)
    int verdict = 0;    // pyx_reader_close's
};

class Exerciser {
   public:
    Exerciser(const unsigned char *data, size_t size, const Params &params)
        : data_(data), size_(size), params_(params), rng_(params.seed) {}

    void usePassword(pyx_archive *archive) {
        if (params_.password) {
            const int rc = pyx_set_password(archive, data_ + size_ - params_.passwordLength,
                                            params_.passwordLength);
            FUZZ_CHECK(rc == PYX_OK || rc == PYX_E_NO_MEMORY);
        }
    }

    void run(pyx_archive *archive) {
        archive_ = archive;
        usePassword(archive);
        info();
        describe();
        lookups();
        offsets();
        readAll();
        if ((params_.flags & kRaw) != 0) {
            raw();
        }
        if ((params_.flags & kSeek) != 0) {
            seeks();
        }
        checkDisjoint();
    }

    // The same bytes opened another way give the same catalogue, and its
    // readers the same verdicts (or a read failure, when the source fails).
    void compare(pyx_archive *other, bool mayFail) {
        usePassword(other);
        FUZZ_CHECK(pyx_entry_count(other) == count_);
        for (uint64_t i = 0; i < std::min<uint64_t>(count_, kMaxRead / 4); ++i) {
            pyx_entry a{}, b{};
            FUZZ_CHECK(pyx_get_entry(archive_, i, &a) == PYX_OK);
            FUZZ_CHECK(pyx_get_entry(other, i, &b) == PYX_OK);
            FUZZ_CHECK(a.name_length == b.name_length && a.crc32 == b.crc32 &&
                       a.compressed_size == b.compressed_size &&
                       a.local_header_offset == b.local_header_offset);
            FUZZ_CHECK(sameBytes(a.name, b.name, a.name_length));
            if (i >= reads_.size()) {
                continue;
            }
            const ReadOutcome &want = reads_[i];
            const ReadOutcome got = readEntry(other, i, 0, false);
            if (mayFail && (got.openResult == PYX_E_READ_FAILED || got.last == PYX_E_READ_FAILED)) {
                continue;
            }
            FUZZ_CHECK(got.openResult == want.openResult);
            if (!want.capped && !got.capped) {
                FUZZ_CHECK(got.last == want.last);
                FUZZ_CHECK(got.verdict == want.verdict);
                if (got.last == 0 && want.last == 0) {
                    FUZZ_CHECK(got.bytes == want.bytes);
                }
            }
        }
    }

    std::vector<ReadOutcome> reads_;

   private:
    void info() {
        pyx_archive_info info{};
        FUZZ_CHECK(pyx_get_archive_info(archive_, &info) == PYX_OK);
        FUZZ_CHECK(pyx_get_archive_info(archive_, nullptr) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_get_archive_info(nullptr, &info) == PYX_E_INVALID_ARGUMENT);
        count_ = pyx_entry_count(archive_);
        FUZZ_CHECK(info.entry_count == count_);
        FUZZ_CHECK(info.zip64 == 0 || info.zip64 == 1);
        // The directory lies in the input, and each central header takes 46 bytes.
        FUZZ_CHECK(info.directory_offset <= size_ &&
                   info.directory_size <= size_ - info.directory_offset);
        FUZZ_CHECK(count_ <= info.directory_size / 46);
        FUZZ_CHECK(info.prefix_bytes <= info.directory_offset);
        FUZZ_CHECK(info.comment_length <= 0xFFFF && info.comment_length < size_);
        FUZZ_CHECK(info.comment_length == 0 || info.comment != nullptr);
        crcOf(info.comment, info.comment_length);  // readable, all of it
        info_ = info;
    }

    void describe() {
        const uint64_t walked = std::min(count_, kMaxWalk);
        uint64_t lengths = 0;
        for (uint64_t i = 0; i < walked; ++i) {
            pyx_entry e{};
            FUZZ_CHECK(pyx_get_entry(archive_, i, &e) == PYX_OK);
            FUZZ_CHECK(e.index == i);
            // Every entry's variable parts come out of the directory's bytes.
            lengths += 46 + e.name_length + e.extra_length + e.comment_length;
            FUZZ_CHECK(lengths <= info_.directory_size);
            FUZZ_CHECK(e.name_length == 0 || e.name != nullptr);
            crcOf(e.name, e.name_length);
            crcOf(e.extra, e.extra_length);
            crcOf(e.comment, e.comment_length);
            for (uint32_t field :
                 {e.method, e.flags, e.version_made_by, e.version_needed, e.internal_attributes}) {
                FUZZ_CHECK(field <= 0xFFFF);
            }
            FUZZ_CHECK(e.local_header_offset <= info_.directory_offset + info_.directory_size);
            FUZZ_CHECK(e.utf8 == static_cast<int>((e.flags >> 11) & 1));
            FUZZ_CHECK(e.kind == PYX_KIND_FILE || e.kind == PYX_KIND_DIRECTORY ||
                       e.kind == PYX_KIND_SYMLINK || e.kind == PYX_KIND_SPECIAL);
            // A name ending in '/' is a directory, whatever its mode says.
            if (e.name_length != 0 && e.name[e.name_length - 1] == '/') {
                FUZZ_CHECK(e.kind == PYX_KIND_DIRECTORY);
            }
            // Encrypted exactly when the reader refuses it as encrypted.
            FUZZ_CHECK((e.encryption != PYX_ENCRYPTION_NONE) ==
                       ((e.flags & 0x41) != 0 || e.method == 99));
            FUZZ_CHECK(e.aes_key_bits == 0 || e.encryption == PYX_ENCRYPTION_WINZIP_AES);
            if ((e.version_made_by >> 8) == 3) {
                FUZZ_CHECK(e.unix_mode == e.external_attributes >> 16);
            }
            if (e.kind == PYX_KIND_SYMLINK) {
                FUZZ_CHECK((e.unix_mode & 0170000) == 0120000);
            }
            FUZZ_CHECK(e.time_kind == PYX_TIME_LOCAL || e.time_kind == PYX_TIME_UTC);
            FUZZ_CHECK(e.mtime_nanoseconds < 1000000000u);
            int64_t dos = 0;
            if (e.time_kind == PYX_TIME_LOCAL && dosAsUtc(e.dos_time, &dos)) {
                FUZZ_CHECK(e.mtime == dos);
            }
            name(e);
            entries_.push_back(e);
        }
        pyx_entry e{};
        FUZZ_CHECK(pyx_get_entry(archive_, count_, &e) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_get_entry(archive_, 0, nullptr) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_get_entry(nullptr, 0, &e) == PYX_E_INVALID_ARGUMENT);
    }

    // The UTF-8 name, into a buffer sized from the input.
    void name(const pyx_entry &e) {
        // Some inputs read names in a double-byte code page through iconv.
        if (e.index == 0 && (params_.nameMode & 0x80) != 0) {
            FUZZ_CHECK(pyx_set_name_encoding(archive_, "CP932") == PYX_OK);
        }
        size_t full = 0;
        FUZZ_CHECK(pyx_get_name_utf8(archive_, e.index, nullptr, 0, &full) == PYX_OK);
        if (e.utf8) {
            FUZZ_CHECK(full == e.name_length);
        }
        Buffer buffer(pickSize(static_cast<uint8_t>(params_.nameMode + e.index), full));
        size_t length = 0;
        FUZZ_CHECK(pyx_get_name_utf8(archive_, e.index, buffer.data(), buffer.size(), &length) ==
                   PYX_OK);
        FUZZ_CHECK(length == full);
        if (length < buffer.size()) {
            FUZZ_CHECK(buffer.data()[length] == 0);
            FUZZ_CHECK(buffer.untouchedFrom(length + 1));
        } else if (buffer.size() > 0) {
            // Cut as snprintf cuts: terminated within the buffer.
            FUZZ_CHECK(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
        }
        if (e.utf8) {
            const size_t kept = length < buffer.size() ? length
                                : buffer.size() == 0   ? 0
                                                       : std::strlen(buffer.data());
            FUZZ_CHECK(sameBytes(buffer.data(), e.name, kept));
        }
        FUZZ_CHECK(pyx_get_name_utf8(archive_, e.index, buffer.data(), buffer.size(), nullptr) ==
                   PYX_OK);
        FUZZ_CHECK(pyx_get_name_utf8(archive_, count_, nullptr, 0, &length) ==
                   PYX_E_INVALID_ARGUMENT);
        // As a path, only some '\' become '/': the length is the same.
        FUZZ_CHECK(pyx_get_path_utf8(archive_, e.index, buffer.data(), buffer.size(), &length) ==
                   PYX_OK);
        FUZZ_CHECK(length == full);
        FUZZ_CHECK(pyx_get_comment_utf8(archive_, e.index, nullptr, 0, &length) == PYX_OK);
        if (e.utf8 || (params_.nameMode & 0x80) == 0) {
            FUZZ_CHECK(length == e.comment_length);
        }
    }

    void lookups() {
        const bool all = count_ <= kMaxWalk;
        std::unordered_map<std::string, uint64_t> exact, folded;
        for (const pyx_entry &e : entries_) {
            exact.emplace(std::string(reinterpret_cast<const char *>(e.name), e.name_length),
                          e.index);
            folded.emplace(fold(e.name, e.name_length), e.index);
        }
        // The ignore-case index first on some inputs, so either may be built first.
        const bool foldFirst = (params_.lookupMode & 1) != 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool ignoreCase = (pass == 0) == foldFirst;
            for (const pyx_entry &e : entries_) {
                std::string asked(reinterpret_cast<const char *>(e.name), e.name_length);
                if (ignoreCase) {
                    for (char &c : asked) {  // the case flipped
                        if (c >= 'a' && c <= 'z') {
                            c = static_cast<char>(c - 0x20);
                        } else if (c >= 'A' && c <= 'Z') {
                            c = static_cast<char>(c + 0x20);
                        }
                    }
                }
                uint64_t index = UINT64_MAX;
                const int rc = pyx_locate(archive_, asked.data(), asked.size(),
                                          ignoreCase ? PYX_LOCATE_IGNORE_CASE : 0, &index);
                FUZZ_CHECK(rc == PYX_OK);
                FUZZ_CHECK(index < count_ && index <= e.index);
                pyx_entry found{};
                FUZZ_CHECK(pyx_get_entry(archive_, index, &found) == PYX_OK);
                FUZZ_CHECK(found.name_length == e.name_length);
                if (ignoreCase) {
                    FUZZ_CHECK(fold(found.name, found.name_length) == fold(e.name, e.name_length));
                    if (all) {
                        FUZZ_CHECK(index == folded.at(fold(e.name, e.name_length)));
                    }
                } else {
                    FUZZ_CHECK(sameBytes(found.name, e.name, e.name_length));
                    if (all) {
                        FUZZ_CHECK(index == exact.at(asked));
                    }
                }
            }
        }
        uint64_t index = 0;
        const std::string missing = "\x01no such entry\x7f";
        if (all && exact.count(missing) == 0) {
            FUZZ_CHECK(pyx_locate(archive_, missing.data(), missing.size(), 0, &index) ==
                       PYX_E_NOT_FOUND);
        }
        FUZZ_CHECK(pyx_locate(archive_, nullptr, 1, 0, &index) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_locate(archive_, "a", 1, 0, nullptr) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_locate(archive_, "a", 1, 1u << 7, &index) == PYX_E_INVALID_ARGUMENT);
        const int empty = pyx_locate(archive_, nullptr, 0, 0, &index);
        FUZZ_CHECK(empty == PYX_OK || empty == PYX_E_NOT_FOUND);
        if (all) {
            FUZZ_CHECK((empty == PYX_OK) == (exact.count(std::string()) != 0));
        }
    }

    // Where each entry's data lies, checked against the input's own bytes.
    void offsets() {
        for (uint64_t i = 0; i < std::min<uint64_t>(entries_.size(), kMaxRead); ++i) {
            const pyx_entry &e = entries_[i];
            uint64_t offset = 0, span = 0;
            const int rc = pyx_get_data_offset(archive_, i, &offset, &span);
            dataOffsets_.push_back(rc == PYX_OK ? offset : UINT64_MAX);
            if (rc != PYX_OK) {
                FUZZ_CHECK(isEntryOpenCode(rc) && rc != PYX_E_UNSUPPORTED_METHOD &&
                           rc != PYX_E_ENCRYPTED);
                continue;
            }
            FUZZ_CHECK(span == e.compressed_size);
            FUZZ_CHECK(e.local_header_offset <= size_ && size_ - e.local_header_offset >= 30);
            const unsigned char *local = data_ + e.local_header_offset;
            const uint32_t localName = le16(local + 26), localExtra = le16(local + 28);
            FUZZ_CHECK(offset == e.local_header_offset + 30 + localName + localExtra);
            FUZZ_CHECK(offset <= size_);
            if ((params_.openFlags & PYX_OPEN_NO_NAME_CHECK) == 0) {
                FUZZ_CHECK(localName == e.name_length);
                FUZZ_CHECK(namesAgree(local + 30, e.name, e.name_length));
            }
            if ((params_.openFlags & PYX_OPEN_NO_OVERLAP_CHECK) == 0) {
                // The data ends before the directory starts.
                FUZZ_CHECK(span <= info_.directory_offset &&
                           offset <= info_.directory_offset - span);
            }
        }
        uint64_t offset = 0, span = 0;
        FUZZ_CHECK(pyx_get_data_offset(archive_, count_, &offset, &span) == PYX_E_INVALID_ARGUMENT);
    }

    size_t readLength() {
        const uint32_t r = rng_.next();
        switch ((params_.readMode + (r & 0xFF)) % 6) {
            case 0:
                return 1;
            case 1:
                return 1 + (r >> 8) % 64;
            case 2:
                return 1 + (r >> 8) % 70000;
            case 3:
                return kMaxReadLength;
            case 4:
                return 16384 + ((r >> 8) % 3) - 1;
            default:
                return 1 + (r >> 8) % 4096;
        }
    }

    // Reads entry i whole with one reader, checking every result.
    ReadOutcome readEntry(pyx_archive *archive, uint64_t i, uint32_t readerFlags, bool vary) {
        ReadOutcome out;
        const pyx_entry &e = entries_[i];
        pyx_reader *reader = reinterpret_cast<pyx_reader *>(&out);  // a non-null canary
        out.openResult = pyx_reader_open(archive, i, readerFlags, &reader);
        if (out.openResult != PYX_OK) {
            FUZZ_CHECK(reader == nullptr);
            FUZZ_CHECK(isEntryOpenCode(out.openResult));
            if ((readerFlags & PYX_READER_RAW) != 0) {
                FUZZ_CHECK(out.openResult != PYX_E_UNSUPPORTED_METHOD &&
                           out.openResult != PYX_E_ENCRYPTED);
            }
            return out;
        }
        out.opened = true;
        FUZZ_CHECK(pyx_reader_tell(reader) == 0);
        const bool raw = (readerFlags & PYX_READER_RAW) != 0;
        const uint64_t recorded = raw ? e.compressed_size : e.uncompressed_size;
        const bool sizeChecked = raw || (params_.openFlags & PYX_OPEN_NO_SIZE_CHECK) == 0;
        for (;;) {
            if (out.bytes.size() >= kEntryCap || decoded_ >= kInputCap) {
                out.capped = true;
                break;
            }
            size_t length = vary ? readLength() : kMaxReadLength;
            if ((params_.flags & kZeroReads) != 0 && (rng_.next() & 3) == 0) {
                length = 0;
            }
            // The request ends where the buffer ends, so an overrun leaves it.
            unsigned char *buffer = readBuffer() + (kMaxReadLength - length);
            const int64_t n = pyx_read(reader, buffer, length);
            if (length == 0) {
                FUZZ_CHECK(n == 0);
                continue;
            }
            FUZZ_CHECK(n <= static_cast<int64_t>(length));
            if (n > 0) {
                out.bytes.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
                decoded_ += static_cast<uint64_t>(n);
                if (sizeChecked) {
                    FUZZ_CHECK(out.bytes.size() <= recorded);
                }
                FUZZ_CHECK(pyx_reader_tell(reader) == out.bytes.size());
                continue;
            }
            FUZZ_CHECK(n == 0 || isReadCode(n));
            out.last = n;
            // The end, or a failure, is for good.
            FUZZ_CHECK(pyx_read(reader, buffer, length) == n);
            break;
        }
        if (!out.capped && out.last == 0) {
            // The end comes only once every check passed.
            if (sizeChecked) {
                FUZZ_CHECK(out.bytes.size() == recorded);
            }
            // AE-2 (WinZip AES) records CRC 0 and has its HMAC checked instead.
            if (!raw && !(e.encryption == PYX_ENCRYPTION_WINZIP_AES && e.crc32 == 0)) {
                FUZZ_CHECK(crcOf(out.bytes.data(), out.bytes.size()) == e.crc32);
            }
        }
        // Where the failure lies names the reader's own entry and code.
        pyx_error_detail detail{};
        FUZZ_CHECK(pyx_reader_error(reader, &detail) == PYX_OK);
        FUZZ_CHECK(detail.entry == i);
        FUZZ_CHECK(detail.code ==
                   (out.capped || out.last >= 0 ? PYX_OK : static_cast<int>(out.last)));
        out.verdict = pyx_reader_close(reader);
        FUZZ_CHECK(out.verdict == (out.capped ? PYX_OK : static_cast<int>(out.last)));
        return out;
    }

    void readAll() {
        const uint64_t n = std::min<uint64_t>(entries_.size(), kMaxRead);
        for (uint64_t i = 0; i < n; ++i) {
            const pyx_entry &e = entries_[i];
            ReadOutcome first = readEntry(archive_, i, 0, false);
            // pyx_get_data_offset checks what the reader checks.
            if (dataOffsets_[i] == UINT64_MAX) {
                FUZZ_CHECK(first.openResult != PYX_OK);
            } else if (encrypted(e)) {
                FUZZ_CHECK(isEncryptedOpen(first.openResult, params_.password));
            } else if (e.method == 0 || e.method == 8) {
                FUZZ_CHECK(first.openResult == PYX_OK);
            }
            if (first.opened && !first.capped) {
                // Varied read sizes: the same verdict, and the same bytes (a
                // failure may come a call earlier or later, so a prefix then).
                const ReadOutcome again = readEntry(archive_, i, 0, true);
                FUZZ_CHECK(again.opened);
                if (!again.capped) {
                    FUZZ_CHECK(again.last == first.last);
                    if (first.last == 0) {
                        FUZZ_CHECK(again.bytes == first.bytes);
                    } else {
                        const size_t common = std::min(again.bytes.size(), first.bytes.size());
                        FUZZ_CHECK(again.bytes.compare(0, common, first.bytes, 0, common) == 0);
                    }
                }
                if ((params_.flags & kTwoReaders) != 0) {
                    twoReaders(i, first);
                }
            }
            reads_.push_back(std::move(first));
        }
        FUZZ_CHECK(pyx_reader_open(archive_, count_, 0, nullptr) == PYX_E_INVALID_ARGUMENT);
        pyx_reader *reader = nullptr;
        FUZZ_CHECK(pyx_reader_open(archive_, count_, 0, &reader) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(reader == nullptr);
        FUZZ_CHECK(pyx_reader_open(archive_, 0, 1u << 9, &reader) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_reader_close(nullptr) == PYX_OK);
        FUZZ_CHECK(pyx_reader_tell(nullptr) == 0);
    }

    // Two readers of one entry at once, reads alternating: independent, so
    // each gives what one reader alone gave.
    void twoReaders(uint64_t i, const ReadOutcome &want) {
        pyx_reader *a = nullptr, *b = nullptr;
        FUZZ_CHECK(pyx_reader_open(archive_, i, 0, &a) == PYX_OK);
        FUZZ_CHECK(pyx_reader_open(archive_, i, 0, &b) == PYX_OK);
        std::string got[2];
        int64_t last[2] = {1, 1};
        pyx_reader *readers[2] = {a, b};
        unsigned char *buffer = readBuffer();
        while ((last[0] > 0 || last[1] > 0) && got[0].size() < kEntryCap) {
            for (int r = 0; r < 2; ++r) {
                if (last[r] > 0) {
                    const size_t length = 1 + rng_.next() % 5000;
                    last[r] = pyx_read(readers[r], buffer, length);
                    if (last[r] > 0) {
                        got[r].append(reinterpret_cast<const char *>(buffer),
                                      static_cast<size_t>(last[r]));
                    }
                }
            }
        }
        const bool capped = last[0] > 0 || last[1] > 0;
        for (int r = 0; r < 2; ++r) {
            FUZZ_CHECK(pyx_reader_close(readers[r]) == (last[r] > 0 ? PYX_OK : last[r]));
            if (!capped) {
                FUZZ_CHECK(last[r] == want.last);
                if (want.last == 0 && last[r] == 0) {
                    FUZZ_CHECK(got[r] == want.bytes);
                }
            }
        }
    }

    // Raw readers: the input's own bytes at the data offset, compressed size
    // long; for stored entries, what the decoding reader gave.
    void raw() {
        for (uint64_t i = 0; i < reads_.size(); ++i) {
            const pyx_entry &e = entries_[i];
            const ReadOutcome out = readEntry(archive_, i, PYX_READER_RAW, true);
            if (dataOffsets_[i] == UINT64_MAX) {
                FUZZ_CHECK(out.openResult != PYX_OK);
                continue;
            }
            // Its local header passed: a raw reader reads any method, encrypted too.
            FUZZ_CHECK(out.openResult == PYX_OK || out.openResult == PYX_E_NO_MEMORY);
            if (!out.opened || out.capped) {
                continue;
            }
            const uint64_t offset = dataOffsets_[i];
            if (out.last == 0) {
                FUZZ_CHECK(out.bytes.size() == e.compressed_size);
                FUZZ_CHECK(offset <= size_ && out.bytes.size() <= size_ - offset);
                FUZZ_CHECK(sameBytes(out.bytes.data(), data_ + offset, out.bytes.size()));
                const ReadOutcome &decoded = reads_[i];
                if (e.method == 0 && !encrypted(e) && decoded.last == 0 && !decoded.capped) {
                    FUZZ_CHECK(decoded.bytes == out.bytes);
                }
            } else {
                // Only a stored span running past the input fails to read.
                FUZZ_CHECK(out.last == PYX_E_TRUNCATED || out.last == PYX_E_READ_FAILED);
                FUZZ_CHECK(offset + e.compressed_size > size_);
            }
        }
    }

    // Seek and read give the straight bytes, for decoded and raw readers of
    // entries that read whole.
    void seeks() {
        for (uint64_t i = 0; i < reads_.size(); ++i) {
            const ReadOutcome &whole = reads_[i];
            // Where sizes may disagree with the data, "the end" is not one place.
            if (!whole.opened || whole.capped || whole.last != 0 ||
                whole.bytes.size() != entries_[i].uncompressed_size) {
                continue;
            }
            seekInto(i, 0, whole.bytes);
            if (dataOffsets_[i] != UINT64_MAX && entries_[i].compressed_size <= kEntryCap &&
                dataOffsets_[i] + entries_[i].compressed_size <= size_) {
                const std::string stored(reinterpret_cast<const char *>(data_ + dataOffsets_[i]),
                                         static_cast<size_t>(entries_[i].compressed_size));
                seekInto(i, PYX_READER_RAW, stored);
            }
        }
    }

    void seekInto(uint64_t i, uint32_t readerFlags, const std::string &bytes) {
        pyx_reader *reader = nullptr;
        if (pyx_reader_open(archive_, i, readerFlags, &reader) != PYX_OK) {
            return;
        }
        unsigned char *buffer = readBuffer();
        for (int step = 0; step < 4 && decoded_ < kInputCap; ++step) {
            const uint64_t size = bytes.size();
            uint64_t target = 0;
            switch (rng_.next() % 4) {
                case 0:
                    target = size != 0 ? rng_.next() % size : 0;
                    break;
                case 1:
                    target = size > 3 ? size - 3 : 0;
                    break;
                case 2:
                    target = size + 1 + rng_.next() % 100;  // past the end: moves to the end
                    break;
                default:
                    target = size / 2;
                    break;
            }
            FUZZ_CHECK(pyx_reader_seek(reader, target) == PYX_OK);
            const uint64_t at = std::min(target, size);
            FUZZ_CHECK(pyx_reader_tell(reader) == at);
            const size_t length = 1 + rng_.next() % 3000;
            const int64_t n = pyx_read(reader, buffer, length);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length, size - at));
            decoded_ += at + want;  // a forward decode costs what it skips
            if (want == 0) {
                FUZZ_CHECK(n == 0);
                continue;
            }
            FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= want);
            FUZZ_CHECK(sameBytes(buffer, bytes.data() + at, static_cast<size_t>(n)));
            FUZZ_CHECK(pyx_reader_tell(reader) == at + static_cast<uint64_t>(n));
        }
        FUZZ_CHECK(pyx_reader_close(reader) == PYX_OK);
    }

    // Entries that passed the overlap check neither overlap each other nor
    // the directory: [local header, end of data) are disjoint.
    void checkDisjoint() {
        if ((params_.openFlags & PYX_OPEN_NO_OVERLAP_CHECK) != 0) {
            return;
        }
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (uint64_t i = 0; i < reads_.size(); ++i) {
            if (reads_[i].openResult == PYX_OK && dataOffsets_[i] != UINT64_MAX) {
                spans.emplace_back(entries_[i].local_header_offset,
                                   dataOffsets_[i] + entries_[i].compressed_size);
            }
        }
        std::sort(spans.begin(), spans.end());
        for (size_t k = 0; k < spans.size(); ++k) {
            FUZZ_CHECK(spans[k].second <= info_.directory_offset);
            if (k + 1 < spans.size()) {
                FUZZ_CHECK(spans[k].second <= spans[k + 1].first);
            }
        }
    }

    static unsigned char *readBuffer() {
        static const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kMaxReadLength]);
        return buffer.get();
    }

    const unsigned char *data_;
    size_t size_;
    Params params_;
    Rng rng_;
    pyx_archive *archive_ = nullptr;
    pyx_archive_info info_{};
    uint64_t count_ = 0;
    std::vector<pyx_entry> entries_;
    std::vector<uint64_t> dataOffsets_;  // UINT64_MAX where pyx_get_data_offset failed
    uint64_t decoded_ = 0;
};

void checkStrerror() {
    for (int code = -60; code <= 0; ++code) {
        const char *words = pyx_strerror(code);
        FUZZ_CHECK(words != nullptr && words[0] != '\0');
    }
    FUZZ_CHECK(std::strcmp(pyx_strerror(1), "unknown error") == 0);
    FUZZ_CHECK(std::strcmp(pyx_strerror(-1000), "unknown error") == 0);
    for (int code : {PYX_E_INVALID_ARGUMENT, PYX_E_NOT_ZIP, PYX_E_BAD_ZIP64_LOCATOR, PYX_E_OVERLAP,
                     PYX_E_TRAILING_DATA}) {
        FUZZ_CHECK(std::strcmp(pyx_strerror(code), "unknown error") != 0);
    }
}

// The memfd that pyx_open_fd and pyx_open_path read: no file on disk.
int inputDescriptor(const uint8_t *data, size_t size) {
    static const int fd = static_cast<int>(memfd_create("pyx-fuzz-zip", MFD_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {
        checkStrerror();
        pyx_archive *a = reinterpret_cast<pyx_archive *>(&a);
        FUZZ_CHECK(pyx_open_memory(nullptr, 0, 0, &a) == PYX_E_NOT_ZIP && a == nullptr);
        FUZZ_CHECK(pyx_open_memory("", 0, 0, nullptr) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_open_memory("PK", 2, 1u << 20, &a) == PYX_E_INVALID_ARGUMENT);
        FUZZ_CHECK(pyx_entry_count(nullptr) == 0);
        pyx_close(nullptr);
        return true;
    }();
    (void)once;

    size_t archiveSize = size;
    const Params params = takeTrailer(data, &archiveSize);
    // A copy of exactly the archive's size, so a read past it is a sanitizer's finding.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[archiveSize + 1]);
    std::memcpy(bytes.get(), data, archiveSize);

    pyx_archive *archive = nullptr;
    const int rc = pyx_open_memory(bytes.get(), archiveSize, params.openFlags, &archive);
    FUZZ_CHECK(rc == PYX_OK || isCatalogueCode(rc) || rc == PYX_E_NO_MEMORY);
    FUZZ_CHECK((rc == PYX_OK) == (archive != nullptr));

    if ((params.flags & kSource) != 0) {
        // The caller's callbacks, over the same bytes: the same result; with
        // read_at failing, that result or a read failure.
        const bool failing = (params.flags & kFailing) != 0;
        MemorySource memory{bytes.get(), archiveSize, failing ? long{params.failAfter} : -1};
        pyx_source source{MemorySource::readAt, MemorySource::close, &memory, archiveSize};
        pyx_archive *other = nullptr;
        const int orc = pyx_open_source(&source, params.openFlags, &other);
        FUZZ_CHECK(orc == rc || (failing && orc == PYX_E_READ_FAILED));
        if (orc != PYX_OK) {
            FUZZ_CHECK(other == nullptr && memory.closed == 1);
        } else if (archive != nullptr) {
            Exerciser first(bytes.get(), archiveSize, params);
            first.run(archive);
            first.compare(other, failing);
            pyx_close(other);
            FUZZ_CHECK(memory.closed == 1);
            pyx_close(archive);
            return 0;
        } else {
            pyx_close(other);
        }
    }

    if ((params.flags & kDescriptor) != 0) {
        const int fd = inputDescriptor(bytes.get(), archiveSize);
        if (fd >= 0) {
            pyx_archive *other = nullptr;
            FUZZ_CHECK(pyx_open_fd(fd, params.openFlags, &other) == rc);
            if (other != nullptr) {
                FUZZ_CHECK(pyx_entry_count(other) == pyx_entry_count(archive));
                pyx_close(other);
            }
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            FUZZ_CHECK(pyx_open_path(path, params.openFlags, &other) == rc);
            pyx_close(other);
            FUZZ_CHECK(fcntl(fd, F_GETFD) >= 0);  // not closed without PYX_OPEN_CLOSE_FD
        }
    }

    if (archive == nullptr) {
        return 0;
    }
    pyx_reader *survivor = nullptr;
    {
        Exerciser exerciser(bytes.get(), archiveSize, params);
        exerciser.run(archive);
        if ((params.flags & kLeaveOpen) != 0) {
            for (uint64_t i = 0; i < exerciser.reads_.size() && survivor == nullptr; ++i) {
                if (exerciser.reads_[i].last == 0 && !exerciser.reads_[i].capped &&
                    pyx_reader_open(archive, i, 0, &survivor) == PYX_OK) {
                    // The reader keeps the archive alive past pyx_close.
                    pyx_close(archive);
                    archive = nullptr;
                    std::string got;
                    unsigned char chunk[4096];
                    int64_t n = 0;
                    while ((n = pyx_read(survivor, chunk, sizeof chunk)) > 0) {
                        got.append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(n));
                    }
                    FUZZ_CHECK(n == 0 && got == exerciser.reads_[i].bytes);
                    FUZZ_CHECK(pyx_reader_close(survivor) == PYX_OK);
                }
            }
        }
    }
    pyx_close(archive);
    return 0;
}
