/* test_archive_errors.cpp -- the archive interface (pyx_archive.h) in words:
 * the text of each result code and the names of the methods. */
#include "archive_api.h"

namespace {

using namespace apitest;

TEST(Errors, EveryCodeHasWords) {
    for (int code = 0; code >= -60; --code) {
        ASSERT_NE(pyx_strerror(code), nullptr);
    }
    EXPECT_STREQ(pyx_strerror(PYX_E_CRC_MISMATCH),
                 "the data's CRC-32 differs from the recorded one");
    EXPECT_STREQ(pyx_strerror(-5), "unknown error");
    EXPECT_STREQ(pyx_strerror(12345), "unknown error");
}

TEST(Errors, MethodsHaveTheirNames) {
    EXPECT_STREQ(pyx_method_name(0), "Stored");
    EXPECT_STREQ(pyx_method_name(8), "Deflate");
    EXPECT_STREQ(pyx_method_name(9), "Deflate64");
    EXPECT_STREQ(pyx_method_name(12), "BZip2");
    EXPECT_STREQ(pyx_method_name(14), "LZMA");
    EXPECT_STREQ(pyx_method_name(93), "Zstandard");
    EXPECT_STREQ(pyx_method_name(95), "XZ");
    EXPECT_STREQ(pyx_method_name(98), "PPMd");
    EXPECT_EQ(pyx_method_name(77), nullptr);  // a number the format does not name
}

}  // namespace
