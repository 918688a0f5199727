// pyx on the benchmark workloads, through the public interface alone.
//   extract: every entry read whole into one reused buffer; the CRC-32 is
//            checked by pyxCloseCurrentFile, so the recorded CRC of an entry
//            that closes cleanly is the CRC of the bytes delivered.
//   list:    name, sizes and CRC of every entry.
//   lookup:  each name found (case-sensitively), then its sizes and CRC.
#include <pyx.h>
#include <zlib.h>

#include "common.h"

namespace {

using bench::fail;

void extract(const char *path) {
    pyxArchive archive = pyxOpen(path);
    if (archive == nullptr) {
        fail("pyx: cannot open %s", path);
    }
    pyxArchiveInfo global;
    pyxGetGlobalInfo(archive, &global);
    bench::Sums sums;
    bench::Buffer buffer;
    int walk = global.entryCount == 0 ? PYX_RESULT_END_OF_LIST : PYX_RESULT_OK;
    for (; walk == PYX_RESULT_OK; walk = pyxGoToNextFile(archive)) {
        pyxEntryInfo info;
        int r = pyxGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (r != PYX_RESULT_OK) {
            fail("pyx: entry info: %d", r);
        }
        unsigned char *data = buffer.reserve(info.uncompressedSize);
        if ((r = pyxOpenCurrentFile(archive)) != PYX_RESULT_OK) {
            fail("pyx: open entry %llu: %d", (unsigned long long)sums.entries, r);
        }
        uint32_t got = 0;
        while (got < info.uncompressedSize) {
            int n = pyxReadCurrentFile(archive, data + got, info.uncompressedSize - got);
            if (n <= 0) {
                fail("pyx: read entry %llu: %d", (unsigned long long)sums.entries, n);
            }
            got += static_cast<uint32_t>(n);
        }
        if ((r = pyxCloseCurrentFile(archive)) != PYX_RESULT_OK) {
            fail("pyx: close entry %llu: %d", (unsigned long long)sums.entries, r);
        }
        sums.entries++;
        sums.bytes += got;
        sums.crc += info.crc;
    }
    if (walk != PYX_RESULT_END_OF_LIST) {
        fail("pyx: walk: %d", walk);
    }
    pyxClose(archive);
    bench::print(sums, "ebk");
}

void list(const char *path) {
    pyxArchive archive = pyxOpen(path);
    if (archive == nullptr) {
        fail("pyx: cannot open %s", path);
    }
    pyxArchiveInfo global;
    pyxGetGlobalInfo(archive, &global);
    bench::Sums sums;
    static char name[65536];
    int walk = global.entryCount == 0 ? PYX_RESULT_END_OF_LIST : PYX_RESULT_OK;
    for (; walk == PYX_RESULT_OK; walk = pyxGoToNextFile(archive)) {
        pyxEntryInfo info;
        int r = pyxGetCurrentFileInfo(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        if (r != PYX_RESULT_OK) {
            fail("pyx: entry info: %d", r);
        }
        sums.entries++;
        sums.bytes += info.uncompressedSize;
        sums.csize += info.compressedSize;
        sums.crc += info.crc;
        sums.names += crc32(0, reinterpret_cast<const Bytef *>(name), info.nameLength);
    }
    if (walk != PYX_RESULT_END_OF_LIST) {
        fail("pyx: walk: %d", walk);
    }
    pyxClose(archive);
    bench::print(sums, "ebckn");
}

void lookup(const char *path, const std::vector<std::string> &names) {
    pyxArchive archive = pyxOpen(path);
    if (archive == nullptr) {
        fail("pyx: cannot open %s", path);
    }
    bench::Sums sums;
    for (const std::string &name : names) {
        int r = pyxLocateFile(archive, name.c_str(), PYX_CASE_SENSITIVE);
        if (r != PYX_RESULT_OK) {
            fail("pyx: locate %s: %d", name.c_str(), r);
        }
        pyxEntryInfo info;
        r = pyxGetCurrentFileInfo(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (r != PYX_RESULT_OK) {
            fail("pyx: entry info of %s: %d", name.c_str(), r);
        }
        sums.entries++;
        sums.bytes += info.uncompressedSize;
        sums.csize += info.compressedSize;
        sums.crc += info.crc;
    }
    pyxClose(archive);
    bench::print(sums, "ebck");
}

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv, extract, list, lookup); }
