// list.cpp -- the list command: a table of the entries, the archive comment
// and totals; with -v every field of each entry's record, as zipinfo -v
// shows them; or the same as JSON (written by nlohmann-json).
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.hpp"
#include "json.hpp"
#include "select.hpp"
#include "walk.hpp"

namespace pyxtool {

namespace {

using Json = nlohmann::ordered_json;

// Share saved, as a whole percentage: 25 bytes from 100 gives 100 * (1 - 0.25) = 75, while 120
// from 100 gives -20, so callers must expect a negative result. The sign is what smaller() turns
// into "larger".
int ratio(std::uint64_t compressed, std::uint64_t size) {
    // Keeps the division below from a zero divisor; an empty entry, or totals of zero, shows 0
    // whatever its compressed size.
    if (size == 0) {
        return 0;
    }
    return static_cast<int>(std::lround(100.0 * (1.0 - static_cast<double>(compressed) / size)));
}

// Sets key to text; text that is not valid UTF-8 goes there with U+FFFD for
// each bad byte, and exactly, as hex, in key + "_hex".
void putText(Json &object, const std::string &key, const std::string &text) {
    // Text that passes here gets no "_hex" key, so a reader can take the presence of that key as
    // the sign that the plain value was altered.
    if (isUtf8(text)) {
        object[key] = text;
        return;
    }
    object[key] = validUtf8(text);
    object[key + "_hex"] = toHex(text);
}

// The comment, a line at a time, each marked: no line of it can pass for an
// entry's line or the header.  CR LF and LF end lines; a lone CR is escaped.
void printComment(const std::string &comment) {
    if (comment.empty()) {
        return;
    }
    std::string text = comment;
    // Trailing line ends go first, or a comment closed by a newline would print an empty "Comment:
    // " line at its end. Blank lines inside the comment are kept. A comment made of nothing but
    // line ends becomes empty here and still prints one bare "Comment: " line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        // The last line has no newline after it, so it runs to the end of the text; last is kept
        // because end is overwritten here and the loop still has to stop after printing.
        if (last) {
            end = text.size();
        }
        std::size_t cut = end;
        // Drops the CR of a CR LF pair. The test against start keeps an empty line from looking at
        // the character before it: "a\r\n\nb" prints "a", an empty line and "b".
        if (cut > start && text[cut - 1] == '\r') {
            --cut;
        }
        std::printf("Comment: %s\n", escape(text.substr(start, cut - start), true).c_str());
        if (last) {
            break;
        }
        start = end + 1;
    }
}

// What the listing sums up: the selected entries and their sizes.
struct Totals {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
};

// Walks the archive once, in directory order, handing each selected entry to
// each as it comes: nothing is gathered, so a million entries list at once.
// Gives kNoMatch for a pattern that matched nothing.
int walk(const pyx::Archive &archive, const std::string &path, Selection &selection,
         const std::function<void(const pyx::Entry &)> &each, Totals &totals) {
    for (const pyx::Entry &entry : archive) {
        // An entry that take() refuses adds nothing to the totals, so these describe the selection
        // and not the whole archive.
        if (!selection.take(entry)) {
            continue;
        }
        // Counted before each() is called, so a callback that looks at totals sees its own entry
        // included: 1 during the first call. printJson() places its commas by this and
        // printVerbose() numbers its entries by it.
        ++totals.entries;
        totals.size += entry.uncompressed_size();
        totals.compressed += entry.compressed_size();
        each(entry);
    }
    // Only after the whole directory has been walked is it known which patterns matched nothing,
    // so this has to follow the loop.
    return reportUnmatched(path, selection);
}

// The target of a symbolic link entry (its data), when it reads and is short.
std::optional<std::string> linkTarget(const pyx::Archive &archive, const pyx::Entry &e) {
    // The size test comes before the read, so an entry that declares more than 4096 bytes is not
    // unpacked just to be listed.
    if (!e.is_symlink() || e.uncompressed_size() > 4096) {
        return std::nullopt;
    }
    // A link whose data cannot be read must not end the listing: the library's error becomes
    // nullopt, for which entryJson() writes null and printVerbose() leaves the line out. Other
    // exceptions still pass through.
    try {
        return archive.read(e);
    } catch (const pyx::Error &) {
        return std::nullopt;
    }
}

// Where the entry's data starts in the file (its local header read), if it can.
std::optional<std::uint64_t> dataOffset(const pyx::Archive &archive, const pyx::Entry &e) {
    std::uint64_t offset = 0;
    std::uint64_t span = 0;
    // A result other than PYX_OK is not treated as an error of the listing: JSON shows null for
    // the offset and -v omits its line.
    if (pyx_get_data_offset(archive.get(), e.index(), &offset, &span) != PYX_OK) {
        return std::nullopt;
    }
    return offset;
}

// One field of an extra block: its id and the length of its data; a tail too
// short for a field header has id -1 and its length.
struct ExtraField {
    // Signed and wider than the 16-bit ids found in the data, so that -1 cannot collide with a
    // real one.
    long id;
    std::size_t length;
};

// Splits an extra block by walking from header to header: two bytes of id, two of length, both
// little-endian, then the data. Only the headers are read. The bytes 55 54 05 00 and five more
// give id 0x5455 with length 5, and the next header is looked for at offset 9.
std::vector<ExtraField> extraFields(std::string_view bytes) {
    std::vector<ExtraField> fields;
    // Through unsigned char, since a plain char may be signed and a byte of 0x80 or more would
    // then spread its sign over the whole id or length.
    const auto x = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    std::size_t i = 0;
    // All four header bytes must be there before they are read; one to three bytes at the end fall
    // to the leftover case after the loop.
    while (i + 4 <= bytes.size()) {
        const long id = x(i) | (x(i + 1) << 8);
        const std::size_t length = x(i + 2) | (x(i + 3) << 8);
        // The length is recorded as the header states it. One that reaches past the block moves i
        // beyond the end, which stops the loop and also yields no leftover field.
        fields.push_back({id, length});
        i += 4 + length;
    }
    if (i < bytes.size()) {
        fields.push_back({-1, bytes.size() - i});
    }
    return fields;
}

// Gives a name for an extra field id, or nullptr for one not in the list; the caller then prints
// the number alone.
const char *extraName(long id) {
    switch (id) {
        case 0x0001:
            return "ZIP64 extended information";
        case 0x0007:
            return "AV Info";
        case 0x000a:
            return "NTFS times";
        case 0x000d:
            return "Unix (PKWARE)";
        case 0x0017:
            return "strong encryption header";
        case 0x5455:
            return "extended timestamp (UT)";
        case 0x5855:
            return "Info-ZIP Unix, old (UX)";
        case 0x6375:
            return "Info-ZIP Unicode comment (uc)";
        case 0x7075:
            return "Info-ZIP Unicode path (up)";
        case 0x7855:
            return "Info-ZIP Unix (Ux)";
        case 0x7875:
            return "Info-ZIP Unix UID/GID (ux)";
        case 0x9901:
            return "WinZip AES encryption";
        case 0xa220:
            return "Microsoft Open Packaging padding";
        case 0xcafe:
            return "JAR marker";
        default:
            return nullptr;
    }
}

// Name of the system number in an entry's "version made by", or nullptr past the table's end. The
// position in the table is the number itself (3 is "Unix", 19 "macOS"), so a new name can only go
// at the end.
const char *hostName(unsigned host) {
    static const char *const names[] = {
        "MS-DOS (FAT)",  "Amiga",       "OpenVMS",   "Unix",          "VM/CMS",
        "Atari ST",      "OS/2 (HPFS)", "Macintosh", "Z-System",      "CP/M",
        "Windows NTFS",  "MVS",         "VSE",       "Acorn RISC OS", "VFAT",
        "alternate MVS", "BeOS",        "Tandem",    "OS/400",        "macOS"};
    return host < sizeof names / sizeof names[0] ? names[host] : nullptr;
}

// The low byte holds ten times the version, so 45 gives "4.5" and 20 gives "2.0". The mask drops
// the high byte, which in "version made by" carries the host system.
std::string version(std::uint32_t value) {
    const unsigned v = value & 0xFF;
    return std::to_string(v / 10) + "." + std::to_string(v % 10);
}

// "0x" and at least `digits` lowercase hex digits.
std::string hex(std::uint32_t value, int digits) {
    static const char hexDigits[] = "0123456789abcdef";
    int width = digits;
    // Widens until no set bits are left above the digits: 0x12345 with digits 4 needs five and
    // gives "0x12345". Stopping at 8 keeps the shift below 32, beyond which it would be undefined
    // for this type.
    while (width < 8 && (value >> (4 * width)) != 0) {
        ++width;
    }
    std::string text = "0x";
    for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
        text += hexDigits[(value >> shift) & 15];
    }
    return text;
}

// Puts the general purpose flags into words, joined by commas, or gives "" when there is nothing
// to say. The method is needed as well, because bits 1 and 2 mean different things for different
// methods. Deflate with flags 0x0808 gives "normal compression, data descriptor, UTF-8 name and
// comment".
std::string flagWords(const pyx::Entry &e) {
    std::vector<std::string> words;
    const std::uint32_t f = e.flags();
    if (f & 0x0001) {
        words.push_back("encrypted");
    }
    // Method 6 (implode) uses bits 1 and 2 as two separate choices, so both are always spelled
    // out, clear bits included.
    if (e.method() == 6) {
        words.push_back(f & 0x0002 ? "8K sliding dictionary" : "4K sliding dictionary");
        words.push_back(f & 0x0004 ? "3 Shannon-Fano trees" : "2 Shannon-Fano trees");
    } else if (e.method() == 8 || e.method() == 9) {
        // For deflate the two bits are one number, which indexes this table: bit 1 alone gives 1,
        // maximum, and bit 2 alone gives 2, fast. The order of the words must stay as it is.
        static const char *const levels[] = {"normal compression", "maximum compression",
                                             "fast compression", "super fast compression"};
        words.push_back(levels[(f >> 1) & 3]);
    } else if (f & 0x0006) {
        // Other methods get the bare number, and only when it is not zero, as their meaning is not
        // known here.
        words.push_back("bits 1-2: " + std::to_string((f >> 1) & 3));
    }
    if (f & 0x0008) {
        words.push_back("data descriptor");
    }
    if (f & 0x0010) {
        words.push_back("enhanced deflation");
    }
    if (f & 0x0020) {
        words.push_back("compressed patched data");
    }
    if (f & 0x0040) {
        words.push_back("strong encryption");
    }
    if (f & 0x0800) {
        words.push_back("UTF-8 name and comment");
    }
    if (f & 0x2000) {
        words.push_back("local header values masked");
    }
    // The remaining bits up to 15, by number, so that a set flag without a name still shows. Bits
    // 11 and 13 are left out because they were named above; a bit that gains a name has to be left
    // out here too.
    for (int bit = 7; bit < 16; ++bit) {
        if (bit != 11 && bit != 13 && (f & (1u << bit))) {
            words.push_back("bit " + std::to_string(bit));
        }
    }
    std::string out;
    for (const std::string &w : words) {
        out += (out.empty() ? "" : ", ") + w;
    }
    return out;
}

// How the entry is encrypted, in words ("WinZip AES, 256-bit key"), as the
// library tells it; "" for none.
std::string encryptionWords(const pyx::Entry &e) {
    switch (e.encryption()) {
        case PYX_ENCRYPTION_ZIPCRYPTO:
            return "ZipCrypto (traditional PKWARE)";
        case PYX_ENCRYPTION_WINZIP_AES:
            // A key length of 0 means that there is none to show, so the words leave it out.
            return e.aes_key_bits() != 0
                       ? "WinZip AES, " + std::to_string(e.aes_key_bits()) + "-bit key"
                       : std::string("WinZip AES");
        case PYX_ENCRYPTION_STRONG:
            return "PKWARE strong encryption";
        // The empty string is what entryJson() turns into null.
        default:
            return "";
    }
}

// Writes a Unix mode the way ls -l does: a letter for the type, then three groups of rwx. 0100644
// gives "-rw-r--r--" and 0040755 "drwxr-xr-x". A type that is not listed leaves the "?" in place.
std::string modeString(std::uint32_t mode) {
    std::string s = "?---------";
    switch (mode & 0170000) {
        case 0100000:
            s[0] = '-';
            break;
        case 0040000:
            s[0] = 'd';
            break;
        case 0120000:
            s[0] = 'l';
            break;
        case 0010000:
            s[0] = 'p';
            break;
        case 0020000:
            s[0] = 'c';
            break;
        case 0060000:
            s[0] = 'b';
            break;
        case 0140000:
            s[0] = 's';
            break;
        default:
            break;
    }
    static const char rwx[] = "rwxrwxrwx";
    // Runs from the owner's read bit, 0400, down to the others' execute bit, 0001, which is the
    // order of the letters.
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400u >> i)) {
            s[1 + i] = rwx[i];
        }
    }
    // Setuid, setgid and sticky share the column of an execute bit, so these steps must come after
    // the loop that fills it. A small letter means that execute is set as well, a capital that it
    // is not: 04755 gives "rwsr-xr-x", 04644 "rwSr--r--".
    if (mode & 04000) {
        s[3] = s[3] == 'x' ? 's' : 'S';
    }
    if (mode & 02000) {
        s[6] = s[6] == 'x' ? 's' : 'S';
    }
    if (mode & 01000) {
        s[9] = s[9] == 'x' ? 't' : 'T';
    }
    return s;
}

// Names the six low DOS attribute bits, lowest first: 0x21 gives "read-only, archive". Higher bits
// are ignored, and "" means that none of the six is set.
std::string dosAttributes(std::uint32_t attributes) {
    static const char *const names[] = {"read-only",    "hidden",    "system",
                                        "volume label", "directory", "archive"};
    std::string out;
    for (int bit = 0; bit < 6; ++bit) {
        if (attributes & (1u << bit)) {
            out += (out.empty() ? "" : ", ") + std::string(names[bit]);
        }
    }
    return out;
}

// Builds one entry's object. Keys come out in the order they are set here, since Json is an
// ordered_json, and a value that does not apply is written as null rather than left out, so
// scripts find the same keys each time. The "_hex" companions from putText() are the exception.
// The archive is needed because the link target and data offset come from the entry's data and
// local header, not from the directory record.
Json entryJson(const pyx::Archive &archive, const pyx::Entry &e) {
    Json j;
    const std::string name = utf8Name(e);
    // No putText() here: it would add name_hex only for a bad name, and from the shown name
    // instead of the stored one.
    j["name"] = isUtf8(name) ? name : validUtf8(name);
    // The bytes that name the entry, for every entry: its stored name, which
    // --name-hex takes back (the name shown may come from elsewhere).
    j["name_hex"] = toHex(e.name());
    j["size"] = e.uncompressed_size();
    j["compressed_size"] = e.compressed_size();
    j["method"] = e.method();
    j["method_name"] = methodName(e.method());
    j["ratio"] = ratio(e.compressed_size(), e.uncompressed_size());
    const DosTime dos = DosTime::from(e.dos_time());
    // DOS time fields can hold a date that does not exist, such as month 0; such a time gives null
    // instead of a malformed string.
    j["modified"] = dos.valid() ? Json(isoTime(dos)) : Json(nullptr);
    const std::string utc = utcTime(e);
    j["modified_utc"] = utc.empty() ? Json(nullptr) : Json(utc);
    char crc[16];
    // The checksum goes out as text of eight hex digits, leading zeros kept, and not as a JSON
    // number.
    std::snprintf(crc, sizeof crc, "%08" PRIx32, e.crc32());
    j["crc32"] = crc;
    j["directory"] = e.is_directory();
    j["symlink"] = e.is_symlink();
    j["encrypted"] = e.encrypted();
    const std::string encryption = encryptionWords(e);
    j["encryption"] = encryption.empty() ? Json(nullptr) : Json(encryption);
    j["utf8"] = e.utf8();
    // Mode 0 stands for no Unix mode, hence null. Otherwise it is octal text of at least six
    // digits, such as "100644", because JSON has no octal numbers.
    if (e.unix_mode() != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%06" PRIo32, e.unix_mode());
        j["unix_mode"] = mode;
    } else {
        j["unix_mode"] = nullptr;
    }
    if (const std::optional<std::string> target = linkTarget(archive, e)) {
        putText(j, "link_target", *target);
    } else {
        j["link_target"] = nullptr;
    }
    putText(j, "comment", utf8Comment(e));
    j["version_made_by"] = e.raw().version_made_by;
    j["version_needed"] = e.raw().version_needed;
    j["flags"] = e.flags();
    j["dos_date_time"] = e.dos_time();
    j["local_header_offset"] = e.local_header_offset();
    const std::optional<std::uint64_t> offset = dataOffset(archive, e);
    j["data_offset"] = offset ? Json(*offset) : Json(nullptr);
    j["internal_attributes"] = e.raw().internal_attributes;
    j["external_attributes"] = e.external_attributes();
    Json extra = Json::array();
    // Each field becomes an object with its id and length. The bytes left over at the end of a
    // malformed block appear with id -1.
    for (const ExtraField &field : extraFields(e.extra())) {
        extra.push_back({{"id", field.id}, {"length", field.length}});
    }
    j["extra_fields"] = std::move(extra);
    return j;
}

// JSON as the tool prints it: indented by two, ASCII only (every other
// character as \uXXXX, exact and harmless on a terminal), each line after the
// first indented by `indent` more.
std::string dumpJson(const Json &j, std::size_t indent) {
    // The true asks for ASCII only, and the replace handler keeps dump() from throwing on a string
    // that is not valid UTF-8.
    std::string text = j.dump(2, ' ', true, Json::error_handler_t::replace);
    const std::string pad(indent, ' ');
    // Only line breaks of the layout are found, as dump() writes a newline inside a string as an
    // escape. The search goes on after the break just handled, and the pad holds none, so each
    // line is indented once.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        text.insert(at + 1, pad);
    }
    return text;
}

// One archive's object, written as the walk goes: the entries are printed
// one by one, never held together.
int printJson(const std::string &path, const pyx::Archive &archive, const std::string &comment,
              Selection &selection, std::size_t indent) {
    const std::string pad(indent, ' ');
    Json head;
    putText(head, "archive", path);
    putText(head, "comment", comment);
    head["zip64"] = archive.zip64();
    head["prefix_bytes"] = archive.info().prefix_bytes;  // foreign data in front
    std::string text = dumpJson(head, indent);
    // The last line break is the one before the closing brace, so this cuts both off and leaves
    // the object open. There is always such a line, because head has members.
    text.erase(text.rfind('\n'));  // reopened below for the entries
    std::printf("%s,\n%s  \"entries\": [", text.c_str(), pad.c_str());
    Totals totals;
    const int status = walk(
        archive, path, selection,
        [&](const pyx::Entry &e) {
            // The count already includes this entry, so only from the second on is a comma due.
            // The first line's indentation is printed here, and dumpJson() gives the later lines
            // the same indent + 4.
            std::printf("%s\n%s    %s", totals.entries > 1 ? "," : "", pad.c_str(),
                        dumpJson(entryJson(archive, e), indent + 4).c_str());
        },
        totals);
    const Json total = {{"entries", totals.entries},
                        {"size", totals.size},
                        {"compressed_size", totals.compressed},
                        {"ratio", ratio(totals.compressed, totals.size)}};
    // With entries printed, the bracket closes on a line of its own; with none it follows the
    // opening one directly, giving "[]". No newline ends the object: runList() adds what belongs
    // between or after objects.
    std::printf("%s],\n%s  \"total\": %s\n%s}",
                totals.entries > 0 ? ("\n" + pad + "  ").c_str() : "", pad.c_str(),
                dumpJson(total, indent + 2).c_str(), pad.c_str());
    return status;
}

// Plain digits, or with human and from 1024 bytes on a scaled figure with a unit letter: 1536
// gives "1.5K" and 10240 "10K".
std::string size(std::uint64_t bytes, bool human) {
    if (!human || bytes < 1024) {
        return std::to_string(bytes);
    }
    static const char units[] = "KMGT";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // sizeof units counts the closing NUL, so unit can reach 3, the "T", and no further; larger
    // sizes stay in T with more digits.
    while (value >= 1023.95 && unit + 1 < sizeof units - 1) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // One decimal only while it rounds to at most 9.9; from 9.95 on, whole numbers, so "10.0K"
    // does not appear.
    std::snprintf(text, sizeof text, value < 9.95 ? "%.1f%c" : "%.0f%c", value, units[unit]);
    return text;
}

// Decimal text of value, in a buffer of its own.
struct Number {
    // Not NUL-terminated: length says where the text ends. 24 bytes hold the 20 digits of the
    // largest 64-bit value.
    char text[24];
    std::size_t length;
    // The view points into this object, so it is good only as long as the Number lives. Passing a
    // temporary straight to Row::padLeft() works because the temporary lasts until that call is
    // over.
    operator std::string_view() const { return {text, length}; }
};

// to_chars() returns the end of what it wrote, from which the length follows. It uses no locale
// and no allocation, and writes a minus sign for a negative ratio.
template <typename T>
Number number(T value) {
    Number n;
    n.length =
        static_cast<std::size_t>(std::to_chars(n.text, n.text + sizeof n.text, value).ptr - n.text);
    return n;
}

// size() in a buffer of its own: the digits need no string.
Number sizeText(std::uint64_t bytes, bool human) {
    // The same test as in size(), repeated so that the common case makes no string; the two must
    // change together.
    if (!human || bytes < 1024) {
        return number(bytes);
    }
    const std::string text = size(bytes, true);
    Number n;
    n.length = text.copy(n.text, sizeof n.text);
    return n;
}

// A row's fixed part, before the name: at most some 120 bytes (two 20-digit
// sizes, "method 4294967295", an 11-character ratio, the time, the CRC and
// the gaps).  Written into a buffer, for appends to a string one piece at a
// time cost more than the rest of the listing.
class Row {
   public:
    // Copies without checking for room, so whoever adds a column must keep the whole row within
    // text_.
    void add(std::string_view text) {
        std::memcpy(text_ + length_, text.data(), text.size());
        length_ += text.size();
    }
    void add(char c) { text_[length_++] = c; }
    // A text wider than the column is not cut: spaces() then adds nothing and the rest of the row
    // moves to the right.
    void padLeft(std::string_view text, std::size_t width) {
        spaces(width, text.size());
        add(text);
    }
    void padRight(std::string_view text, std::size_t width) {
        add(text);
        spaces(width, text.size());
    }
    // Exactly width digits, filled from the right and padded with zeros: 7 with width 2 gives
    // "07". Digits that do not fit are lost at the left, so width has to suit the value. length_
    // moves only after all are in place.
    void digits(unsigned value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            text_[length_ + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        length_ += static_cast<std::size_t>(width);
    }
    // Fixed width, highest digit first, zeros kept, unlike the free hex(), which adds "0x" and
    // widens for a large value.
    void hex(std::uint32_t value, int width) {
        static const char hexDigits[] = "0123456789abcdef";
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
            add(hexDigits[(value >> shift) & 15]);
        }
    }
    // isoTime() padded to 19 columns.
    void isoTime(const DosTime &t) {
        if (!t.valid()) {
            padRight("invalid", 19);
            return;
        }
        // The pieces come to 4 + 5 * 2 digits and 5 separators, 19 characters, so the valid case
        // needs no padding to fill the column.
        digits(static_cast<unsigned>(t.year), 4);
        add('-');
        digits(static_cast<unsigned>(t.month), 2);
        add('-');
        digits(static_cast<unsigned>(t.day), 2);
        add('T');
        digits(static_cast<unsigned>(t.hour), 2);
        add(':');
        digits(static_cast<unsigned>(t.minute), 2);
        add(':');
        digits(static_cast<unsigned>(t.second), 2);
    }
    std::string_view text() const { return {text_, length_}; }

   private:
    void spaces(std::size_t width, std::size_t used) {
        // The test also protects the subtraction: both are unsigned, and a longer text would make
        // it wrap to a huge count.
        if (used < width) {
            std::memset(text_ + length_, ' ', width - used);
            length_ += width - used;
        }
    }

    char text_[192];
    std::size_t length_ = 0;
};

// Prints the plain listing: heading, comment, one row for each selected entry, then the totals.
// The widths in the heading, the Row calls and the totals line have to agree, as each is written
// out separately.
int printTable(const std::string &path, const pyx::Archive &archive, const std::string &comment,
               Selection &selection, bool human) {
    say("Archive: " + path);
    printComment(comment);
    std::printf("%10s  %10s  %-9s  %5s  %-19s  %-8s  %s\n", "Size", "Compressed", "Method", "Ratio",
                "Modified", "CRC-32", "Name");
    std::printf("----------  ----------  ---------  -----  -------------------  --------  ----\n");
    Totals totals;
    std::string line;  // reused for every row
    std::string name;
    const int status = walk(
        archive, path, selection,
        [&](const pyx::Entry &e) {
            // "%10s  %10s  %-9s  %4d%%  %-19s  %08x  NAME", formatted by hand:
            // printf costs more per row than all the rest of the listing.
            Row row;
            row.padLeft(sizeText(e.uncompressed_size(), human), 10);
            row.add("  ");
            row.padLeft(sizeText(e.compressed_size(), human), 10);
            row.add("  ");
            // An encrypted entry's method with a * (WinZip AES: its data's method).
            const std::uint32_t shownMethod =
                e.encryption() == PYX_ENCRYPTION_WINZIP_AES ? e.raw().encrypted_method : e.method();
            const char *method = pyx_method_name(shownMethod);
            if (e.encrypted()) {
                // The star is part of the padded text, so a marked method still fills the same
                // nine columns.
                row.padRight(methodName(shownMethod) + "*", 9);
            } else if (method != nullptr) {
                // The library's own text is used directly, which saves building a string for each
                // ordinary row; methodName() is left for a method without a name.
                row.padRight(method, 9);
            } else {
                row.padRight(methodName(e.method()), 9);
            }
            row.add("  ");
            // Four columns for the number and one for the percent sign make up the five of the
            // "Ratio" heading.
            row.padLeft(number(ratio(e.compressed_size(), e.uncompressed_size())), 4);
            row.add("%  ");
            row.isoTime(shownTime(e));
            row.add("  ");
            row.hex(e.crc32(), 8);
            row.add("  ");
            // assign() keeps the capacity of the string, so after the first rows a line seldom
            // needs new memory. Only the name goes through escapeTo(), since the fixed part is
            // made by Row.
            line.assign(row.text());
            utf8NameTo(e, name);
            escapeTo(line, name);
            line += '\n';
            emit(line);
        },
        totals);
    std::printf("----------  ----------             -----                                 ----\n");
    std::printf("%10s  %10s             %4d%%                                 %" PRIu64 " %s\n",
                size(totals.size, human).c_str(), size(totals.compressed, human).c_str(),
                ratio(totals.compressed, totals.size), totals.entries,
                totals.entries == 1 ? "entry" : "entries");
    return status;
}

// "75% smaller", or "20% larger" for data that grew.
std::string smaller(std::uint64_t compressed, std::uint64_t size) {
    // Growth shows as a negative ratio, and the sign is flipped for the text. Equal sizes, and an
    // empty entry, read "0% smaller".
    const int r = ratio(compressed, size);
    return r >= 0 ? std::to_string(r) + "% smaller" : std::to_string(-r) + "% larger";
}

// A scaled size keeps the exact count beside it: 2048 gives "2.0K (2048 bytes)" with human, "2048
// bytes" without.
std::string byteCount(std::uint64_t v, bool human) {
    return human && v >= 1024 ? size(v, true) + " (" + std::to_string(v) + " bytes)"
                              : std::to_string(v) + (v == 1 ? " byte" : " bytes");
}

// "  LABEL (padded to 22)VALUE", escaped as say() does.
void field(const char *label, const std::string &value) {
    static std::string line;  // reused for every field of every entry
    line.assign("  ");
    line += label;
    // 24 is the two leading spaces and the 22 of the label. The test keeps the unsigned
    // subtraction from wrapping for a longer label, whose value then follows without a gap.
    line.append(line.size() < 24 ? 24 - line.size() : 0, ' ');
    escapeTo(line, value);
    line += '\n';
    emit(line);
}

// Prints a block of labelled lines for each selected entry, then one line of totals. It goes over
// the directory twice, first with wants() for the count and then with take() through walk(); both
// must select the same entries for the last one to read "Entry n of n".
int printVerbose(const std::string &path, const pyx::Archive &archive, const std::string &comment,
                 Selection &selection, bool human) {
    say("Archive: " + path);
    if (archive.info().prefix_bytes > 0) {
        say("Bytes before the archive: " + std::to_string(archive.info().prefix_bytes));
    }
    printComment(comment);
    // "Entry n of count": the count first, in a pass of its own.
    std::uint64_t count = 0;
    for (const pyx::Entry &e : archive) {
        count += selection.wants(e) ? 1 : 0;
    }
    Totals totals;
    const int status = walk(
        archive, path, selection,
        [&](const pyx::Entry &e) {
            std::printf("\n");
            say("Entry " + std::to_string(totals.entries) + " of " + std::to_string(count) + ": " +
                utf8Name(e));
            const auto bytes = [&](std::uint64_t v) { return byteCount(v, human); };
            field("size:", bytes(e.uncompressed_size()));
            field("compressed size:", bytes(e.compressed_size()) + ", " +
                                          smaller(e.compressed_size(), e.uncompressed_size()));
            field("method:", methodName(e.method()) + " (" + std::to_string(e.method()) + ")");
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08" PRIx32, e.crc32());
            field("CRC-32:", crc);
            const std::string utc = utcTime(e);
            if (!utc.empty()) {
                field("modified (UTC):", utc);
            }
            // The packed value has the DOS date in its upper 16 bits and the time in the lower.
            // Both are shown raw too, so an invalid date can still be examined.
            field("modified:", isoTime(DosTime::from(e.dos_time())) + " (DOS date " +
                                   hex(e.dos_time() >> 16, 4) + ", time " +
                                   hex(e.dos_time() & 0xFFFF, 4) + ", read as local time)");
            const char *host = hostName(e.host());
            field("version made by:", version(e.raw().version_made_by) + ", on " +
                                          (host != nullptr ? host : "host") + " (" +
                                          std::to_string(e.host()) + ")");
            field("version needed:", version(e.raw().version_needed));
            const std::string flags = flagWords(e);
            field("flags:", hex(e.flags(), 4) + (flags.empty() ? "" : ": " + flags));
            if (e.encrypted()) {
                std::string how = encryptionWords(e);
                if (e.encryption() == PYX_ENCRYPTION_WINZIP_AES) {
                    how += "; the data " + methodName(e.raw().encrypted_method) + " (" +
                           std::to_string(e.raw().encrypted_method) + ")";
                }
                field("encryption:", how);
            }
            // The stored length in bytes, which may differ from the characters shown. The hex is
            // added only when the entry claims UTF-8 and its bytes are not, as the name printed
            // above cannot then show them exactly.
            field("name:", std::to_string(e.name().size()) + " bytes" +
                               (e.utf8() ? ", UTF-8" : ", code page 437") +
                               (e.utf8() && !isUtf8(e.name())
                                    ? " (but not valid UTF-8), hex " + toHex(e.name())
                                    : ""));
            field("local header at:", "offset " + std::to_string(e.local_header_offset()));
            if (const std::optional<std::uint64_t> offset = dataOffset(archive, e)) {
                field("data at:", "offset " + std::to_string(*offset));
            }
            const std::uint32_t internal = e.raw().internal_attributes;
            field("internal attributes:",
                  hex(internal, 4) + ": " + (internal & 1 ? "text" : "binary") +
                      (internal & 2 ? ", records with control fields" : ""));
            const std::uint32_t external = e.external_attributes();
            std::string words;
            // The upper half of the external attributes is a Unix mode only if the entry was made
            // on Unix, host 3. 0x81A40000 shifted by 16 is 0100644, shown as "-rw-r--r--".
            if (e.host() == 3 && (external >> 16) != 0) {
                char mode[16];
                std::snprintf(mode, sizeof mode, "%06" PRIo32, external >> 16);
                words = "Unix mode " + std::string(mode) + " (" + modeString(external >> 16) + ")";
            }
            // The low byte holds the DOS attributes and is looked at for every host, so an entry
            // may show both a mode and DOS words.
            const std::string dos = dosAttributes(external & 0xFF);
            if (!dos.empty()) {
                words += (words.empty() ? "MS-DOS: " : "; MS-DOS: ") + dos;
            }
            field("external attributes:", hex(external, 8) + (words.empty() ? "" : ": " + words));
            const std::vector<ExtraField> extras = extraFields(e.extra());
            if (extras.empty()) {
                field("extra fields:", "none");
            }
            for (const ExtraField &x : extras) {
                // Has to come before the id is printed: converted to unsigned, -1 would show as
                // 0xffffffff.
                if (x.id < 0) {
                    field("extra field:", std::to_string(x.length) +
                                              " bytes left over, too few for a field header");
                    continue;
                }
                const char *name = extraName(x.id);
                field("extra field:", hex(static_cast<std::uint32_t>(x.id), 4) +
                                          (name != nullptr ? std::string(" ") + name : "") + ", " +
                                          std::to_string(x.length) + " bytes");
            }
            if (const std::optional<std::string> target = linkTarget(archive, e)) {
                field("link target:", "\"" + *target + "\"");
            }
            const std::string entryComment = utf8Comment(e);
            field("comment:", entryComment.empty() ? "none" : "\"" + entryComment + "\"");
        },
        totals);
    std::printf("\n");
    say(std::to_string(totals.entries) + (totals.entries == 1 ? " entry" : " entries") + ", " +
        byteCount(totals.size, human) + ", " + byteCount(totals.compressed, human) +
        " compressed, " + smaller(totals.compressed, totals.size));
    return status;
}

}  // namespace

// Lists each archive in turn and returns the worst status met. An archive that does not open is
// noted and the next one is still tried. In JSON mode this function supplies all that stands
// between and around the objects, since neither printJson() nor openFailureJson() ends with a
// newline.
int runList(const Options &options) {
    int status = kAllWell;
    bool first = true;
    // One archive: its object; several: an array of them.
    const bool array = options.json && options.archives.size() > 1;
    if (array) {
        std::printf("[");
    }
    for (const std::string &path : options.archives) {
        OpenFailure failure;
        std::optional<OpenArchive> open = openArchive(path, options, &failure);
        if (!open) {
            status = worse(status, kCannotOpen);
            hintAtIncludes(options);
            if (options.json) {  // an element of its own, in place of the listing
                std::printf("%s%s", array ? (first ? "\n  " : ",\n  ") : "",
                            openFailureJson(path, failure, array ? 2 : 0).c_str());
                // Set only in JSON mode, where the failure has printed an element and the next one
                // needs a comma. In the table no listing was printed, so the next gets no blank
                // line before it.
                first = false;
            }
            continue;
        }
        // A reference into open, which must therefore outlive every use of it; both end with this
        // pass of the loop.
        const pyx::Archive &archive = open->archive;
        // A new one for each archive, so that a NAME matched in one archive does not count as
        // matched in the next.
        Selection selection(options);
        const std::string comment = archive.comment_utf8();
        int one = kAllWell;
        if (options.json) {
            std::printf("%s", array ? (first ? "\n  " : ",\n  ") : "");
            one = printJson(path, archive, comment, selection, array ? 2 : 0);
        } else {
            if (!first) {
                std::printf("\n");
            }
            one = options.verbose ? printVerbose(path, archive, comment, selection, options.human)
                                  : printTable(path, archive, comment, selection, options.human);
        }
        first = false;
        status = worse(status, one);
    }
    if (array) {
        // The elements end without a newline, so the bracket is put on its own line here.
        std::printf("%s]\n", first ? "" : "\n");
    } else if (options.json && !first) {
        std::printf("\n");
    }
    return status;
}

}  // namespace pyxtool
