// one_entry.cpp -- one large deflated entry, read whole and read at random,
// through pyx_archive.h: the measures of bench/one_entry.sh.
//   one_entry ARCHIVE index FILE          saves entry 0's access points
//   one_entry ARCHIVE read THREADS [FILE] reads entry 0 whole in 256 KiB reads,
//                                         on THREADS (0: one, sequential) with
//                                         the saved index FILE
//   one_entry ARCHIVE seeks COUNT [FILE]  COUNT seeded random 4 KiB reads, in
//                                         a reader opened afresh, with the
//                                         saved index FILE or without one
//   one_entry ARCHIVE limit               the single-thread ISA-L limit: entry 0
//                                         inflated from memory with its CRC-32
//                                         (built with ISA-L only)
// Each prints one line: seconds, bytes, GB/s (or reads a second), a CRC-32 sum.
#include <pyx_archive.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef PYX_BENCH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace {

// Reads a steady clock in seconds. Its origin is arbitrary, so only the difference of two calls
// means anything, and a wall-clock adjustment during a run cannot distort it.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ends the process with status 1. The code must be a pyx result code, since it goes to
// pyx_strerror; callers narrow negative 64-bit results to int for this.
[[noreturn]] void die(const char *what, int code) {
    std::fprintf(stderr, "one_entry: %s: %s\n", what, pyx_strerror(code));
    std::exit(1);
}

// An empty file gives an empty string, which the read and seeks modes treat the same as no index
// given.
std::string slurp(const char *path) {
    std::string bytes;
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    char block[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.append(block, got);
    }
    std::fclose(file);
    return bytes;
}

// Opens entry 0 and, when index is not null, imports it before the caller can read or seek. Either
// failure ends the process, so a returned reader is ready for use.
pyx_reader *openEntry(pyx_archive *archive, uint32_t flags, const std::string *index) {
    pyx_reader *reader = nullptr;
    const int opened = pyx_reader_open(archive, 0, flags, &reader);
    if (opened != PYX_OK) {
        die("open the entry", opened);
    }
    if (index != nullptr) {
        const int imported = pyx_reader_import_index(reader, index->data(), index->size());
        if (imported != PYX_OK) {
            die("import the index", imported);
        }
    }
    return reader;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: one_entry ARCHIVE index|read|seeks|limit ...\n");
        return 2;
    }
    const std::string mode = argv[2];
    pyx_archive *archive = nullptr;
    // The archive is opened before any mode starts its clock, so this cost is in none of the
    // timings.
    const int opened = pyx_open_path(argv[1], 0, &archive);
    if (opened != PYX_OK) {
        die(argv[1], opened);
    }
    if (mode == "index" && argc == 4) {
        pyx_reader *reader = openEntry(archive, 0, nullptr);
        // With a null buffer the call only reports the size needed. The signed result carries
        // either that size or a negative error code.
        const int64_t size = pyx_reader_export_index(reader, nullptr, 0);
        if (size < 0) {
            die("index", static_cast<int>(size));
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        pyx_reader_export_index(reader, &bytes[0], bytes.size());
        std::FILE *file = std::fopen(argv[3], "wb");
        // The order matters: fclose runs only after a full write, and its result is checked
        // because buffered bytes may fail to reach the disk only then.
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            std::fclose(file) != 0) {
            std::perror(argv[3]);
            return 1;
        }
        std::printf("index %lld bytes\n", static_cast<long long>(size));
        pyx_reader_close(reader);
    } else if (mode == "read" && argc >= 4) {
        // atoi gives 0 for text that is not a number, which selects the sequential reader.
        const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
        // The index file is loaded before the clock starts; importing it, inside openEntry, is
        // timed.
        const std::string index = argc > 4 ? slurp(argv[4]) : std::string();
        const double start = now();
        pyx_reader *reader = openEntry(archive, threads != 0 ? PYX_READER_THREADS : 0,
                                       index.empty() ? nullptr : &index);
        if (threads != 0) {
            pyx_reader_set_threads(reader, threads);
        }
        std::vector<unsigned char> buffer(256 << 10);
        uint64_t total = 0;
        int64_t got = 0;
        // A positive result is a byte count, 0 is the end and a negative one is an error, so got
        // must be tested after the loop.
        while ((got = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
            total += static_cast<uint64_t>(got);
        }
        if (got < 0) {
            die("read", static_cast<int>(got));
        }
        pyx_reader_close(reader);
        const double seconds = now() - start;
        // GB here means 1e9 bytes: 2,000,000,000 bytes in 0.5 s prints 4.00 GB/s.
        std::printf("%.3f s  %llu bytes  %.2f GB/s\n", seconds,
                    static_cast<unsigned long long>(total),
                    static_cast<double>(total) / seconds / 1e9);
    } else if (mode == "seeks" && argc >= 4) {
        const int count = std::atoi(argv[3]);
        const std::string index = argc > 4 ? slurp(argv[4]) : std::string();
        pyx_entry entry{};
        pyx_get_entry(archive, 0, &entry);
        const double start = now();
        pyx_reader *reader = openEntry(archive, 0, index.empty() ? nullptr : &index);
        // The fixed seed gives the same offsets on every run for the same entry size and count, so
        // sums with and without an index can be compared.
        std::mt19937_64 random(20);
        unsigned char buffer[4096];
        uint32_t sum = 0;
        for (int i = 0; i < count; ++i) {
            // Keeps the whole 4096-byte read inside the entry. For 10000 bytes the offset is at
            // most 5903, and that read ends on byte 9999, the last.
            const uint64_t at = random() % (entry.uncompressed_size - sizeof buffer);
            const int sought = pyx_reader_seek(reader, at);
            if (sought != PYX_OK) {
                die("seek", sought);
            }
            const int64_t got = pyx_read(reader, buffer, sizeof buffer);
            if (got < 0) {
                die("read", static_cast<int>(got));
            }
            // The CRC is carried from one read to the next, so the sum depends on the order of the
            // reads as well as their bytes.
            sum = static_cast<uint32_t>(crc32(sum, buffer, static_cast<uInt>(got)));
        }
        pyx_reader_close(reader);
        const double seconds = now() - start;
        std::printf("%.3f s  %d reads  %.0f reads/s  sum %08x\n", seconds, count, count / seconds,
                    sum);
    } else if (mode == "limit") {
#ifdef PYX_BENCH_ISAL
        pyx_entry entry{};
        pyx_get_entry(archive, 0, &entry);
        uint64_t offset = 0;
        uint64_t span = 0;
        pyx_get_data_offset(archive, 0, &offset, &span);
        // The whole archive is in memory before timing starts. next_in points into this string, so
        // it must stay alive and unchanged while inflating.
        std::string all = slurp(argv[1]);
        std::vector<unsigned char> out(256 << 10);
        const double start = now();
        inflate_state state;
        // The default state expects raw deflate with no gzip or zlib wrapper, which is how ZIP
        // stores it.
        isal_inflate_init(&state);
        state.next_in = reinterpret_cast<uint8_t *>(&all[offset]);
        state.avail_in = static_cast<uint32_t>(span);
        uint32_t crc = 0;
        uint64_t total = 0;
        while (state.block_state != ISAL_BLOCK_FINISH) {
            state.next_out = out.data();
            state.avail_out = static_cast<uint32_t>(out.size());
            if (isal_inflate(&state) != ISAL_DECOMP_OK) {
                std::fprintf(stderr, "one_entry: ISA-L refused the stream\n");
                return 1;
            }
            // avail_out is the room left over: 62144 left of 262144 means 200000 bytes were made.
            const std::size_t made = out.size() - state.avail_out;
            // This uses the same CRC-32 as ZIP; starting at 0 and chaining the pieces makes the
            // result comparable with entry.crc32.
            crc = crc32_gzip_refl(crc, out.data(), made);
            total += made;
            // A stream that stops before its final block would otherwise loop forever, with no
            // input left and nothing produced.
            if (made == 0 && state.avail_in == 0) {
                break;
            }
        }
        const double seconds = now() - start;
        std::printf("%.3f s  %llu bytes  %.2f GB/s  crc %s\n", seconds,
                    static_cast<unsigned long long>(total),
                    static_cast<double>(total) / seconds / 1e9,
                    crc == entry.crc32 ? "ok" : "WRONG");
#else
        // The mode is known but unavailable in this build, hence status 1 rather than the 2 used
        // for usage errors.
        std::fprintf(stderr, "one_entry: built without ISA-L\n");
        return 1;
#endif
    } else {
        // Also reached by a known mode with the wrong operands, such as index without exactly one
        // FILE.
        std::fprintf(stderr, "one_entry: unknown mode or missing operand\n");
        return 2;
    }
    pyx_close(archive);
    return 0;
}
