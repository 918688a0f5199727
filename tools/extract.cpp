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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "commands.hpp"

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
int moveIntoPlace(int dir, const char *from, const char *to, bool overwrite) {
    if (overwrite) {
        return ::renameat(dir, from, dir, to);
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
#endif
    // A hard link fails when the name exists; the temporary name then goes.
    if (::linkat(dir, from, dir, to, 0) != 0) {
        return -1;
    }
    ::unlinkat(dir, from, 0);
    return 0;
}

struct PendingDirectory {
    std::vector<std::string> parts;
    pyx::Entry entry;
};

class Extractor {
   public:
    Extractor(pyx::Archive &archive, const Options &options, int root, Progress &progress)
        : archive_(archive), options_(options), root_(root), progress_(progress) {}

    // "" when the entry was written, else why not.
    std::string extract(const pyx::Entry &entry) {
        std::string why;
        const std::optional<std::vector<std::string>> parts = safeComponents(entry, &why);
        if (!parts) {
            return "refused: " + why;
        }
        const std::uint32_t type = entry.unix_mode() & kTypeMask;
        if (type == kTypeSymlink) {
            return "refused: symbolic links are not extracted";
        }
        if (entry.is_directory() || type == kTypeDirectory) {
            return parts->empty() ? "" : makeDirectory(*parts, entry);
        }
        if (parts->empty()) {
            return "refused: the name has nothing to write";
        }
        if (type != 0 && type != kTypeRegular) {
            return "refused: special files (devices, FIFOs, sockets) are not extracted";
        }
        const std::string unsupported = unsupportedReason(entry);
        if (!unsupported.empty()) {
            return "not extracted: " + unsupported;
        }
        return writeFile(*parts, entry);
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

    std::string writeFile(const std::vector<std::string> &parts, const pyx::Entry &entry) {
        std::string why;
        Fd dir = openDirectories(root_, parts, parts.size() - 1, true, &why);
        if (dir.get() < 0) {
            return why;
        }
        const std::string &leaf = parts.back();
        struct stat st;
        if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                return "not extracted: a directory stands at " + join(parts, parts.size());
            }
            if (!options_.overwrite) {
                return kExists;
            }
        }

        std::string temp;
        Fd file;
        for (int attempt = 0; file.get() < 0; ++attempt) {
            temp = ".pyx-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++) + ".tmp";
            file.reset(::openat(dir.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (file.get() < 0 && (errno != EEXIST || attempt > 100)) {
                return failure("cannot create a file in " +
                               (parts.size() > 1 ? join(parts, parts.size() - 1)
                                                 : std::string("the target directory")));
            }
        }
        const int fd = file.get();
        const auto discard = [&] {
            file.reset(-1);
            ::unlinkat(dir.get(), temp.c_str(), 0);
        };

        const std::string damage =
            readEntry(archive_, entry, progress_, true, [fd](const char *data, std::size_t size) {
                while (size > 0) {
                    const ssize_t put = ::write(fd, data, size);
                    if (put < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        return failure("cannot write");
                    }
                    data += put;
                    size -= static_cast<std::size_t>(put);
                }
                return std::string();
            });
        if (!damage.empty()) {
            discard();
            return damage;
        }
        if (const std::optional<mode_t> mode = permissions(entry)) {
            ::fchmod(fd, *mode);
        }
        setTimes(fd, entry);
        if (::close(file.release()) != 0) {
            const std::string why2 = failure("cannot write");
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return why2;
        }
        if (moveIntoPlace(dir.get(), temp.c_str(), leaf.c_str(), options_.overwrite) != 0) {
            const std::string why2 =
                errno == EEXIST ? std::string(kExists)
                                : failure("cannot put " + join(parts, parts.size()) + " in place");
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return why2;
        }
        return "";
    }

    pyx::Archive &archive_;
    const Options &options_;
    int root_;
    Progress &progress_;
    std::vector<PendingDirectory> pending_;
    unsigned serial_ = 0;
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
    Extractor extractor(*archive, options, root.get(), progress);
    std::vector<bool> used(options.names.size(), false);
    std::vector<std::string> seen;
    try {
        for (const pyx::Entry &entry : *archive) {
            seen.push_back(shownName(entry));
            if (!selected(utf8Name(entry), options.names, used, options.caseSensitive)) {
                continue;
            }
            const std::string why = extractor.extract(entry);
            if (!why.empty()) {
                progress.clear();
                complain(options.archive, seen.back(), why);
                status = kDamaged;
            }
        }
    } catch (const pyx::Error &error) {
        progress.clear();
        complain(options.archive, "", walkFailure(seen, error));
        status = kDamaged;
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
