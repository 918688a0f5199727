/*
 * pyx.h -- the whole public interface of pyx, a small reader of ZIP archives.
 *
 * An archive is opened by path.  Its entries are walked in central directory
 * order or found by name; each entry's metadata is reported, and stored
 * (method 0) or deflated (method 8) entries are streamed out, with the CRC-32
 * of the delivered data compared with the recorded one when the entry is
 * closed after full delivery.  pyx only reads; it never writes an archive.
 *
 * Accepted archives: a single disk, the end record starting within the last
 * 65535 bytes of the file, 32-bit sizes and positions (no ZIP64).  Foreign data
 * in front of the archive (a self-extractor stub, a script) is tolerated.
 *
 * Results: every function but pyxOpen returns an int.  0 or a non-negative
 * count means success; failures are the negative PYX_RESULT_* codes below.
 * pyxReadCurrentFile also passes zlib's own (negative) result codes through.
 * pyxStringFileNameCompare returns an ordering and pyxeof answers 1 or 0.
 * Nothing is logged, nothing throws, and no global state is kept.
 *
 * Threads: separate handles are independent and may be used from separate
 * threads at once; one handle must be used by one thread at a time.
 *
 * Names, extra fields and comments are raw bytes, without any character set
 * conversion.  A terminating 0 byte is written only where a function says so.
 * Every buffer comes with its size, and nothing is written beyond that size.
 */
#ifndef PYX_H
#define PYX_H

#include <stdint.h>

/* ---- Version -------------------------------------------------------------- */

/* PYX_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER. */
#include "pyx_version.h"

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

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (their values never change) ---------------------------- */

#define PYX_RESULT_OK 0                 /* success; for counts, 0 = nothing more to be had */
#define PYX_RESULT_STREAM_ERROR (-1)    /* the file stream failed: seek, read or error indicator */
#define PYX_RESULT_END_OF_LIST (-100)   /* no further entry, no match, or no valid current entry */
#define PYX_RESULT_BAD_PARAMETER (-102) /* null handle, no entry open, name too long, ... */
#define PYX_RESULT_BAD_ARCHIVE (-103)   /* a signature or a recorded value is wrong */
#define PYX_RESULT_NO_MEMORY (-104)     /* an allocation failed (pyxOpenCurrentFile only) */
#define PYX_RESULT_CRC_MISMATCH \
    (-105) /* the delivered data's CRC-32 differs from the recorded one */
/* No code uses -101. */

/* ---- Case sensitivity of name comparison --------------------------------- */

#define PYX_CASE_DEFAULT 0     /* the same as PYX_CASE_INSENSITIVE */
#define PYX_CASE_SENSITIVE 1   /* byte-wise, as strcmp */
#define PYX_CASE_INSENSITIVE 2 /* ASCII a-z fold to A-Z; every value but 0 and 1 means this */

/* ---- Records -------------------------------------------------------------- */

/* The opaque handle of an open archive. */
typedef struct pyxArchiveState *pyxArchive;

/* Archive-wide facts, from the end record. */
typedef struct pyxArchiveInfo {
    uint32_t entryCount;    /* central directory entries on this disk, as recorded */
    uint32_t commentLength; /* length of the archive comment in bytes */
} pyxArchiveInfo;

/* An entry's DOS date and time, broken down.  No field is range-checked: a
 * DOS month field of 0 gives month 0xFFFFFFFF, a day field of 0 gives day 0. */
typedef struct pyxDateTime {
    uint32_t second; /* 0 to 62, always even: DOS time has 2-second steps */
    uint32_t minute;
    uint32_t hour;
    uint32_t day;   /* day of the month */
    uint32_t month; /* 0 = January to 11 = December */
    uint32_t year;  /* the full year, 1980 or later */
} pyxDateTime;

/* One entry of the central directory.  Fields stored as 16 bits are widened. */
typedef struct pyxEntryInfo {
    uint32_t versionMadeBy; /* high byte: host system (3 = Unix) */
    uint32_t versionNeeded;
    uint32_t flags;             /* bit 0 encrypted, bit 3 data descriptor, bit 11 UTF-8 name */
    uint32_t compressionMethod; /* 0 stored, 8 deflated; others are refused when opened */
    uint32_t dosDateTime;       /* DOS time in the low 16 bits, DOS date in the high 16 */
    uint32_t crc;               /* CRC-32 of the uncompressed data */
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t nameLength;
    uint32_t extraLength; /* length of the central extra field */
    uint32_t commentLength;
    uint32_t diskNumberStart;
    uint32_t internalAttributes;
    uint32_t externalAttributes; /* for Unix hosts, the mode in the high 16 bits */
    pyxDateTime modified;        /* dosDateTime broken down */
} pyxEntryInfo;

/* The library's name and version, for display.  No function uses it. */
PYX_EXPORT extern const char pyxBanner[];

/* ---- Archive -------------------------------------------------------------- */

/* pyxOpen: opens the archive file at path (handed to fopen unchanged, mode
 * "rb"), finds the end record within the last 65535 bytes of the file, checks
 * it, and makes the first entry current.
 *   path: a zero-terminated file name; must not be null.
 * Returns the handle, or null when the file cannot be opened, no end record is
 * found, the archive spans disks (a disk number is not 0, or the entry counts
 * for this disk and in total differ), the central directory would end beyond
 * the end record, the end record lies beyond 4 GiB - 1, the stream fails while
 * reading the end record, or memory runs out.  No reason is reported.
 * An end record with no entries is a valid empty archive.  An archive whose
 * first central header cannot be decoded still opens, with no valid current
 * entry.  The caller owns the handle and releases it with pyxClose. */
PYX_EXPORT pyxArchive pyxOpen(const char *path);

/* pyxClose: closes an entry still open for reading (its CRC verdict is not
 * reported), closes the file and releases the handle, which must not be used
 * again.
 * Returns PYX_RESULT_OK, or PYX_RESULT_BAD_PARAMETER for a null handle. */
PYX_EXPORT int pyxClose(pyxArchive archive);

/* pyxGetGlobalInfo: copies the entry count and the comment length of the end
 * record into *info, which must not be null.
 * Returns PYX_RESULT_OK, or PYX_RESULT_BAD_PARAMETER for a null handle. */
PYX_EXPORT int pyxGetGlobalInfo(pyxArchive archive, pyxArchiveInfo *info);

/* pyxGetGlobalComment: copies min(bufferSize, commentLength) bytes of the
 * archive comment into buffer, and a terminating 0 at buffer[commentLength]
 * only when commentLength < bufferSize; a longer comment is cut to bufferSize
 * bytes without a terminator.  buffer may be null only with bufferSize 0.
 * Returns the number of comment bytes copied (0 or more),
 * PYX_RESULT_BAD_PARAMETER for a null handle, or PYX_RESULT_STREAM_ERROR when
 * the comment cannot be read (for example when the file ends before it). */
PYX_EXPORT int pyxGetGlobalComment(pyxArchive archive, char *buffer, uint32_t bufferSize);

/* ---- Walking the central directory ---------------------------------------- */

/* pyxGoToFirstFile: makes the first central header the current entry and
 * decodes it.
 * Returns PYX_RESULT_OK; PYX_RESULT_BAD_PARAMETER for a null handle;
 * PYX_RESULT_STREAM_ERROR when the stream fails; PYX_RESULT_BAD_ARCHIVE when no
 * central header signature stands there.  On failure the current entry is not
 * valid: pyxGoToNextFile and pyxLocateFile answer PYX_RESULT_END_OF_LIST and
 * pyxOpenCurrentFile PYX_RESULT_BAD_PARAMETER until pyxGoToFirstFile succeeds. */
PYX_EXPORT int pyxGoToFirstFile(pyxArchive archive);

/* pyxGoToNextFile: makes the following central header the current entry.
 * Returns PYX_RESULT_OK; PYX_RESULT_BAD_PARAMETER for a null handle;
 * PYX_RESULT_END_OF_LIST when the current entry is not valid, or when it is the
 * last one by the recorded entry count (it then stays current and valid; the
 * count is compared for equality only, so with a count of 0 the walk goes on
 * until a header fails to decode); PYX_RESULT_STREAM_ERROR or
 * PYX_RESULT_BAD_ARCHIVE when the next header cannot be decoded, which leaves
 * that header current but not valid. */
PYX_EXPORT int pyxGoToNextFile(pyxArchive archive);

/* pyxGetCurrentFileInfo: decodes the current central header afresh and copies
 * what is asked for.  It does not look at whether the current entry is valid,
 * and changes nothing in the handle.
 *   info: receives the decoded record on success; may be null.
 *   nameBuffer, nameBufferSize: receives min(nameLength, nameBufferSize) name
 *     bytes, and a terminating 0 at [nameLength] only when nameLength <
 *     nameBufferSize.  May be null (then the name is skipped).
 *   extraBuffer, extraBufferSize: receives min(extraLength, extraBufferSize)
 *     bytes of the central extra field, never a terminator.  May be null.
 *   commentBuffer, commentBufferSize: as the name, for the entry comment.
 * Returns PYX_RESULT_OK; PYX_RESULT_BAD_PARAMETER for a null handle;
 * PYX_RESULT_STREAM_ERROR when the stream fails or a requested name, extra
 * field or comment cannot be read whole; PYX_RESULT_BAD_ARCHIVE for a wrong
 * central header signature.  On failure *info is not written, though the
 * buffers may have been partly filled. */
PYX_EXPORT int pyxGetCurrentFileInfo(pyxArchive archive, pyxEntryInfo *info, char *nameBuffer,
                                     uint32_t nameBufferSize, void *extraBuffer,
                                     uint32_t extraBufferSize, char *commentBuffer,
                                     uint32_t commentBufferSize);

/* ---- Finding an entry by name --------------------------------------------- */

/* pyxLocateFile: walks the directory from its first entry and makes the first
 * entry whose stored name equals name (as pyxStringFileNameCompare compares
 * them) the current entry.  Stored names take part only up to a zero byte
 * they may hold; no character set conversion or path normalisation is done.
 *   name: zero-terminated, shorter than 256 bytes; must not be null.
 *   caseSensitivity: a PYX_CASE_* value.
 * Returns PYX_RESULT_OK when found; PYX_RESULT_END_OF_LIST when nothing
 * matches, or when the current entry is not valid (no search is made then);
 * PYX_RESULT_BAD_PARAMETER for a null handle or a name of 256 bytes or more;
 * PYX_RESULT_STREAM_ERROR or PYX_RESULT_BAD_ARCHIVE when a central header or a
 * candidate's name cannot be read during the walk.  On every failure the
 * current entry is left exactly as it was.  An entry open for reading is not
 * touched either way. */
PYX_EXPORT int pyxLocateFile(pyxArchive archive, const char *name, int caseSensitivity);

/* pyxStringFileNameCompare: compares two zero-terminated names as
 * pyxLocateFile does; neither may be null.
 * With PYX_CASE_SENSITIVE, returns strcmp's result unchanged.  Otherwise
 * (PYX_CASE_DEFAULT, PYX_CASE_INSENSITIVE or any other value) a-z are folded
 * to A-Z, bytes compare as signed 8-bit values (0x80 and above order before
 * ASCII), and the result is exactly -1, 0 or 1. */
PYX_EXPORT int pyxStringFileNameCompare(const char *name1, const char *name2, int caseSensitivity);

/* ---- Reading an entry's data ---------------------------------------------- */

/* pyxOpenCurrentFile: checks the current entry's local header against its
 * central record and opens the entry for reading, closing an entry that is
 * still open first (its verdict is not reported).  From then on the open entry
 * is independent of the current entry: walking and lookups do not disturb it.
 * The local header's signature, method and name length must match the central
 * record, the method must be 0 or 8, and its CRC and sizes must match unless
 * its flags bit 3 (data descriptor) is set.  The CRC and sizes used for
 * reading always come from the central directory.
 * Returns PYX_RESULT_OK; PYX_RESULT_BAD_PARAMETER for a null handle or when
 * the current entry is not valid (an entry already open then stays open);
 * PYX_RESULT_BAD_ARCHIVE when the local header check fails for any reason,
 * stream failures included, or the method is unsupported;
 * PYX_RESULT_NO_MEMORY when memory runs out.  After BAD_ARCHIVE or NO_MEMORY no
 * entry is open.  A deflated entry whose inflater cannot be set up still
 * opens; its reads then fail with zlib's Z_STREAM_ERROR (-2). */
PYX_EXPORT int pyxOpenCurrentFile(pyxArchive archive);

/* pyxCloseCurrentFile: closes the open entry and gives the CRC verdict.
 * Returns PYX_RESULT_OK; PYX_RESULT_BAD_PARAMETER for a null handle or when no
 * entry is open; PYX_RESULT_CRC_MISMATCH when the entry was delivered whole
 * (its recorded size, or its deflate stream ended) and the CRC-32 of the
 * delivered bytes differs from the recorded one.  An entry not read to its end
 * gets no verdict.  The entry is closed in every case but BAD_PARAMETER. */
PYX_EXPORT int pyxCloseCurrentFile(pyxArchive archive);

/* pyxReadCurrentFile: delivers up to length uncompressed bytes of the open
 * entry into buffer, which must have room for length bytes.  At most the
 * recorded uncompressed size is delivered in all, and at most 2^31 - 1 bytes
 * in one call.
 * Returns the number of bytes placed in buffer; 0 when length is 0 or nothing
 * more is to be had (the recorded size was delivered, or the deflate stream
 * ended); PYX_RESULT_BAD_PARAMETER for a null handle or when no entry is open;
 * PYX_RESULT_STREAM_ERROR when reading the archive fails before any byte was
 * placed in this call (bytes placed before a failure are returned as a count,
 * and the next call retries); or a negative zlib code: Z_DATA_ERROR (-3) for
 * damaged deflate data, Z_BUF_ERROR (-5) when the entry's data ends before its
 * recorded size (stored or deflated; repeated on every later call),
 * Z_STREAM_ERROR (-2) when the inflater could not be set up. */
PYX_EXPORT int pyxReadCurrentFile(pyxArchive archive, void *buffer, uint32_t length);

/* pyxtell: the number of uncompressed bytes delivered since the entry was
 * opened (held at 2^31 - 1 for larger counts), or PYX_RESULT_BAD_PARAMETER for
 * a null handle or when no entry is open. */
PYX_EXPORT int32_t pyxtell(pyxArchive archive);

/* pyxeof: 1 when the recorded uncompressed size has been delivered, else 0;
 * PYX_RESULT_BAD_PARAMETER for a null handle or when no entry is open. */
PYX_EXPORT int pyxeof(pyxArchive archive);

/* pyxGetLocalExtrafield: copies the open entry's local extra field, from its
 * start, into buffer.
 *   buffer: may be null, to ask for the field's length.
 *   length: the buffer's size; min(length, field length) bytes are copied.
 * Returns the field's length when buffer is null, else the number of bytes
 * copied (0 when there is nothing to copy); PYX_RESULT_BAD_PARAMETER for a null
 * handle or when no entry is open; PYX_RESULT_STREAM_ERROR when the field
 * cannot be read.  The entry's reading is not disturbed. */
PYX_EXPORT int pyxGetLocalExtrafield(pyxArchive archive, void *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* PYX_H */
