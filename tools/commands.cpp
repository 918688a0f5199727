// commands.cpp -- the commands test and cat, and reading an entry whole.
// test walks the directory once and reads every entry whole where it stands:
// an entry is sound only when its data came out complete (pyxeof) and its CRC
// checked out.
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
#include "select.hpp"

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

unsigned workersFor(unsigned jobs, const pyx::Archive &archive) {
    const std::uint32_t count = archive.entry_count();  // 0 may hide any number of entries
    if (jobs <= 1 || count == 1) {
        return 0;
    }
    return count != 0 && count < jobs ? count : jobs;
}

// ---- Reading an entry ---------------------------------------------------------------

ReadOutcome readEntry(pyx::Archive &archive, Progress &progress, const Sink &sink,
                      const std::atomic<bool> *stop) {
    const auto damaged = [](std::string words) {
        return ReadOutcome{ReadOutcome::kDamaged, std::move(words)};
    };
    pyx::EntryReader reader;
    try {
        reader = archive.open_current();
    } catch (const pyx::Error &error) {
        // The method was checked before; what is left is the local header.
        if (error.code() == PYX_RESULT_BAD_ARCHIVE) {
            return damaged("the local header is damaged or does not match the central directory");
        }
        return damaged(error.what());
    }
    try {
        // One buffer per thread: -j runs readers side by side.
        static thread_local char buffer[65536];
        for (;;) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
                return {ReadOutcome::kStopped, "stopped"};
            }
            const std::size_t got = reader.read(buffer, sizeof buffer);
            if (got == 0) {
                break;
            }
            std::string failure = sink(buffer, got);
            if (!failure.empty()) {
                return {ReadOutcome::kSinkFailed, std::move(failure)};
            }
            progress.add(got);
        }
        // A deflate stream that ends early gives no error, only a short count.
        if (!reader.eof()) {
            return damaged(pyx::describe(-5));  // Z_BUF_ERROR: ends before the recorded size
        }
        reader.close();
    } catch (const pyx::Error &error) {
        return damaged(error.what());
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

std::string walkFailure(const std::vector<std::string> &seen, const pyx::Error &error) {
    std::string where = seen.empty() ? "at its first entry" : "after entry " + seen.back();
    return "the central directory is damaged " + where + ": " + error.what();
}

// ---- test ---------------------------------------------------------------------------

namespace {

// What a worker found reading an entry ahead.
struct Tested {
    pyx::Entry entry;  // as the worker's walk met it
    ReadOutcome outcome;
};

// The sum of the uncompressed sizes of the entries pyx can read: what the
// progress line counts towards.  A directory that does not walk gives what
// was seen; the walk that reports tells the rest.
std::uint64_t readableBytes(pyx::Archive &archive, const Selection &selection) {
    std::uint64_t total = 0;
    try {
        for (const pyx::Entry &entry : archive) {
            if (support(entry).kind == Support::kReadable && selection.wants(entry)) {
                total += entry.uncompressed_size;
            }
        }
    } catch (const pyx::Error &) {
    }
    return total;
}

int testArchive(const std::string &path, const Options &options) {
    std::optional<OpenArchive> open = openArchive(path);
    if (!open) {
        return kCannotOpen;
    }
    pyx::Archive &archive = open->archive;
    Selection selection(options);
    Progress progress("testing " + path, readableBytes(archive, selection), true);
    const auto discard = [](const char *, std::size_t) { return std::string(); };

    // With -j, workers read entries ahead; the walk below reports them in
    // its own order and reads itself whatever they did not.
    std::optional<Crew<Tested>> crew;
    if (const unsigned workers = workersFor(options.jobs, archive)) {
        crew.emplace(open->handlePath, workers,
                     [&](pyx::Archive &own, const pyx::Entry &entry,
                         const std::atomic<bool> &stop) -> std::optional<Tested> {
                         if (support(entry).kind != Support::kReadable || !selection.wants(entry)) {
                             return std::nullopt;
                         }
                         Tested tested{entry, readEntry(own, progress, discard, &stop)};
                         if (tested.outcome.kind == ReadOutcome::kStopped) {
                             return std::nullopt;
                         }
                         return tested;
                     });
    }

    std::size_t sound = 0;
    std::size_t damaged = 0;
    std::size_t unsupported = 0;
    bool brokenDirectory = false;
    std::vector<std::string> walked;  // every entry's name
    std::vector<std::string> seen;    // the selected ones
    const auto report = [&](const char *verdict, const std::string &name, const std::string &why) {
        if (options.quiet && why.empty()) {
            return;  // -q: only problems, and the summary
        }
        const auto held = progress.pause();
        char head[16];
        std::snprintf(head, sizeof head, "%-11s  ", verdict);
        say(head + name + (why.empty() ? "" : ": " + why));
    };
    try {
        for (const pyx::Entry &entry : archive) {
            const std::size_t index = walked.size();  // the entry's place in the directory
            walked.push_back(utf8Name(entry));
            if (!selection.take(entry)) {
                continue;
            }
            seen.push_back(walked.back());
            const Support s = support(entry);
            if (s.kind != Support::kReadable) {
                report("UNSUPPORTED", seen.back(), s.words);
                ++unsupported;
                continue;
            }
            progress.current(seen.back());
            std::optional<Tested> ahead = crew ? crew->take(index) : std::nullopt;
            const ReadOutcome outcome = ahead && sameEntry(ahead->entry, entry)
                                            ? std::move(ahead->outcome)
                                            : readEntry(archive, progress, discard);
            if (outcome.kind == ReadOutcome::kSound) {
                report("OK", seen.back(), "");
                ++sound;
            } else {
                report("DAMAGED", seen.back(), outcome.words);
                ++damaged;
            }
        }
    } catch (const pyx::Error &error) {
        const auto held = progress.pause();
        complain(path, "", walkFailure(walked, error));
        brokenDirectory = true;
    }
    if (crew) {
        crew->finish();
    }
    progress.clear();
    int status = kAllWell;
    for (const std::string &message : selection.unmatched()) {
        complain(path, "", message);
        status = kProblem;
    }
    const std::size_t total = seen.size();
    const std::string entries = std::to_string(total) + (total == 1 ? " entry" : " entries");
    if (damaged == 0 && unsupported == 0 && !brokenDirectory) {
        say(path + ": " + entries + ", all OK");
        return status;
    }
    say(path + ": " + entries + ": " + std::to_string(sound) + " OK, " + std::to_string(damaged) +
        " damaged, " + std::to_string(unsupported) + " unsupported" +
        (brokenDirectory ? "; the central directory is damaged" : ""));
    return kProblem;
}

}  // namespace

int runTest(const Options &options) {
    int status = kAllWell;
    for (const std::string &path : options.archives) {
        const int one = testArchive(path, options);
        if (one == kCannotOpen) {
            hintAtIncludes(options);
        }
        status = std::max(status, one);
    }
    return status;
}

// ---- cat ------------------------------------------------------------------------------

int runCat(const Options &options) {
    const std::string &path = options.archives.front();
    std::optional<OpenArchive> open = openArchive(path);
    if (!open) {
        return kCannotOpen;
    }
    pyx::Archive &archive = open->archive;
    Selection selection(options);
    int status = kAllWell;
    // Progress only when it cannot mix with the data on one terminal.
    const bool showProgress = ::isatty(STDOUT_FILENO) == 0;
    const auto write = [&](const pyx::Entry &entry) {
        const std::string shown = utf8Name(entry);
        const Support s = support(entry);
        if (s.kind != Support::kReadable) {
            complain(path, shown, s.words);
            status = kProblem;
            return;
        }
        Progress progress(shown, entry.uncompressed_size, showProgress);
        progress.current(shown);
        const ReadOutcome outcome =
            readEntry(archive, progress, [](const char *data, std::size_t size) {
                if (std::fwrite(data, 1, size, stdout) != size) {
                    return std::string("cannot write to standard output: ") + std::strerror(errno);
                }
                return std::string();
            });
        progress.clear();
        if (outcome.kind != ReadOutcome::kSound) {
            complain(path, shown, outcome.words);
            status = kProblem;
        }
    };
    // Each include in the order given, each with the entries it selects in
    // directory order; directories have no data to write.
    for (std::size_t i = 0; i < selection.includes(); ++i) {
        std::vector<std::string> seen;
        try {
            for (const pyx::Entry &entry : archive) {
                seen.push_back(utf8Name(entry));
                if (!selection.includeSelects(i, entry)) {
                    continue;
                }
                selection.used(i);
                if (!selection.excluded(entry) && !entry.is_directory()) {
                    write(entry);
                }
            }
        } catch (const pyx::Error &error) {
            complain(path, "", walkFailure(seen, error));
            status = kProblem;
        }
    }
    for (const std::string &message : selection.unmatched()) {
        complain(path, "", message);
        status = kProblem;
    }
    if (std::fflush(stdout) != 0) {
        complain(path, "", std::string("cannot write to standard output: ") + std::strerror(errno));
        status = kProblem;
    }
    return status;
}

}  // namespace pyxtool
