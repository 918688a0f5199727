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
        kSound,        // its data came out to its recorded size and its CRC-32 matched
        kDamaged,      // refused by an integrity check, a failed read, damaged data, the CRC
        kUnsupported,  // an encryption or a method the library does not decode
        kPassword,     // encrypted, and no password or a wrong one (password.hpp)
        kSinkFailed,   // the sink said why it could not go on
        kStopped,      // stop was set
    } kind = kSound;
    std::string words;  // why, for all but kSound
};

// Opens a reader on the entry and reads it whole into sink; progress counts
// its uncompressed bytes.  With stop, gives up once it is set.  Safe on any
// number of threads at once for one archive.
ReadOutcome readEntry(const OpenArchive &open, const pyx::Entry &entry, Progress &progress,
                      const Sink &sink, const std::atomic<bool> *stop = nullptr);

// The exit status an entry's outcome calls for (kAllWell when sound).
int statusOf(const ReadOutcome &outcome);

// A library code met opening or reading an entry, in words a user can act on.
std::string entryFault(const pyx::Entry &entry, const std::error_code &ec);

// For list and test with several operands, once one cannot be opened: a line
// saying that every operand is an archive and entries are named with -i.
void hintAtIncludes(const Options &options);

// "stopped after entry NAME: words", for a walk that could not go on (the
// directory itself is checked whole when the archive opens; what is left is
// memory running out).  last: the last entry's name, "" for none.
std::string walkFailure(const std::string &last, const pyx::Error &error);

// The reader flags for test and extract: a large BZip2 entry decodes on
// several threads, unless -j 1 asked for one.
std::uint32_t readerFlagsFor(const Options &options);

// How many workers to start beside the reporting thread for -j jobs: none for
// one job, and never more than the archive has entries.
unsigned workersFor(unsigned jobs, const pyx::Archive &archive);

}  // namespace pyxtool

#endif  // PYX_TOOL_COMMANDS_HPP
