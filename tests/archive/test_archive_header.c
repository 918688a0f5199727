/* Compiled as C99 with -pedantic-errors: pyx_archive.h stays a C header, and
 * includes cleanly beside pyx.h.  Calls every function once, each on a null
 * archive or reader, which each must refuse or ignore. */
#include <stdio.h>

#include "pyx.h"
#include "pyx_archive.h"

/* Failures are counted and not fatal, so one run reports every call that misbehaves. The exit
   status is 0 only when there were none. */
int main(void) {
    pyx_archive *archive = NULL;
    pyx_reader *reader = NULL;
    pyx_archive_info info;
    pyx_entry entry;
    pyx_source source;
    char text[8];
    size_t length = 0;
    uint64_t index = 0, offset = 0, span = 0;
    int failures = 0;

/* The do/while makes the macro a single statement that takes a semicolon, also after an unbraced
   if. The call is evaluated once, and #call prints its source text. */
#define EXPECT_CODE(call, code)                                \
    do {                                                       \
        if ((call) != (code)) {                                \
            fprintf(stderr, "unexpected result: %s\n", #call); \
            ++failures;                                        \
        }                                                      \
    } while (0)

    /* A source without a read_at function can deliver nothing and is refused as an argument. */
    source.read_at = NULL;
    source.close = NULL;
    source.context = NULL;
    source.size = 0;
    EXPECT_CODE(pyx_open_path("/nonexistent/archive.zip", 0, &archive), PYX_E_OPEN_FAILED);
    EXPECT_CODE(pyx_open_fd(-1, 0, &archive), PYX_E_INVALID_ARGUMENT);
    /* No bytes at all is a valid argument that merely is not an archive, hence a different code
       from the calls around it. */
    EXPECT_CODE(pyx_open_memory(NULL, 0, 0, &archive), PYX_E_NOT_ZIP);
    EXPECT_CODE(pyx_open_source(&source, 0, &archive), PYX_E_INVALID_ARGUMENT);
    /* Still null after the four refused opens, so this is the close of a null archive. */
    pyx_close(archive);
    EXPECT_CODE(pyx_get_archive_info(NULL, &info), PYX_E_INVALID_ARGUMENT);
    /* Returns a count, not a result code, so a null archive simply has 0 entries; pyx_reader_tell
       likewise answers 0. */
    EXPECT_CODE(pyx_entry_count(NULL), 0);
    EXPECT_CODE(pyx_get_entry(NULL, 0, &entry), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_locate(NULL, "a", 1, 0, &index), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_get_name_utf8(NULL, 0, text, sizeof text, &length), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_get_data_offset(NULL, 0, &offset, &span), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_reader_open(NULL, 0, 0, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_set_password(NULL, "pw", 2), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_reader_open_password(NULL, 0, 0, "pw", 2, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_read(NULL, text, sizeof text), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_reader_seek(NULL, 0), PYX_E_INVALID_ARGUMENT);
    EXPECT_CODE(pyx_reader_tell(NULL), 0);
    EXPECT_CODE(pyx_reader_close(NULL), PYX_OK);
    if (pyx_strerror(PYX_E_NOT_ZIP)[0] == '\0') {
        fprintf(stderr, "no words for a code\n");
        ++failures;
    }
    if (pyx_method_name(8) == NULL || pyx_method_name(77) != NULL) {
        fprintf(stderr, "method names\n");
        ++failures;
    }
    printf("pyx_archive.h: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
