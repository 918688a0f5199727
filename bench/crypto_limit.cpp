// The limit of reading WinZip AES entries, one thread: the archive read into
// memory once, then for each entry PBKDF2-HMAC-SHA1 (OpenSSL's
// PKCS5_PBKDF2_HMAC), AES-256 in WinZip's little-endian counter mode and
// HMAC-SHA1 over the encrypted bytes (OpenSSL), ISA-L's raw inflate, and
// ISA-L's CRC-32 where the entry is AE-1 (stored entries: the CRC alone).  Nothing else is checked:
// the directory is walked for the local header offsets only.  Prints the entries and the bytes
// decoded, and the seconds the work took once the archive was in memory.   usage:
// bench_crypto_limit ARCHIVE PASSWORD
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

uint32_t le16(const unsigned char *p) { return p[0] | p[1] << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "crypto limit: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fail("usage: bench_crypto_limit ARCHIVE PASSWORD");
    }
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::vector<unsigned char> zip(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(zip.data()), static_cast<std::streamsize>(zip.size()));
    const auto started = std::chrono::steady_clock::now();  // the work, from memory
    const std::string password = argv[2];
    size_t end = zip.size() - 22;  // archives without a comment
    while (le32(&zip[end]) != 0x06054b50) {
        --end;
    }
    const uint32_t count = le16(&zip[end + 10]);
    size_t at = le32(&zip[end + 16]);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char sha1[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0),
                                 OSSL_PARAM_construct_end()};
    std::vector<unsigned char> plain(1 << 18), out(1 << 18), stream(1 << 18), counters(1 << 18);
    uint64_t entries = 0, bytes = 0;
    inflate_state state;
    for (uint32_t i = 0; i < count;
         ++i, at += 46 + le16(&zip[at + 28]) + le16(&zip[at + 30]) + le16(&zip[at + 32])) {
        const unsigned char *c = &zip[at];
        const uint32_t compressed = le32(c + 20);
        const unsigned char *local = &zip[le32(c + 42)];
        if (le16(c + 10) != 99 || compressed < 28) {
            continue;  // directories, plain entries
        }
        const unsigned char *data = local + 30 + le16(local + 26) + le16(local + 28);
        // The real method, from the AES field (0x9901) of the central header.
        uint32_t method = 8;
        const unsigned char *extra = c + 46 + le16(c + 28);
        for (uint32_t x = 0; x + 4 <= le16(c + 30); x += 4 + le16(extra + x + 2)) {
            if (le16(extra + x) == 0x9901) {
                method = le16(extra + x + 9);
            }
        }
        unsigned char keys[66];
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), data, 16, 1000,
                          EVP_sha1(), 66, keys);
        if (std::memcmp(keys + 64, data + 16, 2) != 0) {
            fail("wrong password");
        }
        EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(aes, EVP_aes_256_ecb(), nullptr, keys, nullptr);
        EVP_CIPHER_CTX_set_padding(aes, 0);
        EVP_MAC_CTX *mac = EVP_MAC_CTX_new(hmac);
        EVP_MAC_init(mac, keys + 32, 32, params);
        const unsigned char *cipher = data + 18;
        const size_t length = compressed - 28;
        isal_inflate_init(&state);
        state.crc_flag = 0;
        uint32_t crc = 0;
        uint64_t block = 1;
        for (size_t done = 0; done < length;) {
            const size_t n = std::min(plain.size(), length - done);
            EVP_MAC_update(mac, cipher + done, n);
            const size_t blocks = (n + 15) / 16;
            for (size_t b = 0; b < blocks; ++b, ++block) {
                std::memset(&counters[16 * b], 0, 16);
                for (int k = 0; k < 8; ++k) {
                    counters[16 * b + k] = static_cast<unsigned char>(block >> (8 * k));
                }
            }
            int got = 0;
            EVP_EncryptUpdate(aes, stream.data(), &got, counters.data(),
                              static_cast<int>(16 * blocks));
            for (size_t k = 0; k < n; ++k) {
                plain[k] = cipher[done + k] ^ stream[k];
            }
            done += n;
            if (method == 0) {
                crc = crc32_gzip_refl(crc, plain.data(), n);
                bytes += n;
                continue;
            }
            state.next_in = plain.data();
            state.avail_in = static_cast<uint32_t>(n);
            do {
                state.next_out = out.data();
                state.avail_out = static_cast<uint32_t>(out.size());
                if (isal_inflate(&state) < 0) {
                    fail("inflate");
                }
                const size_t produced = out.size() - state.avail_out;
                crc = crc32_gzip_refl(crc, out.data(), produced);
                bytes += produced;
            } while (state.avail_out == 0);
        }
        unsigned char code[20];
        size_t codeLength = 0;
        EVP_MAC_final(mac, code, &codeLength, sizeof code);
        if (CRYPTO_memcmp(code, cipher + length, 10) != 0 ||
            (le32(c + 16) != 0 && crc != le32(c + 16))) {
            fail("authentication or CRC");
        }
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(aes);
        ++entries;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%llu entries, %llu bytes, %.3f s of work\n",
                static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes),
                took.count());
    return 0;
}
