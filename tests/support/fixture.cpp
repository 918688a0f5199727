/* fixture.cpp -- writes the records of fixture.h, field by field in file order. */
#include "support/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pyxtest {

// Only the low 16 bits are kept, so 0x12345 is written as 45 23. A wider override is cut to its
// field in the same way.
std::string le16(uint32_t value) {
    std::string out;
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    return out;
}

// The low half goes first: 0x04034B50 becomes the bytes 50 4B 03 04.
std::string le32(uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

uint32_t crc32Of(const std::string &bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string deflateRaw(const std::string &bytes, int level) {
    z_stream z{};
    // The negative window bits ask zlib for a raw stream with a 32 KiB window.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Sizing the buffer by deflateBound lets the single Z_FINISH call below complete, so no output
    // loop is needed.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    // total_out must be read while the stream state still exists, and the state is released before
    // the result is tested so that the throw also passes through deflateEnd.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return out;
}

namespace {

/* xorshift32: reproducible, and enough to defeat deflate. */
uint32_t nextRandom(uint32_t &state) {
    // A state of 0 would stay 0 forever, which is why the callers add a constant to the multiplied
    // seed: seed 0 still starts at 1 or 7.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

std::string sampleText(std::size_t size, uint32_t seed) {
    static const char *const words[] = {"archive ", "entry ",   "central ", "local ",
                                        "header ",  "deflate ", "stored ",  "record\n"};
    uint32_t state = seed * 2654435761u + 1;
    std::string out;
    while (out.size() < size) {
        out += words[nextRandom(state) % 8];
    }
    // The loop stops at or just past the size, so the last word may be cut.
    out.resize(size);
    return out;
}

std::string randomBytes(std::size_t size, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 7;
    std::string out(size, '\0');
    for (char &c : out) {
        c = static_cast<char>(nextRandom(state) & 0xFF);
    }
    return out;
}

// Works by appending to one string, so out.size() is always the file position of the next byte.
// The first pass writes local headers and data and keeps what it computed; the second writes the
// central headers from those values; the end record closes the archive. Layout receives real
// positions, while the offsets inside the records leave out the prefix.
Built build(const Archive &archive) {
    Built built;
    std::string &out = built.bytes;
    Layout &layout = built.layout;
    out = archive.prefix;
    const uint64_t base = archive.prefix.size();

    struct Facts {
        std::string data;
        uint32_t flags, crc, compressedSize, uncompressedSize, recordedLocal;
    };
    std::vector<Facts> facts;

    for (const Entry &e : archive.entries) {
        Facts f;
        if (e.data) {
            // Given data replaces the encoded bytes only: the CRC and uncompressed size below
            // still come from content, so a test can make them disagree.
            f.data = *e.data;
        } else if (e.method == 8) {
            f.data = deflateRaw(e.content);
        } else {
            f.data = e.content;
        }
        f.flags = e.flags | (e.dataDescriptor ? 8u : 0u);
        f.crc = crc32Of(e.content);
        f.compressedSize = static_cast<uint32_t>(f.data.size());
        f.uncompressedSize = static_cast<uint32_t>(e.content.size());
        // With a prefix of 100 bytes, the first entry records offset 0 here while
        // layout.localHeader holds 100.
        f.recordedLocal = static_cast<uint32_t>(out.size() - base);

        const LocalHeader &l = e.local;
        const std::string name = l.name.value_or(e.name);
        const uint32_t zeroOr = 0;
        layout.localHeader.push_back(out.size());
        out += le32(l.signature.value_or(0x04034B50));
        out += le16(l.versionNeeded.value_or(e.versionNeeded));
        out += le16(l.flags.value_or(f.flags));
        out += le16(l.method.value_or(e.method));
        out += le32(l.dosDateTime.value_or(e.dosDateTime));
        // An override wins even over the zeros that a data descriptor puts in the local header.
        out += le32(l.crc.value_or(e.dataDescriptor ? zeroOr : f.crc));
        out += le32(l.compressedSize.value_or(e.dataDescriptor ? zeroOr : f.compressedSize));
        out += le32(l.uncompressedSize.value_or(e.dataDescriptor ? zeroOr : f.uncompressedSize));
        // A length override changes the field alone. With nameLength 3 and the name "entry.txt",
        // the header says 3 but all nine bytes follow.
        out += le16(l.nameLength.value_or(static_cast<uint32_t>(name.size())));
        out += le16(l.extraLength.value_or(static_cast<uint32_t>(e.localExtra.size())));
        out += name;
        out += e.localExtra;
        layout.data.push_back(out.size());
        out += f.data;
        if (e.dataDescriptor) {
            // The descriptor carries the computed values, whatever the local header's overrides
            // say.
            out += le32(0x08074B50);
            out += le32(f.crc);
            out += le32(f.compressedSize);
            out += le32(f.uncompressedSize);
        }
        facts.push_back(f);
    }

    out += archive.beforeDirectory;
    layout.directory = out.size();
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const Entry &e = archive.entries[i];
        const Facts &f = facts[i];
        const CentralHeader &c = e.central;
        const std::string name = c.name.value_or(e.name);
        layout.centralHeader.push_back(out.size());
        out += le32(c.signature.value_or(0x02014B50));
        out += le16(c.versionMadeBy.value_or(e.versionMadeBy));
        out += le16(c.versionNeeded.value_or(e.versionNeeded));
        // Defaults come from the entry and its facts, not from the local overrides, so overriding
        // one header's field makes the two headers differ.
        out += le16(c.flags.value_or(f.flags));
        out += le16(c.method.value_or(e.method));
        out += le32(c.dosDateTime.value_or(e.dosDateTime));
        out += le32(c.crc.value_or(f.crc));
        out += le32(c.compressedSize.value_or(f.compressedSize));
        out += le32(c.uncompressedSize.value_or(f.uncompressedSize));
        out += le16(c.nameLength.value_or(static_cast<uint32_t>(name.size())));
        out += le16(c.extraLength.value_or(static_cast<uint32_t>(e.centralExtra.size())));
        out += le16(c.commentLength.value_or(static_cast<uint32_t>(e.comment.size())));
        out += le16(c.diskNumberStart.value_or(e.diskNumberStart));
        out += le16(c.internalAttributes.value_or(e.internalAttributes));
        out += le32(c.externalAttributes.value_or(e.externalAttributes));
        out += le32(c.localOffset.value_or(f.recordedLocal));
        out += name;
        out += e.centralExtra;
        out += e.comment;
    }
    // Measured before afterDirectory is appended, so those extra bytes do not count as part of the
    // directory.
    const uint32_t directorySize = static_cast<uint32_t>(out.size() - layout.directory);
    out += archive.afterDirectory;

    const EndRecord &r = archive.end;
    const uint32_t count = static_cast<uint32_t>(archive.entries.size());
    layout.endRecord = out.size();
    out += le32(r.signature.value_or(0x06054B50));
    out += le16(r.thisDisk.value_or(0));
    out += le16(r.directoryDisk.value_or(0));
    out += le16(r.entriesOnDisk.value_or(count));
    // An override of entriesOnDisk carries over to the total unless that is set too: with 2
    // entries and entriesOnDisk 5, both fields say 5.
    out += le16(r.entriesTotal.value_or(r.entriesOnDisk.value_or(count)));
    out += le32(r.directorySize.value_or(directorySize));
    out += le32(r.directoryOffset.value_or(static_cast<uint32_t>(layout.directory - base)));
    out += le16(r.commentLength.value_or(static_cast<uint32_t>(r.comment.size())));
    out += r.comment;
    out += archive.trailer;
    return built;
}

/* ---- Files ---------------------------------------------------------------------- */

namespace {

// mkstemp replaces the X's in place and creates the file, which reserves the name; the descriptor
// is closed because later steps reopen it by path.
std::string makeTempPath() {
    std::string pattern = testing::TempDir() + "pyx-test-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    close(fd);
    return pattern;
}

// Mode "r+b" keeps the existing contents and size, where "wb" would empty the file before each
// piece.
void writeAt(const std::string &path, uint64_t position, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr || fseeko(f, static_cast<off_t>(position), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (f != nullptr) {
            std::fclose(f);
        }
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(f);
}

}  // namespace

TempFile::TempFile(const std::string &bytes) : path_(makeTempPath()) { rewrite(bytes); }

TempFile::TempFile(uint64_t size, const std::vector<std::pair<uint64_t, std::string>> &pieces)
    : path_(makeTempPath()) {
    // Extending the new empty file first gives the zeros; the pieces then overwrite them in order,
    // so a later piece wins where two overlap, and one reaching past the size lengthens the file.
    truncate(size);
    for (const auto &piece : pieces) {
        writeAt(path_, piece.first, piece.second);
    }
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

void TempFile::rewrite(const std::string &bytes) const {
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    // The stream is closed whether or not the write was complete, and only then is the failure
    // reported.
    const bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!ok) {
        throw std::runtime_error("cannot write " + path_);
    }
}

void TempFile::truncate(uint64_t size) const {
    // The leading :: selects the system call; without it the name would find this member function.
    if (::truncate(path_.c_str(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot truncate " + path_);
    }
}

// built_ is declared before file_ in the class and so is initialized first; swapping the two would
// write the file from an unbuilt string.
ArchiveFile::ArchiveFile(const Archive &archive) : built_(build(archive)), file_(built_.bytes) {}

/* ---- Reading helpers ---------------------------------------------------------------- */

std::string currentName(pyxArchive archive) {
    // Zero-filling and passing one byte less than the array keep a terminator behind a name that
    // fills the space. The result ends at the first zero byte, so a name containing one appears
    // shortened.
    char name[1024] = {0};
    if (pyxGetCurrentFileInfo(archive, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) !=
        PYX_RESULT_OK) {
        return "<no entry>";
    }
    return name;
}

// Bytes delivered before an error are still returned, so callers tell a clean end (0) from a
// failure (negative) through last. The two test failures below return without setting it.
std::string readAll(pyxArchive archive, uint32_t chunk, int *last) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        const int n = pyxReadCurrentFile(archive, buffer.data(), chunk);
        if (n <= 0) {
            if (last != nullptr) {
                *last = n;
            }
            return out;
        }
        // Must come before the append, which would otherwise read beyond the buffer.
        if (static_cast<uint32_t>(n) > chunk) {
            ADD_FAILURE() << "read returned " << n << " for a buffer of " << chunk;
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
        // More than 64 MiB (67,108,864 bytes) counts as an endless read, so a call that keeps
        // returning data fails the test instead of hanging it.
        if (out.size() > (std::size_t{1} << 26)) {
            ADD_FAILURE() << "the reads never end";
            return out;
        }
    }
}

}  // namespace pyxtest
