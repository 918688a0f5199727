/* errors.cpp -- every result code of the archive interface in words, so that
 * callers (the tool among them) need not work out a failure themselves. */
#include "../codec/codec.h"
#include "archive.h"

extern "C" PYX_EXPORT const char *pyx_strerror(int code) {
    switch (code) {
        case PYX_OK:
            return "success";
        case PYX_E_INVALID_ARGUMENT:
            return "an argument is invalid (a null pointer, an unknown flag, an index out of "
                   "range)";
        case PYX_E_NO_MEMORY:
            return "out of memory";
        case PYX_E_NOT_FOUND:
            return "no entry has that name";
        case PYX_E_OPEN_FAILED:
            return "the file cannot be opened";
        case PYX_E_NOT_REGULAR_FILE:
            return "not a regular file";
        case PYX_E_READ_FAILED:
            return "the archive could not be read";
        case PYX_E_NOT_ZIP:
            return "not a ZIP archive: no end record in the last 64 KiB";
        case PYX_E_MULTI_DISK:
            return "the archive spans several disks or is split";
        case PYX_E_BAD_ZIP64_LOCATOR:
            return "the ZIP64 locator is wrong or points outside the file";
        case PYX_E_BAD_ZIP64_END_RECORD:
            return "the ZIP64 end record is damaged";
        case PYX_E_BAD_END_RECORD:
            return "the end record is damaged";
        case PYX_E_BAD_DIRECTORY:
            return "the central directory lies outside the file or overlaps the end records";
        case PYX_E_BAD_ENTRY_COUNT:
            return "the entry count does not fit the central directory";
        case PYX_E_BAD_CENTRAL_HEADER:
            return "a central header is damaged or runs past the directory";
        case PYX_E_BAD_EXTRA_FIELD:
            return "an extra field is cut short";
        case PYX_E_BAD_OFFSET:
            return "a local header offset lies beyond the central directory";
        case PYX_E_BAD_LOCAL_HEADER:
            return "the local header is damaged";
        case PYX_E_NAME_MISMATCH:
            return "the local header names another entry";
        case PYX_E_OVERLAP:
            return "the entry overlaps another entry or the central directory";
        case PYX_E_UNSUPPORTED_METHOD:
            return "the compression method is not supported";
        case PYX_E_ENCRYPTED:
            return "the entry is encrypted";
        case PYX_E_DAMAGED:
            return "the compressed data is damaged";
        case PYX_E_CRC_MISMATCH:
            return "the data's CRC-32 differs from the recorded one";
        case PYX_E_TRUNCATED:
            return "the data ends before its recorded size";
        case PYX_E_TOO_LONG:
            return "the data runs past its recorded size";
        case PYX_E_TRAILING_DATA:
            return "the compressed data ends before its recorded size";
        case PYX_E_INDEX_DAMAGED:
            return "the index is damaged: not an index, cut short, or its checksum fails";
        case PYX_E_INDEX_MISMATCH:
            return "the index was made for another entry";
        case PYX_E_NO_INDEX:
            return "the entry keeps no access points to index (stored, or another method)";
        default:
            return "unknown error";
    }
}

extern "C" PYX_EXPORT const char *pyx_method_name(uint32_t method) {
    return pyxlocal::methodName(method);
}
