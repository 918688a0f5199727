/* archive.cpp -- the archive handle: finding the end record, opening and
 * closing, and the archive-wide facts.  The end record is trusted only after
 * its disk numbers, entry counts and directory extent check out; the foreign
 * data in front of the archive (a self-extractor stub, a script) is measured
 * from it and shifts every recorded position. */
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

extern "C" const char pyxBanner[] = "pyx " PYX_VERSION_STRING;

namespace {

constexpr uint32_t SIGNATURE_SIZE = sizeof PYX_SIG_END_RECORD;
/* Scan windows overlap by a signature's length. */
constexpr uint32_t SCAN_WINDOW = PYX_END_SEARCH_STEP + SIGNATURE_SIZE;

/* Whether the end record's signature starts at `at` (bytes in memory, all
 * delivered). */
bool endSignatureAt(const unsigned char *at) {
    auto deliver = [at](uint32_t i, unsigned char *byte) {
        *byte = at[i];
        return pyxlocal::Delivery::ARRIVED;
    };
    uint32_t word = 0;
    pyxlocal::assembleField(SIGNATURE_SIZE, deliver, &word);
    return word == PYX_SIG_END_RECORD;
}

/* Opens the path for reading as a stream, or null.  The open does not block
 * (a FIFO nobody writes would wait forever in fopen) and what is not a
 * regular file is refused before anything is read: no archive is a FIFO or
 * a device, and reading one could wait as long. */
std::FILE *openRegularFile(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat facts;
    const int mode = fcntl(fd, F_GETFL);
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || mode < 0 ||
        fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        ::close(fd);
    }
    return stream;
}

}  // namespace

/* Scans the last 65535 bytes backwards in windows of 1028 bytes that start
 * 1024 apart, so a signature straddling two windows is still seen; within a
 * window, and across windows, the occurrence nearest the end of the file
 * wins.  The file's real size is used, so a file beyond 4 GiB still finds its
 * record (which its caller then refuses when it lies beyond 32 bits). */
extern "C" uint64_t pyxlocal_SearchCentralDir(std::FILE *stream) {
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return PYX_END_RECORD_NOT_FOUND;
    }
    const off_t end = ftello(stream);
    if (end < 0) {
        return PYX_END_RECORD_NOT_FOUND;
    }
    const uint64_t fileSize = static_cast<uint64_t>(end);
    const uint64_t maxBack = fileSize < PYX_END_SEARCH_WINDOW ? fileSize : PYX_END_SEARCH_WINDOW;

    auto *window = static_cast<unsigned char *>(pyxlocal::allocate(SCAN_WINDOW));
    if (window == nullptr) {
        return PYX_END_RECORD_NOT_FOUND;
    }
    uint64_t found = PYX_END_RECORD_NOT_FOUND;
    uint64_t backRead = SIGNATURE_SIZE;
    while (backRead < maxBack && found == PYX_END_RECORD_NOT_FOUND) {
        backRead += PYX_END_SEARCH_STEP;
        if (backRead > maxBack) {
            backRead = maxBack;
        }
        const uint64_t readPos = fileSize - backRead;
        const uint64_t rest = fileSize - readPos;
        const uint32_t readSize = static_cast<uint32_t>(rest < SCAN_WINDOW ? rest : SCAN_WINDOW);
        if (fseeko(stream, static_cast<off_t>(readPos), SEEK_SET) != 0 ||
            pyxlocal::readBlock(stream, window, readSize) != PYX_RESULT_OK) {
            break;
        }
        for (int64_t i = static_cast<int64_t>(readSize) - SIGNATURE_SIZE; i >= 0; --i) {
            if (endSignatureAt(window + i)) {
                found = readPos + static_cast<uint64_t>(i);
                break;
            }
        }
    }
    pyxlocal::release(window);
    return found;
}

extern "C" pyxArchive pyxOpen(const char *path) {
    if (path == nullptr) {
        return nullptr;
    }
    pyxlocal::FilePtr stream(openRegularFile(path));
    if (!stream) {
        return nullptr;
    }
    std::FILE *s = stream.get();
    /* The handle buffers reads itself, in windows; stdio's buffer would only
     * copy everything twice and turn every seek into a refill. */
    std::setvbuf(s, nullptr, _IONBF, 0);

    /* A record at position 0 is a whole archive with nothing in front (an
     * empty archive is exactly that), so "found at 0" is kept apart from
     * "not found".  No 32-bit position can address a record beyond 4 GiB. */
    const uint64_t pos = pyxlocal_SearchCentralDir(s);
    if (pos == PYX_END_RECORD_NOT_FOUND || pos > UINT32_MAX) {
        return nullptr;
    }

    /* The search left the stream somewhere; the record is read afresh. */
    pyxlocal::Source probe;
    probe.stream = s;
    /* Every field is read whatever failed before; a failed read is remembered. */
    pyxlocal::FixedPart in;
    pyxlocal::readFixedPart(probe, pyxlocal::DIRECTORY_WINDOW, pos, PYX_END_RECORD_SIZE, &in);
    in.u32(PYX_END_SIGNATURE); /* matched by the search */
    const uint32_t thisDisk = in.u16(PYX_END_DISK);
    const uint32_t dirDisk = in.u16(PYX_END_DIRECTORY_DISK);
    const uint32_t entriesHere = in.u16(PYX_END_ENTRIES_ON_DISK);
    const uint32_t entriesTotal = in.u16(PYX_END_ENTRIES);
    const uint32_t dirSize = in.u32(PYX_END_DIRECTORY_SIZE);
    const uint32_t dirOffset = in.u32(PYX_END_DIRECTORY_OFFSET);
    const uint32_t commentLength = in.u16(PYX_END_COMMENT_LENGTH);
    int err = in.failed ? PYX_RESULT_STREAM_ERROR : PYX_RESULT_OK;

    /* Multi-disk archives are refused. */
    if (entriesTotal != entriesHere || thisDisk != 0 || dirDisk != 0) {
        err = PYX_RESULT_BAD_ARCHIVE;
    }
    /* The directory must end at or before the end record; the sum is taken in
     * 64 bits so that a forged offset cannot wrap past the check. */
    const uint64_t dirEnd = uint64_t{dirOffset} + dirSize;
    if (err == PYX_RESULT_OK && pos < dirEnd) {
        err = PYX_RESULT_BAD_ARCHIVE;
    }
    if (err != PYX_RESULT_OK) {
        return nullptr;
    }

    pyxArchiveState *state = pyxlocal::create<pyxArchiveState>();
    if (state == nullptr) {
        return nullptr;
    }
    state->stream = std::move(stream);
    state->source.stream = s;
    /* The windows are the stream's buffer.  Without them every read goes to
     * the stream: slower, with the same results. */
    uint32_t directoryWindow = PYX_DIRECTORY_WINDOW_SIZE;
    if (dirSize > directoryWindow) {
        directoryWindow =
            dirSize < PYX_DIRECTORY_WINDOW_LIMIT ? dirSize : PYX_DIRECTORY_WINDOW_LIMIT;
    }
    state->source.window[0] = static_cast<unsigned char *>(pyxlocal::allocate(directoryWindow));
    if (state->source.window[0] == nullptr && directoryWindow > PYX_DIRECTORY_WINDOW_SIZE) {
        directoryWindow = PYX_DIRECTORY_WINDOW_SIZE;
        state->source.window[0] = static_cast<unsigned char *>(pyxlocal::allocate(directoryWindow));
    }
    state->source.windowSize[0] = directoryWindow;
    state->source.window[1] =
        static_cast<unsigned char *>(pyxlocal::allocate(PYX_ENTRY_WINDOW_SIZE));
    state->source.windowSize[1] = PYX_ENTRY_WINDOW_SIZE;
    state->info.entryCount = entriesHere;
    state->info.commentLength = commentLength;
    state->prefixBytes = static_cast<uint32_t>(pos - dirEnd);
    state->endRecordPos = static_cast<uint32_t>(pos);
    state->dirSize = dirSize;
    state->dirOffset = dirOffset;
    /* A first header that fails to decode still leaves a usable handle, with
     * no valid current entry. */
    pyxGoToFirstFile(state);
    return state;
}

extern "C" int pyxClose(pyxArchive archive) {
    if (archive == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (archive->reader) {
        pyxCloseCurrentFile(archive); /* a CRC mismatch is not reported here */
    }
    pyxlocal::destroy(archive);
    return PYX_RESULT_OK;
}

extern "C" int pyxGetGlobalInfo(pyxArchive archive, pyxArchiveInfo *info) {
    if (archive == nullptr || info == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    *info = archive->info;
    return PYX_RESULT_OK;
}

extern "C" int pyxGetGlobalComment(pyxArchive archive, char *buffer, uint32_t bufferSize) {
    if (archive == nullptr || (buffer == nullptr && bufferSize != 0)) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    const uint32_t commentLength = archive->info.commentLength;
    const uint32_t n = bufferSize < commentLength ? bufferSize : commentLength;
    /* endRecordPos is an actual position: no prefix is added. */
    uint64_t pos = 0;
    if (!pyxlocal::actualPosition(uint64_t{archive->endRecordPos} + PYX_END_RECORD_SIZE, 0, &pos)) {
        return PYX_RESULT_STREAM_ERROR;
    }
    if (n > 0) {
        buffer[0] = 0;
        if (pyxlocal::readBlockAt(archive->source, pyxlocal::ENTRY_WINDOW, pos, buffer, n) !=
            PYX_RESULT_OK) {
            return PYX_RESULT_STREAM_ERROR;
        }
    }
    /* Terminated only when the comment fits with a byte to spare. */
    if (buffer != nullptr && commentLength < bufferSize) {
        buffer[commentLength] = 0;
    }
    return static_cast<int>(n);
}
