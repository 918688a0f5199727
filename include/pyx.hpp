// pyx.hpp -- a header-only C++17 layer over pyx_archive.h.
//
// pyx::Archive owns one open archive (from a path, a descriptor, memory or a
// read callback) and is a range of pyx::Entry values in directory order;
// find() looks an entry up by exact or case-folded name; a pyx::Reader
// streams one entry out.  Any number of readers may be open on one archive,
// on as many threads, and each keeps the archive alive (the C interface
// counts them), so a reader may outlive its Archive object.
//
// Failures come two ways: the functions taking a std::error_code & report
// through it and never throw; the others throw pyx::Error, a
// std::system_error in pyx::category(), whose what() is pyx_strerror's words.
// The library itself never throws: every exception starts here.
#ifndef PYX_HPP
#define PYX_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "pyx_archive.h"

namespace pyx {

// ---- Errors -----------------------------------------------------------------------

// The C result codes, by name; their values are pyx_archive.h's.
enum class errc : int {
    invalid_argument = PYX_E_INVALID_ARGUMENT,
    no_memory = PYX_E_NO_MEMORY,
    not_found = PYX_E_NOT_FOUND,
    open_failed = PYX_E_OPEN_FAILED,
    not_regular_file = PYX_E_NOT_REGULAR_FILE,
    read_failed = PYX_E_READ_FAILED,
    not_zip = PYX_E_NOT_ZIP,
    multi_disk = PYX_E_MULTI_DISK,
    bad_zip64_locator = PYX_E_BAD_ZIP64_LOCATOR,
    bad_zip64_end_record = PYX_E_BAD_ZIP64_END_RECORD,
    bad_end_record = PYX_E_BAD_END_RECORD,
    bad_directory = PYX_E_BAD_DIRECTORY,
    bad_entry_count = PYX_E_BAD_ENTRY_COUNT,
    bad_central_header = PYX_E_BAD_CENTRAL_HEADER,
    bad_extra_field = PYX_E_BAD_EXTRA_FIELD,
    bad_offset = PYX_E_BAD_OFFSET,
    bad_local_header = PYX_E_BAD_LOCAL_HEADER,
    name_mismatch = PYX_E_NAME_MISMATCH,
    overlap = PYX_E_OVERLAP,
    unsupported_method = PYX_E_UNSUPPORTED_METHOD,
    encrypted = PYX_E_ENCRYPTED,
    damaged = PYX_E_DAMAGED,
    crc_mismatch = PYX_E_CRC_MISMATCH,
    truncated = PYX_E_TRUNCATED,
    too_long = PYX_E_TOO_LONG,
    trailing_data = PYX_E_TRAILING_DATA,
    index_damaged = PYX_E_INDEX_DAMAGED,
    index_mismatch = PYX_E_INDEX_MISMATCH,
    no_index = PYX_E_NO_INDEX,
};

namespace detail {
class Category final : public std::error_category {
   public:
    const char *name() const noexcept override { return "pyx"; }
    std::string message(int code) const override { return pyx_strerror(code); }
};
}  // namespace detail

// The category of every pyx error code; its messages are pyx_strerror's.
inline const std::error_category &category() noexcept {
    static const detail::Category instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

}  // namespace pyx

namespace std {
template <>
struct is_error_code_enum<pyx::errc> : true_type {};
}  // namespace std

namespace pyx {

// A failed call: code() is the error code in pyx::category(), value() the C
// result code, what() its meaning in words.
class Error : public std::system_error {
   public:
    explicit Error(int code) : std::system_error(code, category()) {}
    explicit Error(std::error_code code) : std::system_error(code) {}
    int value() const noexcept { return code().value(); }
};

namespace detail {
// A C result as an error code: clear for success (0 or a count).
inline std::error_code codeOf(long long rc) noexcept {
    return rc < 0 ? std::error_code(static_cast<int>(rc), category()) : std::error_code();
}
inline void throwIf(const std::error_code &ec) {
    if (ec) {
        throw Error(ec);
    }
}
}  // namespace detail

// ---- Entries ----------------------------------------------------------------------

// How find() compares names.
enum class Case {
    Exact,  // the stored bytes, every one
    Fold,   // ASCII a-z and A-Z match each other
};

// One entry of the central directory.  Its views point into the archive and
// stay valid while the archive is open (an Archive or a Reader holds it).
class Entry {
   public:
    Entry() noexcept = default;
    Entry(const pyx_archive *archive, const pyx_entry &raw) noexcept
        : archive_(archive), raw_(raw) {}

    std::uint64_t index() const noexcept { return raw_.index; }
    // The name as stored (any bytes, a zero byte included, any length).
    std::string_view name() const noexcept { return view(raw_.name, raw_.name_length); }
    // The name as UTF-8: as stored when flagged UTF-8, else from the Unicode
    // Path field when it matches, else translated from code page 437.
    std::string name_utf8() const {
        std::size_t length = 0;
        detail::throwIf(
            detail::codeOf(pyx_get_name_utf8(archive_, raw_.index, nullptr, 0, &length)));
        std::string text(length, '\0');
        detail::throwIf(detail::codeOf(
            pyx_get_name_utf8(archive_, raw_.index, text.data(), length + 1, &length)));
        return text;
    }
    std::string_view comment() const noexcept { return view(raw_.comment, raw_.comment_length); }
    std::string_view extra() const noexcept { return view(raw_.extra, raw_.extra_length); }

    std::uint64_t compressed_size() const noexcept { return raw_.compressed_size; }
    std::uint64_t uncompressed_size() const noexcept { return raw_.uncompressed_size; }
    std::uint64_t local_header_offset() const noexcept { return raw_.local_header_offset; }
    std::uint32_t crc32() const noexcept { return raw_.crc32; }
    std::uint32_t method() const noexcept { return raw_.method; }
    // The method's name ("Deflate", "BZip2", ...), or null for a number without one.
    const char *method_name() const noexcept { return pyx_method_name(raw_.method); }
    std::uint32_t flags() const noexcept { return raw_.flags; }
    bool encrypted() const noexcept { return (raw_.flags & 1u) != 0; }
    bool utf8() const noexcept { return raw_.utf8 != 0; }
    unsigned host() const noexcept { return raw_.version_made_by >> 8; }  // 3 = Unix
    std::uint32_t external_attributes() const noexcept { return raw_.external_attributes; }
    // Type and permission bits when made on Unix, else 0.
    std::uint32_t unix_mode() const noexcept { return raw_.unix_mode; }
    bool is_directory() const noexcept { return raw_.kind == PYX_KIND_DIRECTORY; }
    bool is_symlink() const noexcept { return raw_.kind == PYX_KIND_SYMLINK; }

    // The modification time.  When time_is_utc(), a true instant (from the
    // NTFS or extended-timestamp field); else the DOS fields' wall-clock time
    // of an unknown zone, written as if it were UTC.
    std::chrono::system_clock::time_point modified() const noexcept {
        using namespace std::chrono;
        return system_clock::time_point(duration_cast<system_clock::duration>(
            seconds(raw_.mtime) + nanoseconds(raw_.mtime_nanoseconds)));
    }
    bool time_is_utc() const noexcept { return raw_.time_kind == PYX_TIME_UTC; }
    std::uint32_t dos_time() const noexcept { return raw_.dos_time; }

    // The whole C record.
    const pyx_entry &raw() const noexcept { return raw_; }

   private:
    friend class Archive;  // its iterator fills an Entry in place
    static std::string_view view(const unsigned char *p, std::size_t n) noexcept {
        return n == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char *>(p), n);
    }

    const pyx_archive *archive_ = nullptr;
    pyx_entry raw_{};
};

// ---- Reading ----------------------------------------------------------------------

// Reads one entry.  Move-only; a default or moved-from Reader owns nothing.
// The destructor closes quietly; close() gives the verdict.  One thread uses
// a Reader at a time; separate Readers are independent.
class Reader {
   public:
    Reader() noexcept = default;
    explicit Reader(pyx_reader *reader) noexcept : reader_(reader) {}
    Reader(Reader &&other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    Reader &operator=(Reader &&other) noexcept {
        if (this != &other) {
            pyx_reader_close(std::exchange(reader_, std::exchange(other.reader_, nullptr)));
        }
        return *this;
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { pyx_reader_close(reader_); }

    pyx_reader *get() const noexcept { return reader_; }
    explicit operator bool() const noexcept { return reader_ != nullptr; }

    // Delivers up to size bytes; 0 at the end, once every check passed.
    std::size_t read(void *buffer, std::size_t size, std::error_code &ec) noexcept {
        const std::int64_t got = pyx_read(reader_, buffer, size);
        ec = reader_ == nullptr ? make_error_code(errc::invalid_argument) : detail::codeOf(got);
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
    std::size_t read(void *buffer, std::size_t size) {
        std::error_code ec;
        const std::size_t got = read(buffer, size, ec);
        detail::throwIf(ec);
        return got;
    }

    void seek(std::uint64_t offset, std::error_code &ec) noexcept {
        ec = reader_ == nullptr ? make_error_code(errc::invalid_argument)
                                : detail::codeOf(pyx_reader_seek(reader_, offset));
    }
    void seek(std::uint64_t offset) {
        std::error_code ec;
        seek(offset, ec);
        detail::throwIf(ec);
    }
    // Where seek(offset, whence) counts from: the start, the offset (tell()),
    // the data's recorded size.  A result before the start is refused
    // (errc::invalid_argument) and the reader stays.
    enum class Whence { Start = PYX_SEEK_SET, Current = PYX_SEEK_CUR, End = PYX_SEEK_END };
    void seek(std::int64_t offset, Whence whence, std::error_code &ec) noexcept {
        ec = reader_ == nullptr
                 ? make_error_code(errc::invalid_argument)
                 : detail::codeOf(pyx_reader_seek_from(reader_, offset, static_cast<int>(whence)));
    }
    void seek(std::int64_t offset, Whence whence) {
        std::error_code ec;
        seek(offset, whence, ec);
        detail::throwIf(ec);
    }
    std::uint64_t tell() const noexcept { return pyx_reader_tell(reader_); }
    // True once the end was reached with every check passed, the CRC-32 over
    // every byte: false before, after a failure, when a seek left the CRC-32
    // out, and for raw readers (pyx_reader_verified).
    bool verified() const noexcept { return pyx_reader_verified(reader_) == 1; }

    // Closes the reader and reports a fault any read met; then owns nothing.
    void close(std::error_code &ec) noexcept {
        ec = detail::codeOf(pyx_reader_close(std::exchange(reader_, nullptr)));
    }
    void close() {
        std::error_code ec;
        close(ec);
        detail::throwIf(ec);
    }

   private:
    pyx_reader *reader_ = nullptr;
};

// ---- The archive ------------------------------------------------------------------

// Owns one open archive, as an RAII file owns its FILE*: move-only, a default
// or moved-from Archive owns nothing, the destructor closes quietly.
// Everything but moving and closing may be called from many threads at once.
class Archive {
   public:
    // A caller's byte source: copies up to size bytes at offset into buffer
    // and returns how many (fewer only at the end), negative on failure.
    // Called from every thread that reads, possibly at once.
    using ReadAt =
        std::function<std::int64_t(std::uint64_t offset, void *buffer, std::size_t size)>;

    Archive() noexcept = default;
    // Opens the file at path; throws Error.  flags: PYX_OPEN_*.
    explicit Archive(const std::string &path, std::uint32_t flags = 0) {
        std::error_code ec;
        *this = open_path(path, ec, flags);
        detail::throwIf(ec);
    }

    // Each opens from its source; on failure sets ec and gives an empty Archive.
    static Archive open_path(const std::string &path, std::error_code &ec,
                             std::uint32_t flags = 0) noexcept {
        pyx_archive *a = nullptr;
        const int rc = pyx_open_path(path.c_str(), flags, &a);
        return adopt(rc, a, ec);
    }
    // fd stays the caller's unless flags hold PYX_OPEN_CLOSE_FD.
    static Archive open_fd(int fd, std::error_code &ec, std::uint32_t flags = 0) noexcept {
        pyx_archive *a = nullptr;
        const int rc = pyx_open_fd(fd, flags, &a);
        return adopt(rc, a, ec);
    }
    // The bytes are not copied: they must outlive the archive and its readers.
    static Archive open_memory(const void *data, std::size_t size, std::error_code &ec,
                               std::uint32_t flags = 0) noexcept {
        pyx_archive *a = nullptr;
        const int rc = pyx_open_memory(data, size, flags, &a);
        return adopt(rc, a, ec);
    }
    static Archive open_source(ReadAt read_at, std::uint64_t size, std::error_code &ec,
                               std::uint32_t flags = 0) noexcept {
        ReadAt *context = new (std::nothrow) ReadAt(std::move(read_at));
        if (context == nullptr) {
            ec = make_error_code(errc::no_memory);
            return {};
        }
        pyx_source source{};
        source.read_at = [](void *c, std::uint64_t offset, void *buffer,
                            std::size_t n) -> std::int64_t {
            try {
                return (*static_cast<ReadAt *>(c))(offset, buffer, n);
            } catch (...) {
                return -1;  // an exception must not cross the C library
            }
        };
        source.close = [](void *c) { delete static_cast<ReadAt *>(c); };
        source.context = context;
        source.size = size;
        pyx_archive *a = nullptr;
        const int rc = pyx_open_source(&source, flags, &a);
        return adopt(rc, a, ec);
    }

    // The same, throwing Error.
    static Archive from_fd(int fd, std::uint32_t flags = 0) {
        return orThrow([&](std::error_code &ec) { return open_fd(fd, ec, flags); });
    }
    static Archive from_memory(const void *data, std::size_t size, std::uint32_t flags = 0) {
        return orThrow([&](std::error_code &ec) { return open_memory(data, size, ec, flags); });
    }
    static Archive from_source(ReadAt read_at, std::uint64_t size, std::uint32_t flags = 0) {
        return orThrow(
            [&](std::error_code &ec) { return open_source(std::move(read_at), size, ec, flags); });
    }

    Archive(Archive &&other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
    Archive &operator=(Archive &&other) noexcept {
        if (this != &other) {
            pyx_close(std::exchange(archive_, std::exchange(other.archive_, nullptr)));
        }
        return *this;
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;
    ~Archive() { close(); }

    // Gives up this hold; open readers keep the archive until they close.
    void close() noexcept { pyx_close(std::exchange(archive_, nullptr)); }

    // The raw handle, for calls into pyx_archive.h; null when nothing is owned.
    pyx_archive *get() const noexcept { return archive_; }
    explicit operator bool() const noexcept { return archive_ != nullptr; }

    std::uint64_t size() const noexcept { return pyx_entry_count(archive_); }
    bool empty() const noexcept { return size() == 0; }
    pyx_archive_info info() const {
        pyx_archive_info i{};
        detail::throwIf(detail::codeOf(pyx_get_archive_info(archive_, &i)));
        return i;
    }
    std::string_view comment() const {
        const pyx_archive_info i = info();
        return i.comment_length == 0
                   ? std::string_view()
                   : std::string_view(reinterpret_cast<const char *>(i.comment), i.comment_length);
    }
    bool zip64() const { return info().zip64 != 0; }

    // The entry at index (0 to size() - 1).
    Entry entry(std::uint64_t index, std::error_code &ec) const noexcept {
        pyx_entry raw{};
        ec = detail::codeOf(pyx_get_entry(archive_, index, &raw));
        return ec ? Entry() : Entry(archive_, raw);
    }
    Entry operator[](std::uint64_t index) const {
        std::error_code ec;
        Entry e = entry(index, ec);
        detail::throwIf(ec);
        return e;
    }

    // The first entry in directory order with that name, of any length;
    // no value when none has it.
    std::optional<Entry> find(std::string_view name, Case how, std::error_code &ec) const noexcept {
        std::uint64_t index = 0;
        const int rc = pyx_locate(archive_, name.data(), name.size(),
                                  how == Case::Fold ? PYX_LOCATE_IGNORE_CASE : 0u, &index);
        if (rc == PYX_E_NOT_FOUND) {
            ec.clear();
            return std::nullopt;
        }
        ec = detail::codeOf(rc);
        if (ec) {
            return std::nullopt;
        }
        return entry(index, ec);
    }
    std::optional<Entry> find(std::string_view name, Case how = Case::Exact) const {
        std::error_code ec;
        std::optional<Entry> e = find(name, how, ec);
        detail::throwIf(ec);
        return e;
    }

    // A reader of the entry at index; raw gives the stored bytes undecoded.
    Reader open(std::uint64_t index, std::error_code &ec, bool raw = false) const noexcept {
        pyx_reader *r = nullptr;
        ec = detail::codeOf(pyx_reader_open(archive_, index, raw ? PYX_READER_RAW : 0u, &r));
        return Reader(r);
    }
    Reader open(std::uint64_t index, bool raw = false) const {
        std::error_code ec;
        Reader r = open(index, ec, raw);
        detail::throwIf(ec);
        return r;
    }
    Reader open(const Entry &e, bool raw = false) const { return open(e.index(), raw); }
    // A reader with pyx_reader_open's flags as they are (PYX_READER_RAW,
    // PYX_READER_THREADS).
    Reader open(std::uint64_t index, std::uint32_t flags, std::error_code &ec) const noexcept {
        pyx_reader *r = nullptr;
        ec = detail::codeOf(pyx_reader_open(archive_, index, flags, &r));
        return Reader(r);
    }

    // The entry's data whole, every check passed; throws Error.
    std::string read(std::uint64_t index) const {
        Reader r = open(index);
        std::string data;
        char buffer[16384];
        for (std::size_t got; (got = r.read(buffer, sizeof buffer)) != 0;) {
            data.append(buffer, got);
        }
        r.close();
        return data;
    }
    std::string read(const Entry &e) const { return read(e.index()); }

    // The entries in directory order, as an input range.
    class iterator {
       public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry *;
        using reference = const Entry &;

        iterator() noexcept = default;
        reference operator*() const noexcept { return entry_; }
        pointer operator->() const noexcept { return &entry_; }
        iterator &operator++() {
            ++index_;
            load();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        // Every iterator past the last entry equals end().
        bool operator==(const iterator &other) const noexcept {
            return at_end() == other.at_end() && (at_end() || index_ == other.index_);
        }
        bool operator!=(const iterator &other) const noexcept { return !(*this == other); }

       private:
        friend class Archive;
        iterator(const Archive *archive, std::uint64_t index)
            : archive_(archive), index_(index), count_(archive->size()) {
            load();
        }
        bool at_end() const noexcept { return archive_ == nullptr || index_ >= count_; }
        // The entry is decoded straight into the one the iterator holds: a
        // walk of a million entries copies none.
        void load() {
            if (index_ < count_) {
                detail::throwIf(
                    detail::codeOf(pyx_get_entry(archive_->archive_, index_, &entry_.raw_)));
                entry_.archive_ = archive_->archive_;
            }
        }

        const Archive *archive_ = nullptr;
        std::uint64_t index_ = 0;
        std::uint64_t count_ = 0;
        Entry entry_;
    };

    iterator begin() const { return iterator(this, 0); }
    iterator end() const noexcept { return iterator(); }

   private:
    explicit Archive(pyx_archive *archive) noexcept : archive_(archive) {}

    static Archive adopt(int rc, pyx_archive *a, std::error_code &ec) noexcept {
        ec = detail::codeOf(rc);
        return Archive(ec ? nullptr : a);
    }
    template <typename F>
    static Archive orThrow(F &&f) {
        std::error_code ec;
        Archive a = f(ec);
        detail::throwIf(ec);
        return a;
    }

    pyx_archive *archive_ = nullptr;
};

}  // namespace pyx

#endif  // PYX_HPP
