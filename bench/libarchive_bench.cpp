// libarchive on the benchmark workloads (its seekable ZIP reader, which walks
// the central directory).  libarchive keeps the recorded CRC-32 to itself, so
// its own check is switched off (zip:ignorecrc32) and this program computes
// the CRC-32 of the bytes delivered with zlib instead: the same work, and the
// sums show whether the bytes were right.  It has no lookup by name, and its
// entries carry neither the compressed size nor the CRC, so a listing reports
// entries, sizes and names only.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "common.h"

namespace {

using bench::fail;

// The read size libarchive asks of the file; it does best with large blocks.
constexpr size_t kBlockSize = 1 << 20;

archive *openArchive(const char *path, bool checkCrcOurselves) {
    archive *a = archive_read_new();
    if (a == nullptr || archive_read_support_format_zip(a) != ARCHIVE_OK) {
        fail("libarchive: setup failed");
    }
    if (checkCrcOurselves && archive_read_set_options(a, "zip:ignorecrc32") != ARCHIVE_OK) {
        fail("libarchive: ignorecrc32: %s", archive_error_string(a));
    }
    if (archive_read_open_filename(a, path, kBlockSize) != ARCHIVE_OK) {
        fail("libarchive: cannot open %s: %s", path, archive_error_string(a));
    }
    return a;
}

void extract(const char *path) {
    archive *a = openArchive(path, true);
    bench::Sums sums;
    bench::Buffer buffer;
    archive_entry *entry;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        if (!archive_entry_size_is_set(entry)) {
            fail("libarchive: entry without a size");
        }
        size_t size = static_cast<size_t>(archive_entry_size(entry));
        unsigned char *data = buffer.reserve(size + 1);
        size_t got = 0;
        uLong crc = crc32(0, nullptr, 0);
        for (;;) {
            la_ssize_t n = archive_read_data(a, data + got, size + 1 - got);
            if (n < 0) {
                fail("libarchive: read: %s", archive_error_string(a));
            }
            if (n == 0) {
                break;
            }
            crc = crc32(crc, data + got, static_cast<uInt>(n));
            got += static_cast<size_t>(n);
            if (got > size) {
                fail("libarchive: entry longer than recorded");
            }
        }
        if (got != size) {
            fail("libarchive: entry shorter than recorded");
        }
        sums.entries++;
        sums.bytes += got;
        sums.crc += crc;
    }
    if (r != ARCHIVE_EOF) {
        fail("libarchive: next header: %s", archive_error_string(a));
    }
    archive_read_free(a);
    bench::print(sums, "ebk");
}

void list(const char *path) {
    archive *a = openArchive(path, false);
    bench::Sums sums;
    archive_entry *entry;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        if (name == nullptr) {
            fail("libarchive: entry without a name");
        }
        sums.entries++;
        sums.bytes += static_cast<uint64_t>(archive_entry_size(entry));
        sums.names += crc32(0, reinterpret_cast<const Bytef *>(name), std::strlen(name));
    }
    if (r != ARCHIVE_EOF) {
        fail("libarchive: next header: %s", archive_error_string(a));
    }
    archive_read_free(a);
    bench::print(sums, "ebn");
}

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv, extract, list, nullptr); }
