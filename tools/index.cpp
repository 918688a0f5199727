// index.cpp -- the command index: a deflated entry's access points saved to a
// file, which `pyx cat --index` (and any program, through
// pyx_reader_import_index) gives a reader of that entry so it reads on
// threads and seeks at once.  The file is written under a temporary name
// beside it and renamed once complete, so no partial index is left in place.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "password.hpp"
#include "select.hpp"
#include "walk.hpp"

namespace pyxtool {

namespace {

// Writes bytes to path through a temporary file beside it; "" or why not.
std::string writeWhole(const std::string &path, const std::string &bytes) {
    const std::string temporary = path + ".pyx-" + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return "cannot create " + temporary + ": " + std::strerror(errno);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return "cannot write " + temporary + ": " + why;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        return "cannot write " + path + ": " + why;
    }
    return "";
}

// The exit status of a reader's failure, as test gives it.
int statusFor(const std::error_code &ec) {
    if (isPasswordFault(ec)) {
        return kPassword;
    }
    if (ec == pyx::errc::unsupported_method || ec == pyx::errc::unsupported_encryption ||
        ec == pyx::errc::no_index) {
        return kUnsupported;  // no points to save: the method's or the encryption's lack
    }
    return kDamaged;
}

}  // namespace

int runIndex(const Options &options) {
    const std::string &path = options.archives.front();
    std::optional<OpenArchive> open = openArchive(path, options);
    if (!open) {
        return kCannotOpen;
    }
    Selection selection(options);
    std::optional<pyx::Entry> chosen;
    try {
        for (const pyx::Entry &entry : open->archive) {
            if (selection.includeSelects(0, entry) && !selection.excluded(entry) &&
                !entry.is_directory()) {
                selection.used(0);
                chosen = entry;
                break;
            }
        }
    } catch (const pyx::Error &error) {
        complain(path, "", walkFailure("", error));
        return kProblem;
    }
    if (!chosen) {
        return worse(kProblem, reportUnmatched(path, selection));
    }
    const std::string shown = utf8Name(*chosen);
    std::error_code ec;
    pyx::Reader reader = openReader(open->archive, *chosen, 0, ec);
    if (ec) {
        complain(path, shown, entryFault(*chosen, ec));
        return statusFor(ec);
    }
    // The first call reads the entry through and sizes the index.
    const int64_t size = pyx_reader_export_index(reader.get(), nullptr, 0);
    if (size < 0) {
        const std::error_code fault(static_cast<int>(size), pyx::category());
        complain(path, shown, entryFault(*chosen, fault));
        return statusFor(fault);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const int64_t written = pyx_reader_export_index(reader.get(), &bytes[0], bytes.size());
    if (written != size) {
        complain(path, shown, pyx_strerror(static_cast<int>(written)));
        return kProblem;
    }
    const std::string failure = writeWhole(options.indexFile, bytes);
    if (!failure.empty()) {
        complain(path, shown, failure);
        return kProblem;
    }
    if (!options.quiet) {
        say(path + ": " + shown + ": index of " + std::to_string(size) + " bytes written to " +
            options.indexFile);
    }
    return kAllWell;
}

}  // namespace pyxtool
