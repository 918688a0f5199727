// Archives written at test time by other tools (Info-ZIP zip, Python's
// zipfile, jar, bsdtar, 7-Zip), read by pyx and by Python's zipfile, which is
// the oracle: the same entries in the same order, with the same names, sizes,
// CRCs, methods, flags, attributes, DOS times, extra fields and comments, the
// same local extra fields, and the same extracted bytes.  Methods pyx does not
// decode (Deflate64, BZip2) are refused at entry open.  A row whose tool is
// missing skips; .ci/deps installs them all.

#include "pyx.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a row's archive is known to hold, checked so that a row tests what it says.
enum Trait : unsigned {
    kDescriptors = 1,  // some entry has flags bit 3 (CRC and sizes after the data)
    kRefusals = 2,     // some entry has a method pyx refuses
    kPrefixed = 4,     // foreign data in front, offsets not counting it
    kComments = 8,     // an archive comment and entry comments
};

struct Row {
    const char *name;
    const char *tool;     // a command that must be on PATH, besides python3
    const char *command;  // run in the source tree; {out} is the archive's path,
                          // {oracle} runs tests/interop_oracle.py
    unsigned traits;
};

std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }

// One entry as zipfile reads it.
struct OracleEntry {
    std::string name;
    // Every number is held as uint32_t, even those the ZIP format stores in 16 bits, so each
    // column parses as a decimal number. A value above 4294967295 sets the stream's fail bit, and
    // parseOracle then returns false.
    uint32_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, dosDateTime = 0, crc = 0;
    uint32_t compressedSize = 0, uncompressedSize = 0, disk = 0, internal = 0, external = 0;
    std::string extra, comment, localExtra;
    // True only when the last column of the line reads "data". The test requires it for methods 0
    // and 8, before it compares the extracted bytes.
    bool hasData = false;
};

// Filled by parseOracle from one listing. An entry's position in the vector is also its index in
// the archive and the number in the name of its extracted file.
struct Oracle {
    uint32_t entryCount = 0;
    uint32_t prefix = 0;
    std::string comment;
    std::vector<OracleEntry> entries;
};

// Turns a hex column back into raw bytes, so names and comments may hold spaces, newlines or zero
// bytes: "612f" gives "a/". An empty value is written as "-", since an empty column would vanish
// between blanks and shift the ones after it. A pair that does not start with a hex digit makes
// std::stoi throw.
std::string unhex(const std::string &hex) {
    std::string out;
    if (hex == "-") {
        return out;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Reads the listing line by line, choosing by the first word and passing over lines of other
// kinds. A listing that cannot be opened yields no lines, so it ends as false just like one
// without an "archive" line.
bool parseOracle(const fs::path &listing, Oracle *oracle) {
    std::ifstream in(listing);
    std::string line;
    bool sawArchive = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "archive") {
            std::string comment;
            fields >> oracle->entryCount >> oracle->prefix >> comment;
            oracle->comment = unhex(comment);
            sawArchive = true;
        } else if (kind == "entry") {
            OracleEntry e;
            size_t index = 0;
            std::string name, extra, comment, localExtra, data;
            // The order here is the column order of the listing and must change together with the
            // script that writes it. One missing or malformed column fails the stream for all that
            // follow, so the single check below covers the whole line.
            fields >> index >> name >> e.versionMadeBy >> e.versionNeeded >> e.flags >> e.method >>
                e.dosDateTime >> e.crc >> e.compressedSize >> e.uncompressedSize >> e.disk >>
                e.internal >> e.external >> extra >> comment >> localExtra >> data;
            // Entries must arrive numbered 0, 1, 2 and so on; a gap, repeat or reordering is
            // refused.
            if (!fields || index != oracle->entries.size()) {
                return false;
            }
            e.name = unhex(name);
            e.extra = unhex(extra);
            e.comment = unhex(comment);
            e.localExtra = unhex(localExtra);
            e.hasData = data == "data";
            oracle->entries.push_back(e);
        }
    }
    return sawArchive;
}

bool onPath(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Sizes of successive reads: single bytes, odd sizes, and the 16 KiB chunk
// boundary from both sides.
constexpr uint32_t kReadSizes[] = {1, 3, 100, 4096, 16383, 16384, 16385, 65536, 1u << 20};

class Interop : public ::testing::TestWithParam<Row> {
   protected:
    // The source tree every tool archives: text, an empty file, directories
    // (one empty), and a file of several MB, half random and half text, so
    // that its deflate stream spans many 16 KiB chunks.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/pyx-interop-XXXXXX";
        const char *dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        root_ = new fs::path(dir);
        const fs::path tree = *root_ / "tree";
        fs::create_directories(tree / "dir" / "sub");
        fs::create_directories(tree / "emptydir");
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text +=
                "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
        }
        write(tree / "hello.txt", text);
        write(tree / "empty.txt", "");
        write(tree / "dir" / "nested.txt", "nested\n");
        write(tree / "dir" / "sub" / "Mixed Case.TXT", "Mixed case and a space.\n");
        std::string big;
        big.reserve(4u << 20);
        uint32_t state = 12345;
        while (big.size() < (4u << 20)) {
            for (int i = 0; i < 4096; ++i) {
                state = state * 1103515245u + 12345u;
                big.push_back(static_cast<char>(state >> 24));
            }
            big += text;
        }
        big.resize(4u << 20);
        write(tree / "big.bin", big);
        // Fixed times, one with odd seconds (DOS time keeps 2-second steps).
        for (const auto &entry : fs::recursive_directory_iterator(tree)) {
            stamp(entry.path(), entry.path().filename() == "hello.txt" ? 1623764759 : 1623764758);
        }
        stamp(tree, 1623764758);
    }

    static void TearDownTestSuite() {
        // root_ is still null when mkdtemp failed, because the assertion leaves SetUpTestSuite
        // before the assignment.
        if (root_ != nullptr) {
            std::error_code ignored;
            fs::remove_all(*root_, ignored);
            delete root_;
            root_ = nullptr;
        }
    }

    static void write(const fs::path &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static void stamp(const fs::path &path, time_t when) {
        struct timeval times[2] = {{when, 0}, {when, 0}};
        utimes(path.c_str(), times);
    }

    static fs::path *root_;
};

fs::path *Interop::root_ = nullptr;

// Runs a shell command in the source tree; its output goes to log.
int run(const fs::path &tree, const std::string &command, const fs::path &log) {
    const std::string line =
        "cd '" + tree.string() + "' && (" + command + ") >'" + log.string() + "' 2>&1";
    return std::system(line.c_str());
}

std::string replaceAll(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Lets unique_ptr close the handle on every way out, including an ASSERT that returns from the
// middle of the test.
struct ArchiveCloser {
    void operator()(pyxArchiveState *archive) const { pyxClose(archive); }
};

TEST_P(Interop, ReadsAsZipfileDoes) {
    const Row &row = GetParam();
    if (!onPath("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    if (row.tool != nullptr && !onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    const fs::path work = *root_ / row.name;
    fs::create_directories(work);
    const fs::path archivePath = work / "archive.zip";
    const fs::path log = work / "log.txt";
    const std::string command = replaceAll(row.command, "{out}", archivePath.string());
    const std::string oracleScript = std::string(PYX_SOURCE_DIR) + "/tests/interop_oracle.py";
    const std::string withOracle =
        replaceAll(command, "{oracle}", "python3 '" + oracleScript + "'");
    ASSERT_EQ(run(*root_ / "tree", withOracle, log), 0) << withOracle << "\n" << readFile(log);

    const fs::path out = work / "oracle";
    const std::string list =
        "python3 '" + oracleScript + "' list '" + archivePath.string() + "' '" + out.string() + "'";
    ASSERT_EQ(run(work, list, log), 0) << readFile(log);
    Oracle oracle;
    ASSERT_TRUE(parseOracle(out / "listing.txt", &oracle));

    std::unique_ptr<pyxArchiveState, ArchiveCloser> handle(pyxOpen(archivePath.c_str()));
    ASSERT_NE(handle.get(), nullptr);
    pyxArchive archive = handle.get();

    // What the row claims about the archive holds, so it tests what it says.
    bool sawDescriptor = false, sawRefusal = false, sawEntryComment = false;
    for (const OracleEntry &e : oracle.entries) {
        sawDescriptor |= (e.flags & 8) != 0;
        sawRefusal |= e.method != 0 && e.method != 8;
        sawEntryComment |= !e.comment.empty();
    }
    EXPECT_EQ(sawDescriptor, (row.traits & kDescriptors) != 0);
    EXPECT_EQ(sawRefusal, (row.traits & kRefusals) != 0);
    EXPECT_EQ(oracle.prefix != 0, (row.traits & kPrefixed) != 0);
    if ((row.traits & kComments) != 0) {
        EXPECT_FALSE(oracle.comment.empty());
        EXPECT_TRUE(sawEntryComment);
    }

    pyxArchiveInfo global{};
    ASSERT_EQ(pyxGetGlobalInfo(archive, &global), PYX_RESULT_OK);
    EXPECT_EQ(global.entryCount, oracle.entries.size());
    ASSERT_EQ(global.commentLength, oracle.comment.size());
    std::string comment(global.commentLength + 1, '\x7f');
    ASSERT_EQ(pyxGetGlobalComment(archive, &comment[0], global.commentLength + 1),
              static_cast<int>(global.commentLength));
    EXPECT_EQ(comment, oracle.comment + '\0');

    std::vector<unsigned char> buffer(1u << 20);
    int rc = pyxGoToFirstFile(archive);
    for (size_t i = 0; i < oracle.entries.size(); ++i) {
        const OracleEntry &want = oracle.entries[i];
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + want.name);
        ASSERT_EQ(rc, PYX_RESULT_OK);

        pyxEntryInfo info{};
        std::string name(want.name.size() + 1, '\x7f');
        std::string extra(want.extra.size(), '\x7f');
        std::string entryComment(want.comment.size() + 1, '\x7f');
        ASSERT_EQ(
            pyxGetCurrentFileInfo(archive, &info, &name[0], static_cast<uint32_t>(name.size()),
                                  &extra[0], static_cast<uint32_t>(extra.size()), &entryComment[0],
                                  static_cast<uint32_t>(entryComment.size())),
            PYX_RESULT_OK);
        EXPECT_EQ(name, want.name + '\0');
        EXPECT_EQ(extra, want.extra);
        EXPECT_EQ(entryComment, want.comment + '\0');
        EXPECT_EQ(info.versionMadeBy, want.versionMadeBy);
        EXPECT_EQ(info.versionNeeded, want.versionNeeded);
        EXPECT_EQ(info.flags, want.flags);
        EXPECT_EQ(info.compressionMethod, want.method);
        EXPECT_EQ(info.dosDateTime, want.dosDateTime);
        EXPECT_EQ(info.crc, want.crc);
        EXPECT_EQ(info.compressedSize, want.compressedSize);
        EXPECT_EQ(info.uncompressedSize, want.uncompressedSize);
        EXPECT_EQ(info.nameLength, want.name.size());
        EXPECT_EQ(info.extraLength, want.extra.size());
        EXPECT_EQ(info.commentLength, want.comment.size());
        EXPECT_EQ(info.diskNumberStart, want.disk);
        EXPECT_EQ(info.internalAttributes, want.internal);
        EXPECT_EQ(info.externalAttributes, want.external);
        EXPECT_EQ(info.modified.year, (want.dosDateTime >> 25) + 1980);
        EXPECT_EQ(info.modified.month, ((want.dosDateTime >> 21) & 15) - 1);
        EXPECT_EQ(info.modified.day, (want.dosDateTime >> 16) & 31);
        EXPECT_EQ(info.modified.hour, (want.dosDateTime >> 11) & 31);
        EXPECT_EQ(info.modified.minute, (want.dosDateTime >> 5) & 63);
        EXPECT_EQ(info.modified.second, (want.dosDateTime & 31) * 2);

        const int opened = pyxOpenCurrentFile(archive);
        if (want.method != 0 && want.method != 8) {
            EXPECT_EQ(opened, PYX_RESULT_BAD_ARCHIVE) << "method " << want.method;
        } else {
            ASSERT_EQ(opened, PYX_RESULT_OK);
            ASSERT_TRUE(want.hasData);
            std::string localExtra(want.localExtra.size(), '\x7f');
            EXPECT_EQ(pyxGetLocalExtrafield(archive, nullptr, 0),
                      static_cast<int>(want.localExtra.size()));
            EXPECT_EQ(pyxGetLocalExtrafield(archive, &localExtra[0],
                                            static_cast<uint32_t>(localExtra.size())),
                      static_cast<int>(localExtra.size()));
            EXPECT_EQ(localExtra, want.localExtra);

            const std::string expected = readFile(out / (std::to_string(i) + ".bin"));
            std::string got;
            for (size_t step = 0;; ++step) {
                const uint32_t length = kReadSizes[step % std::size(kReadSizes)];
                const int n = pyxReadCurrentFile(archive, buffer.data(), length);
                ASSERT_GE(n, 0) << "after " << got.size() << " bytes";
                if (n == 0) {
                    break;
                }
                got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(n));
            }
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "extracted bytes differ";
            EXPECT_EQ(pyxeof(archive), 1);
            EXPECT_EQ(pyxtell(archive), static_cast<int32_t>(expected.size()));
            EXPECT_EQ(pyxCloseCurrentFile(archive), PYX_RESULT_OK);
        }

        rc = pyxGoToNextFile(archive);
    }
    EXPECT_EQ(rc, oracle.entries.empty() ? PYX_RESULT_BAD_ARCHIVE : PYX_RESULT_END_OF_LIST);

    // Every name is found, exactly and with its case flipped.
    for (const OracleEntry &want : oracle.entries) {
        if (want.name.size() >= 256) {
            continue;
        }
        SCOPED_TRACE(want.name);
        ASSERT_EQ(pyxLocateFile(archive, want.name.c_str(), PYX_CASE_SENSITIVE), PYX_RESULT_OK);
        char found[256];
        ASSERT_EQ(
            pyxGetCurrentFileInfo(archive, nullptr, found, sizeof found, nullptr, 0, nullptr, 0),
            PYX_RESULT_OK);
        EXPECT_EQ(std::string(found), want.name);
        std::string flipped = want.name;
        for (char &c : flipped) {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                              : std::toupper(c));
        }
        EXPECT_EQ(pyxLocateFile(archive, flipped.c_str(), PYX_CASE_INSENSITIVE), PYX_RESULT_OK);
    }
}

// Each row says how its archive was made.
const Row kRows[] = {
    // Info-ZIP zip 3.0, recursing over the tree: stored, fastest and best deflate.
    {"InfoZipStored", "zip", "zip -q -0 -r {out} .", 0},
    {"InfoZipFast", "zip", "zip -q -1 -r {out} .", 0},
    {"InfoZipBest", "zip", "zip -q -9 -r {out} .", 0},
    // Entry comments from -c (one line per file on stdin), the archive comment from -z.
    {"InfoZipComments", "zip",
     "zip -q {out} hello.txt dir/nested.txt empty.txt && printf 'first entry\\nsecond entry\\n\\n' "
     "| "
     "zip -q -c {out} hello.txt dir/nested.txt && printf 'archive comment\\nof two lines\\n' | zip "
     "-q -z {out}",
     kComments},
    // Written to a pipe, zip cannot seek back: data descriptors (bit 3) follow the data.
    {"InfoZipStreamed", "zip", "zip -q -r - . | cat > {out}", kDescriptors},
    // A file from stdin through a pipe: one entry named "-", sizes unknown up front.
    {"InfoZipStdin", "zip", "cat big.bin | zip -q -6 - - | cat > {out}", kDescriptors},
    // Foreign data in front (a stub), offsets as zip wrote them: read with the prefix added.
    {"InfoZipPrefixed", "zip",
     "zip -q -r {out}.part . && (printf '#!/bin/sh\\necho self-extracting\\nexit 0\\n'; cat "
     "{out}.part) > {out}",
     kPrefixed},
    // The same, with zip -A adjusting the offsets to count the stub.
    {"InfoZipPrefixedAdjusted", "zip",
     "zip -q -r {out}.part . && (printf '#!/bin/sh\\necho self-extracting\\nexit 0\\n'; cat "
     "{out}.part) > {out}"
     " && zip -q -A {out}",
     0},
    // Python's zipfile (tests/interop_oracle.py make): every file of the tree, plus
    // an entry with a comment, and an archive comment.
    {"PythonStored", nullptr, "{oracle} make stored {out}", kComments},
    {"PythonDeflated", nullptr, "{oracle} make deflated {out}", kComments},
    // No entries: the end record alone, at file position 0; and the same after a stub.
    {"PythonEmpty", nullptr, "{oracle} make empty {out}", 0},
    {"PythonEmptyPrefixed", nullptr,
     "{oracle} make empty {out}.part && (echo stub; cat {out}.part) > {out}", kPrefixed},
    // jar (the JDK's zip writer): deflated with data descriptors, and stored (-0).
    {"Jar", "jar", "jar cf {out} .", kDescriptors},
    {"JarStored", "jar", "jar cf0 {out} .", 0},
    // bsdtar (libarchive), deflated and stored.
    {"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .", kDescriptors},
    {"BsdtarStored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf {out} .",
     kDescriptors},
    // 7-Zip: Deflate is read; Deflate64 (method 9) and BZip2 (12) are refused at open.
    {"SevenZipDeflate", "7z", "7z a -tzip -mm=Deflate {out} .", 0},
    {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 {out} hello.txt dir empty.txt",
     kRefusals},
    {"SevenZipBZip2", "7z", "7z a -tzip -mm=BZip2 {out} hello.txt dir empty.txt", kRefusals},
};

INSTANTIATE_TEST_SUITE_P(Tools, Interop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
