/* interop.h -- archives written at test time by other tools (Info-ZIP zip,
 * Python's zipfile, jar, bsdtar, 7-Zip) from one small source tree, for the
 * tests that compare pyx with those tools' readers (test_interop) and the two
 * interfaces with each other (test_differential). */
#ifndef PYX_TEST_INTEROP_H
#define PYX_TEST_INTEROP_H

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace pyxtest {

/* What a tool's archive is known to hold, checked so that a row tests what it says. */
enum InteropTrait : unsigned {
    kDescriptors = 1, /* some entry has flags bit 3 (CRC and sizes after the data) */
    kRefusals = 2,    /* some entry has a method pyx refuses */
    kPrefixed = 4,    /* foreign data in front, offsets not counting it */
    kComments = 8,    /* an archive comment and entry comments */
};

struct InteropRow {
    const char *name;
    const char *tool;    /* a command that must be on PATH, besides python3 */
    const char *command; /* run in the source tree; {out} is the archive's path,
                            {oracle} runs tests/support/interop_oracle.py */
    unsigned traits;
};

inline std::ostream &operator<<(std::ostream &os, const InteropRow &row) { return os << row.name; }

/* Every tool's archive, each row saying how it is made. */
const std::vector<InteropRow> &interopRows();

/* Writes the source tree every tool archives under root/tree and returns
 * that path: text, an empty file, directories (one empty), and a file of
 * 4 MiB, half random and half text, so that its deflate stream spans many
 * 16 KiB chunks; fixed times, one with odd seconds. */
std::filesystem::path makeInteropTree(const std::filesystem::path &root);

/* Whether a command is on PATH. */
bool onPath(const char *tool);

/* Runs a shell command in dir, its output into log; the command's status. */
int runIn(const std::filesystem::path &dir, const std::string &command,
          const std::filesystem::path &log);

/* A row's command with {out} and {oracle} filled in; sourceDir is the source
 * tree of pyx, where tests/support/interop_oracle.py lies. */
std::string interopCommand(const InteropRow &row, const std::filesystem::path &out,
                           const std::string &sourceDir);

std::string replaceAll(std::string s, const std::string &from, const std::string &to);
std::string readFile(const std::filesystem::path &path);

}  // namespace pyxtest

#endif /* PYX_TEST_INTEROP_H */
