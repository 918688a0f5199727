/* Compiled as C99 with -pedantic: pyx.h stays a C header.  Calls every
 * function once on a null handle, each of which must refuse it. */
#include <stdio.h>

#include "pyx.h"

/* Runs a straight list of checks against the library's C interface. A failed check prints to
   stderr and raises one shared counter instead of stopping, so a single run reports each failure
   before the exit status sums them up. */
int main(void) {
    pyxArchiveInfo global;
    pyxEntryInfo info;
    char text[8];
    int failures = 0;

/* The do/while wrapper makes the macro one statement ending in a semicolon, and #call prints the
   call as written, NULL included. */
#define EXPECT_REFUSED(call)                             \
    do {                                                 \
        if ((call) != PYX_RESULT_BAD_PARAMETER) {        \
            fprintf(stderr, "not refused: %s\n", #call); \
            ++failures;                                  \
        }                                                \
    } while (0)

    if (pyxOpen("/nonexistent/archive.zip") != NULL) {
        fprintf(stderr, "opened a missing file\n");
        ++failures;
    }
    EXPECT_REFUSED(pyxClose(NULL));
    /* The output arguments here and below are usable, leaving the null handle as the reason to
       refuse. */
    EXPECT_REFUSED(pyxGetGlobalInfo(NULL, &global));
    EXPECT_REFUSED(pyxGetGlobalComment(NULL, text, sizeof text));
    EXPECT_REFUSED(pyxGoToFirstFile(NULL));
    EXPECT_REFUSED(pyxGoToNextFile(NULL));
    EXPECT_REFUSED(pyxGetCurrentFileInfo(NULL, &info, text, sizeof text, NULL, 0, NULL, 0));
    EXPECT_REFUSED(pyxLocateFile(NULL, "a", PYX_CASE_DEFAULT));
    EXPECT_REFUSED(pyxOpenCurrentFile(NULL));
    EXPECT_REFUSED(pyxCloseCurrentFile(NULL));
    EXPECT_REFUSED(pyxReadCurrentFile(NULL, text, sizeof text));
    /* Success here would give a position, so the error shares the return value with real results. */
    EXPECT_REFUSED(pyxtell(NULL));
    EXPECT_REFUSED(pyxeof(NULL));
    EXPECT_REFUSED(pyxGetLocalExtrafield(NULL, text, sizeof text));
    /* Zero means equal, as with strcmp. */
    if (pyxStringFileNameCompare("abc", "ABC", PYX_CASE_INSENSITIVE) != 0) {
        fprintf(stderr, "case-insensitive compare\n");
        ++failures;
    }
    if (pyxBanner[0] == '\0') {
        fprintf(stderr, "empty banner\n");
        ++failures;
    }
    printf("%s: %d failures\n", pyxBanner, failures);
    return failures == 0 ? 0 : 1;
}
