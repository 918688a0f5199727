// progress.hpp -- the progress line of test, cat and extract: on standard
// error, only when it is a terminal, at most ten times a second.  It counts
// uncompressed bytes (what the entries hold, as the user sees them), shows the
// entry at hand, and is wiped when the work is done or other output comes.
#ifndef PYX_TOOL_PROGRESS_HPP
#define PYX_TOOL_PROGRESS_HPP

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace pyxtool {

// Threads may add to it at once; pause() wipes the line and keeps it wiped
// while the caller prints.  Workers read it for every entry: it keeps to
// cache lines of its own, away from what the caller writes beside it.
class alignas(64) Progress {
   public:
    // label and the names given to current() are raw: escaped when drawn.
    // total 0: unknown, only the amount done and the rate are shown.
    Progress(std::string label, std::uint64_t total, bool enabled);
    // Whether a progress line can show at all (standard error is a
    // terminal): the total costs a walk of the directory, so is had only then.
    static bool canShow();
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Uncompressed bytes done.
    void add(std::uint64_t bytes);
    // The entry now at hand.
    void current(const std::string &name);
    void clear();
    // Wipes the line; no thread draws it again until the lock given goes.
    [[nodiscard]] std::unique_lock<std::mutex> pause();

   private:
    void draw(std::chrono::steady_clock::time_point now);
    void wipe();

    std::mutex mutex_;
    std::string label_;
    std::string name_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Wipes a progress line that stands on the terminal; safe in a signal's
// handler.  A progress line that can show also wipes itself on SIGINT,
// SIGTERM and SIGHUP when no other handler of them is installed.
void wipeProgressLine() noexcept;

}  // namespace pyxtool

#endif  // PYX_TOOL_PROGRESS_HPP
