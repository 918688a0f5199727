// tool.hpp -- what the pyx command-line tool's files share: exit statuses,
// the options of the commands, outcomes, names made fit for display and for
// the file system, and opening an archive with a reason when it fails.  The
// tool uses the public interface only (pyx.hpp over pyx_archive.h).
#ifndef PYX_TOOL_HPP
#define PYX_TOOL_HPP

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyx.hpp"

namespace pyxtool {

// Exit statuses, as documented in `pyx --help`, pyx(1) and the README.  With
// several problems, in one archive or many, the status is the worst of
// theirs, which is the highest; so combining them is std::max (worse()).
enum Status : int {
    kAllWell = 0,
    kProblem = 1,         // an entry refused or not written, for another reason
    kUsage = 2,           // the command line is wrong
    kCannotOpen = 3,      // an archive cannot be opened
    kPassword = 4,        // an encrypted entry: no password, or a wrong one
    kNotOverwritten = 5,  // extract: a file exists already and stays
    kNoMatch = 6,         // a NAME or pattern selects nothing
    kUnsupported = 7,     // a method (or encryption) pyx does not read
    kDamaged = 8,         // an entry's data or records are damaged
};

// The worse of two statuses.
inline int worse(int a, int b) { return a > b ? a : b; }

// What extract does where a file of the entry's name exists already.
enum class Existing {
    kKeep,       // default: keeps it, and says so once (status 1)
    kSkip,       // -n: keeps it quietly
    kOverwrite,  // --overwrite: replaces it
    kUpdate,     // -u: replaces it when the entry is newer; creates missing files
    kFreshen,    // --freshen: replaces it when the entry is newer; creates nothing
};

struct Options {
    std::vector<std::string> archives;  // list, test: one or more; cat, extract: one
    std::vector<std::string> patterns;  // entries wanted: NAME operands, then -i
    std::vector<std::string> hexNames;  // --name-hex: stored name bytes (decoded)
    std::vector<std::string> excludes;  // -x
    bool ignoreCase = false;            // -C
    std::string nameEncoding;           // -O: names not marked UTF-8 (empty: CP437)
    std::string directory = ".";        // extract -d
    bool json = false;                  // list, test --json
    bool verbose = false;               // list -v
    bool human = false;                 // list -h
    bool quiet = false;                 // test, extract -q
    bool silent = false;                // test, extract -qq: problems only, no summary
    bool junkPaths = false;             // extract --junk-paths
    bool symlinks = false;              // extract --symlinks
    Existing existing = Existing::kKeep;
    unsigned jobs = 1;       // test, extract -j: threads reading entries
    bool jobsGiven = false;  // -j was on the command line, not the default
    // test, cat, extract --memory-limit: what every reader's decoder may
    // hold together
    std::uint64_t memoryLimit = PYX_DEFAULT_MEMORY_LIMIT;
    std::string indexFile;  // index -o: the file written; cat --index: the file read
};

// The most threads -j takes.
constexpr unsigned kMostJobs = 256;

// The number of cores this process may run on (at least 1, at most kMostJobs).
unsigned coresAvailable();

// The process's umask, read once at start (before any thread).
mode_t processUmask();

// Each runs the command on options.archives and gives the exit status.
int runList(const Options &options);
int runTest(const Options &options);
int runCat(const Options &options);
int runExtract(const Options &options);
int runIndex(const Options &options);

// ---- File descriptors -----------------------------------------------------------

// Owns a file descriptor.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

// ---- Output (report.cpp) ------------------------------------------------------------
//
// Every line the tool prints about an archive goes through these, and they
// pass all of it through escape(): names, comments and paths reach them raw,
// exactly as stored or typed, and nothing else prints them.

// One line on standard error: "pyx: ARCHIVE: ENTRY: message" (ENTRY optional).
void complain(const std::string &archive, const std::string &entry, const std::string &message);

// One line on standard output.
void say(std::string_view line);

// Text already escaped (with its newlines) on standard output, through
// stdio's buffer, so that it stays in order with say() and printf.
void emit(std::string_view text);

// An archive open for reading, and the descriptor it was checked by (a
// regular file).
// Workers read it for every entry: it keeps to cache lines of its own.
struct alignas(64) OpenArchive {
    Fd fd;
    pyx::Archive archive;  // on a duplicate of fd; closed first
    // pyx_reader_open's flags for every entry read: PYX_READER_THREADS
    // unless -j 1 asked for one thread.
    std::uint32_t readerFlags = 0;
    // A saved index (cat --index) given to the reader of the entry it was
    // made for, which then reads on threads; refused for every other one.
    std::string savedIndex{};
    // Whether a reader took it (PYX_OK), else the last refusal's code; cat
    // reads on one thread.
    mutable int indexTaken = PYX_E_INDEX_MISMATCH;
};

// Why an archive could not be opened: the words said on standard error, and
// the library's result code (PYX_E_OPEN_FAILED for a file the system would
// not open, PYX_E_NOT_REGULAR_FILE, PYX_E_NOT_ZIP, ...).
struct OpenFailure {
    std::string words;
    int code = 0;
};

// Opens the archive, or explains on standard error why it cannot be opened
// (no such file, not a regular file, or the library's words for what it
// found), puts the same in failure when given, and gives no value.  Names
// without the UTF-8 flag are read in options.nameEncoding when one is given.
// Never blocks on a FIFO or a device.
std::optional<OpenArchive> openArchive(const std::string &path, const Options &options,
                                       OpenFailure *failure = nullptr);

// ---- Names (names.cpp) ---------------------------------------------------------

// The one step every name, comment and path takes before it is printed for
// people: a backslash becomes "\\"; C0 controls and DEL become "\xNN" (but a
// tab when keepTabs); C1 controls (U+0080 to U+009F), bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line
// and paragraph separators (U+2028, U+2029) become "\uNNNN"; a byte that is
// not part of well-formed UTF-8 becomes "\xNN" (always 80 to FF, so never the
// same as a control).  The result is valid UTF-8, and different text always
// gives different results.
std::string escape(std::string_view bytes, bool keepTabs = false);
// The same, appended to out.
void escapeTo(std::string &out, std::string_view bytes, bool keepTabs = false);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates, or code
// points past U+10FFFF).
bool isUtf8(std::string_view bytes);

// Bytes with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// The entry's name as UTF-8, as the library gives it (pyx_get_name_utf8).
// Invalid UTF-8 under the UTF-8 flag is passed through unchanged.
std::string utf8Name(const pyx::Entry &entry);
// The same, into out (its room reused).
void utf8NameTo(const pyx::Entry &entry, std::string &out);

// The entry's name as a path (pyx_get_path_utf8: '\' read as '/' in names
// made on MS-DOS and Windows), as written and as NAMEs and patterns select.
void pathNameTo(const pyx::Entry &entry, std::string &out);
std::string pathName(const pyx::Entry &entry);

// The entry's comment, as stored or in the -O encoding (escape() shows bytes
// that are not UTF-8).
std::string utf8Comment(const pyx::Entry &entry);

// Lowercase hexadecimal of bytes, and back (no value for an odd length or a
// character that is not a hex digit).
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view hex);

// Splits an entry's path name into the path components to create under the
// target directory, or returns no value and says why it is refused ("..",
// a backslash left in it, zero byte, invalid UTF-8, empty).  A leading '/'
// and a drive letter ("C:", "C:/") are removed, and *warning says so (else it
// is emptied).  A name such as "./" gives no components: it is the target
// directory itself.
std::optional<std::vector<std::string>> safeComponents(const pyx::Entry &entry, std::string *why,
                                                       std::string *warning);

// ---- Entry facts (names.cpp) -------------------------------------------------------

// The library's name for a method ("Stored", "Deflate", "BZip2", ...), or
// "method N" for a number with no name.
std::string methodName(std::uint32_t method);

// Why an entry the library will not decode is not read, in words a user can
// act on: "encrypted entries are not supported", "PPMd (method 98) is not
// supported".
std::string unsupportedWords(const pyx::Entry &entry);

// The DOS date and time fields as recorded, unchecked: valid() says whether
// they make a real date and time.
struct DosTime {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    static DosTime from(std::uint32_t dos);  // pyx_entry::dos_time
    bool valid() const;
};

// The time the listing shows: the UTC time in local time when the archive
// records one (as ls shows the file extract writes), else the DOS fields,
// the writer's wall clock.
DosTime shownTime(const pyx::Entry &entry);

// "2024-05-01T12:30:10", or "invalid" for fields out of range.
std::string isoTime(const DosTime &time);

// The entry's time in UTC, "2024-05-01T17:30:10Z", when the archive records
// one (NTFS or extended-timestamp field); "" otherwise.
std::string utcTime(const pyx::Entry &entry);

}  // namespace pyxtool

#endif  // PYX_TOOL_HPP
