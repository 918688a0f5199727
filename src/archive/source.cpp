/* source.cpp -- the byte sources: a path, a descriptor, memory, callbacks.
 * Every read names its offset (pread, memcpy, read_at), so readers on many
 * threads share a source without a shared position.  A path is opened
 * without blocking and checked to be a regular file before anything is read:
 * a FIFO or a device would otherwise make open or read wait forever. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive.h"

namespace {

int64_t readFd(void *context, uint64_t offset, void *buffer, std::size_t size) {
    const auto *source = static_cast<const pyxlocal::ByteSource *>(context);
    auto *out = static_cast<unsigned char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) {
            break;
        }
        const ssize_t got =
            pread(source->fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break; /* the end of the file */
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

int64_t readMemory(void *context, uint64_t offset, void *buffer, std::size_t size) {
    const auto *source = static_cast<const pyxlocal::ByteSource *>(context);
    const uint64_t total = source->calls.size;
    if (offset >= total) {
        return 0;
    }
    const uint64_t left = total - offset;
    const std::size_t n = left < size ? static_cast<std::size_t>(left) : size;
    std::memcpy(buffer, source->memory + offset, n);
    return static_cast<int64_t>(n);
}

/* Sets up a regular file's descriptor as the source. */
int useFd(pyxlocal::ByteSource *source, int fd) {
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        return PYX_E_READ_FAILED;
    }
    if (!S_ISREG(facts.st_mode)) {
        return PYX_E_NOT_REGULAR_FILE;
    }
    source->calls.read_at = readFd;
    source->calls.context = source;
    source->calls.size = facts.st_size < 0 ? 0 : static_cast<uint64_t>(facts.st_size);
    return PYX_OK;
}

}  // namespace

namespace pyxlocal {

ByteSource::~ByteSource() {
    if (ownsFd && fd >= 0) {
        ::close(fd);
    }
    if (calls.close != nullptr) {
        calls.close(calls.context);
    }
    if (release != nullptr) {
        release(releaseContext);
    }
}

int sourceFromPath(ByteSource *source, const char *path) {
    /* O_NONBLOCK: opening a FIFO with no writer would wait; it is refused
     * below instead, as is every other file that is not regular. */
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return PYX_E_OPEN_FAILED;
    }
    source->fd = fd;
    source->ownsFd = true;
    return useFd(source, fd);
}

int sourceFromFd(ByteSource *source, int fd, bool closeFd) {
    source->fd = fd;
    source->ownsFd = closeFd && fd >= 0;
    if (fd < 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    return useFd(source, fd);
}

void sourceFromMemory(ByteSource *source, const void *data, std::size_t size,
                      void (*release)(void *context), void *context) {
    source->release = release;
    source->releaseContext = context;
    source->memory = static_cast<const unsigned char *>(data);
    source->calls.read_at = readMemory;
    source->calls.context = source;
    source->calls.size = size;
}

void sourceFromCallbacks(ByteSource *source, const pyx_source &calls) { source->calls = calls; }

int64_t readSome(const ByteSource &source, uint64_t offset, void *buffer, std::size_t size) {
    /* Nothing lies past the end: no source is asked for it. */
    if (size == 0 || offset >= source.calls.size) {
        return 0;
    }
    if (size > source.calls.size - offset) {
        size = static_cast<std::size_t>(source.calls.size - offset);
    }
    /* errno as the read leaves it is the failure's reason; a callback
     * that sets none leaves 0. */
    errno = 0;
    const int64_t got = source.calls.read_at(source.calls.context, offset, buffer, size);
    /* A callback claiming more than it was asked for is a failed read. */
    if (got < 0 || static_cast<uint64_t>(got) > size) {
        if (got >= 0) {
            errno = 0;
        }
        source.failed.store(true, std::memory_order_relaxed);
        return -1;
    }
    return got;
}

int readExact(const ByteSource &source, uint64_t offset, void *buffer, std::size_t size,
              int shortCode) {
    uint64_t end = 0;
    if (!addSize(offset, size, &end) || end > source.calls.size) {
        return shortCode;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const int64_t got = readSome(source, offset + done, out + done, size - done);
        if (got < 0) {
            return PYX_E_READ_FAILED;
        }
        if (got == 0) {
            return shortCode;
        }
        done += static_cast<std::size_t>(got);
    }
    return PYX_OK;
}

}  // namespace pyxlocal
