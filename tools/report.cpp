// report.cpp -- output lines, and opening an archive with a reason when it
// fails.  Every line passes through escape() here, whatever it names.  The
// file must be a regular one before it is opened (a FIFO or a device would
// block the reads or never end); what the library then finds wrong it says
// in its own words (pyx_strerror).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream.hpp"
#include "tool.hpp"

namespace pyxtool {

namespace {

// What a file that is not a regular one is, for the message refusing it.
const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

bool refuseUnlessRegular(const struct stat &st, OpenFailure &failure) {
    if (S_ISREG(st.st_mode)) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        failure = {std::string("cannot open: ") + std::strerror(EISDIR), PYX_E_NOT_REGULAR_FILE};
    } else {
        failure = {std::string("cannot open: it is ") + kindOf(st.st_mode) + ", not a regular file",
                   PYX_E_NOT_REGULAR_FILE};
    }
    return true;
}

// While an archive is opened: where complain() also keeps what it says of
// it, for --json (the open runs before any thread).
OpenFailure *opening = nullptr;

// The result code of a library error; a failed read carries its errno in the
// value, so the code is the condition's.
int codeOf(const std::error_code &ec) {
    return ec == pyx::errc::read_failed   ? int(PYX_E_READ_FAILED)
           : ec == pyx::errc::open_failed ? int(PYX_E_OPEN_FAILED)
                                          : ec.value();
}

// The code whose words begin a message said of an archive read as a stream,
// whose opening is stream.cpp's; PYX_E_OPEN_FAILED for words of the system's.
int codeOfWords(const std::string &words) {
    for (int code = -1; code > -100; --code) {
        const std::string known = pyx_strerror(code);
        if (!known.empty() && words.compare(0, known.size(), known) == 0) {
            return code;
        }
    }
    return PYX_E_OPEN_FAILED;
}

// The system's words for errno, as a failure to open.
OpenFailure systemFailure() {
    return {std::string("cannot open: ") + std::strerror(errno), PYX_E_OPEN_FAILED};
}

// Says why path cannot be opened, and keeps it in failure.
std::nullopt_t refuse(const std::string &path, OpenFailure &failure, OpenFailure why) {
    failure = std::move(why);
    complain(path, "", failure.words);
    return std::nullopt;
}

// Opens path as the library will read it, or says why not (in failure too).
std::optional<OpenArchive> tryOpen(const std::string &path, OpenFailure &failure) {
    // Looked at before it is opened, and again once open (it may have been
    // swapped): opening a FIFO for reading would wait for a writer, though
    // O_NONBLOCK does not.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return refuse(path, failure, systemFailure());
    }
    if (OpenFailure why; refuseUnlessRegular(st, why)) {
        return refuse(path, failure, std::move(why));
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        return refuse(path, failure, systemFailure());
    }
    if (OpenFailure why; refuseUnlessRegular(st, why)) {
        return refuse(path, failure, std::move(why));
    }
    // The library reads the very file checked above, through a duplicate
    // it closes itself.
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return refuse(path, failure, systemFailure());
    }
    std::error_code ec;
    pyx::Archive archive = pyx::Archive::open_fd(copy, ec, PYX_OPEN_CLOSE_FD);
    if (ec) {
        failure.code = codeOf(ec);
    }
    // What the library found, or a salvage (--salvage): said there.
    return finishOpen(path, std::move(fd), std::move(archive), ec);
}

}  // namespace

void complain(const std::string &archive, const std::string &entry, const std::string &message) {
    std::fflush(stdout);
    std::string line = "pyx: " + archive + ": ";
    if (!entry.empty()) {
        line += entry + ": ";
    }
    line += message;
    std::fprintf(stderr, "%s\n", escape(line).c_str());
    if (opening != nullptr && entry.empty()) {
        opening->words = message;
    }
}

void say(std::string_view line) {
    // One buffer per thread, reused: a listing says millions of lines.
    static thread_local std::string text;
    text.clear();
    escapeTo(text, line);
    text += '\n';
    emit(text);
}

void emit(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

namespace {

std::optional<OpenArchive> openFile(const std::string &path, OpenFailure *failure) {
    OpenFailure why;
    std::optional<OpenArchive> open;
    opening = &why;
    if (isStream(path)) {
        // Standard input and FIFOs are read as streams (stream.hpp).
        open = openStream(path);
        why.code = open ? 0 : codeOfWords(why.words);
    } else {
        open = tryOpen(path, why);
        if (!open && why.words.empty()) {
            complain(path, "", why.words = "cannot open");
        }
    }
    opening = nullptr;
    if (!open && failure != nullptr) {
        *failure = std::move(why);
    }
    return open;
}

}  // namespace

std::optional<OpenArchive> openArchive(const std::string &path, const Options &options,
                                       OpenFailure *failure) {
    std::optional<OpenArchive> open = openFile(path, failure);
    if (open && !options.nameEncoding.empty()) {
        std::error_code ec;
        open->archive.set_name_encoding(options.nameEncoding, ec);  // the command line checked it
        if (ec) {
            complain(path, "", ec.message());
            return std::nullopt;
        }
    }
    return open;
}

}  // namespace pyxtool
