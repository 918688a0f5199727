/* consumer.c: the C interfaces of an installed pyx, from a C program.  It is
 * built with PYX_PACKAGE_VERSION set to the version the package reports
 * (find_package's pyx_VERSION, or pkg-config --modversion), and checks that
 * the header and the library name the same one. */
#include <pyx.h>
#include <pyx_archive.h>
#include <stdio.h>
#include <string.h>

#ifndef PYX_PACKAGE_VERSION
#error "build with -DPYX_PACKAGE_VERSION=\"the package's version\""
#endif

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    if (strcmp(PYX_VERSION_STRING, PYX_PACKAGE_VERSION) != 0 ||
        strcmp(pyxBanner, "pyx " PYX_VERSION_STRING) != 0) {
        fprintf(stderr, "versions differ: header %s, package %s, library \"%s\"\n",
                PYX_VERSION_STRING, PYX_PACKAGE_VERSION, pyxBanner);
        return 1;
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
