// names.cpp -- entry names as the tool shows and writes them.  pyx hands out
// the stored bytes; here they become UTF-8 (as stored when the entry's UTF-8
// flag is set, else translated from code page 437, which is what ZIP writers
// without the flag meant), and a name to be written is split into components
// that cannot lead outside the target directory.
#include <cstdio>

#include "tool.hpp"

namespace pyxtool {

namespace {

// Code page 437, 0x80 to 0xFF, as Unicode code points.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

void appendUtf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return 0;  // a continuation byte, C0/C1 (always overlong) or F5 and above
    }
    if (i + length > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates, and past U+10FFFF.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    return length;
}

}  // namespace

std::string cp437ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            appendUtf8(out, kCp437High[b - 0x80]);
        }
    }
    return out;
}

bool isUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string utf8Name(const pyx::Entry &entry) {
    return entry.utf8() ? entry.name : cp437ToUtf8(entry.name);
}

namespace {

// The code point of the well-formed sequence of length n at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                   (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Characters a terminal acts on or that reorder what is shown around them.
bool actsOnTerminal(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) ||                    // C1 controls (U+009B is CSI)
           cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
           (cp >= 0x202A && cp <= 0x202E) ||                // embeddings and overrides
           (cp >= 0x2066 && cp <= 0x2069) ||                // isolates
           cp == 0x2028 || cp == 0x2029;                    // line and paragraph separators
}

}  // namespace

std::string escape(std::string_view bytes, bool keepTabs) {
    std::string out;
    out.reserve(bytes.size());
    char escaped[16];
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", b);  // not UTF-8: 80 to FF
            out += escaped;
            ++i;
            continue;
        }
        const char32_t cp = decode(bytes, i, n);
        if (cp == '\\') {
            out += "\\\\";
        } else if ((cp < 0x20 && !(keepTabs && cp == '\t')) || cp == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(cp));
            out += escaped;
        } else if (actsOnTerminal(cp)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(bytes.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf8Comment(const pyx::Entry &entry) {
    return entry.utf8() ? entry.comment : textAsUtf8(entry.comment);
}

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

std::string textAsUtf8(std::string_view bytes) {
    return isUtf8(bytes) ? std::string(bytes) : cp437ToUtf8(bytes);
}

std::optional<std::vector<std::string>> safeComponents(const pyx::Entry &entry, std::string *why) {
    const auto refuse = [&](const char *reason) {
        *why = reason;
        return std::nullopt;
    };
    // pyx gives the name to its recorded length; a zero byte inside it would
    // cut the name short at the file system, so a different file would be written.
    if (entry.name.find('\0') != std::string::npos) {
        return refuse("the name holds a zero byte");
    }
    if (entry.utf8() && !isUtf8(entry.name)) {
        return refuse("the name is marked UTF-8 but is not valid UTF-8");
    }
    const std::string name = utf8Name(entry);
    if (name.empty()) {
        return refuse("the name is empty");
    }
    // A backslash is a separator to Windows writers and readers: "..\x" and
    // "\x" would climb out or be absolute there.  Rather than guess, refuse.
    if (name.find('\\') != std::string::npos) {
        return refuse("the name holds a backslash (a Windows path separator)");
    }
    if (name[0] == '/') {
        return refuse("the name is an absolute path");
    }
    const auto letter = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' &&
        ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
        return refuse("the name starts with a drive letter");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) {
            slash = name.size();
        }
        const std::string part = name.substr(start, slash - start);
        if (part == "..") {
            return refuse("the name has a \"..\" component, which would climb out of the target");
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    // No components left ("./", which bsdtar writes): the target itself.
    return parts;
}

namespace {

// The method's name, or null for a number with none.
const char *namedMethod(std::uint32_t method) {
    switch (method) {
        case 0:
            return "Stored";
        case 1:
            return "Shrunk";
        case 2:
        case 3:
        case 4:
        case 5:
            return "Reduced";
        case 6:
            return "Imploded";
        case 7:
            return "Tokenized";
        case 8:
            return "Deflated";
        case 9:
            return "Deflate64";
        case 10:
            return "PKWARE DCL Implode";
        case 12:
            return "BZip2";
        case 14:
            return "LZMA";
        case 16:
            return "IBM z/OS CMPSC";
        case 18:
            return "IBM TERSE";
        case 19:
            return "IBM LZ77";
        case 20:
        case 93:
            return "Zstandard";
        case 94:
            return "MP3";
        case 95:
            return "XZ";
        case 96:
            return "JPEG";
        case 97:
            return "WavPack";
        case 98:
            return "PPMd";
        case 99:
            return "AES-encrypted";
        default:
            return nullptr;
    }
}

}  // namespace

std::string methodName(std::uint32_t method) {
    const char *name = namedMethod(method);
    return name != nullptr ? name : "method " + std::to_string(method);
}

Support support(const pyx::Entry &entry) {
    const auto zip64 = [] { return Support{Support::kZip64, "ZIP64 archives are not supported"}; };
    if (entry.compressed_size == 0xFFFFFFFFu || entry.uncompressed_size == 0xFFFFFFFFu ||
        entry.info.diskNumberStart == 0xFFFFu) {
        return zip64();
    }
    // A ZIP64 extra block (tag 1) holds 8-byte values for the fields marked
    // 0xFFFFFFFF, in order: sizes, then the local header offset.  More values
    // than marked sizes means the offset is marked, which pyx cannot follow.
    const auto &x = entry.extra;
    const std::size_t marked = (entry.uncompressed_size == 0xFFFFFFFFu ? 1 : 0) +
                               (entry.compressed_size == 0xFFFFFFFFu ? 1 : 0);
    for (std::size_t i = 0; i + 4 <= x.size();) {
        const unsigned tag = x[i] | (x[i + 1] << 8);
        const std::size_t size = x[i + 2] | (x[i + 3] << 8);
        if (tag == 1 && size >= 8 * (marked + 1)) {
            return zip64();
        }
        i += 4 + size;
    }
    if (entry.encrypted()) {
        return {Support::kEncrypted, "encrypted entries are not supported"};
    }
    if (entry.method != 0 && entry.method != 8) {
        const std::string number = std::to_string(entry.method);
        const char *name = namedMethod(entry.method);
        if (name == nullptr) {
            return {Support::kMethod, "compression method " + number + " is not supported"};
        }
        return {Support::kMethod, std::string(name) + " (method " + number + ") is not supported"};
    }
    return {};
}

std::string isoTime(const pyx::DateTime &t) {
    if (!t.valid()) {
        return "invalid";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

}  // namespace pyxtool
