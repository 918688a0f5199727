// pyx on the benchmark workloads through the archive interface
// (pyx_archive.h) alone.  Built three times:
//   bench_pyx_archive          streaming: each entry read in kPiece reads into
//                              one reused buffer;
//   bench_pyx_archive_whole    (PYX_BENCH_WHOLE) each entry asked for whole,
//                              into a buffer of its size;
//   bench_pyx_archive_threads  (PYX_BENCH_THREADS) streaming, each reader
//                              opened with PYX_READER_THREADS (BZip2 blocks
//                              on several threads).
// Either way a last read must return 0: the verdict (CRC-32, sizes) comes
// with the read that reaches the end, so the recorded CRC of an entry read to
// its end is the CRC of the bytes delivered.
//   list:    pyx_get_entry for every index.
//   lookup:  pyx_locate (exact case), then pyx_get_entry.
//   threads: one archive shared by N threads, which take entries in turn.
//   seek:    one reader on entry 0; pyx_reader_seek, then a 4 KiB read.
#include <pyx_archive.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "common.h"

namespace {

using bench::fail;

constexpr size_t kPiece = 256 << 10;  // a streaming read, as the limit's pieces

pyx_archive *openArchive(const char *path) {
    pyx_archive *archive = nullptr;
    int r = pyx_open_path(path, 0, &archive);
    if (r != PYX_OK) {
        fail("pyx_archive: cannot open %s: %s", path, pyx_strerror(r));
    }
    return archive;
}

pyx_entry entryAt(const pyx_archive *archive, uint64_t index) {
    pyx_entry entry;
    int r = pyx_get_entry(archive, index, &entry);
    if (r != PYX_OK) {
        fail("pyx_archive: entry %llu: %s", (unsigned long long)index, pyx_strerror(r));
    }
    return entry;
}

// Reads entry index to its end and adds it to sums.
void readEntry(pyx_archive *archive, uint64_t index, bench::Buffer &buffer, bench::Sums &sums) {
    const pyx_entry entry = entryAt(archive, index);
    pyx_reader *reader = nullptr;
#ifdef PYX_BENCH_THREADS
    const uint32_t flags = PYX_READER_THREADS;
#else
    const uint32_t flags = 0;
#endif
    int r = pyx_reader_open(archive, index, flags, &reader);
    if (r != PYX_OK) {
        fail("pyx_archive: open entry %llu: %s", (unsigned long long)index, pyx_strerror(r));
    }
    uint64_t got = 0;
#ifdef PYX_BENCH_WHOLE
    const size_t size = static_cast<size_t>(entry.uncompressed_size);
    unsigned char *data = buffer.reserve(size + 1);
    while (got < size) {
        int64_t n = pyx_read(reader, data + got, size - got);
        if (n <= 0) {
            fail("pyx_archive: read entry %llu: %s", (unsigned long long)index,
                 n == 0 ? "ends early" : pyx_strerror(static_cast<int>(n)));
        }
        got += static_cast<uint64_t>(n);
    }
    int64_t last = pyx_read(reader, data + got, 1);
#else
    unsigned char *data = buffer.reserve(kPiece);
    int64_t last;
    while ((last = pyx_read(reader, data, kPiece)) > 0) {
        got += static_cast<uint64_t>(last);
    }
#endif
    if (last != 0) {
        fail("pyx_archive: read entry %llu: %s", (unsigned long long)index,
             last > 0 ? "longer than recorded" : pyx_strerror(static_cast<int>(last)));
    }
    if ((r = pyx_reader_close(reader)) != PYX_OK || got != entry.uncompressed_size) {
        fail("pyx_archive: close entry %llu: %s", (unsigned long long)index, pyx_strerror(r));
    }
    sums.entries++;
    sums.bytes += got;
    sums.crc += entry.crc32;
}

void extract(const char *path) {
    pyx_archive *archive = openArchive(path);
    bench::Sums sums;
    bench::Buffer buffer;
    const uint64_t count = pyx_entry_count(archive);
    for (uint64_t i = 0; i < count; ++i) {
        readEntry(archive, i, buffer, sums);
    }
    pyx_close(archive);
    bench::print(sums, "ebk");
}

void threads(const char *path, unsigned threads) {
    pyx_archive *archive = openArchive(path);
    const uint64_t count = pyx_entry_count(archive);
    std::atomic<uint64_t> next{0};
    std::vector<bench::Sums> each(threads);
    std::vector<std::thread> crew;
    for (unsigned t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
            bench::Buffer buffer;
            for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
                readEntry(archive, i, buffer, each[t]);
            }
        });
    }
    bench::Sums sums;
    for (unsigned t = 0; t < threads; ++t) {
        crew[t].join();
        sums.entries += each[t].entries;
        sums.bytes += each[t].bytes;
        sums.crc += each[t].crc;
    }
    pyx_close(archive);
    bench::print(sums, "ebk");
}

void list(const char *path) {
    pyx_archive *archive = openArchive(path);
    bench::Sums sums;
    const uint64_t count = pyx_entry_count(archive);
    for (uint64_t i = 0; i < count; ++i) {
        const pyx_entry entry = entryAt(archive, i);
        sums.entries++;
        sums.bytes += entry.uncompressed_size;
        sums.csize += entry.compressed_size;
        sums.crc += entry.crc32;
        sums.names += crc32(0, entry.name, static_cast<uInt>(entry.name_length));
    }
    pyx_close(archive);
    bench::print(sums, "ebckn");
}

void lookup(const char *path, const std::vector<std::string> &names) {
    pyx_archive *archive = openArchive(path);
    bench::Sums sums;
    for (const std::string &name : names) {
        uint64_t index = 0;
        int r = pyx_locate(archive, name.data(), name.size(), 0, &index);
        if (r != PYX_OK) {
            fail("pyx_archive: locate %s: %s", name.c_str(), pyx_strerror(r));
        }
        const pyx_entry entry = entryAt(archive, index);
        sums.entries++;
        sums.bytes += entry.uncompressed_size;
        sums.csize += entry.compressed_size;
        sums.crc += entry.crc32;
    }
    pyx_close(archive);
    bench::print(sums, "ebck");
}

void seek(const char *path, const std::vector<uint64_t> &offsets) {
    pyx_archive *archive = openArchive(path);
    pyx_reader *reader = nullptr;
    int r = pyx_reader_open(archive, 0, 0, &reader);
    if (r != PYX_OK) {
        fail("pyx_archive: open entry 0: %s", pyx_strerror(r));
    }
    bench::Sums sums;
    unsigned char piece[bench::kSeekRead];
    for (uint64_t offset : offsets) {
        if ((r = pyx_reader_seek(reader, offset)) != PYX_OK) {
            fail("pyx_archive: seek to %llu: %s", (unsigned long long)offset, pyx_strerror(r));
        }
        size_t got = 0;
        while (got < sizeof piece) {
            int64_t n = pyx_read(reader, piece + got, sizeof piece - got);
            if (n <= 0) {
                fail("pyx_archive: read at %llu: %s", (unsigned long long)offset,
                     n == 0 ? "ends early" : pyx_strerror(static_cast<int>(n)));
            }
            got += static_cast<size_t>(n);
        }
        sums.entries++;
        sums.bytes += got;
        sums.crc += crc32(0, piece, static_cast<uInt>(got));
    }
    pyx_reader_close(reader);
    pyx_close(archive);
    bench::print(sums, "ebk");
}

}  // namespace

int main(int argc, char **argv) {
    bench::Works works;
    works.extract = extract;
    works.list = list;
    works.lookup = lookup;
    works.threads = threads;
    works.seek = seek;
    return bench::run(argc, argv, works);
}
