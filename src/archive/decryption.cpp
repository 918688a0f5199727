/* decryption.cpp -- an entry reader's decrypting stage.  At open it reads
 * the encryption header, checks the password (as given, then as code page
 * 437 for an entry whose name is not flagged UTF-8, as Windows tools write
 * it), and keeps the keys; afterwards it serves the decrypted data as a byte
 * source, so the codec and every reading road of the reader stay as they
 * are.  WinZip AES is positional (counter mode) and its HMAC runs over the
 * encrypted bytes in order, however the reader moves; ZipCrypto is a stream
 * and starts again from the header when a read goes back.
 *
 * Derived AES keys are cached per archive by (password, salt, strength): an
 * archive whose entries share a salt derives the keys once.  Derivation runs
 * outside the cache's lock, so readers on many threads derive at once. */
#include "decryption.h"

#include <cstring>

#include "../crypto/crypto.h"

namespace pyxlocal {

/* Code page 437's upper half (names.cpp). */
extern const uint16_t kCp437High[128];

namespace {

constexpr std::size_t kCacheSlots = 32;
constexpr std::size_t kCachedPassword = 128; /* longer passwords are not cached */
constexpr std::size_t kChunk = 16384;

struct KeySlot {
    bool used = false;
    uint32_t strength = 0;
    std::size_t passwordLength = 0;
    unsigned char password[kCachedPassword];
    unsigned char salt[16];
    unsigned char derived[kAesMaxDerived];
};

}  // namespace

struct KeyCache {
    KeySlot slots[kCacheSlots];
    std::size_t next = 0;

    KeyCache() = default;
    KeyCache(const KeyCache &) = delete;
    KeyCache &operator=(const KeyCache &) = delete;
    ~KeyCache() { wipe(slots, sizeof slots); }
};

struct Decryption {
    ByteSource source; /* the decrypted data */
    const ByteSource *stored = nullptr;
    uint64_t payloadStart = 0; /* in the archive's source */
    uint64_t payloadLength = 0;
    int scheme = PYX_ENCRYPTION_NONE;
    bool crc = true;
    unsigned char *plain = nullptr; /* all the data, decrypted at open, when it was held */
    std::size_t plainLength = 0;
    /* ZipCrypto: the keys after the header, and where the stream stands. */
    ZipCryptoKeys start{0, 0, 0};
    ZipCryptoKeys keys{0, 0, 0};
    uint64_t streamAt = 0;
    /* WinZip AES: how far the HMAC has read, and its verdict once known. */
    AesState *aes = nullptr;
    uint64_t macAt = 0;
    int macVerdict = 1; /* 1 not yet known */

    Decryption() = default;
    Decryption(const Decryption &) = delete;
    Decryption &operator=(const Decryption &) = delete;
    ~Decryption() {
        wipe(&start, sizeof start);
        wipe(&keys, sizeof keys);
        aesDestroy(aes);
        if (plain != nullptr) {
            wipe(plain, plainLength);
            release(plain);
        }
    }
};

namespace {

/* Reads the encrypted bytes at `at` of the data: the count, or -1. */
int64_t readStoredBytes(const Decryption &d, uint64_t at, unsigned char *out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const int64_t got =
            readSome(*d.stored, d.payloadStart + at + done, out + done, size - done);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

/* The HMAC over the encrypted bytes from macAt up to `to`, read again from
 * the source: a reader that skipped ahead leaves such a gap.  False when the
 * source fails or ends. */
bool macCatchUp(Decryption *d, uint64_t to) {
    unsigned char chunk[kChunk];
    while (d->macAt < to) {
        const uint64_t left = to - d->macAt;
        const std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        const int64_t got = readStoredBytes(*d, d->macAt, chunk, want);
        if (got <= 0 || !aesMacUpdate(d->aes, chunk, static_cast<std::size_t>(got))) {
            return false;
        }
        d->macAt += static_cast<uint64_t>(got);
    }
    return true;
}

/* Steps the ZipCrypto stream to `to`, from the header again when behind. */
bool zipCryptoSeek(Decryption *d, uint64_t to) {
    if (to < d->streamAt) {
        d->keys = d->start;
        d->streamAt = 0;
    }
    unsigned char chunk[kChunk];
    while (d->streamAt < to) {
        const uint64_t left = to - d->streamAt;
        const std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        const int64_t got = readStoredBytes(*d, d->streamAt, chunk, want);
        if (got <= 0) {
            return false;
        }
        zipCryptoDecrypt(&d->keys, chunk, static_cast<std::size_t>(got));
        d->streamAt += static_cast<uint64_t>(got);
    }
    wipe(chunk, sizeof chunk);
    return true;
}

int64_t readDecrypted(void *context, uint64_t offset, void *buffer, std::size_t size) {
    auto *d = static_cast<Decryption *>(context);
    auto *out = static_cast<unsigned char *>(buffer);
    if (d->scheme == PYX_ENCRYPTION_ZIPCRYPTO && offset != d->streamAt &&
        !zipCryptoSeek(d, offset)) {
        return -1;
    }
    if (d->scheme == PYX_ENCRYPTION_WINZIP_AES && d->macAt < offset && !macCatchUp(d, offset)) {
        return -1;
    }
    const int64_t got = readStoredBytes(*d, offset, out, size);
    if (got <= 0) {
        return got;
    }
    const std::size_t n = static_cast<std::size_t>(got);
    if (d->scheme == PYX_ENCRYPTION_ZIPCRYPTO) {
        zipCryptoDecrypt(&d->keys, out, n);
        d->streamAt += n;
        return got;
    }
    const uint64_t end = offset + n;
    if (d->macAt < end) {
        const std::size_t skip = static_cast<std::size_t>(d->macAt - offset);
        if (!aesMacUpdate(d->aes, out + skip, n - skip)) {
            return -1;
        }
        d->macAt = end;
    }
    return aesDecryptAt(d->aes, offset, out, n) ? got : -1;
}

/* The password as code page 437, for an entry whose name is not UTF-8:
 * the same text as Windows tools encode it.  False when the password is not
 * valid UTF-8, holds a character code page 437 lacks, or is pure ASCII
 * (the same bytes). */
bool asCp437(const unsigned char *pw, std::size_t length, unsigned char *out,
             std::size_t *outLength) {
    bool changed = false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < length;) {
        const unsigned char b = pw[i];
        uint32_t cp = 0;
        std::size_t extra = 0;
        if (b < 0x80) {
            out[n++] = b;
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else {
            return false; /* nothing beyond U+FFFF is in code page 437 */
        }
        if (length - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((pw[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (pw[i + k] & 0x3F);
        }
        if (cp < (extra == 1 ? 0x80u : 0x800u)) {
            return false; /* an overlong form */
        }
        std::size_t at = 0;
        while (at < 128 && kCp437High[at] != cp) {
            ++at;
        }
        if (at == 128) {
            return false;
        }
        out[n++] = static_cast<unsigned char>(0x80 + at);
        changed = true;
        i += extra + 1;
    }
    *outLength = n;
    return changed;
}

/* The derived bytes for (password, salt, strength), from the archive's cache
 * or computed and then cached.  False when derivation failed. */
bool deriveCached(const pyx_archive &archive, const unsigned char *pw, std::size_t length,
                  const unsigned char *salt, uint32_t strength, unsigned char *derived) {
    const std::size_t saltLength = aesSaltLength(strength);
    const std::size_t size = 2 * aesKeyLength(strength) + kAesVerifier;
    const bool cacheable = length <= kCachedPassword;
    if (cacheable) {
        Hold hold(archive.cryptoLock);
        if (archive.keyCache != nullptr) {
            for (const KeySlot &slot : archive.keyCache->slots) {
                if (slot.used && slot.strength == strength && slot.passwordLength == length &&
                    std::memcmp(slot.salt, salt, saltLength) == 0 &&
                    (length == 0 || std::memcmp(slot.password, pw, length) == 0)) {
                    std::memcpy(derived, slot.derived, size);
                    return true;
                }
            }
        }
    }
    if (!aesDerive(pw, length, salt, saltLength, strength, derived)) {
        return false;
    }
    if (cacheable) {
        Hold hold(archive.cryptoLock);
        if (archive.keyCache == nullptr) {
            archive.keyCache = create<KeyCache>();
        }
        if (archive.keyCache != nullptr) {
            KeyCache &cache = *archive.keyCache;
            KeySlot &slot = cache.slots[cache.next];
            cache.next = (cache.next + 1) % kCacheSlots;
            slot.used = true;
            slot.strength = strength;
            slot.passwordLength = length;
            if (length != 0) {
                std::memcpy(slot.password, pw, length);
            }
            std::memcpy(slot.salt, salt, saltLength);
            std::memcpy(slot.derived, derived, size);
        }
    }
    return true;
}

/* Does this password open the header?  On success the stage keeps its keys. */
bool tryZipCrypto(Decryption *d, const unsigned char *pw, std::size_t length,
                  const unsigned char *header, const CentralRecord &central) {
    ZipCryptoKeys keys = zipCryptoKeys(pw, length);
    unsigned char plain[kZipCryptoHeader];
    std::memcpy(plain, header, sizeof plain);
    zipCryptoDecrypt(&keys, plain, sizeof plain);
    const unsigned char check = plain[kZipCryptoHeader - 1];
    wipe(plain, sizeof plain);
    /* The CRC's high byte; with a data descriptor (flag bit 3), writers that
     * stream cannot know the CRC and give the DOS time's high byte instead
     * (Info-ZIP, 7-Zip), while others still give the CRC's: both pass. */
    const uint32_t time = le32(central.header + PYX_CEN_DOS_TIME);
    const bool ok =
        check == (central.crc32 >> 24) ||
        ((central.flags & PYX_FLAG_DATA_DESCRIPTOR) != 0 && check == ((time >> 8) & 0xff));
    if (ok) {
        d->start = keys;
        d->keys = keys;
    }
    wipe(&keys, sizeof keys);
    return ok;
}

bool tryAes(const pyx_archive &archive, Decryption *d, const unsigned char *pw, std::size_t length,
            const unsigned char *header, uint32_t strength, int *failure) {
    unsigned char derived[kAesMaxDerived];
    const std::size_t key = aesKeyLength(strength);
    if (!deriveCached(archive, pw, length, header, strength, derived)) {
        *failure = PYX_E_NO_MEMORY;
        return false;
    }
    const unsigned char *verifier = header + aesSaltLength(strength);
    bool ok = derived[2 * key] == verifier[0] && derived[2 * key + 1] == verifier[1];
    if (ok) {
        d->aes = aesCreate(derived, strength);
        if (d->aes == nullptr) {
            *failure = PYX_E_NO_MEMORY;
            ok = false;
        }
    }
    wipe(derived, sizeof derived);
    return ok;
}

}  // namespace

int describeEncryption(const CentralRecord &central, EntryEncryption *out) {
    *out = EntryEncryption{};
    out->method = central.method;
    /* The scheme as the entry's facts tell it (entry.cpp), read strictly here. */
    uint32_t keyBits = 0;
    out->scheme = encryptionOf(central, &keyBits);
    if (out->scheme == PYX_ENCRYPTION_STRONG) {
        return PYX_E_UNSUPPORTED_ENCRYPTION;
    }
    if (out->scheme == PYX_ENCRYPTION_WINZIP_AES) {
        const unsigned char *field = nullptr;
        uint32_t size = 0;
        if (!findExtra(central.extra, central.extraLength, PYX_EXTRA_AES, &field, &size) ||
            size != 7) {
            return PYX_E_BAD_ENCRYPTION_HEADER;
        }
        /* Version 2 bytes, vendor "AE", strength 1 byte, method 2 bytes. */
        out->version = le16(field);
        out->strength = field[4];
        out->method = le16(field + 5);
        if ((out->version != 1 && out->version != 2) || field[2] != 'A' || field[3] != 'E' ||
            aesKeyLength(out->strength) == 0) {
            return PYX_E_BAD_ENCRYPTION_HEADER;
        }
        return aesAvailable() ? PYX_OK : PYX_E_UNSUPPORTED_ENCRYPTION;
    }
    return PYX_OK;
}

int openDecryption(const pyx_archive &archive, const CentralRecord &central,
                   const EntryEncryption &encryption, uint64_t dataStart, const unsigned char *held,
                   std::size_t heldLength, const unsigned char *password,
                   std::size_t passwordLength, Decryption **out) {
    *out = nullptr;
    const bool aes = encryption.scheme == PYX_ENCRYPTION_WINZIP_AES;
    const std::size_t headerLength =
        aes ? aesSaltLength(encryption.strength) + kAesVerifier : kZipCryptoHeader;
    const std::size_t trailer = aes ? kAesMac : 0;
    if (central.compressedSize < headerLength + trailer) {
        return PYX_E_BAD_ENCRYPTION_HEADER;
    }
    unsigned char header[kZipCryptoHeader > 18 ? kZipCryptoHeader : 18];
    if (held != nullptr && heldLength >= headerLength) {
        std::memcpy(header, held, headerLength);
    } else {
        const int read =
            readExact(archive.source, dataStart, header, headerLength, PYX_E_TRUNCATED);
        if (read != PYX_OK) {
            return read;
        }
    }
    /* The reader's password, else a copy of the archive's, taken under its
     * lock and wiped once the keys are made. */
    unsigned char *copy = nullptr;
    if (password == nullptr) {
        Hold hold(archive.cryptoLock);
        if (archive.password == nullptr) {
            return PYX_E_ENCRYPTED;
        }
        copy = static_cast<unsigned char *>(allocate(archive.passwordLength + 1));
        if (copy == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        std::memcpy(copy, archive.password, archive.passwordLength);
        password = copy;
        passwordLength = archive.passwordLength;
    }
    Decryption *d = create<Decryption>();
    unsigned char *variant = static_cast<unsigned char *>(allocate(passwordLength + 1));
    int result = d == nullptr || variant == nullptr ? PYX_E_NO_MEMORY : PYX_E_WRONG_PASSWORD;
    if (result == PYX_E_WRONG_PASSWORD) {
        d->scheme = encryption.scheme;
        d->crc = !(aes && encryption.version == 2);
        const unsigned char *candidates[2] = {password, variant};
        std::size_t lengths[2] = {passwordLength, 0};
        const bool second = (central.flags & PYX_FLAG_UTF8) == 0 &&
                            asCp437(password, passwordLength, variant, &lengths[1]);
        for (int i = 0; i < (second ? 2 : 1) && result == PYX_E_WRONG_PASSWORD; ++i) {
            int failure = PYX_E_WRONG_PASSWORD;
            const bool ok = aes ? tryAes(archive, d, candidates[i], lengths[i], header,
                                         encryption.strength, &failure)
                                : tryZipCrypto(d, candidates[i], lengths[i], header, central);
            result = ok ? PYX_OK : failure;
        }
    }
    if (variant != nullptr) {
        wipe(variant, passwordLength);
        release(variant);
    }
    if (copy != nullptr) {
        wipe(copy, passwordLength);
        release(copy);
    }
    if (result != PYX_OK) {
        destroy(d);
        return result;
    }
    d->stored = &archive.source;
    d->payloadStart = dataStart + headerLength;
    d->payloadLength = central.compressedSize - headerLength - trailer;
    d->source.calls.read_at = readDecrypted;
    d->source.calls.context = d;
    d->source.calls.size = d->payloadLength;
    /* Data already in memory is decrypted now, for the reader's fast roads. */
    if (held != nullptr && heldLength >= headerLength &&
        heldLength - headerLength >= d->payloadLength) {
        const std::size_t n = static_cast<std::size_t>(d->payloadLength);
        d->plain = static_cast<unsigned char *>(allocate(n + 1));
        if (d->plain == nullptr) {
            destroy(d);
            return PYX_E_NO_MEMORY;
        }
        d->plainLength = n;
        std::memcpy(d->plain, held + headerLength, n);
        bool ok = true;
        if (aes) {
            ok = aesMacUpdate(d->aes, d->plain, n) && aesDecryptAt(d->aes, 0, d->plain, n);
            d->macAt = n;
        } else {
            zipCryptoDecrypt(&d->keys, d->plain, n);
            d->streamAt = n;
        }
        if (!ok) {
            destroy(d);
            return PYX_E_NO_MEMORY;
        }
    }
    *out = d;
    return PYX_OK;
}

void destroyDecryption(Decryption *d) { destroy(d); }

const ByteSource &decryptedSource(const Decryption &d) { return d.source; }

const unsigned char *decryptedHeld(const Decryption &d, std::size_t *length) {
    *length = d.plainLength;
    return d.plain;
}

bool checksCrc(const Decryption &d) { return d.crc; }

int endVerdict(Decryption *d) {
    if (d->scheme != PYX_ENCRYPTION_WINZIP_AES) {
        return PYX_OK;
    }
    if (d->macVerdict != 1) {
        return d->macVerdict;
    }
    unsigned char stored[kAesMac];
    int verdict = PYX_OK;
    if (!macCatchUp(d, d->payloadLength)) {
        verdict = PYX_E_READ_FAILED;
    } else {
        verdict = readExact(*d->stored, d->payloadStart + d->payloadLength, stored, sizeof stored,
                            PYX_E_TRUNCATED);
    }
    if (verdict == PYX_OK && !aesMacMatches(d->aes, stored)) {
        verdict = PYX_E_AUTHENTICATION;
    }
    d->macVerdict = verdict;
    return verdict;
}

int dataFailure(Decryption *d, int code) {
    if (d->scheme == PYX_ENCRYPTION_WINZIP_AES) {
        const int verdict = endVerdict(d);
        return verdict == PYX_E_AUTHENTICATION ? verdict : code;
    }
    return PYX_E_WRONG_PASSWORD_OR_DAMAGED;
}

void releaseCrypto(pyx_archive *archive) {
    if (archive->password != nullptr) {
        wipe(archive->password, archive->passwordLength);
        release(archive->password);
        archive->password = nullptr;
    }
    destroy(archive->keyCache);
    archive->keyCache = nullptr;
}

}  // namespace pyxlocal

extern "C" PYX_EXPORT int pyx_set_password(pyx_archive *archive, const void *password,
                                           size_t length) {
    if (archive == nullptr || (password == nullptr && length != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    unsigned char *copy = nullptr;
    if (password != nullptr) {
        copy = static_cast<unsigned char *>(pyxlocal::allocate(length + 1));
        if (copy == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        if (length != 0) {
            std::memcpy(copy, password, length);
        }
    }
    pyxlocal::Hold hold(archive->cryptoLock);
    if (archive->password != nullptr) {
        pyxlocal::wipe(archive->password, archive->passwordLength);
        pyxlocal::release(archive->password);
    }
    archive->password = copy;
    archive->passwordLength = length;
    return PYX_OK;
}
