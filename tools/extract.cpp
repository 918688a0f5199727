// extract.cpp -- writing entries under a target directory, and never outside
// it.  Names are checked before anything is created (safeComponents); every
// directory on the way is opened relative to its parent with O_NOFOLLOW, so
// a symbolic link that stands under the target is refused, never followed;
// no link is created.  Each file is written to a temporary name beside its
// place and renamed there only once its data came out whole with a matching
// CRC, so a damaged entry leaves nothing that looks like a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "commands.hpp"
#include "crew.hpp"

namespace pyxtool {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeSymlink = 0120000;

constexpr const char *kExists = "not overwritten: it exists already (--overwrite replaces it)";

// Owns a file descriptor.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

std::string join(const std::vector<std::string> &parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Opens the first `count` components under root as directories, creating
// missing ones when create; a component that is a symbolic link is refused.
// Gives an invalid Fd and *why on failure.
Fd openDirectories(int root, const std::vector<std::string> &parts, std::size_t count, bool create,
                   std::string *why) {
    Fd current(::dup(root));
    if (current.get() < 0) {
        *why = failure("cannot open the target directory");
        return Fd();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char *part = parts[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), part, flags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
                *why = failure("cannot create directory " + join(parts, i + 1));
                return Fd();
            }
            fd = ::openat(current.get(), part, flags);
        }
        if (fd < 0) {
            const int error = errno;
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
std::optional<std::time_t> localTime(const pyx::DateTime &t) {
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

// Permission bits to restore: only for entries made on Unix with a mode, and
// never set-uid, set-gid or sticky.
std::optional<mode_t> permissions(const pyx::Entry &entry) {
    const std::uint32_t mode = entry.unix_mode();
    if (mode == 0) {
        return std::nullopt;
    }
    return static_cast<mode_t>(mode & 0777);
}

void setTimes(int fd, const pyx::Entry &entry) {
    if (const std::optional<std::time_t> when = localTime(entry.modified)) {
        struct timespec times[2];
        times[0].tv_sec = *when;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ::futimens(fd, times);
    }
}

// Moves the finished file into place; without overwrite, never over an
// existing name, even one that appeared while the entry was written.
int moveIntoPlace(int fromDir, const char *from, int toDir, const char *to, bool overwrite) {
    if (overwrite) {
        return ::renameat(fromDir, from, toDir, to);
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
#endif
    // A hard link fails when the name exists; the temporary name then goes.
    if (::linkat(fromDir, from, toDir, to, 0) != 0) {
        return -1;
    }
    ::unlinkat(fromDir, from, 0);
    return 0;
}

// Temporary names count up across the whole process: with -j, threads make
// them side by side.
std::atomic<unsigned> temporarySerial{0};

// Creates a new temporary file in dir and names it in *temp; an invalid Fd
// (errno set) when none can be made.
Fd createTemporary(int dir, std::string *temp) {
    for (int attempt = 0;; ++attempt) {
        *temp =
            ".pyx-" + std::to_string(::getpid()) + "-" + std::to_string(temporarySerial++) + ".tmp";
        Fd file(::openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666));
        if (file.get() >= 0 || errno != EEXIST || attempt >= 100) {
            return file;
        }
    }
}

std::string createFailure(const std::vector<std::string> &parts) {
    return failure("cannot create a file in " + (parts.size() > 1
                                                     ? join(parts, parts.size() - 1)
                                                     : std::string("the target directory")));
}

// A sink writing everything to fd; sets *failed when a write fails.
Sink writeTo(int fd, bool *failed) {
    return [fd, failed](const char *data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(fd, data, size);
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                *failed = true;
                return failure("cannot write");
            }
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return std::string();
    };
}

// Mode and time go on the finished file before it is closed and renamed.
void stamp(int fd, const pyx::Entry &entry) {
    if (const std::optional<mode_t> mode = permissions(entry)) {
        ::fchmod(fd, *mode);
    }
    setTimes(fd, entry);
}

// Removes a temporary file unless kept.
class TemporaryFile {
   public:
    TemporaryFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    ~TemporaryFile() {
        if (!name_.empty()) {
            ::unlinkat(dir_, name_.c_str(), 0);
        }
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    std::string keep() { return std::exchange(name_, std::string()); }

   private:
    int dir_;
    std::string name_;
};

// What an entry asks for, decided from its record alone.
struct Plan {
    enum Kind { kNothing, kDirectory, kFile } kind = kNothing;
    std::string message;  // kNothing: "" for an entry that is the target itself, else why not
    std::vector<std::string> parts;  // kDirectory, kFile: the components under the target
};

Plan plan(const pyx::Entry &entry) {
    Plan p;
    std::string why;
    std::optional<std::vector<std::string>> parts = safeComponents(entry, &why);
    if (!parts) {
        p.message = "refused: " + why;
        return p;
    }
    const std::uint32_t type = entry.unix_mode() & kTypeMask;
    if (type == kTypeSymlink) {
        p.message = "refused: symbolic links are not extracted";
        return p;
    }
    if (entry.is_directory() || type == kTypeDirectory) {
        if (!parts->empty()) {
            p.kind = Plan::kDirectory;
            p.parts = std::move(*parts);
        }
        return p;
    }
    if (parts->empty()) {
        p.message = "refused: the name has nothing to write";
        return p;
    }
    if (type != 0 && type != kTypeRegular) {
        p.message = "refused: special files (devices, FIFOs, sockets) are not extracted";
        return p;
    }
    const std::string unsupported = unsupportedReason(entry);
    if (!unsupported.empty()) {
        p.message = "not extracted: " + unsupported;
        return p;
    }
    p.kind = Plan::kFile;
    p.parts = std::move(*parts);
    return p;
}

// A file a worker wrote ahead (-j): its data came out whole with a matching
// CRC, and it waits under a temporary name for the reporting thread to put
// it in place -- or its data was found damaged and nothing of it remains.
struct Prepared {
    pyx::Entry entry;                // as the worker's walk met it
    std::vector<std::string> where;  // the directory holding the temporary, under the target
    std::string temp;                // "" when nothing remains
    std::string damage;              // why the data is damaged, or ""
};

struct PendingDirectory {
    std::vector<std::string> parts;
    pyx::Entry entry;
};

// Whether the entry is one the user named: the name itself, or a directory
// above it ("docs" and "docs/" both select everything under docs/).
bool selected(const std::string &name, const std::vector<std::string> &wanted,
              std::vector<bool> &used, bool caseSensitive) {
    if (wanted.empty()) {
        return true;
    }
    const int sensitivity = caseSensitive ? PYX_CASE_SENSITIVE : PYX_CASE_INSENSITIVE;
    bool any = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::string w = wanted[i];
        while (w.size() > 1 && w.back() == '/') {
            w.pop_back();
        }
        const bool exact =
            pyxStringFileNameCompare(name.c_str(), w.c_str(), sensitivity) == 0 ||
            pyxStringFileNameCompare(name.c_str(), (w + "/").c_str(), sensitivity) == 0;
        const bool under =
            name.size() > w.size() && name[w.size()] == '/' &&
            pyxStringFileNameCompare(name.substr(0, w.size()).c_str(), w.c_str(), sensitivity) == 0;
        if (exact || under) {
            used[i] = true;
            any = true;
        }
    }
    return any;
}

// Writes a file ahead on a worker's thread, with the worker's own handle.
// Nothing here decides an outcome or touches a name the archive gives: the
// temporary goes into the deepest directory of the entry's path that exists
// already (its own directory may not be made yet; a directory made later
// under it is on the same file system, so the rename into place works), and
// anything out of the ordinary is left for the reporting thread to meet
// itself.  An entry that will not be written (its name exists without
// --overwrite, a directory stands there) is not read at all.
std::optional<Prepared> prepare(pyx::Archive &own, const pyx::Entry &entry, const Options &options,
                                int root, Progress &progress, const std::atomic<bool> &stop) {
    std::vector<bool> used(options.names.size(), false);
    if (!selected(utf8Name(entry), options.names, used, options.caseSensitive)) {
        return std::nullopt;
    }
    Plan p = plan(entry);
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
    struct stat st;
    if (depth == above &&
        ::fstatat(dir.get(), p.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || !options.overwrite)) {
        return std::nullopt;
    }
    std::string name;
    Fd file = createTemporary(dir.get(), &name);
    if (file.get() < 0) {
        return std::nullopt;
    }
    TemporaryFile temp(dir.get(), name);
    bool writeFailed = false;
    const Sink write = writeTo(file.get(), &writeFailed);
    const std::string damage =
        readEntry(own, entry, progress, true, [&](const char *data, std::size_t size) {
            return stop ? std::string("stopped") : write(data, size);
        });
    if (writeFailed || stop) {
        return std::nullopt;
    }
    Prepared prepared{entry, std::vector<std::string>(p.parts.begin(), p.parts.begin() + depth), "",
                      damage};
    if (!damage.empty()) {
        return prepared;  // the temporary goes
    }
    stamp(file.get(), entry);
    if (::close(file.release()) != 0) {
        return std::nullopt;
    }
    prepared.temp = temp.keep();
    return prepared;
}

class Extractor {
   public:
    Extractor(pyx::Archive &archive, const Options &options, int root, Progress &progress,
              Crew<Prepared> *crew)
        : archive_(archive), options_(options), root_(root), progress_(progress), crew_(crew) {}

    // Extracts the entry at index, the current one of the archive's walk: ""
    // when it was written, else why not.
    std::string extract(const pyx::Entry &entry, std::size_t index) {
        Plan p = plan(entry);
        switch (p.kind) {
            case Plan::kNothing:
                return p.message;
            case Plan::kDirectory:
                return makeDirectory(p.parts, entry);
            case Plan::kFile:
                break;
        }
        std::optional<Prepared> ahead = crew_ != nullptr ? crew_->take(index) : std::nullopt;
        // A worker's file serves only the very entry this walk is at.
        if (ahead && !sameEntry(ahead->entry, entry)) {
            drop(*ahead);
            ahead.reset();
        }
        return writeFile(p.parts, entry, ahead);
    }

    // Removes what a worker left under a temporary name.
    void drop(const Prepared &prepared) {
        if (prepared.temp.empty()) {
            return;
        }
        std::string why;
        Fd dir = openDirectories(root_, prepared.where, prepared.where.size(), false, &why);
        if (dir.get() >= 0) {
            ::unlinkat(dir.get(), prepared.temp.c_str(), 0);
        }
    }

    // Directory times and modes go on last: writing into a directory changes
    // its time, and a read-only mode would stop the writing.
    void finish() {
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            std::string why;
            Fd dir = openDirectories(root_, it->parts, it->parts.size(), false, &why);
            if (dir.get() < 0) {
                continue;
            }
            if (const std::optional<mode_t> mode = permissions(it->entry)) {
                ::fchmod(dir.get(), *mode);
            }
            setTimes(dir.get(), it->entry);
        }
    }

   private:
    std::string makeDirectory(const std::vector<std::string> &parts, const pyx::Entry &entry) {
        std::string why;
        Fd dir = openDirectories(root_, parts, parts.size(), true, &why);
        if (dir.get() < 0) {
            return why;
        }
        pending_.push_back({parts, entry});
        return "";
    }

    // Every step that decides the outcome is taken here, in directory order,
    // as with one thread; a worker's file (ahead) only saves the reading.
    std::string writeFile(const std::vector<std::string> &parts, const pyx::Entry &entry,
                          const std::optional<Prepared> &ahead) {
        std::string why;
        Fd dir = openDirectories(root_, parts, parts.size() - 1, true, &why);
        if (dir.get() < 0) {
            if (ahead) {
                drop(*ahead);
            }
            return why;
        }
        const std::string &leaf = parts.back();
        struct stat st;
        if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISDIR(st.st_mode) || !options_.overwrite)) {
            if (ahead) {
                drop(*ahead);
            }
            return S_ISDIR(st.st_mode)
                       ? "not extracted: a directory stands at " + join(parts, parts.size())
                       : kExists;
        }

        if (ahead && !ahead->damage.empty()) {
            // One thread would have made its temporary here before reading;
            // where that fails, that failure is what it would say.
            if (ahead->where.size() != parts.size() - 1) {
                std::string probe;
                Fd file = createTemporary(dir.get(), &probe);
                if (file.get() < 0) {
                    return createFailure(parts);
                }
                TemporaryFile gone(dir.get(), probe);
            }
            return ahead->damage;
        }
        if (ahead && !ahead->temp.empty()) {
            Fd from = openDirectories(root_, ahead->where, ahead->where.size(), false, &why);
            if (from.get() >= 0 && moveIntoPlace(from.get(), ahead->temp.c_str(), dir.get(),
                                                 leaf.c_str(), options_.overwrite) == 0) {
                return "";
            }
            const bool exists = from.get() >= 0 && errno == EEXIST;
            drop(*ahead);
            if (exists) {
                return kExists;
            }
            // Anything else (another file system, a directory not writable):
            // the entry is written here, as one thread writes it.
        }

        std::string name;
        Fd file = createTemporary(dir.get(), &name);
        if (file.get() < 0) {
            return createFailure(parts);
        }
        TemporaryFile temp(dir.get(), name);
        bool writeFailed = false;
        const std::string damage =
            readEntry(archive_, entry, progress_, true, writeTo(file.get(), &writeFailed));
        if (!damage.empty()) {
            return damage;
        }
        stamp(file.get(), entry);
        if (::close(file.release()) != 0) {
            return failure("cannot write");
        }
        if (moveIntoPlace(dir.get(), name.c_str(), dir.get(), leaf.c_str(), options_.overwrite) !=
            0) {
            return errno == EEXIST
                       ? std::string(kExists)
                       : failure("cannot put " + join(parts, parts.size()) + " in place");
        }
        temp.keep();
        return "";
    }

    pyx::Archive &archive_;
    const Options &options_;
    int root_;
    Progress &progress_;
    Crew<Prepared> *crew_;
    std::vector<PendingDirectory> pending_;
};

}  // namespace

int runExtract(const Options &options) {
    std::optional<pyx::Archive> archive = openArchive(options.archive);
    if (!archive) {
        return kCannotOpen;
    }
    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    Fd root(::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        complain(options.archive, "",
                 failure("cannot open the target directory " + printable(options.directory)));
        return kDamaged;
    }

    int status = kAllWell;
    Progress progress("extracting " + printable(options.archive),
                      options.names.empty() ? fileSize(options.archive) : 0.0, true);
    // With -j, workers write files ahead under temporary names; the walk
    // below decides, entry by entry in its order, what becomes of them.
    std::optional<Crew<Prepared>> crew;
    if (const unsigned workers = workersFor(options.jobs, *archive)) {
        // mktime, which workers call for the files' times, sets its time
        // zone up on first use; done here, before any thread, it is only read.
        ::tzset();
        crew.emplace(
            options.archive, workers,
            [&options, &progress, dir = root.get()](pyx::Archive &own, const pyx::Entry &entry,
                                                    const std::atomic<bool> &stop) {
                return prepare(own, entry, options, dir, progress, stop);
            });
    }
    Extractor extractor(*archive, options, root.get(), progress, crew ? &*crew : nullptr);
    std::vector<bool> used(options.names.size(), false);
    std::vector<std::string> seen;
    try {
        for (const pyx::Entry &entry : *archive) {
            const std::size_t index = seen.size();
            seen.push_back(shownName(entry));
            if (!selected(utf8Name(entry), options.names, used, options.caseSensitive)) {
                continue;
            }
            const std::string why = extractor.extract(entry, index);
            if (!why.empty()) {
                const auto held = progress.pause();
                complain(options.archive, seen.back(), why);
                status = kDamaged;
            }
        }
    } catch (const pyx::Error &error) {
        const auto held = progress.pause();
        complain(options.archive, "", walkFailure(seen, error));
        status = kDamaged;
    }
    if (crew) {
        // Files written ahead of where the walk ended go before the
        // directories get their times.
        for (const Prepared &prepared : crew->finish()) {
            extractor.drop(prepared);
        }
    }
    extractor.finish();
    progress.clear();
    for (std::size_t i = 0; i < options.names.size(); ++i) {
        if (!used[i]) {
            complain(options.archive, printable(options.names[i]), "no such entry");
            status = kDamaged;
        }
    }
    return status;
}

}  // namespace pyxtool
