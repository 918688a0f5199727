// extract.cpp -- writing entries under a target directory, and never outside
// it.  Names are checked before anything is created (safeComponents); every
// directory on the way is opened relative to its parent with O_NOFOLLOW, so
// a symbolic link that stands under the target is refused, never followed.
// Links stored in the archive are created only with --symlinks, and only
// when their target, resolved within the target directory, stays inside it.  Each file is written
// as a PendingFile (tempfile.hpp): under a temporary name beside its place, renamed there only once
// its data came out whole with a matching CRC, so a damaged entry leaves nothing that looks like a
// file.  Modes are masked by the umask; only directories that pyx itself made get a mode and a
// time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "commands.hpp"
#include "crew.hpp"
#include "password.hpp"
#include "select.hpp"
#include "tempfile.hpp"

namespace pyxtool {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeSymlink = 0120000;

constexpr const char *kExistsHelp =
    "-n keeps existing files quietly, -u replaces older ones, --overwrite replaces them";

std::string join(const std::vector<std::string> &parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Opens the first `count` components under root as directories, creating
// missing ones when made is given (and adding to it the paths it made); a
// component that is a symbolic link is refused.  Gives an invalid Fd and
// *why on failure.
Fd openDirectories(int root, const std::vector<std::string> &parts, std::size_t count,
                   std::set<std::string> *made, std::string *why, bool *missing = nullptr) {
    Fd current(::dup(root));
    if (current.get() < 0) {
        *why = failure("cannot open the target directory");
        return Fd();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char *part = parts[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), part, flags);
        if (fd < 0 && errno == ENOENT && made != nullptr) {
            if (::mkdirat(current.get(), part, 0777) == 0) {
                made->insert(join(parts, i + 1));
            } else if (errno != EEXIST) {
                *why = failure("cannot create directory " + join(parts, i + 1));
                return Fd();
            }
            fd = ::openat(current.get(), part, flags);
        }
        if (fd < 0) {
            const int error = errno;
            if (missing != nullptr) {
                *missing = error == ENOENT;
            }
            struct stat st;
            if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    *why = "refused: " + join(parts, i + 1) +
                           " is a symbolic link, and pyx does not write through one";
                    return Fd();
                }
                if (!S_ISDIR(st.st_mode)) {
                    *why = join(parts, i + 1) + " exists and is not a directory";
                    return Fd();
                }
            }
            errno = error;
            *why = failure("cannot open directory " + join(parts, i + 1));
            return Fd();
        }
        current.reset(fd);
    }
    return current;
}

// The DOS time read as local time, as the ZIP writers that recorded it meant it.
std::optional<std::time_t> localTime(const DosTime &t) {
    if (!t.valid()) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    const std::time_t value = std::mktime(&tm);
    if (value == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return value;
}

// The time to give the entry's file: exact where the archive records it in
// UTC (NTFS or extended-timestamp field), else the DOS time as local time.
std::optional<struct timespec> entryTime(const pyx::Entry &entry) {
    if (entry.time_is_utc()) {
        struct timespec t;
        t.tv_sec = static_cast<std::time_t>(entry.raw().mtime);
        t.tv_nsec = static_cast<long>(entry.raw().mtime_nanoseconds);
        return t;
    }
    const std::optional<std::time_t> local = localTime(DosTime::from(entry.dos_time()));
    if (!local) {
        return std::nullopt;
    }
    struct timespec t;
    t.tv_sec = *local;
    t.tv_nsec = 0;
    return t;
}

// Permission bits to restore: only for entries made on Unix with a mode, and
// never set-uid, set-gid or sticky.  The umask is applied where they are set.
std::optional<mode_t> permissions(const pyx::Entry &entry) {
    const std::uint32_t mode = entry.unix_mode();
    if (mode == 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(mode & 0777);
}

// What an entry asks for, decided from its record alone.
struct Plan {
    enum Kind {
        kTarget,       // a name such as "./": the target directory itself, nothing to do
        kRefused,      // message says why
        kUnsupported,  // message says why
        kDirectory,
        kFile,
        kLink,  // --symlinks: a symbolic link
    } kind = kTarget;
    std::string message;
    std::vector<std::string> parts;  // kDirectory, kFile: the components under the target
};

Plan plan(const pyx::Entry &entry, bool junkPaths, bool symlinks) {
    Plan p;
    std::string why;
    std::optional<std::vector<std::string>> parts = safeComponents(entry, &why);
    const auto refuse = [&](Plan::Kind kind, std::string message) {
        p.kind = kind;
        p.message = std::move(message);
        return p;
    };
    if (!parts) {
        return refuse(Plan::kRefused, "refused: " + why);
    }
    const std::uint32_t type = entry.unix_mode() & kTypeMask;
    if (type == kTypeSymlink) {
        if (!symlinks) {
            return refuse(Plan::kRefused, "refused: symbolic links are not extracted");
        }
        if (parts->empty()) {
            return refuse(Plan::kRefused, "refused: the name has nothing to write");
        }
        p.kind = Plan::kLink;
        p.parts = std::move(*parts);
        if (junkPaths) {
            p.parts.erase(p.parts.begin(), p.parts.end() - 1);
        }
        return p;
    }
    if (entry.is_directory() || type == kTypeDirectory) {
        if (!parts->empty() && !junkPaths) {
            p.kind = Plan::kDirectory;
            p.parts = std::move(*parts);
        }
        return p;
    }
    if (parts->empty()) {
        return refuse(Plan::kRefused, "refused: the name has nothing to write");
    }
    if (type != 0 && type != kTypeRegular) {
        return refuse(Plan::kRefused,
                      "refused: special files (devices, FIFOs, sockets) are not extracted");
    }
    if (entry.encryption() == PYX_ENCRYPTION_STRONG) {
        return refuse(Plan::kUnsupported, "not extracted: " + unsupportedWords(entry));
    }
    p.kind = Plan::kFile;
    p.parts = std::move(*parts);
    if (junkPaths) {
        p.parts.erase(p.parts.begin(), p.parts.end() - 1);
    }
    return p;
}

// What to do about the name an entry's file goes to.
enum class Action { kCreate, kReplace, kKeep, kSkip, kDirectoryThere };

// Whether the entry's time is later than a file's time.  Against a DOS time
// the file's time is rounded up to DOS time's two seconds, so that a file
// extracted from the same entry is not older than it.
bool newer(const pyx::Entry &entry, const struct stat &st) {
    const std::optional<struct timespec> when = entryTime(entry);
    if (!when) {
        return false;
    }
    if (entry.time_is_utc()) {
        return when->tv_sec > st.st_mtim.tv_sec ||
               (when->tv_sec == st.st_mtim.tv_sec && when->tv_nsec > st.st_mtim.tv_nsec);
    }
    return when->tv_sec > st.st_mtime + (st.st_mtime & 1);
}

Action actionFor(int dir, const std::string &leaf, const pyx::Entry &entry, Existing existing) {
    struct stat st;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return existing == Existing::kFreshen ? Action::kSkip : Action::kCreate;
    }
    if (S_ISDIR(st.st_mode)) {
        return Action::kDirectoryThere;
    }
    switch (existing) {
        case Existing::kKeep:
            return Action::kKeep;
        case Existing::kSkip:
            return Action::kSkip;
        case Existing::kOverwrite:
            return Action::kReplace;
        case Existing::kUpdate:
        case Existing::kFreshen:
            return newer(entry, st) ? Action::kReplace : Action::kSkip;
    }
    return Action::kKeep;
}

// How an entry ended.
enum class Done {
    kWritten,      // a file put in place
    kMade,         // a directory pyx made
    kLinked,       // a symbolic link pyx made (--symlinks)
    kNothing,      // the target itself, or a directory that was there already
    kKept,         // a file exists there and stays (said once at the end)
    kSkipped,      // -n, -u, --freshen left it out, quietly
    kRefused,      // the name or the kind of entry
    kUnsupported,  // encryption, method, ZIP64
    kDamaged,      // the data
    kFailed,       // the file system said no
};

struct Result {
    Done done = Done::kNothing;
    std::string why;  // for all but kWritten, kMade and kNothing
};

// A file a worker wrote ahead (-j): its data came out whole with a matching
// CRC, and it waits under a temporary name for the reporting thread to put
// it in place -- or its data was found damaged and nothing of it remains.
struct Prepared {
    pyx::Entry entry;                // as the worker's walk met it
    std::vector<std::string> where;  // the directory it wrote in, under the target
    PendingFile file;                // empty when nothing remains
    ReadOutcome outcome;
};

struct PendingDirectory {
    std::vector<std::string> parts;
    pyx::Entry entry;
};

// Writes a file ahead on a worker's thread, with a reader of its own.
// Nothing here decides an outcome or touches a name the archive gives: the
// temporary goes into the deepest directory of the entry's path that exists
// already (its own directory may not be made yet; a directory made later
// under it is on the same file system, so the rename into place works), and
// anything out of the ordinary is left for the reporting thread to meet
// itself.  An entry that will not be written (its name exists without
// --overwrite, a directory stands there) is not read at all.
std::optional<Prepared> prepare(const OpenArchive &open, const pyx::Entry &entry,
                                const Options &options, const Selection &selection, int root,
                                Progress &progress, const std::atomic<bool> &stop) {
    if (!selection.wants(entry)) {
        return std::nullopt;
    }
    Plan p = plan(entry, options.junkPaths, options.symlinks);
    if (p.kind != Plan::kFile) {
        return std::nullopt;
    }
    const std::size_t above = p.parts.size() - 1;
    Fd dir(::dup(root));
    std::size_t depth = 0;
    while (dir.get() >= 0 && depth < above) {
        const int fd = ::openat(dir.get(), p.parts[depth].c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        dir.reset(fd);
        ++depth;
    }
    if (dir.get() < 0) {
        return std::nullopt;
    }
    if (depth == above) {
        const Action action = actionFor(dir.get(), p.parts.back(), entry, options.existing);
        if (action != Action::kCreate && action != Action::kReplace) {
            return std::nullopt;
        }
    } else if (options.existing == Existing::kFreshen) {
        return std::nullopt;  // its directory is missing, so is the file
    }
    std::vector<std::string> where(p.parts.begin(), p.parts.begin() + depth);
    PendingFile file = PendingFile::create(root, where, dir.get());
    if (!file) {
        return std::nullopt;
    }
    ReadOutcome outcome = readEntry(
        open, entry, progress,
        [&](const char *data, std::size_t size) { return file.write(data, size); }, &stop);
    if (outcome.kind == ReadOutcome::kStopped || outcome.kind == ReadOutcome::kSinkFailed) {
        return std::nullopt;  // the reporting thread meets the failure itself
    }
    Prepared prepared{entry, std::move(where), PendingFile(), std::move(outcome)};
    if (prepared.outcome.kind != ReadOutcome::kSound) {
        return prepared;  // the temporary goes with file
    }
    if (!file.finish(permissions(entry), entryTime(entry))) {
        return std::nullopt;
    }
    prepared.file = std::move(file);
    return prepared;
}

class Extractor {
   public:
    Extractor(const OpenArchive &archive, const Options &options, int root, Progress &progress,
              Crew<Prepared> *crew)
        : archive_(archive), options_(options), root_(root), progress_(progress), crew_(crew) {}

    // Extracts the entry at index, the current one of the archive's walk.
    Result extract(const pyx::Entry &entry, std::size_t index) {
        Plan p = plan(entry, options_.junkPaths, options_.symlinks);
        switch (p.kind) {
            case Plan::kTarget:
                return {};
            case Plan::kRefused:
                return {Done::kRefused, p.message};
            case Plan::kUnsupported:
                return {Done::kUnsupported, p.message};
            case Plan::kDirectory:
                return makeDirectory(p.parts, entry);
            case Plan::kLink:
                return makeLink(p.parts, entry);
            case Plan::kFile:
                break;
        }
        if (options_.junkPaths) {
            // Two entries that would land on one name: the first has it.
            const std::string name = utf8Name(entry);
            const auto [first, fresh] = junked_.emplace(p.parts.back(), name);
            if (!fresh) {
                return {Done::kRefused,
                        "refused: with --junk-paths it would have the name of " + first->second};
            }
        }
        std::optional<Prepared> ahead = crew_ != nullptr ? crew_->take(index) : std::nullopt;
        // A worker's file serves only the very entry this walk is at.
        if (ahead && !sameEntry(ahead->entry, entry)) {
            ahead.reset();
        }
        return writeFile(p.parts, entry, ahead);
    }

    // Directory times and modes go on last: writing into a directory changes
    // its time, and a read-only mode would stop the writing.  Only the
    // directories pyx made get them: one that was there keeps its own.
    void finish() {
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            std::string why;
            Fd dir = openDirectories(root_, it->parts, it->parts.size(), nullptr, &why);
            if (dir.get() < 0) {
                continue;
            }
            if (const std::optional<mode_t> mode = permissions(it->entry)) {
                ::fchmod(dir.get(), *mode & ~processUmask());
            }
            if (const std::optional<struct timespec> when = entryTime(it->entry)) {
                const struct timespec times[2] = {*when, *when};
                ::futimens(dir.get(), times);
            }
        }
    }

   private:
    Result makeDirectory(const std::vector<std::string> &parts, const pyx::Entry &entry) {
        std::string why;
        Fd dir = openDirectories(root_, parts, parts.size(), &made_, &why);
        if (dir.get() < 0) {
            return {Done::kFailed, why};
        }
        if (made_.count(join(parts, parts.size())) == 0) {
            return {};  // it was there before: its mode and time stay
        }
        pending_.push_back({parts, entry});
        return {Done::kMade, ""};
    }

    // A symbolic link, made only when its target stays inside the target
    // directory: resolved from the link's own directory, component by
    // component, it may not be absolute, climb above the target, or pass
    // through a symbolic link (one pyx made, or one that stood there), whose
    // own target would decide where it leads.
    Result makeLink(const std::vector<std::string> &parts, const pyx::Entry &entry) {
        if (entry.uncompressed_size() > 4096) {
            return {Done::kRefused, "refused: the link's target is longer than 4096 bytes"};
        }
        std::string target;
        const ReadOutcome outcome =
            readEntry(archive_, entry, progress_, [&](const char *data, std::size_t size) {
                target.append(data, size);
                return std::string();
            });
        if (outcome.kind == ReadOutcome::kUnsupported || outcome.kind == ReadOutcome::kPassword) {
            return {Done::kUnsupported, "not extracted: " + outcome.words};
        }
        if (outcome.kind != ReadOutcome::kSound) {
            return {Done::kDamaged, outcome.words};
        }
        const std::string shown = "refused: the link's target \"" + target + "\"";
        if (target.empty() || target.find('\0') != std::string::npos) {
            return {Done::kRefused, shown + " is empty or holds a zero byte"};
        }
        if (target[0] == '/') {
            return {Done::kRefused, shown + " is absolute"};
        }
        std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t slash = target.find('/', start);
            if (slash == std::string::npos) {
                slash = target.size();
            }
            const std::string part = target.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (resolved.empty()) {
                    return {Done::kRefused, shown + " leads outside the target directory"};
                }
                resolved.pop_back();
                continue;
            }
            resolved.push_back(part);
            const std::string here = join(resolved, resolved.size());
            struct stat st;
            if (links_.count(here) != 0 ||
                (::fstatat(root_, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode))) {
                return {Done::kRefused, shown + " goes through the symbolic link " + here};
            }
        }
        std::string why;
        const std::vector<std::string> where(parts.begin(), parts.end() - 1);
        Fd dir = openDirectories(root_, parts, where.size(), &made_, &why);
        if (dir.get() < 0) {
            return {Done::kFailed, why};
        }
        const std::string &leaf = parts.back();
        switch (actionFor(dir.get(), leaf, entry, options_.existing)) {
            case Action::kDirectoryThere:
                return {Done::kFailed,
                        "not extracted: a directory stands at " + join(parts, parts.size())};
            case Action::kKeep:
                return exists();
            case Action::kSkip:
                return {Done::kSkipped, ""};
            case Action::kReplace:
                ::unlinkat(dir.get(), leaf.c_str(), 0);
                break;
            case Action::kCreate:
                break;
        }
        if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) {
            if (errno == EEXIST) {
                return exists();
            }
            return {Done::kFailed, failure("cannot create the link " + join(parts, parts.size()))};
        }
        links_.insert(join(parts, parts.size()));
        return {Done::kLinked, ""};
    }

    // Every step that decides the outcome is taken here, in directory order,
    // as with one thread; a worker's file (ahead) only saves the reading.
    Result writeFile(const std::vector<std::string> &parts, const pyx::Entry &entry,
                     std::optional<Prepared> &ahead) {
        std::string why;
        const std::vector<std::string> where(parts.begin(), parts.end() - 1);
        // --freshen creates nothing: a directory that is missing holds no file.
        const bool freshen = options_.existing == Existing::kFreshen;
        bool missing = false;
        Fd dir =
            openDirectories(root_, parts, where.size(), freshen ? nullptr : &made_, &why, &missing);
        if (dir.get() < 0) {
            if (freshen && missing) {
                return {Done::kSkipped, ""};
            }
            return {Done::kFailed, why};
        }
        const std::string &leaf = parts.back();
        const std::string shown = join(parts, parts.size());
        const Action action = actionFor(dir.get(), leaf, entry, options_.existing);
        switch (action) {
            case Action::kDirectoryThere:
                return {Done::kFailed, "not extracted: a directory stands at " + shown};
            case Action::kKeep:
                return exists();
            case Action::kSkip:
                return {Done::kSkipped, ""};
            case Action::kCreate:
            case Action::kReplace:
                break;
        }
        const bool replace = action == Action::kReplace;

        if (ahead && ahead->outcome.kind != ReadOutcome::kSound) {
            // One thread would have made its temporary here before reading;
            // where that fails, that failure is what it would say.
            if (ahead->where.size() != where.size()) {
                PendingFile probe = PendingFile::create(root_, where, dir.get());
                if (!probe) {
                    return {Done::kFailed, createFailure(parts)};
                }
            }
            if (ahead->outcome.kind == ReadOutcome::kUnsupported ||
                ahead->outcome.kind == ReadOutcome::kPassword) {
                return {Done::kUnsupported, "not extracted: " + ahead->outcome.words};
            }
            return {Done::kDamaged, ahead->outcome.words};
        }
        if (ahead && ahead->file) {
            if (ahead->file.commit(dir.get(), leaf, replace) == 0) {
                return {Done::kWritten, ""};
            }
            if (errno == EEXIST) {
                return exists();
            }
            // Anything else (another file system, a directory not writable):
            // the entry is written here, as one thread writes it.
            ahead->file.discard();
        }

        PendingFile file = PendingFile::create(root_, where, dir.get());
        if (!file) {
            return {Done::kFailed, createFailure(parts)};
        }
        const ReadOutcome outcome =
            readEntry(archive_, entry, progress_,
                      [&](const char *data, std::size_t size) { return file.write(data, size); });
        switch (outcome.kind) {
            case ReadOutcome::kSound:
                break;
            case ReadOutcome::kDamaged:
                return {Done::kDamaged, outcome.words};
            case ReadOutcome::kUnsupported:
            case ReadOutcome::kPassword:
                return {Done::kUnsupported, "not extracted: " + outcome.words};
            case ReadOutcome::kSinkFailed:
            case ReadOutcome::kStopped:
                return {Done::kFailed, outcome.words};
        }
        if (!file.finish(permissions(entry), entryTime(entry))) {
            return {Done::kFailed, failure("cannot write")};
        }
        if (file.commit(dir.get(), leaf, replace) != 0) {
            if (errno == EEXIST) {
                return exists();
            }
            return {Done::kFailed, failure("cannot put " + shown + " in place")};
        }
        return {Done::kWritten, ""};
    }

    // A file of the name appeared (or stood there): kept, said once at the
    // end; -n, -u and --freshen leave it quietly.
    Result exists() const {
        return options_.existing == Existing::kKeep ? Result{Done::kKept, ""}
                                                    : Result{Done::kSkipped, ""};
    }

    static std::string createFailure(const std::vector<std::string> &parts) {
        return failure("cannot create a file in " + (parts.size() > 1
                                                         ? join(parts, parts.size() - 1)
                                                         : std::string("the target directory")));
    }

    const OpenArchive &archive_;
    const Options &options_;
    int root_;
    Progress &progress_;
    Crew<Prepared> *crew_;
    std::vector<PendingDirectory> pending_;
    std::set<std::string> made_;                 // directories pyx made, under the target
    std::set<std::string> links_;                // links pyx made, under the target
    std::map<std::string, std::string> junked_;  // --junk-paths: file name -> the entry that has it
};

// The uncompressed bytes of the files to be written, for the progress line.
std::uint64_t bytesToWrite(const pyx::Archive &archive, const Options &options,
                           const Selection &selection) {
    std::uint64_t total = 0;
    for (const pyx::Entry &entry : archive) {
        if (selection.wants(entry) &&
            plan(entry, options.junkPaths, options.symlinks).kind == Plan::kFile) {
            total += entry.uncompressed_size();
        }
    }
    return total;
}

std::string count(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int runExtract(const Options &options) {
    const std::string &path = options.archives.front();
    std::optional<OpenArchive> open = openArchive(path);
    if (!open) {
        return kCannotOpen;
    }
    open->readerFlags = readerFlagsFor(options);
    const pyx::Archive &archive = open->archive;
    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    Fd root(::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        complain(path, "", failure("cannot open the target directory " + options.directory));
        return kProblem;
    }
    removeTemporariesOnSignals(root.get());

    int status = kAllWell;
    const std::uint64_t lockedBefore = passwordFaults();  // before any worker reads
    Selection selection(options);
    Progress progress("extracting " + path,
                      Progress::canShow() ? bytesToWrite(archive, options, selection) : 0, true);
    // With -j, workers write files ahead under temporary names; the walk
    // below decides, entry by entry in its order, what becomes of them.
    std::optional<Crew<Prepared>> crew;
    if (const unsigned workers = workersFor(options.jobs, archive)) {
        // mktime, which workers call for the files' times, sets its time
        // zone up on first use; done here, before any thread, it is only read.
        ::tzset();
        crew.emplace(archive, workers,
                     [&open, &options, &selection, &progress, dir = root.get()](
                         const pyx::Entry &entry, const std::atomic<bool> &stop) {
                         return prepare(*open, entry, options, selection, dir, progress, stop);
                     });
    }
    Extractor extractor(*open, options, root.get(), progress, crew ? &*crew : nullptr);
    std::size_t written = 0;
    std::size_t made = 0;
    std::size_t linked = 0;
    std::size_t skipped = 0;
    std::size_t problems = 0;
    std::vector<std::string> kept;
    std::string text;  // reused for every entry's line
    const auto line = [&](const char *verdict, const std::string &name) {
        if (!options.quiet) {
            const auto held = progress.pause();
            // "VERDICT      NAME", the verdict padded to 11, escaped as say() does.
            text.assign(verdict);
            text.append(text.size() < 11 ? 11 - text.size() : 0, ' ');
            text += "  ";
            escapeTo(text, name);
            text += '\n';
            emit(text);
        }
    };
    std::string last;  // the last entry's name
    try {
        for (const pyx::Entry &entry : archive) {
            const std::size_t index = static_cast<std::size_t>(entry.index());
            utf8NameTo(entry, last);
            const std::string &name = last;
            if (!selection.take(entry)) {
                continue;
            }
            progress.current(name);
            const Result result = extractor.extract(entry, index);
            switch (result.done) {
                case Done::kWritten:
                    ++written;
                    line("extracted", name);
                    break;
                case Done::kMade:
                    ++made;
                    line("created", name);
                    break;
                case Done::kLinked:
                    ++linked;
                    line("linked", name);
                    break;
                case Done::kNothing:
                    break;
                case Done::kSkipped:
                    ++skipped;
                    break;
                case Done::kKept:
                    kept.push_back(name);
                    break;
                case Done::kRefused:
                case Done::kUnsupported:
                case Done::kDamaged:
                case Done::kFailed: {
                    ++problems;
                    const auto held = progress.pause();
                    complain(path, name, result.why);
                    status = kProblem;
                    break;
                }
            }
        }
    } catch (const pyx::Error &error) {
        const auto held = progress.pause();
        complain(path, "", walkFailure(last, error));
        status = kProblem;
    }
    if (crew) {
        // Files written ahead of where the walk ended go (with the Prepared
        // holding them) before the directories get their times.
        crew->finish();
    }
    extractor.finish();
    progress.clear();
    // Files that exist already, once for all of them: the user asked for
    // them and they were not written.
    if (kept.size() == 1) {
        complain(path, kept[0],
                 std::string("not overwritten: it exists already (") + kExistsHelp + ")");
        status = kProblem;
    } else if (kept.size() > 1) {
        complain(path, "",
                 std::to_string(kept.size()) + " files not overwritten: they exist already (" +
                     kept[0] + ", ...); " + kExistsHelp);
        status = kProblem;
    }
    for (const std::string &message : selection.unmatched()) {
        complain(path, "", message);
        status = kProblem;
    }
    std::string summary = path + ": " + count(written, "file", "files") + " extracted, " +
                          count(made, "directory", "directories") + " created";
    if (linked > 0) {
        summary += ", " + count(linked, "link", "links") + " made";
    }
    if (skipped > 0) {
        summary += ", " + std::to_string(skipped) + " skipped";
    }
    if (!kept.empty()) {
        summary += ", " + std::to_string(kept.size()) + " not overwritten";
    }
    if (problems > 0) {
        summary += ", " + std::to_string(problems) + " not extracted";
    }
    if (const std::uint64_t locked = passwordFaults() - lockedBefore; locked > 0) {
        summary += " (" + std::to_string(locked) + " not opened by the password)";
    }
    say(summary);
    return status;
}

}  // namespace pyxtool
