// The limits of the work itself: what any reader of these archives must do at
// least, with zlib and plain system calls, and nothing checked beyond what the
// sums need.  The end record and the central directory are read once and
// walked in memory.
//   extract, deflated: each entry's local header and compressed data come in
//     with one pread into a reused buffer; zlib inflates the raw stream from
//     memory into a reused buffer, with crc32 over each piece just produced.
//   extract, stored: pread in 256 KiB pieces into a reused buffer, and crc32.
//   list:   the directory walked in memory.
//   lookup: a hash table of the directory's names, then the lookups.
//   extract, other methods: each library's streaming decoder from memory
//     (libbz2, liblzma for LZMA and XZ, libzstd), where the build found it,
//     in the same pieces with crc32.
//   seek:   decoding from the start for each read: entry 0's compressed data
//     read once, then for every offset zlib inflates from the stream's start
//     up to the 4 KiB asked for.
// Only what the generator makes is understood: one disk, ZIP64 end records
// but no ZIP64 fields in the entries.
// Built with PYX_BENCH_ISAL (bench_limit_isal), extraction uses ISA-L's raw
// inflate and CRC-32 instead of zlib's: the limit of the faster inflater.
// Built with PYX_BENCH_LIBDEFLATE (bench_limit_libdeflate), each deflated
// entry is inflated in one call into a buffer of its size by libdeflate, with
// libdeflate's CRC-32: the limit of whole-entry reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef PYX_BENCH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#ifdef PYX_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef PYX_BENCH_BZIP2
#include <bzlib.h>
#endif
#ifdef PYX_BENCH_LZMA
#include <lzma.h>
#endif
#ifdef PYX_BENCH_ZSTD
#include <zstd.h>
#endif

#include <memory>
#include <string_view>
#include <unordered_map>

#include "common.h"

namespace {

using bench::fail;

constexpr size_t kPiece = 256 << 10;  // stored data and inflated output, crc32 while in cache
constexpr size_t kWindow = 1 << 20;   // the least one read asks for

uint32_t le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t{le32(p + 4)} << 32); }

struct Entry {
    uint32_t method, flags, crc, csize, usize, nameLength, extraLength, localOffset;
    const unsigned char *name;
};

void readAt(int fd, void *buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n <= 0) {
            fail("limit: read failed at %llu", (unsigned long long)(offset + done));
        }
        done += static_cast<size_t>(n);
    }
}

// Up to length bytes; fewer only where the file ends.
size_t readSome(int fd, void *buffer, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0) {
            fail("limit: read failed at %llu", (unsigned long long)(offset + done));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

class Directory {
   public:
    explicit Directory(const char *path) {
        fd_ = open(path, O_RDONLY);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            fail("limit: cannot open %s", path);
        }
        fileSize_ = static_cast<uint64_t>(st.st_size);
        size_t tailSize = fileSize_ < 65557 ? static_cast<size_t>(fileSize_) : 65557;
        unsigned char *tail = tail_.reserve(tailSize);
        readAt(fd_, tail, tailSize, fileSize_ - tailSize);
        size_t at = tailSize >= 22 ? tailSize - 22 : 0;
        while (tailSize >= 22 && le32(tail + at) != 0x06054b50) {
            if (at-- == 0) {
                fail("limit: no end record in %s", path);
            }
        }
        uint64_t count = le16(tail + at + 10);
        uint64_t size = le32(tail + at + 12);
        uint64_t offset = le32(tail + at + 16);
        // A ZIP64 locator just before the end record: the ZIP64 end record
        // holds the count, size and offset.
        if (at >= 20 && le32(tail + at - 20) == 0x07064b50) {
            unsigned char record[56];
            readAt(fd_, record, sizeof record, le64(tail + at - 20 + 8));
            if (le32(record) != 0x06064b50) {
                fail("limit: bad ZIP64 end record in %s", path);
            }
            count = le64(record + 32);
            size = le64(record + 40);
            offset = le64(record + 48);
        }
        unsigned char *cd = directory_.reserve(size);
        readAt(fd_, cd, size, offset);
        entries_.reserve(count);
        const unsigned char *p = cd;
        const unsigned char *end = cd + size;
        for (uint64_t i = 0; i < count; ++i) {
            if (end - p < 46 || le32(p) != 0x02014b50) {
                fail("limit: bad central header %llu", (unsigned long long)i);
            }
            Entry e;
            e.flags = le16(p + 8);
            e.method = le16(p + 10);
            e.crc = le32(p + 16);
            e.csize = le32(p + 20);
            e.usize = le32(p + 24);
            e.nameLength = le16(p + 28);
            e.extraLength = le16(p + 30);
            uint32_t commentLength = le16(p + 32);
            e.localOffset = le32(p + 42);
            e.name = p + 46;
            p += 46 + e.nameLength + e.extraLength + commentLength;
            if (p > end) {
                fail("limit: central header %llu overruns the directory", (unsigned long long)i);
            }
            entries_.push_back(e);
        }
    }
    ~Directory() { close(fd_); }

    int fd() const { return fd_; }
    const std::vector<Entry> &entries() const { return entries_; }

   private:
    int fd_ = -1;
    uint64_t fileSize_ = 0;
    bench::Buffer tail_;
    bench::Buffer directory_;
    std::vector<Entry> entries_;
};

// The archive's bytes through one reused window: a request the window holds
// costs nothing, any other reads a window's worth from its start.  Entries lie
// one after another, so many small ones share a read.
class Window {
   public:
    explicit Window(int fd) : fd_(fd) {}

    const unsigned char *get(uint64_t offset, size_t length) {
        if (offset < start_ || offset + length > start_ + have_) {
            size_t want = length > kWindow ? length : kWindow;
            have_ = readSome(fd_, buffer_.reserve(want), want, offset);
            start_ = offset;
            if (have_ < length) {
                fail("limit: the file ends early");
            }
        }
        return buffer_.reserve(0) + (offset - start_);
    }

    // As get, but fewer bytes where the file ends; at least `least`.
    const unsigned char *getUpTo(uint64_t offset, size_t length, size_t least, size_t *got) {
        if (offset < start_ || offset + length > start_ + have_) {
            size_t want = length > kWindow ? length : kWindow;
            have_ = readSome(fd_, buffer_.reserve(want), want, offset);
            start_ = offset;
        }
        *got = static_cast<size_t>(start_ + have_ - offset);
        if (*got > length) {
            *got = length;
        }
        if (*got < least) {
            fail("limit: the file ends early");
        }
        return buffer_.reserve(0) + (offset - start_);
    }

   private:
    int fd_;
    uint64_t start_ = 0;
    size_t have_ = 0;
    bench::Buffer buffer_;
};

#ifndef PYX_BENCH_ISAL
uint32_t crc32Of(uint32_t crc, const unsigned char *data, size_t length) {
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(length)));
}

// One raw inflater, reset for each entry.
class Inflater {
   public:
    Inflater() {
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
            fail("limit: inflateInit2 failed");
        }
    }
    ~Inflater() { inflateEnd(&zs_); }

    void start(const unsigned char *in, uint32_t length) {
        inflateReset(&zs_);
        zs_.next_in = const_cast<unsigned char *>(in);
        zs_.avail_in = length;
    }
    // Inflates into out, at most room bytes; returns the count and sets *done
    // at the stream's end.
    size_t step(unsigned char *out, size_t room, bool *done) {
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(room);
        int r = inflate(&zs_, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
            fail("limit: inflate failed: %d", r);
        }
        *done = r == Z_STREAM_END;
        return static_cast<size_t>(zs_.next_out - out);
    }

   private:
    z_stream zs_{};
};
#else
uint32_t crc32Of(uint32_t crc, const unsigned char *data, size_t length) {
    return crc32_gzip_refl(crc, data, length);
}

class Inflater {
   public:
    Inflater() : state_(new inflate_state) { isal_inflate_init(state_.get()); }

    void start(const unsigned char *in, uint32_t length) {
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
        state_->next_in = const_cast<unsigned char *>(in);
        state_->avail_in = length;
    }
    size_t step(unsigned char *out, size_t room, bool *done) {
        state_->next_out = out;
        state_->avail_out = static_cast<uint32_t>(room);
        int r = isal_inflate(state_.get());
        size_t n = static_cast<size_t>(state_->next_out - out);
        *done = state_->block_state == ISAL_BLOCK_FINISH;
        if (r < 0 || (n == 0 && !*done)) {
            fail("limit: isal_inflate failed: %d", r);
        }
        return n;
    }

   private:
    std::unique_ptr<inflate_state> state_;
};
#endif

// Decoders of the other methods: each step fills up to room bytes of out and
// says when its stream ended.  A method left out of the build fails.
class OtherDecoder {
   public:
    OtherDecoder(uint32_t method, const unsigned char *in, size_t length, uint64_t usize,
                 uint32_t flags)
        : method_(method) {
        switch (method) {
#ifdef PYX_BENCH_BZIP2
            case 12:
                if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) {
                    fail("limit: BZ2_bzDecompressInit failed");
                }
                bz_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
                bz_.avail_in = static_cast<unsigned>(length);
                return;
#endif
#ifdef PYX_BENCH_LZMA
            case 14: {
                // The ZIP form: version (2 bytes), properties' size (2), the
                // properties (5), then the raw stream; flag bit 1 marks an
                // end marker.
                if (length < 9) {
                    fail("limit: LZMA header cut short");
                }
                uint32_t packed = in[4];
                lzma_options_lzma options{};
                options.lc = packed % 9;
                packed /= 9;
                options.lp = packed % 5;
                options.pb = packed / 5;
                options.dict_size = le32(in + 5);
                lzma_set_ext_size(options, (flags & 2) != 0 ? UINT64_MAX : usize);
                const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                               {LZMA_VLI_UNKNOWN, nullptr}};
                if (lzma_raw_decoder(&xz_, filters) != LZMA_OK) {
                    fail("limit: lzma_raw_decoder failed");
                }
                xz_.next_in = in + 9;
                xz_.avail_in = length - 9;
                return;
            }
            case 95:
                if (lzma_stream_decoder(&xz_, UINT64_MAX, 0) != LZMA_OK) {
                    fail("limit: lzma_stream_decoder failed");
                }
                xz_.next_in = in;
                xz_.avail_in = length;
                return;
#endif
#ifdef PYX_BENCH_ZSTD
            case 93:
                zstd_ = ZSTD_createDStream();
                if (zstd_ == nullptr) {
                    fail("limit: ZSTD_createDStream failed");
                }
                zin_ = {in, length, 0};
                return;
#endif
            default:
                (void)in;
                (void)length;
                (void)usize;
                (void)flags;
                fail("limit: method %u is not built in", method);
        }
    }
    OtherDecoder(const OtherDecoder &) = delete;
    OtherDecoder &operator=(const OtherDecoder &) = delete;
    ~OtherDecoder() {
#ifdef PYX_BENCH_BZIP2
        if (method_ == 12) {
            BZ2_bzDecompressEnd(&bz_);
        }
#endif
#ifdef PYX_BENCH_LZMA
        if (method_ == 14 || method_ == 95) {
            lzma_end(&xz_);
        }
#endif
#ifdef PYX_BENCH_ZSTD
        if (method_ == 93) {
            ZSTD_freeDStream(zstd_);
        }
#endif
    }

    size_t step(unsigned char *out, size_t room, bool *done) {
        *done = false;
        switch (method_) {
#ifdef PYX_BENCH_BZIP2
            case 12: {
                bz_.next_out = reinterpret_cast<char *>(out);
                bz_.avail_out = static_cast<unsigned>(room);
                int r = BZ2_bzDecompress(&bz_);
                if (r != BZ_OK && r != BZ_STREAM_END) {
                    fail("limit: BZ2_bzDecompress failed: %d", r);
                }
                *done = r == BZ_STREAM_END;
                return room - bz_.avail_out;
            }
#endif
#ifdef PYX_BENCH_LZMA
            case 14:
            case 95: {
                xz_.next_out = out;
                xz_.avail_out = room;
                lzma_ret r = lzma_code(&xz_, LZMA_FINISH);
                if (r != LZMA_OK && r != LZMA_STREAM_END) {
                    fail("limit: lzma_code failed: %d", r);
                }
                *done = r == LZMA_STREAM_END;
                return room - xz_.avail_out;
            }
#endif
#ifdef PYX_BENCH_ZSTD
            case 93: {
                ZSTD_outBuffer target = {out, room, 0};
                size_t r = ZSTD_decompressStream(zstd_, &target, &zin_);
                if (ZSTD_isError(r)) {
                    fail("limit: ZSTD_decompressStream: %s", ZSTD_getErrorName(r));
                }
                *done = r == 0;
                if (!*done && target.pos == 0 && zin_.pos == zin_.size) {
                    fail("limit: zstd stream cut short");
                }
                return target.pos;
            }
#endif
            default:
                (void)out;
                (void)room;
                return 0;
        }
    }

   private:
    uint32_t method_;
#ifdef PYX_BENCH_BZIP2
    bz_stream bz_{};
#endif
#ifdef PYX_BENCH_LZMA
    lzma_stream xz_ = LZMA_STREAM_INIT;
#endif
#ifdef PYX_BENCH_ZSTD
    ZSTD_DStream *zstd_ = nullptr;
    ZSTD_inBuffer zin_{};
#endif
};

// Runs a decoder into out (usize + 1 bytes), crc32 over each piece; returns
// the CRC-32 and checks the size.
template <typename Decoder>
uint32_t decodeAll(Decoder &decoder, unsigned char *data, uint32_t usize) {
    uint32_t crc = 0;
    size_t produced = 0;
    for (bool done = false; !done;) {
        size_t room = static_cast<size_t>(usize) + 1 - produced;
        size_t n = decoder.step(data + produced, room < kPiece ? room : kPiece, &done);
        crc = crc32Of(crc, data + produced, n);
        produced += n;
        if (!done && produced > usize) {
            fail("limit: entry longer than recorded");
        }
    }
    if (produced != usize) {
        fail("limit: entry size wrong");
    }
    return crc;
}

void extract(const char *path) {
    Directory dir(path);
    Window window(dir.fd());
    bench::Sums sums;
    bench::Buffer out;
#ifdef PYX_BENCH_LIBDEFLATE
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
#else
    Inflater inflater;
#endif
    for (const Entry &e : dir.entries()) {
        // The local extra field is usually no longer than the central one;
        // 256 bytes of slack cover most that are.
        size_t got = 0;
        size_t guess = 30 + e.nameLength + e.extraLength + 256;
        const unsigned char *local =
            window.getUpTo(e.localOffset, guess + (e.method == 8 ? e.csize : 0), 30, &got);
        if (le32(local) != 0x04034b50) {
            fail("limit: bad local header");
        }
        uint64_t at = e.localOffset + 30ull + le16(local + 26) + le16(local + 28);
        uint32_t crc = 0;
        if (e.method == 0) {
            for (uint32_t left = e.usize; left > 0;) {
                size_t n = left < kPiece ? left : kPiece;
                crc = crc32Of(crc, window.get(at, n), n);
                at += n;
                left -= static_cast<uint32_t>(n);
            }
        } else if (e.method == 8) {
#ifdef PYX_BENCH_LIBDEFLATE
            unsigned char *data = out.reserve(static_cast<size_t>(e.usize) + 1);
            size_t produced = 0;
            if (libdeflate_deflate_decompress(decompressor.get(), window.get(at, e.csize), e.csize,
                                              data, e.usize, &produced) != LIBDEFLATE_SUCCESS ||
                produced != e.usize) {
                fail("limit: libdeflate failed");
            }
            crc = static_cast<uint32_t>(libdeflate_crc32(0, data, produced));
#else
            unsigned char *data = out.reserve(static_cast<size_t>(e.usize) + 1);
            inflater.start(window.get(at, e.csize), e.csize);
            crc = decodeAll(inflater, data, e.usize);
#endif
        } else if (e.method != 9) {
            unsigned char *data = out.reserve(static_cast<size_t>(e.usize) + 1);
            OtherDecoder decoder(e.method, window.get(at, e.csize), e.csize, e.usize, e.flags);
            crc = decodeAll(decoder, data, e.usize);
        } else {
            fail("limit: method %u is not supported", e.method);
        }
        if (crc != e.crc) {
            fail("limit: CRC mismatch");
        }
        sums.entries++;
        sums.bytes += e.usize;
        sums.crc += crc;
    }
    bench::print(sums, "ebk");
}

void list(const char *path) {
    Directory dir(path);
    bench::Sums sums;
    for (const Entry &e : dir.entries()) {
        sums.entries++;
        sums.bytes += e.usize;
        sums.csize += e.csize;
        sums.crc += e.crc;
        sums.names += crc32(0, e.name, e.nameLength);
    }
    bench::print(sums, "ebckn");
}

void lookup(const char *path, const std::vector<std::string> &names) {
    Directory dir(path);
    const std::vector<Entry> &entries = dir.entries();
    std::unordered_map<std::string_view, uint32_t> index(entries.size() * 2);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        index.emplace(std::string_view(reinterpret_cast<const char *>(e.name), e.nameLength), i);
    }
    bench::Sums sums;
    for (const std::string &name : names) {
        auto found = index.find(name);
        if (found == index.end()) {
            fail("limit: %s not found", name.c_str());
        }
        const Entry &e = entries[found->second];
        sums.entries++;
        sums.bytes += e.usize;
        sums.csize += e.csize;
        sums.crc += e.crc;
    }
    bench::print(sums, "ebck");
}

#if !defined(PYX_BENCH_ISAL) && !defined(PYX_BENCH_LIBDEFLATE)
void seekFromStart(const char *path, const std::vector<uint64_t> &offsets) {
    Directory dir(path);
    if (dir.entries().empty() || dir.entries()[0].method != 8) {
        fail("limit: seek: entry 0 is not deflated");
    }
    const Entry &e = dir.entries()[0];
    unsigned char local[30];
    readAt(dir.fd(), local, sizeof local, e.localOffset);
    bench::Buffer compressed;
    unsigned char *in = compressed.reserve(e.csize);
    readAt(dir.fd(), in, e.csize, e.localOffset + 30ull + le16(local + 26) + le16(local + 28));
    bench::Buffer out;
    unsigned char *data = out.reserve(kPiece);
    Inflater inflater;
    bench::Sums sums;
    unsigned char piece[bench::kSeekRead];
    for (uint64_t offset : offsets) {
        const uint64_t end = offset + sizeof piece;
        if (end > e.usize) {
            fail("limit: seek past the entry's end");
        }
        inflater.start(in, e.csize);
        uint64_t produced = 0;
        for (bool done = false; produced < end;) {
            if (done) {
                fail("limit: stream ends early");
            }
            size_t n = inflater.step(data, kPiece, &done);
            // The part of [offset, end) in this piece.
            uint64_t from = offset > produced ? offset : produced;
            uint64_t to = end < produced + n ? end : produced + n;
            if (from < to) {
                std::memcpy(piece + (from - offset), data + (from - produced), to - from);
            }
            produced += n;
        }
        sums.entries++;
        sums.bytes += sizeof piece;
        sums.crc += crc32(0, piece, sizeof piece);
    }
    bench::print(sums, "ebk");
}
#endif

}  // namespace

int main(int argc, char **argv) {
    bench::Works works;
    works.extract = extract;
    works.list = list;
    works.lookup = lookup;
#if !defined(PYX_BENCH_ISAL) && !defined(PYX_BENCH_LIBDEFLATE)
    works.seek = seekFromStart;
#endif
    return bench::run(argc, argv, works);
}
