// test_tool_list.cpp -- the pyx tool: pyx list: the table, --json, -v and -h,
// and many entries in bounded memory.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- list -------------------------------------------------------------------------------

TEST_F(Tool, ListShowsEachEntryTheCommentAndTotals) {
    // The sizes are picked so that the total can be told from any single row: 0 for the directory,
    // 1000 and 6 make 1006. The directory entry counts too, hence three entries in the summary.
    pyxtest::Archive a;
    a.entries.push_back(file("docs/", "", 0));
    a.entries.push_back(file("docs/readme.txt", std::string(1000, 'a')));
    a.entries.push_back(file("hello.txt", "hello\n", 0));
    // The CR LF in the archive comment must end a line, not reach the output: each part is
    // expected on a line with its own "Comment: " label.
    a.end.comment = "first line\r\nsecond line";
    const std::string path = write(a);

    const Outcome r = pyx({"list", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const uint32_t crc = pyxtest::crc32Of(std::string(1000, 'a'));
    // The compressed size depends on the deflate library, so it is measured here instead of
    // written into the expected row. The 99% can stay literal, since 1000 equal bytes shrink to
    // very few.
    const uint32_t size = static_cast<uint32_t>(pyxtest::deflateRaw(std::string(1000, 'a')).size());
    char line[200];
    std::snprintf(
        line, sizeof line,
        "      1000  %10u  Deflate      99%%  2025-04-14T13:17:30  %08x  docs/readme.txt\n", size,
        crc);
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    EXPECT_NE(r.out.find("         6           6  Stored        0%  2025-04-14T13:17:30  "
                         "363a3020  hello.txt\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Comment: first line\nComment: second line\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 entries\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      1006"), std::string::npos) << r.out;  // the total size
}

// One listing row per case: the columns' widths hold for every field,
// whatever its length, and the name is shown as the library gives it in
// UTF-8, escaped.
struct ListRowCase {
    // Also serves as the suffix of the test's name, so it must be unique among the rows and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char *name;
    pyxtest::Entry entry;
    std::vector<std::string> options;  // before the archive
    std::string row;                   // the whole line, newline included
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a row
// would be printed as the raw bytes of the struct.
void PrintTo(const ListRowCase &row, std::ostream *os) { *os << row.name; }

class ToolListRow : public Tool, public ::testing::WithParamInterface<ListRowCase> {};

TEST_P(ToolListRow, IsLaidOutAsEver) {
    pyxtest::Archive a;
    a.entries.push_back(GetParam().entry);
    const std::string path = write(a);
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back(path);
    const Outcome r = pyx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline in front ties the row to the start of a line. Without it, a first column that
    // grew wider would still match, as the expected text would be found further in.
    EXPECT_NE(r.out.find("\n" + GetParam().row), std::string::npos) << GetParam().row << "in\n"
                                                                    << r.out;
}

// This and the two helpers below take the entry by value and return the changed copy, so that a
// row of the table can be built in a single expression.
pyxtest::Entry withFlags(pyxtest::Entry e, uint32_t flags) {
    e.flags = flags;
    return e;
}

pyxtest::Entry withTime(pyxtest::Entry e, uint32_t dos) {
    e.dosDateTime = dos;
    return e;
}

pyxtest::Entry withExtra(pyxtest::Entry e, std::string extra) {
    // Only the extra field of the central directory is set here; the entry's other fields stay as
    // they came.
    e.centralExtra = std::move(extra);
    return e;
}

// A Unicode Path field (0x7075, version 1) for a stored name.
std::string unicodePath(const std::string &stored, const std::string &utf8) {
    // The data is one version byte, the CRC-32 of the stored name, then the UTF-8 name. The CRC
    // ties the field to the name it was made for, so a reader can tell when the entry was renamed
    // without updating it.
    std::string data = "\x01";
    const uint32_t crc = pyxtest::crc32Of(stored);
    // Lowest byte first, as ZIP stores numbers: a CRC of 0x11223344 is appended as 44 33 22 11.
    for (int k = 0; k < 4; ++k) {
        data += static_cast<char>((crc >> (8 * k)) & 0xFF);
    }
    data += utf8;
    std::string field = "\x75\x70";
    // The length counts the data without the four header bytes. For "caf\xc3\xa9.txt", 9 bytes
    // long, it is 1 + 4 + 9 = 14, stored as 0E 00. Two bytes hold it, so the data must stay below
    // 65536 bytes.
    field += static_cast<char>(data.size() & 0xFF);
    field += static_cast<char>(data.size() >> 8);
    return field + data;
}

// Method names are padded to 9 characters and the ratio to 5, so "method 1234", 11 long, pushes
// the rest of its row two to the right instead of being cut. One byte that deflates to three gives
// (1 - 3) / 1, or -200%. 5000 / 1024 is 4.88, shown as 4.9K; that row stops after the time, so its
// CRC and name are not compared. Literals are split after "\x81" and "\xbc" because the b and e
// that follow would be read as more hex digits. The extra field with NUL bytes needs its length
// given.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolListRow,
    ::testing::Values(
        ListRowCase{"EscapedName",
                    withFlags(file("a\x1b[2Jb\\c\xc2\x9b", "hello\n", 0), 0x800),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "a\\x1b[2Jb\\\\c\\u009b\n"},
        ListRowCase{"CodePage437Name",
                    file("\x81"
                         "ber",
                         "hello\n", 0),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "\xc3\xbc"
                    "ber\n"},
        ListRowCase{
            "UnicodePathField",
            withExtra(file("plain.txt", "hello\n", 0), unicodePath("plain.txt", "caf\xc3\xa9.txt")),
            {},
            "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
            "caf\xc3\xa9.txt\n"},
        ListRowCase{"OtherExtraField",
                    withExtra(file("plain.txt", "hello\n", 0),
                              std::string("ff\x05\x00\x01\x00\x00\x00\x00", 9)),
                    {},
                    "         6           6  Stored        0%  2025-04-14T13:17:30  363a3020  "
                    "plain.txt\n"},
        ListRowCase{"MethodWithoutName",
                    file("m.bin", "xyz", 77),
                    {},
                    "         3           3  method 77     0%  2025-04-14T13:17:30  eb8eba67  "
                    "m.bin\n"},
        ListRowCase{"LongMethodNumber",
                    file("m.bin", "xyz", 1234),
                    {},
                    "         3           3  method 1234     0%  2025-04-14T13:17:30  eb8eba67  "
                    "m.bin\n"},
        ListRowCase{"InvalidTime",
                    withTime(file("t.txt", "hello\n", 0), 0),
                    {},
                    "         6           6  Stored        0%  invalid              363a3020  "
                    "t.txt\n"},
        ListRowCase{"DataThatGrew",
                    file("g.txt", "a", 8),
                    {},
                    "         1           3  Deflate    -200%  2025-04-14T13:17:30  e8b7be43  "
                    "g.txt\n"},
        ListRowCase{
            "HumanSizes",
            file("h.txt", std::string(5000, 'a'), 0),
            {"-h"},
            "      4.9K        4.9K  Stored        0%  2025-04-14T13:17:30  ",
        }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, ListJsonIsValidAndComplete) {
    pyxtest::Archive a;
    // Byte 0x82 is é in code page 437, and the UTF-8 flag is not set. The JSON must therefore give
    // the name converted while still reporting utf8 as false.
    a.entries.push_back(file("caf\x82.txt", "coffee\n"));
    // The quote and the backslash both have to be escaped in JSON, or the parser below fails or
    // reads another name.
    a.entries.push_back(file("bad\"date\\.txt", "x", 0));
    a.entries.back().dosDateTime = 0x5A0E6A2F;  // month field 0
    a.entries.back().comment = "an entry comment";
    a.end.comment = "the archive comment";
    write(a);
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    spit(in() / "listing.json", r.out);
    // Python's own parser judges the output, so bad quoting or a stray comma fails as surely as a
    // wrong value. The script passes through C++ escaping first: four backslashes here are two in
    // Python and one in the name. The total is compared as a whole dictionary, so an additional
    // key fails too; its sizes are 7 + 1 = 8, and the stored entry adds one compressed byte.
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='utf-8'))\n"
        "assert d['archive'] == 'a.zip', d\n"
        "assert d['comment'] == 'the archive comment', d\n"
        "e = d['entries']\n"
        "assert [x['name'] for x in e] == ['caf\\u00e9.txt', 'bad\"date\\\\.txt'], e\n"
        "assert e[0]['method_name'] == 'Deflate' and e[0]['size'] == 7, e[0]\n"
        "assert e[0]['modified'] == '2025-04-14T13:17:30', e[0]\n"
        "assert e[0]['unix_mode'] == '100644' and not e[0]['utf8'], e[0]\n"
        "assert e[1]['modified'] is None and e[1]['comment'] == 'an entry comment', e[1]\n"
        "assert e[1]['method'] == 0 and e[1]['crc32'] == '8cdc1683', e[1]\n"
        "assert d['total'] == {'entries': 2, 'size': 8, 'compressed_size': "
        "e[0]['compressed_size'] + 1, 'ratio': d['total']['ratio']}, d['total']\n");
}

TEST_F(Tool, ListPrintsAnOutOfRangeDateAsInvalid) {
    pyxtest::Archive a;
    a.entries.push_back(file("month0.txt", "x", 0));
    a.entries.back().dosDateTime = 0x5A0E6A2F;  // 2025, month field 0, day 14
    a.entries.push_back(file("hour31.txt", "x", 0));
    // The high half is the date and the low half the time. 0x5A8E is 2025-04-14, a good date;
    // 0xFA2F is 11111 010001 01111 in binary, so hour 31, minute 17 and 15 two-second steps. One
    // field out of range makes the whole timestamp invalid.
    a.entries.back().dosDateTime = 0x5A8EFA2F;  // hour field 31
    write(a);
    const Outcome r = pyx({"list", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    // Matching through to the name shows that the word stands in this entry's own row.
    EXPECT_NE(r.out.find("invalid              8cdc1683  month0.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("invalid              8cdc1683  hour31.txt"), std::string::npos) << r.out;
}

// ---- list -v, list -h -----------------------------------------------------------------------

TEST_F(Tool, ListVerboseShowsEveryFieldOfTheRecord) {
    pyxtest::Archive a;
    a.entries.push_back(file("bin/run.sh", std::string(3000, 'r')));
    pyxtest::Entry &e = a.entries.back();
    e.flags = 0x0802 | 8;  // maximum compression, data descriptor, UTF-8
    // Goes with flag bit 3 above, which announces a data descriptor after the entry's data.
    e.dataDescriptor = true;
    e.internalAttributes = 1;
    // Octal 0104755 is a regular file with the setuid bit and mode 755, or 0x89ED, which gives the
    // s in -rwsr-xr-x. The low byte 0x20 is the MS-DOS archive bit. The u suffix matters: shifted
    // as a signed int, the value would overflow.
    e.externalAttributes = (0104755u << 16) | 0x20;
    // Four pieces: two known fields, one with the unknown ID 0x1234, and a lone byte too short for
    // a header. Each length is the four header bytes plus the data, such as 4 + 11 = 15 for "ux";
    // without it the string would end at the first NUL.
    e.centralExtra = std::string("UT\x05\x00\x03\x01\x02\x03\x04", 9) +
                     std::string("ux\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 15) +
                     std::string("\x34\x12\x01\x00z", 5) + std::string("\x01", 1);
    e.comment = "an entry comment\nwith two lines";
    a.entries.push_back(file("dos.txt", "dos\n", 0));
    // The high byte names the system, 0 for MS-DOS, and the low byte is the version times ten, so
    // 0x14 is 20, or 2.0. As the upper half of the attributes below is zero too, no Unix mode is
    // expected, only 0x20 archive and 0x01 read-only.
    a.entries.back().versionMadeBy = 0x0014;
    a.entries.back().externalAttributes = 0x21;
    write(a);
    const Outcome r = pyx({"list", "-v", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    const uint32_t size = static_cast<uint32_t>(pyxtest::deflateRaw(std::string(3000, 'r')).size());
    // Each line is searched for on its own, so their order is not checked. The literals are
    // wrapped in std::string because the list needs one element type and the compressed size line
    // is already a string. The 0x1234 line has no newline, which leaves open what follows "1
    // byte".
    for (const std::string &line :
         {std::string("Entry 1 of 2: bin/run.sh\n"),
          std::string("  size:                 3000 bytes\n"),
          "  compressed size:      " + std::to_string(size) + " bytes, 99% smaller\n",
          std::string("  method:               Deflate (8)\n"),
          std::string("  modified:             2025-04-14T13:17:30 (DOS date 0x5a8e, time 0x6a2f, "
                      "read as local time)\n"),
          std::string("  version made by:      3.0, on Unix (3)\n"),
          std::string("  version needed:       2.0\n"),
          std::string("  flags:                0x080a: maximum compression, data descriptor, "
                      "UTF-8 name and comment\n"),
          std::string("  internal attributes:  0x0001: text\n"),
          std::string("  external attributes:  0x89ed0020: Unix mode 104755 (-rwsr-xr-x); "
                      "MS-DOS: archive\n"),
          std::string("  extra field:          0x5455 extended timestamp (UT), 5 bytes\n"),
          std::string("  extra field:          0x7875 Info-ZIP Unix UID/GID (ux), 11 bytes\n"),
          std::string("  extra field:          0x1234, 1 byte"),
          std::string("  extra field:          1 bytes left over, too few for a field header\n"),
          std::string("  comment:              \"an entry comment\\x0awith two lines\"\n"),
          std::string("Entry 2 of 2: dos.txt\n"),
          std::string("  version made by:      2.0, on MS-DOS (FAT) (0)\n"),
          std::string("  external attributes:  0x00000021: MS-DOS: read-only, archive\n"),
          std::string("  extra fields:         none\n"),
          std::string("  comment:              none\n")}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
}

TEST_F(Tool, ListHumanSizesAndHelpStillThere) {
    pyxtest::Archive a;
    // Stored, so both size columns read the same: 3 << 20 bytes is exactly 3.0M.
    a.entries.push_back(file("big.bin", pyxtest::randomBytes(3 << 20), 0));
    a.entries.push_back(file("small.txt", "small\n", 0));
    write(a);
    const Outcome r = pyx({"list", "-h", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("      3.0M        3.0M  Stored"), std::string::npos) << r.out;
    // Below 1024 bytes the size stays a plain number without a unit, even with -h.
    EXPECT_NE(r.out.find("         6           6  Stored"), std::string::npos) << r.out;
    // The totals row, told from the entry's row by the blanks where the method would be. The 6
    // extra bytes vanish in the rounding.
    EXPECT_NE(r.out.find("      3.0M        3.0M             "), std::string::npos) << r.out;
    const Outcome help = pyx({"list", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("-h,--human-readable"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("-h means human-readable sizes here; --help shows this help"),
              std::string::npos)
        << help.out;
    EXPECT_EQ(pyx({"help", "list"}).out, help.out);
    // Elsewhere -h is help, as everywhere.
    EXPECT_EQ(pyx({"test", "-h"}).out, pyx({"help", "test"}).out);
}

// ---- Many entries -----------------------------------------------------------------------------

// 200,000 stored entries with ZIP64 end records, from a small writer (a
// million by hand, for the numbers): list streams and test finishes with
// bounded memory.
TEST_F(Tool, ManyEntriesListAndTestInBoundedMemory) {
    // More than 65535 entries do not fit the classic end record, so its counts, size and offset
    // are filled with ones, which sends a reader to the ZIP64 record through its locator. The 44
    // in that record is its 56 bytes less the first 12. Each central header is packed before
    // offset grows, so it points at its own local header; after the loop, offset is where the
    // central directory starts.
    python(
        "import struct, zlib\n"
        "n = 200000\n"
        "local, central, offset = [], [], 0\n"
        "crc = zlib.crc32(b'x')\n"
        "for i in range(n):\n"
        "    name = b'd%d/e%d' % (i % 100, i)\n"
        "    h = struct.pack('<IHHHHHIIIHH', 0x04034B50, 10, 0, 0, 0, 0x21, crc, 1, 1,"
        " len(name), 0) + name + b'x'\n"
        "    central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 0x31E, 10, 0, 0, 0,"
        " 0x21, crc, 1, 1, len(name), 0, 0, 0, 0, 0x81A40000, offset) + name)\n"
        "    local.append(h)\n"
        "    offset += len(h)\n"
        "d = b''.join(central)\n"
        "z64 = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, n, n, len(d), offset)\n"
        "loc = struct.pack('<IIQI', 0x07064B50, 0, offset + len(d), 1)\n"
        "end = struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,"
        " 0xFFFFFFFF, 0)\n"
        "open('many.zip', 'wb').write(b''.join(local) + d + z64 + loc + end)\n");
    const Outcome listed = pyx({"list", "many.zip"}, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("  200000 entries\n"), std::string::npos)
        << listed.out.substr(listed.out.size() - 200);
    const Outcome tested = pyx({"test", "-q", "many.zip"}, in());
    EXPECT_EQ(tested.status, 0) << tested.err;
    // Compared whole: with -q no line per entry may appear, just the summary.
    EXPECT_EQ(tested.out, "many.zip: 200000 entries, all OK\n");
    for (const Outcome *r : {&listed, &tested}) {
        // The limit is 300 MiB, applied to the two runs separately.
        EXPECT_LT(r->peakKiB, 300 * 1024) << "peak resident memory, KiB";
    }
}

}  // namespace
