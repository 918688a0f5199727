/* aes.cpp -- WinZip AES on OpenSSL: PBKDF2-HMAC-SHA1, AES in counter mode
 * and HMAC-SHA1.  OpenSSL rather than our own code: its AES uses the CPU's
 * AES instructions, and its primitives are reviewed and kept by Debian.
 * WinZip's counter is little-endian, unlike the big-endian one of a stock CTR
 * mode, so the counter blocks are made here and enciphered with AES-ECB, many
 * at a time, which keeps the AES instructions' pipeline full.
 * PBKDF2 runs on Nettle's SHA-1 where the build has it (PYX_WITH_NETTLE),
 * three times faster than over OpenSSL's digests, which remain the road
 * without it.
 * Without OpenSSL (a build without PYX_WITH_OPENSSL) every function fails and
 * aesAvailable says so: AES entries are then refused by name. */
#include "crypto.h"

#ifdef PYX_WITH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#ifdef PYX_WITH_NETTLE
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#endif

#include <atomic>
#include <cstring>

#include "../alloc.h"

namespace pyxlocal {

namespace {

constexpr std::size_t kStreamBlocks = 256; /* key stream made 4 KiB at a time */
constexpr unsigned kIterations = 1000;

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

#ifdef PYX_WITH_NETTLE
/* PBKDF2-HMAC-SHA1 (RFC 8018) on Nettle's SHA-1 compression, which uses the
 * processor's SHA instructions where it has them.  Key derivation is what an
 * archive of small AES entries spends its time on, and OpenSSL 3's digests
 * cost a provider call and a context copy for each of the 2,000 digests of
 * an output block (0.5 ms an AES-256 key here, Nettle's own
 * pbkdf2_hmac_sha1 0.36 ms, this 0.15 ms: bench/kdf.cpp).
 * Two things make it fast, both on Nettle's compression function alone:
 *  - every iteration after the first is HMAC-SHA1 of a 20-byte message, the
 *    key's block already hashed into the inner and outer states: exactly one
 *    compression each of one fixed-padded block, from states saved once;
 *  - the output blocks (four for AES-256) are independent, so their
 *    compressions run in lockstep and the processor overlaps them.
 * The first iteration, of the salt and block number, is Nettle's HMAC. */
bool pbkdf2HmacSha1(const unsigned char *password, std::size_t length, const unsigned char *salt,
                    std::size_t saltLength, unsigned iterations, unsigned char *out,
                    std::size_t outLength) {
    constexpr std::size_t kBlock = SHA1_BLOCK_SIZE;
    constexpr std::size_t kDigest = SHA1_DIGEST_SIZE;
    constexpr std::size_t kWords = kDigest / 4;
    constexpr std::size_t kLanes = 4; /* output blocks in lockstep: AES-256's four */
    /* SHA-1's initial state (FIPS 180-4, 5.3.1). */
    constexpr uint32_t kInitial[kWords] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                           0xc3d2e1f0u};
    if (iterations == 0) {
        return false;
    }
    struct hmac_sha1_ctx hmac;
    hmac_sha1_set_key(&hmac, length, password);
    /* The inner and outer states after the key's block, for the later
     * iterations; a key longer than a block is its digest, as in HMAC. */
    unsigned char k[kBlock] = {};
    if (length > kBlock) {
        struct sha1_ctx digest;
        sha1_init(&digest);
        sha1_update(&digest, length, password);
        sha1_digest(&digest, kDigest, k);
        wipe(&digest, sizeof digest);
    } else if (length != 0) {
        std::memcpy(k, password, length);
    }
    uint32_t inner[kWords], outer[kWords];
    unsigned char pad[kBlock];
    std::memcpy(inner, kInitial, sizeof inner);
    std::memcpy(outer, kInitial, sizeof outer);
    for (std::size_t i = 0; i < kBlock; ++i) {
        pad[i] = k[i] ^ 0x36;
    }
    nettle_sha1_compress(inner, pad);
    for (std::size_t i = 0; i < kBlock; ++i) {
        pad[i] = k[i] ^ 0x5c;
    }
    nettle_sha1_compress(outer, pad);

    /* Each lane's message: the previous digest, then SHA-1's padding for a
     * message of one key block and 20 bytes (672 bits). */
    unsigned char message[kLanes][kBlock] = {};
    uint32_t state[kLanes][kWords], sum[kLanes][kWords];
    const auto store = [](unsigned char *to, const uint32_t *words) {
        for (std::size_t i = 0; i < kWords; ++i) {
            to[4 * i] = static_cast<unsigned char>(words[i] >> 24);
            to[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
            to[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
            to[4 * i + 3] = static_cast<unsigned char>(words[i]);
        }
    };
    uint32_t number = 1;
    for (std::size_t done = 0; done < outLength;) {
        std::size_t lanes = 0;
        for (; lanes < kLanes && done + lanes * kDigest < outLength; ++lanes, ++number) {
            const unsigned char be[4] = {
                static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
                static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
            unsigned char *m = message[lanes];
            hmac_sha1_update(&hmac, saltLength, salt);
            hmac_sha1_update(&hmac, sizeof be, be);
            hmac_sha1_digest(&hmac, kDigest, m);
            m[kDigest] = 0x80;
            m[kBlock - 2] = 0x02;
            m[kBlock - 1] = 0xa0;
            for (std::size_t i = 0; i < kWords; ++i) {
                sum[lanes][i] = static_cast<uint32_t>(m[4 * i]) << 24 |
                                static_cast<uint32_t>(m[4 * i + 1]) << 16 |
                                static_cast<uint32_t>(m[4 * i + 2]) << 8 | m[4 * i + 3];
            }
        }
        for (unsigned round = 1; round < iterations; ++round) {
            for (std::size_t l = 0; l < lanes; ++l) {
                std::memcpy(state[l], inner, sizeof inner);
                nettle_sha1_compress(state[l], message[l]);
            }
            for (std::size_t l = 0; l < lanes; ++l) {
                store(message[l], state[l]);
                std::memcpy(state[l], outer, sizeof outer);
                nettle_sha1_compress(state[l], message[l]);
            }
            for (std::size_t l = 0; l < lanes; ++l) {
                store(message[l], state[l]);
                for (std::size_t i = 0; i < kWords; ++i) {
                    sum[l][i] ^= state[l][i];
                }
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            unsigned char t[kDigest];
            store(t, sum[l]);
            const std::size_t take = outLength - done < kDigest ? outLength - done : kDigest;
            std::memcpy(out + done, t, take);
            done += take;
            wipe(t, sizeof t);
        }
    }
    wipe(&hmac, sizeof hmac);
    wipe(k, sizeof k);
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
    wipe(outer, sizeof outer);
    wipe(message, sizeof message);
    wipe(state, sizeof state);
    wipe(sum, sizeof sum);
    return true;
}
#else
/* PBKDF2-HMAC-SHA1 (RFC 8018) over OpenSSL's SHA-1, the HMAC's inner and
 * outer states hashed once and copied for each of the 2,000 digests a block
 * takes: a third less time than PKCS5_PBKDF2_HMAC, which sets the HMAC up
 * afresh every round.  The road of a build without Nettle (PYX_WITH_NETTLE),
 * about three times slower than Nettle's (bench/kdf.cpp). */
bool pbkdf2HmacSha1(const unsigned char *password, std::size_t length, const unsigned char *salt,
                    std::size_t saltLength, unsigned iterations, unsigned char *out,
                    std::size_t outLength) {
    if (iterations == 0) {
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
    unsigned char t[kDigest];
    uint32_t block = 1;
    for (std::size_t done = 0; ok && done < outLength; ++block) {
        ok = hmac(nullptr, block);
        std::memcpy(t, u, kDigest);
        for (unsigned i = 1; ok && i < iterations; ++i) {
            ok = hmac(u, block);
            for (unsigned j = 0; j < kDigest; ++j) {
                t[j] ^= u[j];
            }
        }
        const std::size_t take = outLength - done < kDigest ? outLength - done : kDigest;
        std::memcpy(out + done, t, take);
        done += take;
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
#endif

bool aesDerive(const unsigned char *password, std::size_t length, const unsigned char *salt,
               std::size_t saltLength, uint32_t strength, unsigned char *out) {
    const std::size_t key = aesKeyLength(strength);
    return key != 0 && pbkdf2HmacSha1(password, length, salt, saltLength, kIterations, out,
                                      2 * key + kAesVerifier);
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
bool pbkdf2HmacSha1(const unsigned char *, std::size_t, const unsigned char *, std::size_t,
                    unsigned, unsigned char *, std::size_t) {
    return false;
}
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
