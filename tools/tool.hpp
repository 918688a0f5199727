// tool.hpp -- what the pyx command-line tool's files share: exit statuses,
// the options of the subcommands, names made fit for display and for the file
// system, and the diagnosis of an archive that will not open.  The tool uses
// the public interface only (pyx.hpp over pyx.h).
#ifndef PYX_TOOL_HPP
#define PYX_TOOL_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyx.hpp"

namespace pyxtool {

// Exit statuses, as documented in `pyx --help` and the README.
enum Status : int {
    kAllWell = 0,
    kDamaged = 1,     // some entry damaged, unsupported or refused
    kUsage = 2,       // the command line is wrong
    kCannotOpen = 3,  // the archive cannot be opened
};

struct Options {
    std::string archive;
    std::vector<std::string> names;  // cat: entries to print; extract: entries to write
    std::string directory = ".";     // extract -d
    bool json = false;               // list --json
    bool caseSensitive = false;      // --case
    bool overwrite = false;          // extract --overwrite
    unsigned jobs = 1;               // test, extract -j: threads reading entries
};

// The most threads -j takes.
constexpr unsigned kMostJobs = 256;

// The number of cores this process may run on (at least 1, at most kMostJobs).
unsigned coresAvailable();

// How many workers to start beside the reporting thread for -j jobs: none for
// one job, and never more than the archive has entries, as far as its end
// record tells.
unsigned workersFor(unsigned jobs, const pyx::Archive &archive);

int runList(const Options &options);
int runTest(const Options &options);
int runCat(const Options &options);
int runExtract(const Options &options);

// ---- Messages (report.cpp) ---------------------------------------------------

// One line on standard error: "pyx: ARCHIVE: ENTRY: message" (ENTRY optional).
void complain(const std::string &archive, const std::string &entry, const std::string &message);

// Opens the archive, or explains on standard error why it cannot be opened
// (no such file, no end record, ZIP64, spanning disks, damage) and gives no value.
std::optional<pyx::Archive> openArchive(const std::string &path);

// ---- Names (names.cpp) ---------------------------------------------------------

// CP437 bytes as UTF-8: ASCII stays, 0x80-0xFF map to their DOS characters.
std::string cp437ToUtf8(std::string_view bytes);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates, or code
// points past U+10FFFF).
bool isUtf8(std::string_view bytes);

// The entry's name as UTF-8: as stored when its UTF-8 flag is set, else
// translated from CP437.  Invalid UTF-8 is passed through unchanged.
std::string utf8Name(const pyx::Entry &entry);

// Text made safe to print on a terminal: control characters become \xNN (but
// newlines, CR LF and tabs when keepLines), invalid UTF-8 bytes become U+FFFD.
std::string printable(std::string_view utf8, bool keepLines = false);

// The entry's name for messages and listings.
std::string shownName(const pyx::Entry &entry);

// Text that has no character set flag (the archive comment): as it is when it
// is valid UTF-8, else translated from CP437.
std::string textAsUtf8(std::string_view bytes);

// Splits an entry's name into the path components to create under the target
// directory, or returns no value and says why it is refused (absolute, drive
// letter, "..", backslash, zero byte, invalid UTF-8, empty).  A name such as
// "./" gives no components: it is the target directory itself.
std::optional<std::vector<std::string>> safeComponents(const pyx::Entry &entry, std::string *why);

// ---- Entry facts (names.cpp) -------------------------------------------------------

// "Stored", "Deflated", "BZip2", ... or "method N" for a number with no name.
std::string methodName(std::uint32_t method);

// Why pyx cannot read the entry's data, in words a user can act on, or ""
// when it can: encryption, a method other than stored and deflated, ZIP64 sizes.
std::string unsupportedReason(const pyx::Entry &entry);

// "2024-05-01T12:30:10", or "invalid" for fields out of range.
std::string isoTime(const pyx::DateTime &time);

}  // namespace pyxtool

#endif  // PYX_TOOL_HPP
