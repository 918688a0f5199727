/* test_key_derivation.cpp -- PBKDF2-HMAC-SHA1, the key derivation of WinZip
 * AES, reached directly: a wrong key only shows through the archive
 * interface as a refused password, never as which byte or which output block
 * went wrong.  RFC 6070's known answers, then OpenSSL's PKCS5_PBKDF2_HMAC as
 * an independent reference over the edges of the derivation: passwords
 * around SHA-1's 64-byte block (a longer one is hashed first), empty and long
 * salts, and output lengths around the 20-byte blocks and past four of them
 * (the blocks the derivation computes side by side). */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace {

std::vector<unsigned char> derive(const std::string &password, const std::string &salt,
                                  unsigned iterations, std::size_t length) {
    std::vector<unsigned char> out(length);
    EXPECT_TRUE(pyxlocal::pbkdf2HmacSha1(reinterpret_cast<const unsigned char *>(password.data()),
                                         password.size(),
                                         reinterpret_cast<const unsigned char *>(salt.data()),
                                         salt.size(), iterations, out.data(), out.size()));
    return out;
}

std::string hex(const std::vector<unsigned char> &bytes) {
    std::string s;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

struct KnownAnswer {
    std::string password, salt;
    unsigned iterations;
    const char *key;
};

// Printed by its fields, so memcheck reads no padding bytes.
std::ostream &operator<<(std::ostream &os, const KnownAnswer &k) {
    return os << '"' << k.password << "\", " << k.iterations << " iterations";
}

class KnownAnswers : public testing::TestWithParam<KnownAnswer> {};

/* RFC 6070, section 2, but for its 16,777,216-iteration row: seconds of work
 * down the same path as the 4,096-iteration rows. */
INSTANTIATE_TEST_SUITE_P(
    Rfc6070, KnownAnswers,
    testing::Values(KnownAnswer{"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
                    KnownAnswer{"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
                    KnownAnswer{"password", "salt", 4096,
                                "4b007901b765489abead49d926f721d065a429c1"},
                    KnownAnswer{"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
                                4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
                    KnownAnswer{std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
                                "56fa6aa75548099dcc37d7f03425e0c3"}));

TEST_P(KnownAnswers, GiveTheRfcKey) {
    const KnownAnswer &row = GetParam();
    EXPECT_EQ(hex(derive(row.password, row.salt, row.iterations, std::strlen(row.key) / 2)),
              row.key);
}

struct Shape {
    std::size_t password, salt, out;
    unsigned iterations;
};

// Printed by its fields, so memcheck reads no padding bytes.
std::ostream &operator<<(std::ostream &os, const Shape &s) {
    return os << s.password << "-byte password, " << s.salt << "-byte salt, " << s.out
              << " bytes out, " << s.iterations << " iterations";
}

class AgainstOpenSsl : public testing::TestWithParam<Shape> {};

INSTANTIATE_TEST_SUITE_P(Edges, AgainstOpenSsl,
                         testing::Values(
                             /* WinZip AES-128, -192, -256: 34, 50, 66 bytes, 1,000 iterations. */
                             Shape{5, 8, 34, 1000}, Shape{5, 12, 50, 1000}, Shape{5, 16, 66, 1000},
                             /* Passwords: empty, one short of a block, a block, past it, long. */
                             Shape{0, 16, 66, 3}, Shape{63, 16, 66, 3}, Shape{64, 16, 66, 3},
                             Shape{65, 16, 66, 3}, Shape{300, 16, 66, 3},
                             /* Salts: empty, and long enough that the first HMAC spans blocks. */
                             Shape{8, 0, 40, 3}, Shape{8, 120, 40, 3},
                             /* Output: a byte, a block, a byte past it, four blocks, past four. */
                             Shape{8, 16, 1, 3}, Shape{8, 16, 20, 3}, Shape{8, 16, 21, 3},
                             Shape{8, 16, 80, 3}, Shape{8, 16, 81, 3}, Shape{8, 16, 200, 3},
                             Shape{8, 16, 200, 1}));

TEST_P(AgainstOpenSsl, GiveTheSameKey) {
    const Shape &row = GetParam();
    std::string password(row.password, '\0'), salt(row.salt, '\0');
    for (std::size_t i = 0; i < password.size(); ++i) {
        password[i] = static_cast<char>('a' + i * 7 % 26);
    }
    for (std::size_t i = 0; i < salt.size(); ++i) {
        salt[i] = static_cast<char>(i * 37 + 1);
    }
    std::vector<unsigned char> want(row.out);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char *>(salt.data()),
                                static_cast<int>(salt.size()), static_cast<int>(row.iterations),
                                EVP_sha1(), static_cast<int>(want.size()), want.data()),
              1);
    EXPECT_EQ(hex(derive(password, salt, row.iterations, row.out)), hex(want));
}

TEST(KeyDerivation, RefusesNoIterations) {
    unsigned char out[20];
    EXPECT_FALSE(pyxlocal::pbkdf2HmacSha1(reinterpret_cast<const unsigned char *>("pw"), 2,
                                          reinterpret_cast<const unsigned char *>("salt"), 4, 0,
                                          out, sizeof out));
}

}  // namespace
