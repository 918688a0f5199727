// test_tool_test.cpp -- the pyx tool: pyx test, and what every command says of
// what it cannot read: archives that do not open, damaged entries, methods and
// features pyx does not read, and entries the integrity checks refuse.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Archives that cannot be opened ---------------------------------------------------

struct OpenRow {
    // Does two jobs: make() compares it with its branch names to choose the file to build, and the
    // suite uses it as the test name suffix. A name that make() does not know builds nothing, just
    // like Missing, and GoogleTest takes only letters, digits and underscores here.
    const char *name;
    // The text after "pyx: <path>: ", without the newline; the test adds both and compares the
    // whole of stderr.
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the row's name instead of
// the bytes of the struct.
void PrintTo(const OpenRow &row, std::ostream *os) { *os << row.name; }

class ToolOpen : public Tool, public ::testing::WithParamInterface<OpenRow> {
   protected:
    // Makes the archive the row is about in in/a.zip.
    void make(const std::string &row) {
        const std::string path = (in() / "a.zip").string();
        // Returning before anything is written is the case itself: the path must not exist when
        // the commands run.
        if (row == "Missing") {
            return;
        }
        if (row == "NotZip") {
            // One repeated letter means that no ZIP signature can turn up anywhere, so the search
            // for the end record has to fail.
            spit(path, std::string(4096, 'x'));
        } else if (row == "Directory") {
            fs::create_directory(path);
        } else if (row == "SpanningDisks") {
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            // An archive in one piece records disk 0 in both fields. Both are set to 1, so they
            // agree with each other and still say that earlier disks exist.
            a.end.thisDisk = 1;
            a.end.directoryDisk = 1;
            write(a);
        } else if (row == "DirectoryBeyondEndRecord") {
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            // The archive holds a single one-byte file and is far shorter than 5000 bytes, so this
            // offset points past its end.
            a.end.directoryOffset = 5000;
            write(a);
        } else if (row == "DamagedCentralHeader") {
            // The whole directory is checked at open, so a broken header refuses it.
            pyxtest::Archive a;
            a.entries.push_back(file("x.txt", "x"));
            a.entries.push_back(file("y.txt", "y"));
            // A central header starts with 0x02014B50, so this is off by one bit. The damage is in
            // the second entry on purpose: cat asks for the sound x.txt and must be refused as
            // well.
            a.entries[1].central.signature = 0x02014B51;
            write(a);
        }
    }
};

// Runs four commands on the same broken path and expects one identical error line from each, so a
// command that words the failure differently or prints something first is caught.
TEST_P(ToolOpen, ExitsThreeWithTheReason) {
    make(GetParam().name);
    const std::string path = (in() / "a.zip").string();
    // The path is passed in full because the message repeats it as given. The other tests run
    // inside in() and therefore expect plain "a.zip".
    const std::vector<std::vector<std::string>> commands = {
        {"list", path},
        {"test", path},
        {"cat", path, "x.txt"},
        {"extract", path, "-d", out().string()}};
    for (const auto &command : commands) {
        const Outcome r = pyx(command);
        EXPECT_EQ(r.status, 3) << command[0] << ": " << r.err;
        EXPECT_EQ(r.err, "pyx: " + path + ": " + GetParam().message + "\n") << command[0];
        EXPECT_EQ(r.out, "") << command[0];
    }
    // Only extract is given out(), so this shows that it refused the archive before creating
    // anything there.
    EXPECT_TRUE(tree(out()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolOpen,
    ::testing::Values(
        OpenRow{"Missing", "cannot open: No such file or directory"},
        OpenRow{"Directory", "cannot open: Is a directory"},
        OpenRow{"NotZip", "not a ZIP archive: no end record in the last 64 KiB"},
        OpenRow{"SpanningDisks", "the archive spans several disks or is split"},
        OpenRow{"DirectoryBeyondEndRecord",
                "the central directory lies outside the file or overlaps the end records"},
        OpenRow{"DamagedCentralHeader", "a central header is damaged or runs past the directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- test ---------------------------------------------------------------------------------

TEST_F(Tool, TestReportsEveryEntryOkAndASummary) {
    // Covers entries with little or nothing to decode beside ordinary ones: a directory, deflated
    // text, stored bytes and an empty deflated entry. The last argument of file() is the ZIP
    // method, 0 for stored and 8 for deflate.
    pyxtest::Archive a;
    a.entries.push_back(file("dir/", "", 0));
    a.entries.push_back(file("dir/deflated.txt", pyxtest::sampleText(100000)));
    a.entries.push_back(file("stored.bin", pyxtest::randomBytes(5000), 0));
    a.entries.push_back(file("empty", "", 8));
    // With a data descriptor the CRC and sizes follow the data, so the reader has to cope with one
    // that comes after an entry of zero length.
    a.entries.back().dataDescriptor = true;
    write(a);
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With nothing wrong the summary is the short "all OK" form; the form with separate counts
    // appears once an entry is damaged or unsupported.
    EXPECT_EQ(r.out,
              "OK           dir/\n"
              "OK           dir/deflated.txt\n"
              "OK           stored.bin\n"
              "OK           empty\n"
              "a.zip: 4 entries, all OK\n");
}

// ---- Damage: test reports it, extract leaves no file behind -----------------------------------

struct DamageRow {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // edits the entry before the archive is written, so header fields can be made to disagree with
    // the data.
    void (*damage)(pyxtest::Entry &);
    const char *words;
};

void PrintTo(const DamageRow &row, std::ostream *os) { *os << row.name; }

class ToolDamage : public Tool, public ::testing::WithParamInterface<DamageRow> {
   protected:
    // Puts the bad entry between two sound ones, so the tests can see that a command carries on
    // after the damage. It sits in sub/ so that extraction leaves a visible trace, the directory,
    // even though the file is removed.
    std::string make() {
        pyxtest::Archive a;
        a.entries.push_back(file("before.txt", "sound\n"));
        a.entries.push_back(file("sub/bad.txt", pyxtest::sampleText(40000)));
        a.entries.push_back(file("after.txt", "sound too\n", 0));
        // Index 1 is sub/bad.txt; an entry added ahead of it would move the damage to a sound one.
        GetParam().damage(a.entries[1]);
        return write(a);
    }
};

// The whole output is compared, which fixes the order too: the damaged line stands in its
// directory position, not at the end.
TEST_P(ToolDamage, TestSaysWhatIsWrong) {
    make();
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, kDamaged);
    EXPECT_EQ(r.out, std::string("OK           before.txt\n"
                                 "DAMAGED      sub/bad.txt: ") +
                         GetParam().words +
                         "\n"
                         "OK           after.txt\n"
                         "a.zip: 3 entries: 2 OK, 1 damaged, 0 unsupported\n");
}

TEST_P(ToolDamage, ExtractLeavesNoFileBehind) {
    make();
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, kDamaged);
    EXPECT_EQ(r.err, std::string("pyx: a.zip: sub/bad.txt: ") + GetParam().words + "\n");
    // Neither the file nor its temporary remains; the sound entries are written.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"after.txt", "before.txt", "sub/"}));
    EXPECT_EQ(slurp(out() / "after.txt"), "sound too\n");
}

// Output is not compared here. A wrong CRC, for one, is known only after the last byte, when data
// may already have been written.
TEST_P(ToolDamage, CatReportsTheDamage) {
    make();
    const Outcome r = pyx({"cat", "a.zip", "sub/bad.txt"}, in());
    EXPECT_EQ(r.status, kDamaged);
    EXPECT_EQ(r.err, std::string("pyx: a.zip: sub/bad.txt: ") + GetParam().words + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolDamage,
    ::testing::Values(DamageRow{"CrcMismatch",
                                [](pyxtest::Entry &e) {
                                    // Both copies of the CRC change together. If they differed,
                                    // the headers would disagree, which is a different failure
                                    // from the mismatch with the data that this row wants.
                                    e.central.crc = 0x12345678;
                                    e.local.crc = 0x12345678;
                                },
                                "CRC-32 mismatch: the data is damaged"},
                      DamageRow{"DamagedDeflateData",
                                [](pyxtest::Entry &e) {
                                    // Block type 3 is reserved: inflate fails on the first byte.
                                    e.data =
                                        std::string("\xff\xff\xff\xff", 4) + std::string(100, 'z');
                                },
                                "damaged deflate data"},
                      // The deflate stream ends before the recorded size and its CRC matches
                      // what came out: only the short count tells.
                      DamageRow{"DeflateStreamEndsEarly",
                                [](pyxtest::Entry &e) {
                                    // One more than the 40000 bytes make() puts in the entry, and
                                    // the same in both headers so that they still agree. Decoding
                                    // yields 40000 bytes and stops one short.
                                    e.central.uncompressedSize = 40001;
                                    e.local.uncompressedSize = 40001;
                                },
                                "the data ends before the entry's recorded size"},
                      DamageRow{
                          "LocalHeaderDoesNotMatch", [](pyxtest::Entry &e) { e.local.method = 0; },
                          "the local header is damaged or does not match the central directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- What pyx cannot read ------------------------------------------------------------------

struct UnsupportedRow {
    const char *name;
    // Changes the entry as a whole (e.method, e.flags), unlike the damage rows, which set e.local
    // or e.central to alter what a header records.
    void (*change)(pyxtest::Entry &);
    const char *words;
};

void PrintTo(const UnsupportedRow &row, std::ostream *os) { *os << row.name; }

class ToolUnsupported : public Tool, public ::testing::WithParamInterface<UnsupportedRow> {
   protected:
    // The odd entry comes first and the readable one after it, so the tests show that an entry pyx
    // cannot read does not stop the rest. Its data is stored text that fits none of the claimed
    // methods; an attempt to decode it would report damage instead.
    void make() {
        pyxtest::Archive a;
        a.entries.push_back(file("odd.bin", "some data that is not what it says", 0));
        GetParam().change(a.entries[0]);
        a.entries.push_back(file("fine.txt", "fine\n"));
        write(a);
    }
};

TEST_P(ToolUnsupported, IsReportedAsUnsupportedNotDamaged) {
    make();
    const Outcome t = pyx({"test", "a.zip"}, in());
    // An encrypted entry needs a password first, whatever its method.
    const int status = std::string(GetParam().name) == "Encrypted" ? kPassword : kUnsupported;
    EXPECT_EQ(t.status, status);
    EXPECT_EQ(t.out, std::string("UNSUPPORTED  odd.bin: ") + GetParam().words +
                         "\nOK           fine.txt\n"
                         "a.zip: 2 entries: 1 OK, 0 damaged, 1 unsupported\n");

    // The same words as in the test output, but on stderr and after "not extracted: ". The exit
    // status must be the same for both commands.
    const Outcome x = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(x.status, status);
    EXPECT_EQ(x.err, std::string("pyx: a.zip: odd.bin: not extracted: ") + GetParam().words + "\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"fine.txt"});
}

// In StrongEncryption, 0x41 is flag bit 0 (encrypted) plus bit 6 (strong encryption).
// UnnamedMethod covers a number pyx has no name for, where the message falls back to the bare
// number.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolUnsupported,
    ::testing::Values(UnsupportedRow{"StrongEncryption", [](pyxtest::Entry &e) { e.flags = 0x41; },
                                     "PKWARE strong encryption is not supported"},
                      UnsupportedRow{"Ppmd", [](pyxtest::Entry &e) { e.method = 98; },
                                     "PPMd (method 98) is not supported"},
                      UnsupportedRow{"Implode", [](pyxtest::Entry &e) { e.method = 6; },
                                     "Implode (method 6) is not supported"},
                      UnsupportedRow{"UnnamedMethod", [](pyxtest::Entry &e) { e.method = 77; },
                                     "compression method 77 is not supported"}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses archives from an independent writer, so the BZip2 and LZMA decoders are checked against
// streams that the fixture's own builder did not produce.
TEST_F(Tool, MethodsWrittenByPythonAreNamed) {
    python(
        "import zipfile\n"
        "with zipfile.ZipFile('a.zip', 'w') as z:\n"
        "    z.writestr('b.txt', 'bzip2 ' * 50, compress_type=zipfile.ZIP_BZIP2)\n"
        "    z.writestr('l.txt', 'lzma ' * 50, compress_type=zipfile.ZIP_LZMA)\n"
        "    z.writestr('d.txt', 'deflate ' * 50, compress_type=zipfile.ZIP_DEFLATED)\n");
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "OK           b.txt\n"
              "OK           l.txt\n"
              "OK           d.txt\n"
              "a.zip: 3 entries, all OK\n");
    const Outcome listed = pyx({"list", "a.zip"}, in());
    EXPECT_EQ(listed.status, 0);
    // The spaces on both sides make this match a whole column of the listing rather than part of a
    // longer word.
    EXPECT_NE(listed.out.find("  BZip2  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  LZMA  "), std::string::npos) << listed.out;
}

// A BZip2 entry large enough to decode on several threads, sound and with a
// byte changed half way: -j 1 (one thread) and -j 4 say the same, and
// extract writes the same bytes.
TEST_F(Tool, LargeBzip2EntryReadsAlikeOnOneThreadAndMany) {
    // The fixed seed gives the same text on each run. 500000 words of about 5.5 letters plus a
    // space come to roughly 3.2 MB, and a bzip2 block holds at most 900 kB, so there are several
    // blocks to share out. The compressed stream fills nearly all of a.zip, so the middle byte
    // that is flipped for b.zip lies inside it.
    python(
        "import random, zipfile\n"
        "r = random.Random(7)\n"
        "words = [''.join(r.choice('abcdefgh') for _ in range(r.randint(2, 9))) for _ in "
        "range(500)]\n"
        "text = ' '.join(r.choice(words) for _ in range(500000)).encode()\n"
        "with zipfile.ZipFile('a.zip', 'w') as z:\n"
        "    z.writestr('big.txt', text, compress_type=zipfile.ZIP_BZIP2)\n"
        "data = bytearray(open('a.zip', 'rb').read())\n"
        "data[len(data) // 2] ^= 0x40\n"
        "open('b.zip', 'wb').write(data)\n");
    const Outcome one = pyx({"test", "-j", "1", "a.zip"}, in());
    const Outcome many = pyx({"test", "-j", "4", "a.zip"}, in());
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.status, one.status);
    const Outcome damagedOne = pyx({"test", "-j", "1", "b.zip"}, in());
    const Outcome damagedMany = pyx({"test", "-j", "4", "b.zip"}, in());
    // Only failure is required, since the exact words depend on which part of the stream the
    // flipped bit hits. The lines below then hold four threads to whatever one thread reported.
    EXPECT_NE(damagedOne.status, 0);
    EXPECT_EQ(damagedMany.out, damagedOne.out);
    EXPECT_EQ(damagedMany.err, damagedOne.err);
    EXPECT_EQ(damagedMany.status, damagedOne.status);
    const Outcome x1 = pyx({"extract", "-j", "1", "-d", "one", "a.zip"}, in());
    const Outcome x4 = pyx({"extract", "-j", "4", "-d", "many", "a.zip"}, in());
    EXPECT_EQ(x1.status, 0) << x1.err;
    EXPECT_EQ(x4.status, 0) << x4.err;
    EXPECT_EQ(slurp(in() / "many" / "big.txt"), slurp(in() / "one" / "big.txt"));
    // Two empty files would also compare equal, so this makes sure that more than 2 MiB really
    // came out.
    EXPECT_GT(slurp(in() / "one" / "big.txt").size(), 2u << 20);
}

// ---- What the integrity checks refuse ---------------------------------------------------------

struct RefusalRow {
    const char *name;
    void (*make)(pyxtest::Archive &);  // adds the bad entries, named bad*.txt
    std::vector<std::string> bad;      // the entries refused, in directory order
    const char *words;
};

void PrintTo(const RefusalRow &row, std::ostream *os) { *os << row.name; }

class ToolRefusal : public Tool, public ::testing::WithParamInterface<RefusalRow> {
   protected:
    // The row's function must run at this point, with before.txt already added and after.txt not
    // yet: OverlappingEntries works out an offset from what the archive holds so far.
    void make() {
        pyxtest::Archive a;
        a.entries.push_back(file("before.txt", "sound\n"));
        GetParam().make(a);
        a.entries.push_back(file("after.txt", "sound too\n"));
        write(a);
    }
};

TEST_P(ToolRefusal, TestSaysWhyAndExitsOne) {
    make();
    const Outcome r = pyx({"test", "a.zip"}, in());
    EXPECT_EQ(r.status, kDamaged);
    std::string expected = "OK           before.txt\n";
    for (const std::string &bad : GetParam().bad) {
        expected += "DAMAGED      " + bad + ": " + GetParam().words + "\n";
    }
    // Compares only the start of the output, up to the last refused entry. What follows depends on
    // the number of bad entries and is printed if the check fails.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
}

// Repeats the extraction with one and with four jobs, because entries decoded in parallel must be
// refused with the same messages in the same order.
TEST_P(ToolRefusal, ExtractWritesNothingForTheEntry) {
    make();
    for (const char *jobs : {"1", "4"}) {
        // Without this the second round would find the files of the first, and extract reports
        // existing files as not overwritten, which would spoil the comparison of stderr.
        fs::remove_all(out());
        const Outcome r = pyx({"extract", "-q", "-j", jobs, "a.zip", "-d", out().string()}, in());
        EXPECT_EQ(r.status, kDamaged);
        std::string expected;
        for (const std::string &bad : GetParam().bad) {
            expected += "pyx: a.zip: " + bad + ": " + GetParam().words + "\n";
        }
        EXPECT_EQ(r.err, expected) << "-j" << jobs;
        EXPECT_EQ(tree(out()), (std::vector<std::string>{"after.txt", "before.txt"}))
            << "-j" << jobs;
    }
    // The refusal must come before any output, even for DataRunsPastItsSize, where 500 bytes could
    // have been decoded before the excess showed.
    const Outcome c = pyx({"cat", "a.zip", GetParam().bad[0]}, in());
    EXPECT_EQ(c.status, kDamaged);
    EXPECT_EQ(c.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolRefusal,
    ::testing::Values(
        // A tiny zip bomb: three central entries share one local header and one
        // compressed stream, each claiming its 1 MiB of zeros.
        RefusalRow{"OverlappingEntries",
                   [](pyxtest::Archive &a) {
                       // At this moment the archive holds only before.txt, so its directory starts
                       // exactly where the next local header will go. Building it early thus gives
                       // the offset of the first bad.txt before that entry exists.
                       const uint64_t at = pyxtest::build(a).layout.directory;
                       for (int i = 0; i < 3; ++i) {
                           a.entries.push_back(file("bad.txt", std::string(1 << 20, '\0')));
                           if (i > 0) {
                               // The first copy keeps its true offset; the second and third are
                               // pointed at it, so all three central entries claim the same bytes.
                               // The cast is needed because the header field has 32 bits.
                               a.entries.back().central.localOffset = static_cast<uint32_t>(at);
                           }
                       }
                   },
                   {"bad.txt", "bad.txt", "bad.txt"},
                   "refused: overlapping entries (possible zip bomb)"},
        RefusalRow{"LocalHeaderNamesAnother",
                   [](pyxtest::Archive &a) {
                       a.entries.push_back(file("bad.txt", "hidden\n"));
                       // Only the local copy is changed. The directory still says bad.txt, which
                       // is the name the messages start with and the one cat asks for.
                       a.entries.back().local.name = "../x.txt";
                   },
                   {"bad.txt"},
                   "refused: the local header names \"../x.txt\" but the directory says "
                   "\"bad.txt\""},
        // The deflate stream holds 1000 bytes; both headers record 500.
        RefusalRow{"DataRunsPastItsSize",
                   [](pyxtest::Archive &a) {
                       a.entries.push_back(file("bad.txt", std::string(1000, 'x')));
                       // The opposite of DeflateStreamEndsEarly, with a recorded size that is too
                       // small. Again both headers get the same value, so the fault shows only
                       // while decoding.
                       a.entries.back().central.uncompressedSize = 500;
                       a.entries.back().local.uncompressedSize = 500;
                   },
                   {"bad.txt"},
                   "the data runs past its recorded size"}),
    [](const auto &info) { return std::string(info.param.name); });

// Windows writers put either separator in the local name: the library counts
// a backslash there and a slash in the directory as the same name.
TEST_F(Tool, ABackslashInTheLocalNameMatchesASlash) {
    pyxtest::Archive a;
    a.entries.push_back(file("dir/x.txt", "windows\n"));
    // The doubled backslash is C++ escaping for a single one. Compare LocalHeaderNamesAnother,
    // where a real difference between the two names gets the entry refused.
    a.entries.back().local.name = "dir\\x.txt";
    write(a);
    const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    // The file must land in a directory named dir, as the central name says, and not as one file
    // with a backslash in its name.
    EXPECT_EQ(slurp(out() / "dir" / "x.txt"), "windows\n");
}

}  // namespace
