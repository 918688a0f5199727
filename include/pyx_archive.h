/*
 * pyx_archive.h -- pyx's archive interface: every ZIP archive people have.
 *
 * Beside pyx.h (the classic interface, which keeps its exact contract), this
 * interface reads what that contract turns away: ZIP64 archives (more than
 * 65,535 entries, entries and offsets beyond 4 GiB), archives from a path, an
 * open descriptor, memory or caller callbacks, and any number of entry
 * readers at once on one archive, from as many threads.  Its names are
 * lower case with underscores (pyx_open_path, pyx_read, PYX_E_*); the
 * classic ones are camel case (pyxOpen, PYX_RESULT_*).
 *
 * Open reads the end records and the whole central directory once, checks
 * them and decodes them into a compact table; entries are then reached by
 * index, 0 to count - 1 in directory order, or by name in constant time.
 * Nothing in an open archive changes afterwards (but the name encoding,
 * pyx_set_name_encoding, which is safe to change at any time), so every
 * function taking a const pyx_archive may be called from any number of
 * threads at once.  A
 * pyx_reader is used by one thread at a time; separate readers are
 * independent, on one archive or several.
 *
 * Results: 0 (PYX_OK) or a count for success, a negative PYX_E_* code for
 * failure; pyx_strerror gives each code's meaning in words.  Nothing is
 * logged, nothing throws, no global state is kept.
 *
 * Integrity checks, each on by default and each with a flag to turn it off:
 *   - overlap: an entry whose local header and data run into the next
 *     local header in the file, or into the central directory, is refused
 *     (PYX_E_OVERLAP) when a reader is opened on it; this stops the zip bomb
 *     in which many central entries share one compressed stream.  Entries
 *     with the same local header offset all overlap.  The first use builds
 *     a table of where each entry's data must end (8 bytes an entry, 4 more
 *     while it is built, from the offsets sorted once); each check is then
 *     one look-up.
 *   - names: a local header whose name differs from the central name is
 *     refused (PYX_E_NAME_MISMATCH).  A backslash in one and a slash at the
 *     same place in the other count as equal: Windows tools write either.
 *   - sizes: compressed data that ends before the recorded uncompressed size
 *     (PYX_E_TRUNCATED), decodes to more than it (PYX_E_TOO_LONG), or ends
 *     before using up exactly the recorded compressed size
 *     (PYX_E_TRAILING_DATA) is damaged.  An entry of a supported method recorded
 *     with both sizes 0 reads as empty without decoding.
 * The CRC-32 is always checked.
 *
 * Names, comments and extra fields are bytes with a length: a name may hold
 * any byte, a zero byte included.  Pointers into the archive stay valid
 * while the archive lives: until pyx_close, or until the last reader is
 * closed when readers outlive pyx_close.
 *
 * Lifetimes: an archive lives while the caller's hold (given up by
 * pyx_close) or any of its readers lives, and reads its source the whole
 * time.  So the caller's memory (pyx_open_memory) and descriptor
 * (pyx_open_fd without PYX_OPEN_CLOSE_FD) must stay valid and unchanged
 * until pyx_close AND the last reader's pyx_reader_close.  To hand them over
 * instead: PYX_OPEN_CLOSE_FD for a descriptor, pyx_open_memory_owned (a
 * release callback) for memory; pyx_source's close callback for callbacks.
 */
#ifndef PYX_ARCHIVE_H
#define PYX_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

/* PYX_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER, as pyx.h has them. */
#include "pyx_version.h"

/* The same definition as pyx.h's, so either header may come first. */
#ifndef PYX_EXPORT
#if defined(_WIN32)
#if defined(PYX_BUILDING_SHARED)
#define PYX_EXPORT __declspec(dllexport)
#elif defined(PYX_USING_SHARED)
#define PYX_EXPORT __declspec(dllimport)
#else
#define PYX_EXPORT
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define PYX_EXPORT __attribute__((visibility("default")))
#else
#define PYX_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (their values never change) ---------------------------- */

#define PYX_OK 0
/* The caller's side. */
#define PYX_E_INVALID_ARGUMENT (-1) /* null pointer, unknown flag, index out of range */
#define PYX_E_NO_MEMORY (-2)        /* an allocation failed */
#define PYX_E_NOT_FOUND (-3)        /* no entry has that name */
/* The byte source. */
#define PYX_E_OPEN_FAILED (-10)      /* the path cannot be opened; errno tells why */
#define PYX_E_NOT_REGULAR_FILE (-11) /* the path or descriptor is not a regular file */
#define PYX_E_READ_FAILED (-12) /* the source failed to read (errno for paths and descriptors) */
/* The catalogue: found at open. */
/* no end record within the last 64 KiB + 22 bytes.  The last one whose
 * comment fits in the file is taken; an earlier one only when the directory
 * the last one describes is not there at all (outside the file, or no
 * central header where it starts) and the earlier one reads whole.  A
 * classic field holding its all-ones marker defers to the ZIP64 end record;
 * a locator's signature counts only where it leads to a ZIP64 end record,
 * so the same bytes ending the last name, before an unmarked end record
 * whose directory ends right there, are taken as the name. */
#define PYX_E_NOT_ZIP (-20)
/* the archive spans disks or is split: a disk number other than 0 (a
 * marker with ZIP64 end records to defer to is none), or counts that differ */
#define PYX_E_MULTI_DISK (-21)
/* the ZIP64 locator is wrong or points past its own place; a ZIP64 end record
 * not where it points is looked for just before the locator, as foreign data
 * in front leaves it (right before the locator, or further back when its
 * extensible data ends it at the locator and the directory it records ends
 * where the locator says it starts) */
#define PYX_E_BAD_ZIP64_LOCATOR (-22)
#define PYX_E_BAD_ZIP64_END_RECORD (-23) /* signature, size or fields of the ZIP64 end record */
#define PYX_E_BAD_END_RECORD (-24)       /* the end record's values contradict themselves */
/* the directory lies outside the file or overlaps the end records */
#define PYX_E_BAD_DIRECTORY (-25)
/* the count cannot fit in the directory, or disagrees with it: the headers
 * end before it or go on after it (a classic
 * count that wrapped past 65,535, the headers filling the directory, is
 * taken from the directory, as writers without ZIP64 leave it) */
#define PYX_E_BAD_ENTRY_COUNT (-26)
/* a signature is wrong or a header runs past the directory */
#define PYX_E_BAD_CENTRAL_HEADER (-27)
/* an extra field is cut short, or its ZIP64 field too short for the fields
 * marked all-ones (a tail of 1 to 3 bytes after the last field is padding
 * some writers leave, and a marker with no ZIP64 field is taken as the value,
 * as older readers take it) */
#define PYX_E_BAD_EXTRA_FIELD (-28)
#define PYX_E_BAD_OFFSET (-29) /* a local header offset lies beyond the directory */
/* no end record, but the file starts with a local header: most likely an
 * archive cut short (a download, a copy); its entries can still be walked
 * from their local headers (pyx_forward_open_*) */
#define PYX_E_CUT_SHORT (-35)
/* An entry: found when a reader opens or reads. */
/* signature wrong, header cut by the end of its room, an extra field that
 * runs past the header's extra length (a tail of 1 to 3 bytes is padding, as
 * in the central header), or method, CRC-32 or sizes (ZIP64 ones included)
 * unlike the central ones where it holds them */
#define PYX_E_BAD_LOCAL_HEADER (-40)
#define PYX_E_NAME_MISMATCH (-41)      /* the local header names another entry */
#define PYX_E_OVERLAP (-42)            /* the entry overlaps another one or the directory */
#define PYX_E_UNSUPPORTED_METHOD (-43) /* no decoder for the compression method */
/* the entry is encrypted and no password was given (pyx_set_password,
 * pyx_reader_open_password) */
#define PYX_E_ENCRYPTED (-44)
#define PYX_E_DAMAGED (-45)       /* the compressed data is not valid for its method */
#define PYX_E_CRC_MISMATCH (-46)  /* the data's CRC-32 differs from the recorded one */
#define PYX_E_TRUNCATED (-47)     /* the data ends before its recorded size */
#define PYX_E_TOO_LONG (-48)      /* the data runs past its recorded size */
#define PYX_E_TRAILING_DATA (-49) /* the stream ends before its recorded compressed size */
/* Saved indexes (pyx_reader_import_index, pyx_reader_export_index). */
#define PYX_E_INDEX_DAMAGED (-55)  /* not an index, cut short, or its checksum fails */
#define PYX_E_INDEX_MISMATCH (-56) /* the index was made for another entry */
#define PYX_E_NO_INDEX (-57)       /* the entry keeps no access points (method, encryption) */
/* Names. */
#define PYX_E_UNKNOWN_ENCODING (-80) /* iconv(3) cannot read that encoding into UTF-8 */
/* Encrypted entries (see "Passwords" below). */
/* the password is wrong: the check byte (ZipCrypto) or the verifier (WinZip
 * AES) refuses it, as given and in code page 437 */
#define PYX_E_WRONG_PASSWORD (-60)
/* the WinZip AES authentication code (HMAC-SHA1) differs: the data is
 * damaged or forged */
#define PYX_E_AUTHENTICATION (-61)
/* PKWARE strong encryption (flag bit 6, an encrypted directory), or WinZip
 * AES in a build without OpenSSL */
#define PYX_E_UNSUPPORTED_ENCRYPTION (-62)
/* the encrypted data is too short for its header (12 bytes for ZipCrypto;
 * salt, verifier and code for AES), or the WinZip AES field (0x9901) is
 * missing or holds an unknown version, vendor or key length */
#define PYX_E_BAD_ENCRYPTION_HEADER (-63)
/* ZipCrypto data that passed its check byte fails the CRC-32 or its
 * method's checks after decryption: the check byte lets one wrong password
 * in 256 through, so either the password is wrong or the data is damaged */
#define PYX_E_WRONG_PASSWORD_OR_DAMAGED (-64)
/* decoding the entry needs more memory (a dictionary, a window) than the
 * archive's memory limit leaves it (pyx_set_memory_limit) */
#define PYX_E_MEMORY_LIMIT (-85)

/* The version of the library linked at run time, which may differ from the
 * header's PYX_VERSION_STRING and PYX_VERSION_NUMBER: "0.1.0" and 100. */
PYX_EXPORT const char *pyx_version(void);
PYX_EXPORT uint32_t pyx_version_number(void);

/* The meaning of a result code in words ("the data's CRC-32 differs from the
 * recorded one"); a fixed string for every value, "unknown error" for values
 * that are no code.  Never null. */
PYX_EXPORT const char *pyx_strerror(int code);

/* The name of compression method number method in words ("Deflate",
 * "Deflate64", "BZip2", "LZMA", "Zstandard", "XZ", "PPMd", ...), for every
 * number the format names, whether or not this build decodes it; null for a
 * number the format does not name. */
PYX_EXPORT const char *pyx_method_name(uint32_t method);

/* ---- Opening ---------------------------------------------------------------- */

typedef struct pyx_archive pyx_archive;

/* Flags for the pyx_open_* functions; 0 means every integrity check on. */
#define PYX_OPEN_NO_OVERLAP_CHECK (1u << 0) /* read entries that overlap */
#define PYX_OPEN_NO_NAME_CHECK (1u << 1)    /* read entries whose local name differs */
/* Accept data that disagrees with its sizes, and local headers whose CRC-32
 * and sizes disagree with the central ones: a reader then delivers what the
 * stream holds, even past the recorded size, and a stored entry is read by
 * its compressed size. */
#define PYX_OPEN_NO_SIZE_CHECK (1u << 2)
/* pyx_open_fd: the descriptor is pyx's: closed when the archive is released
 * (after pyx_close and the last reader's close), or when the open fails. */
#define PYX_OPEN_CLOSE_FD (1u << 8)

/* Where an open or a read failed, beyond its code.  Filled by the *_detail
 * opens (pyx_reader_open_detail too) and by pyx_reader_error; each call fills the caller's own
 * record, so threads never share one. */
#define PYX_NO_ENTRY UINT64_MAX  /* entry: no entry is concerned */
#define PYX_NO_OFFSET UINT64_MAX /* offset: no position is known */
typedef struct pyx_error_detail {
    int code; /* the PYX_E_* code; PYX_OK when nothing failed */
    /* errno of a source failure (PYX_E_OPEN_FAILED, PYX_E_READ_FAILED),
     * else 0; for callbacks, errno as a failed read_at left it (0 if unset) */
    int system_error;
    /* the entry at fault: at open, the one whose central header (its
     * signature, extra field, local header offset) is damaged or, for
     * PYX_E_BAD_ENTRY_COUNT, the first one the count disagrees with; for a
     * reader, its entry.  PYX_NO_ENTRY for the end records and the source. */
    uint64_t entry;
    /* at open, where that central header starts in the source; for a
     * reader's open, where its local header starts; for a reader's reads,
     * where the entry's data starts; PYX_NO_OFFSET otherwise */
    uint64_t offset;
} pyx_error_detail;

/* pyx_open_path: opens the file at path (close-on-exec, read-only).  What is
 * not a regular file (a directory, a FIFO that would block, a device) is
 * refused before anything is read.
 *   path: zero-terminated; flags: PYX_OPEN_* (not PYX_OPEN_CLOSE_FD);
 *   out: receives the archive, or null on failure.
 * Returns PYX_OK; PYX_E_INVALID_ARGUMENT for a null path or out, or an
 * unknown flag; PYX_E_OPEN_FAILED (errno set by the system) or
 * PYX_E_NOT_REGULAR_FILE; PYX_E_READ_FAILED; PYX_E_NO_MEMORY; or the
 * catalogue's codes (PYX_E_NOT_ZIP to PYX_E_BAD_OFFSET, PYX_E_CUT_SHORT). */
PYX_EXPORT int pyx_open_path(const char *path, uint32_t flags, pyx_archive **out);
/* The same, and on failure *detail (when not null) says where: errno, or the
 * entry and offset of a damaged central header. */
PYX_EXPORT int pyx_open_path_detail(const char *path, uint32_t flags, pyx_archive **out,
                                    pyx_error_detail *detail);

/* pyx_open_fd: reads the regular file open as fd with pread, so the
 * descriptor's own position is neither used nor moved.  It must stay open
 * until the archive is released (after pyx_close and the last reader's
 * close); with PYX_OPEN_CLOSE_FD pyx closes it then, and also when the open
 * fails, and never otherwise.  Returns as pyx_open_path (PYX_E_INVALID_ARGUMENT also for a
 * negative fd), without PYX_E_OPEN_FAILED. */
PYX_EXPORT int pyx_open_fd(int fd, uint32_t flags, pyx_archive **out);
PYX_EXPORT int pyx_open_fd_detail(int fd, uint32_t flags, pyx_archive **out,
                                  pyx_error_detail *detail);

/* pyx_open_memory: reads the size bytes at data, which are not copied: the
 * caller keeps them alive and unchanged until the archive is released, that
 * is after pyx_close and after the last of its readers is closed.  data may
 * be null only with size 0 (which is no archive: PYX_E_NOT_ZIP).  Returns as
 * pyx_open_path, without the source's codes. */
PYX_EXPORT int pyx_open_memory(const void *data, size_t size, uint32_t flags, pyx_archive **out);

/* pyx_open_memory_owned: as pyx_open_memory, but the bytes are handed over:
 * release, when not null, is called once with context when the archive is
 * released (after pyx_close and the last reader's close), or before this
 * returns when the open fails (an invalid argument included).  For memory
 * from malloc, release may be a function calling free(context) with context
 * = data.  detail as for pyx_open_path_detail (may be null). */
PYX_EXPORT int pyx_open_memory_owned(const void *data, size_t size, void (*release)(void *context),
                                     void *context, uint32_t flags, pyx_archive **out,
                                     pyx_error_detail *detail);

/* A caller's byte source: read_at copies up to size bytes from offset into
 * buffer and returns how many (fewer only at the end of the source), or a
 * negative value on failure.  It is called from every thread that reads the
 * archive, possibly at once, so it must be safe for that, and until the
 * archive is released (after pyx_close and the last reader's close).  close,
 * when not null, is called once then, or by pyx_open_source when it fails
 * (an invalid argument included).  A failed read_at may set errno: the
 * *_detail opens and pyx_reader_error report it. */
typedef struct pyx_source {
    int64_t (*read_at)(void *context, uint64_t offset, void *buffer, size_t size);
    void (*close)(void *context);
    void *context;
    uint64_t size; /* the source's total size in bytes */
} pyx_source;

/* pyx_open_source: reads through the caller's callbacks (see pyx_source).
 * Returns as pyx_open_path, without PYX_E_OPEN_FAILED and
 * PYX_E_NOT_REGULAR_FILE; a failed read_at is PYX_E_READ_FAILED. */
PYX_EXPORT int pyx_open_source(const pyx_source *source, uint32_t flags, pyx_archive **out);
PYX_EXPORT int pyx_open_source_detail(const pyx_source *source, uint32_t flags, pyx_archive **out,
                                      pyx_error_detail *detail);

/* pyx_close: gives up the caller's hold on the archive.  Readers still open
 * keep it alive, and keep reading its source; it is released, with its
 * source (a descriptor closed, memory released, close called, as the open
 * asked), when the last of them is closed.  A null archive is ignored. */
PYX_EXPORT void pyx_close(pyx_archive *archive);

/* ---- The archive ------------------------------------------------------------ */

typedef struct pyx_archive_info {
    uint64_t entry_count;      /* entries in the central directory */
    uint64_t directory_offset; /* where the central directory starts in the source */
    uint64_t directory_size;
    uint64_t prefix_bytes;        /* foreign data in front of the archive (a stub, a script) */
    const unsigned char *comment; /* the archive comment, comment_length bytes */
    size_t comment_length;
    int zip64; /* 1 when the archive has ZIP64 end records */
} pyx_archive_info;

/* pyx_get_archive_info: fills *info.  Returns PYX_OK, or
 * PYX_E_INVALID_ARGUMENT for a null archive or info. */
PYX_EXPORT int pyx_get_archive_info(const pyx_archive *archive, pyx_archive_info *info);

/* The number of entries; 0 for a null archive. */
PYX_EXPORT uint64_t pyx_entry_count(const pyx_archive *archive);

/* ---- Entries ---------------------------------------------------------------- */

#define PYX_KIND_FILE 0
/* the name ends in '/' (or, made on MS-DOS or Windows, in '\'), whatever
 * the mode, or the attributes say so */
#define PYX_KIND_DIRECTORY 1
#define PYX_KIND_SYMLINK 2 /* a Unix mode of type link; the data is the target */
/* a Unix mode of another type (a FIFO, a device, a socket): no data to write */
#define PYX_KIND_SPECIAL 3

/* How an entry is encrypted, as far as its central header tells (pyx_entry's
 * encryption); any but NONE needs a password to be read (see "Passwords"),
 * and STRONG is not read at all (PYX_E_UNSUPPORTED_ENCRYPTION). */
#define PYX_ENCRYPTION_NONE 0
#define PYX_ENCRYPTION_ZIPCRYPTO 1 /* flag bit 0 alone: the traditional PKWARE cipher */
/* method 99: WinZip AES, its key length in aes_key_bits (0 when field 0x9901
 * is missing or names no known strength) */
#define PYX_ENCRYPTION_WINZIP_AES 2
#define PYX_ENCRYPTION_STRONG 3 /* flag bit 6: PKWARE strong encryption */

#define PYX_TIME_LOCAL 0 /* from the DOS fields: local time of an unknown zone */
/* from the NTFS (0x000a) or, without it, the extended-timestamp (0x5455) field */
#define PYX_TIME_UTC 1

/* One entry of the central directory, ZIP64 values resolved.  Every pointer
 * points into the archive and stays valid until it is released. */
typedef struct pyx_entry {
    uint64_t index;
    const unsigned char *name; /* as stored in the central header; name_length bytes */
    size_t name_length;
    const unsigned char *extra; /* the central extra field */
    size_t extra_length;
    const unsigned char *comment;
    size_t comment_length;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t local_header_offset; /* in the source: recorded offset + prefix bytes */
    uint32_t crc32;
    uint32_t method;          /* 0 stored, 8 deflated, ... */
    uint32_t flags;           /* general purpose bits: 0 encrypted, 3 descriptor, 11 UTF-8 */
    uint32_t version_made_by; /* high byte: host system (3 = Unix) */
    uint32_t version_needed;
    uint32_t internal_attributes;
    uint32_t external_attributes;
    uint32_t dos_time;  /* DOS time in the low 16 bits, DOS date in the high 16 */
    uint32_t unix_mode; /* the mode for Unix hosts (type and permission bits), else 0 */
    int kind;           /* PYX_KIND_* */
    int utf8;           /* 1 when flag bit 11 marks the name as UTF-8 */
    int time_kind;      /* PYX_TIME_*: how to read mtime */
    int64_t mtime;      /* seconds since 1970; for PYX_TIME_LOCAL, the DOS fields as if UTC */
    uint32_t mtime_nanoseconds;
    int encryption;        /* PYX_ENCRYPTION_* */
    uint32_t aes_key_bits; /* WinZip AES: 128, 192 or 256; else 0 */
    /* The MS-DOS attributes (0x01 read-only, 0x02 hidden, 0x04 system, 0x10
     * directory, 0x20 archive) for entries made on MS-DOS, OS/2, Windows NTFS
     * or VFAT, whose writers keep them; else 0 */
    uint32_t dos_attributes;
    /* 1 when pyx_get_name_utf8 gives the stored name unchanged (flagged
     * UTF-8, or ASCII with no Unicode Path field to use that differs, and a
     * name encoding that reads ASCII as ASCII: not Shift_JIS, whose 0x5C is
     * the yen sign), so a caller may take name as it is; as of the
     * pyx_get_entry call that filled it */
    int name_utf8_as_stored;
    /* WinZip AES: the compression method of the data, from field 0x9901
     * (method is 99); else method */
    uint32_t encrypted_method;
} pyx_entry;

/* pyx_get_entry: fills *entry for the entry at index.  Returns PYX_OK, or
 * PYX_E_INVALID_ARGUMENT for a null archive or entry or an index out of
 * range. */
PYX_EXPORT int pyx_get_entry(const pyx_archive *archive, uint64_t index, pyx_entry *entry);

/* Flags for pyx_locate. */
#define PYX_LOCATE_IGNORE_CASE (1u << 0) /* ASCII a-z and A-Z match each other */

/* pyx_locate: finds the first entry, in directory order, whose stored name
 * is the length bytes at name, in constant time.  The index is built on the
 * first lookup of each kind, safely when several threads look up at once.
 * Returns PYX_OK with *index set; PYX_E_NOT_FOUND; PYX_E_NO_MEMORY (the
 * index could not be built); PYX_E_INVALID_ARGUMENT for a null archive or
 * index, a null name with a non-zero length, or an unknown flag. */
PYX_EXPORT int pyx_locate(const pyx_archive *archive, const char *name, size_t length,
                          uint32_t flags, uint64_t *index);

/* pyx_get_name_utf8: the entry's name as UTF-8: as stored when flagged
 * UTF-8; else the Info-ZIP Unicode Path field (0x7075) when its CRC-32
 * matches the stored name and it is sound UTF-8 (no zero byte, no overlong
 * form, no surrogate, nothing past U+10FFFF); else translated from code page
 * 437.  So only a name flagged UTF-8 can come out as other than UTF-8: as
 * stored, its bytes unchanged.  As snprintf: when size > 0, writes at most
 * size - 1 bytes and always a terminating 0, and a name cut short is cut
 * before a whole UTF-8 character (the bytes of an invalid sequence count one
 * by one); *length (when not null) is set to the full length without the 0.
 * buffer may be null with size 0, to learn the length.
 * Returns PYX_OK (even when the name was cut: it was when *length >= size),
 * or PYX_E_INVALID_ARGUMENT. */
PYX_EXPORT int pyx_get_name_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                 size_t size, size_t *length);

/* pyx_get_path_utf8: the entry's name as a path: as pyx_get_name_utf8
 * gives it, but for an entry made on MS-DOS, OS/2, Windows NTFS or VFAT
 * (version made by's high byte 0, 6, 10 or 14), whose writers put '\'
 * between directories ("Docs\Report.txt"), every '\' given as '/'.  Not
 * so for a name read as code page 437 that is sound CP932 with 0x5C as the
 * second byte of a character (in Shift-JIS "\x95\x5c" is one character):
 * its '\' characters are kept, and a caller that refuses '\' refuses it;
 * with pyx_set_name_encoding("CP932") it reads as it should.  Entries from
 * other hosts keep '\', a character of their names.  Returns as
 * pyx_get_name_utf8. */
PYX_EXPORT int pyx_get_path_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                 size_t size, size_t *length);

/* pyx_set_name_encoding: reads names (and comments) without the UTF-8 flag
 * in encoding, an iconv(3) name ("CP866", "CP932", "CP936", "KOI8-R"),
 * rather than code page 437, in pyx_get_name_utf8, pyx_get_path_utf8 and
 * pyx_get_comment_utf8; a sound Unicode Path field still comes first.  A
 * byte the encoding does not map becomes U+FFFD.  A null or empty encoding
 * goes back to code page 437.  It is the one setting of an open archive,
 * and may be changed while other threads read names: each call sees one
 * encoding whole.  pyx_locate still takes the stored bytes.
 * Returns PYX_OK; PYX_E_UNKNOWN_ENCODING (the archive's encoding is then
 * unchanged); PYX_E_INVALID_ARGUMENT for a null archive; PYX_E_NO_MEMORY. */
PYX_EXPORT int pyx_set_name_encoding(pyx_archive *archive, const char *encoding);

/* pyx_name_encoding_known: PYX_OK when pyx_set_name_encoding would take
 * encoding, else PYX_E_UNKNOWN_ENCODING (PYX_E_INVALID_ARGUMENT for a null
 * or empty one), so a caller can check it before opening an archive. */
PYX_EXPORT int pyx_name_encoding_known(const char *encoding);

/* pyx_get_comment_utf8: an entry's comment (index PYX_NO_ENTRY: the
 * archive's), as stored, or read in the archive's name encoding when
 * pyx_set_name_encoding set one and the entry is not flagged UTF-8 (the
 * archive comment has no flag).  Code page 437 is not applied to comments:
 * without an encoding they come as stored.  Buffer, size and *length as
 * for pyx_get_name_utf8.  Returns PYX_OK or PYX_E_INVALID_ARGUMENT. */
PYX_EXPORT int pyx_get_comment_utf8(const pyx_archive *archive, uint64_t index, char *buffer,
                                    size_t size, size_t *length);

/* The fixed fields of an entry's local header, as recorded there (sizes of
 * all ones mean the ZIP64 field holds them). */
typedef struct pyx_local_header {
    uint64_t offset; /* where the header starts in the source */
    uint32_t version_needed;
    uint32_t flags;
    uint32_t method;
    uint32_t dos_time;
    uint32_t crc32;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    size_t name_length;
    size_t extra_length;
} pyx_local_header;

/* pyx_get_local_header: reads the entry's local header as it stands, with
 * no check but its signature, for a caller that explains a refusal (a local
 * name unlike the central one) or shows the header.  Fills *header and
 * copies up to size bytes of the local name to name (no terminating 0;
 * name may be null with size 0).
 * Returns PYX_OK; PYX_E_INVALID_ARGUMENT for a null archive or header, an
 * index out of range, or a null name with a non-zero size;
 * PYX_E_BAD_LOCAL_HEADER when the signature is wrong or the header (its
 * name included) does not fit before the directory; PYX_E_READ_FAILED. */
PYX_EXPORT int pyx_get_local_header(const pyx_archive *archive, uint64_t index,
                                    pyx_local_header *header, unsigned char *name, size_t size);

/* pyx_get_data_offset: reads the entry's local header and gives where its
 * data starts in the source and how many bytes it spans there (the
 * compressed size).  Checks the local header (signature, room, name, overlap)
 * as a reader would.  Returns PYX_OK, PYX_E_INVALID_ARGUMENT,
 * PYX_E_NO_MEMORY, a source code, or an entry code. */
PYX_EXPORT int pyx_get_data_offset(const pyx_archive *archive, uint64_t index, uint64_t *offset,
                                   uint64_t *span);

/* ---- Reading entries -------------------------------------------------------- */

typedef struct pyx_reader pyx_reader;

/* Flags for pyx_reader_open. */
#define PYX_READER_RAW (1u << 0) /* the stored bytes as they are: no decoding, no CRC */
/* A BZip2 entry of 1 MiB or more is decoded on several threads (at most 8,
 * and no more than the CPUs the calling thread may run on): its blocks are
 * independent.  The reader's bytes and codes are those of the sequential
 * decoder: on any failure or doubt the entry is decoded again from its start
 * on the calling thread, which passes over the bytes already delivered and
 * gives the verdict.  While the entry is read it costs about 50 MB more at
 * the largest block size, 130 MB at most (blocks of long runs).
 * A Deflate entry whose reader holds access points (imported from a saved
 * index, or kept by an earlier read of the whole entry after a seek) is
 * read from its start on threads too, a chunk between two points on each,
 * with the same rule: every chunk is proven to continue the one before it
 * (it ends at the next point's bit, and that point's window is the data
 * before it) before a byte of it is delivered, and any doubt goes back to
 * the sequential decoder.  Each thread holds two chunks at most, compressed
 * and decoded (a chunk is 4 MiB of data in an entry of 1 GiB; 64 MiB at
 * most, else the entry is read sequentially).  Other methods ignore it. */
#define PYX_READER_THREADS (1u << 1)
/* A decoder refused memory that other readers of the archive hold (its need
 * fits the limit) waits for them to give it back, rather than failing with
 * PYX_E_MEMORY_LIMIT; it does not wait while another reader waits, nor when
 * the others hold nothing.  For a thread that holds no other reader of the
 * archive with memory taken (it would wait for itself). */
#define PYX_READER_WAIT_FOR_MEMORY (1u << 6)

/* pyx_reader_open: a reader of the entry at index.  Checks the local header
 * and the integrity rules; the decoder is made by the first read that needs
 * it.  A small entry (header and data within 4 KiB) is read whole here, often
 * with its neighbours in one read, so later reads of it do not go back to the
 * source.  Any number of readers may be open on one archive at once; each
 * keeps the archive alive.
 * Returns PYX_OK with *out set; PYX_E_INVALID_ARGUMENT; PYX_E_NO_MEMORY; a
 * source code; PYX_E_BAD_LOCAL_HEADER, PYX_E_NAME_MISMATCH, PYX_E_OVERLAP;
 * PYX_E_UNSUPPORTED_METHOD (for WinZip AES, the method of its field);
 * for an encrypted entry, with the archive's password (pyx_set_password),
 * PYX_E_ENCRYPTED (none set), PYX_E_WRONG_PASSWORD,
 * PYX_E_UNSUPPORTED_ENCRYPTION and PYX_E_BAD_ENCRYPTION_HEADER (none of
 * these for raw readers, which read any entry's stored bytes).  On failure
 * *out is null. */
PYX_EXPORT int pyx_reader_open(pyx_archive *archive, uint64_t index, uint32_t flags,
                               pyx_reader **out);

/* The same, and on failure *detail (when not null) says where: the entry,
 * its local header's offset in the source, and the errno of a failed read
 * (pyx_error_detail). */
PYX_EXPORT int pyx_reader_open_detail(pyx_archive *archive, uint64_t index, uint32_t flags,
                                      pyx_reader **out, pyx_error_detail *detail);

/* pyx_reader_open_name: pyx_locate then pyx_reader_open in one call: a
 * reader of the first entry, in directory order, named by the length bytes
 * at name.  locate_flags: PYX_LOCATE_*; flags: PYX_READER_*.  Returns as
 * pyx_locate and pyx_reader_open (PYX_E_NOT_FOUND when no entry has the
 * name); on failure *out is null. */
PYX_EXPORT int pyx_reader_open_name(pyx_archive *archive, const char *name, size_t length,
                                    uint32_t locate_flags, uint32_t flags, pyx_reader **out);

/* ---- Passwords ---------------------------------------------------------------
 * Encrypted entries read as any other once a password opens them: ZipCrypto
 * (traditional PKWARE encryption, flag bit 0) and WinZip AES (method 99 with
 * field 0x9901: AE-1 and AE-2, keys of 128, 192 and 256 bits, over any method
 * pyx decodes).  ZipCrypto is weak: anyone who knows a few bytes of an
 * entry's content can recover its keys; it stops nobody determined.
 *
 * A password is bytes with a length, matched as given; for an entry whose
 * name is not flagged UTF-8 it is also tried as the same text in code page
 * 437 (when it is valid UTF-8 and every character is in that code page),
 * as Windows tools encode it.  Its check at open is a byte (ZipCrypto: one
 * wrong password in 256 passes) or two bytes (AES: one in 65,536); a wrong
 * password that passes is caught at the end of the data, by the CRC-32
 * (PYX_E_WRONG_PASSWORD_OR_DAMAGED) or the AES authentication code
 * (PYX_E_AUTHENTICATION), and never read as sound.
 *
 * A reader's bytes are unauthenticated until the read that ends the entry
 * gives its verdict: the AES authentication code covers the whole entry and
 * is known only at its end, as the CRC-32 is.  A caller that acts on the
 * data (writes a file, runs it) keeps it only after that verdict.  A failed
 * code (PYX_E_AUTHENTICATION) is checked first whenever the decrypted data
 * fails another check, so damage in an AES entry is always told as such.
 *
 * Keys are derived once per (password, salt, key length) in an archive and
 * cached with it, for every thread; passwords, keys and cache are wiped
 * from memory when released.  No password appears in any text pyx gives. */

/* pyx_set_password: the password for every encrypted entry of the archive
 * that a reader is opened on from now on (length bytes at password, copied;
 * a null password with length 0 removes it).  Safe while other threads open
 * readers; readers already open keep the keys they have.
 * Returns PYX_OK, PYX_E_INVALID_ARGUMENT (null archive, or null password
 * with a non-zero length), PYX_E_NO_MEMORY. */
PYX_EXPORT int pyx_set_password(pyx_archive *archive, const void *password, size_t length);

/* pyx_reader_open_password: pyx_reader_open with this password instead of
 * the archive's (length bytes at password, used only during the call; a
 * null password with length 0 takes the archive's).  An entry that is not
 * encrypted ignores it.  Returns as pyx_reader_open, and for encrypted
 * entries PYX_E_ENCRYPTED (no password), PYX_E_WRONG_PASSWORD,
 * PYX_E_UNSUPPORTED_ENCRYPTION, PYX_E_BAD_ENCRYPTION_HEADER. */
PYX_EXPORT int pyx_reader_open_password(pyx_archive *archive, uint64_t index, uint32_t flags,
                                        const void *password, size_t length, pyx_reader **out);

/* pyx_read: delivers up to size bytes of the entry's data into buffer.
 * The bytes, the checks and the verdict are the same however the entry is
 * read: in pieces of any size, whole in one read, or after seeks.  Across
 * builds one kind of invalid Deflate stream that no encoder writes (an
 * incomplete set of Huffman codes whose unused codes never occur) reads as
 * sound where the library was built with ISA-L, and as PYX_E_DAMAGED where
 * it was not.
 * Returns the count delivered (at most size); 0 at the end of the data, only
 * once every check passed; or a negative code: PYX_E_CRC_MISMATCH,
 * PYX_E_TRUNCATED, PYX_E_TOO_LONG, PYX_E_TRAILING_DATA, PYX_E_DAMAGED,
 * PYX_E_READ_FAILED, PYX_E_NO_MEMORY, PYX_E_MEMORY_LIMIT (see Memory); for
 * encrypted entries also PYX_E_AUTHENTICATION and
 * PYX_E_WRONG_PASSWORD_OR_DAMAGED.  The call that reaches the end gives the
 * verdict itself: a caller that never asks for one cannot take damaged data
 * for sound.  A failure is sticky: every later read returns the same code.
 * size 0 returns 0 (or the failure's code) without reading. */
PYX_EXPORT int64_t pyx_read(pyx_reader *reader, void *buffer, size_t size);

/* pyx_reader_seek: moves to offset in the entry's data (the decoded data;
 * the stored bytes for a raw reader).  Stored entries and raw readers move
 * directly; others decode forward, from the start when going back.
 * Deflated and Deflate64 entries are faster: from its first seek on, a
 * reader keeps access points as it decodes (one per MiB of data, each
 * holding the 32 KiB, for Deflate64 64 KiB, that came before it), and a seek
 * resumes at the last point before the offset, so it decodes at most about
 * a MiB.  The first seek starts the entry's decoding afresh, from its start.
 * A reader keeps at most 256 points (8 MiB, for Deflate64 16 MiB); on a
 * longer entry every other point is dropped and the spacing doubles, as
 * often as needed (an entry of 1 GiB: a point every 4 MiB).  An offset at or past the end moves to
 * the end.  The CRC-32 is checked only when the data was decoded in one run from its start, so a
 * seek that skips stored bytes, or resumes at an access point, ends that
 * check for this reader until a seek to offset 0.
 * Returns PYX_OK, or the code a read would have returned. */
PYX_EXPORT int pyx_reader_seek(pyx_reader *reader, uint64_t offset);

/* Origins for pyx_reader_seek_from. */
#define PYX_SEEK_SET 0 /* the start of the entry's data */
#define PYX_SEEK_CUR 1 /* the reader's offset (pyx_reader_tell) */
#define PYX_SEEK_END 2 /* the data's recorded size (a raw reader's: the compressed size) */

/* pyx_reader_seek_from: as pyx_reader_seek, to offset bytes from whence
 * (PYX_SEEK_*), as lseek counts.  A result before the start, or past 64
 * bits, is refused and the reader stays where it was.
 * Returns PYX_OK; PYX_E_INVALID_ARGUMENT (a null reader, another whence, a
 * negative result); or the code a read would have returned. */
PYX_EXPORT int pyx_reader_seek_from(pyx_reader *reader, int64_t offset, int whence);

/* The reader's offset in the entry's data; 0 for a null reader. */
PYX_EXPORT uint64_t pyx_reader_tell(const pyx_reader *reader);

/* pyx_reader_verified: whether the reader's end was checked over all of its
 * data: 1 once the reader reached the end of the data with every check the
 * archive's flags leave on passed, the CRC-32 over every byte (read in one
 * run from the start: no seek past stored bytes, no resume at an access
 * point since the last seek to 0); 0 before that, after a failure, when a
 * seek left the CRC-32 out, and for raw readers, which check nothing.
 * PYX_E_INVALID_ARGUMENT for a null reader. */
PYX_EXPORT int pyx_reader_verified(const pyx_reader *reader);

/* pyx_reader_error: fills *detail with where the reader's failure lies:
 * its code (the sticky one pyx_read returns; PYX_OK when none), the errno of
 * a failed source read (else 0), the entry's index, and where the entry's
 * data starts in the source (PYX_NO_OFFSET when nothing failed).  A reader
 * is used by one thread at a time, so its record is that thread's.  Returns
 * PYX_OK, or PYX_E_INVALID_ARGUMENT for a null reader or detail. */
PYX_EXPORT int pyx_reader_error(const pyx_reader *reader, pyx_error_detail *detail);

/* ---- Memory -------------------------------------------------------------------
 *
 * Each archive has one memory budget, which the decoders of all its readers,
 * on every thread, take their large state from before they allocate it:
 * LZMA's and XZ's dictionaries, Zstandard's window, BZip2's tables and its
 * threads' blocks (Deflate and Deflate64 need under 100 KiB and take none).
 * So the readers of one archive hold together at most the limit, however
 * many threads read it and whatever sizes the streams' headers claim.  A
 * stream that needs more than the budget leaves it fails with
 * PYX_E_MEMORY_LIMIT (pyx_reader_memory_needed tells how much it asked for);
 * a threaded BZip2 reader takes fewer threads, or none, rather than fail.
 * The budget is the archive's, not the process's: readers of different
 * archives do not take from one another. */

/* The limit an archive starts with: 512 MiB, several times what the largest
 * presets of xz, 7-Zip and zstd need (64 MiB of dictionary, 128 MiB of
 * window), and within a small machine's memory. */
#define PYX_DEFAULT_MEMORY_LIMIT ((uint64_t)512 << 20)

/* pyx_set_memory_limit: sets the archive's limit, in bytes, for what
 * readers take from then on (memory already taken stays).  Safe to call
 * while other threads read.  Returns PYX_OK, or PYX_E_INVALID_ARGUMENT for a
 * null archive. */
PYX_EXPORT int pyx_set_memory_limit(pyx_archive *archive, uint64_t bytes);

typedef struct pyx_memory_use {
    uint64_t limit;  /* the limit in bytes */
    uint64_t in_use; /* what the readers' decoders hold now */
    uint64_t peak;   /* the most they held at once since the open */
} pyx_memory_use;

/* pyx_get_memory_use: fills *use.  Returns PYX_OK, or
 * PYX_E_INVALID_ARGUMENT for a null archive or use. */
PYX_EXPORT int pyx_get_memory_use(const pyx_archive *archive, pyx_memory_use *use);

/* The bytes the reader's decoder held and asked for in all when it was
 * refused memory (PYX_E_MEMORY_LIMIT); 0 when it never was, or for a null
 * reader.  For a stream whose header asks for more than any limit allows it
 * is more than 2 GiB. */
PYX_EXPORT uint64_t pyx_reader_memory_needed(const pyx_reader *reader);
/* pyx_reader_set_threads: at most count threads (1 to 8) for the reader's
 * decoding on threads (PYX_READER_THREADS); 0, the default, is the CPUs the
 * calling thread may run on, at most 8.  Returns PYX_OK, or
 * PYX_E_INVALID_ARGUMENT for a null reader or a count above 8. */
PYX_EXPORT int pyx_reader_set_threads(pyx_reader *reader, unsigned count);

/* Saved indexes: a Deflate or Deflate64 entry's access points (its offset
 * every MiB or more, 256 points at most, each with the 32 KiB or 64 KiB of
 * data before it) written to bytes a caller keeps, so that a later reader
 * seeks at once and reads on threads from the start (PYX_READER_THREADS).
 *
 * pyx_reader_export_index: the reader's index, into buffer when size holds
 * it.  A reader that has not read the whole entry from its start after a
 * seek reads it through once here, checked as any read, and stands at its
 * end afterwards.  Returns the index's size in bytes (nothing is written when
 * it exceeds size; buffer may then be null); PYX_E_NO_INDEX for a stored
 * entry, an encrypted one, a raw reader or a method without points;
 * PYX_E_INVALID_ARGUMENT; or the code the entry's read failed with (no index
 * is made of an unsound entry). */
PYX_EXPORT int64_t pyx_reader_export_index(pyx_reader *reader, void *buffer, size_t size);

/* pyx_reader_import_index: gives a reader that has not read or sought yet
 * the access points of a saved index.  The index is checked whole before it
 * is used: its own checksum, then the entry it was made for (method, both
 * sizes, CRC-32, the first and last compressed bytes, the byte at each
 * point), then every point's bounds.  A read from the start on threads
 * proves every point again; a seek resumes at one as at a point of its own,
 * and there the index is trusted: a resumed read checks no CRC-32, and the
 * 32 KiB window a point carries cannot be proven without decoding from the
 * start, so an index forged with a fresh checksum can make reads after a
 * seek deliver wrong bytes.  Import only indexes made by pyx_reader_export_index
 * on a machine you trust, as you would trust a cache of the data itself.
 * Returns PYX_OK; PYX_E_INDEX_DAMAGED or PYX_E_INDEX_MISMATCH, after which
 * the reader reads as though none was given; PYX_E_NO_INDEX (see above);
 * PYX_E_INVALID_ARGUMENT (a null argument, a reader that has read or
 * sought); PYX_E_NO_MEMORY; PYX_E_READ_FAILED. */
PYX_EXPORT int pyx_reader_import_index(pyx_reader *reader, const void *index, size_t size);

/* pyx_reader_close: releases the reader and gives the verdict again: the
 * code of a failed read, or PYX_OK when no fault was seen (also when the
 * data was not read to its end).  A null reader gives PYX_OK. */
PYX_EXPORT int pyx_reader_close(pyx_reader *reader);

/* ---- Reading forward: local headers in file order ----------------------------
 *
 * For sources that cannot seek (a pipe, a socket, standard input, a caller's
 * stream) and for archives whose end is lost (cut short, a damaged
 * directory): a forward reader walks the local headers from the first byte
 * on, entry after entry, and delivers each entry's data through the same
 * decoders and checks as pyx_read (CRC-32, sizes, every method).  When the
 * walk reaches the central directory it reads it and the end records and
 * checks them against what it read: the same names (a backslash and a slash
 * at the same place count as equal), CRC-32s and sizes for every entry, no
 * entry left out on either side, counts and sizes that fit.  Over a seekable
 * source (pyx_forward_open_memory, a regular file's descriptor) the same
 * walk is a salvage: every entry before the damage or the cut is read whole.
 *
 * What a forward read cannot know before the end: the archive comment, each
 * entry's comment, its external attributes (so its Unix mode and whether a
 * name without a trailing '/' is a directory or a link), and which entries
 * the directory leaves out or describes differently.  pyx gives the local
 * facts as they come (kind from the name alone) and the verdict on the
 * directory at the end: pyx_forward_next's last answer, then
 * pyx_forward_get_info.  A caller that must have those facts first spools
 * the stream to a file and opens it with pyx_open_fd.
 *
 * An entry with a data descriptor (flag bit 3) has its CRC-32 and sizes
 * after its data.  Its data ends where its stream ends for every method
 * that marks its own end (Deflate, Deflate64, BZip2, LZMA with its end
 * marker, Zstandard, XZ); the descriptor is then read in whichever of its
 * four forms (with or without its signature, 4- or 8-byte sizes) agrees
 * with the data and is followed by a signature or the end of the stream.  A
 * stored entry ends at the first descriptor, in any form, whose CRC-32 and
 * sizes are those of the bytes before it and which a signature or the end
 * follows.  What stays ambiguous: stored data that itself holds, right
 * after a prefix of itself, a descriptor of that prefix followed by a
 * signature is cut there (the directory, when it arrives, then disagrees:
 * PYX_E_DIRECTORY_DIFFERS).  An entry whose end cannot be found from its
 * bytes (LZMA without its end marker, an encrypted entry or a method
 * without a decoder, each with a descriptor) stops the walk with
 * PYX_E_NOT_STREAMABLE, unless PYX_OPEN_FORWARD_RESYNC looks for the next
 * local header.
 *
 * Bytes before the first local header (a self-extractor's stub, a script)
 * are passed over and counted (prefix_bytes); offsets in the directory are
 * taken as recorded or shifted by them, whichever fits.  The walk ends with
 * the end record's comment: bytes after it (another archive appended, say)
 * are not read, and position tells where it stopped.
 *
 * A forward reader is used by one thread at a time.  Memory: a buffer of
 * 256 KiB, the decoder of the entry at hand, and 40 bytes an entry for the
 * check against the directory.  The decoder takes its dictionary or window
 * from a budget of PYX_DEFAULT_MEMORY_LIMIT, as an archive's readers do
 * (see Memory): a stream that needs more is PYX_E_MEMORY_LIMIT. */

#define PYX_E_CUT_OFF (-70) /* the source ends inside this entry's header or data */
/* the central directory describes an entry otherwise than its local header
 * and data (name, CRC-32, sizes), leaves one out, or names one the walk did
 * not find */
#define PYX_E_DIRECTORY_DIFFERS (-71)
/* no data descriptor in any form agrees with the data before it */
#define PYX_E_BAD_DESCRIPTOR (-72)
/* the entry's end cannot be found from its bytes: its sizes are only in a
 * descriptor after data no decoder here can walk */
#define PYX_E_NOT_STREAMABLE (-73)
/* neither a local header nor the central directory starts where the
 * previous entry ended */
#define PYX_E_LOST (-74)

/* Flags for the pyx_forward_open_* functions (with PYX_OPEN_CLOSE_FD for
 * pyx_forward_open_fd). */
/* After an entry whose end cannot be found (damaged data, PYX_E_NOT_STREAMABLE,
 * PYX_E_LOST), look for the next local header signature and go on there:
 * what salvage wants.  The search starts at the damaged entry's data while
 * the buffer still holds it, else where the decoder stopped taking input, so
 * what it finds may depend on how the source hands out its bytes; entries
 * found so may be stray bytes of the damaged one. */
#define PYX_OPEN_FORWARD_RESYNC (1u << 12)

/* pyx_forward_next's answer once the walk has reached the end records and
 * found everything in agreement. */
#define PYX_FORWARD_END 1

typedef struct pyx_forward pyx_forward;

/* A caller's sequential source: read copies up to size bytes into buffer and
 * returns how many (0 only at the end), or a negative value on failure.
 * close, when not null, is called once by pyx_forward_close, or by
 * pyx_forward_open_stream when it fails. */
typedef struct pyx_stream {
    int64_t (*read)(void *context, void *buffer, size_t size);
    void (*close)(void *context);
    void *context;
} pyx_stream;

/* Opening reads nothing: the first pyx_forward_next does.  Each returns
 * PYX_OK with *out set; PYX_E_INVALID_ARGUMENT (a null out or stream, a
 * negative fd, an unknown flag); PYX_E_NO_MEMORY; for a path
 * PYX_E_OPEN_FAILED (errno set; a FIFO is opened as any file, and the open
 * waits for its writer).  pyx_forward_open_fd reads fd with read(2) from its
 * position on, whatever it is; it is closed by pyx_forward_close with
 * PYX_OPEN_CLOSE_FD, and then also when the open fails.
 * pyx_forward_open_memory reads the size bytes at data, which the caller
 * keeps until pyx_forward_close. */
PYX_EXPORT int pyx_forward_open_stream(const pyx_stream *stream, uint32_t flags, pyx_forward **out);
PYX_EXPORT int pyx_forward_open_fd(int fd, uint32_t flags, pyx_forward **out);
PYX_EXPORT int pyx_forward_open_path(const char *path, uint32_t flags, pyx_forward **out);
PYX_EXPORT int pyx_forward_open_memory(const void *data, size_t size, uint32_t flags,
                                       pyx_forward **out);

/* One entry as its local header gives it.  Pointers stay valid until the
 * next pyx_forward_next or pyx_forward_close. */
typedef struct pyx_forward_entry {
    uint64_t index;               /* 0, 1, ... in file order */
    uint64_t local_header_offset; /* from the source's first byte */
    uint64_t data_offset;
    const unsigned char *name; /* name_length bytes, as stored */
    size_t name_length;
    const unsigned char *extra; /* the local extra field */
    size_t extra_length;
    /* The CRC-32 and sizes: the local header's (ZIP64 ones resolved), or,
     * with sizes_known 0, zeros until the data descriptor has been read
     * (pyx_forward_get_entry after the data's end). */
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint32_t crc32;
    int sizes_known;
    uint32_t method;
    uint32_t flags; /* general purpose bits */
    uint32_t version_needed;
    uint32_t dos_time;
    int kind; /* PYX_KIND_DIRECTORY for a name ending in '/', else PYX_KIND_FILE */
    int utf8; /* flag bit 11 */
    int time_kind;
    int64_t mtime; /* as pyx_entry's, from the local extra field */
    uint32_t mtime_nanoseconds;
} pyx_forward_entry;

/* pyx_forward_next: moves to the next entry, passing over what the caller
 * did not read of the current one (decoding it where that is how its end
 * is found), and fills *entry.
 * Returns PYX_OK; PYX_FORWARD_END once the directory and end records were
 * read and agree with the walk; or a code, each final: PYX_E_NOT_ZIP (no
 * local header or directory signature anywhere in the source);
 * PYX_E_CUT_SHORT (the source ends where an entry or the directory should
 * start); PYX_E_CUT_OFF; PYX_E_BAD_LOCAL_HEADER (an extra field that runs
 * past its header, a ZIP64 field too short); PYX_E_LOST; PYX_E_NOT_STREAMABLE;
 * an entry's read code when its end could not be found past damage;
 * PYX_E_DIRECTORY_DIFFERS, PYX_E_BAD_CENTRAL_HEADER, PYX_E_BAD_EXTRA_FIELD,
 * PYX_E_BAD_END_RECORD, PYX_E_BAD_ZIP64_END_RECORD, PYX_E_BAD_ENTRY_COUNT,
 * PYX_E_MULTI_DISK at the directory; PYX_E_READ_FAILED; PYX_E_NO_MEMORY;
 * PYX_E_INVALID_ARGUMENT. */
PYX_EXPORT int pyx_forward_next(pyx_forward *forward, pyx_forward_entry *entry);

/* pyx_forward_get_entry: the current entry again, with the CRC-32 and sizes
 * of its descriptor once its data has been read to its end.  Returns PYX_OK,
 * or PYX_E_INVALID_ARGUMENT (no current entry). */
PYX_EXPORT int pyx_forward_get_entry(const pyx_forward *forward, pyx_forward_entry *entry);

/* pyx_forward_read: delivers up to size bytes of the current entry's data,
 * as pyx_read does: the count; 0 at the end, only once every check passed
 * (the descriptor's too); or a code, sticky for this entry:
 * PYX_E_CRC_MISMATCH, PYX_E_TRUNCATED, PYX_E_TOO_LONG, PYX_E_TRAILING_DATA,
 * PYX_E_DAMAGED, PYX_E_BAD_DESCRIPTOR, PYX_E_CUT_OFF, PYX_E_ENCRYPTED,
 * PYX_E_UNSUPPORTED_METHOD, PYX_E_NOT_STREAMABLE, PYX_E_READ_FAILED,
 * PYX_E_NO_MEMORY; PYX_E_INVALID_ARGUMENT without a current entry. */
PYX_EXPORT int64_t pyx_forward_read(pyx_forward *forward, void *buffer, size_t size);

typedef struct pyx_forward_info {
    uint64_t prefix_bytes; /* before the first local header */
    uint64_t entries;      /* local entries walked so far */
    uint64_t position;     /* bytes of the source consumed */
    /* Known at the end only (directory_read 1): the directory's entries, the
     * archive comment, ZIP64 end records, and the first entry, in file order,
     * that the directory describes differently or leaves out (UINT64_MAX:
     * none, or one the walk did not find). */
    int directory_read;
    uint64_t directory_entries;
    const unsigned char *comment;
    size_t comment_length;
    int zip64;
    uint64_t differing_entry;
} pyx_forward_info;

/* pyx_forward_get_info: fills *info.  Returns PYX_OK or
 * PYX_E_INVALID_ARGUMENT. */
PYX_EXPORT int pyx_forward_get_info(const pyx_forward *forward, pyx_forward_info *info);

/* pyx_forward_close: releases the reader (and closes its source as asked).
 * A null reader is ignored. */
PYX_EXPORT void pyx_forward_close(pyx_forward *forward);

#ifdef __cplusplus
}
#endif

#endif /* PYX_ARCHIVE_H */
