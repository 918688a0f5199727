// commands.hpp -- what the subcommands share: the progress line, reading an
// entry whole with every sign of damage caught, and the walk's failure message.
#ifndef PYX_TOOL_COMMANDS_HPP
#define PYX_TOOL_COMMANDS_HPP

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tool.hpp"

namespace pyxtool {

// A progress line on standard error, drawn only when it is a terminal and at
// most ten times a second; clear() wipes it before other output.  Threads may
// add to it at once; pause() wipes it and keeps it wiped while the caller
// prints.
class Progress {
   public:
    // total 0: unknown, only the amount done and the rate are shown.
    Progress(std::string label, double total, bool enabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void add(double amount);
    void clear();
    // Wipes the line; no thread draws it again until the lock given goes.
    [[nodiscard]] std::unique_lock<std::mutex> pause();

   private:
    void wipe();

    std::mutex mutex_;
    std::string label_;
    double total_;
    double done_ = 0;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// The size of the file at path in bytes, 0 when it cannot be told.
double fileSize(const std::string &path);

// Receives the entry's bytes; returns "" to go on, or why it cannot (and the
// read stops).
using Sink = std::function<std::string(const char *data, std::size_t size)>;

// Opens the archive's current entry (entry) and reads it whole into sink.
// Returns "" when the entry is sound: its data came out to its recorded size
// and its CRC-32 matched.  Otherwise the damage in words: the local header, a
// failed read, damaged deflate data, data ending early, a CRC mismatch, or
// the sink's own failure.  Progress counts archive bytes when countArchiveBytes.
std::string readEntry(pyx::Archive &archive, const pyx::Entry &entry, Progress &progress,
                      bool countArchiveBytes, const Sink &sink);

// "the central directory is damaged after entry NAME: words".
std::string walkFailure(const std::vector<std::string> &seen, const pyx::Error &error);

}  // namespace pyxtool

#endif  // PYX_TOOL_COMMANDS_HPP
