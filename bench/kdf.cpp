// Per-key time of PBKDF2-HMAC-SHA1 as WinZip AES-256 takes it (1,000
// iterations, 66 bytes out: four blocks), on each Debian library that offers
// it, one thread.  Every road's output is checked against RFC 6070's vectors
// and against OpenSSL's PKCS5_PBKDF2_HMAC before it is timed.
//   usage: bench_kdf [KEYS]      (default 2000 keys a road, best of 5 runs)
#define OPENSSL_SUPPRESS_DEPRECATED /* SHA1_Transform, measured for comparison */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#ifdef PYX_BENCH_NETTLE
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha1.h>
#endif
#ifdef PYX_BENCH_GCRYPT
#include <gcrypt.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each iteration costs two SHA-1 compressions in each output block once the padded key is hashed,
// so a 66-byte key takes about 4 * 1000 * 2 = 8000 of them.
constexpr unsigned kIterations = 1000;
// 32 + 32 + 2 = 66 bytes. SHA-1 yields 20 bytes a block, so the fourth block gives only its first
// 6 bytes and the other 14 are thrown away, though they cost as much to compute.
constexpr std::size_t kOut = 66; /* AES-256: two 32-byte keys and the verifier */

using Derive = bool (*)(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                        std::size_t saltLength, unsigned iterations, unsigned char *out,
                        std::size_t outLength);

// The reference road: agrees() compares every road's 66-byte output with this one. OpenSSL returns
// 1 on success, and the comparison turns that into the bool that Derive promises.
bool opensslPkcs5(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                  std::size_t saltLength, unsigned iterations, unsigned char *out,
                  std::size_t outLength) {
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pw), static_cast<int>(pwLength), salt,
                             static_cast<int>(saltLength), static_cast<int>(iterations), EVP_sha1(),
                             static_cast<int>(outLength), out) == 1;
}

bool opensslKdf(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                std::size_t saltLength, unsigned iterations, unsigned char *out,
                std::size_t outLength) {
    // Fetched on the first call and kept for later ones. main() calls agrees() before it starts
    // the clock, so the fetch is not part of the time a key; the context below is made anew for
    // each key and is.
    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA1";
    // With the bounds enforced, OpenSSL would refuse short salts and low iteration counts, and the
    // test rows with a 4-byte salt and 1 or 2 iterations could not run.
    int noCheck = 1; /* without SP 800-132's lower bounds, as for PKCS5_PBKDF2_HMAC */
    // The parameters hold pointers, not copies, so digest, noCheck and iterations must live until
    // EVP_KDF_derive returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<unsigned char *>(pw),
                                          pwLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(salt),
                                          saltLength),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noCheck),
        OSSL_PARAM_construct_end()};
    // A failed allocation short-circuits to false, and freeing a null context does nothing, so
    // both outcomes leave through the same two lines.
    const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out, outLength, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

/* The HMAC's inner and outer states hashed once and copied for each digest
 * with EVP_MD_CTX_copy_ex (the library's road before this measure). */
bool opensslCopy(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                 std::size_t saltLength, unsigned iterations, unsigned char *out,
                 std::size_t outLength) {
    // HMAC's key block: a password of up to 64 bytes is used as it is and padded with zeros, a
    // longer one is replaced by its 20-byte SHA-1. The zero initialisation supplies the padding in
    // both cases, including an empty password.
    unsigned char k[64] = {};
    unsigned n = 0;
    if (pwLength > 64) {
        EVP_Digest(pw, pwLength, k, &n, EVP_sha1(), nullptr);
    } else {
        std::memcpy(k, pw, pwLength);
    }
    unsigned char pad[64];
    EVP_MD_CTX *inner = EVP_MD_CTX_new(), *outer = EVP_MD_CTX_new(), *c = EVP_MD_CTX_new();
    // HMAC's inner pad. Hashing these 64 bytes fills exactly one SHA-1 block, so the state in
    // inner can be the starting point of every later inner hash without touching the password
    // again.
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    EVP_DigestInit_ex(inner, EVP_sha1(), nullptr);
    EVP_DigestUpdate(inner, pad, 64);
    // The same key block with the outer pad; pad can be reused because the inner context has
    // already absorbed it.
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    EVP_DigestInit_ex(outer, EVP_sha1(), nullptr);
    EVP_DigestUpdate(outer, pad, 64);
    unsigned char u[20], t[20];
    // PBKDF2 numbers its blocks from 1. For 66 bytes done goes 0, 20, 40, 60, 66, which makes four
    // rounds; an output length of 0 makes none.
    for (uint32_t block = 1, done = 0; done < outLength; ++block) {
        // The block number follows the salt as four big-endian bytes, so block 1 is 00 00 00 01 on
        // any machine.
        const unsigned char number[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        // The copy leaves inner as it was. Finalising inner itself would spoil the saved state for
        // the iterations that follow.
        EVP_MD_CTX_copy_ex(c, inner);
        EVP_DigestUpdate(c, salt, saltLength);
        EVP_DigestUpdate(c, number, 4);
        EVP_DigestFinal_ex(c, u, &n);
        EVP_MD_CTX_copy_ex(c, outer);
        EVP_DigestUpdate(c, u, 20);
        EVP_DigestFinal_ex(c, u, &n);
        // t starts as the first digest, so the loop below runs from 1: with one iteration it does
        // not run at all and t is already the block's result.
        std::memcpy(t, u, 20);
        for (unsigned i = 1; i < iterations; ++i) {
            EVP_MD_CTX_copy_ex(c, inner);
            EVP_DigestUpdate(c, u, 20);
            EVP_DigestFinal_ex(c, u, &n);
            EVP_MD_CTX_copy_ex(c, outer);
            EVP_DigestUpdate(c, u, 20);
            EVP_DigestFinal_ex(c, u, &n);
            // The block's result is the XOR of all the digests, while u alone feeds the next
            // iteration; the two must stay separate.
            for (int j = 0; j < 20; ++j) t[j] ^= u[j];
        }
        // The last block may be cut: with 60 of 66 bytes written, take is 6, and nothing is
        // written beyond outLength.
        const std::size_t take = std::min<std::size_t>(outLength - done, 20);
        std::memcpy(out + done, t, take);
        done += static_cast<uint32_t>(take);
    }
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(c);
    return true;
}

/* OpenSSL's deprecated low-level SHA1_Transform on the two saved states. */
bool opensslTransform(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                      std::size_t saltLength, unsigned iterations, unsigned char *out,
                      std::size_t outLength) {
    // The same zero-padded key block as in opensslCopy, with passwords over 64 bytes hashed first.
    unsigned char k[64] = {};
    if (pwLength > 64) {
        SHA1(pw, pwLength, k);
    } else {
        std::memcpy(k, pw, pwLength);
    }
    unsigned char pad[64];
    SHA_CTX inner, outer, c;
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, 64);
    // One ready-padded SHA-1 block serves both hashes of every iteration, since each hashes a
    // 20-byte digest after a 64-byte pad. Bytes 0 to 19 hold the digest, 20 the end marker, 62 and
    // 63 the length in bits, which counts the pad already in the saved state. SHA1_Transform adds
    // no padding itself, so these bytes must stay intact.
    unsigned char block[64] = {};
    block[20] = 0x80;
    block[62] = 0x02;
    block[63] = 0xa0;
    // Writes a state into the digest bytes, most significant byte first, as SHA-1 defines its
    // output: a word 0x67452301 becomes 67 45 23 01. It touches only bytes 0 to 19 and so leaves
    // the padding alone.
    const auto put = [&](const SHA_CTX &s) {
        const uint32_t h[5] = {s.h0, s.h1, s.h2, s.h3, s.h4};
        for (int i = 0; i < 5; ++i) {
            block[4 * i] = static_cast<unsigned char>(h[i] >> 24);
            block[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
            block[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
            block[4 * i + 3] = static_cast<unsigned char>(h[i]);
        }
    };
    unsigned char t[20];
    for (uint32_t number = 1, done = 0; done < outLength; ++number) {
        const unsigned char be[4] = {
            static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
            static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
        // The first digest goes through Update and Final because the salt can have any length.
        // Final writes 20 bytes at the start of block, which leaves it ready for the bare
        // transforms below.
        c = inner;
        SHA1_Update(&c, salt, saltLength);
        SHA1_Update(&c, be, 4);
        SHA1_Final(block, &c);
        c = outer;
        SHA1_Update(&c, block, 20);
        SHA1_Final(block, &c);
        std::memcpy(t, block, 20);
        for (unsigned i = 1; i < iterations; ++i) {
            // A plain struct assignment restores the keyed state. The transform changes the five
            // state words in place, so this must happen before each one.
            c = inner;
            SHA1_Transform(&c, block);
            put(c);
            // The inner digest now sits in block and becomes the outer hash's message; swapping
            // the two halves would no longer be HMAC.
            c = outer;
            SHA1_Transform(&c, block);
            put(c);
            for (int j = 0; j < 20; ++j) t[j] ^= block[j];
        }
        const std::size_t take = std::min<std::size_t>(outLength - done, 20);
        std::memcpy(out + done, t, take);
        done += static_cast<uint32_t>(take);
    }
    return true;
}

#ifdef PYX_BENCH_NETTLE
bool nettlePbkdf2(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                  std::size_t saltLength, unsigned iterations, unsigned char *out,
                  std::size_t outLength) {
    // Nettle puts each length before its pointer, unlike the other roads. The call returns
    // nothing, so there is no failure to pass on.
    nettle_pbkdf2_hmac_sha1(pwLength, pw, iterations, saltLength, salt, outLength, out);
    return true;
}

/* Nettle's SHA-1 compression on the HMAC's two saved states: each iteration
 * is exactly two compressions of one padded 64-byte block. */
bool nettleCompress(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                    std::size_t saltLength, unsigned iterations, unsigned char *out,
                    std::size_t outLength) {
    struct hmac_sha1_ctx hmac;
    nettle_hmac_sha1_set_key(&hmac, pwLength, pw);
    uint32_t inner[5], outer[5];
    // Taken straight after the key is set, when each context has hashed just its 64-byte pad.
    // Later updates go through the context's working state and not these two.
    std::memcpy(inner, hmac.inner.state, sizeof inner);
    std::memcpy(outer, hmac.outer.state, sizeof outer);
    unsigned char block[64] = {};
    block[20] = 0x80;
    block[62] = 0x02; /* (64 + 20) * 8 = 672 bits = 0x2a0 */
    block[63] = 0xa0;
    // The padding set above stays valid because only the first 20 bytes are rewritten.
    const auto put = [&](const uint32_t *s) {
        for (int i = 0; i < 5; ++i) {
            block[4 * i] = static_cast<unsigned char>(s[i] >> 24);
            block[4 * i + 1] = static_cast<unsigned char>(s[i] >> 16);
            block[4 * i + 2] = static_cast<unsigned char>(s[i] >> 8);
            block[4 * i + 3] = static_cast<unsigned char>(s[i]);
        }
    };
    uint32_t t[5];
    unsigned char u[20];
    for (uint32_t number = 1, done = 0; done < outLength; ++number) {
        const unsigned char be[4] = {
            static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
            static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
        // The digest call returns the context to its keyed state, so the next output block can
        // start with the salt again without setting the key anew.
        nettle_hmac_sha1_update(&hmac, saltLength, salt);
        nettle_hmac_sha1_update(&hmac, 4, be);
        nettle_hmac_sha1_digest(&hmac, 20, u);
        std::memcpy(block, u, 20);
        uint32_t s[5];
        // The running XOR is kept as words, which takes five XORs an iteration instead of twenty
        // on bytes. The first digest is therefore read back as big-endian words, to match the
        // words that the compression leaves in s.
        for (int i = 0; i < 5; ++i) {
            t[i] = static_cast<uint32_t>(u[4 * i]) << 24 |
                   static_cast<uint32_t>(u[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(u[4 * i + 2]) << 8 | u[4 * i + 3];
        }
        for (unsigned i = 1; i < iterations; ++i) {
            // The compression updates s in place, so it starts from a fresh copy of the saved
            // state each time.
            std::memcpy(s, inner, sizeof s);
            nettle_sha1_compress(s, block);
            put(s);
            std::memcpy(s, outer, sizeof s);
            nettle_sha1_compress(s, block);
            put(s);
            for (int j = 0; j < 5; ++j) t[j] ^= s[j];
        }
        // The accumulated words go back to big-endian bytes, the order in which the output is
        // defined.
        unsigned char tb[20];
        for (int i = 0; i < 5; ++i) {
            tb[4 * i] = static_cast<unsigned char>(t[i] >> 24);
            tb[4 * i + 1] = static_cast<unsigned char>(t[i] >> 16);
            tb[4 * i + 2] = static_cast<unsigned char>(t[i] >> 8);
            tb[4 * i + 3] = static_cast<unsigned char>(t[i]);
        }
        const std::size_t take = std::min<std::size_t>(outLength - done, 20);
        std::memcpy(out + done, tb, take);
        done += static_cast<uint32_t>(take);
    }
    return true;
}

/* As above, the output blocks in lockstep: their compressions do not depend
 * on one another, so the processor overlaps them. */
bool nettleLockstep(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                    std::size_t saltLength, unsigned iterations, unsigned char *out,
                    std::size_t outLength) {
    constexpr std::size_t kMaxBlocks = 4;
    // Rounds up: 66 bytes give (66 + 19) / 20 = 4 blocks, 20 bytes give 1 and 25 give 2.
    const std::size_t blocks = (outLength + 19) / 20;
    // The arrays below hold four blocks, so up to 80 bytes can be derived. A longer request is
    // refused before anything is written.
    if (blocks > kMaxBlocks) return false;
    struct hmac_sha1_ctx hmac;
    nettle_hmac_sha1_set_key(&hmac, pwLength, pw);
    uint32_t inner[5], outer[5];
    std::memcpy(inner, hmac.inner.state, sizeof inner);
    std::memcpy(outer, hmac.outer.state, sizeof outer);
    unsigned char block[kMaxBlocks][64] = {};
    uint32_t t[kMaxBlocks][5], s[kMaxBlocks][5];
    // Takes its destination, unlike the put of nettleCompress, because it fills each of the
    // message blocks and, at the end, the output bytes.
    const auto put = [](unsigned char *b, const uint32_t *h) {
        for (int i = 0; i < 5; ++i) {
            b[4 * i] = static_cast<unsigned char>(h[i] >> 24);
            b[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
            b[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
            b[4 * i + 3] = static_cast<unsigned char>(h[i]);
        }
    };
    // The first digest of each block is computed one after another, since they share one HMAC
    // context; only the later iterations interleave. Each block gets its own number and its own
    // padding.
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint32_t number = static_cast<uint32_t>(b + 1);
        const unsigned char be[4] = {
            static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
            static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
        nettle_hmac_sha1_update(&hmac, saltLength, salt);
        nettle_hmac_sha1_update(&hmac, 4, be);
        nettle_hmac_sha1_digest(&hmac, 20, block[b]);
        block[b][20] = 0x80;
        block[b][62] = 0x02;
        block[b][63] = 0xa0;
        for (int i = 0; i < 5; ++i) {
            const unsigned char *u = block[b] + 4 * i;
            t[b][i] = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
                      static_cast<uint32_t>(u[2]) << 8 | u[3];
        }
    }
    for (unsigned i = 1; i < iterations; ++i) {
        // All the inner compressions come before any outer one. Block b's outer hash needs its own
        // inner digest, so the loops can be split between the two halves but not merged across
        // them.
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(s[b], inner, sizeof inner);
            nettle_sha1_compress(s[b], block[b]);
        }
        for (std::size_t b = 0; b < blocks; ++b) put(block[b], s[b]);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(s[b], outer, sizeof outer);
            nettle_sha1_compress(s[b], block[b]);
        }
        // The outer digest does two jobs: it becomes the message of the next iteration and is
        // folded into the block's result.
        for (std::size_t b = 0; b < blocks; ++b) {
            put(block[b], s[b]);
            for (int j = 0; j < 5; ++j) t[b][j] ^= s[b][j];
        }
    }
    // Blocks are written in number order, and only the last can be shorter than 20 bytes.
    for (std::size_t b = 0, done = 0; b < blocks; ++b) {
        unsigned char tb[20];
        put(tb, t[b]);
        const std::size_t take = std::min<std::size_t>(outLength - done, 20);
        std::memcpy(out + done, tb, take);
        done += take;
    }
    return true;
}
#endif

#ifdef PYX_BENCH_GCRYPT
bool gcryptPbkdf2(const unsigned char *pw, std::size_t pwLength, const unsigned char *salt,
                  std::size_t saltLength, unsigned iterations, unsigned char *out,
                  std::size_t outLength) {
    // libgcrypt returns 0 for success, the opposite sense to OpenSSL's 1.
    return gcry_kdf_derive(pw, pwLength, GCRY_KDF_PBKDF2, GCRY_MD_SHA1, salt, saltLength,
                           iterations, outLength, out) == 0;
}
#endif

// A row of the report: the label that is printed and the function to check and time. All share the
// Derive signature, so main() treats them alike.
struct Road {
    const char *name;
    Derive derive;
};

// The order here is the order of the printed rows. The first road is also the reference in
// agrees(), so for it only the RFC vectors are an independent check.
const Road kRoads[] = {
    {"OpenSSL PKCS5_PBKDF2_HMAC", opensslPkcs5},
    {"OpenSSL EVP_KDF PBKDF2", opensslKdf},
    {"OpenSSL EVP_MD_CTX_copy_ex states", opensslCopy},
    {"OpenSSL SHA1_Transform states (deprecated)", opensslTransform},
#ifdef PYX_BENCH_NETTLE
    {"Nettle pbkdf2_hmac_sha1", nettlePbkdf2},
    {"Nettle sha1_compress states", nettleCompress},
    {"Nettle sha1_compress states, blocks in lockstep", nettleLockstep},
#endif
#ifdef PYX_BENCH_GCRYPT
    {"libgcrypt gcry_kdf_derive", gcryptPbkdf2},
#endif
};

/* RFC 6070's rows that finish quickly. */
struct Vector {
    const char *password;
    // Lengths are given explicitly because the last row has zero bytes inside its strings: strlen
    // would see 4 of the 9 password bytes.
    std::size_t passwordLength;
    const char *salt;
    std::size_t saltLength;
    unsigned iterations;
    // The expected output, two digits a byte. Its length also sets how many bytes are asked for:
    // 40 digits mean 20.
    const char *hex;
};
// Besides whole 20-byte blocks, the rows cover an output of 25 bytes, which needs a second block,
// and one of 16, which cuts the first short.
const Vector kVectors[] = {
    {"password", 8, "salt", 4, 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
    {"password", 8, "salt", 4, 2, "ea600e44311f192490414fa62d3027f05da0c066"},
    {"password", 8, "salt", 4, 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
    {"passwordPASSWORDpassword", 24, "saltSALTsaltSALTsaltSALTsaltSALTsalt", 36, 4096,
     "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    {"pass\0word", 9, "sa\0lt", 5, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
};

// A road passes only if every derivation succeeds and matches. A refusal counts the same as wrong
// bytes.
bool agrees(const Road &road) {
    for (const Vector &v : kVectors) {
        const std::size_t n = std::strlen(v.hex) / 2;
        // Must hold the longest expected output, now 25 bytes; a row with more than 128 digits
        // would need a larger buffer.
        unsigned char got[64];
        if (!road.derive(reinterpret_cast<const unsigned char *>(v.password), v.passwordLength,
                         reinterpret_cast<const unsigned char *>(v.salt), v.saltLength,
                         v.iterations, got, n)) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            unsigned byte = 0;
            // The width of 2 stops the scan after one byte's digits, although the string runs on.
            std::sscanf(v.hex + 2 * i, "%2x", &byte);
            if (got[i] != byte) return false;
        }
    }
    /* A long password (hashed first) and WinZip's 66 bytes. */
    const unsigned char pw[100] = {'x', 'y'};
    const unsigned char salt[16] = {1, 2, 3};
    unsigned char want[kOut], got[kOut];
    // The lengths sit around HMAC's 64-byte block: empty, short, exactly full and so still used as
    // it is, and long enough to be hashed first.
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{100}}) {
        if (!opensslPkcs5(pw, length, salt, sizeof salt, kIterations, want, kOut) ||
            !road.derive(pw, length, salt, sizeof salt, kIterations, got, kOut) ||
            std::memcmp(want, got, kOut) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int keys = argc > 1 ? std::atoi(argv[1]) : 2000;
#ifdef PYX_BENCH_GCRYPT
    // libgcrypt must be initialised before other use, and the version call does that; the control
    // call then declares it finished.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
#endif
    // The report is a Markdown table, so the failures below are printed as rows too.
    std::printf("| road | ms a key (best of 5 x %d keys) |\n|---|---|\n", keys);
    for (const Road &road : kRoads) {
        // A road that fails is never timed, and the remaining ones still run. This call also gets
        // one-time setup out of the way before the clock starts.
        if (!agrees(road)) {
            std::printf("| %s | WRONG OUTPUT |\n", road.name);
            continue;
        }
        const unsigned char pw[] = "bench";
        unsigned char salt[16] = {}, out[kOut];
        // Larger than any plausible time, so the first run replaces it.
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < keys; ++i) {
                // Only the leading bytes of the salt change with i; the rest stay zero.
                std::memcpy(salt, &i, sizeof i); /* a salt per key, as per entry */
                road.derive(pw, 5, salt, sizeof salt, kIterations, out, kOut);
            }
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            // Interruptions can only add time, so the smallest run is the least disturbed. A run
            // of 500 ms over 2000 keys gives 0.250 ms a key.
            best = std::min(best, took.count() / keys);
        }
        std::printf("| %s | %.3f |\n", road.name, best);
    }
    return 0;
}
