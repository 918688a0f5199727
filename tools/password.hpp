// password.hpp -- the tool's password: from -P/--password, --password-file
// (its first line) or PYX_PASSWORD, else asked on the terminal with echo off
// the first time an encrypted entry needs one and standard input is a
// terminal.  One password serves every archive of the run.
#ifndef PYX_TOOL_PASSWORD_HPP
#define PYX_TOOL_PASSWORD_HPP

#include <pyx.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace CLI {
class App;
}

namespace pyxtool {

// The status of a run in which some entry was not opened for want of the
// right password (none given, or a wrong one).
constexpr int kPasswordStatus = 4;

// Adds -P/--password and --password-file to a command.
void addPasswordOptions(CLI::App *command);

// After parsing: reads --password-file, or takes PYX_PASSWORD.  A message
// when the file cannot be read or both options are given, else "".
std::string settlePassword();

// Opens a reader of the entry, encrypted entries with the password (asked
// for once on the terminal when none was given and one is needed).
pyx::Reader openReader(const pyx::Archive &archive, const pyx::Entry &entry, std::uint32_t flags,
                       std::error_code &ec);

// Whether a code says the password failed: none given, or a wrong one.
bool isPasswordFault(const std::error_code &ec);

// Words for the encryption codes, or "" for other codes.
std::string passwordWords(const pyx::Entry &entry, const std::error_code &ec);

// Counts an entry the password did not open; how many so far in this run.
void notePasswordFault();
std::uint64_t passwordFaults();

// The run's status, raised to kPasswordStatus when the password failed for some entry.
int withPasswordStatus(int status);

// "ZipCrypto", "WinZip AES-256", "PKWARE strong encryption"; "" for none.
std::string encryptionName(const pyx::Entry &entry);

}  // namespace pyxtool

#endif  // PYX_TOOL_PASSWORD_HPP
