/* consumer.c: the C interfaces of an installed pyx, from a C program. */
#include <pyx.h>
#include <pyx_archive.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    pyxArchive zip = pyxOpen(argv[1]);
    if (zip == NULL) {
        fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    pyxArchiveInfo info;
    int rc = pyxGetGlobalInfo(zip, &info);
    pyxClose(zip);
    if (rc != PYX_RESULT_OK) {
        return 1;
    }
    /* The archive interface, installed beside it, sees the same entries. */
    pyx_archive *archive = NULL;
    rc = pyx_open_path(argv[1], 0, &archive);
    if (rc != PYX_OK || pyx_entry_count(archive) != info.entryCount) {
        fprintf(stderr, "%s: %s\n", argv[1], pyx_strerror(rc));
        pyx_close(archive);
        return 1;
    }
    pyx_close(archive);
    printf("%s: %u entries (C)\n", pyxBanner, (unsigned)info.entryCount);
    return 0;
}
