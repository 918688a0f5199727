/* test_archive_crypto.cpp -- encrypted entries through pyx_archive.h: archives that
 * Info-ZIP zip, 7-Zip and bsdtar write with a password at test time, read
 * byte for byte as 7-Zip extracts them; wrong and missing passwords; the
 * password's code page; and hostile entries built from a real writer's
 * encrypted bytes with one thing changed each. */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pyx.hpp"
#include "pyx_archive.h"
#include "support/fixture.h"
#include "support/interop.h"

namespace fs = std::filesystem;
namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

ArchivePtr openPath(const fs::path &path) {
    pyx_archive *a = nullptr;
    EXPECT_EQ(pyx_open_path(path.c_str(), 0, &a), PYX_OK) << path;
    return ArchivePtr(a);
}

/* The bytes stay the caller's, alive until the archive is closed. */
ArchivePtr openBytes(const std::string &bytes) {
    pyx_archive *a = nullptr;
    EXPECT_EQ(pyx_open_memory(bytes.data(), bytes.size(), 0, &a), PYX_OK);
    return ArchivePtr(a);
}

struct Outcome {
    int open = PYX_OK;
    int64_t last = 0; /* 0 at a sound end, else the failing read's code */
    std::string bytes;
};

/* Reads entry index whole; password null takes the archive's. */
Outcome readEntry(pyx_archive *a, uint64_t index, const char *password = nullptr,
                  uint32_t flags = 0) {
    Outcome out;
    pyx_reader *r = nullptr;
    out.open = password == nullptr
                   ? pyx_reader_open(a, index, flags, &r)
                   : pyx_reader_open_password(a, index, flags, password, strlen(password), &r);
    if (out.open != PYX_OK) {
        EXPECT_EQ(r, nullptr);
        return out;
    }
    char chunk[7000]; /* not a multiple of AES's 16-byte blocks */
    int64_t n = 0;
    while ((n = pyx_read(r, chunk, sizeof chunk)) > 0) {
        out.bytes.append(chunk, static_cast<size_t>(n));
    }
    out.last = n;
    EXPECT_EQ(pyx_reader_close(r), static_cast<int>(n));
    return out;
}

std::string nameOf(const pyx_entry &e) {
    return std::string(reinterpret_cast<const char *>(e.name), e.name_length);
}

/* One temporary directory for the suite: the tree every writer archives. */
class CryptoTree : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        root_ =
            new fs::path(fs::temp_directory_path() / ("pyx-crypto-" + std::to_string(::getpid())));
        fs::create_directories(*root_ / "tree");
        const auto put = [](const char *name, const std::string &bytes) {
            std::ofstream(*root_ / "tree" / name, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
        put("text.txt", pyxtest::sampleText(300000, 7));
        put("random.bin", pyxtest::randomBytes(70001, 3));
        put("small.txt", "a small file\n");
        put("empty.txt", "");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
        root_ = nullptr;
    }
    static fs::path tree() { return *root_ / "tree"; }
    static fs::path scratch(const std::string &name) { return *root_ / name; }

    static fs::path *root_;
};
fs::path *CryptoTree::root_ = nullptr;

/* ---- Real writers ---------------------------------------------------------- */

struct WriterRow {
    std::string name;
    const char *tool;
    std::string command; /* in the tree; {out} is the archive */
    int scheme;          /* PYX_ENCRYPTION_* of every file entry */
    uint32_t bits;
};

std::vector<WriterRow> writerRows() {
    std::vector<WriterRow> rows = {
        // Info-ZIP zip 3.0, ZipCrypto: deflated and stored files.
        {"ZipDeflate", "zip", "zip -q -P pw {out} text.txt random.bin small.txt empty.txt",
         PYX_ENCRYPTION_ZIPCRYPTO, 0},
        {"ZipStored", "zip", "zip -q -0 -P pw {out} text.txt random.bin small.txt empty.txt",
         PYX_ENCRYPTION_ZIPCRYPTO, 0},
        // From standard input zip cannot seek back: a data descriptor follows the
        // data (flag bit 3), and the check byte is the DOS time's high byte.
        {"ZipStdinDescriptor", "zip", "zip -q -P pw {out} - < text.txt", PYX_ENCRYPTION_ZIPCRYPTO,
         0},
        // bsdtar (libarchive): WinZip AES-256 and -128 and ZipCrypto, deflated,
        // with data descriptors; AE-1 for larger files, AE-2 for small ones.
        {"BsdtarAes256", "bsdtar",
         "bsdtar --format zip --options zip:encryption=aes256 --passphrase pw -cf {out} text.txt "
         "random.bin small.txt empty.txt",
         PYX_ENCRYPTION_WINZIP_AES, 256},
        {"BsdtarAes128", "bsdtar",
         "bsdtar --format zip --options zip:encryption=aes128 --passphrase pw -cf {out} text.txt "
         "small.txt",
         PYX_ENCRYPTION_WINZIP_AES, 128},
        {"BsdtarTraditional", "bsdtar",
         "bsdtar --format zip --options zip:encryption=traditional --passphrase pw -cf {out} "
         "text.txt random.bin small.txt empty.txt",
         PYX_ENCRYPTION_ZIPCRYPTO, 0},
    };
    // 7-Zip: ZipCrypto and AES of each key length over each method it writes.
    const struct {
        const char *name;
        int scheme;
        uint32_t bits;
    } ciphers[] = {{"ZipCrypto", PYX_ENCRYPTION_ZIPCRYPTO, 0},
                   {"AES128", PYX_ENCRYPTION_WINZIP_AES, 128},
                   {"AES192", PYX_ENCRYPTION_WINZIP_AES, 192},
                   {"AES256", PYX_ENCRYPTION_WINZIP_AES, 256}};
    for (const auto &c : ciphers) {
        for (const char *method : {"Copy", "Deflate", "BZip2", "LZMA"}) {
            rows.push_back({std::string("SevenZip") + c.name + method, "7z",
                            std::string("7z a -bd -tzip -ppw -mem=") + c.name + " -mm=" + method +
                                " {out} text.txt random.bin small.txt empty.txt",
                            c.scheme, c.bits});
        }
    }
    return rows;
}

class RealWriters : public CryptoTree, public ::testing::WithParamInterface<WriterRow> {
   protected:
    /* The row's archive, written by its tool (once per test process). */
    static fs::path made(const WriterRow &row) {
        const fs::path zip = scratch(row.name + ".zip");
        if (!fs::exists(zip)) {
            const fs::path log = scratch(row.name + ".log");
            EXPECT_EQ(pyxtest::runIn(tree(),
                                     pyxtest::replaceAll(row.command, "{out}", zip.string()), log),
                      0)
                << pyxtest::readFile(log);
        }
        return zip;
    }
};

/* Every entry reads with the password exactly as 7-Zip extracts it, and
 * says how it is encrypted. */
TEST_P(RealWriters, ReadAsSevenZipExtracts) {
    const WriterRow &row = GetParam();
    if (!pyxtest::onPath(row.tool) || !pyxtest::onPath("7z")) {
        GTEST_SKIP() << row.tool << " or 7z is not installed";
    }
    const fs::path zip = made(row);
    const fs::path peer = scratch(row.name + ".7z-out");
    ASSERT_EQ(
        pyxtest::runIn(tree(), "7z x -bd -y -ppw -o'" + peer.string() + "' '" + zip.string() + "'",
                       scratch(row.name + ".log")),
        0)
        << pyxtest::readFile(scratch(row.name + ".log"));

    ArchivePtr archive = openPath(zip);
    ASSERT_TRUE(archive);
    ASSERT_EQ(pyx_set_password(archive.get(), "pw", 2), PYX_OK);
    const uint64_t count = pyx_entry_count(archive.get());
    ASSERT_GT(count, 0u);
    for (uint64_t i = 0; i < count; ++i) {
        pyx_entry e{};
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &e), PYX_OK);
        const std::string name = nameOf(e);
        SCOPED_TRACE(name);
        if (e.uncompressed_size != 0 || e.encryption != PYX_ENCRYPTION_NONE) {
            EXPECT_EQ(e.encryption, row.scheme);
            EXPECT_EQ(e.aes_key_bits, row.bits);
        }
        const Outcome got = readEntry(archive.get(), i);
        ASSERT_EQ(got.open, PYX_OK);
        ASSERT_EQ(got.last, 0) << pyx_strerror(static_cast<int>(got.last));
        EXPECT_TRUE(got.bytes == pyxtest::readFile(peer / name)) << "differs from 7-Zip's";
    }
}

/* Without a password every encrypted entry says it needs one; a wrong one
 * is refused at open, or, where it passes the check byte, by the end of the
 * data: never read as sound. */
TEST_P(RealWriters, MissingAndWrongPasswords) {
    const WriterRow &row = GetParam();
    if (!pyxtest::onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    ArchivePtr archive = openPath(made(row));
    ASSERT_TRUE(archive);
    for (uint64_t i = 0; i < pyx_entry_count(archive.get()); ++i) {
        pyx_entry e{};
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &e), PYX_OK);
        if (e.encryption == PYX_ENCRYPTION_NONE) {
            continue;
        }
        SCOPED_TRACE(nameOf(e));
        EXPECT_EQ(readEntry(archive.get(), i).open, PYX_E_ENCRYPTED);
        for (const char *wrong : {"", "pW", "pw ", "wrong password"}) {
            const Outcome got = readEntry(archive.get(), i, wrong);
            if (got.open == PYX_OK && e.uncompressed_size == 0) {
                // An empty entry has nothing to check past its check byte, and
                // nothing to read wrongly: it reads as the empty data it is.
                EXPECT_EQ(e.encryption, PYX_ENCRYPTION_ZIPCRYPTO) << wrong;
                EXPECT_EQ(got.bytes, "") << wrong;
            } else if (got.open == PYX_OK) {
                EXPECT_EQ(e.encryption, PYX_ENCRYPTION_ZIPCRYPTO) << wrong;
                EXPECT_EQ(got.last, PYX_E_WRONG_PASSWORD_OR_DAMAGED) << wrong;
            } else {
                EXPECT_EQ(got.open, PYX_E_WRONG_PASSWORD) << wrong;
            }
        }
        // The reader's password overrides the archive's.
        ASSERT_EQ(pyx_set_password(archive.get(), "not it", 6), PYX_OK);
        EXPECT_EQ(readEntry(archive.get(), i, "pw").last, 0);
        ASSERT_EQ(pyx_set_password(archive.get(), nullptr, 0), PYX_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Crypto, RealWriters, ::testing::ValuesIn(writerRows()),
                         [](const auto &info) { return info.param.name; });

/* ---- The password's code page --------------------------------------------- */

/* Info-ZIP takes the password's bytes as they are: a UTF-8 terminal gives
 * UTF-8, a Windows one code page 437 (written here as its bytes).  The same
 * UTF-8 text opens both, the second through code page 437, which is tried
 * only for entries whose names are not flagged UTF-8. */
struct CodePageRow {
    const char *name;
    const char *writtenWith; /* printf format of the password zip is given */
    const char *given;       /* what the reader is given */
    int open;
};

class PasswordCodePage : public CryptoTree, public ::testing::WithParamInterface<CodePageRow> {};

TEST_P(PasswordCodePage, Matched) {
    const CodePageRow &row = GetParam();
    if (!pyxtest::onPath("zip")) {
        GTEST_SKIP() << "zip is not installed";
    }
    const fs::path zip = scratch(std::string(row.name) + ".zip");
    ASSERT_EQ(pyxtest::runIn(tree(),
                             std::string("zip -q -P \"$(printf '") + row.writtenWith + "')\" '" +
                                 zip.string() + "' small.txt",
                             scratch("cp.log")),
              0);
    ArchivePtr archive = openPath(zip);
    ASSERT_TRUE(archive);
    const Outcome got = readEntry(archive.get(), 0, row.given);
    if (row.open == PYX_E_WRONG_PASSWORD && got.open == PYX_OK) {
        // One wrong password in 256 passes the check byte of zip's random
        // header: then the CRC-32 catches it at the end.
        EXPECT_EQ(got.last, PYX_E_WRONG_PASSWORD_OR_DAMAGED);
        return;
    }
    EXPECT_EQ(got.open, row.open) << pyx_strerror(got.open);
    if (got.open == PYX_OK) {
        EXPECT_EQ(got.last, 0);
        EXPECT_EQ(got.bytes, "a small file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crypto, PasswordCodePage,
    ::testing::Values(
        // "päss" written as UTF-8, given as UTF-8: as given.
        CodePageRow{"Utf8AsGiven", "p\\303\\244ss", "p\xc3\xa4ss", PYX_OK},
        // Written in code page 437 (ä is 0x84), given as UTF-8: through code page 437.
        CodePageRow{"Cp437FromUtf8", "p\\204ss", "p\xc3\xa4ss", PYX_OK},
        // Given as the code page's bytes themselves: as given.
        CodePageRow{"Cp437AsGiven", "p\\204ss", "p\x84ss", PYX_OK},
        // A character code page 437 lacks (the euro sign) has no second form.
        CodePageRow{"NotInCp437", "p\\204ss", "p\xe2\x82\xacss", PYX_E_WRONG_PASSWORD}),
    [](const auto &info) { return info.param.name; });

/* ---- Hostile entries ---------------------------------------------------------- */

/* One real encrypted entry taken apart: its stored bytes and its fields,
 * to be written again with a change. */
struct Taken {
    pyx_entry entry{};
    std::string data;  /* the stored bytes: encryption header, data, code */
    std::string extra; /* the central extra field */
    std::string name;  /* entry's pointers die with its archive */
};

Taken take(const fs::path &zip, const std::string &name) {
    ArchivePtr archive = openPath(zip);
    Taken t;
    uint64_t index = 0;
    EXPECT_EQ(pyx_locate(archive.get(), name.data(), name.size(), 0, &index), PYX_OK);
    EXPECT_EQ(pyx_get_entry(archive.get(), index, &t.entry), PYX_OK);
    t.data = readEntry(archive.get(), index, nullptr, PYX_READER_RAW).bytes;
    t.extra.assign(reinterpret_cast<const char *>(t.entry.extra), t.entry.extra_length);
    t.name = nameOf(t.entry);
    t.entry.name = nullptr;
    t.entry.extra = nullptr;
    t.entry.comment = nullptr;
    return t;
}

/* The entry as a fixture: no data descriptor, sizes from `data`. */
std::string rebuild(const Taken &t, const std::string &data, const std::string &extra,
                    uint32_t flags) {
    pyxtest::Entry e;
    e.name = t.name;
    e.method = t.entry.method;
    e.data = data;
    e.flags = flags;
    e.dosDateTime = t.entry.dos_time;
    e.localExtra = extra;
    e.centralExtra = extra;
    e.central.crc = t.entry.crc32;
    e.local.crc = t.entry.crc32;
    e.central.uncompressedSize = static_cast<uint32_t>(t.entry.uncompressed_size);
    e.local.uncompressedSize = static_cast<uint32_t>(t.entry.uncompressed_size);
    pyxtest::Archive a;
    a.entries.push_back(e);
    return pyxtest::build(a).bytes;
}

/* The AES field (0x9901) with the given version, strength and method. */
std::string aesField(uint32_t version, uint32_t strength, uint32_t method, uint32_t size = 7) {
    std::string f = pyxtest::le16(0x9901) + pyxtest::le16(size) + pyxtest::le16(version) + "AE";
    f += static_cast<char>(strength);
    f += pyxtest::le16(method);
    return f.substr(0, 4 + size);
}

/* The verifier PBKDF2 gives a password with this salt: a wrong password
 * can then be made to pass it by writing its verifier in. */
std::string verifierOf(const std::string &password, const std::string &salt, uint32_t strength) {
    const size_t key = 8 + 8 * strength;
    std::string out(2 * key + 2, '\0');
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()), 1000, EVP_sha1(),
                          static_cast<int>(out.size()), reinterpret_cast<unsigned char *>(&out[0])),
        1);
    return out.substr(2 * key);
}

class HostileEntries : public CryptoTree {
   protected:
    static void SetUpTestSuite() {
        CryptoTree::SetUpTestSuite();
        if (!pyxtest::onPath("7z") || !pyxtest::onPath("zip")) {
            return;
        }
        // 7-Zip, AES-256 over Deflate (AE-2: CRC 0); Info-ZIP, ZipCrypto.
        pyxtest::runIn(tree(),
                       "7z a -bd -tzip -ppw -mem=AES256 -mm=Deflate ../aes.zip text.txt "
                       "empty.txt small.txt && zip -q -P pw ../zc.zip text.txt small.txt",
                       scratch("hostile.log"));
    }
    void SetUp() override {
        if (!fs::exists(scratch("aes.zip")) || !fs::exists(scratch("zc.zip"))) {
            GTEST_SKIP() << "7z or zip is not installed";
        }
    }
};

/* A wrong password whose verifier matches (one in 65,536 do): the HMAC,
 * keyed from the password, refuses the data at its end; nothing passes. */
TEST_F(HostileEntries, WrongPasswordPassingTheVerifier) {
    for (const char *name : {"text.txt", "small.txt", "empty.txt"}) {
        SCOPED_TRACE(name);
        const Taken t = take(scratch("aes.zip"), name);
        std::string data = t.data;
        data.replace(16, 2, verifierOf("wrong", data.substr(0, 16), 3));
        const std::string bytes = rebuild(t, data, t.extra, t.entry.flags);
        ArchivePtr archive = openBytes(bytes);
        const Outcome got = readEntry(archive.get(), 0, "wrong");
        EXPECT_EQ(got.open, PYX_OK);
        EXPECT_EQ(got.last, PYX_E_AUTHENTICATION);
        EXPECT_EQ(readEntry(archive.get(), 0, "pw").open, PYX_E_WRONG_PASSWORD);
    }
}

/* ZipCrypto's check byte passes one wrong password in 256: the first found
 * that passes it is caught by the data's checks, and said to be a wrong
 * password or damage. */
TEST_F(HostileEntries, WrongPasswordPassingTheCheckByte) {
    for (const char *name : {"text.txt", "small.txt"}) {
        SCOPED_TRACE(name);
        ArchivePtr archive = openPath(scratch("zc.zip"));
        uint64_t index = 0;
        ASSERT_EQ(pyx_locate(archive.get(), name, strlen(name), 0, &index), PYX_OK);
        int passed = 0;
        for (int i = 0; i < 4000 && passed < 3; ++i) {
            const std::string wrong = "guess" + std::to_string(i);
            const Outcome got = readEntry(archive.get(), index, wrong.c_str());
            if (got.open == PYX_E_WRONG_PASSWORD) {
                continue;
            }
            ++passed;
            EXPECT_EQ(got.open, PYX_OK) << wrong;
            EXPECT_EQ(got.last, PYX_E_WRONG_PASSWORD_OR_DAMAGED) << wrong;
        }
        EXPECT_EQ(passed, 3);
    }
}

/* One thing changed in a real entry: the code its open or its reads give. */
struct HostileRow {
    const char *name;
    const char *archive; /* aes.zip or zc.zip */
    const char *entry;
    /* Changes the stored bytes, the extra field or the flags. */
    void (*change)(std::string *data, std::string *extra, uint32_t *flags);
    int open;
    int64_t last;
};

class HostileRows : public HostileEntries, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileRows, Refused) {
    const HostileRow &row = GetParam();
    const Taken t = take(scratch(row.archive), row.entry);
    std::string data = t.data;
    std::string extra = t.extra;
    uint32_t flags = t.entry.flags & ~uint32_t{1u << 11};
    row.change(&data, &extra, &flags);
    const std::string bytes = rebuild(t, data, extra, flags);
    ArchivePtr archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const Outcome got = readEntry(archive.get(), 0, "pw");
    EXPECT_EQ(got.open, row.open) << pyx_strerror(got.open);
    EXPECT_EQ(got.last, row.last) << pyx_strerror(static_cast<int>(got.last));
}

/* The AES field's strength byte in an extra field: after its id, size,
 * version and "AE". */
char &strengthOf(std::string *extra) { return (*extra)[extra->find("\x01\x99\x07") + 8]; }

INSTANTIATE_TEST_SUITE_P(
    Crypto, HostileRows,
    ::testing::Values(
        // The stored authentication code changed: damaged or forged, at the end.
        HostileRow{"AesCodeFlipped", "aes.zip", "text.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->back() ^= 1; }, PYX_OK,
                   PYX_E_AUTHENTICATION},
        // An empty entry's code is checked too.
        HostileRow{"EmptyAesCodeFlipped", "aes.zip", "empty.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->back() ^= 0x80; }, PYX_OK,
                   PYX_E_AUTHENTICATION},
        // A bit of the encrypted data: the code speaks before the inflater.
        HostileRow{"AesDataFlipped", "aes.zip", "text.txt",
                   [](std::string *d, std::string *, uint32_t *) { (*d)[40] ^= 4; }, PYX_OK,
                   PYX_E_AUTHENTICATION},
        // The stream cut short, its code kept: the code refuses it, not the inflater.
        HostileRow{"AesStreamCut", "aes.zip", "text.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->erase(100, 500); }, PYX_OK,
                   PYX_E_AUTHENTICATION},
        // Too few bytes for salt, verifier and code.
        HostileRow{"AesShorterThanItsHeader", "aes.zip", "small.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->resize(27); },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        // Key lengths the format does not have (so no salt length either).
        HostileRow{"AesStrengthZero", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { strengthOf(x) = 0; },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        HostileRow{"AesStrengthFour", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { strengthOf(x) = 4; },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        HostileRow{"AesFieldTooShort", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { *x = aesField(2, 3, 8, 6); },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        HostileRow{"AesFieldMissing", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { x->clear(); },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        HostileRow{"AesUnknownVersion", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { *x = aesField(3, 3, 8); },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        // A method pyx does not decode inside the AES field: refused by name.
        HostileRow{"AesUnknownMethod", "aes.zip", "small.txt",
                   [](std::string *, std::string *x, uint32_t *) { *x = aesField(2, 3, 77); },
                   PYX_E_UNSUPPORTED_METHOD, 0},
        // PKWARE strong encryption (flag bit 6).
        HostileRow{"StrongEncryption", "zc.zip", "small.txt",
                   [](std::string *, std::string *, uint32_t *f) { *f |= 0x40; },
                   PYX_E_UNSUPPORTED_ENCRYPTION, 0},
        // ZipCrypto: fewer bytes than its 12-byte header.
        HostileRow{"ZipCryptoHeaderCut", "zc.zip", "small.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->resize(11); },
                   PYX_E_BAD_ENCRYPTION_HEADER, 0},
        // ZipCrypto: the deflate stream cut short after its header.
        HostileRow{"ZipCryptoStreamCut", "zc.zip", "text.txt",
                   [](std::string *d, std::string *, uint32_t *) { d->resize(d->size() / 2); },
                   PYX_OK, PYX_E_WRONG_PASSWORD_OR_DAMAGED},
        // ZipCrypto: a flipped byte of data.
        HostileRow{"ZipCryptoDataFlipped", "zc.zip", "text.txt",
                   [](std::string *d, std::string *, uint32_t *) { (*d)[500] ^= 0x10; }, PYX_OK,
                   PYX_E_WRONG_PASSWORD_OR_DAMAGED}),
    [](const auto &info) { return std::string(info.param.name); });

/* A reader that seeks and goes back still checks the code over every byte,
 * and still delivers the same bytes. */
TEST_F(HostileEntries, SeekingReaderAuthenticatesEverything) {
    for (const char *zip : {"aes.zip", "zc.zip"}) {
        SCOPED_TRACE(zip);
        ArchivePtr archive = openPath(scratch(zip));
        ASSERT_EQ(pyx_set_password(archive.get(), "pw", 2), PYX_OK);
        uint64_t index = 0;
        ASSERT_EQ(pyx_locate(archive.get(), "text.txt", 8, 0, &index), PYX_OK);
        const std::string whole = readEntry(archive.get(), index).bytes;
        ASSERT_EQ(whole, pyxtest::readFile(tree() / "text.txt"));
        pyx_reader *r = nullptr;
        ASSERT_EQ(pyx_reader_open(archive.get(), index, 0, &r), PYX_OK);
        char buf[5000];
        ASSERT_EQ(pyx_reader_seek(r, 200000), PYX_OK);
        ASSERT_EQ(pyx_read(r, buf, sizeof buf), static_cast<int64_t>(sizeof buf));
        EXPECT_EQ(std::string(buf, sizeof buf), whole.substr(200000, sizeof buf));
        ASSERT_EQ(pyx_reader_seek(r, 1000), PYX_OK);
        ASSERT_EQ(pyx_read(r, buf, sizeof buf), static_cast<int64_t>(sizeof buf));
        EXPECT_EQ(std::string(buf, sizeof buf), whole.substr(1000, sizeof buf));
        int64_t n = 0;
        while ((n = pyx_read(r, buf, sizeof buf)) > 0) {
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(pyx_reader_close(r), PYX_OK);
    }
}

/* Many threads open readers of the same AES entries at once: the key cache
 * is shared, and every reader gets the same bytes (run under
 * ThreadSanitizer by the tsan-threads preset). */
class CryptoThreads : public HostileEntries {};

TEST_F(CryptoThreads, ReadersShareTheKeyCache) {
    ArchivePtr archive = openPath(scratch("aes.zip"));
    ASSERT_EQ(pyx_set_password(archive.get(), "pw", 2), PYX_OK);
    const std::string want = pyxtest::readFile(tree() / "small.txt");
    uint64_t index = 0;
    ASSERT_EQ(pyx_locate(archive.get(), "small.txt", 9, 0, &index), PYX_OK);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 4; ++k) {
                const Outcome got = readEntry(archive.get(), index);
                good[t] += got.open == PYX_OK && got.last == 0 && got.bytes == want;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int g : good) {
        EXPECT_EQ(g, 4);
    }
}

/* Raw readers read any entry's stored bytes, encrypted ones too, with no
 * password. */
TEST_F(HostileEntries, RawReadersNeedNoPassword) {
    ArchivePtr archive = openPath(scratch("aes.zip"));
    pyx_entry e{};
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &e), PYX_OK);
    const Outcome got = readEntry(archive.get(), 0, nullptr, PYX_READER_RAW);
    EXPECT_EQ(got.open, PYX_OK);
    EXPECT_EQ(got.bytes.size(), e.compressed_size);
}

/* An archive whose central directory is encrypted (PKWARE strong
 * encryption: a version 2 ZIP64 end record, version needed 6.2) is not
 * "split": its encryption is what is not supported. */
TEST(CryptoCatalogue, EncryptedDirectoryIsUnsupportedEncryption) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("x", "data"));
    pyxtest::Built built = pyxtest::build(a);
    std::string &b = built.bytes;
    const uint64_t dirOffset = built.layout.directory;
    const uint64_t dirSize = built.layout.endRecord - dirOffset;
    // A ZIP64 end record of version 2 (its fixed part and the 28 bytes of
    // the encryption fields), then the locator, before the end record.
    std::string z64 = pyxtest::le32(0x06064b50);
    const auto le64 = [](uint64_t v) {
        return pyxtest::le32(uint32_t(v)) + pyxtest::le32(uint32_t(v >> 32));
    };
    z64 += le64(44 + 28) + pyxtest::le16(0x033E) + pyxtest::le16(62) + pyxtest::le32(0) +
           pyxtest::le32(0) + le64(1) + le64(1) + le64(dirSize) + le64(dirOffset);
    z64 += pyxtest::le16(0) + le64(dirSize) + le64(dirSize) + pyxtest::le16(0x6610) +
           pyxtest::le16(256) + pyxtest::le16(1) + pyxtest::le16(0) + pyxtest::le16(0);
    const uint64_t z64At = built.layout.endRecord;
    std::string locator =
        pyxtest::le32(0x07064b50) + pyxtest::le32(0) + le64(z64At) + pyxtest::le32(1);
    // The classic end record's values are masked, as the writer leaves them.
    std::string end = b.substr(built.layout.endRecord);
    end.replace(8, 4, std::string(4, '\xff'));
    end.replace(12, 8, std::string(8, '\xff'));
    b = b.substr(0, built.layout.endRecord) + z64 + locator + end;
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_memory(b.data(), b.size(), 0, &archive), PYX_E_UNSUPPORTED_ENCRYPTION);
    EXPECT_EQ(archive, nullptr);
}

/* The C++ layer: a password on the archive and per reader, the codes by
 * name, the entry's scheme. */
TEST_F(HostileEntries, CxxLayerPasswords) {
    pyx::Archive archive(scratch("aes.zip").string());
    const auto e = archive.find("small.txt");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->encrypted());
    EXPECT_EQ(e->encryption(), PYX_ENCRYPTION_WINZIP_AES);
    EXPECT_EQ(e->aes_key_bits(), 256u);
    const std::string want = pyxtest::readFile(tree() / "small.txt");
    try {
        archive.read(*e);
        ADD_FAILURE() << "read without a password";
    } catch (const pyx::Error &error) {
        EXPECT_EQ(error.code(), pyx::errc::encrypted);
    }
    std::error_code ec;
    archive.open_with_password(e->index(), "nope", 0, ec);
    EXPECT_EQ(ec, pyx::errc::wrong_password);
    // An empty view is the empty password, not "none".
    archive.open_with_password(e->index(), std::string_view(), 0, ec);
    EXPECT_EQ(ec, pyx::errc::wrong_password);
    archive.set_password("pw");
    EXPECT_EQ(archive.read(*e), want);
    archive.set_password(std::nullopt);
    pyx::Reader r = archive.open_with_password(e->index(), "pw");
    std::string got(want.size() + 1, '\0');
    got.resize(r.read(got.data(), got.size()));
    EXPECT_EQ(got, want);
    EXPECT_EQ(pyx::make_error_code(pyx::errc::authentication).message(),
              pyx_strerror(PYX_E_AUTHENTICATION));
}

/* Every code of this interface's encryption has words, and none of them
 * holds the password. */
TEST(CryptoWords, EveryCodeHasWords) {
    for (int code :
         {PYX_E_ENCRYPTED, PYX_E_WRONG_PASSWORD, PYX_E_AUTHENTICATION, PYX_E_UNSUPPORTED_ENCRYPTION,
          PYX_E_BAD_ENCRYPTION_HEADER, PYX_E_WRONG_PASSWORD_OR_DAMAGED}) {
        EXPECT_STRNE(pyx_strerror(code), "unknown error") << code;
    }
}

}  // namespace
