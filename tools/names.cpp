// names.cpp -- entry names as the tool shows and writes them.  The library
// gives each name as UTF-8 (pyx_get_name_utf8: as stored when flagged, from
// the Unicode Path field, else from code page 437); here names are escaped
// for display and split into components that cannot lead outside the target
// directory.  Also the entry facts shown in words: methods and times.
#include <cstdio>
#include <ctime>

#include "tool.hpp"
#include "utf8.hpp"

namespace pyxtool {

bool isUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Character c = characterAt(bytes, i);
        if (!c.valid) {
            return false;
        }
        i += c.size;
    }
    return true;
}

void utf8NameTo(const pyx::Entry &entry, std::string &out) {
    // The library says when its UTF-8 name is the stored bytes (most names):
    // taking them here spares a walk of the central header per name.
    if (entry.raw().name_utf8_as_stored != 0) {
        out.assign(entry.name());
        return;
    }
    out = entry.name_utf8();
}

std::string utf8Name(const pyx::Entry &entry) {
    std::string name;
    utf8NameTo(entry, name);
    return name;
}

void pathNameTo(const pyx::Entry &entry, std::string &out) {
    // Stored bytes taken as they are hold no '\' to read as '/'.
    if (entry.raw().name_utf8_as_stored != 0 && entry.name().find('\\') == std::string_view::npos) {
        out.assign(entry.name());
        return;
    }
    out = entry.path_utf8();
}

std::string pathName(const pyx::Entry &entry) {
    std::string name;
    pathNameTo(entry, name);
    return name;
}

namespace {

// Characters a terminal acts on or that reorder what is shown around them.
bool actsOnTerminal(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) ||                    // C1 controls (U+009B is CSI)
           cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
           (cp >= 0x202A && cp <= 0x202E) ||                // embeddings and overrides
           (cp >= 0x2066 && cp <= 0x2069) ||                // isolates
           cp == 0x2028 || cp == 0x2029;                    // line and paragraph separators
}

}  // namespace

void escapeTo(std::string &out, std::string_view bytes, bool keepTabs) {
    static const char digits[] = "0123456789abcdef";
    const auto put = [&](const char *form, unsigned value, int width) {
        out += form;
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
            out += digits[(value >> shift) & 15];
        }
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Printable ASCII runs, most names whole, go in one append.
        std::size_t plain = i;
        while (plain < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[plain]);
            if (b < 0x20 || b >= 0x7F || b == '\\') {
                break;
            }
            ++plain;
        }
        out.append(bytes.data() + i, plain - i);
        i = plain;
        if (i == bytes.size()) {
            break;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        const Character c = characterAt(bytes, i);
        if (!c.valid) {
            put("\\x", b, 2);  // not UTF-8: 80 to FF
            ++i;
            continue;
        }
        const char32_t cp = c.code;
        const std::size_t n = c.size;
        if (cp == '\\') {
            out += "\\\\";
        } else if ((cp < 0x20 && !(keepTabs && cp == '\t')) || cp == 0x7F) {
            put("\\x", static_cast<unsigned>(cp), 2);
        } else if (actsOnTerminal(cp)) {
            put("\\u", static_cast<unsigned>(cp), 4);
        } else {
            out.append(bytes.data() + i, n);
        }
        i += n;
    }
}

std::string escape(std::string_view bytes, bool keepTabs) {
    std::string out;
    out.reserve(bytes.size());
    escapeTo(out, bytes, keepTabs);
    return out;
}

std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Character c = characterAt(bytes, i);
        if (!c.valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
            out.append(bytes.substr(i, c.size));
        }
        i += c.size;
    }
    return out;
}

std::string utf8Comment(const pyx::Entry &entry) { return entry.comment_utf8(); }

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

std::optional<std::vector<std::string>> safeComponents(const pyx::Entry &entry, std::string *why,
                                                       std::string *warning) {
    warning->clear();
    const auto refuse = [&](const char *reason) {
        *why = reason;
        warning->clear();  // a refused name is not written anywhere
        return std::nullopt;
    };
    // Every check is of the name written, wherever it came from (the
    // stored bytes, the Unicode Path field, a code page), after the
    // library read a Windows writer's '\' as '/'.  pyx gives the name to
    // its recorded length; a zero byte inside it would cut the name short
    // at the file system, so a different file would be written.
    const std::string name = pathName(entry);
    if (name.find('\0') != std::string::npos) {
        return refuse("the name holds a zero byte");
    }
    if (!isUtf8(name)) {
        return refuse(entry.utf8() ? "the name is marked UTF-8 but is not valid UTF-8"
                                   : "the name is not valid UTF-8");
    }
    if (name.empty()) {
        return refuse("the name is empty");
    }
    // A '\' left is one no Windows writer meant as a separator (another
    // host's name, or one that may be Shift-JIS): to Windows readers "..\x"
    // and "\x" would still climb out or be absolute.  Rather than guess,
    // refuse.
    if (name.find('\\') != std::string::npos) {
        return refuse("the name holds a backslash (a Windows path separator)");
    }
    // As unzip and bsdtar do: an absolute name, or one on a drive, is
    // written under the target, and said so.
    std::size_t start = 0;
    const auto letter = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' &&
        ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
        *warning = "drive letter \"" + name.substr(0, 2) + "\" removed";
        start = 2;
    }
    const std::size_t slashes = name.find_first_not_of('/', start);
    if (slashes != start) {
        const std::string removed =
            name.substr(start, (slashes == std::string::npos ? name.size() : slashes) - start);
        *warning += (warning->empty() ? "leading \"" : ", leading \"") + removed + "\" removed";
        start = slashes == std::string::npos ? name.size() : slashes;
    }
    if (!warning->empty()) {
        *warning += ": written under the target directory";
    }
    std::vector<std::string> parts;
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

std::string methodName(std::uint32_t method) {
    const char *name = pyx_method_name(method);
    return name != nullptr ? name : "method " + std::to_string(method);
}

std::string unsupportedWords(const pyx::Entry &entry) {
    if (entry.encryption() == PYX_ENCRYPTION_STRONG) {
        return "PKWARE strong encryption is not supported";
    }
    const std::string number = std::to_string(entry.method());
    const char *name = entry.method_name();
    if (name == nullptr) {
        return "compression method " + number + " is not supported";
    }
    return std::string(name) + " (method " + number + ") is not supported";
}

DosTime DosTime::from(std::uint32_t dos) {
    DosTime t;
    t.year = 1980 + static_cast<int>(dos >> 25);
    t.month = static_cast<int>((dos >> 21) & 15);
    t.day = static_cast<int>((dos >> 16) & 31);
    t.hour = static_cast<int>((dos >> 11) & 31);
    t.minute = static_cast<int>((dos >> 5) & 63);
    t.second = static_cast<int>((dos & 31) * 2);
    return t;
}

bool DosTime::valid() const {
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

DosTime shownTime(const pyx::Entry &entry) {
    const std::time_t seconds = static_cast<std::time_t>(entry.raw().mtime);
    std::tm tm{};
    if (!entry.time_is_utc() || ::localtime_r(&seconds, &tm) == nullptr) {
        return DosTime::from(entry.dos_time());
    }
    DosTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    return t;
}

std::string isoTime(const DosTime &t) {
    if (!t.valid()) {
        return "invalid";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

std::string utcTime(const pyx::Entry &entry) {
    const std::time_t seconds = static_cast<std::time_t>(entry.raw().mtime);
    std::tm tm{};
    if (!entry.time_is_utc() || ::gmtime_r(&seconds, &tm) == nullptr) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace pyxtool
