// tempfile.cpp -- temporary files, and their removal on a signal.
//
// The registry is a list of slots that only grows: a slot is taken, filled
// with the temporary's path under the target directory and published before
// the file is created, and given back once the file is renamed or removed.
// The handler may run at any moment on any thread, so it takes no lock and
// allocates nothing; and creating a file changes no signal mask, so that a
// file costs no system call beyond its own.  A slot is published as
// "creating" before its file is made and "live" once the openat returned;
// the handler marks the process as dying (no slot is published after that),
// waits for every slot another thread is creating, and removes the file of
// every live slot -- and of the one its own thread was creating, whose openat
// is either done or never to come -- walking from the target directory with
// O_NOFOLLOW, as the file was made.  Only the first handler to run cleans up;
// one on another thread meanwhile returns, so two never wait on each other.
// A slot's bytes can change under the handler's eyes only while it is reused,
// and the handler removes nothing but a name of the form ".pyx-PID-N.tmp".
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
    std::atomic<int> state{0};  // kFree, kBusy, kCreating, kLive
    TemporarySlot *next = nullptr;
    char *path = nullptr;  // "dir/sub" NUL ".pyx-PID-N.tmp" NUL
    std::size_t capacity = 0;
};

namespace {

constexpr int kFree = 0;
constexpr int kBusy = 1;      // taken, not published
constexpr int kCreating = 2;  // published, its openat in hand
constexpr int kLive = 3;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<TemporarySlot *> slots{nullptr};
std::atomic<bool> dying{false};
std::atomic<bool> cleaning{false};
std::atomic<int> rootFd{-1};
std::atomic<unsigned> serial{0};
std::atomic<long> processId{0};  // asked once: names carry it

// The slot this thread is creating a file for, read by a handler on this
// thread (initial-exec: a plain load, safe in a handler).
thread_local TemporarySlot *creatingHere __attribute__((tls_model("initial-exec"))) = nullptr;

sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// The slot this thread took last: most often free again, and nobody else's.
thread_local TemporarySlot *lastTaken = nullptr;

bool claim(TemporarySlot *s, std::size_t size) {
    int expected = kFree;
    return s->capacity >= size && s->state.load(std::memory_order_relaxed) == kFree &&
           s->state.compare_exchange_strong(expected, kBusy);
}

// Takes a free slot with room for size bytes, or a new one.  The list is
// read before a slot is claimed, so that threads do not fight over the
// cache lines of slots in use.
TemporarySlot *takeSlot(std::size_t size) {
    if (lastTaken != nullptr && claim(lastTaken, size)) {
        return lastTaken;
    }
    for (TemporarySlot *s = slots.load(); s != nullptr; s = s->next) {
        if (claim(s, size)) {
            return lastTaken = s;
        }
    }
    auto *s = new TemporarySlot;
    s->state.store(kBusy);
    s->capacity = size < 256 ? 256 : size;
    s->path = new char[s->capacity];
    s->next = slots.load();
    while (!slots.compare_exchange_weak(s->next, s)) {
    }
    return lastTaken = s;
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
    if (cleaning.exchange(true)) {
        return;  // another thread cleans up and ends the process
    }
    const int saved = errno;
    wipeProgressLine();
    dying.store(true);
    const int root = rootFd.load();
    for (TemporarySlot *s = slots.load(); s != nullptr; s = s->next) {
        int state = s->state.load();
        while (state == kCreating && s != creatingHere) {
            state = s->state.load();  // another thread's openat is in hand
        }
        if (root >= 0 && (state == kLive || state == kCreating)) {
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
    processId.store(static_cast<long>(::getpid()));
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

PendingFile PendingFile::create(int root, std::vector<std::string> where, int dir,
                                std::optional<mode_t> mode) {
    std::string joined;
    for (const std::string &part : where) {
        joined += (joined.empty() ? "" : "/") + part;
    }
    if (processId.load() == 0) {
        processId.store(static_cast<long>(::getpid()));
    }
    // The kernel masks the mode by the umask, as finish() used to.
    const mode_t bits = mode ? *mode & 0777 : 0666;
    PendingFile pending;
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            ".pyx-" + std::to_string(processId.load()) + "-" + std::to_string(serial++) + ".tmp";
        TemporarySlot *slot = takeSlot(joined.size() + name.size() + 2);
        std::memcpy(slot->path, joined.c_str(), joined.size() + 1);
        std::memcpy(slot->path + joined.size() + 1, name.c_str(), name.size() + 1);
        // Published before dying is asked: a handler either waits for this
        // openat or this thread sees it dying and makes nothing.
        creatingHere = slot;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot->state.store(kCreating);
        if (dying.load()) {
            slot->state.store(kBusy);
            creatingHere = nullptr;
            giveBack(slot);
            error = EINTR;
            break;
        }
        const int fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        error = errno;
        slot->state.store(fd >= 0 ? kLive : kBusy);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        creatingHere = nullptr;
        if (fd >= 0) {
            pending.root_ = root;
            pending.where_ = std::move(where);
            pending.name_ = name;
            pending.file_.reset(fd);
            pending.slot_ = slot;
            break;
        }
        giveBack(slot);
        if (error != EEXIST) {
            break;
        }
    }
    errno = error;
    return pending;
}

PendingFile::PendingFile(PendingFile &&other) noexcept
    : root_(other.root_),
      where_(std::move(other.where_)),
      name_(std::exchange(other.name_, std::string())),
      file_(std::move(other.file_)),
      slot_(std::exchange(other.slot_, nullptr)) {}

PendingFile &PendingFile::operator=(PendingFile &&other) noexcept {
    if (this != &other) {
        discard();
        root_ = other.root_;
        where_ = std::move(other.where_);
        name_ = std::exchange(other.name_, std::string());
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

bool PendingFile::finish(std::optional<struct timespec> time) {
    if (time) {
        const struct timespec times[2] = {*time, *time};
        ::futimens(file_.get(), times);
    }
    return ::close(file_.release()) == 0;
}

int PendingFile::commit(int fromDir, int toDir, const std::string &leaf, bool replace) {
    Fd opened;
    if (fromDir < 0) {
        opened = openWhere(root_, where_);
        fromDir = opened.get();
        if (fromDir < 0) {
            return -1;
        }
    }
    int rc = -1;
    if (replace) {
        rc = ::renameat(fromDir, name_.c_str(), toDir, leaf.c_str());
    } else {
#ifdef RENAME_NOREPLACE
        rc = ::renameat2(fromDir, name_.c_str(), toDir, leaf.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno != EINVAL && errno != ENOSYS) {
            return -1;
        }
#endif
        if (rc != 0) {
            // A hard link fails when the name exists; the temporary name then goes.
            rc = ::linkat(fromDir, name_.c_str(), toDir, leaf.c_str(), 0);
            if (rc == 0) {
                ::unlinkat(fromDir, name_.c_str(), 0);
            }
        }
    }
    if (rc == 0) {
        giveBack(std::exchange(slot_, nullptr));
        name_.clear();
        file_.reset(-1);
    }
    return rc;
}

void PendingFile::discard(int fromDir) {
    if (name_.empty()) {
        return;
    }
    const int error = errno;
    file_.reset(-1);
    Fd opened;
    if (fromDir < 0) {
        opened = openWhere(root_, where_);
        fromDir = opened.get();
    }
    if (fromDir >= 0) {
        ::unlinkat(fromDir, name_.c_str(), 0);
    }
    giveBack(std::exchange(slot_, nullptr));
    name_.clear();
    errno = error;
}

}  // namespace pyxtool
