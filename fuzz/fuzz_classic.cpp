// Fuzz target over the classic interface of pyx (pyx.h), the whole of it.
//
// What it proves: for any file, pyx neither crashes, hangs, leaks, touches
// memory it does not own nor runs into undefined behaviour, and its results
// keep the promises pyx.h makes: counts within their bounds, terminators
// exactly where promised, nothing written past them, a walk that ends at the
// recorded entry count, lookups that find what the walk saw and leave the
// handle alone when they fail, a CRC verdict that agrees with the bytes
// delivered, and entry data that walking and lookups between reads do not
// disturb.
//
// Input layout: the archive file, then an 8-byte trailer of parameters
// (buffer sizes, read sizes, what to interleave), as zstd's data producer does
// it.  An input shorter than the trailer is the archive whole, with default
// parameters.  fuzz/make_corpus.py writes seeds in this layout.
//
// With PYX_FUZZ_DIGEST set in the environment, each input also prints a
// digest of every entry-data result (open, each read, tell, eof, verdict) and
// of the delivered bytes' CRCs: two builds of pyx that must agree (zlib and
// ISA-L inflaters) must print the same digests for the same inputs.

#include "fuzz_common.h"
#include "pyx.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using pyxfuzz::Rng;

constexpr size_t kTrailerSize = 8;
constexpr uint32_t kMaxWalk = 512;             // entries walked per pass
constexpr uint32_t kMaxRead = 64;              // entries opened and read in the first pass
constexpr uint32_t kMaxReread = 8;             // entries read again with interleaving
constexpr uint32_t kMaxLookups = 16;           // names looked up
constexpr uint64_t kEntryCap = 1u << 20;       // bytes read from one entry before giving up
constexpr uint64_t kInputCap = 8u << 20;       // bytes read from all entries of one input
constexpr uint32_t kRandomReadLength = 70000;  // largest random read request
constexpr uint32_t kMaxReadLength = 2u
                                    << 20;  // largest read request: past pyx's 1 MiB straight reads

// The trailer's bytes, by role.
struct Params {
    uint8_t nameMode = 1;
    uint8_t extraMode = 1;
    uint8_t commentMode = 1;
    uint32_t seed = 0x9E3779B9u;
    uint8_t readMode = 4;
    uint8_t flags = 0;
    uint8_t globalMode = 1;
};

enum Flag : uint8_t {
    kInterleave = 1,     // walk and look up between the reads of the second pass
    kReopen = 2,         // open an entry again while it is open, after a partial read
    kLeaveOpen = 4,      // leave the last entry open into the failed open and pyxClose
    kNoCase = 8,         // look up case-folded names too
    kZeroReads = 16,     // mix zero-length reads in
    kSkipFirstRead = 32  // walk without reading in the first pass
};

// A buffer size derived from a mode byte and the length of what it receives:
// none, room for the terminator, exactly the bytes, one short, and so on.
uint32_t pickSize(uint8_t mode, uint32_t length) {
    switch (mode % 8) {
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
        case 6:
            return length + 1 + (mode >> 3);
        default:
            return 256;
    }
}

constexpr unsigned char kCanary = 0xA5;

// A heap buffer of exactly the asked size, so a sanitizer or valgrind sees any
// write past it; filled with a canary, so writes within it can be checked.
class Buffer {
   public:
    explicit Buffer(uint32_t size)
        : size_(size), bytes_(size != 0 ? new unsigned char[size] : nullptr) {
        if (size_ != 0) {
            std::memset(bytes_, kCanary, size_);
        }
    }
    ~Buffer() { delete[] bytes_; }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    char *chars() { return reinterpret_cast<char *>(bytes_); }
    unsigned char *bytes() { return bytes_; }
    uint32_t size() const { return size_; }

    // Nothing was written from index `from` on.
    bool untouchedFrom(uint32_t from) const {
        for (uint32_t i = from; i < size_; ++i) {
            if (bytes_[i] != kCanary) {
                return false;
            }
        }
        return true;
    }

   private:
    uint32_t size_;
    unsigned char *bytes_;
};

// A name, comment or similar delivered with the terminator rule of pyx.h:
// min(length, size) bytes, then a 0 at [length] only when length < size, and
// nothing after that.
void checkTerminated(Buffer &buffer, uint32_t length) {
    if (buffer.size() == 0) {
        return;
    }
    if (length < buffer.size()) {
        FUZZ_CHECK(buffer.bytes()[length] == 0);
        FUZZ_CHECK(buffer.untouchedFrom(length + 1));
    }
}

// The file pyxOpen reads: one memfd reused across runs, reached by path through
// /proc/self/fd; a temporary file where memfd_create is missing.
class InputFile {
   public:
    InputFile() {
        fd_ = static_cast<int>(memfd_create("pyx-fuzz", MFD_CLOEXEC));
        if (fd_ >= 0) {
            std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
            return;
        }
        const char *dir = std::getenv("TMPDIR");
        std::snprintf(path_, sizeof path_, "%s/pyx-fuzz-XXXXXX", dir != nullptr ? dir : "/tmp");
        fd_ = mkstemp(path_);
        FUZZ_CHECK(fd_ >= 0);
        temporary_ = true;
    }
    ~InputFile() {
        if (temporary_) {
            unlink(path_);
        }
        close(fd_);
    }

    const char *write(const uint8_t *data, size_t size) {
        FUZZ_CHECK(ftruncate(fd_, 0) == 0);
        size_t done = 0;
        while (done < size) {
            ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        return path_;
    }

   private:
    int fd_ = -1;
    bool temporary_ = false;
    char path_[4096] = {};
};

bool isReadFailure(int rc) { return rc == PYX_RESULT_STREAM_ERROR || rc == PYX_RESULT_BAD_ARCHIVE; }

// The DOS date and time broken down as pyx.h describes it.
void checkDateTime(const pyxEntryInfo &info) {
    const uint32_t time = info.dosDateTime & 0xFFFF;
    const uint32_t date = info.dosDateTime >> 16;
    FUZZ_CHECK(info.modified.second == (time & 0x1F) * 2);
    FUZZ_CHECK(info.modified.minute == ((time >> 5) & 0x3F));
    FUZZ_CHECK(info.modified.hour == (time >> 11));
    FUZZ_CHECK(info.modified.day == (date & 0x1F));
    FUZZ_CHECK(info.modified.month == ((date >> 5) & 0x0F) - 1u);
    FUZZ_CHECK(info.modified.year == (date >> 9) + 1980);
}

void checkEntryInfo(const pyxEntryInfo &info) {
    for (uint32_t field : {info.versionMadeBy, info.versionNeeded, info.flags,
                           info.compressionMethod, info.nameLength, info.extraLength,
                           info.commentLength, info.diskNumberStart, info.internalAttributes}) {
        FUZZ_CHECK(field <= 0xFFFF);
    }
    checkDateTime(info);
}

// The case-insensitive order pyx.h states: a-z fold to A-Z, bytes compare as
// signed 8-bit values, the result is exactly -1, 0 or 1.
int referenceNoCase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        signed char c1 = static_cast<signed char>(*a);
        signed char c2 = static_cast<signed char>(*b);
        if (c1 >= 'a' && c1 <= 'z') {
            c1 = static_cast<signed char>(c1 - 0x20);
        }
        if (c2 >= 'a' && c2 <= 'z') {
            c2 = static_cast<signed char>(c2 - 0x20);
        }
        if (c1 == 0) {
            return c2 == 0 ? 0 : -1;
        }
        if (c2 == 0) {
            return 1;
        }
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
    }
}

int sign(int v) { return (v > 0) - (v < 0); }

// FNV-1a over the entry-data results of one input.
uint64_t digest = 0;
void mix(uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        digest = (digest ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    }
}

// What one reading of an entry came to.
struct ReadOutcome {
    bool opened = false;
    bool capped = false;   // given up before the end, for time's sake
    int last = 0;          // the result that ended the reading: 0 or negative
    uint64_t counted = 0;  // the sum of the positive results
    int32_t tell = 0;      // pyxtell at the end
    uint32_t crc = 0;      // CRC-32 of the counted bytes
    int eof = 0;
};

struct EntryRecord {
    pyxEntryInfo info{};
    std::string name;       // the whole stored name
    bool nameRead = false;  // the name could be read whole
    ReadOutcome firstRead;
};

class Exerciser {
   public:
    Exerciser(pyxArchive archive, const Params &params)
        : archive_(archive), params_(params), rng_(params.seed), readBuffer_(sharedReadBuffer()) {}
    Exerciser(const Exerciser &) = delete;
    Exerciser &operator=(const Exerciser &) = delete;

    void run() {
        globals();
        walk();
        lookups();
        compareNames();
        reread();
        if ((params_.flags & kLeaveOpen) != 0) {
            leaveOpen();
        }
    }

   private:
    void globals() {
        pyxArchiveInfo info{};
        FUZZ_CHECK(pyxGetGlobalInfo(archive_, &info) == PYX_RESULT_OK);
        FUZZ_CHECK(info.entryCount <= 0xFFFF && info.commentLength <= 0xFFFF);
        info_ = info;

        Buffer comment(pickSize(params_.globalMode, info.commentLength));
        int rc = pyxGetGlobalComment(archive_, comment.chars(), comment.size());
        FUZZ_CHECK(rc == PYX_RESULT_STREAM_ERROR ||
                   rc == static_cast<int>(std::min(comment.size(), info.commentLength)));
        if (rc >= 0) {
            checkTerminated(comment, info.commentLength);
        }
        rc = pyxGetGlobalComment(archive_, nullptr, 0);
        FUZZ_CHECK(rc == 0 || rc == PYX_RESULT_STREAM_ERROR);
    }

    // Decodes the current entry with the trailer's buffer sizes and checks the
    // result against a plain decode.
    int describe(EntryRecord *record) {
        pyxEntryInfo plain{};
        int rc = pyxGetCurrentFileInfo(archive_, &plain, nullptr, 0, nullptr, 0, nullptr, 0);
        if (rc != PYX_RESULT_OK) {
            return rc;
        }
        checkEntryInfo(plain);

        Buffer name(pickSize(params_.nameMode, plain.nameLength));
        Buffer extra(pickSize(params_.extraMode, plain.extraLength));
        Buffer comment(pickSize(params_.commentMode, plain.commentLength));
        pyxEntryInfo info{};
        int full = pyxGetCurrentFileInfo(archive_, &info, name.chars(), name.size(), extra.bytes(),
                                         extra.size(), comment.chars(), comment.size());
        FUZZ_CHECK(full == PYX_RESULT_OK || full == PYX_RESULT_STREAM_ERROR);
        if (full == PYX_RESULT_OK) {
            FUZZ_CHECK(std::memcmp(&info, &plain, sizeof info) == 0);
            checkTerminated(name, plain.nameLength);
            checkTerminated(comment, plain.commentLength);
            FUZZ_CHECK(extra.untouchedFrom(std::min(extra.size(), plain.extraLength)));
        }

        record->info = plain;
        Buffer whole(plain.nameLength + 1);
        if (pyxGetCurrentFileInfo(archive_, nullptr, whole.chars(), whole.size(), nullptr, 0,
                                  nullptr, 0) == PYX_RESULT_OK) {
            FUZZ_CHECK(whole.bytes()[plain.nameLength] == 0);
            record->name.assign(whole.chars(), plain.nameLength);
            record->nameRead = true;
        } else {
            nameUnreadable_ = true;
        }
        return PYX_RESULT_OK;
    }

    uint32_t readLength() {
        const uint32_t r = rng_.next();
        uint8_t mode = params_.readMode % 6;
        if (mode == 5) {
            mode = static_cast<uint8_t>((r >> 24) % 5);
        }
        switch (mode) {
            case 0:
                return 1;
            case 1:
                return 1 + r % 64;
            case 2:
                return 16383 + r % 3;
            case 3:
                return (r & 1) != 0 ? 65536 : kMaxReadLength;
            default:
                return 1 + r % kRandomReadLength;
        }
    }

    // A directory operation between two reads; none of them may disturb the
    // open entry.
    void interleave() {
        const uint32_t r = rng_.next();
        int rc = 0;
        switch (r % 7) {
            case 0:
                rc = pyxGoToNextFile(archive_);
                FUZZ_CHECK(rc == PYX_RESULT_OK || rc == PYX_RESULT_END_OF_LIST ||
                           isReadFailure(rc));
                break;
            case 1:
                rc = pyxGoToFirstFile(archive_);
                FUZZ_CHECK(rc == PYX_RESULT_OK || isReadFailure(rc));
                break;
            case 2: {
                char name[7];
                unsigned char extra[5];
                char comment[3];
                rc = pyxGetCurrentFileInfo(archive_, nullptr, name, sizeof name, extra,
                                           sizeof extra, comment, sizeof comment);
                FUZZ_CHECK(rc == PYX_RESULT_OK || isReadFailure(rc));
                break;
            }
            case 3:
                if (!names_.empty()) {
                    rc = pyxLocateFile(archive_, names_[(r >> 8) % names_.size()].c_str(),
                                       static_cast<int>((r >> 16) % 3));
                    FUZZ_CHECK(rc == PYX_RESULT_OK || rc == PYX_RESULT_END_OF_LIST ||
                               isReadFailure(rc));
                }
                break;
            case 4: {
                char comment[9];
                rc = pyxGetGlobalComment(archive_, comment, sizeof comment);
                FUZZ_CHECK(rc >= 0 || rc == PYX_RESULT_STREAM_ERROR);
                break;
            }
            case 5: {
                unsigned char extra[6];
                rc = pyxGetLocalExtrafield(archive_, extra, sizeof extra);
                FUZZ_CHECK(rc >= 0 || rc == PYX_RESULT_STREAM_ERROR);
                break;
            }
            default:
                rc = pyxLocateFile(archive_, "\x01no such entry\x7f", PYX_CASE_INSENSITIVE);
                FUZZ_CHECK(rc == PYX_RESULT_END_OF_LIST || isReadFailure(rc));
                break;
        }
    }

    void checkNothingOpen() {
        unsigned char byte = 0;
        FUZZ_CHECK(pyxReadCurrentFile(archive_, &byte, 1) == PYX_RESULT_BAD_PARAMETER);
        FUZZ_CHECK(pyxtell(archive_) == PYX_RESULT_BAD_PARAMETER);
        FUZZ_CHECK(pyxeof(archive_) == PYX_RESULT_BAD_PARAMETER);
        FUZZ_CHECK(pyxGetLocalExtrafield(archive_, nullptr, 0) == PYX_RESULT_BAD_PARAMETER);
        FUZZ_CHECK(pyxCloseCurrentFile(archive_) == PYX_RESULT_BAD_PARAMETER);
    }

    void localExtra() {
        const int length = pyxGetLocalExtrafield(archive_, nullptr, 0);
        FUZZ_CHECK(length >= 0 && length <= 0xFFFF);
        Buffer first(pickSize(params_.extraMode, static_cast<uint32_t>(length)));
        const int rc = pyxGetLocalExtrafield(archive_, first.size() != 0 ? first.bytes() : nullptr,
                                             first.size());
        if (first.size() == 0) {
            FUZZ_CHECK(rc == length);
            return;
        }
        const int expected =
            static_cast<int>(std::min(first.size(), static_cast<uint32_t>(length)));
        FUZZ_CHECK(rc == expected || rc == PYX_RESULT_STREAM_ERROR);
        if (rc > 0) {
            FUZZ_CHECK(first.untouchedFrom(static_cast<uint32_t>(rc)));
            Buffer again(first.size());
            FUZZ_CHECK(pyxGetLocalExtrafield(archive_, again.bytes(), again.size()) == rc);
            FUZZ_CHECK(std::memcmp(first.bytes(), again.bytes(), static_cast<size_t>(rc)) == 0);
        }
    }

    // Reads the open entry to its end (or to the cap), checking every result.
    ReadOutcome readOpen(const pyxEntryInfo &info, bool interleaving) {
        ReadOutcome out;
        out.opened = true;
        for (;;) {
            if (out.counted >= kEntryCap || inputRead_ >= kInputCap) {
                out.capped = true;
                break;
            }
            if (interleaving) {
                interleave();
            }
            uint32_t length = readLength();
            if ((params_.flags & kZeroReads) != 0 && (rng_.next() & 3) == 0) {
                length = 0;
            }
            // The request ends where the buffer ends, so an overrun leaves it.
            unsigned char *buffer = readBuffer_ + (kMaxReadLength - length);
            const int rc = pyxReadCurrentFile(archive_, buffer, length);
            if (length == 0) {
                FUZZ_CHECK(rc == 0);
                continue;
            }
            FUZZ_CHECK(rc <= static_cast<int>(length));
            mix(static_cast<uint64_t>(static_cast<int64_t>(rc)));
            if (rc > 0) {
                out.crc = static_cast<uint32_t>(crc32(out.crc, buffer, static_cast<uInt>(rc)));
                out.counted += static_cast<uint64_t>(rc);
                inputRead_ += static_cast<uint64_t>(rc);
                FUZZ_CHECK(out.counted <= info.uncompressedSize);
                // Every earlier result was a count, so tell is their sum.
                FUZZ_CHECK(static_cast<uint64_t>(pyxtell(archive_)) ==
                           std::min<uint64_t>(out.counted, INT32_MAX));
                continue;
            }
            FUZZ_CHECK(rc == 0 || rc == PYX_RESULT_STREAM_ERROR || rc == Z_STREAM_ERROR ||
                       rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_BUF_ERROR);
            out.last = rc;
            const int again = pyxReadCurrentFile(archive_, buffer, length);
            if (rc == 0 || rc == Z_BUF_ERROR) {
                FUZZ_CHECK(again == rc);  // nothing more, or the data ended early: for good
            }
            break;
        }
        out.tell = pyxtell(archive_);
        FUZZ_CHECK(out.tell >= 0);
        out.eof = pyxeof(archive_);
        mix(static_cast<uint64_t>(out.tell) << 32 | static_cast<uint32_t>(out.eof));
        mix(out.crc);
        FUZZ_CHECK(out.eof == 0 || out.eof == 1);
        if (out.last == 0 && !out.capped) {
            // Only positive results delivered bytes, so tell counts them all.
            FUZZ_CHECK(static_cast<uint64_t>(out.tell) ==
                       std::min<uint64_t>(out.counted, INT32_MAX));
            FUZZ_CHECK(out.eof == (out.counted == info.uncompressedSize ? 1 : 0));
        }
        return out;
    }

    // Opens the current entry, reads it and closes it with its verdict checked.
    // The second reading (`second`) interleaves and reopens as the trailer says.
    ReadOutcome readEntry(const pyxEntryInfo &info, bool second) {
        const int rc = pyxOpenCurrentFile(archive_);
        mix(static_cast<uint64_t>(static_cast<int64_t>(rc)));
        FUZZ_CHECK(rc == PYX_RESULT_OK || rc == PYX_RESULT_BAD_ARCHIVE ||
                   rc == PYX_RESULT_NO_MEMORY);
        if (info.compressionMethod != 0 && info.compressionMethod != 8) {
            FUZZ_CHECK(rc == PYX_RESULT_BAD_ARCHIVE);
        }
        if (rc != PYX_RESULT_OK) {
            checkNothingOpen();
            return ReadOutcome{};
        }
        FUZZ_CHECK(pyxtell(archive_) == 0);
        localExtra();

        if (second && (params_.flags & kReopen) != 0) {
            // A partial read, then the same entry opened again from its start.
            unsigned char *buffer = readBuffer_ + (kMaxReadLength - 17);
            const int partial = pyxReadCurrentFile(archive_, buffer, 17);
            FUZZ_CHECK(partial <= 17);
            FUZZ_CHECK(pyxOpenCurrentFile(archive_) == PYX_RESULT_OK);
            FUZZ_CHECK(pyxtell(archive_) == 0);
        }

        ReadOutcome out = readOpen(info, second && (params_.flags & kInterleave) != 0);
        const int verdict = pyxCloseCurrentFile(archive_);
        mix(static_cast<uint64_t>(static_cast<int64_t>(verdict)));
        FUZZ_CHECK(verdict == PYX_RESULT_OK || verdict == PYX_RESULT_CRC_MISMATCH);
        if (out.capped) {
            FUZZ_CHECK(verdict == PYX_RESULT_OK);  // not read to its end: no verdict
        } else if (out.last == 0) {
            // Delivered whole (the recorded size, or the deflate stream ended),
            // and every delivered byte was counted: the verdict is the CRC's.
            FUZZ_CHECK(verdict == (out.crc == info.crc ? PYX_RESULT_OK : PYX_RESULT_CRC_MISMATCH));
        } else if (out.last < 0 && out.eof == 0) {
            FUZZ_CHECK(verdict == PYX_RESULT_OK);  // failed before its end: no verdict
        }
        checkNothingOpen();
        return out;
    }

    // Moves the current entry to index i from the first; true when it got there.
    bool goTo(uint32_t index) {
        if (pyxGoToFirstFile(archive_) != PYX_RESULT_OK) {
            return false;
        }
        for (uint32_t i = 0; i < index; ++i) {
            if (pyxGoToNextFile(archive_) != PYX_RESULT_OK) {
                return false;
            }
        }
        return true;
    }

    void walk() {
        int rc = pyxGoToFirstFile(archive_);
        FUZZ_CHECK(rc == PYX_RESULT_OK || isReadFailure(rc));
        uint32_t index = 0;
        while (rc == PYX_RESULT_OK && index < kMaxWalk) {
            EntryRecord record;
            FUZZ_CHECK(describe(&record) == PYX_RESULT_OK);
            if (index < kMaxRead && (params_.flags & kSkipFirstRead) == 0) {
                record.firstRead = readEntry(record.info, false);
            }
            entries_.push_back(record);

            rc = pyxGoToNextFile(archive_);
            FUZZ_CHECK(rc == PYX_RESULT_OK || rc == PYX_RESULT_END_OF_LIST || isReadFailure(rc));
            // The walk ends at the recorded count, compared for equality only.
            FUZZ_CHECK((rc == PYX_RESULT_END_OF_LIST) == (index + 1 == info_.entryCount));
            if (rc == PYX_RESULT_END_OF_LIST) {
                // The last entry stays current and valid.
                FUZZ_CHECK(pyxGetCurrentFileInfo(archive_, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                                 0) == PYX_RESULT_OK);
                FUZZ_CHECK(pyxGoToNextFile(archive_) == PYX_RESULT_END_OF_LIST);
            }
            ++index;
        }
        if (isReadFailure(rc)) {
            // The header that failed is current and not valid.
            FUZZ_CHECK(
                pyxGetCurrentFileInfo(archive_, nullptr, nullptr, 0, nullptr, 0, nullptr, 0) == rc);
            FUZZ_CHECK(pyxGoToNextFile(archive_) == PYX_RESULT_END_OF_LIST);
            FUZZ_CHECK(pyxLocateFile(archive_, "a", PYX_CASE_DEFAULT) == PYX_RESULT_END_OF_LIST);
            FUZZ_CHECK(pyxOpenCurrentFile(archive_) == PYX_RESULT_BAD_PARAMETER);
            checkNothingOpen();
        }
        for (const EntryRecord &record : entries_) {
            if (record.nameRead && record.name.size() < 256 &&
                record.name.find('\0') == std::string::npos && names_.size() < kMaxLookups) {
                names_.push_back(record.name);
            }
        }
    }

    // The current entry as a decode sees it: result, record and name.
    std::string snapshot() {
        pyxEntryInfo info{};
        char name[300];
        std::memset(name, 0, sizeof name);
        int rc = pyxGetCurrentFileInfo(archive_, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        std::string s(reinterpret_cast<const char *>(&rc), sizeof rc);
        if (rc == PYX_RESULT_OK) {
            s.append(reinterpret_cast<const char *>(&info), sizeof info);
        }
        s.append(name, sizeof name);
        return s;
    }

    // Whether the current entry is valid, seen through pyxOpenCurrentFile
    // (only -102 says it is not); called with no entry open.
    bool currentValid() {
        const int rc = pyxOpenCurrentFile(archive_);
        if (rc == PYX_RESULT_OK) {
            pyxCloseCurrentFile(archive_);
        }
        return rc != PYX_RESULT_BAD_PARAMETER;
    }

    // Looks a name up; a hit must compare equal, a miss must change nothing.
    int locate(const std::string &name, int caseSensitivity) {
        const std::string before = snapshot();
        const bool validBefore = currentValid();
        const int rc = pyxLocateFile(archive_, name.c_str(), caseSensitivity);
        if (name.size() >= 256) {
            FUZZ_CHECK(rc == PYX_RESULT_BAD_PARAMETER);
        }
        if (rc == PYX_RESULT_OK) {
            // The stored name takes part up to a zero byte, and up to 256 bytes.
            char found[257];
            const int got =
                pyxGetCurrentFileInfo(archive_, nullptr, found, 256, nullptr, 0, nullptr, 0);
            FUZZ_CHECK(got == PYX_RESULT_OK || nameUnreadable_);
            if (got == PYX_RESULT_OK) {
                found[256] = 0;
                FUZZ_CHECK(pyxStringFileNameCompare(found, name.c_str(), caseSensitivity) == 0);
            }
        } else {
            FUZZ_CHECK(rc == PYX_RESULT_END_OF_LIST || rc == PYX_RESULT_BAD_PARAMETER ||
                       isReadFailure(rc));
            FUZZ_CHECK(snapshot() == before);
            FUZZ_CHECK(currentValid() == validBefore);
        }
        return rc;
    }

    void lookups() {
        for (const std::string &name : names_) {
            if (pyxGoToFirstFile(archive_) != PYX_RESULT_OK) {
                return;
            }
            // Every name the walk saw is found (unless an earlier stored name
            // runs past the end of the file and ends the search).
            const int rc = locate(name, PYX_CASE_SENSITIVE);
            FUZZ_CHECK(rc == PYX_RESULT_OK || (nameUnreadable_ && rc == PYX_RESULT_STREAM_ERROR));
            if ((params_.flags & kNoCase) != 0) {
                std::string flipped = name;
                for (char &c : flipped) {
                    if (c >= 'a' && c <= 'z') {
                        c = static_cast<char>(c - 0x20);
                    } else if (c >= 'A' && c <= 'Z') {
                        c = static_cast<char>(c + 0x20);
                    }
                }
                const int folded = locate(flipped, PYX_CASE_INSENSITIVE);
                FUZZ_CHECK(folded == PYX_RESULT_OK ||
                           (nameUnreadable_ && folded == PYX_RESULT_STREAM_ERROR));
                locate(flipped, PYX_CASE_SENSITIVE);
            }
        }
        if (pyxGoToFirstFile(archive_) == PYX_RESULT_OK) {
            locate(std::string(255, 'A'), PYX_CASE_DEFAULT);
            locate(std::string(256, 'A'), PYX_CASE_DEFAULT);
            locate("", PYX_CASE_SENSITIVE);
        }
    }

    void compareNames() {
        for (size_t i = 0; i < names_.size(); ++i) {
            const std::string &a = names_[i];
            const std::string &b = names_[(i + 1) % names_.size()];
            for (int mode : {0, 1, 2, 7}) {
                const int ab = pyxStringFileNameCompare(a.c_str(), b.c_str(), mode);
                const int ba = pyxStringFileNameCompare(b.c_str(), a.c_str(), mode);
                if (mode == PYX_CASE_SENSITIVE) {
                    FUZZ_CHECK(ab == std::strcmp(a.c_str(), b.c_str()));
                    FUZZ_CHECK(sign(ab) == -sign(ba));
                } else {
                    FUZZ_CHECK(ab == referenceNoCase(a.c_str(), b.c_str()));
                    FUZZ_CHECK(ab == -ba);
                }
            }
        }
    }

    // Reads some entries again, with other read sizes and directory operations
    // in between: the data must come out as the first time.
    void reread() {
        uint32_t done = 0;
        for (uint32_t index = 0; index < entries_.size() && done < kMaxReread; ++index) {
            const EntryRecord &record = entries_[index];
            if (index >= kMaxRead || (params_.flags & kSkipFirstRead) != 0) {
                break;
            }
            if (!record.firstRead.opened || record.firstRead.capped || !goTo(index)) {
                continue;
            }
            ++done;
            const ReadOutcome again = readEntry(record.info, true);
            FUZZ_CHECK(again.opened);
            if (again.capped) {
                continue;
            }
            FUZZ_CHECK(again.last == record.firstRead.last);
            FUZZ_CHECK(again.tell == record.firstRead.tell);
            FUZZ_CHECK(again.eof == record.firstRead.eof);
            if (again.last == 0) {
                FUZZ_CHECK(again.counted == record.firstRead.counted);
                FUZZ_CHECK(again.crc == record.firstRead.crc);
            }
        }
    }

    // An entry left open: a failed open (no valid current entry) keeps it open,
    // and pyxClose releases it.
    void leaveOpen() {
        if (!goTo(0) || pyxOpenCurrentFile(archive_) != PYX_RESULT_OK) {
            return;
        }
        unsigned char *buffer = readBuffer_ + (kMaxReadLength - 100);
        FUZZ_CHECK(pyxReadCurrentFile(archive_, buffer, 100) <= 100);
        const int32_t tell = pyxtell(archive_);
        int rc = PYX_RESULT_OK;
        for (uint32_t i = 0; i <= kMaxWalk && rc == PYX_RESULT_OK; ++i) {
            rc = pyxGoToNextFile(archive_);
        }
        if (isReadFailure(rc)) {
            FUZZ_CHECK(pyxOpenCurrentFile(archive_) == PYX_RESULT_BAD_PARAMETER);
            FUZZ_CHECK(pyxtell(archive_) == tell);
        }
    }

    pyxArchive archive_;
    Params params_;
    Rng rng_;
    // One buffer for all runs: allocating 2 MiB per input would cost more than the input.
    static unsigned char *sharedReadBuffer() {
        static const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kMaxReadLength]);
        return buffer.get();
    }

    unsigned char *readBuffer_;
    pyxArchiveInfo info_{};
    std::vector<EntryRecord> entries_;
    std::vector<std::string> names_;
    bool nameUnreadable_ = false;
    uint64_t inputRead_ = 0;
};

Params takeTrailer(const uint8_t *data, size_t *size) {
    Params p;
    if (*size < kTrailerSize) {
        return p;
    }
    const uint8_t *t = data + *size - kTrailerSize;
    p.nameMode = t[0];
    p.extraMode = t[1];
    p.commentMode = t[2];
    p.seed = 0x9E3779B9u ^ (static_cast<uint32_t>(t[3]) | static_cast<uint32_t>(t[4]) << 8);
    p.readMode = t[5];
    p.flags = t[6];
    p.globalMode = t[7];
    *size -= kTrailerSize;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static InputFile file;
    static const bool printDigest = std::getenv("PYX_FUZZ_DIGEST") != nullptr;
    digest = 0xCBF29CE484222325ull;
    size_t archiveSize = size;
    const Params params = takeTrailer(data, &archiveSize);
    pyxArchive archive = pyxOpen(file.write(data, archiveSize));
    if (archive != nullptr) {
        {
            Exerciser exerciser(archive, params);
            exerciser.run();
        }
        FUZZ_CHECK(pyxClose(archive) == PYX_RESULT_OK);
    }
    if (printDigest) {
        std::printf("digest %016llx\n", static_cast<unsigned long long>(digest));
        std::fflush(stdout);
    }
    return 0;
}
