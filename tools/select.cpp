// select.cpp -- patterns and the entries they select.  The matcher is the
// tool's own rather than fnmatch(3): fnmatch reads characters by the locale
// (which the tool never sets, so it would compare bytes, and `?` would take
// half a character), and FNM_CASEFOLD folds by the locale too.  Here a
// character is always a UTF-8 code point, only ASCII letters fold, and the
// result is the same on every system.
#include "select.hpp"

#include <algorithm>
#include <utility>

#include "utf8.hpp"

namespace pyxtool {

namespace {

// A byte that is not part of well-formed UTF-8 stands for itself above every
// code point.
constexpr char32_t kInvalid = 0x110000;

// The character at s[i] as the matcher compares it (advancing i past it).
char32_t next(std::string_view s, std::size_t &i) {
    const Character c = characterAt(s, i);
    i += c.size;
    return c.valid ? c.code : kInvalid + c.code;
}

char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
char32_t upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

}  // namespace

// A pattern as a row of steps, each taking one character but a star, which
// takes any number.  Matching runs all the ways through the row at once
// (a set of positions in it, advanced by each character of the name), so a
// name of n characters costs at most n times the pattern's length, however
// many stars and slashes there are, and every directory above the entry is
// tried in the same pass.
class Pattern {
   public:
    Pattern(std::string_view text, bool fold) : fold_(fold) {
        std::size_t i = 0;
        while (i < text.size()) {
            char32_t c = next(text, i);
            if (c == '*') {
                if (steps_.empty() || steps_.back().kind != Step::kStar) {
                    steps_.push_back({Step::kStar, 0, 0});
                }
            } else if (c == '?') {
                steps_.push_back({Step::kAny, 0, 0});
            } else if (c == '[' && bracket(text, i)) {
                steps_.push_back({Step::kSet, 0, sets_.size() - 1});
            } else {
                if (c == '\\' && i < text.size()) {
                    c = next(text, i);
                }
                steps_.push_back({Step::kCharacter, c, 0});
            }
        }
    }

    // Whether the pattern matches the whole of name or, with directories,
    // the part of name before any '/' but a leading one.
    bool selects(std::string_view name, bool directories) const {
        const std::size_t m = steps_.size();
        // Workers match side by side: each thread keeps its own room.
        thread_local std::vector<char> now;
        thread_local std::vector<char> then;
        now.assign(m + 1, 0);
        then.resize(m + 1);
        now[0] = 1;
        close(now);
        for (std::size_t i = 0; i < name.size();) {
            if (directories && now[m] && i > 0 && name[i] == '/') {
                return true;
            }
            const char32_t c = next(name, i);
            bool any = false;
            std::fill(then.begin(), then.end(), 0);
            for (std::size_t j = 0; j < m; ++j) {
                if (!now[j]) {
                    continue;
                }
                if (steps_[j].kind == Step::kStar) {
                    then[j] = 1;
                    any = true;
                } else if (takes(steps_[j], c)) {
                    then[j + 1] = 1;
                    any = true;
                }
            }
            if (!any) {
                return false;
            }
            close(then);
            now.swap(then);
        }
        return now[m] != 0;
    }

   private:
    struct Step {
        enum Kind { kCharacter, kAny, kSet, kStar } kind;
        char32_t character;
        std::size_t set;  // index into sets_
    };
    struct Set {
        bool negate = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

    // A bracket expression starting after its '[' at text[i]: taken into
    // sets_ with i moved past its ']', or (i unchanged) false when it is not
    // closed, and then '[' is an ordinary character.
    bool bracket(std::string_view text, std::size_t &i) {
        std::size_t k = i;
        Set set;
        if (k < text.size() && (text[k] == '!' || text[k] == '^')) {
            set.negate = true;
            ++k;
        }
        bool first = true;
        while (k < text.size() && (text[k] != ']' || first)) {
            first = false;
            if (text[k] == '\\' && k + 1 < text.size()) {
                ++k;
            }
            const char32_t low = next(text, k);
            char32_t high = low;
            if (k + 1 < text.size() && text[k] == '-' && text[k + 1] != ']') {
                ++k;
                if (text[k] == '\\' && k + 1 < text.size()) {
                    ++k;
                }
                high = next(text, k);
            }
            set.ranges.emplace_back(low, high);
        }
        if (k >= text.size()) {
            return false;
        }
        i = k + 1;  // past ']'
        sets_.push_back(std::move(set));
        return true;
    }

    bool takes(const Step &step, char32_t c) const {
        switch (step.kind) {
            case Step::kAny:
                return true;
            case Step::kCharacter:
                return step.character == c || (fold_ && lower(step.character) == lower(c));
            case Step::kSet: {
                const Set &set = sets_[step.set];
                bool found = false;
                for (const auto &range : set.ranges) {
                    const auto in = [&range](char32_t x) {
                        return range.first <= x && x <= range.second;
                    };
                    if (in(c) || (fold_ && (in(lower(c)) || in(upper(c))))) {
                        found = true;
                        break;
                    }
                }
                return found != set.negate;
            }
            case Step::kStar:
                break;
        }
        return false;
    }

    // Adds the positions reached by a star taking nothing.
    void close(std::vector<char> &states) const {
        for (std::size_t j = 0; j < steps_.size(); ++j) {
            if (states[j] && steps_[j].kind == Step::kStar) {
                states[j + 1] = 1;
            }
        }
    }

    std::vector<Step> steps_;
    std::vector<Set> sets_;
    bool fold_;
};

Selection::Selection(const Options &options) : fold_(options.ignoreCase) {
    for (const std::string &pattern : options.patterns) {
        includes_.push_back({pattern, compile(pattern), false, false});
    }
    for (const std::string &bytes : options.hexNames) {
        includes_.push_back({bytes, nullptr, true, false});
    }
    for (const std::string &pattern : options.excludes) {
        excludes_.push_back(compile(pattern));
        excludeTexts_.push_back(pattern);
    }
}

std::shared_ptr<const Pattern> Selection::compile(const std::string &pattern) const {
    // "docs/" names the directory docs, as "docs" does.
    std::string_view text = pattern;
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    return std::make_shared<const Pattern>(text, fold_);
}

namespace {

bool sameFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// A name is matched as a path ('\' of Windows writers read as '/'); one with
// a '\' in its stored bytes also as shown, and by the very text typed, since
// to a pattern '\' makes the next character literal: so "Docs\Report.txt"
// and "Docs/Report.txt" both select that entry.
bool Selection::selects(const Pattern &pattern, const std::string &text, const pyx::Entry &entry,
                        const std::string &path) const {
    if (pattern.selects(path, true)) {
        return true;
    }
    if (entry.name().find('\\') == std::string_view::npos) {
        return false;
    }
    const std::string shown = utf8Name(entry);
    return (fold_ ? sameFolded(text, shown) : text == shown) ||
           (shown != path && pattern.selects(shown, true));
}

bool Selection::includeSelects(std::size_t include, const pyx::Entry &entry,
                               const std::string &path) const {
    const Include &i = includes_[include];
    return i.hex ? entry.name() == i.text : selects(*i.pattern, i.text, entry, path);
}

bool Selection::excluded(const pyx::Entry &entry, const std::string &path) const {
    for (std::size_t k = 0; k < excludes_.size(); ++k) {
        if (selects(*excludes_[k], excludeTexts_[k], entry, path)) {
            return true;
        }
    }
    return false;
}

bool Selection::wants(const pyx::Entry &entry) const {
    if (includes_.empty() && excludes_.empty()) {
        return true;
    }
    const std::string path = pathName(entry);
    if (excluded(entry, path)) {
        return false;
    }
    if (includes_.empty()) {
        return true;
    }
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (includeSelects(i, entry, path)) {
            return true;
        }
    }
    return false;
}

bool Selection::take(const pyx::Entry &entry) {
    if (includes_.empty() && excludes_.empty()) {
        return true;
    }
    const std::string path = pathName(entry);
    bool any = includes_.empty();
    for (std::size_t i = 0; i < includes_.size(); ++i) {
        if (includeSelects(i, entry, path)) {
            includes_[i].used = true;
            any = true;
        }
    }
    return any && !excluded(entry, path);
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
