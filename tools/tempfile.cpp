// tempfile.cpp -- temporary files, and their removal on a signal.
//
// The registry is a list of slots that only grows: a slot is taken, filled
// with the temporary's path under the target directory and published before
// the file is created, and given back once the file is renamed or removed.
// The handler may run at any moment on any thread, so it takes no lock and
// allocates nothing.  A thread publishes a slot and creates its file with the
// signals blocked, and counts itself meanwhile; the handler marks the process
// as dying (no file is made after that), waits for the creations other
// threads have in hand (each a single openat), and removes the file of every published slot by
// walking from the target directory with O_NOFOLLOW, as the file was made.  A slot's bytes can
// change under the handler's eyes only while it is reused, and the handler removes nothing but a
// name of the form ".pyx-PID-N.tmp".
#include "tempfile.hpp"

#include "progress.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pyxtool {

struct TemporarySlot {
    std::atomic<int> state{0};  // kFree, kBusy, kLive
    TemporarySlot *next = nullptr;
    char *path = nullptr;  // "dir/sub" NUL ".pyx-PID-N.tmp" NUL
    std::size_t capacity = 0;
};

namespace {

constexpr int kFree = 0;
constexpr int kBusy = 1;
constexpr int kLive = 2;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<TemporarySlot *> slots{nullptr};
std::atomic<bool> dying{false};
std::atomic<int> creating{0};  // workers between publishing a slot and creating its file
std::atomic<int> rootFd{-1};
std::atomic<unsigned> serial{0};

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Takes a free slot with room for size bytes, or a new one.
TemporarySlot *takeSlot(std::size_t size) {
    for (TemporarySlot *s = slots.load(); s != nullptr; s = s->next) {
        int expected = kFree;
        if (s->capacity >= size && s->state.compare_exchange_strong(expected, kBusy)) {
            return s;
        }
    }
    auto *s = new TemporarySlot;
    s->state.store(kBusy);
    s->capacity = size < 256 ? 256 : size;
    s->path = new char[s->capacity];
    s->next = slots.load();
    while (!slots.compare_exchange_weak(s->next, s)) {
    }
    return s;
}

void giveBack(TemporarySlot *slot) {
    if (slot != nullptr) {
        slot->state.store(kFree);
    }
}

bool temporaryName(const char *name) {
    const std::size_t n = std::strlen(name);
    return n > 9 && std::strncmp(name, ".pyx-", 5) == 0 && std::strcmp(name + n - 4, ".tmp") == 0 &&
           std::strchr(name, '/') == nullptr;
}

// Async-signal-safe: removes the temporary a slot names.
void removeSlotFile(int root, const char *path) {
    const char *name = path + std::strlen(path) + 1;
    if (!temporaryName(name)) {
        return;
    }
    int dir = ::dup(root);
    char part[256];
    for (const char *p = path; dir >= 0 && *p != '\0';) {
        const char *slash = std::strchr(p, '/');
        const std::size_t n =
            slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
        if (n >= sizeof part) {
            ::close(dir);
            return;
        }
        std::memcpy(part, p, n);
        part[n] = '\0';
        const int next = ::openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        p += n;
        if (*p == '/') {
            ++p;
        }
    }
    if (dir >= 0) {
        ::unlinkat(dir, name, 0);
        ::close(dir);
    }
}

void onSignal(int sig) {
    const int saved = errno;
    wipeProgressLine();
    dying.store(true);
    while (creating.load() != 0) {
        // A worker is between publishing its slot and creating the file.
    }
    const int root = rootFd.load();
    for (TemporarySlot *s = slots.load(); s != nullptr; s = s->next) {
        if (root >= 0 && s->state.load() == kLive) {
            removeSlotFile(root, s->path);
        }
    }
    // The signal is blocked until the handler returns; then it ends the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
    errno = saved;
}

// Opens the directory root/where without following links.
Fd openWhere(int root, const std::vector<std::string> &where) {
    Fd dir(::dup(root));
    for (const std::string &part : where) {
        if (dir.get() < 0) {
            break;
        }
        dir.reset(
            ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return dir;
}

}  // namespace

void removeTemporariesOnSignals(int root) {
    rootFd.store(root);
    for (const int sig : kSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue;  // `nohup pyx ...` and the like keep their signals ignored
        }
        struct sigaction action {};
        action.sa_handler = onSignal;
        action.sa_mask = cleanupSignals();  // one cleanup at a time
        ::sigaction(sig, &action, nullptr);
    }
}

PendingFile PendingFile::create(int root, std::vector<std::string> where, int dir) {
    std::string joined;
    for (const std::string &part : where) {
        joined += (joined.empty() ? "" : "/") + part;
    }
    // The signals wait while the slot is published and the file made: the
    // handler, on this thread or another, sees either both or neither.
    const sigset_t set = cleanupSignals();
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
    ++creating;
    PendingFile pending;
    for (int attempt = 0; attempt < 100 && !dying.load(); ++attempt) {
        const std::string name =
            ".pyx-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
        TemporarySlot *slot = takeSlot(joined.size() + name.size() + 2);
        std::memcpy(slot->path, joined.c_str(), joined.size() + 1);
        std::memcpy(slot->path + joined.size() + 1, name.c_str(), name.size() + 1);
        slot->state.store(kLive);
        // Readable by the owner only until finish() gives the mode.
        const int fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pending.root_ = root;
            pending.where_ = std::move(where);
            pending.name_ = name;
            pending.dir_.reset(::dup(dir));
            pending.file_.reset(fd);
            pending.slot_ = slot;
            break;
        }
        const int error = errno;
        giveBack(slot);
        errno = error;
        if (error != EEXIST) {
            break;
        }
    }
    const int error = errno;
    --creating;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!pending && dying.load()) {
        errno = EINTR;
    } else {
        errno = error;
    }
    return pending;
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : root_(other.root_),
      where_(std::move(other.where_)),
      name_(std::exchange(other.name_, std::string())),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      slot_(std::exchange(other.slot_, nullptr)) {}

PendingFile &PendingFile::operator=(PendingFile &&other) noexcept {
    if (this != &other) {
        discard();
        root_ = other.root_;
        where_ = std::move(other.where_);
        name_ = std::exchange(other.name_, std::string());
        dir_ = std::move(other.dir_);
        file_ = std::move(other.file_);
        slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
}

std::string PendingFile::write(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(file_.get(), data, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("cannot write: ") + std::strerror(errno);
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return "";
}

bool PendingFile::finish(std::optional<mode_t> mode, std::optional<struct timespec> time) {
    ::fchmod(file_.get(), (mode ? *mode & 0777 : 0666) & ~processUmask());
    if (time) {
        const struct timespec times[2] = {*time, *time};
        ::futimens(file_.get(), times);
    }
    dir_.reset(-1);  // many files may wait; their directories are opened again
    return ::close(file_.release()) == 0;
}

int PendingFile::commit(int toDir, const std::string &leaf, bool replace) {
    Fd from = dir_.get() >= 0 ? Fd(::dup(dir_.get())) : openWhere(root_, where_);
    if (from.get() < 0) {
        return -1;
    }
    int rc = -1;
    if (replace) {
        rc = ::renameat(from.get(), name_.c_str(), toDir, leaf.c_str());
    } else {
#ifdef RENAME_NOREPLACE
        rc = ::renameat2(from.get(), name_.c_str(), toDir, leaf.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
#endif
        if (rc != 0) {
            // A hard link fails when the name exists; the temporary name then goes.
            rc = ::linkat(from.get(), name_.c_str(), toDir, leaf.c_str(), 0);
            if (rc == 0) {
                ::unlinkat(from.get(), name_.c_str(), 0);
            }
        }
    }
    if (rc == 0) {
        giveBack(std::exchange(slot_, nullptr));
        name_.clear();
        file_.reset(-1);
        dir_.reset(-1);
    }
    return rc;
}

void PendingFile::discard() {
    if (name_.empty()) {
        return;
    }
    const int error = errno;
    file_.reset(-1);
    Fd dir = dir_.get() >= 0 ? std::move(dir_) : openWhere(root_, where_);
    if (dir.get() >= 0) {
        ::unlinkat(dir.get(), name_.c_str(), 0);
    }
    giveBack(std::exchange(slot_, nullptr));
    name_.clear();
    errno = error;
}

}  // namespace pyxtool
