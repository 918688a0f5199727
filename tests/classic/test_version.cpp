// The version macros of pyx.h against the project version CMake read from
// them (which pyx.pc and pyxConfigVersion.cmake carry), and against the
// library's banner.  tests/consumer/check-install.sh checks the installed
// files the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pyx.h"

// The numbers are plain integers, so a consumer can test them in #if.
#if PYX_VERSION_MAJOR < 0 || PYX_VERSION_MINOR < 0 || PYX_VERSION_PATCH < 0
#error "the version numbers must be non-negative integers"
#endif

namespace {

TEST(Version, StringIsTheNumbersJoinedByDots) {
    char joined[64];
    std::snprintf(joined, sizeof joined, "%d.%d.%d", PYX_VERSION_MAJOR, PYX_VERSION_MINOR,
                  PYX_VERSION_PATCH);
    EXPECT_STREQ(PYX_VERSION_STRING, joined);
}

TEST(Version, HeaderMatchesTheProjectVersion) {
    EXPECT_STREQ(PYX_VERSION_STRING, PYX_PROJECT_VERSION);
}

TEST(Version, BannerCarriesTheHeaderVersion) {
    EXPECT_EQ(std::string(pyxBanner), std::string("pyx ") + PYX_VERSION_STRING);
}

}  // namespace
