/* zipcrypto.cpp -- the traditional PKWARE cipher.  Small enough to be ours:
 * no crypto library offers it, and its only primitive is zlib's CRC-32
 * table.  It is weak (known-plaintext attacks recover the keys); pyx reads it
 * because archives use it, and says so in its header. */
#include <zlib.h>
#ifdef PYX_WITH_OPENSSL
#include <openssl/crypto.h>
#endif

#include <cstring>

#include "crypto.h"

namespace {

inline uint32_t crcStep(const z_crc_t *table, uint32_t crc, unsigned char b) {
    return static_cast<uint32_t>(table[(crc ^ b) & 0xff]) ^ (crc >> 8);
}

inline void updateKeys(const z_crc_t *table, pyxlocal::ZipCryptoKeys *k, unsigned char plain) {
    k->k0 = crcStep(table, k->k0, plain);
    k->k1 = (k->k1 + (k->k0 & 0xff)) * 134775813u + 1;
    k->k2 = crcStep(table, k->k2, static_cast<unsigned char>(k->k1 >> 24));
}

inline unsigned char keyByte(const pyxlocal::ZipCryptoKeys &k) {
    const uint32_t t = (k.k2 | 2) & 0xffff;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

}  // namespace

namespace pyxlocal {

void wipe(void *p, std::size_t size) {
    if (p == nullptr || size == 0) {
        return;
    }
#ifdef PYX_WITH_OPENSSL
    OPENSSL_cleanse(p, size);
#else
    /* Through a volatile pointer, so the stores are not dropped as dead. */
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i) {
        v[i] = 0;
    }
#endif
}

ZipCryptoKeys zipCryptoKeys(const unsigned char *password, std::size_t length) {
    const z_crc_t *table = get_crc_table();
    ZipCryptoKeys k{0x12345678u, 0x23456789u, 0x34567890u};
    for (std::size_t i = 0; i < length; ++i) {
        updateKeys(table, &k, password[i]);
    }
    return k;
}

void zipCryptoDecrypt(ZipCryptoKeys *keys, unsigned char *data, std::size_t n) {
    const z_crc_t *table = get_crc_table();
    ZipCryptoKeys k = *keys;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char plain = data[i] ^ keyByte(k);
        data[i] = plain;
        updateKeys(table, &k, plain);
    }
    *keys = k;
}

}  // namespace pyxlocal
