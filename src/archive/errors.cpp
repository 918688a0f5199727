/* errors.cpp -- every result code of the archive interface in words, so that
 * callers (the tool among them) need not work out a failure themselves, and
 * the library's version.  A new code is one row of kWords; the tests hold
 * the rows against the codes pyx_archive.h defines. */
#include "../codec/codec.h"
#include "archive.h"

namespace {

// Turns numeric results into constant text and reports which library build is running. A failure
// code goes through pyx_strerror, which scans a table of code and text pairs fixed at compile
// time. A method number is handed on to the codec side, and the version calls return constants.
// Nothing here allocates, keeps state between calls or depends on an earlier call, so these
// functions need no open archive.
struct Words {
    int code;
    // Points at a string literal, which lives as long as the library is loaded; pyx_strerror hands
    // this very pointer out, so a row must not point at temporary storage.
    const char *text;
};

// The lookup compares codes and never uses a row's position, so rows may stand in any order and
// the codes may have gaps. Should two rows share a code, the earlier one wins.
constexpr Words kWords[] = {
    {PYX_OK, "success"},
    {PYX_E_INVALID_ARGUMENT,
     "an argument is invalid (a null pointer, an unknown flag, an index out of range)"},
    {PYX_E_NO_MEMORY, "out of memory"},
    {PYX_E_NOT_FOUND, "no entry has that name"},
    {PYX_E_OPEN_FAILED, "the file cannot be opened"},
    {PYX_E_NOT_REGULAR_FILE, "not a regular file"},
    {PYX_E_READ_FAILED, "the archive could not be read"},
    {PYX_E_NOT_ZIP, "not a ZIP archive: no end record in the last 64 KiB"},
    {PYX_E_MULTI_DISK, "the archive spans several disks or is split"},
    {PYX_E_BAD_ZIP64_LOCATOR, "the ZIP64 locator is wrong or points outside the file"},
    {PYX_E_BAD_ZIP64_END_RECORD, "the ZIP64 end record is damaged"},
    {PYX_E_BAD_END_RECORD, "the end record is damaged"},
    {PYX_E_BAD_DIRECTORY,
     "the central directory lies outside the file or overlaps the end records"},
    {PYX_E_BAD_ENTRY_COUNT, "the entry count does not fit the central directory"},
    {PYX_E_BAD_CENTRAL_HEADER, "a central header is damaged or runs past the directory"},
    {PYX_E_BAD_EXTRA_FIELD, "an extra field is cut short"},
    {PYX_E_BAD_OFFSET, "a local header offset lies beyond the central directory"},
    {PYX_E_CUT_SHORT, "starts like a ZIP archive but has no end record: it may be cut short"},
    {PYX_E_BAD_LOCAL_HEADER, "the local header is damaged"},
    {PYX_E_NAME_MISMATCH, "the local header names another entry"},
    {PYX_E_OVERLAP, "the entry overlaps another entry or the central directory"},
    {PYX_E_UNSUPPORTED_METHOD, "the compression method is not supported"},
    {PYX_E_ENCRYPTED, "the entry is encrypted and needs a password"},
    {PYX_E_DAMAGED, "the compressed data is damaged"},
    {PYX_E_CRC_MISMATCH, "the data's CRC-32 differs from the recorded one"},
    {PYX_E_TRUNCATED, "the data ends before its recorded size"},
    {PYX_E_TOO_LONG, "the data runs past its recorded size"},
    {PYX_E_TRAILING_DATA, "the compressed data ends before its recorded size"},
    {PYX_E_INDEX_DAMAGED, "the index is damaged: not an index, cut short, or its checksum fails"},
    {PYX_E_INDEX_MISMATCH, "the index was made for another entry"},
    {PYX_E_NO_INDEX,
     "the entry keeps no access points to index (stored, encrypted, or another method)"},
    {PYX_E_UNKNOWN_ENCODING, "no such name encoding: iconv cannot read it"},
    {PYX_E_WRONG_PASSWORD, "the password is wrong"},
    {PYX_E_AUTHENTICATION, "the data fails its authentication: it is damaged or forged"},
    {PYX_E_UNSUPPORTED_ENCRYPTION, "the encryption scheme is not supported"},
    {PYX_E_BAD_ENCRYPTION_HEADER, "the encryption header is damaged"},
    {PYX_E_WRONG_PASSWORD_OR_DAMAGED,
     "the decrypted data fails its checks: the password is wrong or the data is damaged"},
    {PYX_E_CUT_OFF, "the archive ends inside this entry: it was cut short"},
    {PYX_E_DIRECTORY_DIFFERS,
     "the central directory describes an entry otherwise than its local header"},
    {PYX_E_BAD_DESCRIPTOR, "the data descriptor is missing or disagrees with the data"},
    {PYX_E_NOT_STREAMABLE, "the entry's end cannot be found without the central directory"},
    {PYX_E_LOST, "no local header or central directory where the previous entry ends"},
    {PYX_E_MEMORY_LIMIT,
     "decoding needs more memory (its dictionary or window) than the memory limit allows"},
};

}  // namespace

// Walks the rows from the top until a code matches: PYX_E_NO_MEMORY passes two rows and returns
// "out of memory" from the third. The caller must neither free nor change the text.
extern "C" PYX_EXPORT const char *pyx_strerror(int code) {
    for (const Words &words : kWords) {
        if (words.code == code) {
            return words.text;
        }
    }
    // A code without a row still gets a string, so the result is never null and can be printed
    // unchecked.
    return "unknown error";
}

// Takes the name from the codec layer, so that no second list of methods has to be kept in step
// here.
extern "C" PYX_EXPORT const char *pyx_method_name(uint32_t method) {
    return pyxlocal::methodName(method);
}

extern "C" PYX_EXPORT const char *pyx_version(void) { return PYX_VERSION_STRING; }

// The macro is expanded when the library is built, so a caller can compare this with the
// PYX_VERSION_NUMBER of the header it was compiled against.
extern "C" PYX_EXPORT uint32_t pyx_version_number(void) { return PYX_VERSION_NUMBER; }
