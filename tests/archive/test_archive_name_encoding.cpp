/* test_archive_name_encoding.cpp -- names made on MS-DOS and Windows as
 * paths (pyx_get_path_utf8: '\' between directories), and names and
 * comments in another code page (pyx_set_name_encoding), on one archive read
 * from many threads while its encoding changes. */
#include "archive_api.h"

#include "pyx.hpp"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace apitest;

// Host numbers as they stand in the high byte of versionMadeBy.
constexpr uint32_t kMsDos = 0, kOs2 = 6, kUnix = 3, kNtfs = 10, kVfat = 14;
constexpr uint32_t kUtf8 = 0x800; /* general purpose flag bit 11 */

// The low byte 20 is version 2.0 and the host goes above it: kNtfs gives 10 << 8 | 20, or 0x0A14.
// The host matters here because it decides whether '\' separates directories.
pyxtest::Entry named(std::string name, uint32_t host, uint32_t flags = 0) {
    pyxtest::Entry e = pyxtest::entry(std::move(name), "x");
    e.versionMadeBy = host << 8 | 20;
    e.flags = flags;
    return e;
}

std::string bytesOf(const pyxtest::Archive &a) { return pyxtest::build(a).bytes; }

/* Text with snprintf's rule, asked for its length first. */
std::string textOf(int (*get)(const pyx_archive *, uint64_t, char *, size_t, size_t *),
                   const pyx_archive *archive, uint64_t index) {
    // A null buffer of size 0 asks for the length alone. That length leaves out the terminator, so
    // one byte more is allocated and cut off again at the end. The two calls must see the same
    // encoding, or the second text may not fit the first length.
    size_t length = 0;
    EXPECT_EQ(get(archive, index, nullptr, 0, &length), PYX_OK);
    std::string out(length + 1, '\0');
    EXPECT_EQ(get(archive, index, &out[0], out.size(), &length), PYX_OK);
    out.resize(length);
    return out;
}

/* ---- Paths --------------------------------------------------------------------------- */

struct PathRow {
    const char *name;
    std::string stored;
    uint32_t host;
    uint32_t flags;
    // Set before anything is read, since it decides which bytes are characters and so which '\' is
    // a separator.
    const char *encoding; /* null: code page 437 */
    std::string path;     /* pyx_get_path_utf8 */
    // The same name with its backslashes kept; only the path form turns them into '/'.
    std::string shown;    /* pyx_get_name_utf8 */
    int kind;
};

class Paths : public testing::TestWithParam<PathRow> {};

TEST_P(Paths, ReadBackslashAsASeparatorOnlyWhereWindowsWroteIt) {
    const PathRow &row = GetParam();
    pyxtest::Archive a;
    a.entries.push_back(named(row.stored, row.host, row.flags));
    // No directory bit and no Unix mode, so the kind can come only from how the name ends.
    a.entries.back().externalAttributes = 0;
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    if (row.encoding != nullptr) {
        ASSERT_EQ(pyx_set_name_encoding(archive.get(), row.encoding), PYX_OK);
    }
    EXPECT_EQ(textOf(pyx_get_path_utf8, archive.get(), 0), row.path);
    EXPECT_EQ(textOf(pyx_get_name_utf8, archive.get(), 0), row.shown);
    pyx_entry entry{};
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    // The kind follows the path form: "Docs\" from MS-DOS is a directory because its path ends in
    // '/', while "odd\" from Unix stays a file.
    EXPECT_EQ(entry.kind, row.kind);
}

// Only separators are rewritten: the Vfat row's ".." is passed on as "../up" and not resolved.
// With CP932 set, 0x95 0x5C is one character, so in ShiftJisRead just the first '\' becomes '/'.
// In the last row 0x81 0x5C would pair up in Shift-JIS too, but 0xFF does not belong to it, so the
// name is taken as code page 437 and split.
INSTANTIATE_TEST_SUITE_P(
    Rows, Paths,
    testing::Values(
        PathRow{"MsDos", "Docs\\Report 2024.txt", kMsDos, 0, nullptr, "Docs/Report 2024.txt",
                "Docs\\Report 2024.txt", PYX_KIND_FILE},
        PathRow{"Os2", "a\\b", kOs2, 0, nullptr, "a/b", "a\\b", PYX_KIND_FILE},
        PathRow{"Ntfs", "a\\b\\c", kNtfs, 0, nullptr, "a/b/c", "a\\b\\c", PYX_KIND_FILE},
        PathRow{"Vfat", "..\\up", kVfat, 0, nullptr, "../up", "..\\up", PYX_KIND_FILE},
        PathRow{"UnixKeepsIt", "a\\b", kUnix, 0, nullptr, "a\\b", "a\\b", PYX_KIND_FILE},
        PathRow{"FlaggedUtf8", "d\\\xC3\xA9", kNtfs, kUtf8, nullptr, "d/\xC3\xA9", "d\\\xC3\xA9",
                PYX_KIND_FILE},
        PathRow{"DirectoryByBackslash", "Docs\\", kMsDos, 0, nullptr, "Docs/", "Docs\\",
                PYX_KIND_DIRECTORY},
        PathRow{"UnixFileEndingInBackslash", "odd\\", kUnix, 0, nullptr, "odd\\", "odd\\",
                PYX_KIND_FILE},
        /* 0x95 0x5C is one Shift-JIS character: read as code page 437 the
         * name keeps its bytes ("\xC3\xB2" is U+00F2, code page 437's 0x95). */
        PathRow{"ShiftJisKeepsItsBytes", "\x95\x5C.txt", kMsDos, 0, nullptr, "\xC3\xB2\\.txt",
                "\xC3\xB2\\.txt", PYX_KIND_FILE},
        PathRow{"ShiftJisRead", "dir\\\x95\x5C.txt", kMsDos, 0, "CP932", "dir/\xE8\xA1\xA8.txt",
                "dir\\\xE8\xA1\xA8.txt", PYX_KIND_FILE},
        /* Code page 437 bytes that are no Shift-JIS: '\' is a separator. */
        PathRow{"Cp437NotShiftJis", "\x81\\\xFF", kMsDos, 0, nullptr, "\xC3\xBC/\xC2\xA0",
                "\xC3\xBC\\\xC2\xA0", PYX_KIND_FILE}),
    [](const auto &info) { return std::string(info.param.name); });

// The stored "ab\cd" needs 5 bytes and the buffer holds 4: three characters and the terminator
// fit, and the length still reports 5, which is how a caller learns that the text was cut.
TEST(Paths, FollowSnprintfsRule) {
    pyxtest::Archive a;
    a.entries.push_back(named("ab\\cd", kMsDos));
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    // Filled with '?' so that the terminator found later must have been written by the call.
    char buffer[4] = {'?', '?', '?', '?'};
    size_t length = 0;
    EXPECT_EQ(pyx_get_path_utf8(archive.get(), 0, buffer, sizeof buffer, &length), PYX_OK);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(buffer, "ab/");
    EXPECT_EQ(pyx_get_path_utf8(archive.get(), 1, buffer, sizeof buffer, &length),
              PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_get_path_utf8(nullptr, 0, buffer, sizeof buffer, &length),
              PYX_E_INVALID_ARGUMENT);
    // A null buffer is accepted only with capacity 0, the form textOf uses to ask for a length.
    EXPECT_EQ(pyx_get_path_utf8(archive.get(), 0, nullptr, 1, &length), PYX_E_INVALID_ARGUMENT);
}

/* ---- Encodings ------------------------------------------------------------------------- */

struct EncodingRow {
    const char *name;
    const char *encoding;
    std::string stored;
    uint32_t flags;
    // When set, the field's CRC matches the stored name, so the field is valid and competes with
    // the chosen encoding.
    std::string unicodePath; /* a 0x7075 field's name, when not empty */
    std::string shown;
};

// "up" is the field number: 0x75 and 0x70 in little-endian order make 0x7075. The data is a
// version byte, the CRC of the stored name and the UTF-8 name, so "ok" gives a size of 7.
std::string unicodePathField(const std::string &stored, const std::string &utf8) {
    const std::string data = "\x01" + pyxtest::le32(pyxtest::crc32Of(stored)) + utf8;
    return "up" + pyxtest::le16(static_cast<uint32_t>(data.size())) + data;
}

class Encodings : public testing::TestWithParam<EncodingRow> {};

TEST_P(Encodings, ReadNamesAndCommentsNotMarkedUtf8) {
    const EncodingRow &row = GetParam();
    pyxtest::Archive a;
    a.entries.push_back(named(row.stored, kMsDos, row.flags));
    // Name and comment hold the same bytes, so one expected text serves for both.
    a.entries.back().comment = row.stored;
    if (!row.unicodePath.empty()) {
        a.entries.back().centralExtra = unicodePathField(row.stored, row.unicodePath);
    }
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    // Kept to show later that going back to the default restores the earlier text, with nothing
    // left over from the other encoding.
    const std::string before = textOf(pyx_get_name_utf8, archive.get(), 0);
    ASSERT_EQ(pyx_set_name_encoding(archive.get(), row.encoding), PYX_OK);
    EXPECT_EQ(textOf(pyx_get_name_utf8, archive.get(), 0), row.shown);
    // No stored name in these rows contains '\', so the path and the name are equal although the
    // host is MS-DOS.
    EXPECT_EQ(textOf(pyx_get_path_utf8, archive.get(), 0), row.shown);
    // A Unicode Path field speaks for the name alone. The comment would still be read in the
    // chosen encoding and would not match the expected name.
    if (row.unicodePath.empty()) {
        EXPECT_EQ(textOf(pyx_get_comment_utf8, archive.get(), 0), row.shown);
    }
    /* Back to code page 437, and the stored bytes still find the entry. */
    ASSERT_EQ(pyx_set_name_encoding(archive.get(), nullptr), PYX_OK);
    EXPECT_EQ(textOf(pyx_get_name_utf8, archive.get(), 0), before);
    // A value no lookup here can give, so the 0 checked below must have been written by
    // pyx_locate.
    uint64_t index = 9;
    EXPECT_EQ(pyx_locate(archive.get(), row.stored.data(), row.stored.size(), 0, &index), PYX_OK);
    EXPECT_EQ(index, 0u);
}

// The first two rows store one word in different bytes and must give the same UTF-8. 0xFD has no
// meaning in CP932, and 0x93 at the end is a lead byte without its second. The literals are split
// because "\xFD" followed by 'b' would be read as one longer escape. A flagged name ignores the
// encoding, and a valid Unicode Path field goes before it.
INSTANTIATE_TEST_SUITE_P(
    Rows, Encodings,
    testing::Values(
        EncodingRow{"Cp866", "CP866", "\x8F\xE0\xA8\xA2\xA5\xE2", 0, "",
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        EncodingRow{"Koi8r", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", 0, "",
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        EncodingRow{"Cp936", "CP936", "\xD6\xD0\xCE\xC4", 0, "", "\xE4\xB8\xAD\xE6\x96\x87"},
        EncodingRow{"Cp932", "CP932", "\x93\xFA\x96\x7B", 0, "", "\xE6\x97\xA5\xE6\x9C\xAC"},
        /* A byte the code page does not map, and one cut short, become U+FFFD. */
        EncodingRow{"UnmappedByte", "CP932",
                    "a\xFD"
                    "b\x93",
                    0, "",
                    "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"},
        EncodingRow{"FlaggedUtf8Stays", "CP866", "caf\xC3\xA9", kUtf8, "", "caf\xC3\xA9"},
        EncodingRow{"UnicodePathFirst", "CP866", "\x8F\xE0", 0, "ok", "ok"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Encodings, AnUnknownOneIsRefusedAndChangesNothing) {
    pyxtest::Archive a;
    a.entries.push_back(named("\x8F.txt", kMsDos));
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    // A working encoding is set first, so the refused call has something to disturb. The name
    // below must still be read as CP866, where 0x8F is U+041F.
    ASSERT_EQ(pyx_set_name_encoding(archive.get(), "CP866"), PYX_OK);
    EXPECT_EQ(pyx_set_name_encoding(archive.get(), "NO-SUCH-CODE-PAGE"), PYX_E_UNKNOWN_ENCODING);
    EXPECT_EQ(textOf(pyx_get_name_utf8, archive.get(), 0), "\xD0\x9F.txt");
    EXPECT_EQ(pyx_name_encoding_known("NO-SUCH-CODE-PAGE"), PYX_E_UNKNOWN_ENCODING);
    EXPECT_EQ(pyx_name_encoding_known("KOI8-R"), PYX_OK);
    // Null is no name to look up here, whereas pyx_set_name_encoding takes null as the way back to
    // code page 437.
    EXPECT_EQ(pyx_name_encoding_known(nullptr), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_set_name_encoding(nullptr, "CP866"), PYX_E_INVALID_ARGUMENT);
    EXPECT_STRNE(pyx_strerror(PYX_E_UNKNOWN_ENCODING), "unknown error");

    pyx::Archive owned = pyx::Archive::from_memory(bytesOf(a));
    std::error_code ec;
    // The C++ call has two forms: with an error_code it reports the refusal there, and without one
    // it throws.
    owned.set_name_encoding("NO-SUCH-CODE-PAGE", ec);
    EXPECT_EQ(ec, pyx::errc::unknown_encoding);
    EXPECT_THROW(owned.set_name_encoding("NO-SUCH-CODE-PAGE"), pyx::Error);
    owned.set_name_encoding("CP866");
    EXPECT_EQ(owned[0].name_utf8(), "\xD0\x9F.txt");
    EXPECT_FALSE(pyx::Archive::name_encoding_known("NO-SUCH-CODE-PAGE"));
}

TEST(Encodings, ReachTheArchiveComment) {
    pyxtest::Archive a;
    a.entries.push_back(named("a.txt", kMsDos));
    a.end.comment = "\x8F\xE0";
    pyx::Archive archive = pyx::Archive::from_memory(bytesOf(a));
    // Without an encoding the archive comment keeps its raw bytes, unlike entry names, which are
    // then read as code page 437.
    EXPECT_EQ(archive.comment_utf8(), "\x8F\xE0"); /* no encoding: as stored */
    archive.set_name_encoding("CP866");
    EXPECT_EQ(archive.comment_utf8(), "\xD0\x9F\xD1\x80");
    EXPECT_EQ(archive[0].comment_utf8(), "");
}

/* In Shift_JIS 0x5C is the yen sign: an ASCII name is no longer given as
 * stored, and the entry facts say so. */
TEST(Encodings, SayWhenAsciiNamesAreNotAsStored) {
    pyxtest::Archive a;
    // A Unix host keeps '\' an ordinary character, so the change seen below comes from the
    // encoding and not from path handling.
    a.entries.push_back(named("a\\b", kUnix));
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    pyx_entry entry{};
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.name_utf8_as_stored, 1);
    ASSERT_EQ(pyx_set_name_encoding(archive.get(), "SHIFT_JIS"), PYX_OK);
    // The facts are asked for again because pyx_get_entry fills them in for the encoding in force
    // at the call; the copy made earlier does not follow the change.
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    EXPECT_EQ(entry.name_utf8_as_stored, 0);
    // Split in two because "\xA5" followed by 'b' would be read as one longer escape.
    EXPECT_EQ(textOf(pyx_get_name_utf8, archive.get(), 0),
              "a\xC2\xA5"
              "b");
    ASSERT_EQ(pyx_set_name_encoding(archive.get(), "CP866"), PYX_OK);
    ASSERT_EQ(pyx_get_entry(archive.get(), 0, &entry), PYX_OK);
    // In CP866 0x5C is a backslash again, so the flag returns to 1: it depends on the current
    // encoding and not on whether one was ever set.
    EXPECT_EQ(entry.name_utf8_as_stored, 1);
}

/* Threads read names while another changes the encoding: each name comes
 * out whole in one encoding or the other (ThreadSanitizer checks the rest). */
TEST(Threads, NameEncodingChangesSafelyWhileNamesAreRead) {
    pyxtest::Archive a;
    // All entries hold the same six bytes, so a reader can check any of them against the same few
    // texts.
    for (int i = 0; i < 64; ++i) {
        a.entries.push_back(named("\x8F\xE0\xA8\xA2\xA5\xE2", kMsDos));
    }
    MemoryArchive archive = openBytes(bytesOf(a));
    ASSERT_TRUE(archive);
    const std::string cp866 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // The same bytes read as KOI8-R. Its length is 16 bytes against 12 for CP866, so text and
    // length taken from different encodings would show.
    const std::string koi8 = "\xE2\x96\x90\xD0\xAE\xE2\x95\x97\xE2\x95\x92\xE2\x95\x94\xD0\x91";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // Larger than the longest of the three readings, so one call is enough. textOf would
            // ask twice, and the encoding could change in between.
            char buffer[64];
            while (!stop.load()) {
                for (uint64_t i = 0; i < 64; ++i) {
                    size_t length = 0;
                    pyx_get_name_utf8(archive.get(), i, buffer, sizeof buffer, &length);
                    const std::string name(buffer, length);
                    // The third accepted text is the code page 437 reading, current before the
                    // first change and whenever null is set.
                    if (name != cp866 && name != koi8 &&
                        name != "\xC3\x85\xCE\xB1\xC2\xBF\xC3\xB3\xC3\x91\xCE\x93") {
                        // Counted in an atomic and checked once after the join, so the readers
                        // share no other result.
                        bad.fetch_add(1);
                    }
                    // Its result is not looked at: the call is there to read the entry's facts,
                    // which depend on the encoding, while another thread changes it.
                    pyx_entry entry{};
                    pyx_get_entry(archive.get(), i, &entry);
                }
            }
        });
    }
    const char *encodings[] = {"CP866", "KOI8-R", nullptr};
    for (int round = 0; round < 300; ++round) {
        // The 300 rounds go through the three settings in turn, 100 times each, while the readers
        // run.
        EXPECT_EQ(pyx_set_name_encoding(archive.get(), encodings[round % 3]), PYX_OK);
    }
    // Ends the readers' loops. They hold the archive, the flag and the counter by reference, so
    // all must be joined before those go out of scope and before the count is final.
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
