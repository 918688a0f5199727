// help.hpp -- the help texts of pyx and of each command, laid out by pyx
// itself within 80 columns: the options CLI11 knows, in words of our own
// (CLI11's formatter would add its type names, ranges and "REQUIRED").
#ifndef PYX_TOOL_HELP_HPP
#define PYX_TOOL_HELP_HPP

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace pyxtool {

// What a command's help says beside its options.
struct CommandHelp {
    const char *summary;   // one line, also in `pyx --help`
    const char *operands;  // the usage line after "[OPTIONS]"
    const char *notes;     // paragraphs after the options ("" for none)
    bool selects;          // names entries: the paragraph on matching follows
    bool severalArchives;  // may run on several archives: the status of several is said
};

// The help of the command app was set up for: summary, usage, options, notes,
// and for commands that open archives, the exit statuses.
std::string commandHelpText(const CLI::App &app, const CommandHelp &help);

// The help of pyx itself, with one line for each (name, summary) command.
std::string generalHelpText(const std::vector<std::pair<const char *, const char *>> &commands);

// The notes of each command.
extern const char kListNotes[];
extern const char kTestNotes[];
extern const char kCatNotes[];
extern const char kIndexNotes[];
extern const char kExtractNotes[];

}  // namespace pyxtool

#endif  // PYX_TOOL_HELP_HPP
