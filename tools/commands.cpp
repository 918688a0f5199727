// commands.cpp -- the commands test and cat, and reading an entry whole.
// test walks the directory once and reads every entry whole: an entry is
// sound only when the library's reader reached its end, which it gives only
// once the sizes and the CRC-32 checked out.
#include "commands.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "crew.hpp"
#include "json.hpp"
#include "password.hpp"
#include "select.hpp"
#include "walk.hpp"

namespace pyxtool {

mode_t processUmask() {
    // Read once, before any thread: umask() can only be read by setting it.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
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

std::uint32_t readerFlagsFor(const Options &options) {
    return options.jobs > 1 ? PYX_READER_THREADS : 0u;
}

unsigned workersFor(unsigned jobs, const pyx::Archive &archive) {
    const std::uint64_t count = archive.size();
    if (jobs <= 1 || count <= 1) {
        return 0;
    }
    return count < jobs ? static_cast<unsigned>(count) : jobs;
}

namespace {

// Whether the entries hold under 512 bytes each on average, local headers
// included: handing an entry from thread to thread then costs about what
// reading it does, and one thread tests such an archive fastest.
bool tinyEntries(const pyx::Archive &archive) {
    pyx_archive_info info{};
    if (pyx_get_archive_info(archive.get(), &info) != PYX_OK || info.entry_count == 0) {
        return false;
    }
    const std::uint64_t data =
        info.directory_offset > info.prefix_bytes ? info.directory_offset - info.prefix_bytes : 0;
    // A WinZip AES entry costs a key derivation (PBKDF2, 1,000 rounds of
    // HMAC-SHA1) however small it is: such archives are read on threads.
    // The first few entries tell (a directory may come first).
    for (std::uint64_t i = 0; i < info.entry_count && i < 16; ++i) {
        pyx_entry e{};
        if (pyx_get_entry(archive.get(), i, &e) == PYX_OK &&
            e.encryption == PYX_ENCRYPTION_WINZIP_AES) {
            return false;
        }
    }
    return data / info.entry_count < 512;
}

}  // namespace

// ---- Reading an entry ---------------------------------------------------------------

std::string entryFault(const pyx::Entry &entry, const std::error_code &ec) {
    if (std::string words = passwordWords(entry, ec); !words.empty()) {
        return words;
    }
    switch (static_cast<pyx::errc>(ec.value())) {
        case pyx::errc::overlap:
            return "refused: overlapping entries (possible zip bomb)";
        case pyx::errc::name_mismatch:
            // A backslash in one and a slash in the other count as equal: the
            // library lets them pass, as Windows writers use either.
            return "refused: the local header names \"" + entry.local_name().value_or("") +
                   "\" but the directory says \"" + utf8Name(entry) + "\"";
        case pyx::errc::bad_local_header:
            return "the local header is damaged or does not match the central directory";
        case pyx::errc::crc_mismatch:
            return "CRC-32 mismatch: the data is damaged";
        case pyx::errc::truncated:
            return "the data ends before the entry's recorded size";
        case pyx::errc::damaged: {
            // "damaged deflate data", "damaged bzip2 data"
            std::string method = methodName(entry.method());
            for (char &c : method) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return "damaged " + method + " data";
        }
        case pyx::errc::unsupported_method:
        case pyx::errc::encrypted:
            return unsupportedWords(entry);
        default:
            return ec.message();
    }
}

// "1.5 GiB", "512 MiB", "900 KiB", "100 bytes": a size in the largest unit
// of 1024 it holds, to one decimal where that is not whole.
std::string sizeWords(std::uint64_t bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes);
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0 || value == static_cast<double>(static_cast<std::uint64_t>(value))) {
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

std::string memoryWords(std::uint64_t needed, std::uint64_t limit) {
    const std::string over =
        "over the memory limit of " + sizeWords(limit) + " (--memory-limit raises it)";
    if (needed > (std::uint64_t{1} << 31)) {
        return "refused: needs more than 2 GiB of memory to decode (its dictionary or window), " +
               over;
    }
    return "refused: needs " + sizeWords(needed) +
           " of memory to decode (its dictionary or window), " + over;
}

ReadOutcome readEntry(const OpenArchive &open, const pyx::Entry &entry, Progress &progress,
                      const Sink &sink, const std::atomic<bool> *stop) {
    std::error_code ec;
    // The walk's own thread holds no other reader: it may wait for memory
    // the workers hold.  A worker refused memory it could have once others
    // give theirs back leaves the entry to the walk.
    const std::uint32_t flags =
        (open.savedIndex.empty() ? open.readerFlags : open.readerFlags | PYX_READER_THREADS) |
        (stop == nullptr ? PYX_READER_WAIT_FOR_MEMORY : 0u);
    pyx::Reader reader = openReader(open.archive, entry, flags, ec);
    if (ec && isPasswordFault(ec)) {
        notePasswordFault();
        return {ReadOutcome::kPassword, entryFault(entry, ec)};
    }
    if (ec) {
        const bool unsupported =
            ec == pyx::errc::unsupported_method || ec == pyx::errc::unsupported_encryption;
        return {unsupported ? ReadOutcome::kUnsupported : ReadOutcome::kDamaged,
                entryFault(entry, ec)};
    }
    if (!open.savedIndex.empty()) {
        // Another entry's index is refused, and the entry reads without one.
        const int taken =
            pyx_reader_import_index(reader.get(), open.savedIndex.data(), open.savedIndex.size());
        if (open.indexTaken != PYX_OK) {
            open.indexTaken = taken;
        }
    }
    // One buffer per thread: -j runs readers side by side.
    static thread_local char buffer[65536];
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return {ReadOutcome::kStopped, "stopped"};
        }
        const std::size_t got = reader.read(buffer, sizeof buffer, ec);
        if (ec && isPasswordFault(ec)) {
            notePasswordFault();
            return {ReadOutcome::kPassword, entryFault(entry, ec)};
        }
        if (ec == pyx::errc::memory_limit) {
            const std::uint64_t needed = reader.memory_needed();
            const std::uint64_t limit = open.archive.memory_use().limit;
            if (stop != nullptr && needed <= limit) {
                return {ReadOutcome::kStopped, "left to the walk for memory"};
            }
            return {ReadOutcome::kUnsupported, memoryWords(needed, limit)};
        }
        if (ec) {
            return {ReadOutcome::kDamaged, entryFault(entry, ec)};
        }
        if (got == 0) {
            break;  // the end, every check passed
        }
        std::string failure = sink(buffer, got);
        if (!failure.empty()) {
            return {ReadOutcome::kSinkFailed, std::move(failure)};
        }
        progress.add(got);
    }
    return {};
}

void hintAtIncludes(const Options &options) {
    static bool given = false;
    if (options.archives.size() > 1 && !given) {
        given = true;
        std::fprintf(stderr,
                     "pyx: (operands after the first are archives when they all name files; "
                     "name entries with -i PATTERN)\n");
    }
}

std::string walkFailure(const std::string &last, const pyx::Error &error) {
    return (last.empty() ? std::string("stopped at the first entry: ")
                         : "stopped after entry " + last + ": ") +
           error.what();
}

// ---- The walk ------------------------------------------------------------------------

void verdictLine(Progress &progress, std::string &line, const char *verdict,
                 const std::string &name, const std::string &why) {
    const auto held = progress.pause();
    line.assign(verdict);
    line.append(line.size() < 11 ? 11 - line.size() : 0, ' ');
    line += "  ";
    escapeTo(line, name);
    if (!why.empty()) {
        line += ": ";
        escapeTo(line, why);
    }
    line += '\n';
    emit(line);
}

int reportUnmatched(const std::string &path, const Selection &selection) {
    int status = kAllWell;
    for (const std::string &message : selection.unmatched()) {
        complain(path, "", message);
        status = kNoMatch;
    }
    return status;
}

int statusOf(const ReadOutcome &outcome) {
    switch (outcome.kind) {
        case ReadOutcome::kSound:
        case ReadOutcome::kStopped:
            return kAllWell;
        case ReadOutcome::kDamaged:
            return kDamaged;
        case ReadOutcome::kUnsupported:
            return kUnsupported;
        case ReadOutcome::kPassword:
            return kPassword;
        case ReadOutcome::kSinkFailed:
            break;
    }
    return kProblem;
}

// ---- test ---------------------------------------------------------------------------

namespace {

// What a worker found reading an entry ahead.
// Small, as it passes from thread to thread for every entry.
struct Tested {
    std::uint64_t index;  // the entry's
    ReadOutcome outcome;
};

// The sum of the uncompressed sizes of the selected entries: what the
// progress line counts towards.
std::uint64_t readableBytes(const pyx::Archive &archive, const Selection &selection) {
    std::uint64_t total = 0;
    for (const pyx::Entry &entry : archive) {
        if (!entry.encrypted() && selection.wants(entry)) {
            total += entry.uncompressed_size();
        }
    }
    return total;
}

// Tests one archive; with json, its object, indented by indent.
int testArchive(const std::string &path, const Options &options, std::size_t indent) {
    OpenFailure failure;
    std::optional<OpenArchive> open = openArchive(path, options, &failure);
    if (!open) {
        if (options.json) {
            std::printf("%s", openFailureJson(path, failure, indent).c_str());
        }
        return kCannotOpen;
    }
    open->readerFlags = readerFlagsFor(options);
    open->archive.set_memory_limit(options.memoryLimit);
    const pyx::Archive &archive = open->archive;
    Selection selection(options);
    Progress progress("testing " + path,
                      Progress::canShow() ? readableBytes(archive, selection) : 0, true);
    const auto discard = [](const char *, std::size_t) { return std::string(); };

    // With -j, workers read entries ahead; the walk reports them in its own
    // order and reads itself whatever they did not.
    Walk<Tested> walk(*open, selection, progress);
    walk.startCrew(
        options.jobsGiven || !tinyEntries(archive) ? workersFor(options.jobs, archive) : 0,
        [&](const pyx::Entry &entry, const std::atomic<bool> &stop) -> std::optional<Tested> {
            if (!selection.wants(entry)) {
                return std::nullopt;
            }
            Tested tested{entry.index(), readEntry(*open, entry, progress, discard, &stop)};
            if (tested.outcome.kind == ReadOutcome::kStopped) {
                return std::nullopt;
            }
            return tested;
        });

    std::optional<TestJson> json;
    if (options.json) {
        json.emplace(path, indent);
    }
    TestCounts counts;
    std::string line;  // reused for every entry's line
    // Each problem goes to standard error too, so that it shows with the
    // table sent elsewhere; the table is for people, -q leaves only the
    // problems in it, -qq leaves nothing.
    const auto report = [&](const pyx::Entry &entry, const char *verdict, const std::string &name,
                            const std::string &why) {
        if (!why.empty()) {
            const auto held = progress.pause();
            complain(path, name, why);
        }
        if (json) {
            const auto held = progress.pause();
            json->entry(entry, name, verdict, why);
        } else if (!options.silent && (!options.quiet || !why.empty())) {
            verdictLine(progress, line, verdict, name, why);
        }
    };
    counts.complete = walk.run(
        path, [&](const pyx::Entry &entry, const std::string &name, std::optional<Tested> ahead) {
            ++counts.entries;
            const ReadOutcome outcome = ahead && ahead->index == entry.index()
                                            ? std::move(ahead->outcome)
                                            : readEntry(*open, entry, progress, discard);
            counts.status = worse(counts.status, statusOf(outcome));
            if (outcome.kind == ReadOutcome::kSound) {
                report(entry, "OK", name, "");
                ++counts.ok;
            } else if (outcome.kind == ReadOutcome::kUnsupported) {
                report(entry, "UNSUPPORTED", name, outcome.words);
                ++counts.unsupported;
            } else if (outcome.kind == ReadOutcome::kPassword) {
                report(entry, "ENCRYPTED", name, outcome.words);
                ++counts.locked;
            } else {
                report(entry, "DAMAGED", name, outcome.words);
                ++counts.damaged;
            }
        });
    walk.finish();
    progress.clear();
    counts.unmatched = selection.unmatched();
    counts.status = worse(counts.status, reportUnmatched(path, selection));
    if (!counts.complete) {
        counts.status = worse(counts.status, kProblem);
    }
    if (json) {
        json->finish(counts);
        return counts.status;
    }
    if (options.silent) {
        return counts.status;
    }
    const std::size_t total = counts.entries;
    const std::size_t unmatched = counts.unmatched.size();
    const std::string entries = std::to_string(total) + (total == 1 ? " entry" : " entries");
    if (counts.damaged == 0 && counts.unsupported == 0 && counts.locked == 0 && counts.complete) {
        // Never "all OK" beside a complaint: a name the user gave is not there.
        say(path + ": " + entries +
            (unmatched == 0
                 ? ", all OK"
                 : " tested, " + std::to_string(unmatched) +
                       (unmatched == 1 ? " name matches" : " names match") + " no entry"));
        return counts.status;
    }
    say(path + ": " + entries + ": " + std::to_string(counts.ok) + " OK, " +
        std::to_string(counts.damaged) + " damaged, " + std::to_string(counts.unsupported) +
        " unsupported" +
        (counts.locked != 0 ? ", " + std::to_string(counts.locked) + " not opened by the password"
                            : "") +
        (counts.complete ? "" : "; the walk stopped"));
    return counts.status;
}

}  // namespace

int runTest(const Options &options) {
    int status = kAllWell;
    // One archive: its object; several: an array of them, as list --json.
    const bool array = options.json && options.archives.size() > 1;
    if (array) {
        std::printf("[");
    }
    bool first = true;
    for (const std::string &path : options.archives) {
        if (array) {
            std::printf("%s", first ? "\n  " : ",\n  ");
        }
        first = false;
        const int one = testArchive(path, options, array ? 2 : 0);
        if (one == kCannotOpen) {
            hintAtIncludes(options);
        }
        status = worse(status, one);
    }
    if (array) {
        std::printf("\n]\n");
    } else if (options.json) {
        std::printf("\n");
    }
    return status;
}

// ---- cat ------------------------------------------------------------------------------

int runCat(const Options &options) {
    const std::string &path = options.archives.front();
    std::optional<OpenArchive> open = openArchive(path, options);
    if (!open) {
        return kCannotOpen;
    }
    open->archive.set_memory_limit(options.memoryLimit);
    const pyx::Archive &archive = open->archive;
    if (!options.indexFile.empty()) {
        // Read whole and small: an index is 32 KiB a point, 256 points at most.
        std::FILE *file = std::fopen(options.indexFile.c_str(), "rb");
        char block[65536];
        std::size_t got = 0;
        while (file != nullptr && (got = std::fread(block, 1, sizeof block, file)) > 0) {
            open->savedIndex.append(block, got);
        }
        if (file == nullptr || std::ferror(file) != 0 || open->savedIndex.empty()) {
            complain(path, "",
                     "cannot read the index " + options.indexFile + ": " +
                         (file == nullptr ? std::strerror(errno) : "a read failed"));
            if (file != nullptr) {
                std::fclose(file);
            }
            return kProblem;
        }
        std::fclose(file);
    }
    Selection selection(options);
    int status = kAllWell;
    // Progress only when it cannot mix with the data on one terminal.
    const bool showProgress = ::isatty(STDOUT_FILENO) == 0;
    const auto write = [&](const pyx::Entry &entry) {
        const std::string shown = utf8Name(entry);
        Progress progress(shown, entry.uncompressed_size(), showProgress);
        progress.current(shown);
        const ReadOutcome outcome =
            readEntry(*open, entry, progress, [](const char *data, std::size_t size) {
                if (std::fwrite(data, 1, size, stdout) != size) {
                    return std::string("cannot write to standard output: ") + std::strerror(errno);
                }
                return std::string();
            });
        progress.clear();
        if (outcome.kind != ReadOutcome::kSound) {
            complain(path, shown, outcome.words);
            status = worse(status, statusOf(outcome));
        }
    };
    // Each include in the order given, each with the entries it selects in
    // directory order; directories have no data to write.
    for (std::size_t i = 0; i < selection.includes(); ++i) {
        std::string last;
        try {
            for (const pyx::Entry &entry : archive) {
                last = utf8Name(entry);
                if (!selection.includeSelects(i, entry)) {
                    continue;
                }
                selection.used(i);
                if (!selection.excluded(entry) && !entry.is_directory()) {
                    write(entry);
                }
            }
        } catch (const pyx::Error &error) {
            complain(path, "", walkFailure(last, error));
            status = worse(status, kProblem);
        }
    }
    status = worse(status, reportUnmatched(path, selection));
    if (!options.indexFile.empty() && open->indexTaken != PYX_OK) {
        complain(
            path, "",
            "the index " + options.indexFile + " was not used: " + pyx_strerror(open->indexTaken));
        status = worse(status, kProblem);
    }
    if (std::fflush(stdout) != 0) {
        complain(path, "", std::string("cannot write to standard output: ") + std::strerror(errno));
        status = worse(status, kProblem);
    }
    return status;
}

}  // namespace pyxtool
