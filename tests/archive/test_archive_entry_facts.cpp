// test_archive_entry_facts.cpp -- what pyx_get_entry decides about an entry once, for
// every caller: its kind, its encryption, its MS-DOS attributes, its name as
// UTF-8 (the Unicode Path field used only when it is sound), and its local
// header as it stands.  Archives are built from bytes; each case is a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx.hpp"
#include "pyx_archive.h"
#include "support/fixture.h"

namespace {

using pyxtest::operator<<;

// An archive built from entries and opened from its bytes, kept alive here.
class Opened {
   public:
    // The archive is opened in the body because it needs the finished bytes_. gtest's ASSERT_
    // macros return from the function and cannot be used in a constructor, so a failed open is
    // recorded with EXPECT_ and the test carries on.
    explicit Opened(const pyxtest::Archive &archive) : bytes_(pyxtest::build(archive).bytes) {
        std::error_code ec;
        archive_ = pyx::Archive::open_memory(bytes_.data(), bytes_.size(), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    const pyx::Archive &archive() const { return archive_; }
    pyx::Entry entry(std::uint64_t index) const { return archive_[index]; }

   private:
    // Declared before archive_, so it is destroyed after it: the archive was opened on a pointer
    // into this string.
    std::string bytes_;
    pyx::Archive archive_;
};

// Wraps one entry as a whole archive, which makes its index 0 in the tests below.
pyxtest::Archive one(const pyxtest::Entry &entry) {
    pyxtest::Archive a;
    a.entries.push_back(entry);
    return a;
}

// ---- Kind -------------------------------------------------------------------------

struct KindRow {
    const char *name;
    std::string entryName;
    uint32_t versionMadeBy;
    uint32_t externalAttributes;
    int kind;
};

// Checks kind() together with the two yes-or-no questions built on it, so that they cannot drift
// apart.
class EntryKind : public testing::TestWithParam<KindRow> {};

TEST_P(EntryKind, IsOneAnswerForEveryCaller) {
    pyxtest::Entry e = pyxtest::entry(GetParam().entryName, "");
    e.versionMadeBy = GetParam().versionMadeBy;
    e.externalAttributes = GetParam().externalAttributes;
    const Opened opened(one(e));
    const pyx::Entry entry = opened.entry(0);
    EXPECT_EQ(entry.kind(), GetParam().kind);
    // Each question must be true for exactly its own kind; for a file or a special entry both are
    // false.
    EXPECT_EQ(entry.is_directory(), GetParam().kind == PYX_KIND_DIRECTORY);
    EXPECT_EQ(entry.is_symlink(), GetParam().kind == PYX_KIND_SYMLINK);
}

// A Unix mode is shifted into the upper half, leaving the low byte zero: 0120777u << 16 is
// 0xA1FF0000. A mode without type bits, such as 0000644, counts as a plain file. In the other rows
// 0x10 is the MS-DOS directory bit, honoured for hosts 14 and 6 but not for host 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryKind,
    testing::Values(
        // A link mode on a name ending in '/': a directory, for list and extract alike.
        KindRow{"LinkModeOnASlashNameIsADirectory", "x/", 0x031E, 0120777u << 16,
                PYX_KIND_DIRECTORY},
        KindRow{"Fifo", "p", 0x031E, 0010644u << 16, PYX_KIND_SPECIAL},
        KindRow{"CharacterDevice", "c", 0x031E, 0020644u << 16, PYX_KIND_SPECIAL},
        KindRow{"Socket", "s", 0x031E, 0140755u << 16, PYX_KIND_SPECIAL},
        KindRow{"UnixFileWithoutAType", "f", 0x031E, 0000644u << 16, PYX_KIND_FILE},
        KindRow{"VfatDirectoryAttribute", "d", 0x0E14, 0x10, PYX_KIND_DIRECTORY},
        KindRow{"Os2DirectoryAttribute", "d", 0x0614, 0x10, PYX_KIND_DIRECTORY},
        // Another host's low byte means nothing.
        KindRow{"AmigaLowByteIsNoAttribute", "f", 0x0114, 0x10, PYX_KIND_FILE}),
    [](const testing::TestParamInfo<KindRow> &info) { return std::string(info.param.name); });

// The high bytes 0, 6, 10 and 14 name hosts whose low attribute byte is MS-DOS attributes; 3 is
// Unix.
TEST(EntryFacts, DosAttributesComeOnlyFromHostsThatKeepThem) {
    for (const auto &[madeBy, expected] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x0014, 0x21}, {0x0614, 0x21}, {0x0A14, 0x21}, {0x0E14, 0x21}, {0x031E, 0}}) {
        pyxtest::Entry e = pyxtest::entry("f.txt", "x");
        e.versionMadeBy = madeBy;
        // Both halves are filled for every host: a read-only regular file above, read-only (0x01)
        // plus archive (0x20) below. Under 0x031E the answer is 0 although the low byte is set, so
        // the host decides and not the value.
        e.externalAttributes = (0100444u << 16) | 0x21;
        const Opened opened(one(e));
        EXPECT_EQ(opened.entry(0).dos_attributes(), expected) << std::hex << madeBy;
    }
}

// ---- Encryption -------------------------------------------------------------------

struct EncryptionRow {
    const char *name;
    uint32_t flags;
    uint32_t method;
    std::string extra;  // central and local
    int encryption;
    // 0 when the entry is not AES, and also when it is AES but its strength is unknown or its
    // field is absent.
    uint32_t keyBits;
    int open;  // pyx_reader_open's answer without a password
};

// Holds the facts about an entry against what opening it really answers, so a listing and an
// extraction agree.
class EntryEncryption : public testing::TestWithParam<EncryptionRow> {};

// WinZip AES's field: version 2, vendor "AE", strength, the real method.
std::string aesField(unsigned strength) {
    // The size 7 counts what follows it: 2 for the version, 2 for "AE", 1 for the strength and 2
    // for the method. Strengths 1, 2 and 3 give keys of 128, 192 and 256 bits. The entry's own
    // method is then 99, and the real one (8, Deflate) is found only here.
    return pyxtest::le16(0x9901) + pyxtest::le16(7) + pyxtest::le16(2) + "AE" +
           std::string(1, static_cast<char>(strength)) + pyxtest::le16(8);
}

TEST_P(EntryEncryption, IsWhatTheReaderAsksAPasswordFor) {
    pyxtest::Entry e = pyxtest::entry("secret.txt", "");
    e.data = std::string(16, '\x5a');  // what the cipher left, never decoded
    e.method = GetParam().method;
    e.flags = GetParam().flags;
    // The same field goes into both headers, so the central and local records do not disagree
    // about the encryption.
    e.centralExtra = e.localExtra = GetParam().extra;
    const Opened opened(one(e));
    const pyx::Entry entry = opened.entry(0);
    EXPECT_EQ(entry.encryption(), GetParam().encryption);
    EXPECT_EQ(entry.aes_key_bits(), GetParam().keyBits);
    EXPECT_EQ(entry.encrypted(), GetParam().encryption != PYX_ENCRYPTION_NONE);
    pyx_reader *reader = nullptr;
    const int rc = pyx_reader_open(opened.archive().get(), 0, 0, &reader);
    // Closed before the result is checked, whichever way the open went. Only the Plain row is
    // expected to yield a reader; in the refused rows the pointer starts out null, which closing
    // accepts.
    pyx_reader_close(reader);
    EXPECT_EQ(rc, GetParam().open) << pyx_strerror(rc);
}

// Flag bit 0 marks an encrypted entry and bit 6 strong encryption, so 0x41 has both and 0x40 only
// the second; bit 6 alone is enough to be refused. For AES the field is judged before a password
// is asked for: strength 7 gives PYX_E_BAD_ENCRYPTION_HEADER, not PYX_E_ENCRYPTED.
INSTANTIATE_TEST_SUITE_P(
    Rows, EntryEncryption,
    testing::Values(EncryptionRow{"ZipCrypto", 0x1, 0, "", PYX_ENCRYPTION_ZIPCRYPTO, 0,
                                  PYX_E_ENCRYPTED},
                    // PKWARE strong encryption is not read, password or not.
                    EncryptionRow{"StrongEncryption", 0x41, 8, "", PYX_ENCRYPTION_STRONG, 0,
                                  PYX_E_UNSUPPORTED_ENCRYPTION},
                    EncryptionRow{"StrongBitAlone", 0x40, 8, "", PYX_ENCRYPTION_STRONG, 0,
                                  PYX_E_UNSUPPORTED_ENCRYPTION},
                    EncryptionRow{"Aes128", 0x1, 99, aesField(1), PYX_ENCRYPTION_WINZIP_AES, 128,
                                  PYX_E_ENCRYPTED},
                    EncryptionRow{"Aes192", 0x1, 99, aesField(2), PYX_ENCRYPTION_WINZIP_AES, 192,
                                  PYX_E_ENCRYPTED},
                    EncryptionRow{"Aes256", 0x1, 99, aesField(3), PYX_ENCRYPTION_WINZIP_AES, 256,
                                  PYX_E_ENCRYPTED},
                    // Still AES, but no key length the format has: its field is damaged.
                    EncryptionRow{"AesUnknownStrength", 0x1, 99, aesField(7),
                                  PYX_ENCRYPTION_WINZIP_AES, 0, PYX_E_BAD_ENCRYPTION_HEADER},
                    // Method 99 without flag bit 0 is still AES; without its field, damaged.
                    EncryptionRow{"AesWithoutTheFlag", 0x0, 99, "", PYX_ENCRYPTION_WINZIP_AES, 0,
                                  PYX_E_BAD_ENCRYPTION_HEADER},
                    EncryptionRow{"Plain", 0x0, 0, "", PYX_ENCRYPTION_NONE, 0, PYX_OK}),
    [](const testing::TestParamInfo<EncryptionRow> &info) { return std::string(info.param.name); });

// ---- Names as UTF-8 ---------------------------------------------------------------

// A Unicode Path field for stored name `stored` that holds `name`.
std::string unicodePath(const std::string &stored, const std::string &name) {
    // The size counts a version byte and a four-byte CRC ahead of the name, hence the 5: a name of
    // 9 bytes gives 14. The CRC is taken over the stored name, not the new one, and ties the field
    // to the name it replaces.
    return pyxtest::le16(0x7075) + pyxtest::le16(static_cast<uint32_t>(5 + name.size())) + '\x01' +
           pyxtest::le32(pyxtest::crc32Of(stored)) + name;
}

struct UnicodeRow {
    const char *name;
    std::string field;  // the field's name bytes
    std::string utf8;   // what pyx_get_name_utf8 gives
};

// The stored name is "safe.txt" in each row, so that answer means the field was turned down, or
// held the same name.
class UnicodePathField : public testing::TestWithParam<UnicodeRow> {};

TEST_P(UnicodePathField, IsUsedOnlyWhenItIsSoundUtf8) {
    pyxtest::Entry e = pyxtest::entry("safe.txt", "x");
    // The CRC matches in every row, which leaves the bytes of the field's name as the only ground
    // for refusing it.
    e.centralExtra = unicodePath("safe.txt", GetParam().field);
    const Opened opened(one(e));
    const pyx::Entry entry = opened.entry(0);
    EXPECT_EQ(entry.name_utf8(), GetParam().utf8);
    // The flag compares the outcome with the stored bytes: it is set after a refused field and
    // also for SameAsStored, where the field was sound but changed nothing.
    EXPECT_EQ(entry.raw().name_utf8_as_stored != 0, GetParam().utf8 == "safe.txt");
}

// The explicit length 12 keeps the bytes after the zero, which a plain literal would drop.
// "\xc0\xae" is an overlong form of '.', so accepting it would turn the name into "../e.txt".
// "\xed\xa0\x80" encodes the surrogate U+D800, "\xf4\x90\x80\x80" encodes U+110000, one past the
// last code point, and "\xc3" at the end lacks its second byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnicodePathField,
    testing::Values(UnicodeRow{"Accented", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
                    UnicodeRow{"SameAsStored", "safe.txt", "safe.txt"},
                    UnicodeRow{"ZeroByte", std::string("nul\0tail.txt", 12), "safe.txt"},
                    UnicodeRow{"InvalidBytes", "bad\xff\xfe.txt", "safe.txt"},
                    UnicodeRow{"OverlongDots", "\xc0\xae\xc0\xae/e.txt", "safe.txt"},
                    UnicodeRow{"Surrogate", "\xed\xa0\x80.txt", "safe.txt"},
                    UnicodeRow{"PastU10FFFF", "\xf4\x90\x80\x80.txt", "safe.txt"},
                    UnicodeRow{"CutSequence", "end\xc3", "safe.txt"}),
    [](const testing::TestParamInfo<UnicodeRow> &info) { return std::string(info.param.name); });

TEST(EntryFacts, NameAsStoredMarksExactlyTheNamesPassedThrough) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("plain.txt", "x"));
    // 0x82 is U+00E9 in code page 437, so the UTF-8 name is one byte longer than the stored one.
    a.entries.push_back(pyxtest::entry("caf\x82.txt", "x"));  // code page 437
    a.entries.push_back(pyxtest::entry("bad\xff.txt", "x"));
    a.entries.back().flags = 0x800;  // flagged: passed through, even when not UTF-8
    const Opened opened(a);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const pyx::Entry entry = opened.entry(i);
        EXPECT_EQ(entry.raw().name_utf8_as_stored != 0, entry.name_utf8() == entry.name()) << i;
    }
    // The comparison in the loop would also hold if every name were passed through; this pins down
    // the one that must be converted.
    EXPECT_EQ(opened.entry(1).raw().name_utf8_as_stored, 0);
}

// ---- The local header -------------------------------------------------------------

TEST(EntryFacts, LocalHeaderIsReadAsItStands) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("central.txt", "data", 8));
    // Only the local header gets this name. The central one stays "central.txt", so the two
    // records can be told apart in the result.
    a.entries.back().local.name = "other-name.txt";
    a.entries.back().localExtra = std::string(6, '\0');
    a.entries.push_back(pyxtest::entry("bad.txt", "data"));
    // Spoils the local signature alone. The central directory is intact, so the archive still
    // opens and the damage shows only when this header is read.
    a.entries.back().local.signature = 0x12345678;
    const pyxtest::Built built = pyxtest::build(a);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_memory(built.bytes.data(), built.bytes.size(), 0, &archive), PYX_OK);

    pyx_local_header header{};
    unsigned char name[32] = {};
    // With room for 5 bytes the call fills all five and adds no terminator, while name_length
    // still reports the full 14. The sixth byte compared below is zero because the buffer was
    // cleared beforehand.
    ASSERT_EQ(pyx_get_local_header(archive, 0, &header, name, 5), PYX_OK);
    EXPECT_EQ(header.offset, built.layout.localHeader[0]);
    EXPECT_EQ(header.name_length, 14u);
    EXPECT_EQ(header.extra_length, 6u);
    EXPECT_EQ(header.method, 8u);
    EXPECT_EQ(header.crc32, pyxtest::crc32Of("data"));
    EXPECT_EQ(header.uncompressed_size, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name), 6), std::string("other\0", 6));
    // A null buffer is fine when its capacity is 0, for callers who want only the header; with
    // capacity 1, further down, it is refused.
    EXPECT_EQ(pyx_get_local_header(archive, 0, &header, nullptr, 0), PYX_OK);

    EXPECT_EQ(pyx_get_local_header(archive, 1, &header, name, sizeof name), PYX_E_BAD_LOCAL_HEADER);
    EXPECT_EQ(pyx_get_local_header(archive, 2, &header, name, sizeof name), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_get_local_header(archive, 0, nullptr, name, sizeof name), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_get_local_header(archive, 0, &header, nullptr, 1), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_get_local_header(nullptr, 0, &header, name, sizeof name), PYX_E_INVALID_ARGUMENT);
    // This test holds a plain C handle, so it closes the archive itself, while the bytes in built
    // still exist.
    pyx_close(archive);
}

TEST(EntryFacts, LocalNameComesThroughTheCxxLayer) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("dir/file.txt", "x"));
    // The local name must come back with its backslash, as recorded and not turned into the
    // central name's '/'.
    a.entries.back().local.name = "dir\\file.txt";
    a.entries.push_back(pyxtest::entry("gone.txt", "x"));
    a.entries.back().local.signature = 0;
    const Opened opened(a);
    EXPECT_EQ(opened.entry(0).local_name(), std::optional<std::string>("dir\\file.txt"));
    // A header that cannot be read gives an empty optional, not an exception or an empty string.
    EXPECT_EQ(opened.entry(1).local_name(), std::nullopt);
}

}  // namespace
