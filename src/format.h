/* format.h -- the ZIP format as pyx reads it, written down once for both
 * interfaces: every signature, every record's fixed size with a note of what
 * follows it, every field's offset within its fixed part, the flag bits, the
 * method numbers and the extra-field ids.  Values only: how a record is read
 * belongs to the code that reads it.  All fields are little-endian. */
#ifndef PYX_FORMAT_H
#define PYX_FORMAT_H

#include <cstdint>

/* ---- Signatures ------------------------------------------------------------ */

constexpr uint32_t PYX_SIG_LOCAL_HEADER = 0x04034B50;     /* bytes 50 4B 03 04 */
constexpr uint32_t PYX_SIG_DATA_DESCRIPTOR = 0x08074B50;  /* bytes 50 4B 07 08, optional */
constexpr uint32_t PYX_SIG_CENTRAL_HEADER = 0x02014B50;   /* bytes 50 4B 01 02 */
constexpr uint32_t PYX_SIG_ZIP64_END_RECORD = 0x06064B50; /* bytes 50 4B 06 06 */
constexpr uint32_t PYX_SIG_ZIP64_LOCATOR = 0x07064B50;    /* bytes 50 4B 06 07 */
constexpr uint32_t PYX_SIG_END_RECORD = 0x06054B50;       /* bytes 50 4B 05 06 */

/* ---- Local header: 30 bytes + name + extra field, then the data ------------ */

constexpr uint32_t PYX_LOCAL_HEADER_SIZE = 30;
constexpr uint32_t PYX_LOC_SIGNATURE = 0;      /* 4 */
constexpr uint32_t PYX_LOC_VERSION_NEEDED = 4; /* 2 */
constexpr uint32_t PYX_LOC_FLAGS = 6;          /* 2 */
constexpr uint32_t PYX_LOC_METHOD = 8;         /* 2 */
constexpr uint32_t PYX_LOC_DOS_TIME = 10;      /* 4: time in the low half, date in the high */
constexpr uint32_t PYX_LOC_CRC32 = 14;         /* 4 */
constexpr uint32_t PYX_LOC_COMPRESSED = 18;    /* 4, all ones: in the ZIP64 field */
constexpr uint32_t PYX_LOC_UNCOMPRESSED = 22;  /* 4, all ones: in the ZIP64 field */
constexpr uint32_t PYX_LOC_NAME_LENGTH = 26;   /* 2 */
constexpr uint32_t PYX_LOC_EXTRA_LENGTH = 28;  /* 2 */

/* ---- Data descriptor: after the data when flag bit 3 is set ----------------
 * [signature 4, optional] CRC-32 4, compressed size, uncompressed size: 4
 * bytes each, or 8 each for an entry with ZIP64 sizes. */
constexpr uint32_t PYX_DATA_DESCRIPTOR_SIZE = 16;       /* with signature, 4-byte sizes */
constexpr uint32_t PYX_ZIP64_DATA_DESCRIPTOR_SIZE = 24; /* with signature, 8-byte sizes */

/* ---- Central header: 46 bytes + name + extra field + comment --------------- */

constexpr uint32_t PYX_CENTRAL_HEADER_SIZE = 46;
constexpr uint32_t PYX_CEN_SIGNATURE = 0;            /* 4 */
constexpr uint32_t PYX_CEN_VERSION_MADE_BY = 4;      /* 2: high byte the host system */
constexpr uint32_t PYX_CEN_VERSION_NEEDED = 6;       /* 2 */
constexpr uint32_t PYX_CEN_FLAGS = 8;                /* 2 */
constexpr uint32_t PYX_CEN_METHOD = 10;              /* 2 */
constexpr uint32_t PYX_CEN_DOS_TIME = 12;            /* 4 */
constexpr uint32_t PYX_CEN_CRC32 = 16;               /* 4 */
constexpr uint32_t PYX_CEN_COMPRESSED = 20;          /* 4, all ones: in the ZIP64 field */
constexpr uint32_t PYX_CEN_UNCOMPRESSED = 24;        /* 4, all ones: in the ZIP64 field */
constexpr uint32_t PYX_CEN_NAME_LENGTH = 28;         /* 2 */
constexpr uint32_t PYX_CEN_EXTRA_LENGTH = 30;        /* 2 */
constexpr uint32_t PYX_CEN_COMMENT_LENGTH = 32;      /* 2 */
constexpr uint32_t PYX_CEN_DISK_START = 34;          /* 2, all ones: in the ZIP64 field */
constexpr uint32_t PYX_CEN_INTERNAL_ATTRS = 36;      /* 2 */
constexpr uint32_t PYX_CEN_EXTERNAL_ATTRS = 38;      /* 4: Unix mode in the high half */
constexpr uint32_t PYX_CEN_LOCAL_HEADER_OFFSET = 42; /* 4, all ones: in the ZIP64 field */

/* ---- ZIP64 end record: 56 bytes + extensible data -------------------------- */

constexpr uint32_t PYX_ZIP64_END_RECORD_SIZE = 56;
constexpr uint32_t PYX_Z64END_SIGNATURE = 0;         /* 4 */
constexpr uint32_t PYX_Z64END_RECORD_SIZE = 4;       /* 8: size of what follows this field */
constexpr uint32_t PYX_Z64END_VERSION_MADE_BY = 12;  /* 2 */
constexpr uint32_t PYX_Z64END_VERSION_NEEDED = 14;   /* 2 */
constexpr uint32_t PYX_Z64END_DISK = 16;             /* 4 */
constexpr uint32_t PYX_Z64END_DIRECTORY_DISK = 20;   /* 4 */
constexpr uint32_t PYX_Z64END_ENTRIES_ON_DISK = 24;  /* 8 */
constexpr uint32_t PYX_Z64END_ENTRIES = 32;          /* 8 */
constexpr uint32_t PYX_Z64END_DIRECTORY_SIZE = 40;   /* 8 */
constexpr uint32_t PYX_Z64END_DIRECTORY_OFFSET = 48; /* 8 */

/* ---- ZIP64 locator: 20 bytes, just before the end record ------------------- */

constexpr uint32_t PYX_ZIP64_LOCATOR_SIZE = 20;
constexpr uint32_t PYX_Z64LOC_SIGNATURE = 0;         /* 4 */
constexpr uint32_t PYX_Z64LOC_END_RECORD_DISK = 4;   /* 4 */
constexpr uint32_t PYX_Z64LOC_END_RECORD_OFFSET = 8; /* 8 */
constexpr uint32_t PYX_Z64LOC_DISK_COUNT = 16;       /* 4 */

/* ---- End record: 22 bytes + archive comment -------------------------------- */

constexpr uint32_t PYX_END_RECORD_SIZE = 22;
constexpr uint32_t PYX_END_SIGNATURE = 0;         /* 4 */
constexpr uint32_t PYX_END_DISK = 4;              /* 2 */
constexpr uint32_t PYX_END_DIRECTORY_DISK = 6;    /* 2 */
constexpr uint32_t PYX_END_ENTRIES_ON_DISK = 8;   /* 2, all ones: see the ZIP64 end record */
constexpr uint32_t PYX_END_ENTRIES = 10;          /* 2, all ones: see the ZIP64 end record */
constexpr uint32_t PYX_END_DIRECTORY_SIZE = 12;   /* 4, all ones: see the ZIP64 end record */
constexpr uint32_t PYX_END_DIRECTORY_OFFSET = 16; /* 4, all ones: see the ZIP64 end record */
constexpr uint32_t PYX_END_COMMENT_LENGTH = 20;   /* 2 */

/* The end record starts within this many bytes of the end: its comment is at
 * most 65535 bytes long. */
constexpr uint32_t PYX_END_SEARCH_WINDOW = 0xFFFF;

/* ---- Flag bits (general purpose flags) ------------------------------------- */

constexpr uint32_t PYX_FLAG_ENCRYPTED = 1u << 0;
/* LZMA entries: the stream ends with an end-of-stream marker. */
constexpr uint32_t PYX_FLAG_LZMA_EOS = 1u << 1;
/* CRC and sizes follow the data in a descriptor; the local header may hold
 * zeros for them. */
constexpr uint32_t PYX_FLAG_DATA_DESCRIPTOR = 1u << 3;
constexpr uint32_t PYX_FLAG_STRONG_ENCRYPTION = 1u << 6;
constexpr uint32_t PYX_FLAG_UTF8 = 1u << 11; /* name and comment are UTF-8 */
/* The local header's values are masked (central directory encryption). */
constexpr uint32_t PYX_FLAG_MASKED_LOCAL = 1u << 13;

/* ---- Compression methods --------------------------------------------------- */

constexpr uint32_t PYX_METHOD_STORED = 0;
constexpr uint32_t PYX_METHOD_SHRUNK = 1;
constexpr uint32_t PYX_METHOD_IMPLODED = 6;
constexpr uint32_t PYX_METHOD_DEFLATED = 8;
constexpr uint32_t PYX_METHOD_DEFLATE64 = 9;
constexpr uint32_t PYX_METHOD_BZIP2 = 12;
constexpr uint32_t PYX_METHOD_LZMA = 14;
constexpr uint32_t PYX_METHOD_ZSTD = 93;
constexpr uint32_t PYX_METHOD_MP3 = 94;
constexpr uint32_t PYX_METHOD_XZ = 95;
constexpr uint32_t PYX_METHOD_JPEG = 96;
constexpr uint32_t PYX_METHOD_WAVPACK = 97;
constexpr uint32_t PYX_METHOD_PPMD = 98;
constexpr uint32_t PYX_METHOD_AES = 99; /* WinZip AES: the real method is in field 0x9901 */

/* ---- Host systems (high byte of "version made by") ------------------------- */

constexpr uint32_t PYX_HOST_MSDOS = 0;
constexpr uint32_t PYX_HOST_UNIX = 3;
constexpr uint32_t PYX_HOST_OS2 = 6;
constexpr uint32_t PYX_HOST_NTFS = 10;
constexpr uint32_t PYX_HOST_VFAT = 14;
constexpr uint32_t PYX_HOST_OSX = 19;

/* ---- Extra fields: id 2, size 2, then size bytes of data ------------------- */

constexpr uint32_t PYX_EXTRA_HEADER_SIZE = 4;
/* ZIP64 extended information: 8-byte uncompressed size, compressed size and
 * local header offset, then a 4-byte disk number, each present only when
 * its header field holds the all-ones marker, in this order. */
constexpr uint32_t PYX_EXTRA_ZIP64 = 0x0001;
/* NTFS times: 4 reserved bytes, then tags; tag 1 (size 24) holds the
 * modification, access and creation times in 100 ns units since 1601. */
constexpr uint32_t PYX_EXTRA_NTFS = 0x000A;
constexpr uint32_t PYX_EXTRA_UNIX_TIME =
    0x5455; /* extended timestamp: flags 1, then 4-byte times */
constexpr uint32_t PYX_EXTRA_INFOZIP_UNIX_OLD = 0x5855;
constexpr uint32_t PYX_EXTRA_INFOZIP_UNIX = 0x7875; /* version 1, uid and gid of a given size */
/* Info-ZIP Unicode Path: version 1, CRC-32 of the header's name, UTF-8 name. */
constexpr uint32_t PYX_EXTRA_UNICODE_PATH = 0x7075;
constexpr uint32_t PYX_EXTRA_UNICODE_COMMENT = 0x6375;
constexpr uint32_t PYX_EXTRA_AES = 0x9901; /* WinZip AES encryption */

/* The all-ones markers that send a field to the ZIP64 records. */
constexpr uint32_t PYX_ZIP64_MARKER_16 = 0xFFFF;
constexpr uint32_t PYX_ZIP64_MARKER_32 = 0xFFFFFFFF;

#endif /* PYX_FORMAT_H */
