// test_tool_extract.cpp -- the pyx tool: pyx extract: the tree, times and
// permissions restored, names and links that would land outside refused,
// existing files kept or replaced as asked, signals during extraction, and
// --junk-paths and --symlinks.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- extract --------------------------------------------------------------------------------

TEST_F(Tool, ExtractRestoresTreeTimesAndPermissions) {
    pyxtest::Archive a;
    // The Unix mode sits in the upper 16 bits of the external attributes, file type included:
    // 0040700 is a directory with 0700, 0100640 a regular file with 0640. Each attribute line
    // changes the entry pushed just before it.
    a.entries.push_back(file("bin/", "", 0));
    a.entries.back().externalAttributes = 0040700u << 16;
    a.entries.push_back(file("bin/run.sh", "#!/bin/sh\n"));
    a.entries.back().externalAttributes = 0104755u << 16;  // set-uid is dropped
    a.entries.push_back(file("notes/deep/er.txt", "implied directories\n", 0));
    a.entries.back().externalAttributes = 0100640u << 16;
    a.entries.push_back(file("dos.txt", "made on FAT\n"));
    a.entries.back().versionMadeBy = 0x0014;  // MS-DOS: the attributes are not a mode
    // The upper half, 0x81ED, is 0100755 in octal. Taken for a mode it would make the file
    // executable, so the plain 0666 less the umask expected below shows that it was ignored.
    a.entries.back().externalAttributes = 0x81ED0020;
    a.entries.push_back(file("zero-mode.txt", "no mode\n"));
    a.entries.back().externalAttributes = 0;
    write(a);

    // The umask can be read only by setting it, so it is put back at once. The tool inherits it,
    // and the expectations for files without a mode depend on it.
    const mode_t mask = umask(022);
    umask(mask);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The directories notes/ and notes/deep/ have no entries of their own and are made for the
    // file below them.
    EXPECT_EQ(tree(out()),
              (std::vector<std::string>{"bin/", "bin/run.sh", "dos.txt", "notes/", "notes/deep/",
                                        "notes/deep/er.txt", "zero-mode.txt"}));
    // Uses lstat, so a link would not pass as its target, and keeps the bits 07777, so a set-uid
    // bit that survived would show as 04755 instead of 0755.
    const auto mode = [&](const char *path) {
        struct stat st;
        EXPECT_EQ(lstat((out() / path).c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("bin"), 0700u);
    EXPECT_EQ(mode("bin/run.sh"), 0755u);
    EXPECT_EQ(mode("notes/deep/er.txt"), 0640u);
    // With the usual umask 022 this is 0644: neither the DOS attributes nor a missing mode may
    // give more than a newly created file gets.
    EXPECT_EQ(mode("dos.txt"), 0666u & ~mask);
    EXPECT_EQ(mode("zero-mode.txt"), 0666u & ~mask);

    // 2025-04-14 13:17:30, read as local time (TZ=UTC here).
    const time_t expected = 1744636650;
    // The directory bin is in the list on purpose: creating bin/run.sh changes its modification
    // time, so the entry's time holds only if it is set after the files inside are written.
    for (const char *path : {"bin", "bin/run.sh", "notes/deep/er.txt", "dos.txt"}) {
        struct stat st;
        ASSERT_EQ(lstat((out() / path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, expected) << path;
    }
}

TEST_F(Tool, ExtractIntoTheCurrentDirectoryByDefault) {
    pyxtest::Archive a;
    a.entries.push_back(file("here.txt", "here\n"));
    write(a);
    // The directory has to exist before the run, because it is the working directory of the
    // command; the archive is named by its full path for the same reason.
    fs::create_directories(out());
    const Outcome r = pyx({"extract", (in() / "a.zip").string()}, out());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "here.txt"), "here\n");
}

TEST_F(Tool, ExtractOnlyTheNamedEntries) {
    pyxtest::Archive a;
    a.entries.push_back(file("docs/a.txt", "a"));
    a.entries.push_back(file("docs/b.txt", "b"));
    a.entries.push_back(file("docsx.txt", "not under docs/"));
    a.entries.push_back(file("top.txt", "top"));
    write(a);
    const Outcome r =
        pyx({"extract", "a.zip", "-d", out().string(), "docs", "top.txt", "nope", "DOCS"}, in());
    // Names without a match change the exit status and give a line each, but the entries that did
    // match are extracted all the same.
    EXPECT_EQ(r.status, kNoMatch);
    EXPECT_EQ(r.err, "pyx: a.zip: 'nope' matches no entry\npyx: a.zip: 'DOCS' matches no entry\n");
    EXPECT_EQ(tree(out()),
              (std::vector<std::string>{"docs/", "docs/a.txt", "docs/b.txt", "top.txt"}));
    // The directory counted is docs/, which has no entry of its own and is made for the two files
    // in it.
    EXPECT_EQ(r.out,
              "extracted    docs/a.txt\n"
              "extracted    docs/b.txt\n"
              "extracted    top.txt\n"
              "a.zip: 3 files extracted, 1 directory created\n");
}

// Three runs over the same target, each building on what the one before left: one clash, then two,
// then a replacement. Their order matters.
TEST_F(Tool, ExtractRefusesToOverwriteUnlessAsked) {
    pyxtest::Archive a;
    a.entries.push_back(file("keep.txt", "from the archive\n"));
    a.entries.push_back(file("new.txt", "new\n"));
    write(a);
    fs::create_directories(out());
    spit(out() / "keep.txt", "precious\n");

    const Outcome refused = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // One existing file does not stop the run: new.txt is written although keep.txt is not, and
    // the status reports what was left out.
    EXPECT_EQ(refused.status, kNotOverwritten);
    EXPECT_EQ(refused.err,
              "pyx: a.zip: keep.txt: not overwritten: it exists already (-n keeps existing "
              "files quietly, -u replaces older ones, --overwrite replaces them)\n");
    EXPECT_EQ(slurp(out() / "keep.txt"), "precious\n");
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"keep.txt", "new.txt"}));

    // Run again: one line for all the files it did not write, not one each.
    const Outcome again = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // The first run wrote new.txt, so now both files are in the way. From two on, the message
    // gives the number and the first name; with one it names the file itself.
    EXPECT_EQ(again.status, kNotOverwritten);
    EXPECT_EQ(again.err,
              "pyx: a.zip: 2 files not overwritten: they exist already (keep.txt, ...); -n keeps "
              "existing files quietly, -u replaces older ones, --overwrite replaces them\n");
    EXPECT_EQ(again.out, "a.zip: 0 files extracted, 0 directories created, 2 not overwritten\n");

    const Outcome replaced = pyx({"extract", "a.zip", "-d", out().string(), "--overwrite"}, in());
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(slurp(out() / "keep.txt"), "from the archive\n");
}

// Names that must never be written, each beside a sound entry that is.
struct HostileRow {
    const char *name;
    // A std::string and not a char pointer, so that a name can hold a zero byte.
    std::string entryName;
    // The entry's general purpose flags. Bit 11, 0x800, declares the name to be UTF-8.
    uint32_t flags;
    // The text after ": refused: " up to the end of the line, compared in full.
    const char *reason;
};

// GoogleTest calls this to show a parameter; without it a failure would print the raw fields of
// the row, hostile bytes included.
void PrintTo(const HostileRow &row, std::ostream *os) { *os << row.name; }

class ToolHostileName : public Tool, public ::testing::WithParamInterface<HostileRow> {};

// The target is one level below out/ because that is how far the climbing names go:
// "a/b/../../../evil.txt" descends two and climbs three, which ends in out/ and would appear in
// the tree compared at the end.
TEST_P(ToolHostileName, IsRefusedAndNothingLandsOutside) {
    // out/inner is the target; anything escaping it would land in out/.
    const fs::path target = out() / "inner";
    pyxtest::Archive a;
    a.entries.push_back(file(GetParam().entryName, "hostile\n"));
    // Has to come before good.txt is pushed, since back() is the last entry at that moment.
    a.entries.back().flags = GetParam().flags;
    a.entries.push_back(file("good.txt", "good\n"));
    write(a);

    const Outcome r = pyx({"extract", "a.zip", "-d", target.string()}, in());
    EXPECT_EQ(r.status, 1);
    // The newline belongs to the search, so a reason with more text behind it does not pass.
    EXPECT_NE(r.err.find(std::string(": refused: ") + GetParam().reason + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.rfind("pyx: a.zip: ", 0), 0u) << r.err;
    // One line in total: the hostile name must not break the message into several, and good.txt
    // must cause no message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Compares the whole tree, so a hostile entry that was written under some altered name inside
    // the target would be found as well.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"inner/", "inner/good.txt"}));
}

// ZeroByte gives its length, 14 (8 for "evil.txt", 1 for the zero, 5 for ".safe"), because a plain
// literal would end at the zero. OverlongSlash holds '/' encoded in two bytes, which valid UTF-8
// forbids; its literal is split so that the 'e' of evil is not read as another hex digit. "./."
// has only components that mean the current directory, so no file name is left.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToolHostileName,
    ::testing::Values(
        HostileRow{"DotDot", "../evil.txt", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"DotDotInside", "a/b/../../../evil.txt", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"DotDotAlone", "..", 0,
                   "the name has a \"..\" component, which would climb out of the target"},
        HostileRow{"BackslashDotDot", "..\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashAbsolute", "\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashDrive", "C:\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"BackslashInside", "a\\..\\..\\evil.txt", 0,
                   "the name holds a backslash (a Windows path separator)"},
        HostileRow{"ZeroByte", std::string("evil.txt\0.safe", 14), 0, "the name holds a zero byte"},
        HostileRow{"OverlongSlash",
                   "..\xC0\xAF"
                   "evil.txt",
                   0x800, "the name is marked UTF-8 but is not valid UTF-8"},
        HostileRow{"Empty", "", 0, "the name is empty"},
        HostileRow{"OnlyDotsForAFile", "./.", 0, "the name has nothing to write"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, SymbolicLinkEntriesAreNotCreated) {
    pyxtest::Archive a;
    a.entries.push_back(file("link", "/etc/passwd", 0));
    // The type 0120000 marks a symbolic link, and the entry's data is then the path it points to.
    // What is refused here is the kind of entry, without regard to the target.
    a.entries.back().externalAttributes = 0120777u << 16;
    a.entries.push_back(file("good.txt", "good\n"));
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // The status is 1 although good.txt was extracted: a refused entry is reported but does not
    // end the run.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pyx: a.zip: link: refused: symbolic links are not extracted\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"good.txt"});
}

TEST_F(Tool, InfoZipSymbolicLinkIsNotCreated) {
    fs::create_directories(in() / "src");
    spit(in() / "src" / "real.txt", "real\n");
    fs::create_symlink("real.txt", in() / "src" / "alias.txt");
    // With -y zip stores the link itself instead of the file behind it. Running inside src with
    // "." keeps "src/" out of the entry names.
    const Outcome zipped = exec("zip", {"-q", "-y", "-r", "../a.zip", "."}, in() / "src");
    // If zip fails there is no archive, and the checks below would say nothing about pyx.
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pyx: a.zip: alias.txt: refused: symbolic links are not extracted\n");
    EXPECT_EQ(tree(out()), std::vector<std::string>{"real.txt"});
}

TEST_F(Tool, SymbolicLinkUnderTheTargetIsNeverWrittenThrough) {
    // The directory lies outside the target, and both links below point into it, so a write that
    // follows either of them changes something there.
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    spit(outside / "victim.txt", "untouched\n");
    fs::create_directories(out());
    fs::create_directory_symlink(outside, out() / "linkdir");
    fs::create_symlink(outside / "victim.txt", out() / "victim.txt");

    pyxtest::Archive a;
    // Three ways to meet a link that was there before: a file below a linked directory, a
    // directory entry whose place the link takes, and a file entry whose place is taken by a link
    // to a file.
    a.entries.push_back(file("linkdir/planted.txt", "through a directory link\n"));
    a.entries.push_back(file("linkdir/", "", 0));
    a.entries.push_back(file("victim.txt", "through a file link\n"));
    write(a);

    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    // Two entries are refused, which alone gives 1 in the tests above, and one is kept from being
    // overwritten; the status reported for the mixture is kNotOverwritten.
    EXPECT_EQ(r.status, kNotOverwritten);
    EXPECT_EQ(r.err,
              "pyx: a.zip: linkdir/planted.txt: refused: linkdir is a symbolic link, and pyx "
              "does not write through one\n"
              "pyx: a.zip: linkdir/: refused: linkdir is a symbolic link, and pyx does not "
              "write through one\n"
              "pyx: a.zip: victim.txt: not overwritten: it exists already (-n keeps existing "
              "files quietly, -u replaces older ones, --overwrite replaces them)\n");
    // The tree shows that nothing was planted, the content that nothing was written through the
    // file link.
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(slurp(outside / "victim.txt"), "untouched\n");

    // --overwrite replaces the link itself, never the file it points to.
    const Outcome o =
        pyx({"extract", "a.zip", "-d", out().string(), "--overwrite", "victim.txt"}, in());
    // The operand victim.txt limits this run to one entry. The two below linkdir would be refused
    // with --overwrite too and spoil the status.
    EXPECT_EQ(o.status, 0) << o.err;
    // The path is now a regular file of its own, which is why the next two lines can find
    // different contents inside and outside.
    EXPECT_FALSE(fs::is_symlink(out() / "victim.txt"));
    EXPECT_EQ(slurp(out() / "victim.txt"), "through a file link\n");
    EXPECT_EQ(slurp(outside / "victim.txt"), "untouched\n");
}

// Three cases: a directory that exists and gets no file, one that exists and gets a file, and one
// that the run has to create.
TEST_F(Tool, ExistingDirectoriesKeepTheirModeAndTime) {
    pyxtest::Archive a;
    a.entries.push_back(file("keep/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("filled/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("filled/new.txt", "new\n"));
    a.entries.push_back(file("made/", "", 0));
    a.entries.back().externalAttributes = 0040750u << 16;
    write(a);
    fs::create_directories(out() / "keep");
    fs::create_directories(out() / "filled");
    // The existing directories have 0700 while their entries say 0777, so a mode taken from the
    // archive would be noticed.
    chmod((out() / "keep").c_str(), 0700);
    chmod((out() / "filled").c_str(), 0700);
    // The pair is access time and modification time. The value lies far before the entries' time
    // and before now, so it stays distinct from either.
    const struct timespec then[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (out() / "keep").c_str(), then, 0);
    utimensat(AT_FDCWD, (out() / "filled").c_str(), then, 0);

    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out() / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing was created in keep/, so its old time must come back unchanged to the second.
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_EQ(stat((out() / "filled").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(st.st_mtime, 1744636650);  // writing new.txt changed it; pyx did not set it
    // A directory pyx made gets the entry's mode and time.
    ASSERT_EQ(stat((out() / "made").c_str(), &st), 0);
    // With the usual umask 022 the entry's 0750 loses no bit, so it is expected as it stands.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1744636650);
}

TEST_F(Tool, RestoredModesAreMaskedByTheUmask) {
    // One entry for each source of a mode: a directory and a file that ask for everything, a file
    // with no mode, and a file whose parent directory has no entry.
    pyxtest::Archive a;
    a.entries.push_back(file("open/", "", 0));
    a.entries.back().externalAttributes = 0040777u << 16;
    a.entries.push_back(file("open/all.sh", "#!/bin/sh\n"));
    a.entries.back().externalAttributes = 0100777u << 16;
    a.entries.push_back(file("plain.txt", "no mode\n"));
    a.entries.back().externalAttributes = 0;
    a.entries.push_back(file("implied/deep.txt", "implied directory\n"));
    a.entries.back().externalAttributes = 0100666u << 16;
    write(a);
    const auto mode = [&](const fs::path &target, const char *path) {
        struct stat st;
        EXPECT_EQ(lstat((target / path).c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Masks that differ in what they take: 022 turns 0777 into 0755, 077 into 0700 and 002 into
    // 0775. For 0666 the results are 0644, 0600 and 0664.
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        // A fresh target for each mask, so no run meets the files of another. The name is the mask
        // in decimal: 022 becomes "18".
        const fs::path target = out() / std::to_string(mask);
        // The mask is changed in the test's own process and inherited by the tool. It is restored
        // before the assertion, which could return from the test and leave it changed.
        const mode_t old = umask(mask);
        const Outcome r = pyx({"extract", "a.zip", "-d", target.string()}, in());
        umask(old);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode(target, "open"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "open/all.sh"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "plain.txt"), 0666u & ~mask) << mask;
        // The directory has no entry, so it starts from 0777 as any new directory does.
        EXPECT_EQ(mode(target, "implied"), 0777u & ~mask) << mask;
        EXPECT_EQ(mode(target, "implied/deep.txt"), 0666u & ~mask) << mask;
    }
}

// Raw deflate data of `size` zero bytes, made a piece at a time, and its CRC-32.
std::pair<std::string, uint32_t> deflatedZeros(uint64_t size) {
    z_stream z{};
    // Negative window bits ask for raw deflate without the zlib header and trailer, which is the
    // form a ZIP entry holds. Level 1 is the fastest, enough for data that is all zeros.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One mebibyte that is fed again and again, so memory stays small whatever the size: 256 MiB
    // takes 256 rounds.
    const std::string zeros(1 << 20, '\0');
    std::string out;
    uLong crc = crc32(0, nullptr, 0);
    char buffer[1 << 16];
    // The loop has no condition because the last piece must still be fed with Z_FINISH before
    // leaving. With size 0 it runs once with an empty piece and makes a valid empty stream.
    for (uint64_t left = size;;) {
        const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        left -= piece;
        // The CRC covers the data before compression, as a ZIP header requires, and is carried
        // from piece to piece.
        crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), piece);
        // zlib declares its input pointer without const, though deflate only reads from it. The
        // pointer is set back to the start for each piece.
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = piece;
        // Z_FINISH may be passed only with the last piece; given earlier it would close the stream
        // before the rest was in.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full buffer can mean that more output is waiting, so deflate is called again. On the
        // last piece it goes on until Z_STREAM_END, as otherwise the end of the stream could be
        // missing.
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (left == 0) {
            break;
        }
    }
    deflateEnd(&z);
    return {out, static_cast<uint32_t>(crc)};
}

class ToolSignal : public Tool, public ::testing::WithParamInterface<int> {};

// Starts the tool in a child process, waits until it is in the middle of a big file, sends the
// signal and checks how it ended and what it left. The process is started by hand because the test
// needs its pid while it is still running.
TEST_P(ToolSignal, DuringExtractionLeavesNoTemporaryAndEndsByTheSignal) {
    // 256 MiB of zeros, deflated to a quarter of a megabyte: the signal comes
    // as soon as its temporary file holds data, long before it is whole.
    static const std::pair<std::string, uint32_t> big = deflatedZeros(uint64_t(256) << 20);
    pyxtest::Archive a;
    a.entries.push_back(file("small.txt", "written first\n"));
    // Made with empty data, then given the bytes deflated above. The CRC and the uncompressed size
    // therefore have to be set by hand, and alike in the local and the central header; 256u << 20
    // is 268,435,456 bytes.
    pyxtest::Entry e = file("sub/big.bin", "", 8);
    e.data = big.first;
    e.central.crc = e.local.crc = big.second;
    e.central.uncompressedSize = e.local.uncompressedSize = 256u << 20;
    a.entries.push_back(e);
    write(a);
    fs::create_directories(out());

    const int sig = GetParam();
    const pid_t child = fork();
    if (child == 0) {
        // A shell may have left SIGINT ignored for background jobs.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        // Gives the tool no terminal to read from and keeps its output out of the test's.
        const int n = open("/dev/null", O_RDWR);
        dup2(n, 0);
        dup2(n, 1);
        dup2(n, 2);
        // A pending alarm survives exec, so a tool that hangs is ended after two minutes. It then
        // dies by SIGALRM, and the check on the signal below fails instead of the test waiting
        // forever.
        alarm(120);
        const std::string archive = (in() / "a.zip").string();
        const std::string target = out().string();
        // With one thread small.txt is finished before the big entry is begun, which the check on
        // its content relies on.
        execl(PYX_TOOL_PATH, PYX_TOOL_PATH, "extract", archive.c_str(), "-d", target.c_str(), "-j",
              "1", static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit ends the child at once, without running exit
        // handlers or flushing buffers copied from the test process.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Waits until the big entry's temporary holds data, then signals.
    bool seen = false;
    // At most 20,000 rounds with a pause of 500 microseconds, so at least ten seconds pass before
    // it gives up.
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string &path : temporaries(out())) {
            std::error_code ec;
            // The temporary may vanish between being listed and being measured. With an error
            // file_size returns the largest possible value, which is above zero, so the size
            // counts only if ec is clear as well.
            if (path.rfind("sub/", 0) == 0 && fs::file_size(out() / path, ec) > 0 && !ec) {
                seen = true;
            }
        }
        if (!seen) {
            usleep(500);
        }
    }
    // An expectation and not an assertion: the test must go on to the kill and the wait below, or
    // the child would be left behind.
    EXPECT_TRUE(seen) << "no temporary file appeared";
    kill(child, sig);
    int status = 0;
    // Collects the child, so that no zombie remains and its temporaries have had their chance to
    // be removed before the tree is looked at.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The tool must end by the signal itself, so that a calling shell can tell an interruption
    // from a failure; an ordinary exit with an error code does not pass.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    // Looks through the whole target, while the next two lines separate what was finished, and
    // stays, from what was not, and must not appear under its real name.
    EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
    EXPECT_EQ(slurp(out() / "small.txt"), "written first\n");
    EXPECT_FALSE(fs::exists(out() / "sub" / "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) {
                             // The parameters are plain integers, so the names are chosen here;
                             // the last branch stands for SIGHUP, the one value left.
                             return std::string(info.param == SIGINT    ? "Interrupt"
                                                : info.param == SIGTERM ? "Terminate"
                                                                        : "HangUp");
                         });

// A FIFO is read as a stream (test_tool_stream.cpp); a device is refused.
TEST_F(Tool, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    const std::vector<std::vector<std::string>> commands = {
        {"list", "/dev/zero"},
        {"test", "/dev/zero"},
        {"extract", "/dev/zero", "-d", out().string()}};
    // /dev/zero never ends, so a command that began to read it would not come back. The refusal
    // therefore has to rest on the kind of file and not on its content.
    for (const auto &command : commands) {
        const Outcome r = pyx(command);
        // Status 3, as for an archive that is missing: the archive could not be opened, and stdout
        // stays empty.
        EXPECT_EQ(r.status, 3) << command[0] << ": " << r.err;
        EXPECT_EQ(r.out, "");
        const std::string kind = "a character device";
        EXPECT_EQ(r.err,
                  "pyx: " + command[1] + ": cannot open: it is " + kind + ", not a regular file\n");
    }
    // The refused extract must leave nothing in its target either.
    EXPECT_TRUE(tree(out()).empty());
}

// ---- Existing files ---------------------------------------------------------------------------

class ToolExisting : public Tool {
   protected:
    // out/ holds old.txt (older than its entry), young.txt (newer than its
    // entry); the archive has both and missing.txt.
    void SetUp() override {
        Tool::SetUp();
        pyxtest::Archive a;
        a.entries.push_back(file("old.txt", "old from the archive\n"));
        a.entries.push_back(file("young.txt", "young from the archive\n"));
        a.entries.push_back(file("missing.txt", "missing from the archive\n"));
        a.entries.push_back(file("new/deep.txt", "in a directory not there\n"));
        write(a);
        fs::create_directories(out());
        spit(out() / "old.txt", "old on disk\n");
        spit(out() / "young.txt", "young on disk\n");
        // The entries carry 1,744,636,650 (April 2025), which lies between the two: 1,500,000,000
        // makes old.txt older than its entry and 1,800,000,000 makes young.txt newer.
        const struct timespec before[2] = {{1500000000, 0}, {1500000000, 0}};  // 2017
        const struct timespec after[2] = {{1800000000, 0}, {1800000000, 0}};   // 2027
        // The times are set after the content is written, since writing would set them to now.
        utimensat(AT_FDCWD, (out() / "old.txt").c_str(), before, 0);
        utimensat(AT_FDCWD, (out() / "young.txt").c_str(), after, 0);
    }
    // A test may call this more than once; the second run then meets the files that the first one
    // wrote, because the target is not emptied between them.
    Outcome run(const char *flag) {
        return pyx({"extract", "a.zip", "-d", out().string(), flag}, in());
    }
};

TEST_F(ToolExisting, SkipExistingKeepsThemQuietly) {
    const Outcome r = run("-n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The two skipped files are counted in the last line but get no line of their own. The
    // directory created is new/, made for new/deep.txt.
    EXPECT_EQ(r.out,
              "extracted    missing.txt\n"
              "extracted    new/deep.txt\n"
              "a.zip: 2 files extracted, 1 directory created, 2 skipped\n");
    EXPECT_EQ(slurp(out() / "old.txt"), "old on disk\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    EXPECT_EQ(slurp(out() / "missing.txt"), "missing from the archive\n");
    // The long form of the flag, on a target that now has all four files: skipping everything is a
    // success too.
    EXPECT_EQ(run("--skip-existing").status, 0);
}

TEST_F(ToolExisting, OverwriteReplacesThem) {
    const Outcome r = run("--overwrite");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    // The file on disk is newer than its entry and is replaced nonetheless: --overwrite does not
    // look at times.
    EXPECT_EQ(slurp(out() / "young.txt"), "young from the archive\n");
    // The short form. Every file exists by now, so status 0 shows that it too allows replacing.
    EXPECT_EQ(run("-o").status, 0);
}

TEST_F(ToolExisting, UpdateReplacesOlderFilesAndAddsNewOnes) {
    const Outcome r = run("-u");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    // Newer than its entry, so it is the one file counted as skipped below.
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    EXPECT_EQ(slurp(out() / "missing.txt"), "missing from the archive\n");
    EXPECT_EQ(r.out,
              "extracted    old.txt\n"
              "extracted    missing.txt\n"
              "extracted    new/deep.txt\n"
              "a.zip: 3 files extracted, 1 directory created, 1 skipped\n");
    // Extracted files have their entries' times: nothing is newer now.
    const Outcome again = run("--update");
    // A file with exactly its entry's time counts as up to date, so the three written before and
    // young.txt are all skipped, and a repeated update does no work.
    EXPECT_EQ(again.out, "a.zip: 0 files extracted, 0 directories created, 4 skipped\n");
}

TEST_F(ToolExisting, FreshenOnlyReplacesOlderFiles) {
    const Outcome r = run("--freshen");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out() / "old.txt"), "old from the archive\n");
    EXPECT_EQ(slurp(out() / "young.txt"), "young on disk\n");
    // An entry without a file on disk is passed over, where -u would have added it.
    EXPECT_FALSE(fs::exists(out() / "missing.txt"));
    EXPECT_FALSE(fs::exists(out() / "new"));  // no directory made for nothing
    // The three skipped are young.txt, which is newer, and missing.txt and new/deep.txt, which
    // have no file to refresh.
    EXPECT_EQ(r.out,
              "extracted    old.txt\n"
              "a.zip: 1 file extracted, 0 directories created, 3 skipped\n");
}

// ---- --junk-paths -----------------------------------------------------------------------------

TEST_F(Tool, JunkPathsWritesFileNamesOnlyAndRefusesClashes) {
    pyxtest::Archive a;
    // A directory entry has nothing to give when paths are dropped, so a/ must not appear in the
    // tree. Both a/one.txt and c/one.txt come down to one.txt.
    a.entries.push_back(file("a/", "", 0));
    a.entries.push_back(file("a/one.txt", "first one\n"));
    a.entries.push_back(file("b/deep/two.txt", "two\n"));
    a.entries.push_back(file("c/one.txt", "second one\n"));
    write(a);
    const Outcome r = pyx({"extract", "--junk-paths", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pyx: a.zip: c/one.txt: refused: with --junk-paths it would have the name of "
              "a/one.txt\n");
    // The first entry in archive order gets the name; the later one is refused with the first
    // one's full name in the message.
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_EQ(slurp(out() / "one.txt"), "first one\n");
    // With --overwrite too: a clash inside the archive is never settled by order.
    const Outcome o =
        pyx({"extract", "--junk-paths", "-o", "a.zip", "-d", out().string(), "-j", "4"}, in());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(slurp(out() / "one.txt"), "first one\n");
    EXPECT_EQ(temporaries(out()), std::vector<std::string>{});
}

// ---- Times ------------------------------------------------------------------------------------

// The extended timestamp is UTC and restored exactly in any zone; the DOS
// time is local time, so it moves with TZ.
TEST_F(Tool, ExtractRestoresTheUtcTimeExactlyAndTheDosTimeAsLocal) {
    pyxtest::Archive a;
    // The extra field is given with its length, 9, because it holds a zero byte at which a plain
    // literal would end.
    a.entries.push_back(file("utc.txt", "u\n"));
    // Extended timestamp: flags 1 (modification time), 1,700,000,001 s.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x01\xF1\x53\x65", 9);
    a.entries.push_back(file("dos.txt", "d\n"));  // 2025-04-14 13:17:30, no zone
    write(a);
    // EST5 is five hours behind UTC, so 13:17:30 there is 18:17:30 UTC and the expected time is
    // 18,000 seconds later. The time of utc.txt is the same in both rounds.
    for (const auto &[tz, dos] : {std::pair<std::string, time_t>{"UTC0", 1744636650},
                                  std::pair<std::string, time_t>{"EST5", 1744636650 + 5 * 3600}}) {
        tz_ = tz;
        // Without this the second round would find the files of the first and refuse to overwrite
        // them.
        fs::remove_all(out());
        const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((out() / "utc.txt").c_str(), &st), 0);
        // Also an odd second, which the DOS time with its steps of two seconds could not hold; so
        // the value must come from the extra field.
        EXPECT_EQ(st.st_mtime, 1700000001) << tz;
        ASSERT_EQ(stat((out() / "dos.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, dos) << tz;
    }
    tz_ = "UTC";
    const Outcome listed = pyx({"list", "-v", "a.zip", "utc.txt"}, in());
    // list shows the same moment in UTC, 1,700,000,001 being 22:13:21 on 14 November 2023.
    EXPECT_NE(listed.out.find("  modified (UTC):       2023-11-14T22:13:21Z\n"), std::string::npos)
        << listed.out;
}

// Info-ZIP zip writes the extended timestamp: an odd second comes back.
TEST_F(Tool, TimesFromInfoZipComeBackToTheSecond) {
    spit(in() / "t.txt", "time\n");
    // The second is odd, so the DOS time alone would bring back a neighbouring even one.
    const struct timespec times[2] = {{1623764759, 0}, {1623764759, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (in() / "t.txt").c_str(), times, 0), 0);
    // Packed in one zone and extracted in another: if the local DOS time were used, the result
    // would be five hours off.
    tz_ = "EST5";
    ASSERT_EQ(exec("/bin/sh", {"-c", "zip -q a.zip t.txt"}, in()).status, 0);
    tz_ = "UTC0";
    const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((out() / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1623764759);
}

// ---- --symlinks -------------------------------------------------------------------------------

pyxtest::Entry link(std::string name, std::string target) {
    pyxtest::Entry e = file(std::move(name), std::move(target), 0);
    e.externalAttributes = 0120777u << 16;
    return e;
}

TEST_F(Tool, SymlinksAreMadeOnlyWhenTheyStayInside) {
    pyxtest::Archive a;
    // The order of the entries matters. The link "here" comes before "through", which passes over
    // it, and sub/inside comes before the file that would lie below it.
    a.entries.push_back(file("sub/file.txt", "inside\n"));
    a.entries.push_back(link("sub/inside", "file.txt"));
    // Goes down, up and down again but never above the target, so it is allowed. The next one goes
    // down one level and up two, which ends beside the target directory.
    a.entries.push_back(link("up", "sub/../sub/file.txt"));
    a.entries.push_back(link("escape", "sub/../../outside"));
    a.entries.push_back(link("absolute", "/etc/passwd"));
    a.entries.push_back(link("here", "."));
    // By its text alone this path stays inside, but it passes over "here", itself a link. What
    // ".." means after a link depends on where the link leads, so such a target is refused.
    a.entries.push_back(link("through", "here/../outside"));
    a.entries.push_back(file("sub/inside/x.txt", "under a link\n"));
    write(a);

    // Without --symlinks no link is made, so nothing stands at sub/inside and it can become an
    // ordinary directory for x.txt.
    const Outcome plain = pyx({"extract", "-q", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("pyx: a.zip: sub/inside: refused: symbolic links are not extracted"),
              std::string::npos)
        << plain.err;
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"sub/", "sub/file.txt", "sub/inside/",
                                                     "sub/inside/x.txt"}));

    // The directory sub/inside from the first run would otherwise be in the place where the link
    // has to go.
    fs::remove_all(out());
    const Outcome r = pyx({"extract", "--symlinks", "a.zip", "-d", out().string()}, in());
    EXPECT_EQ(r.status, 1);
    // The four refusals are compared in archive order and in full, so a message about one of the
    // accepted links would fail here.
    EXPECT_EQ(r.err,
              "pyx: a.zip: escape: refused: the link's target \"sub/../../outside\" leads outside "
              "the target directory\n"
              "pyx: a.zip: absolute: refused: the link's target \"/etc/passwd\" is absolute\n"
              "pyx: a.zip: through: refused: the link's target \"here/../outside\" goes through "
              "the symbolic link here\n"
              "pyx: a.zip: sub/inside/x.txt: refused: sub/inside is a symbolic link, and pyx does "
              "not write through one\n");
    EXPECT_NE(r.out.find("linked       sub/inside\n"), std::string::npos) << r.out;
    // The three are sub/inside, up and here.
    EXPECT_NE(r.out.find(", 3 links made"), std::string::npos) << r.out;
    for (const char *made : {"sub/inside", "up", "here"}) {
        EXPECT_TRUE(fs::is_symlink(out() / made)) << made;
    }
    for (const char *refused : {"escape", "absolute", "through"}) {
        // symlink_status looks at the path itself. A plain exists would follow a link, and one
        // that points to nothing would go unnoticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(out() / refused))) << refused;
    }
    // The target is kept as the archive has it, relative and not resolved.
    EXPECT_EQ(fs::read_symlink(out() / "sub" / "inside"), "file.txt");
    // Reading through the link reaches sub/file.txt, so the link works from where it was put and
    // is not merely present.
    EXPECT_EQ(slurp(out() / "up"), "inside\n");
}

TEST_F(Tool, ListShowsTheUtcTimeOffsetsModeAndLinkTarget) {
    pyxtest::Archive a;
    a.entries.push_back(file("utc.txt", "u\n", 0));
    // Extended timestamp: flags 1 (modification time), 1,700,000,001 s.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x01\xF1\x53\x65", 9);
    a.entries.push_back(link("ln", "utc.txt"));
    write(a);
    // Builds the same archive once more for its layout, so the offsets expected below come from
    // the builder and not from fixed numbers. Index 0 is utc.txt, index 1 the link.
    const pyxtest::Layout layout = pyxtest::build(a).layout;
    const Outcome r = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(r.status, 0) << r.err;
    // The listing goes through a file, which the script opens by its bare name.
    spit(in() / "listing.json", r.out);
    // Parsing with Python's json module also shows that the output is valid JSON. Unpacking into u
    // and l fails unless there are exactly two entries, in archive order. The link has no extended
    // timestamp, so its UTC time must be null, and a file that is no link must have a null target.
    python(
        "import json\n"
        "d = json.load(open('listing.json', encoding='utf-8'))\n"
        "u, l = d['entries']\n"
        "assert d['zip64'] is False, d\n"
        "assert u['modified_utc'] == '2023-11-14T22:13:21Z', u\n"
        "assert u['local_header_offset'] == 0 and u['data_offset'] == " +
        std::to_string(layout.data[0]) +
        ", u\n"
        "assert not u['symlink'] and u['link_target'] is None, u\n"
        "assert l['symlink'] and l['link_target'] == 'utc.txt', l\n"
        "assert l['unix_mode'] == '120777' and l['modified_utc'] is None, l\n"
        "assert l['local_header_offset'] == " +
        std::to_string(layout.localHeader[1]) + ", l\n");
    // The readable listing has to agree with the JSON on the same facts. A line is searched with
    // its newline, so an offset with further digits behind it would not match.
    const Outcome v = pyx({"list", "-v", "a.zip"}, in());
    for (const std::string &line :
         {std::string("  modified (UTC):       2023-11-14T22:13:21Z\n"),
          "  data at:              offset " + std::to_string(layout.data[0]) + "\n",
          "  local header at:      offset " + std::to_string(layout.localHeader[1]) + "\n",
          std::string("  link target:          \"utc.txt\"\n")}) {
        EXPECT_NE(v.out.find(line), std::string::npos) << line << "in\n" << v.out;
    }
}

}  // namespace
