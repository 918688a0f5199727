// ask.cpp -- the question extract asks in a terminal about a file that
// exists already.
#include "ask.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

namespace pyxtool {

namespace {

// A line from standard input, without its line end; no value at its end.
std::optional<std::string> readLine() {
    std::string line;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c == '\n') {
            return line;
        }
        line += static_cast<char>(c);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

// The components of a name typed for a file, or no value when it is
// absolute, climbs with "..", holds a zero byte, or names nothing.
std::optional<std::vector<std::string>> typedComponents(const std::string &name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // A name ending in '/' names a directory, not a file.
    if (parts.empty() || name.back() == '/') {
        return std::nullopt;
    }
    return parts;
}

}  // namespace

bool asksAboutExisting(const Options &options) {
    return options.existing == Existing::kKeep && ::isatty(STDIN_FILENO) == 1;
}

Reply askReplace(const std::string &shown, std::vector<std::string> *renamed) {
    std::fflush(stdout);
    for (;;) {
        std::fprintf(stderr,
                     "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", escape(shown).c_str());
        std::fflush(stderr);
        const std::optional<std::string> answer = readLine();
        if (!answer) {
            std::fprintf(stderr, "\n");
            return Reply::kNoAnswer;
        }
        if (answer->empty()) {
            continue;
        }
        switch ((*answer)[0]) {
            case 'y':
            case 'Y':
                return Reply::kYes;
            case 'n':
                return Reply::kNo;
            case 'A':
                return Reply::kAll;
            case 'N':
                return Reply::kNone;
            case 'r':
            case 'R':
                break;
            default:
                std::fprintf(stderr, "pyx: answer y, n, A, N or r\n");
                continue;
        }
        for (;;) {
            std::fprintf(stderr, "new name: ");
            std::fflush(stderr);
            const std::optional<std::string> name = readLine();
            if (!name) {
                std::fprintf(stderr, "\n");
                return Reply::kNoAnswer;
            }
            if (std::optional<std::vector<std::string>> parts = typedComponents(*name)) {
                *renamed = std::move(*parts);
                return Reply::kRename;
            }
            std::fprintf(stderr,
                         "pyx: %s: not a name under the target directory (absolute, \"..\" "
                         "or empty)\n",
                         escape(*name).c_str());
        }
    }
}

}  // namespace pyxtool
