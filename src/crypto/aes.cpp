/* aes.cpp -- WinZip AES on OpenSSL: PBKDF2-HMAC-SHA1, AES in counter mode
 * and HMAC-SHA1.  OpenSSL rather than our own code: its AES uses the CPU's
 * AES instructions, and its primitives are reviewed and kept by Debian.
 * WinZip's counter is little-endian, unlike the big-endian one of a stock CTR
 * mode, so the counter blocks are made here and enciphered with AES-ECB, many
 * at a time, which keeps the AES instructions' pipeline full.
 * Without OpenSSL (a build without PYX_WITH_OPENSSL) every function fails and
 * aesAvailable says so: AES entries are then refused by name. */
#include "crypto.h"

#ifdef PYX_WITH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>

#include "../alloc.h"

namespace pyxlocal {

namespace {

constexpr std::size_t kStreamBlocks = 256; /* key stream made 4 KiB at a time */
constexpr int kIterations = 1000;

const EVP_CIPHER *cipherOf(uint32_t strength) {
    switch (strength) {
        case 1:
            return EVP_aes_128_ecb();
        case 2:
            return EVP_aes_192_ecb();
        default:
            return EVP_aes_256_ecb();
    }
}

/* The HMAC implementation, fetched once per process and kept.  Published
 * through an atomic pointer rather than a function's static, whose guard
 * would pull the C++ runtime into a C program's static link; a thread that
 * loses the race frees its own. */
std::atomic<EVP_MAC *> hmacFetched{nullptr};

EVP_MAC *hmacAlgorithm() {
    EVP_MAC *mac = hmacFetched.load(std::memory_order_acquire);
    if (mac != nullptr) {
        return mac;
    }
    EVP_MAC *mine = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mine == nullptr) {
        return nullptr;
    }
    if (hmacFetched.compare_exchange_strong(mac, mine, std::memory_order_acq_rel)) {
        return mine;
    }
    EVP_MAC_free(mine);
    return mac;
}

}  // namespace

struct AesState {
    EVP_CIPHER_CTX *cipher = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    uint64_t streamBlock = 0; /* the first block whose key stream is held */
    std::size_t streamCount = 0;
    unsigned char counters[kStreamBlocks * 16];
    unsigned char stream[kStreamBlocks * 16];

    AesState() = default;
    AesState(const AesState &) = delete;
    AesState &operator=(const AesState &) = delete;
    ~AesState() {
        EVP_CIPHER_CTX_free(cipher); /* wipes the key schedule */
        EVP_MAC_CTX_free(mac);
        wipe(stream, sizeof stream);
    }
};

bool aesAvailable() { return true; }

/* PBKDF2-HMAC-SHA1 (RFC 8018) over OpenSSL's SHA-1, the HMAC's inner and
 * outer states hashed once and copied for each of the 2,000 digests a block
 * takes: a third less time than PKCS5_PBKDF2_HMAC, which sets the HMAC up
 * afresh every round, and key derivation is what an archive of small AES
 * entries spends its time on.  The tests hold its output against
 * PKCS5_PBKDF2_HMAC's through real writers' verifiers. */
bool aesDerive(const unsigned char *password, std::size_t length, const unsigned char *salt,
               std::size_t saltLength, uint32_t strength, unsigned char *out) {
    const std::size_t key = aesKeyLength(strength);
    if (key == 0) {
        return false;
    }
    constexpr std::size_t kBlock = 64; /* SHA-1's block */
    constexpr unsigned kDigest = 20;
    unsigned char k[kBlock] = {};
    unsigned int n = 0;
    if (length > kBlock) {
        if (EVP_Digest(password, length, k, &n, EVP_sha1(), nullptr) != 1) {
            return false;
        }
    } else if (length != 0) {
        std::memcpy(k, password, length);
    }
    unsigned char pad[kBlock];
    EVP_MD_CTX *inner = EVP_MD_CTX_new();
    EVP_MD_CTX *outer = EVP_MD_CTX_new();
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    bool ok = inner != nullptr && outer != nullptr && c != nullptr;
    for (std::size_t i = 0; i < kBlock; ++i) {
        pad[i] = k[i] ^ 0x36;
    }
    ok = ok && EVP_DigestInit_ex(inner, EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(inner, pad, kBlock) == 1;
    for (std::size_t i = 0; i < kBlock; ++i) {
        pad[i] = k[i] ^ 0x5c;
    }
    ok = ok && EVP_DigestInit_ex(outer, EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(outer, pad, kBlock) == 1;
    /* HMAC of `in`, or of the salt and the block number when in is null. */
    unsigned char u[kDigest];
    const auto hmac = [&](const unsigned char *in, uint32_t block) {
        const unsigned char number[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        return EVP_MD_CTX_copy_ex(c, inner) == 1 &&
               (in != nullptr ? EVP_DigestUpdate(c, in, kDigest) == 1
                              : EVP_DigestUpdate(c, salt, saltLength) == 1 &&
                                    EVP_DigestUpdate(c, number, sizeof number) == 1) &&
               EVP_DigestFinal_ex(c, u, &n) == 1 && EVP_MD_CTX_copy_ex(c, outer) == 1 &&
               EVP_DigestUpdate(c, u, kDigest) == 1 && EVP_DigestFinal_ex(c, u, &n) == 1;
    };
    const std::size_t total = 2 * key + kAesVerifier;
    unsigned char t[kDigest];
    for (uint32_t block = 1, done = 0; ok && done < total; ++block) {
        ok = hmac(nullptr, block);
        std::memcpy(t, u, kDigest);
        for (int i = 1; ok && i < kIterations; ++i) {
            ok = hmac(u, block);
            for (unsigned j = 0; j < kDigest; ++j) {
                t[j] ^= u[j];
            }
        }
        const std::size_t take = total - done < kDigest ? total - done : kDigest;
        std::memcpy(out + done, t, take);
        done += static_cast<uint32_t>(take);
    }
    EVP_MD_CTX_free(inner); /* each wipes its state */
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(c);
    wipe(k, sizeof k);
    wipe(pad, sizeof pad);
    wipe(u, sizeof u);
    wipe(t, sizeof t);
    return ok;
}

AesState *aesCreate(const unsigned char *derived, uint32_t strength) {
    const std::size_t key = aesKeyLength(strength);
    EVP_MAC *hmac = hmacAlgorithm();
    if (key == 0 || hmac == nullptr) {
        return nullptr;
    }
    AesState *s = create<AesState>();
    if (s == nullptr) {
        return nullptr;
    }
    s->cipher = EVP_CIPHER_CTX_new();
    s->mac = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (s->cipher == nullptr || s->mac == nullptr ||
        EVP_EncryptInit_ex(s->cipher, cipherOf(strength), nullptr, derived, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(s->cipher, 0) != 1 ||
        EVP_MAC_init(s->mac, derived + key, key, params) != 1) {
        destroy(s);
        return nullptr;
    }
    return s;
}

void aesDestroy(AesState *state) { destroy(state); }

bool aesDecryptAt(AesState *s, uint64_t offset, unsigned char *data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        const uint64_t block = at / 16;
        if (block < s->streamBlock || block >= s->streamBlock + s->streamCount) {
            /* Counter blocks from block + 1 on, little-endian, 128 bits. */
            for (std::size_t i = 0; i < kStreamBlocks; ++i) {
                uint64_t c = block + 1 + i;
                unsigned char *p = s->counters + 16 * i;
                for (int b = 0; b < 8; ++b) {
                    p[b] = static_cast<unsigned char>(c >> (8 * b));
                }
                std::memset(p + 8, 0, 8);
            }
            int length = 0;
            if (EVP_EncryptUpdate(s->cipher, s->stream, &length, s->counters,
                                  static_cast<int>(sizeof s->counters)) != 1 ||
                length != static_cast<int>(sizeof s->stream)) {
                return false;
            }
            s->streamBlock = block;
            s->streamCount = kStreamBlocks;
        }
        const std::size_t from = static_cast<std::size_t>(at - s->streamBlock * 16);
        std::size_t take = s->streamCount * 16 - from;
        if (take > n - done) {
            take = n - done;
        }
        const unsigned char *k = s->stream + from;
        unsigned char *d = data + done;
        for (std::size_t i = 0; i < take; ++i) {
            d[i] ^= k[i];
        }
        done += take;
    }
    return true;
}

bool aesMacUpdate(AesState *s, const unsigned char *data, std::size_t n) {
    return n == 0 || EVP_MAC_update(s->mac, data, n) == 1;
}

bool aesMacMatches(AesState *s, const unsigned char *stored) {
    unsigned char code[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_final(s->mac, code, &length, sizeof code) != 1 || length < kAesMac) {
        return false;
    }
    return CRYPTO_memcmp(code, stored, kAesMac) == 0;
}

}  // namespace pyxlocal

#else /* no OpenSSL */

namespace pyxlocal {

struct AesState {};

bool aesAvailable() { return false; }
bool aesDerive(const unsigned char *, std::size_t, const unsigned char *, std::size_t, uint32_t,
               unsigned char *) {
    return false;
}
AesState *aesCreate(const unsigned char *, uint32_t) { return nullptr; }
void aesDestroy(AesState *) {}
bool aesDecryptAt(AesState *, uint64_t, unsigned char *, std::size_t) { return false; }
bool aesMacUpdate(AesState *, const unsigned char *, std::size_t) { return false; }
bool aesMacMatches(AesState *, const unsigned char *) { return false; }

}  // namespace pyxlocal

#endif
