// test_result_codes.cpp -- every result code pyx_archive.h defines has words
// of its own in pyx_strerror and a name in pyx.hpp's pyx::errc.  The lists
// are read from the headers when the build is configured
// (result_codes.inc: every "#define PYX_E_*" line of pyx_archive.h; and
// errc_names.inc: every "name = PYX_E_*," line of pyx.hpp), so a code added
// to the header alone, or named in one place only, fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pyx.hpp"

namespace {

struct Code {
    const char *macro;
    int value;
};

const std::vector<Code> &headerCodes() {
    static const std::vector<Code> codes = {
#define PYX_CODE(macro) {#macro, macro},
#include "result_codes.inc"
#undef PYX_CODE
    };
    return codes;
}

// pyx.hpp's names: the enumerator's name and the macro it stands for.
const std::map<std::string, std::string> &errcNames() {
    static const std::map<std::string, std::string> names = {
#define PYX_ERRC(name, macro) {#macro, #name},
#include "errc_names.inc"
#undef PYX_ERRC
    };
    return names;
}

TEST(ResultCodes, TheHeaderListIsRead) {
    // Guards the configure step's parsing, not a count of codes.
    ASSERT_FALSE(headerCodes().empty());
    EXPECT_STREQ(headerCodes().front().macro, "PYX_E_INVALID_ARGUMENT");
}

TEST(ResultCodes, EveryCodeHasWordsOfItsOwn) {
    std::map<std::string, std::string> seen;  // words -> the code that has them
    for (const Code &code : headerCodes()) {
        SCOPED_TRACE(code.macro);
        EXPECT_LT(code.value, 0);
        const std::string words = pyx_strerror(code.value);
        EXPECT_NE(words, pyx_strerror(1)) << "pyx_strerror has no words for it";
        EXPECT_NE(words, "");
        const auto [at, fresh] = seen.emplace(words, code.macro);
        EXPECT_TRUE(fresh) << "the same words as " << at->second << ": " << words;
        EXPECT_EQ(pyx::category().message(code.value), words);
    }
}

TEST(ResultCodes, EveryCodeHasItsNameInTheCppLayer) {
    for (const Code &code : headerCodes()) {
        SCOPED_TRACE(code.macro);
        const auto named = errcNames().find(code.macro);
        ASSERT_NE(named, errcNames().end()) << "pyx::errc has no name for it";
        // PYX_E_CRC_MISMATCH is pyx::errc::crc_mismatch.
        std::string expected = std::string(code.macro).substr(6);
        for (char &c : expected) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(named->second, expected);
        EXPECT_EQ(std::error_code(code.value, pyx::category()), static_cast<pyx::errc>(code.value));
    }
    std::set<std::string> defined;
    for (const Code &code : headerCodes()) {
        defined.insert(code.macro);
    }
    for (const auto &[macro, name] : errcNames()) {
        EXPECT_TRUE(defined.count(macro)) << "pyx::errc::" << name << " names no code: " << macro;
    }
}

}  // namespace
