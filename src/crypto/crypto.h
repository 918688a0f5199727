/* crypto.h -- the ciphers of ZIP entries: the traditional PKWARE cipher
 * (ZipCrypto, zipcrypto.cpp) and WinZip AES (aes.cpp, on OpenSSL, its keys
 * on Nettle where built with it).  They know nothing of archives: the
 * archive interface's decrypting stage (archive/decryption.cpp) puts them
 * between an entry's stored bytes and its codec.  Private: never installed.
 *
 * Nothing here trusts the stored bytes: lengths come from the checked
 * central record, and every key, password copy and key stream is wiped
 * before its memory is given back. */
#ifndef PYX_CRYPTO_H
#define PYX_CRYPTO_H

#include <cstddef>
#include <cstdint>

namespace pyxlocal {

/* Overwrites size bytes at p in a way the compiler cannot drop. */
void wipe(void *p, std::size_t size);

/* ---- ZipCrypto ---------------------------------------------------------------
 * A stream cipher of three 32-bit keys stepped by each plain byte through
 * the CRC-32 table.  The 12-byte header in front of the data is random but
 * for its last byte, which checks the password (1 in 256 pass by chance). */
constexpr std::size_t kZipCryptoHeader = 12;

struct ZipCryptoKeys {
    uint32_t k0, k1, k2;
};

/* The keys after the password's bytes. */
ZipCryptoKeys zipCryptoKeys(const unsigned char *password, std::size_t length);
/* Decrypts n bytes in place, stepping the keys. */
void zipCryptoDecrypt(ZipCryptoKeys *keys, unsigned char *data, std::size_t n);

/* ---- WinZip AES ----------------------------------------------------------------
 * Salt (8, 12 or 16 bytes for AES-128, -192, -256), a 2-byte password
 * verifier, the data in AES-CTR with a little-endian counter from 1, and a
 * 10-byte HMAC-SHA1 over the encrypted data.  Keys come from PBKDF2-HMAC-SHA1
 * with 1,000 iterations: the AES key, the HMAC key (as long) and the
 * verifier, in that order. */
constexpr std::size_t kAesVerifier = 2;
constexpr std::size_t kAesMac = 10;
constexpr std::size_t kAesMaxKey = 32;
constexpr std::size_t kAesMaxDerived = 2 * kAesMaxKey + kAesVerifier;

/* Strength 1, 2, 3: key length 16, 24, 32; salt length 8, 12, 16; 0 for others. */
inline std::size_t aesKeyLength(uint32_t strength) {
    return strength >= 1 && strength <= 3 ? 8 + 8 * strength : 0;
}
inline std::size_t aesSaltLength(uint32_t strength) {
    return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0;
}

/* True when this build has WinZip AES (OpenSSL). */
bool aesAvailable();

/* PBKDF2-HMAC-SHA1 (RFC 8018): outLength bytes into out; false when the
 * library failed, iterations is 0, or the build has no AES. */
bool pbkdf2HmacSha1(const unsigned char *password, std::size_t length, const unsigned char *salt,
                    std::size_t saltLength, unsigned iterations, unsigned char *out,
                    std::size_t outLength);

/* PBKDF2 into out (2 * key length + 2 bytes); false when the library failed. */
bool aesDerive(const unsigned char *password, std::size_t length, const unsigned char *salt,
               std::size_t saltLength, uint32_t strength, unsigned char *out);

struct AesState; /* the cipher and HMAC contexts */

/* A state keyed from derived bytes (aesDerive's), or null when memory or the
 * library failed. */
AesState *aesCreate(const unsigned char *derived, uint32_t strength);
void aesDestroy(AesState *state);
/* Decrypts n bytes in place that lie at `offset` in the encrypted data. */
bool aesDecryptAt(AesState *state, uint64_t offset, unsigned char *data, std::size_t n);
/* Adds encrypted bytes to the HMAC, in order. */
bool aesMacUpdate(AesState *state, const unsigned char *data, std::size_t n);
/* Ends the HMAC and compares its first 10 bytes with `stored` in constant
 * time. */
bool aesMacMatches(AesState *state, const unsigned char *stored);

}  // namespace pyxlocal

#endif /* PYX_CRYPTO_H */
