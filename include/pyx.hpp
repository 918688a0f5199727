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
// through it and are noexcept; the others throw pyx::Error, a
// std::system_error in pyx::category(), whose what() is pyx_strerror's words.
// Every code compares equal to its pyx::errc condition; a source failure
// (the file cannot be opened or read) also carries its errno and compares
// equal to the std::errc condition of it (ec == std::errc::not_a_directory).
// The library itself never throws: every exception starts here.
//
// Lifetimes: every source (the memory, the descriptor, the callback) must
// stay valid until the Archive is closed AND the last Reader of it is
// closed; from_memory/open_memory taking a std::string, and PYX_OPEN_CLOSE_FD,
// hand the source over instead.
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

// The C result codes, by name; their values are pyx_archive.h's.  Each is
// an error condition: ec == pyx::errc::open_failed holds for every failed
// open of a path, whatever its errno.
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
    cut_short = PYX_E_CUT_SHORT,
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
    memory_limit = PYX_E_MEMORY_LIMIT,
    index_damaged = PYX_E_INDEX_DAMAGED,
    index_mismatch = PYX_E_INDEX_MISMATCH,
    no_index = PYX_E_NO_INDEX,
    unknown_encoding = PYX_E_UNKNOWN_ENCODING,
    wrong_password = PYX_E_WRONG_PASSWORD,
    authentication = PYX_E_AUTHENTICATION,
    unsupported_encryption = PYX_E_UNSUPPORTED_ENCRYPTION,
    bad_encryption_header = PYX_E_BAD_ENCRYPTION_HEADER,
    wrong_password_or_damaged = PYX_E_WRONG_PASSWORD_OR_DAMAGED,
    cut_off = PYX_E_CUT_OFF,
    directory_differs = PYX_E_DIRECTORY_DIFFERS,
    bad_descriptor = PYX_E_BAD_DESCRIPTOR,
    not_streamable = PYX_E_NOT_STREAMABLE,
    lost = PYX_E_LOST,
};

namespace detail {
// A value of pyx::category(): a C result code (0 or negative), or a source
// failure with its errno: errno for a failed open of a path, kReadFailure +
// errno for a failed read.
constexpr int kReadFailure = 1 << 16;
constexpr int resultOf(int value) noexcept {
    return value <= 0 ? value : value >= kReadFailure ? PYX_E_READ_FAILED : PYX_E_OPEN_FAILED;
}
constexpr int errnoOf(int value) noexcept {
    return value <= 0 ? 0 : value >= kReadFailure ? value - kReadFailure : value;
}

class Category final : public std::error_category {
   public:
    const char *name() const noexcept override { return "pyx"; }
    std::string message(int value) const override { return pyx_strerror(resultOf(value)); }
    // A source failure is its errno's generic condition.
    std::error_condition default_error_condition(int value) const noexcept override {
        return value > 0 ? std::error_condition(errnoOf(value), std::generic_category())
                         : std::error_condition(value, *this);
    }
    bool equivalent(int value, const std::error_condition &condition) const noexcept override {
        if (condition.category() == *this) {
            return resultOf(value) == condition.value();
        }
        return default_error_condition(value) == condition;
    }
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
inline std::error_condition make_error_condition(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

}  // namespace pyx

namespace std {
template <>
struct is_error_condition_enum<pyx::errc> : true_type {};
}  // namespace std

namespace pyx {

// A failed call: code() is the error code in pyx::category(), value() the C
// result code, what() its meaning in words, detail() where it lies (the
// entry and offset of a damaged central header, the errno of a source).
class Error : public std::system_error {
   public:
    explicit Error(int code) : std::system_error(code, category()) {}
    explicit Error(std::error_code code) : std::system_error(code) {}
    Error(std::error_code code, const pyx_error_detail &detail)
        : std::system_error(code), detail_(detail) {}
    int value() const noexcept {
        return code().category() == category() ? detail::resultOf(code().value()) : code().value();
    }
    const pyx_error_detail &detail() const noexcept { return detail_; }

   private:
    pyx_error_detail detail_{PYX_OK, 0, PYX_NO_ENTRY, PYX_NO_OFFSET};
};

namespace detail {
// A C result as an error code: clear for success (0 or a count).
inline std::error_code codeOf(long long rc) noexcept {
    return rc < 0 ? std::error_code(static_cast<int>(rc), category()) : std::error_code();
}
// The same with its errno, for a source failure that has one.
inline std::error_code codeOf(long long rc, const pyx_error_detail &detail) noexcept {
    const int e = detail.system_error;
    if (e > 0 && e < kReadFailure) {
        if (rc == PYX_E_OPEN_FAILED) {
            return std::error_code(e, category());
        }
        if (rc == PYX_E_READ_FAILED) {
            return std::error_code(kReadFailure + e, category());
        }
    }
    return codeOf(rc);
}
// A password's bytes, never null (a null pointer would mean "no password").
inline const char *bytesOf(std::string_view password) noexcept {
    return password.data() != nullptr ? password.data() : "";
}
inline void throwIf(const std::error_code &ec) {
    if (ec) {
        throw Error(ec);
    }
}
// Text from a C call with snprintf's rule (buffer, size, *length): asked for
// its length, then filled.
template <typename Get>
std::string text(Get get) {
    std::size_t length = 0;
    throwIf(codeOf(get(nullptr, 0, &length)));
    std::string out(length, '\0');
    throwIf(codeOf(get(out.data(), length + 1, &length)));
    return out;
}
}  // namespace detail

// pyx_reader_open's flags (PYX_READER_RAW, PYX_READER_THREADS, or 0): any
// integer, never a bool, so a flag cannot pass for the raw switch.
class ReaderFlags {
   public:
    constexpr ReaderFlags() noexcept = default;
    template <typename T,
              typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    constexpr ReaderFlags(T flags) noexcept : flags_(static_cast<std::uint32_t>(flags)) {}
    ReaderFlags(bool) = delete;
    constexpr std::uint32_t value() const noexcept { return flags_; }

   private:
    std::uint32_t flags_ = 0;
};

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
    // The name as a path: as name_utf8(), but '\' read as '/' for entries
    // made on MS-DOS, OS/2, NTFS or VFAT (pyx_get_path_utf8).
    std::string path_utf8() const {
        return detail::text([&](char *b, std::size_t n, std::size_t *l) {
            return pyx_get_path_utf8(archive_, raw_.index, b, n, l);
        });
    }
    std::string_view comment() const noexcept { return view(raw_.comment, raw_.comment_length); }
    // The comment as stored, or read in the archive's name encoding when
    // one is set and the entry is not flagged UTF-8.
    std::string comment_utf8() const {
        return detail::text([&](char *b, std::size_t n, std::size_t *l) {
            return pyx_get_comment_utf8(archive_, raw_.index, b, n, l);
        });
    }
    std::string_view extra() const noexcept { return view(raw_.extra, raw_.extra_length); }

    std::uint64_t compressed_size() const noexcept { return raw_.compressed_size; }
    std::uint64_t uncompressed_size() const noexcept { return raw_.uncompressed_size; }
    std::uint64_t local_header_offset() const noexcept { return raw_.local_header_offset; }
    // The name the entry's local header holds, read as it stands (nothing
    // checked but its signature); no value when it cannot be read.
    std::optional<std::string> local_name() const {
        pyx_local_header header{};
        if (pyx_get_local_header(archive_, raw_.index, &header, nullptr, 0) != PYX_OK) {
            return std::nullopt;
        }
        std::string name(header.name_length, '\0');
        if (pyx_get_local_header(archive_, raw_.index, &header,
                                 reinterpret_cast<unsigned char *>(name.data()),
                                 name.size()) != PYX_OK) {
            return std::nullopt;
        }
        return name;
    }
    std::uint32_t crc32() const noexcept { return raw_.crc32; }
    std::uint32_t method() const noexcept { return raw_.method; }
    // The method's name ("Deflate", "BZip2", ...), or null for a number without one.
    const char *method_name() const noexcept { return pyx_method_name(raw_.method); }
    std::uint32_t flags() const noexcept { return raw_.flags; }
    // Whether the entry is encrypted (it reads with a password), and by
    // which scheme (PYX_ENCRYPTION_*); aes_key_bits() for WinZip AES.
    bool encrypted() const noexcept { return raw_.encryption != PYX_ENCRYPTION_NONE; }
    int encryption() const noexcept { return raw_.encryption; }
    std::uint32_t aes_key_bits() const noexcept { return raw_.aes_key_bits; }
    // MS-DOS attributes for entries made on MS-DOS, OS/2, NTFS or VFAT, else 0.
    std::uint32_t dos_attributes() const noexcept { return raw_.dos_attributes; }
    bool utf8() const noexcept { return raw_.utf8 != 0; }
    unsigned host() const noexcept { return raw_.version_made_by >> 8; }  // 3 = Unix
    std::uint32_t external_attributes() const noexcept { return raw_.external_attributes; }
    // Type and permission bits when made on Unix, else 0.
    std::uint32_t unix_mode() const noexcept { return raw_.unix_mode; }
    bool is_directory() const noexcept { return raw_.kind == PYX_KIND_DIRECTORY; }
    bool is_symlink() const noexcept { return raw_.kind == PYX_KIND_SYMLINK; }
    // PYX_KIND_*: the one answer to what the entry is.
    int kind() const noexcept { return raw_.kind; }

    // The modification time.  When time_is_utc(), a true instant (from the
    // NTFS or extended-timestamp field); else the DOS fields' wall-clock time
    // of an unknown zone, written as if it were UTC.
    // A time the clock cannot hold (system_clock counts nanoseconds in 64
    // bits: 1678 to 2262) is clamped to its min() or max(); raw().mtime
    // keeps the seconds exactly.
    std::chrono::system_clock::time_point modified() const noexcept {
        using namespace std::chrono;
        using clock = system_clock;
        // Whole seconds strictly inside the clock's range, so that adding
        // the nanoseconds cannot overflow either.
        constexpr std::int64_t highest = duration_cast<seconds>(clock::duration::max()).count() - 1;
        constexpr std::int64_t lowest = duration_cast<seconds>(clock::duration::min()).count() + 1;
        if (raw_.mtime > highest) {
            return clock::time_point::max();
        }
        if (raw_.mtime < lowest) {
            return clock::time_point::min();
        }
        return clock::time_point(
            duration_cast<clock::duration>(seconds(raw_.mtime)) +
            duration_cast<clock::duration>(nanoseconds(raw_.mtime_nanoseconds)));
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
        ec = reader_ == nullptr ? make_error_code(errc::invalid_argument) : failure(got);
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
                                : failure(pyx_reader_seek(reader_, offset));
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
                 : failure(pyx_reader_seek_from(reader_, offset, static_cast<int>(whence)));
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
    // What the decoder held and asked for when it was refused memory
    // (errc::memory_limit); 0 when it never was.
    std::uint64_t memory_needed() const noexcept { return pyx_reader_memory_needed(reader_); }

    // Closes the reader and reports a fault any read met; then owns nothing.
    void close(std::error_code &ec) noexcept {
        ec = failure(PYX_OK);
        pyx_reader_close(std::exchange(reader_, nullptr));
    }

    // Where the reader's failure lies (pyx_reader_error); code PYX_OK if none.
    pyx_error_detail error_detail() const noexcept {
        pyx_error_detail d{PYX_OK, 0, PYX_NO_ENTRY, PYX_NO_OFFSET};
        pyx_reader_error(reader_, &d);
        return d;
    }
    void close() {
        std::error_code ec;
        close(ec);
        detail::throwIf(ec);
    }

   private:
    // A result as an error code, with the errno of a failed read; a clear
    // rc stands for the reader's sticky failure, if any.
    std::error_code failure(long long rc) const noexcept {
        if (reader_ == nullptr || rc > 0) {
            return detail::codeOf(rc);
        }
        const pyx_error_detail d = error_detail();
        return detail::codeOf(rc < 0 ? rc : d.code, d);
    }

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
    explicit Archive(const std::string &path, std::uint32_t flags = 0)
        : Archive(path.c_str(), flags) {}
    explicit Archive(const char *path, std::uint32_t flags = 0) {
        pyx_error_detail d{};
        std::error_code ec;
        *this = open_path(path, ec, flags, &d);
        if (ec) {
            throw Error(ec, d);
        }
    }

    // Each opens from its source; on failure sets ec (and *detail, when
    // given: pyx_error_detail) and gives an empty Archive.  Never throws.
    static Archive open_path(const char *path, std::error_code &ec, std::uint32_t flags = 0,
                             pyx_error_detail *detail = nullptr) noexcept {
        pyx_error_detail d{};
        pyx_archive *a = nullptr;
        const int rc = pyx_open_path_detail(path, flags, &a, &d);
        return adopt(rc, a, d, ec, detail);
    }
    static Archive open_path(const std::string &path, std::error_code &ec, std::uint32_t flags = 0,
                             pyx_error_detail *detail = nullptr) noexcept {
        return open_path(path.c_str(), ec, flags, detail);
    }
    // fd stays the caller's unless flags hold PYX_OPEN_CLOSE_FD: then it is
    // closed when the archive and its last reader are.
    static Archive open_fd(int fd, std::error_code &ec, std::uint32_t flags = 0,
                           pyx_error_detail *detail = nullptr) noexcept {
        pyx_error_detail d{};
        pyx_archive *a = nullptr;
        const int rc = pyx_open_fd_detail(fd, flags, &a, &d);
        return adopt(rc, a, d, ec, detail);
    }
    // The bytes are not copied: they must outlive the archive and every
    // reader of it (until the last Reader closes).
    static Archive open_memory(const void *data, std::size_t size, std::error_code &ec,
                               std::uint32_t flags = 0,
                               pyx_error_detail *detail = nullptr) noexcept {
        pyx_error_detail d{};
        pyx_archive *a = nullptr;
        const int rc = pyx_open_memory_owned(data, size, nullptr, nullptr, flags, &a, &d);
        return adopt(rc, a, d, ec, detail);
    }
    // The bytes are handed over: the archive keeps them until it and its
    // last reader are closed.
    static Archive open_memory(std::string &&bytes, std::error_code &ec, std::uint32_t flags = 0,
                               pyx_error_detail *detail = nullptr) noexcept {
        auto *held = new (std::nothrow) std::string(std::move(bytes));
        if (held == nullptr) {
            ec = make_error_code(errc::no_memory);
            return {};
        }
        pyx_error_detail d{};
        pyx_archive *a = nullptr;
        const int rc = pyx_open_memory_owned(
            held->data(), held->size(), [](void *c) { delete static_cast<std::string *>(c); }, held,
            flags, &a, &d);
        return adopt(rc, a, d, ec, detail);
    }
    // read_at: anything callable as ReadAt is (a lambda, a ReadAt).
    template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<
                              std::int64_t, F &, std::uint64_t, void *, std::size_t>>>
    static Archive open_source(F &&read_at, std::uint64_t size, std::error_code &ec,
                               std::uint32_t flags = 0,
                               pyx_error_detail *detail = nullptr) noexcept {
        ReadAt *context = nullptr;
        try {
            context = new ReadAt(std::forward<F>(read_at));
        } catch (...) {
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
        pyx_error_detail d{};
        pyx_archive *a = nullptr;
        const int rc = pyx_open_source_detail(&source, flags, &a, &d);
        return adopt(rc, a, d, ec, detail);
    }

    // The same, throwing Error.
    static Archive from_fd(int fd, std::uint32_t flags = 0) {
        return orThrow(
            [&](std::error_code &ec, pyx_error_detail *d) { return open_fd(fd, ec, flags, d); });
    }
    static Archive from_memory(const void *data, std::size_t size, std::uint32_t flags = 0) {
        return orThrow([&](std::error_code &ec, pyx_error_detail *d) {
            return open_memory(data, size, ec, flags, d);
        });
    }
    static Archive from_memory(std::string &&bytes, std::uint32_t flags = 0) {
        return orThrow([&](std::error_code &ec, pyx_error_detail *d) {
            return open_memory(std::move(bytes), ec, flags, d);
        });
    }
    template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<
                              std::int64_t, F &, std::uint64_t, void *, std::size_t>>>
    static Archive from_source(F &&read_at, std::uint64_t size, std::uint32_t flags = 0) {
        return orThrow([&](std::error_code &ec, pyx_error_detail *d) {
            return open_source(std::forward<F>(read_at), size, ec, flags, d);
        });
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

    // The memory budget all readers' decoders share (pyx_set_memory_limit);
    // safe while other threads read.
    void set_memory_limit(std::uint64_t bytes) noexcept { pyx_set_memory_limit(archive_, bytes); }
    pyx_memory_use memory_use() const noexcept {
        pyx_memory_use use{};
        pyx_get_memory_use(archive_, &use);
        return use;
    }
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
    // The archive comment, read as comment_utf8() reads an entry's.
    std::string comment_utf8() const {
        return detail::text([&](char *b, std::size_t n, std::size_t *l) {
            return pyx_get_comment_utf8(archive_, PYX_NO_ENTRY, b, n, l);
        });
    }

    // Reads names and comments without the UTF-8 flag in encoding (an
    // iconv name: "CP866", "CP932"); empty: code page 437 again.  Safe while
    // other threads read names.  errc::unknown_encoding for a name iconv
    // does not know.
    void set_name_encoding(const std::string &encoding, std::error_code &ec) noexcept {
        ec = detail::codeOf(pyx_set_name_encoding(archive_, encoding.c_str()));
    }
    void set_name_encoding(const std::string &encoding) {
        std::error_code ec;
        set_name_encoding(encoding, ec);
        detail::throwIf(ec);
    }
    // Whether set_name_encoding would take encoding.
    static bool name_encoding_known(const std::string &encoding) noexcept {
        return pyx_name_encoding_known(encoding.c_str()) == PYX_OK;
    }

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

    // A reader of the entry at index.  flags: PYX_READER_RAW (the stored
    // bytes undecoded), PYX_READER_THREADS, or 0; never a bool.
    Reader open(std::uint64_t index, std::error_code &ec, ReaderFlags flags = {}) const noexcept {
        pyx_error_detail d{};
        pyx_reader *r = nullptr;
        ec = detail::codeOf(pyx_reader_open_detail(archive_, index, flags.value(), &r, &d), d);
        return Reader(r);
    }
    Reader open(std::uint64_t index, ReaderFlags flags, std::error_code &ec) const noexcept {
        return open(index, ec, flags);
    }
    Reader open(std::uint64_t index, ReaderFlags flags = {}) const {
        std::error_code ec;
        Reader r = open(index, ec, flags);
        detail::throwIf(ec);
        return r;
    }
    Reader open(const Entry &e, ReaderFlags flags = {}) const { return open(e.index(), flags); }
    // A reader of the first entry with that name (as find() looks it up) in
    // one call; errc::not_found when none has it.
    Reader open(std::string_view name, std::error_code &ec, ReaderFlags flags = {},
                Case how = Case::Exact) const noexcept {
        pyx_reader *r = nullptr;
        ec = detail::codeOf(pyx_reader_open_name(archive_, name.data(), name.size(),
                                                 how == Case::Fold ? PYX_LOCATE_IGNORE_CASE : 0u,
                                                 flags.value(), &r));
        return Reader(r);
    }
    Reader open(std::string_view name, ReaderFlags flags = {}, Case how = Case::Exact) const {
        std::error_code ec;
        Reader r = open(name, ec, flags, how);
        detail::throwIf(ec);
        return r;
    }

    // The password for every encrypted entry opened from now on (bytes, any
    // length, copied); an empty optional removes it.  See pyx_set_password.
    void set_password(std::optional<std::string_view> password, std::error_code &ec) noexcept {
        // An empty view may hold no pointer: it is still the empty password.
        ec = detail::codeOf(
            password ? pyx_set_password(archive_, detail::bytesOf(*password), password->size())
                     : pyx_set_password(archive_, nullptr, 0));
    }
    void set_password(std::optional<std::string_view> password) {
        std::error_code ec;
        set_password(password, ec);
        detail::throwIf(ec);
    }
    // A reader with its own password, overriding the archive's (flags as
    // pyx_reader_open's).
    Reader open_with_password(std::uint64_t index, std::string_view password, std::uint32_t flags,
                              std::error_code &ec) const noexcept {
        pyx_reader *r = nullptr;
        ec = detail::codeOf(pyx_reader_open_password(
            archive_, index, flags, detail::bytesOf(password), password.size(), &r));
        return Reader(r);
    }
    Reader open_with_password(std::uint64_t index, std::string_view password,
                              std::uint32_t flags = 0) const {
        std::error_code ec;
        Reader r = open_with_password(index, password, flags, ec);
        detail::throwIf(ec);
        return r;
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

    static Archive adopt(int rc, pyx_archive *a, const pyx_error_detail &d, std::error_code &ec,
                         pyx_error_detail *detail) noexcept {
        ec = detail::codeOf(rc, d);
        if (detail != nullptr) {
            *detail = d;
        }
        return Archive(ec ? nullptr : a);
    }
    template <typename F>
    static Archive orThrow(F &&f) {
        std::error_code ec;
        pyx_error_detail d{};
        Archive a = f(ec, &d);
        if (ec) {
            throw Error(ec, d);
        }
        return a;
    }

    pyx_archive *archive_ = nullptr;
};

}  // namespace pyx

#endif  // PYX_HPP
