// tempfile.hpp -- the one way the tool creates a file: under a temporary
// name (".pyx-PID-N.tmp") in the directory where it belongs, put in place by
// a rename only once it is complete, removed otherwise.  Every temporary file
// in flight is known to a registry that the handler of SIGINT, SIGTERM and
// SIGHUP empties before the process dies of the signal, so an interrupted
// extraction leaves none behind.
#ifndef PYX_TOOL_TEMPFILE_HPP
#define PYX_TOOL_TEMPFILE_HPP

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tool.hpp"

namespace pyxtool {

// Installs handlers of SIGINT, SIGTERM and SIGHUP (those not ignored when the
// tool started) that remove every temporary file in flight under root, then
// end the process by the same signal, with its default action.  root must
// stay open as long as temporary files are made.
void removeTemporariesOnSignals(int root);

struct TemporarySlot;

class PendingFile {
   public:
    PendingFile() = default;
    // Creates a new temporary file in dir, which is root's subdirectory
    // `where` (components, as opened); an empty PendingFile, errno set, when
    // none can be made.
    static PendingFile create(int root, std::vector<std::string> where, int dir);

    PendingFile(PendingFile &&other) noexcept;
    PendingFile &operator=(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile() { discard(); }

    explicit operator bool() const { return !name_.empty(); }
    const std::vector<std::string> &where() const { return where_; }

    // Writes all of data; "" or why not.
    std::string write(const char *data, std::size_t size);

    // Gives the file its mode (masked by the umask; with no mode, 0666 masked)
    // and its time, and closes it; false (errno set) when closing fails.
    bool finish(std::optional<mode_t> mode, std::optional<struct timespec> time);

    // Moves the finished file to leaf in toDir, replacing what stands there
    // when replace, else never over an existing name (even one that appeared
    // while the file was written).  0, or -1 with errno set.
    int commit(int toDir, const std::string &leaf, bool replace);

    // Removes the temporary file; the destructor does it too.
    void discard();

   private:
    int root_ = -1;
    std::vector<std::string> where_;
    std::string name_;
    Fd dir_;   // while the file is written
    Fd file_;  // until finish()
    TemporarySlot *slot_ = nullptr;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_TEMPFILE_HPP
