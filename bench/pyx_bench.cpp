// pyx on the benchmark workloads, through the public interface alone.
//   extract: every entry read whole into one reused buffer; the CRC-32 is
//            checked by pyxCloseCurrentFile, so the recorded CRC of an entry
//            that closes cleanly is the CRC of the bytes delivered.
//   list:    name, sizes and CRC of every entry.
//   lookup:  each name found (case-sensitively), then its sizes and CRC.
//   threads: one handle per thread (pyx.h's way: a handle serves one thread),
//            each walking the directory and reading the entries it takes in
//            turn from a shared counter.
#include <pyx.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "common.h"

namespace {

using bench::fail;

// Reads the current entry whole and adds it to sums.
void readCurrent(pyxArchive archive, bench::Buffer &buffer, bench::Sums &sums) {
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
        readCurrent(archive, buffer, sums);
    }
    if (walk != PYX_RESULT_END_OF_LIST) {
        fail("pyx: walk: %d", walk);
    }
    pyxClose(archive);
    bench::print(sums, "ebk");
}

void threads(const char *path, unsigned threads) {
    std::atomic<uint64_t> next{0};
    std::vector<bench::Sums> each(threads);
    std::vector<std::thread> crew;
    for (unsigned t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
            pyxArchive archive = pyxOpen(path);
            if (archive == nullptr) {
                fail("pyx: cannot open %s", path);
            }
            pyxArchiveInfo global;
            pyxGetGlobalInfo(archive, &global);
            bench::Buffer buffer;
            // The walk goes forward only, as do the indexes a thread takes.
            uint64_t at = 0;
            int walk = global.entryCount == 0 ? PYX_RESULT_END_OF_LIST : PYX_RESULT_OK;
            for (uint64_t i;
                 walk == PYX_RESULT_OK &&
                 (i = next.fetch_add(1, std::memory_order_relaxed)) < global.entryCount;) {
                for (; at < i && walk == PYX_RESULT_OK; ++at) {
                    walk = pyxGoToNextFile(archive);
                }
                if (walk != PYX_RESULT_OK) {
                    fail("pyx: walk: %d", walk);
                }
                readCurrent(archive, buffer, each[t]);
            }
            pyxClose(archive);
        });
    }
    bench::Sums sums;
    for (unsigned t = 0; t < threads; ++t) {
        crew[t].join();
        sums.entries += each[t].entries;
        sums.bytes += each[t].bytes;
        sums.crc += each[t].crc;
    }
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

int main(int argc, char **argv) {
    bench::Works works;
    works.extract = extract;
    works.list = list;
    works.lookup = lookup;
    works.threads = threads;
    return bench::run(argc, argv, works);
}
