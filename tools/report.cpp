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

bool refuseUnlessRegular(const std::string &path, const struct stat &st) {
    if (S_ISREG(st.st_mode)) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        complain(path, "", std::string("cannot open: ") + std::strerror(EISDIR));
    } else {
        complain(path, "",
                 std::string("cannot open: it is ") + kindOf(st.st_mode) + ", not a regular file");
    }
    return true;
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

std::optional<OpenArchive> openFile(const std::string &path) {
    // Looked at before it is opened, and again once open (it may have been
    // swapped): opening a FIFO for reading would wait for a writer, though
    // O_NONBLOCK does not.  Standard input and FIFOs are read as streams.
    if (isStream(path)) {
        return openStream(path);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (refuseUnlessRegular(path, st)) {
        return std::nullopt;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (refuseUnlessRegular(path, st)) {
        return std::nullopt;
    }
    // The library reads the very file checked above, through a duplicate
    // it closes itself.
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        complain(path, "", std::string("cannot open: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::error_code ec;
    pyx::Archive archive = pyx::Archive::open_fd(copy, ec, PYX_OPEN_CLOSE_FD);
    return finishOpen(path, std::move(fd), std::move(archive), ec);
}

}  // namespace

std::optional<OpenArchive> openArchive(const std::string &path, const Options &options) {
    std::optional<OpenArchive> open = openFile(path);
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
