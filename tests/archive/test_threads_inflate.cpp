/* test_threads_inflate.cpp -- a deflated entry read on threads between
 * access points (PYX_READER_THREADS with a saved index, or with the points a
 * reader kept) against the same entry read sequentially: the same bytes, the
 * same verdict, on 1 to 8 threads, for every deflated entry of archives real
 * tools write; damaged streams and forged indexes read as the sequential
 * road reads them; saved indexes refused in words when they do not belong. */
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_api.h"
#include "support/seams.h"

namespace fs = std::filesystem;

namespace {

using namespace apitest;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 100003; /* reads that straddle chunks */

/* A directory for the tools' archives, removed at exit; the data they
 * compress is text and random runs, so blocks differ in kind and size. */
struct Work {
    fs::path path;
    std::string content;
    Work() {
        std::string pattern = testing::TempDir() + "pyx-threads-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path = pattern;
        }
        std::mt19937 random(11);
        while (content.size() < 10 * kMiB) {
            content += sampleText(150000 + random() % 200000, random());
            content += randomBytes(random() % 60000, random());
        }
        std::ofstream(path / "data", std::ios::binary) << content;
        std::ofstream(path / "small", std::ios::binary) << content.substr(0, 70000);
    }
    ~Work() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const Work &work() {
    static Work dir;
    return dir;
}

/* An archive a tool writes from the work directory's files; empty when the
 * tool is missing or fails. */
std::string toolArchive(const char *tool, const std::string &command, const std::string &name) {
    if (!onPath(tool)) {
        return {};
    }
    const fs::path out = work().path / (name + ".zip");
    const std::string line = "cd '" + work().path.string() + "' && rm -f '" + out.string() +
                             "' && " + replaceAll(command, "{out}", out.string()) +
                             " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) {
        return {};
    }
    return readFile(out);
}

struct Outcome {
    std::string bytes;
    int64_t code = 0; /* the last read's: 0 at a sound end */
    int verified = 0;
};

/* Reads entry index whole, piece by piece; with threads, on that many after
 * importing index (when given). */
Outcome readEntry(pyx_archive *archive, uint64_t index, unsigned threads,
                  const std::string *saved = nullptr, int *imported = nullptr) {
    Outcome outcome;
    ReaderPtr reader = openReader(archive, index, threads != 0 ? PYX_READER_THREADS : 0);
    if (reader == nullptr) {
        outcome.code = PYX_E_INVALID_ARGUMENT;
        return outcome;
    }
    if (threads != 0) {
        EXPECT_EQ(pyx_reader_set_threads(reader.get(), threads), PYX_OK);
    }
    if (saved != nullptr) {
        const int result = pyx_reader_import_index(reader.get(), saved->data(), saved->size());
        if (imported != nullptr) {
            *imported = result;
        }
    }
    std::vector<char> buffer(kPiece);
    for (;;) {
        const int64_t got = pyx_read(reader.get(), buffer.data(), buffer.size());
        if (got <= 0) {
            outcome.code = got;
            break;
        }
        outcome.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    outcome.verified = pyx_reader_verified(reader.get());
    return outcome;
}

/* The saved index of entry index, or the code that refused it. */
std::string exportIndex(pyx_archive *archive, uint64_t index, int64_t *code = nullptr) {
    ReaderPtr reader = openReader(archive, index);
    const int64_t size = pyx_reader_export_index(reader.get(), nullptr, 0);
    if (code != nullptr) {
        *code = size;
    }
    if (size <= 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const int64_t written = pyx_reader_export_index(reader.get(), &bytes[0], bytes.size());
    EXPECT_EQ(written, size);
    return bytes;
}

void expectSame(const Outcome &threaded, const Outcome &sequential, const std::string &what) {
    EXPECT_EQ(threaded.code, sequential.code) << what;
    EXPECT_EQ(threaded.verified, sequential.verified) << what;
    EXPECT_EQ(threaded.bytes.size(), sequential.bytes.size()) << what;
    EXPECT_TRUE(threaded.bytes == sequential.bytes) << what;
}

/* Every deflated entry of an archive: read on 1 to 8 threads with its saved
 * index, and on 4 with the points a seeking reader kept, as sequentially. */
void compareRoads(const std::string &bytes) {
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    for (uint64_t i = 0; i < pyx_entry_count(archive.get()); ++i) {
        pyx_entry entry{};
        ASSERT_EQ(pyx_get_entry(archive.get(), i, &entry), PYX_OK);
        if (entry.method != 8) {
            continue;
        }
        const std::string name(reinterpret_cast<const char *>(entry.name), entry.name_length);
        const Outcome sequential = readEntry(archive.get(), i, 0);
        int64_t exported = 0;
        const std::string saved = exportIndex(archive.get(), i, &exported);
        if (sequential.code != 0) {
            EXPECT_EQ(exported, sequential.code) << name << ": no index of an unsound entry";
        }
        for (unsigned threads = 1; threads <= 8; ++threads) {
            int imported = PYX_OK;
            const Outcome threaded =
                readEntry(archive.get(), i, threads, saved.empty() ? nullptr : &saved, &imported);
            EXPECT_EQ(imported, PYX_OK) << name;
            expectSame(threaded, sequential, name + " on " + std::to_string(threads));
        }
        /* Points a reader kept: a seek to the end takes them, a seek back
         * to the start reads on threads. */
        ReaderPtr reader = openReader(archive.get(), i, PYX_READER_THREADS);
        ASSERT_EQ(pyx_reader_set_threads(reader.get(), 4), PYX_OK);
        const int sought = pyx_reader_seek_from(reader.get(), 0, PYX_SEEK_END);
        if (sought == PYX_OK) {
            ASSERT_EQ(pyx_reader_seek(reader.get(), 0), PYX_OK);
            Outcome kept;
            std::vector<char> buffer(kPiece);
            int64_t got = 0;
            while ((got = pyx_read(reader.get(), buffer.data(), buffer.size())) > 0) {
                kept.bytes.append(buffer.data(), static_cast<std::size_t>(got));
            }
            kept.code = got;
            kept.verified = pyx_reader_verified(reader.get());
            expectSame(kept, sequential, name + " with the points kept");
        }
    }
}

struct ToolRow {
    const char *name;
    const char *tool;
    const char *command; /* makes {out} from the work directory's data and small */
};

std::ostream &operator<<(std::ostream &os, const ToolRow &row) { return os << row.name; }

const ToolRow toolRows[] = {
    {"ZipFastest", "zip", "zip -q -1 -X {out} data small"},
    {"ZipDefault", "zip", "zip -q -6 -X {out} data small"},
    {"ZipBest", "zip", "zip -q -9 -X {out} data small"},
    {"SevenZip", "7z", "7z a -bd -tzip -mm=Deflate -mx=9 {out} data small"},
    {"PythonZipfile", "python3",
     "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
     "z.write('data'); z.write('small'); z.close()\" {out}"},
    {"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} data small"},
};

class ThreadsTools : public ::testing::TestWithParam<ToolRow> {};

TEST_P(ThreadsTools, SameBytesAndVerdictOnEveryCount) {
    const ToolRow &row = GetParam();
    const std::string bytes = toolArchive(row.tool, row.command, row.name);
    if (bytes.empty()) {
        GTEST_SKIP() << row.tool << " is missing or failed";
    }
    compareRoads(bytes);
}

INSTANTIATE_TEST_SUITE_P(Tools, ThreadsTools, ::testing::ValuesIn(toolRows),
                         [](const ::testing::TestParamInfo<ToolRow> &info) {
                             return std::string(info.param.name);
                         });

/* The interop archives, every deflated entry of each. */
class ThreadsInterop : public ::testing::TestWithParam<InteropRow> {};

TEST_P(ThreadsInterop, SameBytesAndVerdictOnEveryCount) {
    const InteropRow &row = GetParam();
    if (!onPath("python3") || (row.tool != nullptr && !onPath(row.tool))) {
        GTEST_SKIP() << (row.tool != nullptr ? row.tool : "python3") << " is not installed";
    }
    const fs::path root = work().path / (std::string("interop-") + row.name);
    fs::create_directories(root);
    const fs::path tree = makeInteropTree(root);
    const fs::path archive = root / "archive.zip";
    const std::string command = interopCommand(row, archive, PYX_SOURCE_DIR);
    ASSERT_EQ(runIn(tree, command, root / "log.txt"), 0) << command;
    compareRoads(readFile(archive));
}

INSTANTIATE_TEST_SUITE_P(Tools, ThreadsInterop, ::testing::ValuesIn(interopRows()),
                         [](const ::testing::TestParamInfo<InteropRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Damage and forgery ------------------------------------------------------ */

const std::string &zipArchive() {
    static const std::string bytes = toolArchive("zip", "zip -q -6 -X {out} data small", "z6");
    return bytes;
}

/* Where the first entry's compressed bytes lie. */
void dataSpan(pyx_archive *archive, uint64_t *offset, uint64_t *span) {
    ASSERT_EQ(pyx_get_data_offset(archive, 0, offset, span), PYX_OK);
}

void storeCrc(std::string &index) {
    const uint32_t crc = crc32Of(index.substr(0, index.size() - 4));
    index.replace(index.size() - 4, 4, le32(crc));
}

struct DamageRow {
    const char *name;
    double at; /* where in the compressed data, as a fraction */
    unsigned char mask;
};

std::ostream &operator<<(std::ostream &os, const DamageRow &row) { return os << row.name; }

const DamageRow damageRows[] = {
    {"EarlyChunk", 0.15, 0x5a},
    {"MiddleChunk", 0.5, 0x01},
    {"LateChunk", 0.8, 0xff},
    {"LastChunk", 0.97, 0x10},
};

class ThreadsDamage : public ::testing::TestWithParam<DamageRow> {};

/* A saved index of the sound entry on a damaged copy: the threads give up
 * where a chunk fails, and the sequential decoder's code and bytes count. */
TEST_P(ThreadsDamage, SameCodeAndBytesBeforeTheDamage) {
    const std::string &sound = zipArchive();
    if (sound.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive original = openBytes(sound);
    ASSERT_TRUE(original);
    const std::string saved = exportIndex(original.get(), 0);
    ASSERT_FALSE(saved.empty());
    uint64_t offset = 0;
    uint64_t span = 0;
    dataSpan(original.get(), &offset, &span);
    std::string damaged = sound;
    damaged[offset + static_cast<uint64_t>(GetParam().at * static_cast<double>(span))] ^=
        static_cast<char>(GetParam().mask);
    MemoryArchive archive = openBytes(damaged);
    ASSERT_TRUE(archive);
    const Outcome sequential = readEntry(archive.get(), 0, 0);
    ASSERT_NE(sequential.code, 0);
    for (unsigned threads : {1u, 3u, 8u}) {
        int imported = PYX_OK;
        const Outcome threaded = readEntry(archive.get(), 0, threads, &saved, &imported);
        EXPECT_EQ(imported, PYX_OK);
        EXPECT_EQ(threaded.code, sequential.code);
        EXPECT_EQ(threaded.verified, 0);
        /* Each road delivers what came before the read that failed. */
        const std::size_t common = std::min(threaded.bytes.size(), sequential.bytes.size());
        EXPECT_TRUE(threaded.bytes.compare(0, common, sequential.bytes, 0, common) == 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ThreadsDamage, ::testing::ValuesIn(damageRows),
                         [](const ::testing::TestParamInfo<DamageRow> &info) {
                             return std::string(info.param.name);
                         });

/* Offsets in a saved index (see reader.cpp): a point's fields, its window. */
constexpr std::size_t kHead = 56;
constexpr std::size_t kPointHead = 28;
constexpr std::size_t kWindow = 32768;

std::size_t pointAt(std::size_t k) { return kHead + k * (kPointHead + kWindow); }

struct ForgeryRow {
    const char *name;
    void (*forge)(std::string &index);
};

std::ostream &operator<<(std::ostream &os, const ForgeryRow &row) { return os << row.name; }

const ForgeryRow forgeryRows[] = {
    {"WindowByte", [](std::string &index) { index[pointAt(3) + kPointHead + 100] ^= 1; }},
    {"OutputOneLater",
     [](std::string &index) {
         index[pointAt(4) + 8] = static_cast<char>(index[pointAt(4) + 8] + 1);
     }},
    {"InputOneLater",
     [](std::string &index) { index[pointAt(2)] = static_cast<char>(index[pointAt(2)] + 1); }},
    {"WindowsSwapped",
     [](std::string &index) {
         const std::string first = index.substr(pointAt(1) + kPointHead, kWindow);
         index.replace(pointAt(1) + kPointHead, kWindow, index, pointAt(5) + kPointHead, kWindow);
         index.replace(pointAt(5) + kPointHead, kWindow, first);
     }},
};

class ThreadsForgery : public ::testing::TestWithParam<ForgeryRow> {};

/* An index altered with its checksum made good again is still never
 * trusted by a read from the start: the bytes and verdict are the
 * sequential ones (or the import refuses it). */
TEST_P(ThreadsForgery, ReadFromTheStartIsTheSequentialOne) {
    const std::string &bytes = zipArchive();
    if (bytes.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    std::string saved = exportIndex(archive.get(), 0);
    ASSERT_GT(saved.size(), pointAt(6));
    GetParam().forge(saved);
    storeCrc(saved);
    const Outcome sequential = readEntry(archive.get(), 0, 0);
    ASSERT_EQ(sequential.code, 0);
    for (unsigned threads : {1u, 4u, 8u}) {
        int imported = PYX_OK;
        const Outcome threaded = readEntry(archive.get(), 0, threads, &saved, &imported);
        EXPECT_TRUE(imported == PYX_OK || imported == PYX_E_INDEX_DAMAGED ||
                    imported == PYX_E_INDEX_MISMATCH)
            << imported;
        expectSame(threaded, sequential, GetParam().name);
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, ThreadsForgery, ::testing::ValuesIn(forgeryRows),
                         [](const ::testing::TestParamInfo<ForgeryRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Saved indexes refused ---------------------------------------------------- */

struct RefusalRow {
    const char *name;
    /* The index to give, from the sound one and one of another entry. */
    std::string (*make)(const std::string &index, const std::string &other);
    int code;
};

std::ostream &operator<<(std::ostream &os, const RefusalRow &row) { return os << row.name; }

const RefusalRow refusalRows[] = {
    {"Empty", [](const std::string &, const std::string &) { return std::string(); },
     PYX_E_INDEX_DAMAGED},
    {"CutShort",
     [](const std::string &i, const std::string &) { return i.substr(0, i.size() - 1); },
     PYX_E_INDEX_DAMAGED},
    {"HeadOnly", [](const std::string &i, const std::string &) { return i.substr(0, 60); },
     PYX_E_INDEX_DAMAGED},
    {"FlippedBit",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad[bad.size() / 2] ^= 4;
         return bad;
     },
     PYX_E_INDEX_DAMAGED},
    {"NotAnIndex",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad[0] = 'Q';
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_DAMAGED},
    {"LaterVersion",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad[8] = 2;
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_DAMAGED},
    {"TooManyPoints",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad.replace(36, 4, le32(257));
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_DAMAGED},
    {"PointsOutOfOrder",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad.replace(pointAt(2) + 8, 8, std::string(8, '\0'));
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_DAMAGED},
    {"AnotherEntry", [](const std::string &, const std::string &o) { return o; },
     PYX_E_INDEX_MISMATCH},
    {"AnotherCrc",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad[32] ^= 1;
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_MISMATCH},
    {"AnotherStream",
     [](const std::string &i, const std::string &) {
         std::string bad = i;
         bad[48] ^= 1;
         storeCrc(bad);
         return bad;
     },
     PYX_E_INDEX_MISMATCH},
};

class IndexRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(IndexRefusal, RefusedInWordsAndReadAsWithout) {
    const std::string &bytes = zipArchive();
    if (bytes.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const std::string saved = exportIndex(archive.get(), 0);
    /* The small file's entry: another entry of the same archive. */
    const std::string other = exportIndex(archive.get(), 1);
    ASSERT_FALSE(saved.empty());
    ASSERT_FALSE(other.empty());
    const std::string given = GetParam().make(saved, other);
    int imported = PYX_OK;
    const Outcome threaded = readEntry(archive.get(), 0, 4, &given, &imported);
    EXPECT_EQ(imported, GetParam().code);
    EXPECT_STRNE(pyx_strerror(imported), "unknown error");
    EXPECT_EQ(threaded.code, 0);
    EXPECT_EQ(threaded.verified, 1);
    EXPECT_TRUE(threaded.bytes == work().content);
}

INSTANTIATE_TEST_SUITE_P(Indexes, IndexRefusal, ::testing::ValuesIn(refusalRows),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) {
                             return std::string(info.param.name);
                         });

/* A stored entry and a raw reader have no points to save; a reader that has
 * read takes no index. */
TEST(IndexArguments, RefusedWhereNoPointsOrTooLate) {
    Archive made;
    made.entries = {entry("stored.txt", "plain bytes"), entry("deflated.txt", sampleText(5000), 8)};
    const std::string bytes = build(made).bytes;
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const std::string saved = exportIndex(archive.get(), 1);
    ASSERT_FALSE(saved.empty());
    ReaderPtr stored = openReader(archive.get(), 0);
    EXPECT_EQ(pyx_reader_export_index(stored.get(), nullptr, 0), PYX_E_NO_INDEX);
    EXPECT_EQ(pyx_reader_import_index(stored.get(), saved.data(), saved.size()), PYX_E_NO_INDEX);
    ReaderPtr raw = openReader(archive.get(), 1, PYX_READER_RAW);
    EXPECT_EQ(pyx_reader_export_index(raw.get(), nullptr, 0), PYX_E_NO_INDEX);
    ReaderPtr read = openReader(archive.get(), 1);
    char byte = 0;
    ASSERT_EQ(pyx_read(read.get(), &byte, 1), 1);
    EXPECT_EQ(pyx_reader_import_index(read.get(), saved.data(), saved.size()),
              PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_set_threads(read.get(), 9), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_import_index(nullptr, saved.data(), saved.size()), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_export_index(nullptr, nullptr, 0), PYX_E_INVALID_ARGUMENT);
}

/* An encrypted entry has no index: its bytes are decrypted in order.  With
 * threads asked for it reads as ever. */
TEST(IndexArguments, EncryptedEntriesHaveNone) {
    const std::string bytes = toolArchive("zip", "zip -q -P secret -X {out} data", "encrypted");
    if (bytes.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    pyx_reader *opened = nullptr;
    ASSERT_EQ(pyx_reader_open_password(archive.get(), 0, PYX_READER_THREADS, "secret", 6, &opened),
              PYX_OK);
    ReaderPtr reader(opened);
    EXPECT_EQ(pyx_reader_export_index(reader.get(), nullptr, 0), PYX_E_NO_INDEX);
    std::string got;
    std::vector<char> buffer(kPiece);
    int64_t code = 0;
    while ((code = pyx_read(reader.get(), buffer.data(), buffer.size())) > 0) {
        got.append(buffer.data(), static_cast<std::size_t>(code));
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(got == work().content);
}

/* Random reads with a saved index resume at its points at once: every read
 * matches the data, from memory and from a file, whose reader reads its
 * first compressed bytes at a point. */
class IndexSeeks : public ::testing::TestWithParam<bool> {};

TEST_P(IndexSeeks, RandomReadsMatchTheData) {
    const std::string &bytes = zipArchive();
    if (bytes.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive memory = openBytes(bytes);
    ASSERT_TRUE(memory);
    const std::string saved = exportIndex(memory.get(), 0);
    TempFile file(bytes);
    pyx_archive *opened = memory.get();
    ArchivePtr onDisk;
    if (GetParam()) {
        pyx_archive *archive = nullptr;
        ASSERT_EQ(pyx_open_path(file.path(), 0, &archive), PYX_OK);
        onDisk.reset(archive);
        opened = archive;
    }
    ReaderPtr reader = openReader(opened, 0);
    ASSERT_EQ(pyx_reader_import_index(reader.get(), saved.data(), saved.size()), PYX_OK);
    const std::string &content = work().content;
    std::mt19937_64 random(5);
    std::vector<char> buffer(4096);
    for (int i = 0; i < 200; ++i) {
        const uint64_t at = random() % content.size();
        ASSERT_EQ(pyx_reader_seek(reader.get(), at), PYX_OK);
        const int64_t got = pyx_read(reader.get(), buffer.data(), buffer.size());
        const std::size_t want = std::min<std::size_t>(buffer.size(), content.size() - at);
        ASSERT_EQ(got, static_cast<int64_t>(want)) << at;
        ASSERT_TRUE(std::string(buffer.data(), want) == content.substr(at, want)) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, IndexSeeks, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "File" : "Memory");
                         });

/* A Deflate64 entry's index too: its points hold 64 KiB windows; seeks
 * resume at them, and a read from the start stays sequential. */
TEST(IndexDeflate64, SavedAndSoughtWith) {
    const std::string bytes =
        toolArchive("7z", "7z a -bd -tzip -mm=Deflate64 -mx=5 {out} data", "d64");
    if (bytes.empty()) {
        GTEST_SKIP() << "7z is missing or failed";
    }
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const std::string saved = exportIndex(archive.get(), 0);
    ASSERT_FALSE(saved.empty());
    const std::string &content = work().content;
    int imported = PYX_E_INVALID_ARGUMENT;
    const Outcome whole = readEntry(archive.get(), 0, 4, &saved, &imported);
    EXPECT_EQ(imported, PYX_OK);
    EXPECT_EQ(whole.code, 0);
    EXPECT_TRUE(whole.bytes == content);
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_EQ(pyx_reader_import_index(reader.get(), saved.data(), saved.size()), PYX_OK);
    std::mt19937_64 random(8);
    std::vector<char> buffer(4096);
    for (int i = 0; i < 40; ++i) {
        const uint64_t at = random() % content.size();
        ASSERT_EQ(pyx_reader_seek(reader.get(), at), PYX_OK);
        const int64_t got = pyx_read(reader.get(), buffer.data(), buffer.size());
        const std::size_t want = std::min<std::size_t>(buffer.size(), content.size() - at);
        ASSERT_EQ(got, static_cast<int64_t>(want)) << at;
        ASSERT_TRUE(std::string(buffer.data(), want) == content.substr(at, want)) << at;
    }
}

/* Every allocation of a read on threads fails in turn (the run's, its
 * chunks', the inflaters' on the workers, the sequential decoder's after a
 * doubt): the read is the sound one, or out of memory after a prefix of
 * the data, never anything else. */
TEST(ThreadsMemory, EveryAllocationFailsInTurn) {
    const std::string &bytes = zipArchive();
    if (bytes.empty()) {
        GTEST_SKIP() << "zip is missing";
    }
    MemoryArchive archive = openBytes(bytes);
    ASSERT_TRUE(archive);
    const std::string saved = exportIndex(archive.get(), 0);
    const std::string &content = work().content;
    bool whole = false;
    for (long limit = 0; limit < 400 && !whole; ++limit) {
        ReaderPtr reader = openReader(archive.get(), 0, PYX_READER_THREADS);
        ASSERT_EQ(pyx_reader_set_threads(reader.get(), 3), PYX_OK);
        ASSERT_EQ(pyx_reader_import_index(reader.get(), saved.data(), saved.size()), PYX_OK);
        std::string got;
        int64_t code = 0;
        {
            AllocationLimit allocations(limit);
            std::vector<char> buffer(kPiece);
            while ((code = pyx_read(reader.get(), buffer.data(), buffer.size())) > 0) {
                got.append(buffer.data(), static_cast<std::size_t>(code));
            }
        }
        ASSERT_TRUE(code == 0 || code == PYX_E_NO_MEMORY) << limit << ": " << code;
        ASSERT_TRUE(content.compare(0, got.size(), got) == 0) << limit;
        if (code == 0) {
            ASSERT_TRUE(got == content) << limit;
            whole = pyx_reader_verified(reader.get()) == 1;
        }
    }
    EXPECT_TRUE(whole) << "no limit let the read through";
}

}  // namespace
