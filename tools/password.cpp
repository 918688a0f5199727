// password.cpp -- where the tool's password comes from, and how encrypted
// entries are opened with it.  The password is kept in one string, wiped at
// exit; it is never printed, and the library never puts it in its words.
#include "password.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace pyxtool {

namespace {

// The password, wiped when the process ends.
struct Held {
    // Unset means none was given; an empty string is a password like any other and keeps the
    // prompt from showing.
    std::optional<std::string> password;
    std::string given;  // -P, as typed
    std::string file;   // --password-file
    // Tells -P with an empty value from no -P at all, which the string alone cannot.
    bool givenSet = false;
    bool asked = false;  // the terminal was asked once already
    // Guards password and asked in passwordFor only. settlePassword writes password without it, so
    // it has to run before threads open entries.
    std::mutex lock;

    ~Held() {
        wipe(given);
        if (password) {
            wipe(*password);
        }
    }
    static void wipe(std::string &s) {
        if (!s.empty()) {
            // A plain memset of a string about to die may be optimised away; this call is not. The
            // string keeps its length, now all zero bytes.
            explicit_bzero(&s[0], s.size());
        }
    }
};

// Built on first use and destroyed at exit, so references to it, such as the one the -P callback
// captures, hold for the whole run.
Held &held() {
    static Held instance;
    return instance;
}

std::atomic<std::uint64_t> faults{0};

// Reads a line from the terminal with echo off; nullopt when there is no
// terminal or it cannot be read.
std::optional<std::string> askTerminal(const std::string &prompt) {
    // Input is read from /dev/tty, yet a run whose standard input is piped or redirected is not
    // stopped by a prompt.
    if (::isatty(STDIN_FILENO) == 0) {
        return std::nullopt;
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        return std::nullopt;
    }
    struct termios before;
    const bool terminal = ::tcgetattr(tty, &before) == 0;
    if (terminal) {
        struct termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off the user's Enter would not show either; ECHONL still echoes it, so later
        // output starts on a new line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    bool ended = false;
    for (;;) {
        const ssize_t got = ::read(tty, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    if (terminal) {
        ::tcsetattr(tty, TCSAFLUSH, &before);
    }
    ::close(tty);
    explicit_bzero(&c, 1);
    // End of input before any character means no answer; Enter alone gives an empty password, and
    // text cut off by end of input is taken as typed.
    if (!ended && line.empty()) {
        return std::nullopt;
    }
    return line;
}

// The password, asking the terminal the first time when none was given.
const std::string *passwordFor(const pyx::Entry &) {
    Held &h = held();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.password && !h.asked) {
        // Set before asking, so a prompt that failed is not repeated for each entry. Threads
        // arriving meanwhile wait on the lock and then share the one answer.
        h.asked = true;
        h.password = askTerminal("Password: ");
    }
    // The pointer is used after the lock is released: this function never writes password again
    // once it is set or asked for.
    return h.password ? &*h.password : nullptr;
}

}  // namespace

void addPasswordOptions(CLI::App *command) {
    Held &h = held();
    command
        ->add_option_function<std::string>(
            "-P,--password",
            [&h](const std::string &value) {
                h.given = value;
                h.givenSet = true;
            },
            "The password of encrypted entries.  Other users can see it in the process "
            "list: prefer --password-file, PYX_PASSWORD or the prompt")
        ->type_name("PASSWORD");
    command->add_option("--password-file", h.file, "Read the password from the first line of FILE")
        ->type_name("FILE");
}

// Either option wins over PYX_PASSWORD, which is read only when both are absent. Call it once:
// given is wiped here but givenSet stays, so a second call would take zero bytes as the password.
std::string settlePassword() {
    Held &h = held();
    if (h.givenSet && !h.file.empty()) {
        return "-P and --password-file exclude one another";
    }
    if (h.givenSet) {
        h.password = h.given;
        Held::wipe(h.given);
        return "";
    }
    if (!h.file.empty()) {
        std::ifstream in(h.file, std::ios::binary);
        std::string line;
        // An empty file reaches end of file without a line and passes, giving an empty password.
        if (!in || (!std::getline(in, line) && !in.eof())) {
            return "cannot read the password file '" + h.file + "': " + std::strerror(errno);
        }
        // A file with CRLF line ends, read as binary, leaves "secret\r" here; one '\r' goes, other
        // trailing blanks stay.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        h.password = std::move(line);
        return "";
    }
    if (const char *env = std::getenv("PYX_PASSWORD")) {
        h.password = std::string(env);
    }
    return "";
}

pyx::Reader openReader(const pyx::Archive &archive, const pyx::Entry &entry, std::uint32_t flags,
                       std::error_code &ec) {
    // Strong encryption goes straight to the library, since asking for a password would not help
    // with a kind the tool reports as unsupported.
    if (!entry.encrypted() || entry.encryption() == PYX_ENCRYPTION_STRONG) {
        return archive.open(entry.index(), flags, ec);
    }
    const std::string *password = passwordFor(entry);
    if (password == nullptr) {
        return archive.open(entry.index(), flags, ec);  // says that one is needed
    }
    return archive.open_with_password(entry.index(), *password, flags, ec);
}

// A failed authentication is left out: it is put down to the data, not the password, though
// passwordWords has words for it.
bool isPasswordFault(const std::error_code &ec) {
    return ec == pyx::errc::encrypted || ec == pyx::errc::wrong_password ||
           ec == pyx::errc::wrong_password_or_damaged;
}

std::string passwordWords(const pyx::Entry &entry, const std::error_code &ec) {
    switch (static_cast<pyx::errc>(ec.value())) {
        case pyx::errc::encrypted:
            return "encrypted: a password is needed (-P, --password-file or PYX_PASSWORD)";
        case pyx::errc::wrong_password:
            return "the password is wrong";
        case pyx::errc::wrong_password_or_damaged:
            return "the password is wrong, or the data is damaged (CRC-32 or data checks "
                   "after decryption)";
        case pyx::errc::authentication:
            return "the data fails its authentication (HMAC-SHA1): it is damaged or forged";
        case pyx::errc::bad_encryption_header:
            return "the encryption header is damaged";
        case pyx::errc::unsupported_encryption:
            return encryptionName(entry) + " is not supported";
        default:
            return "";
    }
}

// Relaxed order is enough: the number is a plain tally and publishes no other data between
// threads.
void notePasswordFault() { faults.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t passwordFaults() { return faults.load(std::memory_order_relaxed); }

int withPasswordStatus(int status) {
    // Never lowers a status: with a fault, 1 becomes 4 and 5 stays 5. Faults noted after this call
    // are missed, so it belongs after the run.
    return passwordFaults() != 0 ? std::max(status, kPasswordStatus) : status;
}

std::string encryptionName(const pyx::Entry &entry) {
    switch (entry.encryption()) {
        case PYX_ENCRYPTION_ZIPCRYPTO:
            return "ZipCrypto";
        case PYX_ENCRYPTION_WINZIP_AES:
            return "WinZip AES-" + std::to_string(entry.aes_key_bits());
        case PYX_ENCRYPTION_STRONG:
            return "PKWARE strong encryption";
        default:
            // An encrypted entry of some other kind still gets a word, so passwordWords can say
            // "encryption is not supported".
            return entry.encrypted() ? "encryption" : "";
    }
}

}  // namespace pyxtool
