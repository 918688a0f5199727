/* lookup.cpp -- comparing names and finding an entry by name.  Names are raw
 * bytes compared as zero-terminated strings: a stored name holding a zero byte
 * takes part only up to it, and nothing is converted or normalised. */
#include "internal.h"

#include <cstring>

extern "C" int pyxlocal_CompareNoCase(const char *name1, const char *name2) {
    for (;;) {
        /* Only ASCII a-z fold, and to upper case: "a_" orders after "aB". */
        signed char c1 = static_cast<signed char>(*name1++);
        signed char c2 = static_cast<signed char>(*name2++);
        if (c1 >= 'a' && c1 <= 'z') {
            c1 = static_cast<signed char>(c1 - 0x20);
        }
        if (c2 >= 'a' && c2 <= 'z') {
            c2 = static_cast<signed char>(c2 - 0x20);
        }
        if (c1 == 0) {
            return c2 == 0 ? 0 : -1;
        }
        if (c2 == 0) {
            return 1;
        }
        /* Signed bytes: 0x80 and above order before ASCII. */
        if (c1 < c2) {
            return -1;
        }
        if (c1 > c2) {
            return 1;
        }
    }
}

extern "C" int pyxStringFileNameCompare(const char *name1, const char *name2,
                                        int caseSensitivity) {
    if (caseSensitivity == PYX_CASE_SENSITIVE) {
        return std::strcmp(name1, name2);
    }
    return pyxlocal_CompareNoCase(name1, name2);
}

extern "C" int pyxLocateFile(pyxArchive archive, const char *name, int caseSensitivity) {
    if (archive == nullptr || name == nullptr) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (strnlen(name, PYX_NAME_LIMIT) >= PYX_NAME_LIMIT) {
        return PYX_RESULT_BAD_PARAMETER;
    }
    if (!archive->entryValid) {
        return PYX_RESULT_END_OF_LIST;
    }

    const uint32_t savedIndex = archive->entryIndex;
    const uint64_t savedDirOffset = archive->entryDirOffset;
    const pyxEntryInfo savedEntry = archive->entry;
    const uint32_t savedLocalOffset = archive->entryLocalOffset;
    const uint32_t savedValid = archive->entryValid;

    /* Room for a cut 256-byte name and a terminator that the comparison never
     * reaches: it stops at the requested name's end, at index 255 at most. */
    char candidate[PYX_NAME_LIMIT + 1];
    int err = pyxGoToFirstFile(archive);
    while (err == PYX_RESULT_OK) {
        candidate[PYX_NAME_LIMIT] = 0;
        /* A name that cannot be read ends the search with that failure: a
         * stale or half-filled buffer could match the wrong entry. */
        err = pyxlocal_GetCurrentFileInfoInternal(archive, nullptr, nullptr, candidate,
                                                  PYX_NAME_LIMIT, nullptr, 0, nullptr, 0);
        if (err != PYX_RESULT_OK) {
            break;
        }
        if (pyxStringFileNameCompare(candidate, name, caseSensitivity) == 0) {
            return PYX_RESULT_OK;
        }
        err = pyxGoToNextFile(archive);
    }

    archive->entryIndex = savedIndex;
    archive->entryDirOffset = savedDirOffset;
    archive->entry = savedEntry;
    archive->entryLocalOffset = savedLocalOffset;
    archive->entryValid = savedValid;
    return err;
}
