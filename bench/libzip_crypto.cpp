// libzip on encrypted archives: every entry read to its end through
// zip_set_default_password and zip_fread (which checks the CRC-32 and, for
// WinZip AES, the HMAC).  Prints the entries and the bytes read.
//   usage: bench_libzip_crypto ARCHIVE PASSWORD
#include <zip.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_libzip_crypto ARCHIVE PASSWORD\n");
        return 2;
    }
    int error = 0;
    zip_t *za = zip_open(argv[1], ZIP_RDONLY, &error);
    if (za == nullptr || zip_set_default_password(za, argv[2]) != 0) {
        std::fprintf(stderr, "libzip: cannot open %s\n", argv[1]);
        return 1;
    }
    static char buffer[1 << 18];
    unsigned long long entries = 0, bytes = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_file_t *f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (f == nullptr) {
            std::fprintf(stderr, "libzip: entry %lld: %s\n", static_cast<long long>(i),
                         zip_strerror(za));
            return 1;
        }
        zip_int64_t n = 0;
        while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) {
            bytes += static_cast<unsigned long long>(n);
        }
        if (n < 0) {
            std::fprintf(stderr, "libzip: entry %lld: %s\n", static_cast<long long>(i),
                         zip_file_strerror(f));
            return 1;
        }
        zip_fclose(f);
        ++entries;
    }
    zip_close(za);
    std::printf("%llu entries, %llu bytes\n", entries, bytes);
    return 0;
}
