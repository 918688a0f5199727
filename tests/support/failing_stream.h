/* failing_stream.h -- a stdio stream (glibc fopencookie) over bytes in memory
 * that raises its error indicator on demand.  Real files can end early but
 * cannot fail, and the field readers and the read path must tell the two
 * apart.
 *
 * The stream is unbuffered, so every one-byte fread of the library reaches the
 * cookie as its own read attempt, and attempts() counts them.  It seeks like a
 * file (to any position at or after 0), so the library's positioned reads
 * work on it too. */
#ifndef PYX_TEST_FAILING_STREAM_H
#define PYX_TEST_FAILING_STREAM_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace pyxtest {

class FailingStream {
   public:
    static constexpr std::size_t never = static_cast<std::size_t>(-1);

    /* Delivers `bytes`; a read attempt at position `failAt` fails, raising
     * the error indicator.  With `failOnce`, only the first such attempt
     * fails, and later reads deliver the rest; otherwise all of them fail.
     * Past the end of `bytes` the stream simply ends. */
    explicit FailingStream(std::string bytes, std::size_t failAt = never, bool failOnce = false);
    ~FailingStream();
    FailingStream(const FailingStream &) = delete;
    FailingStream &operator=(const FailingStream &) = delete;

    std::FILE *get() const { return stream_; }
    /* Read attempts that reached the cookie, failed ones included. */
    std::size_t attempts() const { return attempts_; }
    /* The stream's position: bytes delivered so far, unless it was moved. */
    std::size_t position() const { return position_; }

   private:
    static ssize_t read(void *cookie, char *buffer, std::size_t size);
    static int seek(void *cookie, off64_t *offset, int whence);

    std::string bytes_;
    std::size_t failAt_;
    bool failOnce_;
    bool failed_ = false;
    std::size_t position_ = 0;
    std::size_t attempts_ = 0;
    std::FILE *stream_ = nullptr;
};

}  // namespace pyxtest

#endif /* PYX_TEST_FAILING_STREAM_H */
