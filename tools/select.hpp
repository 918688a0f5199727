// select.hpp -- which entries a command works on.  Names match exactly, as
// unzip matches them: byte for byte on the name as shown (UTF-8), ASCII case
// folded only with -C.  A pattern may hold the shell's wildcards: `*` (any
// run of characters, `/` included, as in unzip), `?` (one character), `[...]`
// (one of a set; `[!...]` or `[^...]` none of it; ranges such as `a-z`), and
// `\` makes the character after it literal.  A pattern also selects what
// lies under a directory it matches ("docs" selects docs/ and all in it).
// --name-hex gives an entry's stored name bytes exactly, for names that are
// not valid UTF-8.  -x patterns leave entries out.
#ifndef PYX_TOOL_SELECT_HPP
#define PYX_TOOL_SELECT_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool.hpp"

namespace pyxtool {

// A pattern made ready for matching (select.cpp).  Characters are those of
// utf8.hpp: UTF-8 code points, and a byte that is not part of one.
class Pattern;

// Workers ask it for every entry: it keeps to cache lines of its own.
class alignas(64) Selection {
   public:
    explicit Selection(const Options &options);

    // Whether the entry is wanted: no -x pattern selects it, and either no
    // entry was named or one of the includes selects it.  Records nothing
    // (workers ask it side by side).
    bool wants(const pyx::Entry &entry) const;

    // The same, recording which includes selected the entry.
    bool take(const pyx::Entry &entry);

    // The includes, in the order given (NAME operands and -i patterns, then
    // --name-hex values), one at a time, as cat writes them.
    std::size_t includes() const { return includes_.size(); }
    bool includeSelects(std::size_t include, const pyx::Entry &entry) const {
        return includeSelects(include, entry, pathName(entry));
    }
    bool excluded(const pyx::Entry &entry) const {
        return !excludes_.empty() && excluded(entry, pathName(entry));
    }
    void used(std::size_t include) { includes_[include].used = true; }

    // "'PATTERN' matches no entry" for each include that selected nothing.
    std::vector<std::string> unmatched() const;

   private:
    struct Include {
        std::string text;                        // the pattern, or the stored bytes for --name-hex
        std::shared_ptr<const Pattern> pattern;  // null for --name-hex
        bool hex = false;
        bool used = false;
    };
    std::shared_ptr<const Pattern> compile(const std::string &pattern) const;
    // The same, given the entry's path name (pathName()).
    bool includeSelects(std::size_t include, const pyx::Entry &entry,
                        const std::string &path) const;
    bool excluded(const pyx::Entry &entry, const std::string &path) const;
    bool selects(const Pattern &pattern, const std::string &text, const pyx::Entry &entry,
                 const std::string &path) const;

    bool fold_;
    std::vector<Include> includes_;
    std::vector<std::shared_ptr<const Pattern>> excludes_;
    std::vector<std::string> excludeTexts_;  // -x as typed
};

}  // namespace pyxtool

#endif  // PYX_TOOL_SELECT_HPP
