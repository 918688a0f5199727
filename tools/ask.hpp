// ask.hpp -- extract's question about a file that exists already, asked on
// the terminal as unzip asks it: "replace NAME? [y]es, [n]o, [A]ll, [N]one,
// [r]ename: ".  Only when standard input is a terminal and none of -n, -o,
// -u and --freshen said what to do; scripts get the one-line summary.
#ifndef PYX_TOOL_ASK_HPP
#define PYX_TOOL_ASK_HPP

#include <string>
#include <vector>

#include "tool.hpp"

namespace pyxtool {

enum class Reply {
    kYes,       // replace this one
    kNo,        // keep this one
    kAll,       // replace this one and every later one
    kNone,      // keep this one and every later one
    kRename,    // write it under another name
    kNoAnswer,  // standard input ended: keep it, ask no more
};

// Whether extract asks about files that exist.
bool asksAboutExisting(const Options &options);

// Asks about the file at shown (on standard error) and reads the reply from
// standard input, again until it is one of the five.  For kRename, renamed
// gets the new name's components, relative to the target directory (a name
// that is absolute, climbs with "..", or holds nothing is asked again).
Reply askReplace(const std::string &shown, std::vector<std::string> *renamed);

}  // namespace pyxtool

#endif  // PYX_TOOL_ASK_HPP
