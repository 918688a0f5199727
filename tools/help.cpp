// help.cpp -- the words of `pyx --help` and `pyx help COMMAND`.  Paragraphs
// are written within 80 columns here; option descriptions are wrapped to fit
// beside their names.
#include "help.hpp"

#include <CLI/CLI.hpp>
#include <string_view>

namespace pyxtool {

namespace {

// Builds the tool's help texts as strings and leaves printing to the caller. Two kinds of text
// meet here: paragraphs held as constants, whose line breaks are part of the literal and are
// copied verbatim, and option or command rows, which optionLine pads and wrap breaks to the width
// below. commandHelpText reads a command's options from its CLI11 app and adds the paragraphs its
// CommandHelp flags ask for; generalHelpText covers the tool as a whole. The functions share
// nothing but constants, so they may be called in any order.
constexpr std::size_t kWidth = 80;
// Counted in characters already on the line, so a description has 80 - 26 = 54 columns to itself.
constexpr std::size_t kColumn = 26;  // where option descriptions start

// Ends without a newline, as the other paragraphs do; the functions below add the line ends and
// blank lines. The numbers are plain text, not taken from the status constants the commands
// return, so a changed status must be changed here too.
constexpr const char *kStatuses =
    "Exit status:\n"
    "  0  all well\n"
    "  1  some entry refused or not written, for a reason none of 4 to 8 names\n"
    "  2  usage error\n"
    "  3  an archive cannot be opened (missing, not a regular file, not ZIP,\n"
    "     damaged)\n"
    "  4  some encrypted entry was not opened: no password was given, or it is\n"
    "     wrong\n"
    "  5  a file exists already and was not overwritten (extract)\n"
    "  6  a NAME or pattern selects nothing\n"
    "  7  an entry's method (or encryption) is not supported\n"
    "  8  an entry is damaged";

// Kept apart from kStatuses because commandHelpText adds it only for commands that may run on
// several archives.
constexpr const char *kSeveralStatuses =
    "With several problems, or several archives, the status is the highest.";

// States the same operand rule as kSeveralArchives, there for one command and here for all; change
// the two together.
constexpr const char *kOperands =
    "list and test take one ARCHIVE, then NAMEs or patterns, or several ARCHIVEs\n"
    "when every operand after the first is an existing file; cat and extract take\n"
    "one ARCHIVE, then NAMEs or patterns, as unzip does.  Every operand is taken as\n"
    "written: `--` ends the options, and later words are operands even when they\n"
    "start with '-'.";

// The doubled backslashes make the help show the escapes as text, such as \x1b, instead of sending
// a real control character to the terminal.
constexpr const char *kNames =
    "Names are shown and written as UTF-8: as stored when an entry is flagged UTF-8,\n"
    "else from its Unicode Path field, else translated from code page 437.  Control\n"
    "characters, C1 and bidirectional controls and bytes that are not UTF-8 are\n"
    "shown escaped (\\x1b, \\u202e, \\xff; a backslash as \\\\).  Run `pyx help COMMAND`\n"
    "for a command's options.";

constexpr const char *kMatching =
    "Entries are named exactly, byte for byte as shown (-C folds ASCII case).\n"
    "Patterns take *, ? and [...] ([!...] for none of a set), * crosses '/' as\n"
    "in unzip, and \\ makes the next character literal; a pattern also selects\n"
    "all under a directory it matches.  --name-hex HEX names an entry by its\n"
    "stored bytes (list --json gives them as name_hex for every entry).  A\n"
    "NAME or pattern that selects nothing is an error (status 6).";

constexpr const char *kSeveralArchives =
    "The first operand is an ARCHIVE.  When every operand after it names an\n"
    "existing file, they are ARCHIVEs too (so `pyx test *.zip` tests each one,\n"
    "with a summary each); otherwise they are NAMEs or patterns of the first\n"
    "(`pyx list a.zip 'docs/*.txt'`).  -i PATTERN always names entries.";

// Appends text's words from column `at` on, each line starting at column
// `indent`, breaking before kWidth (a word longer than a line stands alone).
void wrap(std::string &out, std::string_view text, std::size_t at, std::size_t indent) {
    // The caller must already have filled the line up to `at`; wrap only counts on from there and
    // does not look at what out holds.
    std::size_t column = at;
    // True while this call has put no word on the current line: it holds back both the separating
    // space and the line break, so an overlong word cannot cause a break before itself again and
    // again.
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Leading, trailing and doubled spaces give empty words; skipping them makes "a  b" come
        // out as "a b". Only the space character separates words, so a newline in text would be
        // counted as part of a word and throw the column off.
        if (word.empty()) {
            continue;
        }
        // The 1 is the space before the word. At column 70 a word of 9 gives 70 + 1 + 9 = 80 and
        // stays; a word of 10 gives 81 and moves to the next line.
        if (!first && column + 1 + word.size() > kWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        // Counts bytes, so a non-ASCII UTF-8 character takes more columns here than on the screen,
        // and the line breaks early.
        column += word.size();
        first = false;
    }
}

// "  -d,--directory DIR      description", wrapped.
std::string optionLine(const std::string &head, std::string_view description) {
    std::string out = "  " + head;
    // Keeps at least two spaces between head and description. A head of 22 makes out 24 long and
    // still fits; one of 23 puts the description on the next line. The test also keeps the
    // unsigned subtraction in the other branch from wrapping round to a huge count.
    if (out.size() + 2 > kColumn) {
        out += '\n';
        out.append(kColumn, ' ');
    } else {
        out.append(kColumn - out.size(), ' ');
    }
    // Both branches end at kColumn, so the first line and the continuation lines share one left
    // edge.
    wrap(out, description, kColumn, kColumn);
    return out + '\n';
}

}  // namespace

// These notes stand outside the unnamed namespace, and help.hpp declares them extern: a const at
// namespace scope would otherwise be local to this file and could not be linked from others.
const char kListNotes[] =
    "-h means human-readable sizes here; --help shows this help.  The time shown is\n"
    "the UTC time the archive records, in local time (as ls shows the file extract\n"
    "writes), else the DOS time as recorded; -v and --json give both.  -v shows\n"
    "every field of each entry's record, as zipinfo -v does.  --json prints one\n"
    "object, or an array of them for several archives, in ASCII; an archive that\n"
    "cannot be opened is an object {\"archive\", \"error\", \"code\"} in its place.  A *\n"
    "after the method marks an encrypted entry (for WinZip AES, the method is the\n"
    "data's own).";

const char kTestNotes[] =
    "An entry is damaged when its CRC-32 does not match, a read fails, its data ends\n"
    "before or runs past its recorded size, or its local header disagrees with the\n"
    "directory; entries that overlap another (a zip bomb) are refused.  ZIP64 and the\n"
    "methods Stored, Deflate, Deflate64, BZip2, LZMA, Zstandard and XZ are read;\n"
    "other methods and PKWARE strong encryption are reported as unsupported, by\n"
    "name.  ZipCrypto and WinZip AES entries are read with the password (-P,\n"
    "--password-file, PYX_PASSWORD, or asked on the terminal).  Each problem is\n"
    "said on standard error too.  --json gives, for each entry, name, name_hex,\n"
    "verdict and message, then a summary (counts, unmatched NAMEs, status); an\n"
    "archive that cannot be opened is {\"archive\", \"error\", \"code\"}.  With -j\n"
    "the lines come in directory order, as with one thread.  The decoders of all\n"
    "threads hold at most --memory-limit together (512M): a stream whose dictionary\n"
    "or window needs more is refused, and says how much it needs.";

const char kCatNotes[] =
    "The operands after ARCHIVE are NAMEs or patterns, as with unzip; each one's\n"
    "entries are written in directory order, in the order the NAMEs are given\n"
    "(NAME operands, then -i, then --name-hex).";

// The size follows from the limits: 1 GiB at a point per MiB would be 1024 points, the cap makes
// it 256, and 256 times 32 KiB is 8 MiB. That runIndex takes the first match is its break at the
// first selected entry that is not a directory.
const char kIndexNotes[] =
    "Reads the entry NAME selects (the first, in directory order) through once,\n"
    "checked as test checks it, and writes its access points to FILE: one every MiB\n"
    "or more, 256 at most, each with the 32 KiB of data before it (about 8 MiB for\n"
    "an entry of 1 GiB).  'pyx cat --index FILE' then reads the entry on several\n"
    "threads; programs give it to a reader with pyx_reader_import_index.  The index\n"
    "names the entry's sizes, CRC-32 and compressed bytes and carries a checksum of\n"
    "its own: an index of another entry, or a damaged one, is refused and the entry\n"
    "is read without it.  Deflate and Deflate64 entries only.";

const char kExtractNotes[] =
    "The operands after ARCHIVE are NAMEs or patterns, as with unzip (default: all).\n"
    "In names made on MS-DOS or Windows '\\' is read as '/'.  A leading '/' and a\n"
    "drive letter (C:) are removed, with a warning.  Names that would land outside\n"
    "DIR ('..', a backslash left, a zero byte, invalid UTF-8) are refused; symbolic\n"
    "links are not created (unless --symlinks), nor followed, nor written through\n"
    "where one stands under DIR.  Entries that overlap another, or whose local\n"
    "header names another entry, are refused and nothing is written for them.  A\n"
    "file that exists is kept, and said once (status 5) unless -n, --overwrite, -u\n"
    "or --freshen says what to do; when standard input is a terminal, pyx asks\n"
    "instead, as unzip does: [y]es, [n]o, [A]ll, [N]one, [r]ename.  Each file is\n"
    "renamed into place only once its CRC-32 checked out; SIGINT, SIGTERM and SIGHUP\n"
    "remove the files in flight.  Times come exactly from the NTFS or\n"
    "extended-timestamp field (UTC) when an entry has one, else from the DOS date\n"
    "and time, read as local time; Unix permission bits are restored for entries\n"
    "made on Unix, masked by the umask, never set-uid, set-gid or sticky.  Only\n"
    "directories pyx creates get a mode and a time.  With -j, threads read ahead,\n"
    "but files are put in place in directory order: the outcome is that of one\n"
    "thread.  -j is the number of threads; unzip's -j (junk paths) is --junk-paths\n"
    "here.";

// The strings in help must not be null: operands and notes are tested by their first character,
// and "" stands for none.
std::string commandHelpText(const CLI::App &app, const CommandHelp &help) {
    std::string out = std::string(help.summary) + "\nUsage: pyx " + app.get_name() + " [OPTIONS]";
    if (*help.operands != '\0') {
        out += std::string(" ") + help.operands;
    }
    out += "\n\nOptions:\n";
    for (const CLI::Option *option : app.get_options()) {
        // Asks for every short and long name, joined by commas, not just one of them; a
        // positional's name is left out unless it has no other.
        std::string head = option->get_name(false, true);
        if (option->get_expected_max() != 0) {  // not a flag
            head += " " + option->get_type_name();
        }
        out += optionLine(head, option->get_description());
    }
    if (help.severalArchives) {
        // One newline between the two texts, not two, so the command's notes run on as part of the
        // same paragraph. The std::string in front is needed because two character pointers cannot
        // be added.
        out += std::string("\n") + kSeveralArchives + "\n" + help.notes + "\n";
    } else if (*help.notes != '\0') {
        out += std::string("\n") + help.notes + "\n";
    }
    // A command that does not select entries gets neither the matching rules nor the statuses,
    // even when severalArchives is set.
    if (help.selects) {
        out += std::string("\n") + kMatching + "\n\n" + kStatuses + "\n";
        if (help.severalArchives) {
            out += std::string(kSeveralStatuses) + "\n";
        }
    }
    return out;
}

// The options of the tool itself are written out by hand here, not read from a CLI::App as in
// commandHelpText, so a new global option needs its own line.
std::string generalHelpText(const std::vector<std::pair<const char *, const char *>> &commands) {
    std::string out =
        "pyx: lists, tests, prints and extracts ZIP archives (ZIP64; Deflate, Deflate64,\n"
        "BZip2, LZMA, Zstandard, XZ).\n"
        "Usage: pyx [OPTIONS] COMMAND [ARGUMENTS]\n\n"
        "Options:\n";
    // Holds for the tool itself; kListNotes gives -h another meaning within list.
    out += optionLine("-h,--help", "Print this help and exit");
    out += optionLine("-V,--version", "Print the version and exit");
    out += "\nCommands:\n";
    // Command names go through optionLine too, so summaries line up with the option descriptions:
    // "extract" makes 2 + 7 = 9 columns and gets 17 spaces.
    for (const auto &[name, summary] : commands) {
        out += optionLine(name, summary);
    }
    out += std::string("\n") + kOperands + "\n\n" + kStatuses + "\n" + kSeveralStatuses + "\n\n" +
           kNames + "\n";
    return out;
}

}  // namespace pyxtool
