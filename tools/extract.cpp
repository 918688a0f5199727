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

#include <algorithm>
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

#include "ask.hpp"
#include "commands.hpp"
#include "crew.hpp"
#include "password.hpp"
#include "select.hpp"
#include "tempfile.hpp"
#include "walk.hpp"

namespace pyxtool {

namespace {

constexpr std::uint32_t kDosReadOnly = 0x01;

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

// The directories of the entries' paths, opened once: the archive lists the
// files of one directory together, so each directory is opened (relative to
// its parent, with O_NOFOLLOW) once for all its files, and the files are
// made with openat in it.  The components opened last are held, up to
// kHeld deep; what lies deeper is opened for each call.  Nothing pyx does
// while extracting removes a directory or puts a link in one's place (links
// are made last, and never over a directory), so a held directory stays the
// one the path names.
class Directories {
   public:
    explicit Directories(int root) : root_(root) {}

    // The first `count` components of parts opened as directories, creating
    // missing ones when made is given (and adding to it the paths it made);
    // a component that is a symbolic link is refused.  The descriptor is
    // this object's, good until its next call; -1 and *why on failure.
    int open(const std::vector<std::string> &parts, std::size_t count, std::set<std::string> *made,
             std::string *why, bool *missing = nullptr) {
        std::size_t same = 0;
        while (same < held_.size() && same < count && names_[same] == parts[same]) {
            ++same;
        }
        held_.resize(same);
        names_.resize(same);
        deep_.reset(-1);
        int current = same == 0 ? root_ : held_.back().get();
        for (std::size_t i = same; i < count; ++i) {
            Fd next = openOne(current, parts, i, made, why, missing);
            if (next.get() < 0) {
                return -1;
            }
            if (held_.size() < kHeld) {
                current = next.get();
                held_.push_back(std::move(next));
                names_.push_back(parts[i]);
            } else {
                deep_ = std::move(next);
                current = deep_.get();
            }
        }
        return current;
    }

    // As deep into the first `count` components as stand there as
    // directories, creating nothing and saying nothing: *depth of them.
    int deepest(const std::vector<std::string> &parts, std::size_t count, std::size_t *depth) {
        std::size_t same = 0;
        while (same < held_.size() && same < count && names_[same] == parts[same]) {
            ++same;
        }
        held_.resize(same);
        names_.resize(same);
        deep_.reset(-1);
        int current = same == 0 ? root_ : held_.back().get();
        std::size_t i = same;
        for (; i < count; ++i) {
            Fd next(::openat(current, parts[i].c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                break;
            }
            if (held_.size() < kHeld) {
                current = next.get();
                held_.push_back(std::move(next));
                names_.push_back(parts[i]);
            } else {
                deep_ = std::move(next);
                current = deep_.get();
            }
        }
        *depth = i;
        return current;
    }

    int root() const { return root_; }

   private:
    static constexpr std::size_t kHeld = 32;

    static Fd openOne(int parent, const std::vector<std::string> &parts, std::size_t i,
                      std::set<std::string> *made, std::string *why, bool *missing) {
        const char *part = parts[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parent, part, flags);
        if (fd < 0 && errno == ENOENT && made != nullptr) {
            if (::mkdirat(parent, part, 0777) == 0) {
                made->insert(join(parts, i + 1));
            } else if (errno != EEXIST) {
                *why = failure("cannot create directory " + join(parts, i + 1));
                return Fd();
            }
            fd = ::openat(parent, part, flags);
        }
        if (fd >= 0) {
            return Fd(fd);
        }
        const int error = errno;
        if (missing != nullptr) {
            *missing = error == ENOENT;
        }
        struct stat st;
        if (::fstatat(parent, part, &st, AT_SYMLINK_NOFOLLOW) == 0) {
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

    int root_;
    std::vector<Fd> held_;
    std::vector<std::string> names_;
    Fd deep_;  // below kHeld: the last one opened
};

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

// Permission bits to restore, masked by the umask where they are set: the
// Unix mode's (never set-uid, set-gid or sticky) for entries that carry one;
// r--r--r-- for a file that MS-DOS or Windows marked read-only, as unzip,
// bsdtar and 7-Zip restore it; else none (0666, masked).
std::optional<mode_t> permissions(const pyx::Entry &entry) {
    const std::uint32_t mode = entry.unix_mode();
    if (mode != 0) {
        return static_cast<mode_t>(mode & 0777);
    }
    if (!entry.is_directory() && (entry.dos_attributes() & kDosReadOnly) != 0) {
        return static_cast<mode_t>(0444);
    }
    return std::nullopt;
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
    std::vector<std::string> parts;  // kDirectory, kFile, kLink: the components under the target
    std::string warning;             // a leading '/' or a drive letter removed
};

// The library says what the entry is (pyx_entry's kind): a name ending in
// '/' is a directory whatever its mode, and so on; here only what to do.
Plan plan(const pyx::Entry &entry, bool junkPaths, bool symlinks) {
    Plan p;
    std::string why;
    std::optional<std::vector<std::string>> parts = safeComponents(entry, &why, &p.warning);
    const auto refuse = [&](Plan::Kind kind, std::string message) {
        p.kind = kind;
        p.message = std::move(message);
        p.warning.clear();  // nothing is written for it
        return p;
    };
    if (!parts) {
        return refuse(Plan::kRefused, "refused: " + why);
    }
    const auto keep = [&](Plan::Kind kind) {
        p.kind = kind;
        p.parts = std::move(*parts);
        if (junkPaths) {
            p.parts.erase(p.parts.begin(), p.parts.end() - 1);
        }
        return p;
    };
    switch (entry.kind()) {
        case PYX_KIND_DIRECTORY:
            if (!parts->empty() && !junkPaths) {
                p.kind = Plan::kDirectory;
                p.parts = std::move(*parts);
            }
            return p;
        case PYX_KIND_SYMLINK:
            if (!symlinks) {
                return refuse(Plan::kRefused, "refused: symbolic links are not extracted");
            }
            if (parts->empty()) {
                return refuse(Plan::kRefused, "refused: the name has nothing to write");
            }
            return keep(Plan::kLink);
        default:
            break;
    }
    if (parts->empty()) {
        return refuse(Plan::kRefused, "refused: the name has nothing to write");
    }
    if (entry.kind() == PYX_KIND_SPECIAL) {
        return refuse(Plan::kRefused,
                      "refused: special files (devices, FIFOs, sockets) are not extracted");
    }
    if (entry.encryption() == PYX_ENCRYPTION_STRONG) {
        return refuse(Plan::kUnsupported, "not extracted: " + unsupportedWords(entry));
    }
    return keep(Plan::kFile);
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
    kPassword,     // encrypted, and no password or a wrong one
    kDamaged,      // the data
    kFailed,       // the file system said no
};

struct Result {
    Result() = default;
    Result(Done d, std::string w) : done(d), why(std::move(w)) {}

    Done done = Done::kNothing;
    std::string why;      // for all but kWritten, kMade and kNothing
    std::string written;  // --junk-paths or a name typed: the path written, for its line
    std::string warning;  // said on standard error whatever was done
};

// An entry's data in a temporary file beside its place: the one way a file
// is written, by a worker ahead of the walk (-j) or by the walk itself.
struct Prepared {
    enum Stage {
        kReady,         // the file is whole, its CRC matched, its mode and time set
        kRead,          // reading ended otherwise (outcome); nothing of it remains
        kCreateFailed,  // no temporary could be made (error)
        kFinishFailed,  // closing it failed (error); nothing of it remains
    } stage = kReady;
    pyx::Entry entry;                // as the walk that wrote it met it
    std::vector<std::string> where;  // the directory it went in, under the target
    PendingFile file;                // kReady: the file
    ReadOutcome outcome;
    int error = 0;
};

// Writes the entry into a new temporary in dir, root's subdirectory `where`.
Prepared writeTemporary(const OpenArchive &open, const pyx::Entry &entry, int root,
                        std::vector<std::string> where, int dir, Progress &progress,
                        const std::atomic<bool> *stop) {
    Prepared prepared;
    prepared.entry = entry;
    PendingFile file = PendingFile::create(root, where, dir, permissions(entry));
    prepared.where = std::move(where);
    if (!file) {
        prepared.stage = Prepared::kCreateFailed;
        prepared.error = errno;
        return prepared;
    }
    prepared.outcome = readEntry(
        open, entry, progress,
        [&](const char *data, std::size_t size) { return file.write(data, size); }, stop);
    if (prepared.outcome.kind != ReadOutcome::kSound) {
        prepared.stage = Prepared::kRead;
        file.discard(dir);
        return prepared;
    }
    if (!file.finish(entryTime(entry))) {
        prepared.stage = Prepared::kFinishFailed;
        prepared.error = errno;
        file.discard(dir);
        return prepared;
    }
    prepared.file = std::move(file);
    return prepared;
}

struct PendingDirectory {
    std::vector<std::string> parts;
    pyx::Entry entry;
};

// A link accepted in the walk, made once every file and directory is.
struct PendingLink {
    std::vector<std::string> parts;
    std::string target;
    std::string name;  // the entry's, for a message
    bool replace = false;
    bool cancelled = false;  // a later entry of its name replaced it (--overwrite)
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
    // Each worker holds the directories it wrote in last.
    thread_local std::optional<Directories> directories;
    if (!directories || directories->root() != root) {
        directories.emplace(root);
    }
    std::size_t depth = 0;
    const int dir = directories->deepest(p.parts, above, &depth);
    if (depth == above) {
        const Action action = actionFor(dir, p.parts.back(), entry, options.existing);
        if (action != Action::kCreate && action != Action::kReplace) {
            return std::nullopt;
        }
    } else if (options.existing == Existing::kFreshen) {
        return std::nullopt;  // its directory is missing, so is the file
    }
    Prepared prepared = writeTemporary(
        open, entry, root, std::vector<std::string>(p.parts.begin(), p.parts.begin() + depth), dir,
        progress, &stop);
    // What the reporting thread would meet differently (its own directory,
    // its own failure) it meets itself.
    if (prepared.stage == Prepared::kReady ||
        (prepared.stage == Prepared::kRead && (prepared.outcome.kind == ReadOutcome::kDamaged ||
                                               prepared.outcome.kind == ReadOutcome::kUnsupported ||
                                               prepared.outcome.kind == ReadOutcome::kPassword))) {
        return prepared;
    }
    return std::nullopt;
}

// The path of each link entry the walk will meet (its components joined):
// whether a link's target is safe is decided against every link the
// extraction makes, wherever in the archive it comes.
std::set<std::string> linksToMake(const pyx::Archive &archive, const Options &options,
                                  const Selection &selection) {
    std::set<std::string> links;
    for (const pyx::Entry &entry : archive) {
        if (entry.is_symlink() && selection.wants(entry)) {
            const Plan p = plan(entry, options.junkPaths, options.symlinks);
            if (p.kind == Plan::kLink) {
                links.insert(join(p.parts, p.parts.size()));
            }
        }
    }
    return links;
}

class Extractor {
   public:
    Extractor(const OpenArchive &archive, const Options &options, int root, Progress &progress,
              std::set<std::string> links)
        : archive_(archive),
          options_(options),
          root_(root),
          directories_(root),
          progress_(progress),
          links_(std::move(links)) {}

    // Extracts the entry, the current one of the archive's walk; ahead is
    // what a worker wrote for it.
    Result extract(const pyx::Entry &entry, std::optional<Prepared> ahead) {
        Plan p = plan(entry, options_.junkPaths, options_.symlinks);
        Result result = extractAs(entry, p, std::move(ahead));
        result.warning = std::move(p.warning);
        return result;
    }

   private:
    Result extractAs(const pyx::Entry &entry, Plan &p, std::optional<Prepared> ahead) {
        switch (p.kind) {
            case Plan::kTarget:
                return {};
            case Plan::kRefused:
                return {Done::kRefused, p.message};
            case Plan::kUnsupported:
                return {Done::kUnsupported, p.message};
            case Plan::kDirectory:
                if (const std::string *link = throughLink(p.parts, p.parts.size())) {
                    return {Done::kRefused, notThrough(*link)};
                }
                return makeDirectory(p.parts, entry);
            case Plan::kLink:
            case Plan::kFile:
                break;
        }
        if (options_.junkPaths) {
            // Two entries that would land on one name, files or links: the
            // first has it, whatever --overwrite says.
            const std::string name = utf8Name(entry);
            const auto [first, fresh] = junked_.emplace(p.parts.back(), name);
            if (!fresh) {
                return {Done::kRefused,
                        "refused: with --junk-paths it would have the name of " + first->second};
            }
        }
        Result result;
        if (const std::string *link = throughLink(p.parts, p.parts.size() - 1)) {
            result = {Done::kRefused, notThrough(*link)};
        } else if (p.kind == Plan::kLink) {
            result = makeLink(p.parts, entry);
        } else {
            // A worker's file serves only the very entry this walk is at.
            if (ahead && !sameEntry(ahead->entry, entry)) {
                ahead.reset();
            }
            result = writeFile(p.parts, entry, ahead);
        }
        if (options_.junkPaths) {
            result.written = p.parts.back();
        }
        return result;
    }

   public:
    // Makes the links the walk accepted, now that every file and directory
    // is in place; gives the entry's name and why for each that failed.
    std::vector<std::pair<std::string, std::string>> makeLinks() {
        std::vector<std::pair<std::string, std::string>> failed;
        for (const PendingLink &link : pendingLinks_) {
            if (link.cancelled) {
                continue;
            }
            std::string why;
            const int dir = directories_.open(link.parts, link.parts.size() - 1, nullptr, &why);
            const std::string &leaf = link.parts.back();
            if (dir >= 0 && link.replace) {
                ::unlinkat(dir, leaf.c_str(), 0);
            }
            if (dir < 0) {
                failed.emplace_back(link.name, why);
            } else if (::symlinkat(link.target.c_str(), dir, leaf.c_str()) != 0) {
                failed.emplace_back(link.name, failure("cannot create the link " +
                                                       join(link.parts, link.parts.size())));
            }
        }
        pendingLinks_.clear();
        return failed;
    }

    // Directory times and modes go on last: writing into a directory changes
    // its time, and a read-only mode would stop the writing.  Only the
    // directories pyx made get them: one that was there keeps its own.
    void finish() {
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            std::string why;
            const int dir = directories_.open(it->parts, it->parts.size(), nullptr, &why);
            if (dir < 0) {
                continue;
            }
            if (const std::optional<mode_t> mode = permissions(it->entry)) {
                ::fchmod(dir, *mode & ~processUmask());
            }
            if (const std::optional<struct timespec> when = entryTime(it->entry)) {
                const struct timespec times[2] = {*when, *when};
                ::futimens(dir, times);
            }
        }
    }

    // Every directory pyx made, for an entry of its own or on a file's way.
    std::size_t directoriesMade() const { return made_.size(); }

   private:
    // The first of the leading `count` components of parts that is a link
    // the extraction makes, or none.  Files and directories never go through
    // a link: those that stand on disk the O_NOFOLLOW opens refuse, these
    // (made last) are refused here, wherever they come in the archive.
    const std::string *throughLink(const std::vector<std::string> &parts, std::size_t count) {
        if (links_.empty()) {
            return nullptr;
        }
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            path += (i == 0 ? "" : "/") + parts[i];
            const auto it = links_.find(path);
            if (it != links_.end()) {
                return &*it;
            }
        }
        return nullptr;
    }

    static std::string notThrough(const std::string &link) {
        return "refused: " + link + " is a symbolic link, and pyx does not write through one";
    }

    // What stands at path for the actions: a link the walk accepted counts
    // as there already, as it would be had it been made at once.
    Action actionAt(int dir, const std::string &path, const std::string &leaf,
                    const pyx::Entry &entry, PendingLink **pending) {
        const auto it = linkAt_.find(path);
        if (it == linkAt_.end() || pendingLinks_[it->second].cancelled) {
            *pending = nullptr;
            return actionFor(dir, leaf, entry, options_.existing);
        }
        *pending = &pendingLinks_[it->second];
        switch (options_.existing) {
            case Existing::kKeep:
                return Action::kKeep;
            case Existing::kOverwrite:
                return Action::kReplace;
            case Existing::kSkip:
            case Existing::kUpdate:
            case Existing::kFreshen:
                return Action::kSkip;  // a link made now is newer than any entry
        }
        return Action::kKeep;
    }

    Result makeDirectory(const std::vector<std::string> &parts, const pyx::Entry &entry) {
        std::string why;
        const int dir = directories_.open(parts, parts.size(), &made_, &why);
        if (dir < 0) {
            return {Done::kFailed, why};
        }
        if (made_.count(join(parts, parts.size())) == 0) {
            return {};  // it was there before: its mode and time stay
        }
        pending_.push_back({parts, entry});
        return {Done::kMade, ""};
    }

    // A symbolic link, accepted only when its target stays inside the target
    // directory: resolved from the link's own directory, component by
    // component, it may not be absolute, climb above the target, or pass
    // through a symbolic link (one that stands there, or any link this
    // extraction makes, before or after it in the archive), whose own target
    // would decide where it leads.  Made after every file and directory.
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
            return {outcome.kind == ReadOutcome::kPassword ? Done::kPassword : Done::kUnsupported,
                    "not extracted: " + outcome.words};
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
        const int dir = directories_.open(parts, where.size(), &made_, &why);
        if (dir < 0) {
            return {Done::kFailed, why};
        }
        const std::string &leaf = parts.back();
        const std::string path = join(parts, parts.size());
        PendingLink *earlier = nullptr;
        bool replace = false;
        switch (actionAt(dir, path, leaf, entry, &earlier)) {
            case Action::kDirectoryThere:
                return {Done::kFailed, "not extracted: a directory stands at " + path};
            case Action::kKeep:
                return exists();
            case Action::kSkip:
                return {Done::kSkipped, ""};
            case Action::kReplace:
                replace = true;
                break;
            case Action::kCreate:
                break;
        }
        if (earlier != nullptr) {
            earlier->cancelled = true;
            replace = false;  // nothing stands there yet
        }
        linkAt_[path] = pendingLinks_.size();
        pendingLinks_.push_back({parts, std::move(target), utf8Name(entry), replace, false});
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
        const int dir =
            directories_.open(parts, where.size(), freshen ? nullptr : &made_, &why, &missing);
        if (dir < 0) {
            if (freshen && missing) {
                return {Done::kSkipped, ""};
            }
            return {Done::kFailed, why};
        }
        const std::string &leaf = parts.back();
        const std::string shown = join(parts, parts.size());
        PendingLink *link = nullptr;
        Action action = actionAt(dir, shown, leaf, entry, &link);
        if (action == Action::kKeep && asking_) {
            std::vector<std::string> renamed;
            Reply reply = Reply::kYes;
            if (!replaceAll_) {
                const auto held = progress_.pause();
                reply = askReplace(shown, &renamed);
            }
            switch (reply) {
                case Reply::kAll:
                    replaceAll_ = true;
                    [[fallthrough]];
                case Reply::kYes:
                    action = Action::kReplace;
                    break;
                case Reply::kNone:
                    asking_ = false;
                    keepQuietly_ = true;
                    [[fallthrough]];
                case Reply::kNo:
                    return {Done::kSkipped, ""};
                case Reply::kRename: {
                    Result result = writeFile(renamed, entry, ahead);
                    if (result.written.empty()) {
                        result.written = join(renamed, renamed.size());  // its line names it
                    }
                    return result;
                }
                case Reply::kNoAnswer:
                    asking_ = false;
                    break;
            }
        }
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
        // The file replaces a link the walk accepted (--overwrite): the link
        // is not made, and nothing stands at the name yet.
        const bool replace = action == Action::kReplace && link == nullptr;

        // A worker's file, else one written here; a worker's file that
        // cannot be put in place (another file system, say) is written again
        // here, as one thread writes it.
        bool mine = !ahead;
        for (;;) {
            if (!ahead) {
                ahead = writeTemporary(archive_, entry, root_, where, dir, progress_, nullptr);
                mine = true;
            }
            switch (ahead->stage) {
                case Prepared::kCreateFailed:
                    errno = ahead->error;
                    return {Done::kFailed, createFailure(parts)};
                case Prepared::kFinishFailed:
                    errno = ahead->error;
                    return {Done::kFailed, failure("cannot write")};
                case Prepared::kRead:
                    // One thread would have made its temporary here before
                    // reading; where that fails, that failure is what it
                    // would say.
                    if (ahead->where.size() != where.size()) {
                        PendingFile probe = PendingFile::create(root_, where, dir);
                        if (!probe) {
                            return {Done::kFailed, createFailure(parts)};
                        }
                    }
                    switch (ahead->outcome.kind) {
                        case ReadOutcome::kUnsupported:
                            return {Done::kUnsupported, "not extracted: " + ahead->outcome.words};
                        case ReadOutcome::kPassword:
                            return {Done::kPassword, "not extracted: " + ahead->outcome.words};
                        case ReadOutcome::kDamaged:
                            return {Done::kDamaged, ahead->outcome.words};
                        default:
                            return {Done::kFailed, ahead->outcome.words};
                    }
                case Prepared::kReady:
                    break;
            }
            // A temporary in the file's own directory (every one this thread
            // wrote, most of the workers') moves within it.
            const int from = ahead->where.size() == where.size() ? dir : -1;
            if (ahead->file.commit(from, dir, leaf, replace) == 0) {
                if (link != nullptr) {
                    link->cancelled = true;
                }
                return {Done::kWritten, ""};
            }
            if (errno == EEXIST) {
                return exists();
            }
            if (mine) {
                return {Done::kFailed, failure("cannot put " + shown + " in place")};
            }
            ahead.reset();
        }
    }

    // A file of the name appeared (or stood there): kept, said once at the
    // end; -n, -u and --freshen leave it quietly.
    Result exists() const {
        return options_.existing == Existing::kKeep && !keepQuietly_ ? Result{Done::kKept, ""}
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
    Directories directories_;
    Progress &progress_;
    std::vector<PendingDirectory> pending_;
    std::set<std::string> made_;                 // directories pyx made, under the target
    const std::set<std::string> links_;          // --symlinks: every link the walk will meet
    std::vector<PendingLink> pendingLinks_;      // accepted, in directory order
    std::map<std::string, std::size_t> linkAt_;  // path -> its latest pending link
    std::map<std::string, std::string> junked_;  // --junk-paths: file name -> the entry that has it
    // In a terminal, a file that exists is asked about (ask.hpp): until
    // standard input ends or [N]one; [A]ll replaces the rest unasked.
    bool asking_ = asksAboutExisting(options_);
    bool replaceAll_ = false;
    bool keepQuietly_ = false;
};

// The exit status of an entry that was not extracted.
int statusOf(Done done) {
    switch (done) {
        case Done::kDamaged:
            return kDamaged;
        case Done::kUnsupported:
            return kUnsupported;
        case Done::kPassword:
            return kPassword;
        default:
            return kProblem;
    }
}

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
    std::optional<OpenArchive> open = openArchive(path, options);
    if (!open) {
        return kCannotOpen;
    }
    open->readerFlags = readerFlagsFor(options);
    open->archive.set_memory_limit(options.memoryLimit);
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
    Extractor extractor(
        *open, options, root.get(), progress,
        options.symlinks ? linksToMake(archive, options, selection) : std::set<std::string>());
    // With -j, workers write files ahead under temporary names; the walk
    // decides, entry by entry in its order, what becomes of them.
    Walk<Prepared> walk(*open, selection, progress);
    if (const unsigned workers = workersFor(options.jobs, archive)) {
        // mktime, which workers call for the files' times, sets its time
        // zone up on first use; done here, before any thread, it is only read.
        ::tzset();
        walk.startCrew(workers, [&open, &options, &selection, &progress, dir = root.get()](
                                    const pyx::Entry &entry, const std::atomic<bool> &stop) {
            return prepare(*open, entry, options, selection, dir, progress, stop);
        });
    }
    std::size_t written = 0;
    std::size_t linked = 0;
    std::size_t skipped = 0;
    std::size_t problems = 0;
    std::vector<std::string> kept;
    std::string text;  // reused for every entry's line
    const auto line = [&](const char *verdict, const std::string &name) {
        if (!options.quiet) {
            verdictLine(progress, text, verdict, name, "");
        }
    };
    const bool walked = walk.run(
        path, [&](const pyx::Entry &entry, const std::string &name, std::optional<Prepared> ahead) {
            const Result result = extractor.extract(entry, std::move(ahead));
            if (!result.warning.empty()) {
                const auto held = progress.pause();
                complain(path, name, "warning: " + result.warning);
            }
            const std::string &shown = result.written.empty() ? name : result.written;
            switch (result.done) {
                case Done::kWritten:
                    ++written;
                    line("extracted", shown);
                    break;
                case Done::kMade:
                    line("created", name);
                    break;
                case Done::kLinked:
                    ++linked;
                    line("linked", shown);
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
                case Done::kPassword:
                case Done::kDamaged:
                case Done::kFailed: {
                    ++problems;
                    const auto held = progress.pause();
                    complain(path, name, result.why);
                    status = worse(status, statusOf(result.done));
                    break;
                }
            }
        });
    if (!walked) {
        status = worse(status, kProblem);
    }
    // Files written ahead of where the walk ended go (with the Prepared
    // holding them) before the links are made and the directories get their
    // times.
    walk.finish();
    for (const auto &[name, why] : extractor.makeLinks()) {
        const auto held = progress.pause();
        complain(path, name, why);
        --linked;
        ++problems;
        status = worse(status, kProblem);
    }
    extractor.finish();
    progress.clear();
    // Files that exist already, once for all of them: the user asked for
    // them and they were not written.
    if (kept.size() == 1) {
        complain(path, kept[0],
                 std::string("not overwritten: it exists already (") + kExistsHelp + ")");
        status = worse(status, kNotOverwritten);
    } else if (kept.size() > 1) {
        complain(path, "",
                 std::to_string(kept.size()) + " files not overwritten: they exist already (" +
                     kept[0] + ", ...); " + kExistsHelp);
        status = worse(status, kNotOverwritten);
    }
    status = worse(status, reportUnmatched(path, selection));
    std::string summary = path + ": " + count(written, "file", "files") + " extracted, " +
                          count(extractor.directoriesMade(), "directory", "directories") +
                          " created";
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
    if (!options.silent) {
        say(summary);
    }
    return status;
}

}  // namespace pyxtool
