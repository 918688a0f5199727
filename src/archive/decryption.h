/* decryption.h -- the decrypting stage of an entry reader (decryption.cpp):
 * the scheme read from the central record, the header and password check at
 * open, a byte source of the decrypted data for the codec, and the
 * authentication verdict at the end.  Private to the archive interface. */
#ifndef PYX_CRYPTO_DECRYPTION_H
#define PYX_CRYPTO_DECRYPTION_H

#include "archive.h"

namespace pyxlocal {

/* How an entry is encrypted, decided from its central record alone. */
struct EntryEncryption {
    int scheme = PYX_ENCRYPTION_NONE; /* PYX_ENCRYPTION_* */
    uint32_t strength = 0;            /* WinZip AES: 1, 2, 3 for 128, 192, 256 bits */
    uint32_t version = 0;             /* WinZip AES: 1 (AE-1) or 2 (AE-2) */
    uint32_t method = 0;              /* the compression method (0x9901's for AES) */
};

/* PYX_OK with *out filled (scheme none for a plain entry; the scheme is
 * encryptionOf's, entry.cpp); or
 * PYX_E_UNSUPPORTED_ENCRYPTION (PKWARE strong encryption; WinZip AES in a
 * build without OpenSSL), PYX_E_BAD_ENCRYPTION_HEADER (the 0x9901 field is
 * missing, of a wrong size or holds unknown values). */
int describeEncryption(const CentralRecord &central, EntryEncryption *out);

struct Decryption;

/* Checks the password against the entry whose stored bytes start at
 * dataStart in the archive's source (the encryption header first), and
 * makes the stage that decrypts what follows.  held: the first heldLength
 * stored bytes when already in memory (null otherwise).  password: the
 * reader's, or null for the archive's (pyx_set_password).
 * PYX_OK; PYX_E_ENCRYPTED (no password), PYX_E_WRONG_PASSWORD,
 * PYX_E_BAD_ENCRYPTION_HEADER (stored bytes too few for the header), a
 * source code, PYX_E_NO_MEMORY. */
int openDecryption(const pyx_archive &archive, const CentralRecord &central,
                   const EntryEncryption &encryption, uint64_t dataStart, const unsigned char *held,
                   std::size_t heldLength, const unsigned char *password,
                   std::size_t passwordLength, Decryption **out);
void destroyDecryption(Decryption *d);

/* The decrypted data as a source: offsets from 0 to the data's length
 * (its size).  Reads may go back; ZipCrypto then decrypts again from the
 * start. */
const ByteSource &decryptedSource(const Decryption &d);
/* The data decrypted at open when all of it was held: null or `*length` bytes. */
const unsigned char *decryptedHeld(const Decryption &d, std::size_t *length);
/* False for AE-2, whose recorded CRC-32 is 0 and means nothing. */
bool checksCrc(const Decryption &d);
/* At the end of the data: PYX_OK, or PYX_E_AUTHENTICATION (the HMAC of
 * WinZip AES differs), PYX_E_TRUNCATED, PYX_E_READ_FAILED. */
int endVerdict(Decryption *d);
/* A data verdict of the decrypted bytes (damage, CRC, sizes) as the cause
 * shows it: a failed HMAC first; for ZipCrypto, whose check byte passes one
 * wrong password in 256, PYX_E_WRONG_PASSWORD_OR_DAMAGED. */
int dataFailure(Decryption *d, int code);

/* pyx_set_password's copy and the key cache: released with the archive. */
void releaseCrypto(pyx_archive *archive);

}  // namespace pyxlocal

#endif /* PYX_CRYPTO_DECRYPTION_H */
