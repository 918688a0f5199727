// progress.cpp -- the progress line.
#include "progress.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "tool.hpp"
#include "utf8.hpp"

namespace pyxtool {

namespace {

// Whether a progress line stands on the terminal, for a signal's handler.
std::atomic<bool> lineShown{false};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void wipeAndEnd(int sig) {
    wipeProgressLine();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);
}

// A signal that ends the process wipes the line first, where nobody else
// handles it (extract's handler of temporary files wipes it too).
void wipeOnEndingSignals() {
    for (const int sig : kEndingSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = wipeAndEnd;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

// Columns the terminal has (80 when it does not say).
std::size_t terminalWidth() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// Columns each name keeps at least before the amounts shrink.
constexpr std::size_t kNameFloor = 12;

// Columns a character takes: two from U+1000 on (the wide ones start at
// U+1100), which never underestimates.
std::size_t columnsOf(const Character &c) { return c.valid && c.code >= 0x1000 ? 2 : 1; }

// Columns the (escaped, valid UTF-8) text takes.
std::size_t columns(const std::string &text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Character c = characterAt(text, i);
        count += columnsOf(c);
        i += c.size;
    }
    return count;
}

// The end of text that fits in width columns, after "...".
std::string tail(const std::string &text, std::size_t width) {
    const std::size_t total = columns(text);
    if (total <= width) {
        return text;
    }
    if (width <= 3) {
        return "";
    }
    // Drop characters from the front until the rest fits beside "...".
    std::size_t start = 0;
    for (std::size_t left = total; left > width - 3;) {
        const Character c = characterAt(text, start);
        left -= columnsOf(c);
        start += c.size;
    }
    return "..." + text.substr(start);
}

}  // namespace

void wipeProgressLine() noexcept {
    if (lineShown.exchange(false)) {
        const ssize_t ignored = ::write(STDERR_FILENO, "\r\033[K", 4);
        (void)ignored;
    }
}

Progress::Progress(std::string label, std::uint64_t total, bool enabled)
    : label_(escape(label)),
      total_(total),
      enabled_(enabled && ::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {
    if (enabled_) {
        wipeOnEndingSignals();
    }
}

Progress::~Progress() { clear(); }

bool Progress::canShow() { return ::isatty(STDERR_FILENO) == 1; }

void Progress::add(std::uint64_t bytes) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) {
        return;
    }
    draw(now);
}

void Progress::current(const std::string &name) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = escape(name);
}

void Progress::draw(std::chrono::steady_clock::time_point now) {
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mib = 1024.0 * 1024.0;
    const double done = static_cast<double>(done_);
    char amounts[160];
    if (total_ > 0) {
        const double total = static_cast<double>(total_);
        std::snprintf(amounts, sizeof amounts, ": %.1f MiB of %.1f MiB (%.0f%%), %.1f MiB/s",
                      done / mib, total / mib, std::fmin(100.0, 100.0 * done / total),
                      seconds > 0 ? done / mib / seconds : 0.0);
    } else {
        std::snprintf(amounts, sizeof amounts, ": %.1f MiB, %.1f MiB/s", done / mib,
                      seconds > 0 ? done / mib / seconds : 0.0);
    }
    // One line, never wrapped: "\r\033[K" wipes only the line the cursor is
    // on.  The amounts always show; the entry's name has the larger share of
    // the rest, the label what the name leaves (ends of both, when cut).  In
    // a narrow terminal the amounts shrink to the percentage (or the amount
    // done), so that both names keep a part.
    const std::size_t width = terminalWidth() - 1;
    if (width < columns(amounts) + 2 + 2 * kNameFloor) {
        if (total_ > 0) {
            std::snprintf(amounts, sizeof amounts, " %.0f%%",
                          std::fmin(100.0, 100.0 * done / static_cast<double>(total_)));
        } else {
            std::snprintf(amounts, sizeof amounts, " %.1f MiB", done / mib);
        }
    }
    const std::size_t fixed = columns(amounts) + (name_.empty() ? 0 : 2);
    const std::size_t rest = width > fixed + 8 ? width - fixed : 8;
    std::size_t nameRoom = 0;
    if (!name_.empty()) {
        const std::size_t labelWants = columns(label_);
        nameRoom = std::min(columns(name_),
                            std::max<std::size_t>(20, rest > labelWants ? rest - labelWants : 0));
        if (rest < nameRoom + 8) {
            nameRoom = rest > 8 ? rest - 8 : 0;
        }
    }
    std::string line = tail(label_, rest - nameRoom) + amounts;
    if (nameRoom > 3) {
        line += ": " + tail(name_, nameRoom);
    }
    if (columns(line) > width) {
        line = tail(line, width);
    }
    // Marked before it shows and unmarked after it goes: a signal's handler
    // in between wipes a line that may not be there, which costs nothing.
    lineShown.store(true);
    std::fputs(("\r\033[K" + line).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    wipe();
}

std::unique_lock<std::mutex> Progress::pause() {
    if (!enabled_) {
        return {};  // never drawn: nothing to hold off
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wipe();
    return lock;
}

void Progress::wipe() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        lineShown.store(false);
        drawn_ = false;
    }
}

}  // namespace pyxtool
