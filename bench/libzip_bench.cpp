// libzip on the benchmark workloads (zip_open, zip_name_locate, zip_fread).
// libzip checks each entry's CRC-32 as zip_fread reaches its end and fails the
// read on a mismatch, so the recorded CRC of an entry read to its end without
// an error is the CRC of the bytes delivered.  It converts DOS times with
// mktime while reading the directory: run it with TZ=UTC.
#include <zip.h>
#include <zlib.h>

#include "common.h"

namespace {

using bench::fail;

zip_t *openArchive(const char *path) {
    int error = 0;
    zip_t *za = zip_open(path, ZIP_RDONLY, &error);
    if (za == nullptr) {
        fail("libzip: cannot open %s: error %d", path, error);
    }
    return za;
}

// ZIP_FL_ENC_RAW: the name as stored, as every tool reports it.
zip_stat_t statIndex(zip_t *za, zip_uint64_t index) {
    zip_stat_t st;
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) {
        fail("libzip: stat %llu: %s", (unsigned long long)index, zip_strerror(za));
    }
    const zip_uint64_t want = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
    if ((st.valid & want) != want) {
        fail("libzip: stat %llu lacks fields", (unsigned long long)index);
    }
    return st;
}

void extract(const char *path) {
    zip_t *za = openArchive(path);
    bench::Sums sums;
    bench::Buffer buffer;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st = statIndex(za, i);
        // One byte of room beyond the recorded size: asking for more than is
        // left lets libzip reach the end, and so its CRC check, in one call.
        unsigned char *data = buffer.reserve(st.size + 1);
        zip_file_t *file = zip_fopen_index(za, i, 0);
        if (file == nullptr) {
            fail("libzip: open entry %lld: %s", (long long)i, zip_strerror(za));
        }
        zip_uint64_t got = 0;
        for (;;) {
            zip_int64_t n = zip_fread(file, data + got, st.size + 1 - got);
            if (n < 0) {
                fail("libzip: read entry %lld: %s", (long long)i, zip_file_strerror(file));
            }
            if (n == 0) {
                break;
            }
            got += static_cast<zip_uint64_t>(n);
            if (got > st.size) {
                fail("libzip: entry %lld is longer than recorded", (long long)i);
            }
        }
        if (zip_fclose(file) != 0 || got != st.size) {
            fail("libzip: entry %lld: close or size wrong", (long long)i);
        }
        sums.entries++;
        sums.bytes += got;
        sums.crc += st.crc;
    }
    zip_discard(za);
    bench::print(sums, "ebk");
}

void list(const char *path) {
    zip_t *za = openArchive(path);
    bench::Sums sums;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st = statIndex(za, i);
        sums.entries++;
        sums.bytes += st.size;
        sums.csize += st.comp_size;
        sums.crc += st.crc;
        sums.names += crc32(0, reinterpret_cast<const Bytef *>(st.name), std::strlen(st.name));
    }
    zip_discard(za);
    bench::print(sums, "ebckn");
}

void lookup(const char *path, const std::vector<std::string> &names) {
    zip_t *za = openArchive(path);
    bench::Sums sums;
    for (const std::string &name : names) {
        zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
        if (index < 0) {
            fail("libzip: locate %s: %s", name.c_str(), zip_strerror(za));
        }
        zip_stat_t st = statIndex(za, index);
        sums.entries++;
        sums.bytes += st.size;
        sums.csize += st.comp_size;
        sums.crc += st.crc;
    }
    zip_discard(za);
    bench::print(sums, "ebck");
}

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv, extract, list, lookup); }
