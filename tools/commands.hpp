// commands.hpp -- what the commands share: reading an entry whole with every
// sign of damage caught, and the walk's failure message.
#ifndef PYX_TOOL_COMMANDS_HPP
#define PYX_TOOL_COMMANDS_HPP

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "progress.hpp"
#include "tool.hpp"

namespace pyxtool {

// Receives the entry's bytes; returns "" to go on, or why it cannot (and the
// read stops).
using Sink = std::function<std::string(const char *data, std::size_t size)>;

// How reading an entry whole ended.
struct ReadOutcome {
    enum Kind {
        kSound,       // its data came out to its recorded size and its CRC-32 matched
        kDamaged,     // the local header, a failed read, deflate data, a short end, the CRC
        kSinkFailed,  // the sink said why it could not go on
        kStopped,     // stop was set
    } kind = kSound;
    std::string words;  // why, for all but kSound
};

// Opens the archive's current entry and reads it whole into sink;
// progress counts its uncompressed bytes.  With stop, gives up once it is set.
ReadOutcome readEntry(pyx::Archive &archive, Progress &progress, const Sink &sink,
                      const std::atomic<bool> *stop = nullptr);

// For list and test with several operands, once one cannot be opened: a line
// saying that every operand is an archive and entries are named with -i.
void hintAtIncludes(const Options &options);

// "the central directory is damaged after entry NAME: words".
std::string walkFailure(const std::vector<std::string> &seen, const pyx::Error &error);

// How many workers to start beside the reporting thread for -j jobs: none for
// one job, and never more than the archive has entries, as far as its end
// record tells.
unsigned workersFor(unsigned jobs, const pyx::Archive &archive);

}  // namespace pyxtool

#endif  // PYX_TOOL_COMMANDS_HPP
