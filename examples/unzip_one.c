/* unzip_one: the smallest complete use of pyx.  Lists an archive's entries,
 * then writes one entry (by name, or the first one) to standard output and
 * reports the CRC verdict on standard error.
 *
 *   unzip_one ARCHIVE [NAME]
 */
#include <stdio.h>

#include "pyx.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s ARCHIVE [NAME]\n", argv[0]);
        return 2;
    }
    pyxArchive zip = pyxOpen(argv[1]);
    if (zip == NULL) {
        fprintf(stderr, "%s: cannot open as a ZIP archive\n", argv[1]);
        return 3;
    }

    pyxArchiveInfo global;
    pyxGetGlobalInfo(zip, &global);
    fprintf(stderr, "%s: %u entries\n", argv[1], (unsigned)global.entryCount);

    /* Walk the central directory. */
    int rc;
    for (rc = pyxGoToFirstFile(zip); rc == PYX_RESULT_OK; rc = pyxGoToNextFile(zip)) {
        pyxEntryInfo info;
        char name[256];
        if (pyxGetCurrentFileInfo(zip, &info, name, sizeof name, NULL, 0, NULL, 0) != 0) {
            break;
        }
        fprintf(stderr, "%10u  %04u-%02u-%02u %02u:%02u  %08x  %s\n",
                (unsigned)info.uncompressedSize, (unsigned)info.modified.year,
                (unsigned)info.modified.month + 1, (unsigned)info.modified.day,
                (unsigned)info.modified.hour, (unsigned)info.modified.minute, (unsigned)info.crc,
                name);
    }

    /* Make the wanted entry current: by name (case-insensitively), or the first. */
    rc = argc == 3 ? pyxLocateFile(zip, argv[2], PYX_CASE_DEFAULT) : pyxGoToFirstFile(zip);
    if (rc != PYX_RESULT_OK) {
        fprintf(stderr, "%s: entry not found (%d)\n", argv[1], rc);
        pyxClose(zip);
        return 1;
    }

    /* Stream it out; the CRC verdict comes with the close. */
    int status = 0;
    if ((rc = pyxOpenCurrentFile(zip)) != PYX_RESULT_OK) {
        fprintf(stderr, "%s: cannot open entry (%d)\n", argv[1], rc);
        status = 1;
    } else {
        char buffer[65536];
        int n;
        while ((n = pyxReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
            fwrite(buffer, 1, (size_t)n, stdout);
        }
        int whole = pyxeof(zip) == 1;
        rc = pyxCloseCurrentFile(zip);
        if (n < 0 || !whole) {
            fprintf(stderr, "%s: entry damaged (read result %d)\n", argv[1], n);
            status = 1;
        } else if (rc == PYX_RESULT_CRC_MISMATCH) {
            fprintf(stderr, "%s: CRC mismatch\n", argv[1]);
            status = 1;
        } else {
            fprintf(stderr, "%s: CRC OK\n", argv[1]);
        }
    }
    pyxClose(zip);
    return status;
}
