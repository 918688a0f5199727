/* consumer.c: the C interface of an installed pyx, from a C program. */
#include <pyx.h>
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
    printf("%s: %u entries (C)\n", pyxBanner, (unsigned)info.entryCount);
    return 0;
}
