// select.cpp -- patterns and the entries they select.  The matcher is the
// tool's own rather than fnmatch(3): fnmatch reads characters by the locale
// (which the tool never sets, so it would compare bytes, and `?` would take
// half a character), and FNM_CASEFOLD folds by the locale too.  Here a
// character is always a UTF-8 code point, only ASCII letters fold, and the
// result is the same on every system.
#include "select.hpp"

#include <optional>

namespace pyxtool {

namespace {

// An invalid byte stands for itself above every code point.
constexpr char32_t kInvalid = 0x110000;

// The code point at s[i] (advancing i past it).
char32_t next(std::string_view s, std::size_t &i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80                  ? 1
                    : b0 >= 0xC2 && b0 <= 0xDF ? 2
                    : b0 >= 0xE0 && b0 <= 0xEF ? 3
                    : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                               : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return kInvalid + b0;
    }
    char32_t cp = n == 1 ? b0 : b0 & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kInvalid + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += n;
    return cp;
}

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
char32_t upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

bool same(char32_t a, char32_t b, bool fold) { return a == b || (fold && lower(a) == lower(b)); }

// A bracket expression starting after its '[' at p[i] against c: whether it
// matches, with i moved past its ']'; no value (i unchanged) when the
// bracket is not closed, and then '[' is an ordinary character.
std::optional<bool> bracket(std::string_view p, std::size_t &i, char32_t c, bool fold) {
    std::size_t k = i;
    bool negate = false;
    if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
        negate = true;
        ++k;
    }
    bool found = false;
    bool first = true;
    while (k < p.size() && (p[k] != ']' || first)) {
        first = false;
        if (p[k] == '\\' && k + 1 < p.size()) {
            ++k;
        }
        const char32_t low = next(p, k);
        char32_t high = low;
        if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
            ++k;
            if (p[k] == '\\' && k + 1 < p.size()) {
                ++k;
            }
            high = next(p, k);
        }
        const auto in = [&](char32_t x) { return low <= x && x <= high; };
        if (in(c) || (fold && (in(lower(c)) || in(upper(c))))) {
            found = true;
        }
    }
    if (k >= p.size()) {
        return std::nullopt;
    }
    i = k + 1;  // past ']'
    return found != negate;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name, bool fold) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string_view::npos;  // the pattern just after the last '*'
    std::size_t starN = 0;                       // where in name that '*' stops for now
    while (n < name.size()) {
        if (p < pattern.size()) {
            std::size_t q = p;
            char32_t pc = next(pattern, q);
            if (pc == '*') {
                starP = q;
                starN = n;
                p = q;
                continue;
            }
            std::size_t m = n;
            const char32_t nc = next(name, m);
            bool ok;
            if (pc == '?') {
                ok = true;
            } else if (pc == '[') {
                const std::optional<bool> set = bracket(pattern, q, nc, fold);
                ok = set ? *set : same('[', nc, fold);
            } else {
                if (pc == '\\' && q < pattern.size()) {
                    pc = next(pattern, q);
                }
                ok = same(pc, nc, fold);
            }
            if (ok) {
                p = q;
                n = m;
                continue;
            }
        }
        if (starP == std::string_view::npos) {
            return false;
        }
        // The last '*' takes one more character.
        next(name, starN);
        n = starN;
        p = starP;
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

Selection::Selection(const Options &options)
    : excludes_(options.excludes), fold_(options.ignoreCase) {
    for (const std::string &pattern : options.patterns) {
        includes_.push_back({pattern, false, false});
    }
    for (const std::string &bytes : options.hexNames) {
        includes_.push_back({bytes, true, false});
    }
}

bool Selection::selects(const std::string &pattern, const std::string &name) const {
    std::string p = pattern;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    if (globMatch(p, name, fold_)) {
        return true;
    }
    // The name without its trailing '/', and each directory above it.
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        if (slash > 0 && globMatch(p, std::string_view(name).substr(0, slash), fold_)) {
            return true;
        }
    }
    return false;
}

bool Selection::includeSelects(std::size_t include, const pyx::Entry &entry) const {
    const Include &i = includes_[include];
    return i.hex ? entry.name() == i.text : selects(i.text, utf8Name(entry));
}

bool Selection::excluded(const pyx::Entry &entry) const {
    if (excludes_.empty()) {
        return false;
    }
    const std::string name = utf8Name(entry);
    for (const std::string &pattern : excludes_) {
        if (selects(pattern, name)) {
            return true;
        }
    }
    return false;
}

bool Selection::wants(const pyx::Entry &entry) const {
    if (excluded(entry)) {
        return false;
    }
    if (includes_.empty()) {
        return true;
    }
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (includeSelects(i, entry)) {
            return true;
        }
    }
    return false;
}

bool Selection::take(const pyx::Entry &entry) {
    bool any = includes_.empty();
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (includeSelects(i, entry)) {
            includes_[i].used = true;
            any = true;
        }
    }
    return any && !excluded(entry);
}

std::vector<std::string> Selection::unmatched() const {
    std::vector<std::string> out;
    for (const Include &i : includes_) {
        if (!i.used) {
            out.push_back(i.hex ? "--name-hex " + toHex(i.text) + " matches no entry"
                                : "'" + i.text + "' matches no entry");
        }
    }
    return out;
}

}  // namespace pyxtool
