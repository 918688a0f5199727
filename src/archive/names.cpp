/* names.cpp -- finding entries by name, and names as UTF-8.  The index is a
 * hash table over the kept directory: a bucket head per power of two at or
 * above the entry count and a chain link per entry, 4 bytes each, names
 * compared in place.  Chains hold entries in directory order, so the first of
 * several entries with one name is found.  Each kind of index (exact, ASCII
 * case folded) is built on its first lookup, under the archive's lock, and
 * published through an atomic pointer that later lookups read without it. */
#include <errno.h>
#include <iconv.h>
#include <zlib.h>

#include <cstring>

#include "archive.h"

namespace pyxlocal {

struct NameTable {
    uint32_t *heads = nullptr; /* mask + 1 chains */
    uint32_t *next = nullptr;  /* per entry: the next entry in its chain */
    uint64_t mask = 0;
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    NameTable() = default;
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;
    ~NameTable() {
        release(heads);
        release(next);
    }
};

void destroyIndex(NameTable *index) { destroy(index); }

/* glibc's iconv(3) knows every code page ZIP writers use (CP866, CP932,
 * CP936, KOI8-R, ...): no table of our own beside code page 437's. */
struct NameEncoding {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    bool asciiSame = false; /* 0x01 to 0x7F read as themselves */

    NameEncoding() = default;
    NameEncoding(const NameEncoding &) = delete;
    NameEncoding &operator=(const NameEncoding &) = delete;
    ~NameEncoding() {
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd);
        }
    }
};

void destroyEncoding(NameEncoding *encoding) { destroy(encoding); }

bool encodingReadsAscii(const pyx_archive &archive) {
    const NameEncoding *encoding = archive.nameEncoding.load(std::memory_order_acquire);
    /* Read without the lock: the flag of the encoding in place when asked.
     * Replacing one frees it under the lock, so only its pointer is read. */
    if (encoding == nullptr) {
        return true;
    }
    Hold hold(archive.encodingLock);
    encoding = archive.nameEncoding.load(std::memory_order_relaxed);
    return encoding == nullptr || encoding->asciiSame;
}

}  // namespace pyxlocal

namespace {

using pyxlocal::NameTable;

inline unsigned char fold(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 0x20) : c;
}

/* FNV-1a, over the folded bytes for the folded index. */
uint64_t hashName(const unsigned char *name, std::size_t length, bool folded) {
    uint64_t h = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < length; ++i) {
        h = (h ^ (folded ? fold(name[i]) : name[i])) * 0x100000001B3u;
    }
    return h ^ (h >> 29);
}

bool sameName(const unsigned char *a, const unsigned char *b, std::size_t length, bool folded) {
    if (!folded) {
        /* An empty name may come as a null pointer: memcmp must not see it. */
        return length == 0 || std::memcmp(a, b, length) == 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

/* The stored name of a checked header. */
inline const unsigned char *nameOf(const pyx_archive &archive, uint64_t index, uint32_t *length) {
    const unsigned char *h = archive.directory + archive.headerAt[index];
    *length = pyxlocal::le16(h + PYX_CEN_NAME_LENGTH);
    return h + PYX_CENTRAL_HEADER_SIZE;
}

NameTable *buildIndex(const pyx_archive &archive, bool folded) {
    const uint64_t count = archive.entryCount;
    if (count >= NameTable::NONE) {
        return nullptr;
    }
    uint64_t buckets = 1;
    while (buckets < count) {
        buckets *= 2;
    }
    NameTable *index = pyxlocal::create<NameTable>();
    if (index == nullptr) {
        return nullptr;
    }
    index->mask = buckets - 1;
    index->heads = static_cast<uint32_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(buckets) * sizeof(uint32_t)));
    index->next = static_cast<uint32_t *>(
        pyxlocal::allocate(static_cast<std::size_t>(count) * sizeof(uint32_t) + 1));
    if (index->heads == nullptr || index->next == nullptr) {
        pyxlocal::destroy(index);
        return nullptr;
    }
    std::memset(index->heads, 0xFF, static_cast<std::size_t>(buckets) * sizeof(uint32_t));
    /* Pushed last entry first, so every chain runs in directory order. */
    for (uint64_t i = count; i-- > 0;) {
        uint32_t length = 0;
        const unsigned char *name = nameOf(archive, i, &length);
        uint32_t &head = index->heads[hashName(name, length, folded) & index->mask];
        index->next[i] = head;
        head = static_cast<uint32_t>(i);
    }
    return index;
}

const NameTable *indexOf(const pyx_archive &archive, bool folded) {
    std::atomic<NameTable *> &slot = archive.nameIndex[folded ? 1 : 0];
    NameTable *index = slot.load(std::memory_order_acquire);
    if (index != nullptr) {
        return index;
    }
    pyxlocal::Hold hold(archive.lazyLock);
    index = slot.load(std::memory_order_relaxed);
    if (index == nullptr) {
        index = buildIndex(archive, folded);
        slot.store(index, std::memory_order_release);
    }
    return index;
}

}  // namespace

/* Code page 437, 0x80 to 0xFF, as Unicode code points; the low half is
 * taken as ASCII, as ZIP writers mean it.  Passwords are matched in it too
 * (decryption.cpp). */
namespace pyxlocal {
extern const uint16_t kCp437High[128];
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};
}  // namespace pyxlocal

namespace {

using pyxlocal::kCp437High;

/* Writes what fits of `bytes` at the output's position, counting it all. */
struct Output {
    char *buffer;
    std::size_t size;
    std::size_t length = 0;

    void put(const unsigned char *bytes, std::size_t n) {
        if (n > 0 && length < size) { /* bytes may be null when n is 0 */
            const std::size_t room = size - length;
            std::memcpy(buffer + length, bytes, n < room ? n : room);
        }
        length += n;
    }
};

/* Whether bytes are sound UTF-8 for a name: well-formed (no overlong form,
 * no surrogate, nothing past U+10FFFF) and without a zero byte, which would
 * cut the name short wherever it is used as a C string. */
bool soundUtf8(const unsigned char *s, std::size_t length) {
    for (std::size_t i = 0; i < length;) {
        const unsigned char b = s[i];
        if (b == 0) {
            return false;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            cp = b & 0x07;
        } else {
            return false; /* a continuation byte, C0 and C1 (always overlong), F5 and up */
        }
        if (length - i < n) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF) {
            return false;
        }
        i += n;
    }
    return true;
}

/* How many bytes the UTF-8 sequence led by `lead` has; 1 for a byte that
 * leads none (ASCII, a continuation byte, an invalid byte). */
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
}

/* Where a name cut to fit `size` - 1 bytes ends (`size` bytes of it are in
 * buffer): before the character the cut would split. */
std::size_t cutBefore(const char *buffer, std::size_t size) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer);
    const std::size_t cut = size - 1;
    std::size_t start = cut;
    while (start > 0 && cut - start < 3 && (bytes[start] & 0xC0) == 0x80) {
        --start;
    }
    return start < cut && sequenceLength(bytes[start]) > cut - start ? start : cut;
}

void putCp437(Output *out, const unsigned char *name, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = name[i];
        if (b < 0x80) {
            out->put(&b, 1);
            continue;
        }
        const uint32_t cp = kCp437High[b - 0x80];
        unsigned char seq[3];
        std::size_t n = 0;
        if (cp < 0x800) {
            seq[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        } else {
            seq[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            seq[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        }
        seq[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        out->put(seq, n);
    }
}

/* Code page bytes through iconv to UTF-8.  A byte the code page does not
 * map (or a sequence cut by the end of the name) becomes U+FFFD, and the
 * conversion goes on after it.  Called under the archive's encodingLock. */
void putConverted(Output *out, iconv_t cd, const unsigned char *bytes, std::size_t length) {
    static const unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
    std::size_t left = length;
    char room[256];
    while (true) {
        char *to = room;
        std::size_t free = sizeof room;
        const std::size_t done =
            left == 0 ? iconv(cd, nullptr, nullptr, &to, &free) : iconv(cd, &in, &left, &to, &free);
        const int error = errno;
        out->put(reinterpret_cast<const unsigned char *>(room), sizeof room - free);
        if (done != static_cast<std::size_t>(-1)) {
            if (left == 0 && in == nullptr) {
                break;
            }
            if (left == 0) {
                in = nullptr; /* one more call flushes a stateful encoding */
            }
            continue;
        }
        if (error == E2BIG) {
            continue;
        }
        /* EILSEQ or EINVAL: one byte passed over, the state reset. */
        out->put(kReplacement, sizeof kReplacement);
        ++in;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (left == 0) {
            break;
        }
    }
}

/* Whether the stored name is sound CP932 (Shift-JIS as Windows writes it)
 * with a 0x5C as the second byte of one of its characters: in such a name
 * a 0x5C may be no separator at all, and the bytes are not rewritten. */
bool cp932WithTrailBackslash(const unsigned char *name, std::size_t length) {
    bool trail = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = name[i];
        const bool lead = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        if (!lead) {
            if (b >= 0x80 && !(b >= 0xA1 && b <= 0xDF)) {
                return false; /* 0x80, 0xA0, 0xFD to 0xFF: no CP932 byte */
            }
            continue;
        }
        if (i + 1 == length) {
            return false;
        }
        const unsigned char second = name[++i];
        if (second < 0x40 || second == 0x7F || second > 0xFC) {
            return false;
        }
        trail = trail || second == 0x5C;
    }
    return trail;
}

/* The entry's name as UTF-8 (as pyx_get_name_utf8 gives it); with
 * `separators`, every '\' of an entry made on MS-DOS, OS/2, NTFS or VFAT
 * given as '/' (as pyx_get_path_utf8 gives it). */
int nameUtf8(const pyx_archive *archive, uint64_t index, char *buffer, size_t size, size_t *length,
             bool separators) {
    if (archive == nullptr || index >= archive->entryCount || (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyxlocal::CentralRecord central;
    pyxlocal::decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index],
                            &central);
    const unsigned char *h = central.header;
    separators = separators && pyxlocal::dosHost(pyxlocal::le16(h + PYX_CEN_VERSION_MADE_BY) >> 8);
    Output out{buffer, size};
    const unsigned char *unicode = nullptr;
    uint32_t unicodeSize = 0;
    if ((central.flags & PYX_FLAG_UTF8) != 0) {
        out.put(central.name, central.nameLength);
    } else if (pyxlocal::unicodePath(central, &unicode, &unicodeSize)) {
        out.put(unicode, unicodeSize);
    } else if (archive->nameEncoding.load(std::memory_order_acquire) != nullptr) {
        pyxlocal::Hold hold(archive->encodingLock);
        const pyxlocal::NameEncoding *encoding =
            archive->nameEncoding.load(std::memory_order_relaxed);
        if (encoding != nullptr) {
            putConverted(&out, encoding->cd, central.name, central.nameLength);
        } else {
            putCp437(&out, central.name, central.nameLength);
        }
    } else {
        separators = separators && !cp932WithTrailBackslash(central.name, central.nameLength);
        putCp437(&out, central.name, central.nameLength);
    }
    /* In UTF-8 a 0x5C byte is always the character '\'. */
    if (separators) {
        const std::size_t written = out.length < size ? out.length : size;
        for (std::size_t i = 0; i < written; ++i) {
            if (buffer[i] == '\\') {
                buffer[i] = '/';
            }
        }
    }
    /* snprintf's rule: always terminated, the length in full. */
    if (out.length < size) {
        buffer[out.length] = 0;
    } else if (size > 0) {
        buffer[cutBefore(buffer, size)] = 0;
    }
    if (length != nullptr) {
        *length = out.length;
    }
    return PYX_OK;
}

}  // namespace

namespace pyxlocal {

bool unicodePath(const CentralRecord &central, const unsigned char **name, uint32_t *length) {
    const unsigned char *field = nullptr;
    uint32_t size = 0;
    /* Version 1, and the CRC-32 of the name it stands for: a tool that
     * renamed the entry without knowing the field leaves a stale one.  The
     * field promises UTF-8; one that breaks the promise (bad bytes, overlong
     * dots, a surrogate, a zero byte) is no name to trust and counts as
     * missing, as a stale one does. */
    if (!findExtra(central.extra, central.extraLength, PYX_EXTRA_UNICODE_PATH, &field, &size) ||
        size < 5 || field[0] != 1 ||
        le32(field + 1) != static_cast<uint32_t>(crc32(0, central.name, central.nameLength)) ||
        !soundUtf8(field + 5, size - 5)) {
        return false;
    }
    *name = field + 5;
    *length = size - 5;
    return true;
}

bool nameAsStored(const CentralRecord &central, bool asciiSame) {
    if ((central.flags & PYX_FLAG_UTF8) != 0) {
        return true;
    }
    if (!asciiSame) {
        return false;
    }
    for (uint32_t i = 0; i < central.nameLength; ++i) {
        if (central.name[i] >= 0x80) {
            return false;
        }
    }
    const unsigned char *unicode = nullptr;
    uint32_t length = 0;
    return !unicodePath(central, &unicode, &length) ||
           (length == central.nameLength &&
            (length == 0 || std::memcmp(unicode, central.name, length) == 0));
}

}  // namespace pyxlocal

extern "C" {

PYX_EXPORT int pyx_locate(const pyx_archive *archive, const char *name, size_t length,
                          uint32_t flags, uint64_t *index) {
    if (archive == nullptr || index == nullptr || (name == nullptr && length != 0) ||
        (flags & ~PYX_LOCATE_IGNORE_CASE) != 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    const bool folded = (flags & PYX_LOCATE_IGNORE_CASE) != 0;
    const NameTable *table = indexOf(*archive, folded);
    if (table == nullptr) {
        return PYX_E_NO_MEMORY;
    }
    const auto *wanted = reinterpret_cast<const unsigned char *>(name);
    const uint64_t hash = hashName(wanted, length, folded);
    for (uint32_t i = table->heads[hash & table->mask]; i != NameTable::NONE; i = table->next[i]) {
        uint32_t storedLength = 0;
        const unsigned char *stored = nameOf(*archive, i, &storedLength);
        if (storedLength == length && sameName(stored, wanted, length, folded)) {
            *index = i;
            return PYX_OK;
        }
    }
    return PYX_E_NOT_FOUND;
}

PYX_EXPORT int pyx_reader_open_name(pyx_archive *archive, const char *name, size_t length,
                                    uint32_t locate_flags, uint32_t flags, pyx_reader **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (out == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    uint64_t index = 0;
    const int found = pyx_locate(archive, name, length, locate_flags, &index);
    return found != PYX_OK ? found : pyx_reader_open(archive, index, flags, out);
}

PYX_EXPORT int pyx_get_name_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                 size_t size, size_t *length) {
    return nameUtf8(archive, index, buffer, size, length, false);
}

PYX_EXPORT int pyx_get_path_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                 size_t size, size_t *length) {
    return nameUtf8(archive, index, buffer, size, length, true);
}

PYX_EXPORT int pyx_name_encoding_known(const char *encoding) {
    if (encoding == nullptr || *encoding == 0) {
        return PYX_E_INVALID_ARGUMENT;
    }
    const iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return errno == EINVAL ? PYX_E_UNKNOWN_ENCODING : PYX_E_NO_MEMORY;
    }
    iconv_close(cd);
    return PYX_OK;
}

PYX_EXPORT int pyx_set_name_encoding(pyx_archive *archive, const char *encoding) {
    if (archive == nullptr) {
        return PYX_E_INVALID_ARGUMENT;
    }
    pyxlocal::NameEncoding *made = nullptr;
    if (encoding != nullptr && *encoding != 0) {
        made = pyxlocal::create<pyxlocal::NameEncoding>();
        if (made == nullptr) {
            return PYX_E_NO_MEMORY;
        }
        made->cd = iconv_open("UTF-8", encoding);
        if (made->cd == reinterpret_cast<iconv_t>(-1)) {
            const int error = errno;
            pyxlocal::destroy(made);
            return error == EINVAL ? PYX_E_UNKNOWN_ENCODING : PYX_E_NO_MEMORY;
        }
        /* Whether ASCII names come out as stored: not so in Shift_JIS
         * (0x5C is the yen sign), UTF-16 and the like. */
        unsigned char ascii[127];
        for (unsigned i = 0; i < sizeof ascii; ++i) {
            ascii[i] = static_cast<unsigned char>(i + 1);
        }
        char converted[sizeof ascii + 1];
        Output out{converted, sizeof converted};
        putConverted(&out, made->cd, ascii, sizeof ascii);
        made->asciiSame =
            out.length == sizeof ascii && std::memcmp(converted, ascii, sizeof ascii) == 0;
    }
    pyxlocal::NameEncoding *old = nullptr;
    {
        pyxlocal::Hold hold(archive->encodingLock);
        old = archive->nameEncoding.exchange(made, std::memory_order_acq_rel);
    }
    pyxlocal::destroyEncoding(old);
    return PYX_OK;
}

PYX_EXPORT int pyx_get_comment_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                    size_t size, size_t *length) {
    if (archive == nullptr || (index >= archive->entryCount && index != PYX_NO_ENTRY) ||
        (buffer == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    const unsigned char *comment = archive->comment;
    std::size_t commentLength = archive->commentLength;
    bool flagged = false;
    if (index != PYX_NO_ENTRY) {
        pyxlocal::CentralRecord central;
        pyxlocal::decodeCentral(archive->directory, archive->directorySize,
                                archive->headerAt[index], &central);
        comment = central.comment;
        commentLength = central.commentLength;
        flagged = (central.flags & PYX_FLAG_UTF8) != 0;
    }
    Output out{buffer, size};
    bool converted = false;
    if (!flagged && archive->nameEncoding.load(std::memory_order_acquire) != nullptr) {
        pyxlocal::Hold hold(archive->encodingLock);
        const pyxlocal::NameEncoding *encoding =
            archive->nameEncoding.load(std::memory_order_relaxed);
        if (encoding != nullptr) {
            putConverted(&out, encoding->cd, comment, commentLength);
            converted = true;
        }
    }
    if (!converted) {
        out.put(comment, commentLength);
    }
    if (out.length < size) {
        buffer[out.length] = 0;
    } else if (size > 0) {
        buffer[cutBefore(buffer, size)] = 0;
    }
    if (length != nullptr) {
        *length = out.length;
    }
    return PYX_OK;
}

}  // extern "C"
