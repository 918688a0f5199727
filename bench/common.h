// Shared by the benchmark programs: the command line, the checksum that every
// tool prints, and a growable reused buffer.  Every program is run as
//   <program> extract|list ARCHIVE
//   <program> lookup ARCHIVE NAMES-FILE      one name a line
//   <program> threads ARCHIVE N              extract on N threads
//   <program> seek ARCHIVE OFFSETS-FILE      4 KiB reads in entry 0, one offset a line
// and prints one line of sums (see Sums) or a message and a non-zero status.
#ifndef PYX_BENCH_COMMON_H
#define PYX_BENCH_COMMON_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

enum class Mode { extract, list, lookup, threads, seek };

// The size of each read in the seek mode.
constexpr size_t kSeekRead = 4096;

// What a tool delivered, as sums modulo 2^64, so that every tool reaches the
// same figures whatever order it visits the entries in.  Extraction reports
// entries, bytes and crc (the CRC-32 of the bytes delivered); a listing adds
// csize and names (the CRC-32 of each raw name); lookups report the found
// entries' sizes and CRCs.  A tool that cannot see a figure leaves it out.
struct Sums {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t csize = 0;
    uint64_t crc = 0;
    uint64_t names = 0;
};

// Which figures a line carries, as letters: e(ntries) b(ytes) c(size) k(crc) n(ames).
inline void print(const Sums &s, const char *figures) {
    std::string line;
    char part[64];
    for (const char *f = figures; *f != 0; ++f) {
        switch (*f) {
            case 'e':
                std::snprintf(part, sizeof part, "entries=%llu", (unsigned long long)s.entries);
                break;
            case 'b':
                std::snprintf(part, sizeof part, "bytes=%llu", (unsigned long long)s.bytes);
                break;
            case 'c':
                std::snprintf(part, sizeof part, "csize=%llu", (unsigned long long)s.csize);
                break;
            case 'k':
                std::snprintf(part, sizeof part, "crc=%llu", (unsigned long long)s.crc);
                break;
            case 'n':
                std::snprintf(part, sizeof part, "names=%llu", (unsigned long long)s.names);
                break;
            default:
                continue;
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += part;
    }
    std::printf("%s\n", line.c_str());
}

[[noreturn]] inline void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

struct Args {
    Mode mode = Mode::extract;
    const char *archive = nullptr;
    std::vector<std::string> names;  // lookup only
    unsigned threads = 1;            // threads only
    std::vector<uint64_t> offsets;   // seek only
};

// The lines of a file, without their line ends.
inline std::vector<std::string> readLines(const char *program, const char *path) {
    std::vector<std::string> lines;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail("%s: cannot open %s", program, path);
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\n') {
            line[--n] = 0;
        }
        lines.emplace_back(line, n);
    }
    std::fclose(f);
    return lines;
}

inline Args parseArgs(int argc, char **argv) {
    Args args;
    if (argc < 3) {
        fail("usage: %s extract|list|lookup|threads|seek ARCHIVE [NAMES-FILE|N|OFFSETS-FILE]",
             argv[0]);
    }
    const char *mode = argv[1];
    if (std::strcmp(mode, "extract") == 0) {
        args.mode = Mode::extract;
    } else if (std::strcmp(mode, "list") == 0) {
        args.mode = Mode::list;
    } else if (std::strcmp(mode, "lookup") == 0 || std::strcmp(mode, "threads") == 0 ||
               std::strcmp(mode, "seek") == 0) {
        if (argc < 4) {
            fail("%s: %s needs a third argument", argv[0], mode);
        }
        if (mode[0] == 'l') {
            args.mode = Mode::lookup;
            args.names = readLines(argv[0], argv[3]);
        } else if (mode[0] == 't') {
            args.mode = Mode::threads;
            args.threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
            if (args.threads == 0 || args.threads > 256) {
                fail("%s: threads: 1 to 256, not %s", argv[0], argv[3]);
            }
        } else {
            args.mode = Mode::seek;
            for (const std::string &line : readLines(argv[0], argv[3])) {
                args.offsets.push_back(std::strtoull(line.c_str(), nullptr, 10));
            }
        }
    } else {
        fail("%s: unknown mode %s", argv[0], mode);
    }
    args.archive = argv[2];
    return args;
}

// The whole main() of a benchmark program: parse the command line and run the
// mode's work.  A tool without a mode leaves its function null.
using Work = void (*)(const char *archive);
using LookupWork = void (*)(const char *archive, const std::vector<std::string> &names);
using ThreadsWork = void (*)(const char *archive, unsigned threads);
using SeekWork = void (*)(const char *archive, const std::vector<uint64_t> &offsets);

struct Works {
    Work extract = nullptr;
    Work list = nullptr;
    LookupWork lookup = nullptr;
    ThreadsWork threads = nullptr;
    SeekWork seek = nullptr;
};

inline int run(int argc, char **argv, const Works &works) {
    const Args args = parseArgs(argc, argv);
    const bool have = (args.mode == Mode::extract && works.extract != nullptr) ||
                      (args.mode == Mode::list && works.list != nullptr) ||
                      (args.mode == Mode::lookup && works.lookup != nullptr) ||
                      (args.mode == Mode::threads && works.threads != nullptr) ||
                      (args.mode == Mode::seek && works.seek != nullptr);
    if (!have) {
        fail("%s: no %s mode", argv[0], argv[1]);
    }
    switch (args.mode) {
        case Mode::extract:
            works.extract(args.archive);
            break;
        case Mode::list:
            works.list(args.archive);
            break;
        case Mode::lookup:
            works.lookup(args.archive, args.names);
            break;
        case Mode::threads:
            works.threads(args.archive, args.threads);
            break;
        case Mode::seek:
            works.seek(args.archive, args.offsets);
            break;
    }
    return 0;
}

inline int run(int argc, char **argv, Work extract, Work list, LookupWork lookup) {
    Works works;
    works.extract = extract;
    works.list = list;
    works.lookup = lookup;
    return run(argc, argv, works);
}

// One buffer for every entry, grown to the largest seen and never shrunk.
class Buffer {
   public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(data_); }

    unsigned char *reserve(size_t size) {
        if (size > capacity_) {
            std::free(data_);
            capacity_ = size < 65536 ? 65536 : size;
            data_ = static_cast<unsigned char *>(std::malloc(capacity_));
            if (data_ == nullptr) {
                fail("out of memory for %zu bytes", size);
            }
        }
        return data_;
    }
    // As reserve, but keeps what the buffer holds.
    unsigned char *grow(size_t size) {
        if (size > capacity_) {
            void *bigger = std::realloc(data_, size);
            if (bigger == nullptr) {
                fail("out of memory for %zu bytes", size);
            }
            data_ = static_cast<unsigned char *>(bigger);
            capacity_ = size;
        }
        return data_;
    }
    size_t capacity() const { return capacity_; }

   private:
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace bench

#endif
