// command_line.hpp -- reading pyx's command line into the options of one
// command.  Usage errors, help and the version are said on the way.
#ifndef PYX_TOOL_COMMAND_LINE_HPP
#define PYX_TOOL_COMMAND_LINE_HPP

#include "tool.hpp"

namespace pyxtool {

// A command to run on its options, or (run null) the exit status of a
// command line answered already: help, the version, a usage error.
struct Request {
    int (*run)(const Options &) = nullptr;
    Options options;
    int status = kAllWell;
};

Request readCommandLine(int argc, char **argv);

}  // namespace pyxtool

#endif  // PYX_TOOL_COMMAND_LINE_HPP
