/* entry.cpp -- one entry as the caller sees it, decoded from its checked
 * central header on each call (the table keeps no copy): its kind and its
 * encryption decided here once, for the reader and every caller alike; and
 * its local header as it stands.  Times come from
 * the NTFS field (100 ns, UTC) or the extended timestamp (seconds, UTC) when
 * the central header has one, else from the DOS fields, which carry no zone. */
#include "archive.h"
#include "decryption.h"

namespace pyxlocal {

/* The scheme, as the reader's refusal decides it (bit 0 or 6, or method
 * 99).  Field 0x9901: version 2, vendor 2, strength 1 (1, 2, 3: 128, 192,
 * 256-bit keys), the real method 2. */
int encryptionOf(const CentralRecord &central, uint32_t *aesKeyBits) {
    *aesKeyBits = 0;
    if ((central.flags & PYX_FLAG_STRONG_ENCRYPTION) != 0) {
        return PYX_ENCRYPTION_STRONG;
    }
    if (central.method == PYX_METHOD_AES) {
        const unsigned char *field = nullptr;
        uint32_t size = 0;
        if (findExtra(central.extra, central.extraLength, PYX_EXTRA_AES, &field, &size) &&
            size >= 7 && field[4] >= 1 && field[4] <= 3) {
            *aesKeyBits = 64 + 64 * uint32_t{field[4]};
        }
        return PYX_ENCRYPTION_WINZIP_AES;
    }
    return (central.flags & PYX_FLAG_ENCRYPTED) != 0 ? PYX_ENCRYPTION_ZIPCRYPTO
                                                     : PYX_ENCRYPTION_NONE;
}

/* Hosts whose writers keep MS-DOS attributes in the low byte of the
 * external attributes, and write '\' between directories: MS-DOS, OS/2
 * (HPFS), Windows NTFS, VFAT. */
bool dosHost(uint32_t host) {
    return host == PYX_HOST_MSDOS || host == PYX_HOST_OS2 || host == PYX_HOST_NTFS ||
           host == PYX_HOST_VFAT;
}

}  // namespace pyxlocal

namespace {

using pyxlocal::CentralRecord;
using pyxlocal::decodeCentral;
using pyxlocal::findExtra;
using pyxlocal::le16;
using pyxlocal::le32;
using pyxlocal::le64;

/* Days from 1970-01-01 to a civil date (proleptic Gregorian). */
int64_t daysFromCivil(int64_t year, uint32_t month, uint32_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

/* The DOS fields read as if UTC: date in the high half (year from 1980,
 * month, day), time in the low (hours, minutes, seconds / 2).  Writers leave
 * zeros for an unknown date; a month out of range is clamped, so the result
 * is always a number. */
int64_t dosToSeconds(uint32_t dos) {
    const uint32_t date = dos >> 16;
    const uint32_t time = dos & 0xFFFF;
    uint32_t month = (date >> 5) & 0x0F;
    month = month < 1 ? 1 : (month > 12 ? 12 : month);
    const uint32_t day = date & 0x1F;
    const int64_t days = daysFromCivil(1980 + (date >> 9), month, day < 1 ? 1 : day);
    return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
}

/* NTFS: 4 reserved bytes, then tags of id 2 and size 2; tag 1 (24 bytes)
 * starts with the modification time in 100 ns units since 1601 (UTC). */
bool ntfsTime(const unsigned char *data, uint32_t size, int64_t *seconds, uint32_t *nanos) {
    for (uint32_t at = 4; size >= at && size - at >= 4;) {
        const uint32_t tag = le16(data + at);
        const uint32_t tagSize = le16(data + at + 2);
        if (tagSize > size - at - 4) {
            return false;
        }
        if (tag == 1 && tagSize >= 8) {
            constexpr int64_t kUnitsPerSecond = 10000000;
            constexpr int64_t k1601To1970 = 11644473600;
            const uint64_t units = le64(data + at + 4);
            const auto whole = static_cast<int64_t>(units / kUnitsPerSecond);
            *seconds = whole - k1601To1970;
            *nanos = static_cast<uint32_t>(units % kUnitsPerSecond) * 100;
            return true;
        }
        at += 4 + tagSize;
    }
    return false;
}

/* Extended timestamp: a flags byte, then 4-byte signed times; bit 0 says the
 * modification time is there (the central field holds at most that one). */
bool extendedTime(const unsigned char *data, uint32_t size, int64_t *seconds) {
    if (size < 5 || (data[0] & 1) == 0) {
        return false;
    }
    *seconds = static_cast<int32_t>(le32(data + 1));
    return true;
}

/* The one rule for what an entry is.  A name ending in '/' (or, made on
 * MS-DOS or Windows, in '\') is a directory
 * whatever its mode says: a link or a file of that name could not be made as
 * one anyway.  Then the Unix type, then the DOS directory attribute (0x10). */
int kindOf(const CentralRecord &central, uint32_t host, uint32_t unixMode, uint32_t dosAttributes) {
    const uint32_t type = unixMode & 0170000;
    const unsigned char last = central.nameLength > 0 ? central.name[central.nameLength - 1] : 0;
    const bool slash = last == '/' || (last == '\\' && pyxlocal::dosHost(host));
    if (slash || type == 0040000 || (dosAttributes & 0x10) != 0) {
        return PYX_KIND_DIRECTORY;
    }
    if (type == 0120000) {
        return PYX_KIND_SYMLINK;
    }
    if (type != 0 && type != 0100000) {
        return PYX_KIND_SPECIAL;
    }
    return PYX_KIND_FILE;
}

void describeEntry(const pyx_archive &archive, uint64_t index, pyx_entry *entry) {
    CentralRecord central;
    decodeCentral(archive.directory, archive.directorySize, archive.headerAt[index], &central);
    const unsigned char *h = central.header;
    entry->index = index;
    entry->name = central.name;
    entry->name_length = central.nameLength;
    entry->extra = central.extra;
    entry->extra_length = central.extraLength;
    entry->comment = central.comment;
    entry->comment_length = central.commentLength;
    entry->compressed_size = central.compressedSize;
    entry->uncompressed_size = central.uncompressedSize;
    entry->local_header_offset = central.localOffset + archive.prefix; /* checked at open */
    entry->crc32 = central.crc32;
    entry->method = central.method;
    entry->flags = central.flags;
    entry->version_made_by = le16(h + PYX_CEN_VERSION_MADE_BY);
    entry->version_needed = le16(h + PYX_CEN_VERSION_NEEDED);
    entry->internal_attributes = le16(h + PYX_CEN_INTERNAL_ATTRS);
    entry->external_attributes = le32(h + PYX_CEN_EXTERNAL_ATTRS);
    entry->dos_time = le32(h + PYX_CEN_DOS_TIME);
    entry->utf8 = (central.flags & PYX_FLAG_UTF8) != 0 ? 1 : 0;

    const uint32_t host = entry->version_made_by >> 8;
    entry->unix_mode = host == PYX_HOST_UNIX ? entry->external_attributes >> 16 : 0;
    entry->dos_attributes = pyxlocal::dosHost(host) ? entry->external_attributes & 0xFF : 0;
    entry->kind = kindOf(central, host, entry->unix_mode, entry->dos_attributes);
    entry->encryption = pyxlocal::encryptionOf(central, &entry->aes_key_bits);
    entry->name_utf8_as_stored =
        pyxlocal::nameAsStored(central, pyxlocal::encodingReadsAscii(archive)) ? 1 : 0;

    const unsigned char *field = nullptr;
    uint32_t fieldSize = 0;
    int64_t seconds = 0;
    uint32_t nanos = 0;
    if (findExtra(central.extra, central.extraLength, PYX_EXTRA_NTFS, &field, &fieldSize) &&
        ntfsTime(field, fieldSize, &seconds, &nanos)) {
        entry->time_kind = PYX_TIME_UTC;
    } else if (findExtra(central.extra, central.extraLength, PYX_EXTRA_UNIX_TIME, &field,
                         &fieldSize) &&
               extendedTime(field, fieldSize, &seconds)) {
        entry->time_kind = PYX_TIME_UTC;
        nanos = 0;
    } else {
        entry->time_kind = PYX_TIME_LOCAL;
        seconds = dosToSeconds(entry->dos_time);
        nanos = 0;
    }
    entry->mtime = seconds;
    entry->mtime_nanoseconds = nanos;

    /* WinZip AES: the data's own method, from field 0x9901. */
    pyxlocal::EntryEncryption encryption;
    pyxlocal::describeEncryption(central, &encryption);
    entry->encrypted_method = encryption.method;
}

}  // namespace

namespace pyxlocal {

void entryTime(const unsigned char *extra, uint32_t extraLength, uint32_t dos, int *kind,
               int64_t *seconds, uint32_t *nanos) {
    const unsigned char *field = nullptr;
    uint32_t fieldSize = 0;
    *nanos = 0;
    if (findExtra(extra, extraLength, PYX_EXTRA_NTFS, &field, &fieldSize) &&
        ntfsTime(field, fieldSize, seconds, nanos)) {
        *kind = PYX_TIME_UTC;
    } else if (findExtra(extra, extraLength, PYX_EXTRA_UNIX_TIME, &field, &fieldSize) &&
               extendedTime(field, fieldSize, seconds)) {
        *kind = PYX_TIME_UTC;
    } else {
        *kind = PYX_TIME_LOCAL;
        *seconds = dosToSeconds(dos);
    }
}

}  // namespace pyxlocal

extern "C" PYX_EXPORT int pyx_get_local_header(const pyx_archive *archive, uint64_t index,
                                               pyx_local_header *header, unsigned char *name,
                                               size_t size) {
    if (archive == nullptr || header == nullptr || index >= archive->entryCount ||
        (name == nullptr && size != 0)) {
        return PYX_E_INVALID_ARGUMENT;
    }
    CentralRecord central;
    decodeCentral(archive->directory, archive->directorySize, archive->headerAt[index], &central);
    const uint64_t at = central.localOffset + archive->prefix; /* checked at open */
    const uint64_t room = archive->directoryOffset - at;       /* at < directory */
    unsigned char h[PYX_LOCAL_HEADER_SIZE];
    if (room < sizeof h) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    int result = pyxlocal::readExact(archive->source, at, h, sizeof h, PYX_E_BAD_LOCAL_HEADER);
    if (result != PYX_OK) {
        return result;
    }
    const uint32_t nameLength = le16(h + PYX_LOC_NAME_LENGTH);
    if (le32(h + PYX_LOC_SIGNATURE) != PYX_SIG_LOCAL_HEADER || room - sizeof h < nameLength) {
        return PYX_E_BAD_LOCAL_HEADER;
    }
    const std::size_t copied = size < nameLength ? size : nameLength;
    if (copied > 0) {
        result = pyxlocal::readExact(archive->source, at + sizeof h, name, copied,
                                     PYX_E_BAD_LOCAL_HEADER);
        if (result != PYX_OK) {
            return result;
        }
    }
    header->offset = at;
    header->version_needed = le16(h + PYX_LOC_VERSION_NEEDED);
    header->flags = le16(h + PYX_LOC_FLAGS);
    header->method = le16(h + PYX_LOC_METHOD);
    header->dos_time = le32(h + PYX_LOC_DOS_TIME);
    header->crc32 = le32(h + PYX_LOC_CRC32);
    header->compressed_size = le32(h + PYX_LOC_COMPRESSED);
    header->uncompressed_size = le32(h + PYX_LOC_UNCOMPRESSED);
    header->name_length = nameLength;
    header->extra_length = le16(h + PYX_LOC_EXTRA_LENGTH);
    return PYX_OK;
}

extern "C" PYX_EXPORT int pyx_get_entry(const pyx_archive *archive, uint64_t index,
                                        pyx_entry *entry) {
    if (archive == nullptr || entry == nullptr || index >= archive->entryCount) {
        return PYX_E_INVALID_ARGUMENT;
    }
    describeEntry(*archive, index, entry);
    return PYX_OK;
}
