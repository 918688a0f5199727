// commands.cpp -- the subcommands list, test and cat.  test walks the
// directory once and reads every entry whole where it stands: an entry is
// sound only when its data came out complete (pyxeof) and its CRC checked out.
#include "commands.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "crew.hpp"

namespace pyxtool {

// ---- Progress ---------------------------------------------------------------------

Progress::Progress(std::string label, double total, bool enabled)
    : label_(std::move(label)),
      total_(total),
      enabled_(enabled && ::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::add(double amount) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += amount;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) {
        return;
    }
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mib = 1024.0 * 1024.0;
    char line[160];
    if (total_ > 0) {
        std::snprintf(line, sizeof line, "\r\033[K%s: %.1f MiB of %.1f MiB (%.0f%%), %.1f MiB/s",
                      label_.c_str(), done_ / mib, total_ / mib,
                      std::fmin(100.0, 100.0 * done_ / total_),
                      seconds > 0 ? done_ / mib / seconds : 0.0);
    } else {
        std::snprintf(line, sizeof line, "\r\033[K%s: %.1f MiB, %.1f MiB/s", label_.c_str(),
                      done_ / mib, seconds > 0 ? done_ / mib / seconds : 0.0);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    wipe();
}

std::unique_lock<std::mutex> Progress::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    wipe();
    return lock;
}

void Progress::wipe() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

double fileSize(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// ---- Threads ------------------------------------------------------------------------

unsigned coresAvailable() {
    // The affinity mask, not the machine's count: `taskset -c 0-3 pyx ...`
    // means four.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cores = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    return cores < kMostJobs ? cores : kMostJobs;
}

unsigned workersFor(unsigned jobs, const pyx::Archive &archive) {
    const std::uint32_t count = archive.entry_count();  // 0 may hide any number of entries
    if (jobs <= 1 || count == 1) {
        return 0;
    }
    return count != 0 && count < jobs ? count : jobs;
}

// ---- Reading an entry ---------------------------------------------------------------

std::string readEntry(pyx::Archive &archive, const pyx::Entry &entry, Progress &progress,
                      bool countArchiveBytes, const Sink &sink) {
    // Progress counts archive bytes (the share of the compressed size the
    // delivered bytes stand for) or the entry's own bytes.
    const double scale = !countArchiveBytes ? 1.0
                         : entry.uncompressed_size == 0
                             ? 0.0
                             : static_cast<double>(entry.compressed_size) / entry.uncompressed_size;
    pyx::EntryReader reader;
    try {
        reader = archive.open_current();
    } catch (const pyx::Error &error) {
        // The method was checked before; what is left is the local header.
        if (error.code() == PYX_RESULT_BAD_ARCHIVE) {
            return "the local header is damaged or does not match the central directory";
        }
        return error.what();
    }
    try {
        // One buffer per thread: -j runs readers side by side.
        static thread_local char buffer[65536];
        for (;;) {
            const std::size_t got = reader.read(buffer, sizeof buffer);
            if (got == 0) {
                break;
            }
            std::string failure = sink(buffer, got);
            if (!failure.empty()) {
                return failure;
            }
            progress.add(static_cast<double>(got) * scale);
        }
        // A deflate stream that ends early gives no error, only a short count.
        if (!reader.eof()) {
            return pyx::describe(-5);  // Z_BUF_ERROR: the data ends before the recorded size
        }
        reader.close();
    } catch (const pyx::Error &error) {
        return error.what();
    }
    return "";
}

std::string walkFailure(const std::vector<std::string> &seen, const pyx::Error &error) {
    std::string where = seen.empty() ? "at its first entry" : "after entry " + seen.back();
    return "the central directory is damaged " + where + ": " + error.what();
}

// ---- list -------------------------------------------------------------------------

namespace {

int ratio(std::uint64_t compressed, std::uint64_t size) {
    if (size == 0) {
        return 0;
    }
    return static_cast<int>(std::lround(100.0 * (1.0 - static_cast<double>(compressed) / size)));
}

std::string json(std::string_view utf8) {
    const std::string text = printable(utf8, true);  // valid UTF-8 from here on
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void printComment(const std::string &comment) {
    if (comment.empty()) {
        return;
    }
    std::string text = printable(textAsUtf8(comment), true);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::string indented;
    for (const char c : text) {
        indented += c;
        if (c == '\n') {
            indented += "         ";
        }
    }
    std::printf("Comment: %s\n", indented.c_str());
}

}  // namespace

int runList(const Options &options) {
    std::optional<pyx::Archive> archive = openArchive(options.archive);
    if (!archive) {
        return kCannotOpen;
    }
    int status = kAllWell;
    std::string comment;
    try {
        comment = archive->comment();
    } catch (const pyx::Error &error) {
        complain(options.archive, "",
                 std::string("cannot read the archive comment: ") + error.what());
        status = kDamaged;
    }
    std::vector<pyx::Entry> entries;
    std::vector<std::string> seen;
    try {
        for (const pyx::Entry &entry : *archive) {
            seen.push_back(shownName(entry));
            // Sizes of 0xFFFFFFFF stand for ZIP64 values elsewhere: listing them
            // would be nonsense.
            const std::string why = unsupportedReason(entry);
            if (why.rfind("ZIP64", 0) == 0) {
                complain(options.archive, seen.back(), why);
                status = kDamaged;
                continue;
            }
            entries.push_back(entry);
        }
    } catch (const pyx::Error &error) {
        complain(options.archive, "", walkFailure(seen, error));
        status = kDamaged;
    }

    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    for (const pyx::Entry &e : entries) {
        size += e.uncompressed_size;
        compressed += e.compressed_size;
    }

    if (options.json) {
        std::printf("{\n  \"archive\": %s,\n  \"comment\": %s,\n  \"entries\": [",
                    json(options.archive).c_str(), json(textAsUtf8(comment)).c_str());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const pyx::Entry &e = entries[i];
            const std::string time = isoTime(e.modified);
            char mode[16] = "null";
            if (e.unix_mode() != 0) {
                std::snprintf(mode, sizeof mode, "\"%06" PRIo32 "\"", e.unix_mode());
            }
            std::printf("%s\n    {\"name\": %s, \"size\": %" PRIu32
                        ", \"compressed_size\": %" PRIu32 ", \"method\": %" PRIu32
                        ", \"method_name\": %s, \"ratio\": %d, \"modified\": %s"
                        ", \"crc32\": \"%08" PRIx32
                        "\", \"directory\": %s, \"encrypted\": %s"
                        ", \"utf8\": %s, \"unix_mode\": %s, \"comment\": %s}",
                        i == 0 ? "" : ",", json(utf8Name(e)).c_str(), e.uncompressed_size,
                        e.compressed_size, e.method, json(methodName(e.method)).c_str(),
                        ratio(e.compressed_size, e.uncompressed_size),
                        time == "invalid" ? "null" : json(time).c_str(), e.crc,
                        e.is_directory() ? "true" : "false", e.encrypted() ? "true" : "false",
                        e.utf8() ? "true" : "false", mode,
                        json(e.utf8() ? e.comment : textAsUtf8(e.comment)).c_str());
        }
        std::printf("%s],\n  \"total\": {\"entries\": %zu, \"size\": %" PRIu64
                    ", \"compressed_size\": %" PRIu64 ", \"ratio\": %d}\n}\n",
                    entries.empty() ? "" : "\n  ", entries.size(), size, compressed,
                    ratio(compressed, size));
        return status;
    }

    std::printf("Archive: %s\n", printable(options.archive).c_str());
    printComment(comment);
    std::printf("%10s  %10s  %-9s  %5s  %-19s  %-8s  %s\n", "Size", "Compressed", "Method", "Ratio",
                "Modified", "CRC-32", "Name");
    std::printf("----------  ----------  ---------  -----  -------------------  --------  ----\n");
    for (const pyx::Entry &e : entries) {
        std::printf("%10" PRIu32 "  %10" PRIu32 "  %-9s  %4d%%  %-19s  %08" PRIx32 "  %s\n",
                    e.uncompressed_size, e.compressed_size, methodName(e.method).c_str(),
                    ratio(e.compressed_size, e.uncompressed_size), isoTime(e.modified).c_str(),
                    e.crc, shownName(e).c_str());
    }
    std::printf("----------  ----------             -----                                 ----\n");
    std::printf("%10" PRIu64 "  %10" PRIu64
                "             %4d%%                                 "
                "%zu %s\n",
                size, compressed, ratio(compressed, size), entries.size(),
                entries.size() == 1 ? "entry" : "entries");
    return status;
}

// ---- test ---------------------------------------------------------------------------

namespace {

// What a worker found reading an entry ahead.
struct Tested {
    pyx::Entry entry;  // as the worker's walk met it
    std::string damage;
};

}  // namespace

int runTest(const Options &options) {
    std::optional<pyx::Archive> archive = openArchive(options.archive);
    if (!archive) {
        return kCannotOpen;
    }
    Progress progress("testing " + printable(options.archive), fileSize(options.archive), true);
    const auto discard = [](const char *, std::size_t) { return std::string(); };

    // With -j, workers read entries ahead; the walk below reports them in
    // its own order and reads itself whatever they did not.
    std::optional<Crew<Tested>> crew;
    if (const unsigned workers = workersFor(options.jobs, *archive)) {
        crew.emplace(options.archive, workers,
                     [&](pyx::Archive &own, const pyx::Entry &entry,
                         const std::atomic<bool> &stop) -> std::optional<Tested> {
                         if (!unsupportedReason(entry).empty()) {
                             return std::nullopt;
                         }
                         Tested tested{entry, ""};
                         tested.damage =
                             readEntry(own, entry, progress, true, [&](const char *, std::size_t) {
                                 return stop ? "stopped" : std::string();
                             });
                         if (stop) {
                             return std::nullopt;
                         }
                         return tested;
                     });
    }

    std::size_t sound = 0;
    std::size_t damaged = 0;
    std::size_t unsupported = 0;
    bool brokenDirectory = false;
    std::vector<std::string> seen;
    const auto report = [&](const char *verdict, const std::string &name, const std::string &why) {
        const auto held = progress.pause();
        if (why.empty()) {
            std::printf("%-11s  %s\n", verdict, name.c_str());
        } else {
            std::printf("%-11s  %s: %s\n", verdict, name.c_str(), why.c_str());
        }
    };
    try {
        for (const pyx::Entry &entry : *archive) {
            const std::size_t index = seen.size();
            seen.push_back(shownName(entry));
            const std::string why = unsupportedReason(entry);
            if (!why.empty()) {
                report("UNSUPPORTED", seen.back(), why);
                ++unsupported;
                continue;
            }
            const std::optional<Tested> ahead = crew ? crew->take(index) : std::nullopt;
            const std::string damage = ahead && sameEntry(ahead->entry, entry)
                                           ? ahead->damage
                                           : readEntry(*archive, entry, progress, true, discard);
            if (damage.empty()) {
                report("OK", seen.back(), "");
                ++sound;
            } else {
                report("DAMAGED", seen.back(), damage);
                ++damaged;
            }
        }
    } catch (const pyx::Error &error) {
        const auto held = progress.pause();
        complain(options.archive, "", walkFailure(seen, error));
        brokenDirectory = true;
    }
    if (crew) {
        crew->finish();
    }
    progress.clear();
    const std::size_t total = seen.size();
    if (damaged == 0 && unsupported == 0 && !brokenDirectory) {
        std::printf("%s: %zu %s, all OK\n", printable(options.archive).c_str(), total,
                    total == 1 ? "entry" : "entries");
        return kAllWell;
    }
    std::printf("%s: %zu %s: %zu OK, %zu damaged, %zu unsupported%s\n",
                printable(options.archive).c_str(), total, total == 1 ? "entry" : "entries", sound,
                damaged, unsupported, brokenDirectory ? "; the central directory is damaged" : "");
    return kDamaged;
}

// ---- cat ------------------------------------------------------------------------------

namespace {

// Finds an entry by its name as the user typed it (UTF-8).  pyxLocateFile
// compares stored bytes, which finds ASCII and UTF-8-flagged names; a name
// stored in CP437 is found by walking and comparing translated names.
std::optional<pyx::Entry> locate(pyx::Archive &archive, const std::string &name, bool caseSensitive,
                                 const std::string &archivePath) {
    const pyx::Case sensitivity = caseSensitive ? pyx::Case::Sensitive : pyx::Case::Insensitive;
    try {
        if (name.size() < 256) {
            if (std::optional<pyx::Entry> found = archive.find(name, sensitivity)) {
                return found;
            }
        }
        for (const pyx::Entry &entry : archive) {
            if (pyxStringFileNameCompare(utf8Name(entry).c_str(), name.c_str(),
                                         static_cast<int>(sensitivity)) == 0) {
                return entry;  // the walk stops here, with this entry current
            }
        }
    } catch (const pyx::Error &error) {
        complain(archivePath, "", std::string("the central directory is damaged: ") + error.what());
    }
    return std::nullopt;
}

}  // namespace

int runCat(const Options &options) {
    std::optional<pyx::Archive> archive = openArchive(options.archive);
    if (!archive) {
        return kCannotOpen;
    }
    int status = kAllWell;
    // Progress only when it cannot mix with the data on one terminal.
    const bool showProgress = ::isatty(STDOUT_FILENO) == 0;
    for (const std::string &name : options.names) {
        std::optional<pyx::Entry> entry =
            locate(*archive, name, options.caseSensitive, options.archive);
        if (!entry) {
            complain(options.archive, printable(name), "no such entry");
            status = kDamaged;
            continue;
        }
        const std::string why = unsupportedReason(*entry);
        if (!why.empty()) {
            complain(options.archive, shownName(*entry), why);
            status = kDamaged;
            continue;
        }
        Progress progress(shownName(*entry), entry->uncompressed_size, showProgress);
        const std::string damage =
            readEntry(*archive, *entry, progress, false, [](const char *data, std::size_t size) {
                if (std::fwrite(data, 1, size, stdout) != size) {
                    return std::string("cannot write to standard output: ") + std::strerror(errno);
                }
                return std::string();
            });
        progress.clear();
        if (!damage.empty()) {
            complain(options.archive, shownName(*entry), damage);
            status = kDamaged;
        }
    }
    if (std::fflush(stdout) != 0) {
        complain(options.archive, "",
                 std::string("cannot write to standard output: ") + std::strerror(errno));
        status = kDamaged;
    }
    return status;
}

}  // namespace pyxtool
