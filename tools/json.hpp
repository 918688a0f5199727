// json.hpp -- the JSON that scripts read beside list's: an archive that
// cannot be opened, and test's verdicts.  Written by nlohmann-json in ASCII,
// as list --json is.
#ifndef PYX_TOOL_JSON_HPP
#define PYX_TOOL_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tool.hpp"

namespace pyxtool {

// {"archive": PATH, "error": WORDS, "code": CODE} for an archive that cannot
// be opened, each line after the first indented by indent.
std::string openFailureJson(const std::string &path, const OpenFailure &failure,
                            std::size_t indent);

// What test found in one archive, for its summary.
struct TestCounts {
    std::uint64_t entries = 0;  // the selected entries
    std::uint64_t ok = 0;
    std::uint64_t damaged = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t locked = 0;            // encrypted, and not opened by the password
    std::vector<std::string> unmatched;  // one message for each NAME that selects nothing
    bool complete = true;                // the walk reached the directory's end
    int status = kAllWell;
};

// test --json: one archive's object, printed as the walk goes (no entry is
// held), each line after the first indented by indent.
class TestJson {
   public:
    TestJson(const std::string &path, std::size_t indent);
    void entry(const pyx::Entry &entry, const std::string &name, const char *verdict,
               const std::string &message);
    void finish(const TestCounts &counts);

   private:
    std::string pad_;
    bool first_ = true;
};

}  // namespace pyxtool

#endif  // PYX_TOOL_JSON_HPP
