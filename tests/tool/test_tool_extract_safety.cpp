// test_tool_extract_safety.cpp -- pyx extract against hostile archives and
// the entry facts the tool takes from the library, through the command line
// only: link sequences that would lead out of the target in some order, a
// Unicode Path field that would slip a name past the refusals, --junk-paths
// clashes with links, name_hex handed back, the MS-DOS read-only attribute,
// and the summary and progress lines.  Archives are built from bytes.
#include "tool_fixture.h"

namespace {

using pyxtest::operator<<;
using tooltest::Outcome;
using tooltest::slurp;
using tooltest::tree;

// Passes 0 as the method, so the content goes in stored, uncompressed. Tests then overwrite single
// fields of the entry through entries.back().
pyxtest::Entry file(std::string name, std::string content) {
    return pyxtest::entry(std::move(name), std::move(content), 0);
}

// A zip archive keeps a symbolic link's target as the entry's content. The Unix mode sits in the
// upper 16 bits of the external attributes, and 0120777 there is the link type with permissions
// 0777.
pyxtest::Entry link(std::string name, std::string target) {
    pyxtest::Entry e = file(std::move(name), std::move(target));
    e.externalAttributes = 0120777u << 16;
    return e;
}

// Hides the base's two-argument pyx with one that runs in in(), so the cases can name the archive
// plainly as a.zip. Targets are given as the full path out().
class ExtractSafety : public tooltest::Tool {
   protected:
    void TearDown() override {
        // Links made by a failing case may lead anywhere: remove, never follow.
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // Runs pyx in in/, where the archive is.
    Outcome pyx(const std::vector<std::string> &args) { return Tool::pyx(args, in()); }

    // Every symbolic link under the target, resolved by the system, stays
    // inside it (or leads nowhere).
    void expectEveryLinkInside() {
        // Both sides are compared in canonical form, or a temporary directory that is itself
        // reached through a link would make good links look as if they led outside. This overload
        // throws if out() does not exist, so call it only after an extraction that made the
        // target.
        const fs::path top = fs::canonical(out());
        // The iterator does not descend through directory links by default, so a link to "." is
        // looked at once and cannot make the walk loop.
        for (const auto &item : fs::recursive_directory_iterator(out())) {
            if (!item.is_symlink()) {
                continue;
            }
            std::error_code ec;
            // Fails for a missing target and for a ring of links alike; with ec given, either is
            // reported there instead of thrown.
            const fs::path resolved = fs::canonical(item.path(), ec);
            if (ec) {
                continue;  // dangling: leads nowhere
            }
            const std::string r = resolved.string();
            // The slash added to the prefix matters: without it, a link from /t/out to /t/out2
            // would pass as inside. The equality covers a link to the target directory itself,
            // such as one to ".".
            EXPECT_TRUE(r == top.string() || r.rfind(top.string() + "/", 0) == 0)
                << item.path() << " leads to " << r;
        }
    }
};

// ---- Link sequences ----------------------------------------------------------------

struct LinkRow {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other rows'.
    const char *name;
    std::vector<pyxtest::Entry> entries;
    // Appended after the fixed arguments of the extract command.
    std::vector<std::string> options;
    std::string refusal;  // the line on standard error for the link refused
};

// Each row gives entries in archive order, and that order is the point of the row: the refused
// entry comes before the link that makes it dangerous.
class LinkSequence : public ExtractSafety, public ::testing::WithParamInterface<LinkRow> {};

// Each link alone looks harmless where it is made; together, in this order,
// the first would lead out once the second exists.
TEST_P(LinkSequence, NeverLeadsOutOfTheTarget) {
    pyxtest::Archive a;
    a.entries = GetParam().entries;
    write(a);
    std::vector<std::string> args{"extract", "--symlinks", "a.zip", "-d", out().string()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    const Outcome r = pyx(args);
    // One refusal is enough for status 1, even though the rest of the archive is extracted.
    EXPECT_EQ(r.status, 1) << r.err;
    // Compares the whole of standard error, so a second refusal or a stray warning fails the row
    // too.
    EXPECT_EQ(r.err, GetParam().refusal);
    // Checks the links that were made by resolving them through the file system, independently of
    // what pyx said about them.
    expectEveryLinkInside();
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

// In the first row, l1 points to "l2/..", which by its text alone is the target directory. Once l2
// points to ".", the system resolves l2 to the target first and then takes "..", which is the
// target's parent. The subdirectory row does the same from x/, where l2 is "x/..", again the
// target. The row with the file f needs -o, since its last entry takes a name that the first has
// already used.
INSTANTIATE_TEST_SUITE_P(
    Rows, LinkSequence,
    testing::Values(
        LinkRow{"ThroughALaterLink",
                {link("l1", "l2/.."), link("l2", ".")},
                {},
                "pyx: a.zip: l1: refused: the link's target \"l2/..\" goes through the symbolic "
                "link l2\n"},
        LinkRow{"FromASubdirectoryThroughALaterLink",
                {link("x/l1", "../l2/.."), link("l2", "x/..")},
                {},
                "pyx: a.zip: x/l1: refused: the link's target \"../l2/..\" goes through the "
                "symbolic link l2\n"},
        LinkRow{"ThroughAFileALaterLinkReplaces",
                {file("f", "a file\n"), link("l1", "f/.."), link("f", ".")},
                {"-o"},
                "pyx: a.zip: l1: refused: the link's target \"f/..\" goes through the symbolic "
                "link f\n"},
        LinkRow{"TrailingDotDot",
                {link("traildot", "sub/.."), link("sub", ".")},
                {},
                "pyx: a.zip: traildot: refused: the link's target \"sub/..\" goes through the "
                "symbolic link sub\n"},
        // A file under a link that comes later is not written through it.
        LinkRow{"FileUnderALaterLink",
                {file("sub/x/f.txt", "under\n"), link("sub/x", "..")},
                {},
                "pyx: a.zip: sub/x/f.txt: refused: sub/x is a symbolic link, and pyx does not "
                "write through one\n"}),
    [](const testing::TestParamInfo<LinkRow> &info) { return std::string(info.param.name); });

// The link docs comes first in the archive and points to a directory that only a later entry
// brings into being.
TEST_F(ExtractSafety, LinksComeLastAndTheRestAsBefore) {
    pyxtest::Archive a;
    a.entries.push_back(link("docs", "real"));
    a.entries.push_back(file("real/a.txt", "a\n"));
    // A link mode on a name ending in '/' is a directory, as list says.
    a.entries.push_back(link("x/", "elsewhere"));
    write(a);
    const Outcome r = pyx({"extract", "--symlinks", "a.zip", "-d", out().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out()), (std::vector<std::string>{"docs", "real/", "real/a.txt", "x/"}));
    EXPECT_EQ(fs::read_symlink(out() / "docs"), "real");
    // Reads through the link, which proves that docs resolves to the real/ made for the second
    // entry.
    EXPECT_EQ(slurp(out() / "docs" / "a.txt"), "a\n");
    // The lines keep the archive's order. The directory real/ has no entry and so no line of its
    // own, yet it is counted with x/ to make 2 directories.
    EXPECT_EQ(r.out,
              "linked       docs\n"
              "extracted    real/a.txt\n"
              "created      x/\n"
              "a.zip: 1 file extracted, 2 directories created, 1 link made\n");
    const Outcome listed = pyx({"list", "--json", "a.zip"});
    EXPECT_NE(listed.out.find("\"name\": \"x/\",\n"), std::string::npos) << listed.out;
    // The searches below start here, so the fields of docs, which is a link, cannot answer for x/.
    // As x/ is the last entry, a match after this point belongs to it. Were the name missing, x
    // would be npos and both searches would fail.
    const std::size_t x = listed.out.find("\"name\": \"x/\"");
    EXPECT_NE(listed.out.find("\"directory\": true", x), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"symlink\": false", x), std::string::npos) << listed.out;
}

// ---- Names from the Unicode Path field -----------------------------------------------

std::string unicodePath(const std::string &stored, const std::string &name) {
    // The size counts what follows it: one version byte, four bytes of CRC, and the name. For
    // "../escaped", 10 bytes long, it is 15. The CRC is that of the stored name, which is how a
    // reader tells that the field still belongs to the entry.
    return pyxtest::le16(0x7075) + pyxtest::le16(static_cast<uint32_t>(5 + name.size())) + '\x01' +
           pyxtest::le32(pyxtest::crc32Of(stored)) + name;
}

struct UnicodeRow {
    const char *name;
    // The raw bytes of the name placed in the field; they may hold a zero byte, hence a
    // std::string and not a pointer.
    std::string field;
};

class UnicodePathName : public ExtractSafety, public ::testing::WithParamInterface<UnicodeRow> {};

// A field that is not sound UTF-8 is no name: the stored one is written.
TEST_P(UnicodePathName, CannotSlipPastTheRefusals) {
    pyxtest::Archive a;
    a.entries.push_back(file("safe.txt", "content\n"));
    // The CRC matches the stored name, so a stale field is no reason to drop this one: only its
    // bytes can be.
    a.entries.back().centralExtra = unicodePath("safe.txt", GetParam().field);
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(out()), std::vector<std::string>{"safe.txt"});
    EXPECT_EQ(slurp(out() / "safe.txt"), "content\n");
}

// The zero-byte row gives its length, 12, because a string built from the bare literal would stop
// after "nul". The bytes C0 AE are an overlong form of ".", so a lenient decoder would read that
// row as "../e.txt". ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(Rows, UnicodePathName,
                         testing::Values(UnicodeRow{"ZeroByte", std::string("nul\0tail.txt", 12)},
                                         UnicodeRow{"InvalidBytes", "bad\xff\xfe.txt"},
                                         UnicodeRow{"OverlongDots", "\xc0\xae\xc0\xae/e.txt"},
                                         UnicodeRow{"Surrogate", "\xed\xa0\x80.txt"}),
                         [](const testing::TestParamInfo<UnicodeRow> &info) {
                             return std::string(info.param.name);
                         });

// The counterpart of the rows above: this field is valid, so its name replaces the harmless stored
// one and must pass the same refusals. The message shows the name from the field, not safe.txt.
TEST_F(ExtractSafety, ASoundUnicodePathIsStillRefusedWhereItClimbsOut) {
    pyxtest::Archive a;
    a.entries.push_back(file("safe.txt", "content\n"));
    a.entries.back().centralExtra = unicodePath("safe.txt", "../escaped");
    write(a);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "pyx: a.zip: ../escaped: refused: the name has a \"..\" component, which would "
              "climb out of the target\n");
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

// ---- name_hex ----------------------------------------------------------------------

// Whatever the name shown came from, name_hex hands the entry back.
TEST_F(ExtractSafety, NameHexRoundTripsForEveryEntry) {
    pyxtest::Archive a;
    a.entries.push_back(file("plain.txt", "plain\n"));
    // The byte 0x82 is an e with acute accent in code page 437, and is not valid UTF-8 by itself.
    a.entries.push_back(file("caf\x82.txt", "code page 437\n"));
    a.entries.push_back(file("stored.txt", "from the field\n"));
    a.entries.back().centralExtra = unicodePath("stored.txt", "shown\xc3\xa9.txt");
    a.entries.push_back(file("bad\xff.txt", "not UTF-8\n"));
    // Flag bit 11 declares the name to be UTF-8, which the byte FF contradicts.
    a.entries.back().flags = 0x800;
    write(a);
    const Outcome listed = pyx({"list", "--json", "a.zip"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> hexes;
    const std::string key = "\"name_hex\": \"";
    // Picks the values out of the JSON text without a parser. Hex digits hold no quote, so the
    // next quote ends the value, and at + 1 moves the search past the key just found.
    for (std::size_t at = listed.out.find(key); at != std::string::npos;
         at = listed.out.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        hexes.push_back(listed.out.substr(start, listed.out.find('"', start) - start));
    }
    // Must stop the test here, since the loop below uses the same index for contents. It also
    // relies on list giving the entries in archive order.
    ASSERT_EQ(hexes.size(), 4u) << listed.out;
    const std::vector<std::string> contents{"plain\n", "code page 437\n", "from the field\n",
                                            "not UTF-8\n"};
    for (std::size_t i = 0; i < hexes.size(); ++i) {
        const Outcome cat = pyx({"cat", "a.zip", "--name-hex", hexes[i]});
        EXPECT_EQ(cat.status, 0) << hexes[i] << ": " << cat.err;
        EXPECT_EQ(cat.out, contents[i]) << hexes[i];
    }
}

// The last example of pyx(1), run as written.
TEST_F(ExtractSafety, TheManPagesNameHexExampleWorks) {
    // The shell's command -v returns nonzero when jq is not found; the example pipes through it,
    // so the case is skipped instead of failed.
    if (std::system("command -v jq >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "jq is not installed";
    }
    std::ifstream page(PYX_MAN_PAGE);
    std::string example;
    for (std::string line; std::getline(page, line);) {
        // The page is roff source, where a literal hyphen is written as \-, so the search text has
        // to be in that form. A later match replaces an earlier one, which leaves the last
        // example.
        if (line.rfind("pyx cat a.zip \\-\\-name\\-hex", 0) == 0) {
            example = line;
        }
    }
    // Also catches a page that could not be opened, as the loop then reads no line.
    ASSERT_FALSE(example.empty());
    // Turns each \- into the plain hyphen a reader would see. Each round removes one backslash, so
    // the loop ends.
    for (std::size_t at; (at = example.find("\\-")) != std::string::npos;) {
        example.replace(at, 2, "-");
    }
    pyxtest::Archive a;
    a.entries.push_back(file("README.txt", "read me\n"));
    write(a);
    const std::string tools = fs::path(PYX_TOOL_PATH).parent_path().string();
    // The example calls a bare pyx and a relative a.zip, so the tool's directory goes first in
    // PATH and the shell moves to in/. The redirection creates the file but not its directory io/.
    const std::string command = "cd '" + in().string() + "' && export PATH='" + tools +
                                "':\"$PATH\" && " + example + " > '" +
                                (root_ / "io" / "example").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(slurp(root_ / "io" / "example"), "read me\n");
}

// ---- --junk-paths and links -----------------------------------------------------------

class JunkedLink : public ExtractSafety, public ::testing::WithParamInterface<const char *> {};

// Without their directories, a/x and b/x both become x. The link was first and keeps the name, and
// -o changes nothing about that. Since x points to y, writing b/x through it would land in the
// file that c/y provides.
TEST_P(JunkedLink, ClashesWithALaterFileAsTwoFilesDo) {
    pyxtest::Archive a;
    a.entries.push_back(link("a/x", "y"));
    a.entries.push_back(file("b/x", "the file\n"));
    a.entries.push_back(file("c/y", "why\n"));
    write(a);
    std::vector<std::string> args{"extract", "--symlinks", "--junk-paths",
                                  "a.zip",   "-d",         out().string()};
    // An empty parameter stands for no option; passed on, it would reach pyx as an empty argument.
    if (*GetParam() != '\0') {
        args.push_back(GetParam());
    }
    const Outcome r = pyx(args);
    EXPECT_EQ(r.status, 1);
    // The message gives full entry names, while the lines on standard output give the shortened
    // ones.
    EXPECT_EQ(r.err, "pyx: a.zip: b/x: refused: with --junk-paths it would have the name of a/x\n");
    EXPECT_EQ(fs::read_symlink(out() / "x"), "y");
    // Each line names the file written.
    EXPECT_EQ(r.out,
              "linked       x\n"
              "extracted    y\n"
              "a.zip: 1 file extracted, 0 directories created, 1 link made, 1 not extracted\n");
}

// Test names can be neither empty nor contain a hyphen, so both parameters are spelled out.
INSTANTIATE_TEST_SUITE_P(Rows, JunkedLink, testing::Values("", "-o"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(*info.param == '\0' ? "Default" : "Overwrite");
                         });

// ---- Modes and counts -------------------------------------------------------------------

struct DosRow {
    const char *name;
    // The high byte is the host system that decides how the attributes are read, the low byte the
    // zip version: 0x0A14 is host 10, NTFS, and version 2.0.
    uint32_t versionMadeBy;
    // The low byte holds MS-DOS attributes, with 0x01 for read-only and 0x20 for archive; the
    // upper 16 bits hold a Unix mode where the host is Unix.
    uint32_t externalAttributes;
    mode_t mode;  // before the umask
};

class DosReadOnly : public ExtractSafety, public ::testing::WithParamInterface<DosRow> {};

TEST_P(DosReadOnly, IsRestoredUnderTheUmask) {
    pyxtest::Archive a;
    a.entries.push_back(file("f.txt", "x\n"));
    a.entries.back().versionMadeBy = GetParam().versionMadeBy;
    a.entries.back().externalAttributes = GetParam().externalAttributes;
    write(a);
    // Fixes the mask so that the expected modes do not depend on who runs the tests. It is put
    // back before the first ASSERT, which would otherwise return with the process still changed.
    const mode_t old = umask(022);
    const Outcome r = pyx({"extract", "a.zip", "-d", out().string()});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((out() / "f.txt").c_str(), &st), 0);
    // With the mask 022, a writable row's 0666 is expected as 0644, while 0444 and 0640 stay as
    // they are. Comparing 07777 also catches a stray setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, GetParam().mode & ~mode_t{022});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DosReadOnly,
    testing::Values(DosRow{"MsDosReadOnly", 0x0014, 0x21, 0444},
                    DosRow{"NtfsReadOnly", 0x0A14, 0x01, 0444},
                    DosRow{"VfatReadOnly", 0x0E14, 0x01, 0444},
                    DosRow{"MsDosWritable", 0x0014, 0x20, 0666},
                    // A Unix mode wins over the low byte Info-ZIP also fills.
                    DosRow{"UnixModeWins", 0x031E, (0100640u << 16) | 0x01, 0640},
                    // Other hosts' low byte means nothing.
                    DosRow{"AmigaLowByte", 0x0114, 0x01, 0666}),
    [](const testing::TestParamInfo<DosRow> &info) { return std::string(info.param.name); });

// Neither many/ nor many/d1/ has an entry; they are made for the files in them. The second file
// needs many/ again, but it is counted once, so the total is 2.
TEST_F(ExtractSafety, EveryDirectoryMadeIsCounted) {
    pyxtest::Archive a;
    a.entries.push_back(file("many/d1/f.txt", "f\n"));
    a.entries.push_back(file("many/g.txt", "g\n"));
    write(a);
    const Outcome r = pyx({"extract", "-q", "a.zip", "-d", out().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.zip: 2 files extracted, 2 directories created\n");
}

TEST_F(ExtractSafety, EncryptionIsTheLibrarysAnswer) {
    pyxtest::Archive a;
    // Method 99 without flag bit 0 (AES, but without its field: damaged), and
    // flag bit 6 alone (strong encryption: not read).
    a.entries.push_back(file("aes.bin", ""));
    // Replaces the content after the entry is built, so the 20 bytes stand as raw data under
    // method 99.
    a.entries.back().data = std::string(20, 'e');
    a.entries.back().method = 99;
    a.entries.push_back(file("strong.bin", "x"));
    a.entries.back().flags = 0x40;
    write(a);
    const Outcome tested = pyx({"test", "a.zip"});
    EXPECT_EQ(tested.status, tooltest::kDamaged);  // over unsupported
    EXPECT_EQ(tested.out,
              "DAMAGED      aes.bin: the encryption header is damaged\n"
              "UNSUPPORTED  strong.bin: PKWARE strong encryption is not supported\n"
              "a.zip: 2 entries: 0 OK, 1 damaged, 1 unsupported\n");
    const Outcome listed = pyx({"list", "--json", "a.zip"});
    std::size_t count = 0;
    // Both entries must show as encrypted, although neither sets flag bit 0, the usual mark of
    // encryption.
    for (std::size_t at = listed.out.find("\"encrypted\": true"); at != std::string::npos;
         at = listed.out.find("\"encrypted\": true", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << listed.out;
    EXPECT_NE(listed.out.find("\"encryption\": \"WinZip AES\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"encryption\": \"PKWARE strong encryption\""), std::string::npos)
        << listed.out;
    const Outcome verbose = pyx({"list", "-v", "a.zip"});
    EXPECT_NE(verbose.out.find("encryption:"), std::string::npos) << verbose.out;
}

// ---- The progress line ------------------------------------------------------------------

// Runs pyx with standard error on a pseudo-terminal of `columns`; when
// interrupt, sends SIGINT once the progress line shows.
struct OnTerminal {
    // False when no pseudo-terminal could be set up; callers then skip, and print errno for the
    // reason.
    bool available = false;
    // Stays 0 when pyx exits by itself.
    int signal = 0;  // the signal that ended pyx
    std::string seen;
};

// Only standard error goes to the terminal, so seen holds the progress line and messages but no
// regular output. The function returns once pyx has let go of the terminal and been waited for.
OnTerminal onTerminal(const std::vector<std::string> &args, unsigned short columns,
                      bool interrupt) {
    OnTerminal r;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return r;
    }
    r.available = true;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = columns;
    // Set before the fork, so pyx finds the right width from its first line on.
    ioctl(master, TIOCSWINSZ, &size);
    const std::string slave = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        // Opened in the child alone. If the parent held this side open as well, its read loop
        // would not end when pyx does.
        const int s = open(slave.c_str(), O_RDWR);
        const int n = open("/dev/null", O_RDWR);
        if (s < 0 || n < 0 || dup2(n, 0) < 0 || dup2(n, 1) < 0 || dup2(s, 2) < 0) {
            _exit(126);
        }
        // An alarm survives exec, so a pyx that hangs is ended by SIGALRM after 120 seconds and
        // the parent's read returns.
        alarm(120);
        std::vector<char *> argv{const_cast<char *>(PYX_TOOL_PATH)};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(PYX_TOOL_PATH, argv.data());
        // Reached only if execv fails. Unlike exit, _exit does not run the exit handlers or flush
        // the buffers copied from the test process.
        _exit(127);
    }
    char buffer[4096];
    bool sent = false;
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO once the child's side is closed
        }
        r.seen.append(buffer, static_cast<std::size_t>(got));
        // A percent sign means that the progress line has been drawn. The search covers all text
        // so far, and sent keeps the signal to one.
        if (interrupt && !sent && r.seen.find('%') != std::string::npos) {
            kill(child, SIGINT);
            sent = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

// An archive that takes a while to test: 1,500 entries of 1 MiB of zeros.
pyxtest::Archive slowArchive() {
    // The data is compressed once and shared by the 1,500 entries, so the archive stays small on
    // disk while testing it means inflating about 1.5 GiB.
    const std::string zeros(1 << 20, '\0');
    const std::string deflated = pyxtest::deflateRaw(zeros);
    const uint32_t crc = pyxtest::crc32Of(zeros);
    pyxtest::Archive a;
    for (int i = 0; i < 1500; ++i) {
        pyxtest::Entry e = pyxtest::entry("zeros-" + std::to_string(i) + ".bin", "", 8);
        e.data = deflated;
        // The entry was built with empty content, so the CRC and size have to be set to those of
        // the zeros, in the local and the central header alike.
        e.local.crc = e.central.crc = crc;
        e.local.uncompressedSize = e.central.uncompressedSize = 1u << 20;
        a.entries.push_back(std::move(e));
    }
    return a;
}

TEST_F(ExtractSafety, ANarrowTerminalStillShowsBothNames) {
    pyxtest::Archive a;
    a.entries.push_back(file("the-entry.bin", std::string(8 << 20, 'z')));
    a.entries.back().method = 8;
    write(a);
    const OnTerminal r = onTerminal({"test", "-j", "1", (in() / "a.zip").string()}, 40, false);
    if (!r.available) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    // The last line drawn before the wipe at the end.
    const std::size_t end = r.seen.rfind("\r\x1b[K");
    ASSERT_NE(end, std::string::npos) << r.seen;
    // Searching back from just before the final wipe finds the one that began the previous
    // drawing; the text between the two is the last full line.
    const std::size_t start = r.seen.rfind("\r\x1b[K", end - 1);
    ASSERT_NE(start, std::string::npos) << r.seen;
    // The sequence is four bytes long: carriage return, escape, "[" and "K".
    const std::string line = r.seen.substr(start + 4, end - start - 4);
    EXPECT_NE(line.find("a.zip"), std::string::npos) << line;
    EXPECT_NE(line.find("the-entry.bin"), std::string::npos) << line;
    // One less than the 40 columns: a line that fills the last column can make a terminal wrap,
    // and the return would then no longer reach its start.
    EXPECT_LE(line.size(), 39u) << line;
}

class InterruptedProgress : public ExtractSafety,
                            public ::testing::WithParamInterface<const char *> {};

// Interrupts the command while its line is on the screen and checks that the line is wiped before
// the process ends.
TEST_P(InterruptedProgress, LeavesNoLineBehind) {
    write(slowArchive());
    std::vector<std::string> args{GetParam(), "-j", "1", (in() / "a.zip").string()};
    if (std::string(GetParam()) == "extract") {
        args.insert(args.end(), {"-q", "-d", out().string()});
    }
    const OnTerminal r = onTerminal(args, 200, true);
    if (!r.available) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    // The process has to end by SIGINT itself, not by an exit status. A value of 0 would mean that
    // it exited on its own, which the size of slowArchive is there to prevent.
    ASSERT_EQ(r.signal, SIGINT) << r.seen;
    // Guards the subtraction below, which would wrap around for a shorter text and make substr
    // throw.
    ASSERT_GE(r.seen.size(), 4u);
    // The very last bytes must return to the line's start and erase it, with nothing drawn
    // afterwards.
    EXPECT_EQ(r.seen.substr(r.seen.size() - 4), "\r\x1b[K") << r.seen;
}

// The parameter is the pyx command to run, and also serves as the test's name.
INSTANTIATE_TEST_SUITE_P(Commands, InterruptedProgress, testing::Values("test", "extract"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

}  // namespace
