// stream.hpp -- archives that are not regular files, archives cut short, and
// bytes before an archive.
//
// A pipe, a FIFO, standard input (`-`) or a process substitution is spooled
// to a temporary file that has no name from the moment it is made (so it
// goes on every exit, signals and crashes included), and then read as a
// file: every command gives the results it gives on the file.  Streaming
// through the library's forward reader would give the same bytes and
// verdicts for test, cat and extract, but not the facts only the central
// directory holds (comments, Unix modes, the directory's order and which
// entries it leaves out), which list shows and extract restores; one road
// for all keeps the results equal.
//
// --salvage walks the local headers from the start (the library's forward
// reader over the file): every entry whose data is whole and checks out is
// kept, in a new archive with a directory made from the local headers, on
// which the command then runs as usual; an entry that is damaged is left out
// and named; the first entry that runs past the end is named as cut off, with
// everything after it.  Unix modes and comments live in the directory only:
// kept entries have neither.
#ifndef PYX_TOOL_STREAM_HPP
#define PYX_TOOL_STREAM_HPP

#include <string>

#include "tool.hpp"

namespace pyxtool {

// --salvage, as given on the command line.
bool &salvageAsked();

// 1 when a salvage left something out (an entry cut off or damaged, or no
// directory to check against), else 0: the least exit status of the command.
int salvageStatus();
// A command's exit status, raised to salvageStatus() once the command is done.
inline int withSalvage(int status) {
    const int salvaged = salvageStatus();
    return status > salvaged ? status : salvaged;
}

// Whether path names standard input ("-") or a file that is not a regular
// one but is read as a stream (a FIFO, a pipe, a socket behind /dev/fd).
bool isStream(const std::string &path);

// Opens a stream path: spooled, then opened as openArchive opens a file.
std::optional<OpenArchive> openStream(const std::string &path);

// After a file is open (or failed to open with `code`): the salvage when it
// was asked and is needed, else the archive as opened, with the warnings on
// bytes before it.  fd is the file's descriptor.
std::optional<OpenArchive> finishOpen(const std::string &path, Fd fd, pyx::Archive archive,
                                      std::error_code code);

}  // namespace pyxtool

#endif  // PYX_TOOL_STREAM_HPP
