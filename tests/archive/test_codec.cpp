// test_codec.cpp -- the codecs of src/codec/, driven directly through the
// decoder shape of codec.h (the second interface's entry reader is built on
// them beside this).  Streams come from archives that real tools write at
// test time: Python's zipfile (BZip2, LZMA), 7-Zip (Deflate, Deflate64,
// BZip2, LZMA with and without the end marker, XZ), and the zstd and xz
// command-line tools, whose output tests/support/method_zip.py wraps in a ZIP entry
// because no archiver here writes zstd entries.  Each is decoded with rooms
// and fetched chunks of many sizes and compared with the file the tool
// compressed; Deflate64 also decodes zlib's deflate streams as zlib does.
// Chunks and rooms are allocated to their exact size, so a read or write
// outside them is an AddressSanitizer failure.  A row whose tool or codec is
// missing skips; .ci/deps installs them all.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/codec.h"
#include "support/seams.h"

namespace fs = std::filesystem;
using pyxlocal::Codec;
using pyxlocal::CodecEntry;
using pyxlocal::CodecInput;
using pyxlocal::CodecStatus;

namespace {

const char *statusName(CodecStatus status) {
    switch (status) {
        case CodecStatus::Progress:
            return "Progress";
        case CodecStatus::End:
            return "End";
        case CodecStatus::Damaged:
            return "Damaged";
        case CodecStatus::Truncated:
            return "Truncated";
        case CodecStatus::ReadFailed:
            return "ReadFailed";
        case CodecStatus::NoMemory:
            return "NoMemory";
        case CodecStatus::OverBudget:
            return "OverBudget";
    }
    return "?";
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool onPath(const std::string &tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

/* ---- The inputs, made once per run in a directory removed at exit ---------- */

struct WorkDir {
    fs::path path;
    WorkDir() {
        std::string pattern = testing::TempDir() + "pyx-codec-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            path = pattern;
        }
        std::mt19937 random(20210615);
        // Text: words from a small vocabulary, so every method finds matches.
        const char *words[] = {"archive ", "entry ",   "stream ", "window ",
                               "block ",   "deflate ", "marker ", "header\n"};
        std::string text;
        while (text.size() < 300000) {
            text += words[random() % 8];
        }
        writeFile(path / "text", text);
        // Far: a random block of 62,000 bytes three times (matches 62,000 back,
        // beyond deflate's 32 KiB window, inside Deflate64's), a long run, and
        // the block once more, 262,000 bytes after its last copy.
        std::string block(62000, '\0');
        for (char &c : block) {
            c = static_cast<char>(random());
        }
        writeFile(path / "far", block + block + block + std::string(200000, 'a') + block);
        // Small: a few hundred bytes that still compress (7-Zip stores what does not).
        std::string small;
        for (int i = 0; i < 12; ++i) {
            small += "small entry, line " + std::to_string(i % 3) + "\n";
        }
        writeFile(path / "small", small);
        writeFile(path / "empty", "");
        // Blocks: 1.3 MB of text, thirteen bzip2 blocks at level 1, two at 9.
        std::string blocks;
        while (blocks.size() < 1300000) {
            blocks += words[random() % 8];
        }
        writeFile(path / "blocks", blocks);
        // Noise: 1.1 MB that does not compress, so a stream of more than a
        // megabyte, larger than the part of a chunk BZip2's threads scan at once.
        std::string noise(1100000, '\0');
        for (char &c : noise) {
            c = static_cast<char>(random());
        }
        writeFile(path / "noise", noise);
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path &workDir() {
    static WorkDir dir;
    return dir.path;
}

/* ---- The first entry of an archive ------------------------------------------ */

uint32_t le(const std::string &b, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(b.at(at + i));
    }
    return value;
}

struct Entry {
    bool found = false;
    uint32_t method = 0, flags = 0;
    uint32_t uncompressedSize = 0;
    std::string stream; /* the compressed bytes */
};

/* The central header gives the sizes (a streamed entry's local header may hold
 * zeros); the local header's lengths say where the data starts. */
Entry firstEntry(const std::string &zip) {
    Entry e;
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > zip.size()) {
        return e;
    }
    const size_t central = le(zip, end + 16, 4);
    if (central + 46 > zip.size() || le(zip, central, 4) != 0x02014B50) {
        return e;
    }
    e.flags = le(zip, central + 8, 2);
    e.method = le(zip, central + 10, 2);
    const uint32_t compressed = le(zip, central + 20, 4);
    e.uncompressedSize = le(zip, central + 24, 4);
    const size_t local = le(zip, central + 42, 4);
    if (local + 30 > zip.size() || le(zip, local, 4) != 0x04034B50) {
        return e;
    }
    const size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data + compressed > zip.size()) {
        return e;
    }
    e.stream = zip.substr(data, compressed);
    e.found = true;
    return e;
}

/* ---- Decoding through a codec ----------------------------------------------- */

/* Hands out the stream in chunks of one size, each in an allocation of its
 * own exact size that lives until the next fetch. */
struct ChunkSource {
    const std::string *stream;
    size_t at = 0;
    size_t chunk;
    std::unique_ptr<unsigned char[]> current;
    size_t fetches = 0;

    static int rewind(void *context) {
        ChunkSource *s = static_cast<ChunkSource *>(context);
        s->at = 0;
        return 0;
    }

    static int fetch(void *context, const unsigned char **data, size_t *length) {
        ChunkSource *s = static_cast<ChunkSource *>(context);
        ++s->fetches;
        const size_t n = std::min(s->chunk, s->stream->size() - s->at);
        s->current.reset(n != 0 ? new unsigned char[n] : nullptr);
        if (n != 0) {
            std::memcpy(s->current.get(), s->stream->data() + s->at, n);
        }
        s->at += n;
        *data = s->current.get();
        *length = n;
        return 0;
    }
};

struct Decoded {
    bool created = false;
    CodecStatus status = CodecStatus::Progress;
    std::string bytes;
    size_t unused = 0;
    bool idleProgress = false; /* Progress with nothing produced */
};

constexpr size_t outputCap = 4u << 20;

/* With `rewind` the input can start over, as the entry reader's can. */
Decoded decodeAll(const Codec *codec, const std::string &stream, const CodecEntry &entry,
                  size_t room, size_t chunk, bool rewind = false) {
    Decoded result;
    ChunkSource source{&stream, 0, chunk, nullptr, 0};
    const CodecInput input{ChunkSource::fetch, &source, rewind ? ChunkSource::rewind : nullptr};
    pyxlocal::Decoder *decoder = codec->create(input, entry);
    if (decoder == nullptr) {
        return result;
    }
    result.created = true;
    std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
    while (result.bytes.size() < outputCap) {
        size_t produced = 12345;
        result.status = codec->decode(decoder, out.get(), room, &produced);
        EXPECT_LE(produced, room);
        result.bytes.append(reinterpret_cast<const char *>(out.get()), std::min(produced, room));
        if (result.status != CodecStatus::Progress) {
            break;
        }
        if (produced == 0) {
            result.idleProgress = true;
            break;
        }
    }
    if (result.status == CodecStatus::End) {
        result.unused = codec->unusedInput(decoder);
        size_t again = 1;
        EXPECT_EQ(codec->decode(decoder, out.get(), room, &again), CodecStatus::End);
        EXPECT_EQ(again, 0u) << "output after the end";
    }
    codec->destroy(decoder);
    return result;
}

/* ---- Archives written by real tools ----------------------------------------- */

enum Marker { AnyMarker, WithMarker, WithoutMarker }; /* LZMA's flag bit 1 */

struct ToolRow {
    const char *name;
    const char *tool;    /* a command that must be on PATH */
    const char *command; /* run in the work directory: {in} the input file, {out} the archive,
                            {src} the source tree */
    const char *input;   /* a file of WorkDir */
    uint32_t method;
    Marker marker;
    size_t compressedBelow; /* nonzero: the row's point needs a stream this small */
};

std::ostream &operator<<(std::ostream &os, const ToolRow &row) { return os << row.name; }

#define PYTHON_ZIP(kind)                                                       \
    "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w'," kind \
    "); z.write(sys.argv[2],'data'); z.close()\" {out} {in}"

const ToolRow toolRows[] = {
    {"PythonBzip2", "python3", PYTHON_ZIP("zipfile.ZIP_BZIP2"), "text", 12, AnyMarker, 0},
    {"PythonBzip2Empty", "python3", PYTHON_ZIP("zipfile.ZIP_BZIP2"), "empty", 12, AnyMarker, 0},
    {"PythonLzma", "python3", PYTHON_ZIP("zipfile.ZIP_LZMA"), "text", 14, WithMarker, 0},
    {"PythonLzmaEmpty", "python3", PYTHON_ZIP("zipfile.ZIP_LZMA"), "empty", 14, WithMarker, 0},
    {"SevenZipDeflate", "7z", "7z a -tzip -mm=Deflate {out} {in}", "text", 8, AnyMarker, 0},
    {"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 {out} {in}", "text", 9, AnyMarker, 0},
    {"SevenZipDeflate64Small", "7z", "7z a -tzip -mm=Deflate64 {out} {in}", "small", 9, AnyMarker,
     0},
    // Repeats 62,000 bytes back: with a 32 KiB window the stream could not be
    // smaller than three copies of the random block.
    {"SevenZipDeflate64Far", "7z", "7z a -tzip -mm=Deflate64 -mx=9 {out} {in}", "far", 9, AnyMarker,
     3 * 62000},
    {"SevenZipBzip2", "7z", "7z a -tzip -mm=BZip2 {out} {in}", "text", 12, AnyMarker, 0},
    {"SevenZipBzip2Far", "7z", "7z a -tzip -mm=BZip2 {out} {in}", "far", 12, AnyMarker, 0},
    {"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA {out} {in}", "text", 14, WithMarker, 0},
    {"SevenZipLzmaNoMarker", "7z", "7z a -tzip -mm=LZMA:eos=off {out} {in}", "text", 14,
     WithoutMarker, 0},
    {"SevenZipLzmaNoMarkerFar", "7z", "7z a -tzip -mm=LZMA:eos=off {out} {in}", "far", 14,
     WithoutMarker, 0},
    {"SevenZipXz", "7z", "7z a -tzip -mm=xz {out} {in}", "text", 95, AnyMarker, 0},
    {"ZstdCli", "zstd", "python3 {src}/tests/support/method_zip.py zstd {in} {out}", "text", 93,
     AnyMarker, 0},
    {"ZstdCliFar", "zstd", "python3 {src}/tests/support/method_zip.py zstd {in} {out}", "far", 93,
     AnyMarker, 0},
    {"ZstdCliEmpty", "zstd", "python3 {src}/tests/support/method_zip.py zstd {in} {out}", "empty",
     93, AnyMarker, 0},
    {"XzCli", "xz", "python3 {src}/tests/support/method_zip.py xz {in} {out}", "text", 95,
     AnyMarker, 0},
};

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Made {
    std::string skip; /* why the row cannot run here, or empty */
    Entry entry;
    std::string original;
};

/* Each row's archive is made once and shared by its tests. */
const Made &made(const ToolRow &row) {
    static std::map<std::string, Made> cache;
    auto found = cache.find(row.name);
    if (found != cache.end()) {
        return found->second;
    }
    Made &m = cache[row.name];
    if (!onPath(row.tool) || !onPath("python3")) {
        m.skip = std::string(row.tool) + " is not installed";
        return m;
    }
    if (pyxlocal::findCodec(row.method) == nullptr) {
        m.skip = std::string("this build has no codec for method ") + std::to_string(row.method);
        return m;
    }
    const fs::path archive = workDir() / (std::string(row.name) + ".zip");
    std::string command = replaceAll(row.command, "{out}", archive.string());
    command = replaceAll(command, "{in}", row.input);
    command = replaceAll(command, "{src}", PYX_SOURCE_DIR);
    command = "cd '" + workDir().string() + "' && " + command + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    m.entry = firstEntry(readFile(archive));
    m.original = readFile(workDir() / row.input);
    return m;
}

struct SizeRow {
    const char *name;
    size_t room;
    size_t chunk;
};

const SizeRow sizeRows[] = {
    {"Room1Chunk1", 1, 1},
    {"Room1ChunkLarge", 1, 1 << 20},
    {"RoomOddChunk1", 333, 1},
    {"RoomOddChunkOdd", 4093, 17},
    {"Room64KChunk64K", 65536, 65536},
    {"RoomLargeChunkLarge", 1 << 20, 1 << 20},
};

std::ostream &operator<<(std::ostream &os, const SizeRow &row) { return os << row.name; }

class CodecStreams : public testing::TestWithParam<std::tuple<ToolRow, SizeRow>> {};

TEST_P(CodecStreams, DecodeToWhatTheToolCompressed) {
    const ToolRow &row = std::get<0>(GetParam());
    const SizeRow &size = std::get<1>(GetParam());
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found) << "no entry in the tool's archive";
    ASSERT_EQ(m.entry.method, row.method) << "the tool wrote another method";
    ASSERT_EQ(m.entry.uncompressedSize, m.original.size());
    if (row.marker != AnyMarker) {
        ASSERT_EQ((m.entry.flags & 2) != 0, row.marker == WithMarker) << "LZMA end-marker flag";
    }
    if (row.compressedBelow != 0) {
        ASSERT_LT(m.entry.stream.size(), row.compressedBelow) << "the tool used no long distances";
    }
    const Codec *codec = pyxlocal::findCodec(row.method);
    const Decoded d =
        decodeAll(codec, m.entry.stream, CodecEntry{m.entry.flags, m.entry.uncompressedSize},
                  size.room, size.chunk);
    ASSERT_TRUE(d.created);
    EXPECT_EQ(d.status, CodecStatus::End) << statusName(d.status);
    EXPECT_FALSE(d.idleProgress) << "Progress without output";
    EXPECT_EQ(d.bytes.size(), m.original.size());
    EXPECT_TRUE(d.bytes == m.original) << "decoded bytes differ";
    EXPECT_EQ(d.unused, 0u) << "the stream ended before the entry's data did";
}

std::string bothNames(const testing::TestParamInfo<std::tuple<ToolRow, SizeRow>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Tools, CodecStreams,
                         testing::Combine(testing::ValuesIn(toolRows), testing::ValuesIn(sizeRows)),
                         bothNames);

/* Bytes after the stream in the same chunk are left unused, for the entry
 * reader to call trailing data. */
class CodecTrailing : public testing::TestWithParam<ToolRow> {};

TEST_P(CodecTrailing, BytesAfterTheStreamAreUnused) {
    const ToolRow &row = GetParam();
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    const Decoded d = decodeAll(pyxlocal::findCodec(row.method), m.entry.stream + "tail!",
                                CodecEntry{m.entry.flags, m.entry.uncompressedSize}, 4093, 1 << 20);
    EXPECT_EQ(d.status, CodecStatus::End) << statusName(d.status);
    EXPECT_TRUE(d.bytes == m.original);
    EXPECT_EQ(d.unused, 5u);
}

INSTANTIATE_TEST_SUITE_P(Tools, CodecTrailing, testing::ValuesIn(toolRows),
                         [](const testing::TestParamInfo<ToolRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- BZip2 on threads ------------------------------------------------------- */

/* Blocks decoded on worker threads give what one libbz2 stream gives: the
 * same bytes, status and unused input, for sound streams and for streams
 * with a block magic (or the end magic) planted inside a block, a damaged
 * block or stream CRC, a cut, or bytes after the end. */
const ToolRow threadRows[] = {
    {"PythonBzip2Level1", "python3",
     "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_BZIP2,"
     "compresslevel=1); z.write(sys.argv[2],'data'); z.close()\" {out} {in}",
     "blocks", 12, AnyMarker, 0},
    {"SevenZipBzip2Level1", "7z", "7z a -tzip -mm=BZip2 -mx=1 {out} {in}", "blocks", 12, AnyMarker,
     0},
    {"SevenZipBzip2Level9", "7z", "7z a -tzip -mm=BZip2 {out} {in}", "blocks", 12, AnyMarker, 0},
    /* zipfile compresses what 7-Zip would store. */
    {"PythonBzip2Level1Noise", "python3",
     "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_BZIP2,"
     "compresslevel=1); z.write(sys.argv[2],'data'); z.close()\" {out} {in}",
     "noise", 12, AnyMarker, 0},
};

enum class Plant { None, BlockMagic, BlockMagicShifted, EndMagic, Flip, FlipLast, Cut, Tail };

struct ThreadCase {
    const char *name;
    Plant plant;
    double where; /* fraction of the stream */
    size_t room;
    size_t chunk;
};

const ThreadCase threadCases[] = {
    {"Sound", Plant::None, 0, 1 << 20, 1 << 20},
    {"SoundSmallRoomsAndChunks", Plant::None, 0, 4093, 1000},
    {"SoundInOneChunk", Plant::None, 0, 65536, 64u << 20},
    {"TrailingBytes", Plant::Tail, 0, 65536, 65536},
    {"BlockMagicInABlock", Plant::BlockMagic, 0.45, 65536, 65536},
    {"BlockMagicInTheLastBlock", Plant::BlockMagic, 0.95, 65536, 65536},
    {"BlockMagicOffByThreeBits", Plant::BlockMagicShifted, 0.3, 65536, 4093},
    {"EndMagicInABlock", Plant::EndMagic, 0.5, 65536, 65536},
    {"DamagedBlock", Plant::Flip, 0.6, 65536, 65536},
    {"DamagedStreamCrc", Plant::FlipLast, 0, 65536, 65536},
    {"CutInHalf", Plant::Cut, 0.5, 65536, 65536},
    {"CutLastByte", Plant::Cut, 1.0, 65536, 65536},
};

std::ostream &operator<<(std::ostream &os, const ThreadCase &c) { return os << c.name; }

/* Writes the n low bits of value at bit `at` of s, first bit highest. */
void writeBits(std::string &s, size_t at, uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i, ++at) {
        const unsigned char bit = 0x80u >> (at % 8);
        if (((value >> (n - 1 - i)) & 1) != 0) {
            s[at / 8] = static_cast<char>(s[at / 8] | bit);
        } else {
            s[at / 8] = static_cast<char>(s[at / 8] & ~bit);
        }
    }
}

std::string planted(const ThreadCase &c, const std::string &stream) {
    std::string s = stream;
    const size_t at = static_cast<size_t>(c.where * static_cast<double>(s.size()));
    switch (c.plant) {
        case Plant::None:
            break;
        case Plant::BlockMagic:
            writeBits(s, at * 8, 0x314159265359, 48);
            break;
        case Plant::BlockMagicShifted:
            writeBits(s, at * 8 + 3, 0x314159265359, 48);
            break;
        case Plant::EndMagic:
            writeBits(s, at * 8, 0x177245385090, 48);
            break;
        case Plant::Flip:
            s[at] = static_cast<char>(s[at] ^ 0x5A);
            break;
        case Plant::FlipLast:
            s[s.size() - 2] = static_cast<char>(s[s.size() - 2] ^ 0x10);
            break;
        case Plant::Cut:
            s.resize(c.where == 1.0 ? s.size() - 1 : at);
            break;
        case Plant::Tail:
            s += "tail!";
            break;
    }
    return s;
}

class Bzip2Threads : public testing::TestWithParam<std::tuple<ToolRow, ThreadCase>> {};

TEST_P(Bzip2Threads, GiveWhatOneStreamGives) {
    const ToolRow &row = std::get<0>(GetParam());
    const ThreadCase &c = std::get<1>(GetParam());
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    ASSERT_EQ(m.entry.method, 12u);
    ASSERT_EQ(m.entry.stream.compare(0, 3, "BZh"), 0);
    const std::string stream = planted(c, m.entry.stream);
    const Codec *codec = pyxlocal::findCodec(12);
    CodecEntry entry{m.entry.flags, m.entry.uncompressedSize};
    const Decoded one = decodeAll(codec, stream, entry, c.room, c.chunk);
    entry.threads = true;
    const Decoded threads = decodeAll(codec, stream, entry, c.room, c.chunk, true);
    ASSERT_TRUE(one.created);
    ASSERT_TRUE(threads.created);
    EXPECT_EQ(threads.status, one.status)
        << statusName(threads.status) << " where one stream gives " << statusName(one.status);
    EXPECT_EQ(threads.bytes.size(), one.bytes.size());
    EXPECT_TRUE(threads.bytes == one.bytes) << "decoded bytes differ";
    EXPECT_EQ(threads.unused, one.unused);
    EXPECT_FALSE(threads.idleProgress) << "Progress without output";
    if (c.plant == Plant::None || c.plant == Plant::Tail) {
        EXPECT_EQ(threads.status, CodecStatus::End);
        EXPECT_TRUE(threads.bytes == m.original);
    } else {
        EXPECT_NE(one.status, CodecStatus::End) << "the harm did not show";
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Bzip2Threads,
                         testing::Combine(testing::ValuesIn(threadRows),
                                          testing::ValuesIn(threadCases)),
                         [](const testing::TestParamInfo<std::tuple<ToolRow, ThreadCase>> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

/* ---- Damaged streams -------------------------------------------------------- */

enum class Harm { Cut, Flip, Garbage };

struct DamageRow {
    const char *name;
    Harm harm;
    double where; /* fraction of the stream: where to cut, or which byte to flip */
};

const DamageRow damageRows[] = {
    {"CutToNothing", Harm::Cut, 0.0},   {"CutAfterTwoBytes", Harm::Cut, -2},
    {"CutInHalf", Harm::Cut, 0.5},      {"CutLastByte", Harm::Cut, 1.0},
    {"FlipFirstByte", Harm::Flip, 0.0}, {"FlipByteFive", Harm::Flip, -5},
    {"FlipMiddle", Harm::Flip, 0.5},    {"FlipLastByte", Harm::Flip, 1.0},
    {"Garbage", Harm::Garbage, 0.0},
};

/* A negative place counts bytes from the start. */
size_t placeOf(const DamageRow &damage, size_t length) {
    if (damage.where < 0) {
        return static_cast<size_t>(-damage.where);
    }
    return static_cast<size_t>(damage.where * static_cast<double>(length));
}

std::string harmed(const DamageRow &damage, const std::string &stream) {
    std::string s = stream;
    const size_t at = std::min(placeOf(damage, s.size()), s.empty() ? 0 : s.size() - 1);
    switch (damage.harm) {
        case Harm::Cut:
            // Cutting "at the last byte" drops just that byte.
            s.resize(damage.where == 1.0 && !s.empty() ? s.size() - 1 : std::min(at, s.size()));
            break;
        case Harm::Flip:
            if (!s.empty()) {
                s[at] = static_cast<char>(s[at] ^ 0x5A);
            }
            break;
        case Harm::Garbage: {
            std::mt19937 random(7);
            for (char &c : s) {
                c = static_cast<char>(random());
            }
            break;
        }
    }
    return s;
}

std::ostream &operator<<(std::ostream &os, const DamageRow &row) { return os << row.name; }

class CodecDamage : public testing::TestWithParam<std::tuple<ToolRow, DamageRow>> {};

TEST_P(CodecDamage, IsAStatusNeverACrash) {
    const ToolRow &row = std::get<0>(GetParam());
    const DamageRow &damage = std::get<1>(GetParam());
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    const std::string stream = harmed(damage, m.entry.stream);
    const Codec *codec = pyxlocal::findCodec(row.method);
    const CodecEntry entry{m.entry.flags, m.entry.uncompressedSize};
    for (const SizeRow &size : {SizeRow{"odd", 1000, 7}, SizeRow{"large", 1 << 20, 1 << 20}}) {
        const Decoded d = decodeAll(codec, stream, entry, size.room, size.chunk);
        ASSERT_TRUE(d.created);
        EXPECT_FALSE(d.idleProgress) << "Progress without output";
        switch (damage.harm) {
            case Harm::Cut:
                EXPECT_TRUE(d.status == CodecStatus::Truncated || d.status == CodecStatus::Damaged)
                    << statusName(d.status);
                break;
            case Harm::Garbage:
                // Random bytes may still open as a stream that then runs short.
                EXPECT_TRUE(d.status == CodecStatus::Damaged || d.status == CodecStatus::Truncated)
                    << statusName(d.status);
                break;
            case Harm::Flip:
                // A flipped literal in a stream without a check of its own
                // (Deflate, Deflate64, LZMA) decodes to other bytes: the
                // entry's CRC is the reader's to compare.
                EXPECT_TRUE(d.status == CodecStatus::Damaged ||
                            d.status == CodecStatus::Truncated || d.status == CodecStatus::End)
                    << statusName(d.status);
                break;
        }
    }
}

std::string damageNames(const testing::TestParamInfo<std::tuple<ToolRow, DamageRow>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

std::vector<ToolRow> rowsNamed(std::initializer_list<std::string> names) {
    std::vector<ToolRow> rows;
    for (const std::string &name : names) {
        for (const ToolRow &row : toolRows) {
            if (name == row.name) {
                rows.push_back(row);
            }
        }
    }
    return rows;
}

/* One row per method and tool, and the far one for Deflate64's long reach. */
const std::vector<ToolRow> damageToolRows = rowsNamed(
    {"PythonBzip2", "PythonLzma", "SevenZipDeflate", "SevenZipDeflate64", "SevenZipDeflate64Far",
     "SevenZipBzip2", "SevenZipLzma", "SevenZipLzmaNoMarker", "SevenZipXz", "ZstdCli", "XzCli"});

INSTANTIATE_TEST_SUITE_P(Tools, CodecDamage,
                         testing::Combine(testing::ValuesIn(damageToolRows),
                                          testing::ValuesIn(damageRows)),
                         damageNames);

/* A fetch that fails is a read failure, not damage, whatever came before. */
class CodecReadFailure : public testing::TestWithParam<ToolRow> {};

struct FailingSource {
    const std::string *stream;
    size_t at = 0;
    size_t failAt;
    std::unique_ptr<unsigned char[]> current;

    static int fetch(void *context, const unsigned char **data, size_t *length) {
        FailingSource *s = static_cast<FailingSource *>(context);
        if (s->at >= s->failAt) {
            return -1;
        }
        const size_t n = std::min<size_t>(100, s->failAt - s->at);
        s->current.reset(new unsigned char[n]);
        std::memcpy(s->current.get(), s->stream->data() + s->at, n);
        s->at += n;
        *data = s->current.get();
        *length = n;
        return 0;
    }
};

TEST_P(CodecReadFailure, IsReadFailed) {
    const ToolRow &row = GetParam();
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    const Codec *codec = pyxlocal::findCodec(row.method);
    for (size_t failAt : {size_t{0}, m.entry.stream.size() / 2}) {
        FailingSource source{&m.entry.stream, 0, failAt, nullptr};
        pyxlocal::Decoder *decoder =
            codec->create(CodecInput{FailingSource::fetch, &source},
                          CodecEntry{m.entry.flags, m.entry.uncompressedSize});
        ASSERT_NE(decoder, nullptr);
        unsigned char out[4096];
        size_t produced = 0;
        CodecStatus status;
        do {
            status = codec->decode(decoder, out, sizeof out, &produced);
        } while (status == CodecStatus::Progress && produced != 0);
        EXPECT_EQ(status, CodecStatus::ReadFailed) << "at " << failAt << ": " << statusName(status);
        codec->destroy(decoder);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, CodecReadFailure, testing::ValuesIn(damageToolRows),
                         [](const testing::TestParamInfo<ToolRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Allocation failures ------------------------------------------------------ */

class CodecAllocation : public testing::TestWithParam<ToolRow> {};

/* Every allocation of create, and of the decode that follows, fails in turn:
 * create answers null or decoding says NoMemory, and the first limit that
 * lets everything through decodes the whole stream. */
TEST_P(CodecAllocation, FailsAtEveryCount) {
    const ToolRow &row = GetParam();
    const Made &m = made(row);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    const Codec *codec = pyxlocal::findCodec(row.method);
    const CodecEntry entry{m.entry.flags, m.entry.uncompressedSize};
    bool failedOnce = false;
    for (long count = 0; count < 1000; ++count) {
        Decoded d;
        {
            pyxtest::AllocationLimit limit(count);
            d = decodeAll(codec, m.entry.stream, entry, 65536, 65536);
        }
        if (!d.created || d.status == CodecStatus::NoMemory) {
            failedOnce = true;
            continue;
        }
        EXPECT_EQ(d.status, CodecStatus::End) << statusName(d.status) << " at count " << count;
        EXPECT_TRUE(d.bytes == m.original);
        break;
    }
    EXPECT_TRUE(failedOnce) << "no allocation reached the seam";
}

/* On threads, an allocation that fails anywhere (the scan, a piece, a
 * worker's libbz2, the sequential stream it goes back to) ends in NoMemory
 * or in the whole stream, never in another status or other bytes. */
TEST(Bzip2ThreadsAllocation, FailsAtEveryCount) {
    const Made &m = made(threadRows[0]);
    if (!m.skip.empty()) {
        GTEST_SKIP() << m.skip;
    }
    ASSERT_TRUE(m.entry.found);
    const Codec *codec = pyxlocal::findCodec(12);
    CodecEntry entry{m.entry.flags, m.entry.uncompressedSize};
    entry.threads = true;
    bool failedOnce = false;
    for (long count = 0; count < 2000; ++count) {
        Decoded d;
        {
            pyxtest::AllocationLimit limit(count);
            d = decodeAll(codec, m.entry.stream, entry, 65536, 65536, true);
        }
        if (!d.created || d.status == CodecStatus::NoMemory) {
            failedOnce = true;
            continue;
        }
        EXPECT_EQ(d.status, CodecStatus::End) << statusName(d.status) << " at count " << count;
        EXPECT_TRUE(d.bytes == m.original);
        break;
    }
    EXPECT_TRUE(failedOnce) << "no allocation reached the seam";
}

const std::vector<ToolRow> allocationRows =
    rowsNamed({"PythonBzip2", "PythonLzma", "SevenZipLzmaNoMarker", "SevenZipDeflate",
               "SevenZipDeflate64", "SevenZipXz", "ZstdCli"});

INSTANTIATE_TEST_SUITE_P(Tools, CodecAllocation, testing::ValuesIn(allocationRows),
                         [](const testing::TestParamInfo<ToolRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Deflate64 streams written bit by bit --------------------------------------
 * For what 7-Zip never writes (it makes matches of 257 bytes at most, so never
 * length code 285) and for damage at a known place.  Fixed-code blocks only:
 * literals 0-143 are 8-bit codes from 0x30, 256-279 7-bit codes from 0,
 * 280-287 8-bit codes from 0xC0; distances are 5-bit codes. */

class BitWriter {
   public:
    /* A Huffman code, first bit first. */
    BitWriter &code(uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            put((value >> i) & 1, 1);
        }
        return *this;
    }
    /* Header fields and extra bits, least significant bit first. */
    BitWriter &bits(uint32_t value, int length) {
        put(value, length);
        return *this;
    }
    BitWriter &literal(unsigned char c) {
        return c < 144 ? code(0x30 + c, 8) : code(0x190 + c - 144, 9);
    }
    BitWriter &symbol(uint32_t s) { return s < 280 ? code(s - 256, 7) : code(0xC0 + s - 280, 8); }
    BitWriter &fixedBlock(bool last) { return bits(last ? 1 : 0, 1).bits(1, 2); }
    BitWriter &storedBlock(bool last, const std::string &data) {
        bits(last ? 1 : 0, 1).bits(0, 2);
        align();
        bits(static_cast<uint32_t>(data.size()), 16)
            .bits(static_cast<uint32_t>(~data.size()) & 0xFFFF, 16);
        bytes_ += data;
        return *this;
    }
    BitWriter &storedHeader(bool last, uint32_t length, uint32_t complement) {
        bits(last ? 1 : 0, 1).bits(0, 2);
        align();
        return bits(length, 16).bits(complement, 16);
    }
    std::string done() {
        align();
        return bytes_;
    }

   private:
    void put(uint32_t value, int length) {
        for (int i = 0; i < length; ++i) {
            if (used_ == 0) {
                bytes_.push_back('\0');
            }
            bytes_.back() = static_cast<char>(bytes_.back() | (((value >> i) & 1) << used_));
            used_ = (used_ + 1) % 8;
        }
    }
    void align() { used_ = 0; }
    std::string bytes_;
    int used_ = 0;
};

struct HandRow {
    const char *name;
    std::string stream;
    CodecStatus status;
    std::string output; /* when the status is End */
};

std::ostream &operator<<(std::ostream &os, const HandRow &row) { return os << row.name; }

std::string randomBytes(size_t n) {
    std::mt19937 random(3);
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(random());
    }
    return s;
}

const std::string window65535 = randomBytes(65535);

const HandRow handRows[] = {
    // 'a', then length code 285 with all 16 extra bits set: 3 + 65535 bytes.
    {"LengthCode285Longest",
     BitWriter()
         .fixedBlock(true)
         .literal('a')
         .symbol(285)
         .bits(0xFFFF, 16)
         .code(0, 5)
         .symbol(256)
         .done(),
     CodecStatus::End, std::string(1 + 65538, 'a')},
    {"LengthCode285Shortest",
     BitWriter()
         .fixedBlock(true)
         .literal('a')
         .literal('b')
         .symbol(285)
         .bits(0, 16)
         .code(1, 5)
         .symbol(256)
         .done(),
     CodecStatus::End, "ababa"},
    // Distance code 31 with all 14 extra bits: 65536 back, the whole window.
    {"Distance65536",
     BitWriter()
         .storedBlock(false, window65535)
         .storedBlock(false, "x")
         .fixedBlock(true)
         .symbol(257)
         .code(31, 5)
         .bits(0x3FFF, 14)
         .symbol(256)
         .done(),
     CodecStatus::End, window65535 + "x" + window65535.substr(0, 3)},
    {"Distance32769",
     BitWriter()
         .storedBlock(false, window65535)
         .fixedBlock(true)
         .symbol(258)
         .code(30, 5)
         .bits(0, 14)
         .symbol(256)
         .done(),
     CodecStatus::End, window65535 + window65535.substr(65535 - 32769, 4)},
    {"DistanceBeforeTheStart",
     BitWriter().fixedBlock(true).literal('a').symbol(257).code(1, 5).symbol(256).done(),
     CodecStatus::Damaged, ""},
    {"LengthCode286", BitWriter().fixedBlock(true).literal('a').symbol(286).done(),
     CodecStatus::Damaged, ""},
    {"BlockType3", BitWriter().bits(1, 1).bits(3, 2).done(), CodecStatus::Damaged, ""},
    {"StoredLengthsDisagree", BitWriter().storedHeader(true, 5, 5).done() + "abcde",
     CodecStatus::Damaged, ""},
    {"NoFinalBlock", BitWriter().storedBlock(false, "abc").done(), CodecStatus::Truncated, ""},
    {"EmptyFinalBlock", BitWriter().fixedBlock(true).symbol(256).done(), CodecStatus::End, ""},
    {"Nothing", "", CodecStatus::Truncated, ""},
};

class Deflate64Streams : public testing::TestWithParam<HandRow> {};

TEST_P(Deflate64Streams, DecodeAsWritten) {
    const HandRow &row = GetParam();
    const Codec *codec = pyxlocal::findCodec(9);
    ASSERT_NE(codec, nullptr);
    for (const SizeRow &size : sizeRows) {
        const Decoded d = decodeAll(codec, row.stream, CodecEntry{0, 0}, size.room, size.chunk);
        ASSERT_TRUE(d.created);
        EXPECT_EQ(d.status, row.status) << size.name << ": " << statusName(d.status);
        if (row.status == CodecStatus::End) {
            EXPECT_TRUE(d.bytes == row.output) << size.name;
            EXPECT_EQ(d.unused, 0u) << size.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HandWritten, Deflate64Streams, testing::ValuesIn(handRows),
                         [](const testing::TestParamInfo<HandRow> &info) {
                             return std::string(info.param.name);
                         });

/* Bytes after the stream's end are left where they are, for the reader to
 * judge. */
TEST(Deflate64, BytesAfterTheEndAreUnused) {
    const std::string stream =
        BitWriter().fixedBlock(true).literal('z').symbol(256).done() + "tail";
    const Decoded d = decodeAll(pyxlocal::findCodec(9), stream, CodecEntry{0, 0}, 100, 100);
    EXPECT_EQ(d.status, CodecStatus::End);
    EXPECT_EQ(d.bytes, "z");
    EXPECT_EQ(d.unused, 4u);
}

/* ---- Deflate64 on zlib's deflate streams ----------------------------------------
 * A deflate stream that never uses length 258 (code 285 in deflate) is also a
 * Deflate64 stream of the same bytes: zlib writes every kind of block and
 * flush, so both decoders must agree on all of them.  The text is words from
 * a small vocabulary, where no match reaches 258 bytes. */

struct ZlibRow {
    const char *name;
    int level;
    int strategy;
    size_t flushEvery; /* 0: none; else a full flush after this many bytes */
};

std::ostream &operator<<(std::ostream &os, const ZlibRow &row) { return os << row.name; }

const ZlibRow zlibRows[] = {
    {"Default", Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, 0},
    {"Fastest", 1, Z_DEFAULT_STRATEGY, 0},
    {"Best", 9, Z_DEFAULT_STRATEGY, 0},
    {"Stored", 0, Z_DEFAULT_STRATEGY, 0},
    {"Filtered", 6, Z_FILTERED, 0},
    {"HuffmanOnly", 6, Z_HUFFMAN_ONLY, 0},
    {"FixedCodes", 6, Z_FIXED, 0},
    {"FullFlushes", 6, Z_DEFAULT_STRATEGY, 1000},
};

std::string zlibDeflate(const std::string &data, const ZlibRow &row) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, row.level, Z_DEFLATED, -15, 8, row.strategy), Z_OK);
    std::string out(deflateBound(&z, data.size()) + data.size() / 100 + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    while (at < data.size()) {
        const size_t n =
            row.flushEvery != 0 ? std::min(row.flushEvery, data.size() - at) : data.size() - at;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
        z.avail_in = static_cast<uInt>(n);
        at += n;
        EXPECT_EQ(deflate(&z, row.flushEvery != 0 ? Z_FULL_FLUSH : Z_NO_FLUSH), Z_OK);
    }
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class Deflate64OnDeflate : public testing::TestWithParam<ZlibRow> {};

TEST_P(Deflate64OnDeflate, AgreesWithZlib) {
    std::mt19937 random(11);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        std::string word(1 + random() % 12, ' ');
        for (char &c : word) {
            c = static_cast<char>('a' + random() % 26);
        }
        words.push_back(word + " ");
    }
    std::string text;
    while (text.size() < 200000) {
        text += words[random() % words.size()];
    }
    const std::string stream = zlibDeflate(text, GetParam());
    for (uint32_t method : {8u, 9u}) {
        const Decoded d =
            decodeAll(pyxlocal::findCodec(method), stream, CodecEntry{0, 0}, 4093, 17);
        EXPECT_EQ(d.status, CodecStatus::End) << method << ": " << statusName(d.status);
        EXPECT_TRUE(d.bytes == text) << method;
        EXPECT_EQ(d.unused, 0u) << method;
    }
}

INSTANTIATE_TEST_SUITE_P(Zlib, Deflate64OnDeflate, testing::ValuesIn(zlibRows),
                         [](const testing::TestParamInfo<ZlibRow> &info) {
                             return std::string(info.param.name);
                         });

/* ---- The table ------------------------------------------------------------------ */

TEST(CodecTable, MethodsByNumber) {
    EXPECT_EQ(pyxlocal::findCodec(0), nullptr) << "stored entries need no codec";
    EXPECT_STREQ(pyxlocal::methodName(0), "Stored");
    // Methods pyx does not decode are refused by name.
    EXPECT_EQ(pyxlocal::findCodec(98), nullptr);
    EXPECT_STREQ(pyxlocal::methodName(98), "PPMd");
    EXPECT_STREQ(pyxlocal::methodName(99), "WinZip AES");
    // zstd's first number, withdrawn for 93: 7-Zip and bsdtar refuse it too.
    EXPECT_EQ(pyxlocal::findCodec(20), nullptr);
    EXPECT_NE(pyxlocal::methodName(20), nullptr);
    for (uint32_t unnamed : {11u, 13u, 15u, 17u, 21u, 92u, 100u, 0xFFFFu}) {
        EXPECT_EQ(pyxlocal::methodName(unnamed), nullptr) << unnamed;
        EXPECT_EQ(pyxlocal::findCodec(unnamed), nullptr) << unnamed;
    }
    for (uint32_t method = 0; method < 0x10000; ++method) {
        const Codec *codec = pyxlocal::findCodec(method);
        if (codec != nullptr) {
            EXPECT_EQ(codec->method, method);
            EXPECT_NE(pyxlocal::methodName(method), nullptr) << method;
        }
    }
    EXPECT_NE(pyxlocal::findCodec(8), nullptr);
    EXPECT_NE(pyxlocal::findCodec(9), nullptr);
}

}  // namespace
