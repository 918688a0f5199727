/* failing_stream.cpp -- the fopencookie stream of failing_stream.h. */
#include "support/failing_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pyxtest {

// The object itself is the cookie, so the stream keeps a raw pointer to it and both callbacks work
// on its members. Leaving the write and close callbacks null makes this a read-only stream whose
// fclose runs no code of the class.
FailingStream::FailingStream(std::string bytes, std::size_t failAt, bool failOnce)
    : bytes_(std::move(bytes)), failAt_(failAt), failOnce_(failOnce) {
    cookie_io_functions_t functions{};
    functions.read = &FailingStream::read;
    functions.seek = &FailingStream::seek;
    stream_ = fopencookie(this, "rb", functions);
    if (stream_ == nullptr) {
        throw std::runtime_error("fopencookie failed");
    }
    std::setvbuf(stream_, nullptr, _IONBF, 0);
}

FailingStream::~FailingStream() { std::fclose(stream_); }

ssize_t FailingStream::read(void *cookie, char *buffer, std::size_t size) {
    auto *self = static_cast<FailingStream *>(cookie);
    ++self->attempts_;
    // A failed attempt leaves the position alone, so a retry meets the same test; only failOnce
    // lets it through.
    if (self->position_ == self->failAt_ && !(self->failOnce_ && self->failed_)) {
        self->failed_ = true;
        return -1;
    }
    // The inner min stops the subtraction from wrapping when a seek has moved beyond the bytes.
    std::size_t n =
        std::min(size, self->bytes_.size() - std::min(self->position_, self->bytes_.size()));
    // Stopping short of failAt makes the next attempt land exactly on it. With 10 bytes and failAt
    // 4, a read of 8 delivers 4 and the next one fails.
    if (self->failAt_ > self->position_) {
        n = std::min(n, self->failAt_ - self->position_);
    }
    if (n > 0) { /* a position beyond the bytes delivers nothing */
        std::memcpy(buffer, self->bytes_.data() + self->position_, n);
        self->position_ += n;
    }
    return static_cast<ssize_t>(n);
}

int FailingStream::seek(void *cookie, off64_t *offset, int whence) {
    auto *self = static_cast<FailingStream *>(cookie);
    off64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<off64_t>(self->position_);
    } else if (whence == SEEK_END) {
        base = static_cast<off64_t>(self->bytes_.size());
    }
    // Testing before adding refuses a target below 0 and leaves *offset and the position
    // untouched: from position 3, -4 fails and -3 rewinds.
    if (*offset < -base) {
        return -1;
    }
    *offset += base;
    self->position_ = static_cast<std::size_t>(*offset);
    return 0;
}

}  // namespace pyxtest
