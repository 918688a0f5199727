// ZIP64 archives written at test time by other tools, read by the archive
// interface and by Python's zipfile, the oracle (tests/support/zip64_oracle.py): the
// same entries in the same order with the same names, methods, flags, CRCs
// and sizes, every entry read with its verdict, a sample's bytes compared
// and looked up by name.  The tools archive one tree of 70,000 small files,
// made once per build directory and shared by every row.
//
// Then a hand-built sparse archive: a 5 GiB stored entry that is a hole on
// disk, and an entry whose local header lies beyond 4 GiB.
//
// A row whose tool is missing skips; .ci/deps installs them all.

#include "pyx_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/interop.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 70000;  // more than 65,535: ZIP64 by count alone

// What a row's archive is known to hold, checked so that a row tests what it says.
enum Trait : unsigned {
    kDescriptors = 1,  // some entry has flag bit 3: CRC and sizes after the data
    kLocalZip64 = 2,   // the first local header has ZIP64 sizes (markers and a 0x0001 field)
};

struct Row {
    const char *name;
    const char *tool;     // a command that must be on PATH, besides python3
    const char *command;  // run in the tree's files/; {out} the archive, {oracle} the script
    uint64_t minEntries;
    unsigned traits;
    int opens;  // PYX_OK, or the code of an archive every reader refuses
};

std::ostream &operator<<(std::ostream &os, const Row &row) { return os << row.name; }

// Each row says how its archive is made.
const Row kRows[] = {
    // Info-ZIP zip 3.0, -fz forcing ZIP64 records, over 70,000 files.
    {"InfoZipForced", "zip", "zip -q -fz -r {out} .", kFiles, kLocalZip64, PYX_OK},
    // The same without -fz: ZIP64 end records for the count alone.
    {"InfoZip", "zip", "zip -q -r {out} .", kFiles, 0, PYX_OK},
    // -fz with the data from standard input: one entry "-", sizes unknown up front.
    {"InfoZipForcedStdin", "zip", "cat d001/f01001.txt d069/f69999.txt | zip -q -fz {out} -", 1,
     kLocalZip64, PYX_OK},
    // -fz from standard input into a pipe: zip 3.0 marks the directory offset
    // for ZIP64 but writes no ZIP64 end record; no reader can find the directory.
    {"InfoZipForcedPiped", "zip", "cat d001/f01001.txt | zip -q -fz - - | cat > {out}", 0, 0,
     PYX_E_BAD_DIRECTORY},
    // Python's zipfile: 70,000 entries forced to ZIP64 sizes, into a pipe, so
    // with data descriptors of 8-byte sizes.
    {"PythonForcedStreamed", nullptr, "{oracle} make 70000 | cat > {out}", kFiles,
     kDescriptors | kLocalZip64, PYX_OK},
    // The JDK's jar: data descriptors, ZIP64 end records for the count.
    {"Jar", "jar", "jar cf {out} .", kFiles, kDescriptors, PYX_OK},
    // 7-Zip's zip writer, deflated, sizes in the local headers.
    {"SevenZip", "7z", "7z a -tzip {out} . >/dev/null", kFiles, 0, PYX_OK},
    // bsdtar (libarchive): data descriptors, ZIP64 end records for the count.
    {"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .", kFiles, kDescriptors, PYX_OK},
};

struct OracleEntry {
    std::string name, data;
    uint32_t method = 0, flags = 0, crc = 0;
    uint64_t compressedSize = 0, uncompressedSize = 0;
    bool sampled = false;
};

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bool parseListing(const fs::path &path, std::vector<OracleEntry> *entries) {
    std::ifstream in(path);
    std::string line;
    bool sawArchive = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name, data;
        fields >> kind;
        if (kind == "archive") {
            sawArchive = true;
        } else if (kind == "entry") {
            OracleEntry e;
            size_t index = 0;
            fields >> index >> name >> e.method >> e.flags >> e.crc >> e.compressedSize >>
                e.uncompressedSize >> data;
            if (!fields || index != entries->size()) {
                return false;
            }
            e.name = unhex(name);
            e.sampled = data != "-" || e.uncompressedSize == 0;
            e.data = data == "-" ? std::string() : unhex(data);
            entries->push_back(e);
        }
    }
    return sawArchive;
}

std::string oracleScript() {
    return std::string(PYX_SOURCE_DIR) + "/tests/support/zip64_oracle.py";
}

// The bytes at p, which may be null when there are none.
std::string bytesOf(const unsigned char *p, size_t length) {
    return length != 0 ? std::string(reinterpret_cast<const char *>(p), length) : std::string();
}

struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

// The tree of 70,000 files, made once per build directory (the script locks
// and marks it done), so every row's process shares it.
const fs::path &tree() {
    static const fs::path root = fs::path(PYX_TEST_WORK_DIR) / "tree";
    static const bool made = [] {
        const std::string command =
            "python3 '" + oracleScript() + "' tree '" + root.string() + "' 70000";
        return std::system(command.c_str()) == 0;
    }();
    EXPECT_TRUE(made) << "the tree was not made";
    return root;
}

class Zip64Interop : public ::testing::TestWithParam<Row> {};

TEST_P(Zip64Interop, ReadsAsZipfileDoes) {
    const Row &row = GetParam();
    if (!pyxtest::onPath("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    if (row.tool != nullptr && !pyxtest::onPath(row.tool)) {
        GTEST_SKIP() << row.tool << " is not installed";
    }
    const fs::path files = tree() / "files";
    const fs::path work = fs::path(PYX_TEST_WORK_DIR) / row.name;
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path archivePath = work / "archive.zip";
    const fs::path log = work / "log.txt";
    const std::string command =
        pyxtest::replaceAll(pyxtest::replaceAll(row.command, "{out}", archivePath.string()),
                            "{oracle}", "python3 '" + oracleScript() + "'");
    ASSERT_EQ(pyxtest::runIn(files, command, log), 0) << command << "\n" << pyxtest::readFile(log);

    const fs::path listing = work / "listing.txt";
    const int listed = pyxtest::runIn(work,
                                      "python3 '" + oracleScript() + "' list '" +
                                          archivePath.string() + "' '" + listing.string() + "'",
                                      log);

    pyx_archive *opened = nullptr;
    const int rc = pyx_open_path(archivePath.c_str(), 0, &opened);
    ArchivePtr archive(opened);
    if (row.opens != PYX_OK) {
        EXPECT_EQ(rc, row.opens) << pyx_strerror(rc);
        EXPECT_NE(listed, 0) << "zipfile reads what every other reader refuses";
        return;
    }
    ASSERT_EQ(listed, 0) << pyxtest::readFile(log);
    std::vector<OracleEntry> oracle;
    ASSERT_TRUE(parseListing(listing, &oracle));
    ASSERT_EQ(rc, PYX_OK) << pyx_strerror(rc);

    pyx_archive_info info{};
    ASSERT_EQ(pyx_get_archive_info(archive.get(), &info), PYX_OK);
    EXPECT_EQ(info.zip64, 1);
    ASSERT_EQ(info.entry_count, oracle.size());
    EXPECT_GE(info.entry_count, row.minEntries);

    // The first local header: ZIP64 sizes at their markers, in a 0x0001 field.
    const std::string head = pyxtest::readFile(archivePath).substr(0, 1 << 16);
    ASSERT_GE(head.size(), 30u);
    const auto le16At = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(head[at]) |
                                     static_cast<unsigned char>(head[at + 1]) << 8);
    };
    bool localZip64 = head.compare(18, 8, std::string(8, '\xFF')) == 0;
    bool field = false;
    for (size_t at = 30 + le16At(26), end = at + le16At(28); at + 4 <= end && end <= head.size();
         at += 4 + le16At(at + 2)) {
        field |= le16At(at) == 1;
    }
    EXPECT_EQ(localZip64 && field, (row.traits & kLocalZip64) != 0);

    std::vector<char> buffer(1 << 16);
    size_t sampled = 0;
    bool sawDescriptor = false;
    for (uint64_t i = 0; i < oracle.size(); ++i) {
        const OracleEntry &want = oracle[i];
        pyx_entry e{};
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &e), PYX_OK);
        const std::string name(reinterpret_cast<const char *>(e.name), e.name_length);
        if (name != want.name || e.method != want.method || e.flags != want.flags ||
            e.crc32 != want.crc || e.compressed_size != want.compressedSize ||
            e.uncompressed_size != want.uncompressedSize) {
            ADD_FAILURE() << "entry " << i << " " << name << " (zipfile: " << want.name
                          << "): method " << e.method << "/" << want.method << ", flags " << e.flags
                          << "/" << want.flags << ", crc " << e.crc32 << "/" << want.crc
                          << ", sizes " << e.compressed_size << "/" << want.compressedSize << " "
                          << e.uncompressed_size << "/" << want.uncompressedSize;
            break;
        }
        sawDescriptor |= (e.flags & 8) != 0;
        // Every entry reads to its end with the verdict sound.
        pyx_reader *reader = nullptr;
        ASSERT_EQ(pyx_reader_open(archive.get(), i, 0, &reader), PYX_OK) << "entry " << i;
        std::string got;
        int64_t n = 0;
        while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
            got.append(buffer.data(), static_cast<size_t>(n));
        }
        ASSERT_EQ(n, 0) << "entry " << i << ": " << pyx_strerror(static_cast<int>(n));
        ASSERT_EQ(pyx_reader_close(reader), PYX_OK);
        ASSERT_EQ(got.size(), want.uncompressedSize) << "entry " << i;
        if (want.sampled) {
            ++sampled;
            EXPECT_TRUE(got == want.data) << "entry " << i << ": the bytes differ";
            uint64_t index = UINT64_MAX;
            ASSERT_EQ(pyx_locate(archive.get(), name.data(), name.size(), 0, &index), PYX_OK)
                << name;
            EXPECT_EQ(index, i);
        }
    }
    EXPECT_GT(sampled, 0u);
    EXPECT_EQ(sawDescriptor, (row.traits & kDescriptors) != 0);
    if (!HasFailure()) {
        fs::remove_all(work);  // the tree stays for the other rows; the archive need not
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Zip64Interop, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// ---- A sparse archive beyond 4 GiB -----------------------------------------------------

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kBigSize = 5 * kGiB;  // the stored entry: zeros, a hole on disk

std::string le64(uint64_t v) {
    return pyxtest::le32(static_cast<uint32_t>(v)) + pyxtest::le32(static_cast<uint32_t>(v >> 32));
}

// The CRC-32 of n zero bytes, from 1 MiB's by zlib's crc32_combine.
uint32_t crcOfZeros(uint64_t n) {
    const std::string mib(1u << 20, '\0');
    const uLong block = crc32(0, reinterpret_cast<const Bytef *>(mib.data()), 1u << 20);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t done = 0; done < n; done += 1u << 20) {
        crc = crc32_combine(crc, block, 1 << 20);
    }
    return static_cast<uint32_t>(crc);
}

struct SparseEntry {
    std::string name, content;  // content empty for the big entry
    uint64_t size, offset;
    uint32_t crc;
};

// Three stored entries: "small.txt"; "big.bin", 5 GiB of zeros with ZIP64
// sizes in both headers; "after.txt", whose local header lies beyond 4 GiB
// (its offset in the ZIP64 field).  The directory lies beyond 4 GiB too, so
// the archive ends with a ZIP64 end record and locator.
class Sparse {
   public:
    Sparse() {
        using pyxtest::le16;
        using pyxtest::le32;
        std::vector<std::pair<uint64_t, std::string>> pieces;
        entries_ = {{"small.txt", "small entry\n", 12, 0, 0},
                    {"big.bin", "", kBigSize, 0, crcOfZeros(kBigSize)},
                    {"after.txt", "after the hole\n", 15, 0, 0}};
        uint64_t at = 0;
        std::string central;
        for (SparseEntry &e : entries_) {
            if (!e.content.empty()) {
                e.crc = pyxtest::crc32Of(e.content);
            }
            e.offset = at;
            const bool bigSizes = e.size > 0xFFFFFFFE;
            const std::string localExtra =
                bigSizes ? le16(1) + le16(16) + le64(e.size) + le64(e.size) : std::string();
            const uint32_t size32 = bigSizes ? 0xFFFFFFFF : static_cast<uint32_t>(e.size);
            std::string local =
                le32(0x04034B50) + le16(45) + le16(0) + le16(0) + le32(0x5A8E6A2F) + le32(e.crc) +
                le32(size32) + le32(size32) + le16(static_cast<uint32_t>(e.name.size())) +
                le16(static_cast<uint32_t>(localExtra.size())) + e.name + localExtra + e.content;
            pieces.emplace_back(at, local);
            at += local.size() + (e.content.empty() ? e.size : 0);
            const bool bigOffset = e.offset > 0xFFFFFFFE;
            std::string extra;
            if (bigSizes || bigOffset) {
                const std::string body = (bigSizes ? le64(e.size) + le64(e.size) : std::string()) +
                                         (bigOffset ? le64(e.offset) : std::string());
                extra = le16(1) + le16(static_cast<uint32_t>(body.size())) + body;
            }
            central += le32(0x02014B50) + le16(0x032D) + le16(45) + le16(0) + le16(0) +
                       le32(0x5A8E6A2F) + le32(e.crc) + le32(size32) + le32(size32) +
                       le16(static_cast<uint32_t>(e.name.size())) +
                       le16(static_cast<uint32_t>(extra.size())) + le16(0) + le16(0) + le16(0) +
                       le32(0x81A40000) +
                       le32(bigOffset ? 0xFFFFFFFF : static_cast<uint32_t>(e.offset)) + e.name +
                       extra;
        }
        const uint64_t directory = at;
        const uint64_t end64 = directory + central.size();
        std::string tail = central + le32(0x06064B50) + le64(44) + le16(0x032D) + le16(45) +
                           le32(0) + le32(0) + le64(3) + le64(3) + le64(central.size()) +
                           le64(directory);
        tail += le32(0x07064B50) + le32(0) + le64(end64) + le32(1);
        tail += le32(0x06054B50) + le16(0) + le16(0) + le16(3) + le16(3) +
                le32(static_cast<uint32_t>(central.size())) + le32(0xFFFFFFFF) + le16(0);
        pieces.emplace_back(directory, tail);
        file_ = std::make_unique<pyxtest::TempFile>(directory + tail.size(), pieces);
        struct stat st {};
        sparse_ = stat(file_->path(), &st) == 0 && uint64_t(st.st_blocks) * 512 < 64u << 20;
    }

    const char *path() const { return file_->path(); }
    bool sparse() const { return sparse_; }
    const std::vector<SparseEntry> &entries() const { return entries_; }

   private:
    std::vector<SparseEntry> entries_;
    std::unique_ptr<pyxtest::TempFile> file_;
    bool sparse_ = false;
};

class Zip64Sparse : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { sparse_ = new Sparse(); }
    static void TearDownTestSuite() {
        delete sparse_;
        sparse_ = nullptr;
    }
    void SetUp() override {
        if (!sparse_->sparse()) {
            GTEST_SKIP() << "the file system here makes no sparse files (du shows the 5 GiB)";
        }
        pyx_archive *opened = nullptr;
        ASSERT_EQ(pyx_open_path(sparse_->path(), 0, &opened), PYX_OK);
        archive_.reset(opened);
    }
    static Sparse *sparse_;
    ArchivePtr archive_;
};

Sparse *Zip64Sparse::sparse_ = nullptr;

std::string readWhole(pyx_archive *archive, uint64_t index, int64_t *last) {
    pyx_reader *reader = nullptr;
    EXPECT_EQ(pyx_reader_open(archive, index, 0, &reader), PYX_OK);
    std::string got;
    char buffer[4096];
    int64_t n = 0;
    while (reader != nullptr && (n = pyx_read(reader, buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<size_t>(n));
    }
    *last = n;
    EXPECT_EQ(pyx_reader_close(reader), static_cast<int>(n));
    return got;
}

// zipfile lists the same entries; the small ones read back, the one beyond 4 GiB too.
TEST_F(Zip64Sparse, ReadsAsZipfileDoes) {
    if (!pyxtest::onPath("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    const fs::path work = fs::path(PYX_TEST_WORK_DIR) / "Sparse";
    fs::create_directories(work);
    const fs::path listing = work / "listing.txt";
    // Only the first and the last entry sampled: zipfile need not read 5 GiB.
    ASSERT_EQ(pyxtest::runIn(work,
                             "python3 '" + oracleScript() + "' list '" + sparse_->path() + "' '" +
                                 listing.string() + "' 1000000",
                             work / "log.txt"),
              0)
        << pyxtest::readFile(work / "log.txt");
    std::vector<OracleEntry> oracle;
    ASSERT_TRUE(parseListing(listing, &oracle));
    ASSERT_EQ(pyx_entry_count(archive_.get()), oracle.size());
    pyx_archive_info info{};
    ASSERT_EQ(pyx_get_archive_info(archive_.get(), &info), PYX_OK);
    EXPECT_EQ(info.zip64, 1);
    EXPECT_GT(info.directory_offset, 4 * kGiB);
    for (uint64_t i = 0; i < oracle.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const SparseEntry &made = sparse_->entries()[i];
        pyx_entry e{};
        ASSERT_EQ(pyx_get_entry(archive_.get(), i, &e), PYX_OK);
        EXPECT_EQ(bytesOf(e.name, e.name_length), oracle[i].name);
        EXPECT_EQ(e.crc32, oracle[i].crc);
        EXPECT_EQ(e.crc32, made.crc);
        EXPECT_EQ(e.compressed_size, oracle[i].compressedSize);
        EXPECT_EQ(e.uncompressed_size, oracle[i].uncompressedSize);
        EXPECT_EQ(e.uncompressed_size, made.size);
        EXPECT_EQ(e.local_header_offset, made.offset);
        if (!made.content.empty()) {
            int64_t last = 1;
            EXPECT_EQ(readWhole(archive_.get(), i, &last), oracle[i].data);
            EXPECT_EQ(last, 0);
        }
    }
    EXPECT_GT(sparse_->entries()[2].offset, 4 * kGiB);
}

// The 5 GiB entry: its start, a seek near its end, the raw span; no need to
// read it all.
TEST_F(Zip64Sparse, BigEntrySeeksAndSpans) {
    uint64_t offset = 0, span = 0;
    ASSERT_EQ(pyx_get_data_offset(archive_.get(), 1, &offset, &span), PYX_OK);
    EXPECT_EQ(span, kBigSize);
    EXPECT_EQ(offset, sparse_->entries()[1].offset + 30 + 7 + 20);
    ASSERT_EQ(pyx_get_data_offset(archive_.get(), 2, &offset, &span), PYX_OK);
    EXPECT_EQ(offset, sparse_->entries()[2].offset + 30 + 9);
    EXPECT_EQ(span, 15u);

    for (uint32_t flags : {0u, uint32_t{PYX_READER_RAW}}) {
        SCOPED_TRACE(flags != 0 ? "raw" : "decoded");
        pyx_reader *reader = nullptr;
        ASSERT_EQ(pyx_reader_open(archive_.get(), 1, flags, &reader), PYX_OK);
        std::vector<char> buffer(1 << 20, 'x');
        ASSERT_EQ(pyx_read(reader, buffer.data(), buffer.size()),
                  static_cast<int64_t>(buffer.size()));
        EXPECT_EQ(buffer, std::vector<char>(1 << 20, '\0'));
        ASSERT_EQ(pyx_reader_seek(reader, kBigSize - 100), PYX_OK);
        EXPECT_EQ(pyx_reader_tell(reader), kBigSize - 100);
        std::fill(buffer.begin(), buffer.end(), 'x');
        EXPECT_EQ(pyx_read(reader, buffer.data(), 1000), 100);
        EXPECT_EQ(std::string(buffer.data(), 100), std::string(100, '\0'));
        EXPECT_EQ(pyx_reader_tell(reader), kBigSize);
        // The seek skipped bytes, so no CRC verdict: the end is simply the end.
        EXPECT_EQ(pyx_read(reader, buffer.data(), 1000), 0);
        ASSERT_EQ(pyx_reader_seek(reader, kBigSize + 5), PYX_OK);
        EXPECT_EQ(pyx_reader_tell(reader), kBigSize);
        EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
    }
}

// Read end to end (zeros from the page cache of a hole, a few seconds), the
// 5 GiB entry gives its recorded CRC, computed here by crc32_combine.
TEST_F(Zip64Sparse, BigEntryReadsWholeWithItsCrc) {
    pyx_reader *reader = nullptr;
    ASSERT_EQ(pyx_reader_open(archive_.get(), 1, 0, &reader), PYX_OK);
    std::vector<char> buffer(4 << 20);
    uint64_t total = 0;
    int64_t n = 0;
    while ((n = pyx_read(reader, buffer.data(), buffer.size())) > 0) {
        total += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(n, 0) << pyx_strerror(static_cast<int>(n));
    EXPECT_EQ(total, kBigSize);
    EXPECT_EQ(pyx_reader_close(reader), PYX_OK);
}

}  // namespace
