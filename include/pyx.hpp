// pyx.hpp -- a thin, header-only C++17 layer over pyx.h.
//
// pyx::Archive owns a handle and closes it; range-for over it walks the
// central directory, yielding pyx::Entry values; find() looks an entry up by
// name; an EntryReader streams the current entry out and reports the CRC
// verdict from close().  Failures are thrown as pyx::Error, carrying the C
// result code and its meaning in words.  Everything here is done by the C
// functions; this layer adds ownership and types, not behaviour.
//
// Exceptions start here, in the caller's code: the library itself never throws.
#ifndef PYX_HPP
#define PYX_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pyx.h"

namespace pyx {

// pyxOpen reports failure only as a null handle, without a reason.  Archive's
// constructor throws Error with this code, which no C function returns.
inline constexpr int kOpenFailed = -1000;

// The meaning of a result code in words: pyx's own codes, zlib's codes that
// pyxReadCurrentFile passes through, and kOpenFailed.
inline const char *describe(int code) noexcept {
    switch (code) {
        case PYX_RESULT_OK:
            return "success";
        case PYX_RESULT_STREAM_ERROR:
            return "the archive file could not be read";
        case PYX_RESULT_END_OF_LIST:
            return "no such entry";
        case PYX_RESULT_BAD_PARAMETER:
            return "bad parameter (no entry open, or a name too long)";
        case PYX_RESULT_BAD_ARCHIVE:
            return "the archive is damaged (a signature or a recorded value is wrong)";
        case PYX_RESULT_NO_MEMORY:
            return "out of memory";
        case PYX_RESULT_CRC_MISMATCH:
            return "CRC-32 mismatch: the data is damaged";
        // zlib's codes, by value, so that this header needs no zlib.h.
        case -2:
            return "the inflater could not be set up";  // Z_STREAM_ERROR
        case -3:
            return "damaged deflate data";  // Z_DATA_ERROR
        case -4:
            return "out of memory while inflating";  // Z_MEM_ERROR
        case -5:
            return "the data ends before the entry's recorded size";  // Z_BUF_ERROR
        case -6:
            return "incompatible zlib version";  // Z_VERSION_ERROR
        case kOpenFailed:
            return "the file cannot be opened as a ZIP archive";
        default:
            return "unknown result code";
    }
}

// A failed call: code() is the C result code, what() its meaning in words.
class Error : public std::runtime_error {
   public:
    explicit Error(int code) : std::runtime_error(describe(code)), code_(code) {}
    int code() const noexcept { return code_; }

   private:
    int code_;
};

enum class Case {
    Default = PYX_CASE_DEFAULT,  // case-insensitive
    Sensitive = PYX_CASE_SENSITIVE,
    Insensitive = PYX_CASE_INSENSITIVE,
};

// An entry's DOS date and time, with the month counted from 1.  The fields are
// as recorded, unchecked: valid() says whether they make a real date and time.
struct DateTime {
    int year = 1980;
    int month = 1;  // 1 = January; 0 when the DOS month field is 0
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;  // even: DOS time has 2-second steps

    static DateTime from(const pyxDateTime &t) noexcept {
        DateTime d;
        d.year = static_cast<int>(t.year);
        // pyx reports a DOS month field of 0 as month 0xFFFFFFFF; it becomes 0 here.
        d.month = t.month == 0xFFFFFFFFu ? 0 : static_cast<int>(t.month) + 1;
        d.day = static_cast<int>(t.day);
        d.hour = static_cast<int>(t.hour);
        d.minute = static_cast<int>(t.minute);
        d.second = static_cast<int>(t.second);
        return d;
    }

    bool valid() const noexcept {
        if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
            return false;
        }
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
    }

    // The recorded wall-clock time read as UTC (a DOS time carries no zone).
    // Meaningful only when valid().
    std::chrono::system_clock::time_point as_utc() const noexcept {
        // Days from the civil date, counted from 1970-01-01 (proleptic Gregorian).
        const int y = year - (month <= 2 ? 1 : 0);
        const int era = (y >= 0 ? y : y - 399) / 400;
        const int yoe = y - era * 400;
        const int mp = (month + 9) % 12;
        const int doy = (153 * mp + 2) / 5 + day - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const long long days_since_epoch = static_cast<long long>(era) * 146097 + doe - 719468;
        const long long secs = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(secs)));
    }
};

// One central directory entry.  Name and comment are the stored bytes, with
// no character set conversion (they may hold any byte, 0 included).
struct Entry {
    std::string name;
    std::string comment;
    std::vector<unsigned char> extra;  // the central extra field
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint32_t crc = 0;
    std::uint32_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t flags = 0;
    DateTime modified;
    pyxEntryInfo info{};  // the whole decoded record

    bool encrypted() const noexcept { return (flags & 1u) != 0; }
    bool utf8() const noexcept { return (flags & 0x800u) != 0; }        // bit 11: the name is UTF-8
    unsigned host() const noexcept { return info.versionMadeBy >> 8; }  // 3 = Unix
    // The Unix mode from the external attributes, or 0 when not made on Unix.
    std::uint32_t unix_mode() const noexcept {
        return host() == 3 ? info.externalAttributes >> 16 : 0;
    }
    bool is_directory() const noexcept { return !name.empty() && name.back() == '/'; }
};

class EntryReader;

// Owns one open archive, as a FILE* is owned by an RAII file: move-only, a
// default or moved-from Archive owns nothing, the destructor closes quietly.
class Archive {
   public:
    Archive() noexcept = default;

    // Opens the archive at path; throws Error(kOpenFailed) when pyxOpen fails.
    explicit Archive(const std::string &path) : state_(std::make_shared<State>()) {
        state_->handle = pyxOpen(path.c_str());
        if (state_->handle == nullptr) {
            throw Error(kOpenFailed);
        }
    }

    Archive(Archive &&other) noexcept = default;
    Archive &operator=(Archive &&other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    ~Archive() { close(); }

    // Closes the archive (and an entry still open); the Archive then owns nothing.
    void close() noexcept {
        if (state_ != nullptr && state_->handle != nullptr) {
            pyxClose(state_->handle);
            state_->handle = nullptr;
        }
        state_.reset();
    }

    // The raw handle, for calls into pyx.h; null when nothing is owned.
    pyxArchive get() const noexcept { return state_ != nullptr ? state_->handle : nullptr; }
    explicit operator bool() const noexcept { return get() != nullptr; }

    // Entry count as recorded in the end record.
    std::uint32_t entry_count() const { return global_info().entryCount; }

    // The archive comment, as stored.
    std::string comment() const {
        const pyxArchiveInfo info = global_info();
        std::string text(info.commentLength, '\0');
        const int got =
            pyxGetGlobalComment(get(), text.empty() ? nullptr : &text[0], info.commentLength);
        check(got);
        text.resize(static_cast<std::size_t>(got));
        return text;
    }

    // The current entry's record.
    Entry current() const {
        pyxEntryInfo info;
        check(pyxGetCurrentFileInfo(get(), &info, nullptr, 0, nullptr, 0, nullptr, 0));
        Entry e;
        e.name.assign(info.nameLength, '\0');
        e.comment.assign(info.commentLength, '\0');
        e.extra.assign(info.extraLength, 0);
        check(pyxGetCurrentFileInfo(get(), &e.info, e.name.empty() ? nullptr : &e.name[0],
                                    info.nameLength, e.extra.empty() ? nullptr : e.extra.data(),
                                    info.extraLength, e.comment.empty() ? nullptr : &e.comment[0],
                                    info.commentLength));
        e.compressed_size = e.info.compressedSize;
        e.uncompressed_size = e.info.uncompressedSize;
        e.crc = e.info.crc;
        e.method = e.info.compressionMethod;
        e.flags = e.info.flags;
        e.modified = DateTime::from(e.info.modified);
        return e;
    }

    // Makes the first entry named name the current one and returns it; no
    // value when nothing matches.  Names compare as pyxLocateFile compares
    // them: stored bytes, up to a zero byte, with ASCII case folded unless
    // Case::Sensitive.  Throws Error for a name of 256 bytes or more and for
    // a directory that cannot be read.  A walk in progress continues from the
    // entry found.
    std::optional<Entry> find(const std::string &name, Case sensitivity = Case::Default) {
        const int rc = pyxLocateFile(get(), name.c_str(), static_cast<int>(sensitivity));
        if (rc == PYX_RESULT_END_OF_LIST) {
            return std::nullopt;
        }
        check(rc);
        return current();
    }

    // Range-for over the entries, in central directory order.  begin() starts
    // a walk afresh.  An entry that cannot be decoded throws Error; when the
    // recorded entry count is 0 the walk instead ends there, since such a
    // directory has nothing else to mark its end.
    class iterator {
       public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry *;
        using reference = const Entry &;

        iterator() = default;
        reference operator*() const { return entry_; }
        pointer operator->() const { return &entry_; }
        iterator &operator++() {
            archive_->step(pyxGoToNextFile(archive_->get()), *this);
            return *this;
        }
        bool operator==(const iterator &other) const { return archive_ == other.archive_; }
        bool operator!=(const iterator &other) const { return !(*this == other); }

       private:
        friend class Archive;
        Archive *archive_ = nullptr;
        Entry entry_;
    };

    iterator begin() {
        iterator it;
        it.archive_ = this;
        step(pyxGoToFirstFile(get()), it);
        return it;
    }
    iterator end() { return iterator(); }

    // Opens the current entry for reading; see EntryReader.
    EntryReader open_current();

    // Reads the current entry whole and checks its CRC; throws Error on
    // damage.  The bytes are held in a std::string, which takes any byte.
    std::string read_current();

   private:
    friend class EntryReader;

    // Shared with the readers, so that a reader stays attached across moves
    // of its Archive and sees it closed.  `reader` counts opens: a reader
    // knows when a later open on the same archive has closed its entry.
    struct State {
        pyxArchive handle = nullptr;
        std::uint64_t reader = 0;
    };

    static void check(int rc) {
        if (rc < 0) {
            throw Error(rc);
        }
    }

    pyxArchiveInfo global_info() const {
        pyxArchiveInfo info;
        check(pyxGetGlobalInfo(get(), &info));
        return info;
    }

    void step(int rc, iterator &it) {
        if (rc == PYX_RESULT_END_OF_LIST || (rc < 0 && global_info().entryCount == 0)) {
            it = iterator();
            return;
        }
        check(rc);
        it.entry_ = current();
    }

    std::shared_ptr<State> state_;
};

// Reads the entry that was current when it was made.  It borrows its Archive:
// one entry is open per archive, as in the C interface, so opening another or
// closing the archive closes this one, after which its calls throw
// Error(PYX_RESULT_BAD_PARAMETER).  The destructor closes quietly; close()
// reports the CRC verdict.
class EntryReader {
   public:
    EntryReader() noexcept = default;

    // Opens archive's current entry; throws Error (PYX_RESULT_BAD_ARCHIVE for
    // a local header that does not match, or an unsupported method).
    explicit EntryReader(Archive &archive) : state_(archive.state_) {
        if (state_ == nullptr) {
            throw Error(PYX_RESULT_BAD_PARAMETER);
        }
        const int rc = pyxOpenCurrentFile(state_->handle);
        // Every outcome but BAD_PARAMETER (no valid current entry) closed the
        // entry that was open, and with it the reader that had it.
        if (rc != PYX_RESULT_BAD_PARAMETER) {
            ++state_->reader;
        }
        ticket_ = state_->reader;
        if (rc < 0) {
            state_ = nullptr;
            throw Error(rc);
        }
    }

    EntryReader(EntryReader &&other) noexcept
        : state_(std::move(other.state_)), ticket_(other.ticket_) {}
    EntryReader &operator=(EntryReader &&other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            ticket_ = other.ticket_;
        }
        return *this;
    }
    EntryReader(const EntryReader &) = delete;
    EntryReader &operator=(const EntryReader &) = delete;
    ~EntryReader() { release(); }

    bool is_open() const noexcept {
        return state_ != nullptr && state_->handle != nullptr && state_->reader == ticket_;
    }

    // Delivers up to size bytes into buffer; returns the count, 0 when nothing
    // more is to be had.  Throws Error for a negative result (damaged data, a
    // failed read).
    std::size_t read(void *buffer, std::size_t size) {
        const std::uint32_t chunk =
            size > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(size);
        const int rc = pyxReadCurrentFile(handle(), buffer, chunk);
        if (rc < 0) {
            throw Error(rc);
        }
        return static_cast<std::size_t>(rc);
    }

    // Whether the recorded uncompressed size has been delivered (pyxeof).  Once
    // read() returns 0 this still false means the data ended early.
    bool eof() const { return checked(pyxeof(handle())) == 1; }

    // Bytes delivered so far (pyxtell, held at 2^31 - 1).
    std::uint32_t tell() const { return static_cast<std::uint32_t>(checked(pyxtell(handle()))); }

    // The entry's local extra field.
    std::vector<unsigned char> local_extra() const {
        const int length = checked(pyxGetLocalExtrafield(handle(), nullptr, 0));
        std::vector<unsigned char> field(static_cast<std::size_t>(length));
        if (!field.empty()) {
            const int got = checked(
                pyxGetLocalExtrafield(handle(), field.data(), static_cast<std::uint32_t>(length)));
            field.resize(static_cast<std::size_t>(got));
        }
        return field;
    }

    // Closes the entry.  Throws Error(PYX_RESULT_CRC_MISMATCH) when it was
    // delivered whole and its CRC-32 differs from the recorded one; an entry
    // not read to its end gets no verdict.  The entry is closed either way.
    void close() {
        const int rc = pyxCloseCurrentFile(handle());
        state_ = nullptr;
        if (rc < 0) {
            throw Error(rc);
        }
    }

   private:
    pyxArchive handle() const {
        if (!is_open()) {
            throw Error(PYX_RESULT_BAD_PARAMETER);
        }
        return state_->handle;
    }

    static int checked(int rc) {
        if (rc < 0) {
            throw Error(rc);
        }
        return rc;
    }

    void release() noexcept {
        if (is_open()) {
            pyxCloseCurrentFile(state_->handle);
        }
        state_ = nullptr;
    }

    std::shared_ptr<Archive::State> state_;
    std::uint64_t ticket_ = 0;
};

inline EntryReader Archive::open_current() { return EntryReader(*this); }

inline std::string Archive::read_current() {
    EntryReader reader(*this);
    std::string data;
    char buffer[16384];
    for (;;) {
        const std::size_t got = reader.read(buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        data.append(buffer, got);
    }
    reader.close();
    return data;
}

}  // namespace pyx

#endif  // PYX_HPP
