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

#include "support/interop.h"

namespace fs = std::filesystem;

namespace {

using pyxtest::InteropRow;
using pyxtest::onPath;
using pyxtest::readFile;
using pyxtest::replaceAll;
using Row = InteropRow;

// One entry as zipfile reads it.
struct OracleEntry {
    // Names, extra fields and comments are raw bytes decoded from hex, so any byte value can occur
    // in them, zero bytes and bytes outside ASCII included.
    std::string name;
    uint32_t versionMadeBy = 0, versionNeeded = 0, flags = 0, method = 0, dosDateTime = 0, crc = 0;
    uint32_t compressedSize = 0, uncompressedSize = 0, disk = 0, internal = 0, external = 0;
    // extra is compared with what pyxGetCurrentFileInfo returns, localExtra with
    // pyxGetLocalExtrafield; a ZIP entry may carry different extra fields in its two headers.
    std::string extra, comment, localExtra;
    bool hasData = false;
};

// The whole listing, filled by parseOracle. A position in entries is also the index the listing
// gives that entry and the number in its extracted file's name.
struct Oracle {
    uint32_t entryCount = 0;
    // Only zero or nonzero matters here: the test compares it with the row's kPrefixed trait.
    uint32_t prefix = 0;
    std::string comment;
    std::vector<OracleEntry> entries;
};

// Turns two hex digits into each byte, so "612f" gives "a/". A lone "-" stands for the empty
// string, because an empty column would vanish when the listing is split on whitespace and shift
// the later columns.
std::string unhex(const std::string &hex) {
    std::string out;
    if (hex == "-") {
        return out;
    }
    // Writing the bound as i + 1 keeps an empty string from wrapping below zero, and leaves out an
    // unpaired last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Fills oracle from the listing, one record per line, and passes over lines of any other kind. It
// returns false when no archive line was seen, which also covers a listing that can't be opened,
// since the first getline then fails.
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
            fields >> index >> name >> e.versionMadeBy >> e.versionNeeded >> e.flags >> e.method >>
                e.dosDateTime >> e.crc >> e.compressedSize >> e.uncompressedSize >> e.disk >>
                e.internal >> e.external >> extra >> comment >> localExtra >> data;
            // A missing or malformed column leaves the stream failed. Indices must run 0, 1, 2
            // without gaps, because the test later pairs entry i with the file i.bin by position
            // alone.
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

// Sizes of successive reads: single bytes, odd sizes, and the 16 KiB chunk
// boundary from both sides.
constexpr uint32_t kReadSizes[] = {1, 3, 100, 4096, 16383, 16384, 16385, 65536, 1u << 20};

// All rows share one temporary directory, made once for the suite; each row then works in its own
// subdirectory of it.
class Interop : public ::testing::TestWithParam<Row> {
   protected:
    // The source tree every tool archives (support/interop.h).
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/pyx-interop-XXXXXX";
        const char *dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        // Set only once the directory exists, so a null root_ tells TearDownTestSuite that there
        // is nothing to remove.
        root_ = new fs::path(dir);
        pyxtest::makeInteropTree(*root_);
    }

    static void TearDownTestSuite() {
        if (root_ != nullptr) {
            // The error_code overload reports failure without throwing, so a directory that can't
            // be removed doesn't fail the suite.
            std::error_code ignored;
            fs::remove_all(*root_, ignored);
            delete root_;
            root_ = nullptr;
        }
    }

    static fs::path *root_;
};

fs::path *Interop::root_ = nullptr;

// Lets unique_ptr own the handle, so it is closed even when a failed ASSERT returns from the
// middle of the test.
struct ArchiveCloser {
    void operator()(pyxArchiveState *archive) const { pyxClose(archive); }
};

// Builds the row's archive, has the Python script list and extract it, then walks it with pyx and
// compares entry by entry, and finally looks the names up.
TEST_P(Interop, ReadsAsZipfileDoes) {
    const Row &row = GetParam();
    if (!onPath("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // A null tool means the row names no program to look for besides python3.
    if (row.tool != nullptr && !onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    const fs::path work = *root_ / row.name;
    fs::create_directories(work);
    const fs::path archivePath = work / "archive.zip";
    const fs::path log = work / "log.txt";
    const std::string withOracle = pyxtest::interopCommand(row, archivePath, PYX_SOURCE_DIR);
    const std::string oracleScript =
        std::string(PYX_SOURCE_DIR) + "/tests/support/interop_oracle.py";
    // The command runs inside the source tree, and its log is printed on failure because it holds
    // the tool's own messages.
    ASSERT_EQ(pyxtest::runIn(*root_ / "tree", withOracle, log), 0) << withOracle << "\n"
                                                                   << readFile(log);

    const fs::path out = work / "oracle";
    const std::string list =
        "python3 '" + oracleScript + "' list '" + archivePath.string() + "' '" + out.string() + "'";
    ASSERT_EQ(pyxtest::runIn(work, list, log), 0) << readFile(log);
    Oracle oracle;
    ASSERT_TRUE(parseOracle(out / "listing.txt", &oracle));

    std::unique_ptr<pyxArchiveState, ArchiveCloser> handle(pyxOpen(archivePath.c_str()));
    ASSERT_NE(handle.get(), nullptr);
    pyxArchive archive = handle.get();

    // What the row claims about the archive holds, so it tests what it says.
    bool sawDescriptor = false, sawRefusal = false, sawEntryComment = false;
    for (const OracleEntry &e : oracle.entries) {
        // Bit 3 of the ZIP flags, value 8, says that the CRC and sizes follow the data in a
        // descriptor.
        sawDescriptor |= (e.flags & 8) != 0;
        // Method 0 is stored and 8 is deflate; anything else counts as a method pyx must refuse.
        sawRefusal |= e.method != 0 && e.method != 8;
        sawEntryComment |= !e.comment.empty();
    }
    // These three checks work both ways: a row without the trait fails if its archive shows the
    // feature after all. Comments below are required only where claimed.
    EXPECT_EQ(sawDescriptor, (row.traits & pyxtest::kDescriptors) != 0);
    EXPECT_EQ(sawRefusal, (row.traits & pyxtest::kRefusals) != 0);
    EXPECT_EQ(oracle.prefix != 0, (row.traits & pyxtest::kPrefixed) != 0);
    if ((row.traits & pyxtest::kComments) != 0) {
        EXPECT_FALSE(oracle.comment.empty());
        EXPECT_TRUE(sawEntryComment);
    }

    pyxArchiveInfo global{};
    ASSERT_EQ(pyxGetGlobalInfo(archive, &global), PYX_RESULT_OK);
    EXPECT_EQ(global.entryCount, oracle.entries.size());
    ASSERT_EQ(global.commentLength, oracle.comment.size());
    // The 0x7f filler makes an unwritten byte show up as a difference, and the extra byte is room
    // for the terminator.
    std::string comment(global.commentLength + 1, '\x7f');
    ASSERT_EQ(pyxGetGlobalComment(archive, &comment[0], global.commentLength + 1),
              static_cast<int>(global.commentLength));
    // Adding '\0' makes the terminator part of the comparison: for a comment "hi" both strings are
    // three bytes long.
    EXPECT_EQ(comment, oracle.comment + '\0');

    std::vector<unsigned char> buffer(1u << 20);
    // rc carries the result of the latest move: each pass checks the one that led to it, and the
    // last is checked after the loop.
    int rc = pyxGoToFirstFile(archive);
    for (size_t i = 0; i < oracle.entries.size(); ++i) {
        const OracleEntry &want = oracle.entries[i];
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + want.name);
        ASSERT_EQ(rc, PYX_RESULT_OK);

        pyxEntryInfo info{};
        std::string name(want.name.size() + 1, '\x7f');
        // Unlike the name and comment, the extra field gets no terminator, so its buffer has
        // exactly the expected size.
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
        // The high half of a DOS time is the date, the low half the time. 0x586F53CA gives year 44
        // + 1980 = 2024, month 3, day 15, 10:30 and 10 * 2 = 20 seconds; pyx counts months from
        // zero, so it reports 2.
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
            // A null buffer asks for the size alone; the second call returns the number of bytes
            // copied.
            EXPECT_EQ(pyxGetLocalExtrafield(archive, nullptr, 0),
                      static_cast<int>(want.localExtra.size()));
            EXPECT_EQ(pyxGetLocalExtrafield(archive, &localExtra[0],
                                            static_cast<uint32_t>(localExtra.size())),
                      static_cast<int>(localExtra.size()));
            EXPECT_EQ(localExtra, want.localExtra);

            const std::string expected = readFile(out / (std::to_string(i) + ".bin"));
            std::string got;
            for (size_t step = 0;; ++step) {
                // The sizes are used in turn and start over after the last, so reads begin at
                // uneven offsets. The largest, 1 MiB, is exactly the size of buffer.
                const uint32_t length = kReadSizes[step % std::size(kReadSizes)];
                const int n = pyxReadCurrentFile(archive, buffer.data(), length);
                ASSERT_GE(n, 0) << "after " << got.size() << " bytes";
                if (n == 0) {
                    break;
                }
                got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(n));
            }
            ASSERT_EQ(got.size(), expected.size());
            // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing both contents in
            // full.
            EXPECT_TRUE(got == expected) << "extracted bytes differ";
            EXPECT_EQ(pyxeof(archive), 1);
            EXPECT_EQ(pyxtell(archive), static_cast<int32_t>(expected.size()));
            EXPECT_EQ(pyxCloseCurrentFile(archive), PYX_RESULT_OK);
        }

        rc = pyxGoToNextFile(archive);
    }
    // An archive without entries skips the loop, so rc is still the answer of pyxGoToFirstFile,
    // which is a bad archive and not the end of the list.
    EXPECT_EQ(rc, oracle.entries.empty() ? PYX_RESULT_BAD_ARCHIVE : PYX_RESULT_END_OF_LIST);

    // Every name is found, exactly and with its case flipped.
    for (const OracleEntry &want : oracle.entries) {
        // pyxLocateFile takes names of at most 255 bytes, which with the terminator just fill
        // found.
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
        // Only success is checked, because an earlier entry whose name differs just in case may be
        // the one found.
        EXPECT_EQ(pyxLocateFile(archive, flipped.c_str(), PYX_CASE_INSENSITIVE), PYX_RESULT_OK);
    }
}

// Each row says how its archive was made (support/interop.cpp).
INSTANTIATE_TEST_SUITE_P(Tools, Interop, ::testing::ValuesIn(pyxtest::interopRows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             // This name becomes part of the test's name, so googletest needs it
                             // unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
