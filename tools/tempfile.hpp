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
    // `where` (components, as opened), with the permission bits mode (masked
    // by the umask; with no mode, 0666 masked); an empty PendingFile, errno
    // set, when none can be made.  dir is only used here: the caller keeps it.
    static PendingFile create(int root, std::vector<std::string> where, int dir,
                              std::optional<mode_t> mode = std::nullopt);

    PendingFile(PendingFile &&other) noexcept;
    PendingFile &operator=(PendingFile &&other) noexcept;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile() { discard(); }

    explicit operator bool() const { return !name_.empty(); }
    const std::vector<std::string> &where() const { return where_; }

    // Writes all of data; "" or why not.
    std::string write(const char *data, std::size_t size);

    // Gives the file its time and closes it; false (errno set) when closing
    // fails.  Its mode was given when it was made.
    bool finish(std::optional<struct timespec> time);

    // Moves the finished file to leaf in toDir, replacing what stands there
    // when replace, else never over an existing name (even one that appeared
    // while the file was written).  fromDir is the file's own directory where
    // the caller holds it open, else -1 (it is opened again from the root).
    // 0, or -1 with errno set.
    int commit(int fromDir, int toDir, const std::string &leaf, bool replace);

    // Removes the temporary file (fromDir as for commit); the destructor does
    // it too, opening the directory again.
    void discard(int fromDir = -1);

   private:
    int root_ = -1;
    std::vector<std::string> where_;
    std::string name_;
    Fd file_;  // until finish()
    TemporarySlot *slot_ = nullptr;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_TEMPFILE_HPP
