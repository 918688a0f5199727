// The forward reader (pyx_forward_*): archives from real writers read
// through a pipe and through a stream handing out odd-sized pieces, each
// compared entry by entry with the seekable read of the same bytes; cuts of
// each salvaged; and byte-built archives for the faults a walk must name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pyx_archive.h"
#include "support/interop.h"
#include "support/zip64.h"

namespace {

namespace fs = std::filesystem;
using namespace pyxtest;
using pyxtest::operator<<;

// std::unique_ptr calls its deleter only for a non-null pointer, so an owner built from a failed
// open closes nothing.
struct ForwardCloser {
    void operator()(pyx_forward *f) const { pyx_forward_close(f); }
};
using ForwardPtr = std::unique_ptr<pyx_forward, ForwardCloser>;
struct ArchiveCloser {
    void operator()(pyx_archive *a) const { pyx_close(a); }
};
using ArchivePtr = std::unique_ptr<pyx_archive, ArchiveCloser>;

/* One entry as a read gave it. */
struct Got {
    std::string name;
    uint64_t offset = 0;
    std::string data;
    // The forward walk puts the last pyx_forward_read answer here. The seekable read puts either
    // the code of pyx_reader_open or the last pyx_read answer, so both readers' codes can be
    // compared directly.
    int verdict = 0; /* 0, or the failing read's code */
    uint32_t crc = 0;
    uint64_t compressed = 0, uncompressed = 0;
};

// Both readers fill this one shape, so expectSameEntries can compare them field by field. For a
// seekable read, `end` holds the code of pyx_open_memory instead, and `info` stays zeroed.
struct Walk {
    std::vector<Got> entries;
    int end = 0; /* pyx_forward_next's last answer */
    pyx_forward_info info{};
    std::string comment;
};

// Drives a reader to its end: take an entry, drain its data, then ask for the entry again. A
// failing entry is recorded and the walk goes on, because whether anything can follow it is for
// pyx_forward_next to answer. `readSize` sets how much each read asks for; the callers use 65536,
// 10000 and 777, so entries are split at different places.
Walk walk(pyx_forward *f, size_t readSize = 65536) {
    Walk w;
    std::vector<char> buffer(readSize);
    pyx_forward_entry e{};
    int rc = 0;
    while ((rc = pyx_forward_next(f, &e)) == PYX_OK) {
        Got g;
        g.name.assign(reinterpret_cast<const char *>(e.name), e.name_length);
        g.offset = e.local_header_offset;
        int64_t n = 0;
        // A positive answer is a byte count; zero or an error code stops the loop and becomes the
        // verdict. Data that came before an error stays in g.data.
        while ((n = pyx_forward_read(f, buffer.data(), buffer.size())) > 0) {
            g.data.append(buffer.data(), static_cast<size_t>(n));
        }
        g.verdict = static_cast<int>(n);
        // The entry is fetched a second time because one with a data descriptor has its CRC and
        // sizes behind its data. The copy filled by pyx_forward_next may be from before they were
        // read.
        pyx_forward_entry after{};
        EXPECT_EQ(pyx_forward_get_entry(f, &after), PYX_OK);
        g.crc = after.crc32;
        g.compressed = after.compressed_size;
        g.uncompressed = after.uncompressed_size;
        // Asked only of entries that read well: one that failed may never have reached its
        // descriptor.
        if (g.verdict == 0) {
            EXPECT_EQ(after.sizes_known, 1) << g.name;
        }
        w.entries.push_back(g);
    }
    w.end = rc;
    // A further call must repeat the same answer, whether that was the normal end or an error.
    EXPECT_EQ(pyx_forward_next(f, &e), rc) << "the end is final";
    EXPECT_EQ(pyx_forward_get_info(f, &w.info), PYX_OK);
    // The comment is copied into a string of its own because the callers close the reader before
    // they look at the Walk.
    w.comment.assign(reinterpret_cast<const char *>(w.info.comment), w.info.comment_length);
    return w;
}

// The bytes have to stay in place only during the call: the walk is complete and its strings are
// filled before the owner closes the reader. That is why a caller may pass a temporary, as the cut
// test does with substr.
Walk walkMemory(const std::string &bytes, uint32_t flags = 0) {
    pyx_forward *f = nullptr;
    EXPECT_EQ(pyx_forward_open_memory(bytes.data(), bytes.size(), flags, &f), PYX_OK);
    ForwardPtr owner(f);
    return walk(f);
}

/* Through a pipe, written by another thread. */
Walk walkPipe(const std::string &bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // A pipe holds a limited amount, so writing a large archive on the reading thread would block
    // before any reading began. `bytes` is captured by reference, which holds because the thread
    // is joined before this function returns.
    std::thread writer([&bytes, fd = fds[1]] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;  // the reader gave up
            }
            // write may take less than it was offered, so the loop goes on from where it stopped.
            done += static_cast<size_t>(n);
        }
        // Closing the write end is what gives the reader its end of file; left open, a read past
        // the last byte would wait forever.
        close(fd);
    });
    pyx_forward *f = nullptr;
    // The read end is not closed anywhere in this function: PYX_OPEN_CLOSE_FD leaves that to the
    // reader.
    EXPECT_EQ(pyx_forward_open_fd(fds[0], PYX_OPEN_CLOSE_FD, &f), PYX_OK);
    Walk w;
    {
        // The inner scope closes the reader before the join. A walk that stops early, say on a
        // damaged entry, can leave the writer waiting on a full pipe; only the closing of the read
        // end ends that wait, so joining first could hang.
        ForwardPtr owner(f);
        w = walk(f, 10000);
    }
    writer.join();
    return w;
}

/* A caller's stream handing out pieces of 1, 7, 4096 and 65,539 bytes in turn. */
struct Pieces {
    const std::string *bytes;
    size_t at = 0;
    unsigned turn = 0;
    int closed = 0;
    static int64_t read(void *context, void *buffer, size_t size) {
        auto *p = static_cast<Pieces *>(context);
        static const size_t kSizes[] = {1, 7, 4096, 65539};
        // The smallest of the size asked for, this turn's size and what is left. With 10 bytes
        // left, a request for 4096 on the second turn gives 7, the next gives 3, and the one after
        // gives 0, which marks the end.
        size_t n = std::min({size, kSizes[p->turn++ % 4], p->bytes->size() - p->at});
        std::memcpy(buffer, p->bytes->data() + p->at, n);
        p->at += n;
        return static_cast<int64_t>(n);
    }
    // Counts instead of setting a flag, so that walkPieces can tell one close from two.
    static void close(void *context) { ++static_cast<Pieces *>(context)->closed; }
};

Walk walkPieces(const std::string &bytes) {
    Pieces pieces{&bytes};
    const pyx_stream stream{Pieces::read, Pieces::close, &pieces};
    pyx_forward *f = nullptr;
    EXPECT_EQ(pyx_forward_open_stream(&stream, 0, &f), PYX_OK);
    Walk w;
    {
        // `pieces` is declared outside this scope because the reader calls back into it until it
        // is closed, and its count is read after that.
        ForwardPtr owner(f);
        w = walk(f, 777);
    }
    EXPECT_EQ(pieces.closed, 1);
    return w;
}

/* The seekable read of the same bytes, in file order. */
Walk seekable(const std::string &bytes) {
    // This is the reference for the comparisons. It finds entries through the central directory,
    // where CRC and sizes are recorded, so it need not search for a descriptor. If the open fails,
    // the Walk comes back with the code in `end` and no entries; callers check that before
    // comparing.
    Walk w;
    pyx_archive *raw = nullptr;
    w.end = pyx_open_memory(bytes.data(), bytes.size(), 0, &raw);
    if (w.end != PYX_OK) {
        return w;
    }
    ArchivePtr archive(raw);
    pyx_archive_info info{};
    pyx_get_archive_info(raw, &info);
    w.comment.assign(reinterpret_cast<const char *>(info.comment), info.comment_length);
    for (uint64_t i = 0; i < pyx_entry_count(raw); ++i) {
        pyx_entry e{};
        pyx_get_entry(raw, i, &e);
        Got g;
        g.name.assign(reinterpret_cast<const char *>(e.name), e.name_length);
        g.offset = e.local_header_offset;
        g.crc = e.crc32;
        g.compressed = e.compressed_size;
        g.uncompressed = e.uncompressed_size;
        pyx_reader *reader = nullptr;
        // An entry that cannot be opened is still listed, with the open's code as its verdict and
        // no data. The forward reader gives such a code from its read, and the two must match.
        g.verdict = pyx_reader_open(raw, i, 0, &reader);
        if (g.verdict == PYX_OK) {
            char buffer[65536];
            int64_t n = 0;
            while ((n = pyx_read(reader, buffer, sizeof buffer)) > 0) {
                g.data.append(buffer, static_cast<size_t>(n));
            }
            g.verdict = static_cast<int>(n);
            pyx_reader_close(reader);
        }
        w.entries.push_back(g);
    }
    // The directory may list entries in another order than they lie in the file, while a forward
    // walk meets them by position. Sorting by offset lets entry i mean the same entry in both.
    std::sort(w.entries.begin(), w.entries.end(),
              [](const Got &a, const Got &b) { return a.offset < b.offset; });
    return w;
}

void expectSameEntries(const Walk &forward, const Walk &seek, const std::string &how) {
    SCOPED_TRACE(how);
    // The loop indexes both vectors by one counter, so a difference in count has to stop here. The
    // assertion leaves only this function; the calling test goes on with its other checks.
    ASSERT_EQ(forward.entries.size(), seek.entries.size());
    for (size_t i = 0; i < seek.entries.size(); ++i) {
        const Got &a = forward.entries[i];
        const Got &b = seek.entries[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.offset, b.offset) << a.name;
        EXPECT_EQ(a.verdict, b.verdict) << a.name << ": " << pyx_strerror(a.verdict);
        // Comparing inside EXPECT_TRUE reports only the entry's name on failure, where EXPECT_EQ
        // would print both contents.
        EXPECT_TRUE(a.data == b.data) << a.name;
        EXPECT_EQ(a.crc, b.crc) << a.name;
        EXPECT_EQ(a.compressed, b.compressed) << a.name;
        EXPECT_EQ(a.uncompressed, b.uncompressed) << a.name;
    }
}

/* ---- Archives from real writers ------------------------------------------- */

std::vector<InteropRow> forwardRows() {
    // The rows of the shared interop table come first, then those that matter to a forward read.
    // Piping through cat gives the writer an output it cannot seek in, so it cannot go back to
    // fill in a local header and has to put CRC and sizes after the data.
    std::vector<InteropRow> rows = interopRows();
    const std::vector<InteropRow> more = {
        // Python's zipfile writing to a pipe: descriptors with signatures, stored
        // entries among them (sizes only after the data), and ZIP64 ones.
        {"PythonUnseekableDeflated", nullptr,
         "python3 -c 'import sys, zipfile, os\n"
         "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
         "for d, _, fs in sorted(os.walk(\".\")):\n"
         "    for f in sorted(fs): z.write(os.path.join(d, f))\n"
         "z.close()' | cat > {out}",
         kDescriptors},
        {"PythonUnseekableStored", nullptr,
         "python3 -c 'import sys, zipfile, os\n"
         "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_STORED)\n"
         "for d, _, fs in sorted(os.walk(\".\")):\n"
         "    for f in sorted(fs): z.write(os.path.join(d, f))\n"
         "z.close()' | cat > {out}",
         kDescriptors},
        {"PythonUnseekableZip64", nullptr,
         "python3 -c 'import sys, zipfile, os\n"
         "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED)\n"
         "for n in (\"hello.txt\", \"big.bin\", \"empty.txt\"):\n"
         "    with open(n, \"rb\") as s, z.open(n, \"w\", force_zip64=True) as d: "
         "d.write(s.read())\n"
         "z.close()' | cat > {out}",
         kDescriptors},
        {"PythonUnseekableZip64Stored", nullptr,
         "python3 -c 'import sys, zipfile, os\n"
         "z = zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_STORED)\n"
         "for n in (\"hello.txt\", \"big.bin\", \"empty.txt\"):\n"
         "    with open(n, \"rb\") as s, z.open(n, \"w\", force_zip64=True) as d: "
         "d.write(s.read())\n"
         "z.close()' | cat > {out}",
         kDescriptors},
        // Info-ZIP storing to a pipe; and zip -fz.  (zip -fz writing to a pipe
        // leaves an end record marked for ZIP64 end records it never writes:
        // unzip and zipfile refuse that archive too.)
        {"InfoZipStreamedStored", "zip", "zip -q -0 -r - . | cat > {out}", kDescriptors},
        {"InfoZipZip64", "zip", "zip -q -fz -r {out} .", 0},
        {"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA {out} hello.txt dir empty.txt", 0},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// The scratch directory and the input tree are made once and shared by all rows. Each test builds
// its archive anew through make(), in a file named after the row, so rows do not overwrite one
// another.
class ForwardWriters : public testing::TestWithParam<InteropRow> {
   protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pyx-forward-XXXXXX";
        const char *dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        root_ = new fs::path(dir);
        tree_ = new fs::path(makeInteropTree(*root_));
    }
    static void TearDownTestSuite() {
        // With an error_code, remove_all reports a failure through it and does not throw, so a
        // leftover file cannot fail the suite.
        std::error_code ignored;
        fs::remove_all(*root_, ignored);
        delete root_;
        delete tree_;
    }

    /* The row's archive, or empty when its tool is missing. */
    std::string make() {
        const InteropRow &row = GetParam();
        if (row.tool != nullptr && !onPath(row.tool)) {
            return {};
        }
        const fs::path out = *root_ / (std::string(row.name) + ".zip");
        // Two tests build each row's archive under the same name. zip updates an archive that
        // already exists, so the earlier one has to go first.
        fs::remove(out);
        const int status = runIn(*tree_, interopCommand(row, out, PYX_SOURCE_DIR),
                                 *root_ / (std::string(row.name) + ".log"));
        // The tool's output goes to the log, which is shown only when the command fails.
        EXPECT_EQ(status, 0) << readFile(*root_ / (std::string(row.name) + ".log"));
        return readFile(out);
    }

    static fs::path *root_;
    static fs::path *tree_;
};

fs::path *ForwardWriters::root_ = nullptr;
fs::path *ForwardWriters::tree_ = nullptr;

TEST_P(ForwardWriters, ReadAsTheSeekableReadDoes) {
    const std::string bytes = make();
    if (bytes.empty()) {
        GTEST_SKIP() << GetParam().tool << " is not installed";
    }
    const Walk seek = seekable(bytes);
    ASSERT_EQ(seek.end, PYX_OK);
    for (const auto &[how, forward] : {std::pair<const char *, Walk>{"memory", walkMemory(bytes)},
                                       {"pipe", walkPipe(bytes)},
                                       {"pieces", walkPieces(bytes)}}) {
        expectSameEntries(forward, seek, how);
        EXPECT_EQ(forward.end, PYX_FORWARD_END) << how << ": " << pyx_strerror(forward.end);
        EXPECT_EQ(forward.info.directory_read, 1) << how;
        EXPECT_EQ(forward.info.directory_entries, seek.entries.size()) << how;
        EXPECT_EQ(forward.comment, seek.comment) << how;
        // UINT64_MAX stands for no entry, since 0 is a valid index.
        EXPECT_EQ(forward.info.differing_entry, UINT64_MAX) << how;
        // The walk must have taken in everything up to the last byte, end record included, not
        // just the entries.
        EXPECT_EQ(forward.info.position, bytes.size()) << how;
        if (!seek.entries.empty()) {
            // The seekable entries are sorted by offset, so the first one is where the archive
            // proper begins and anything before it is prefix.
            EXPECT_EQ(forward.info.prefix_bytes, seek.entries[0].offset) << how;
        }
    }
}

// Cut at 10, 50 and 90 % and walked: every entry that lies whole before the
// cut reads as it does whole; the one the cut runs through is cut off, and
// nothing after it is reached.
TEST_P(ForwardWriters, CutsSalvageEveryWholeEntry) {
    const std::string bytes = make();
    if (bytes.empty()) {
        GTEST_SKIP() << GetParam().tool << " is not installed";
    }
    const Walk whole = walkMemory(bytes);
    ASSERT_EQ(whole.end, PYX_FORWARD_END);
    if (whole.entries.empty()) {
        return;  // nothing to salvage: a cut end record is no archive
    }
    for (int percent : {10, 50, 90}) {
        SCOPED_TRACE(percent);
        // Integer division rounds down: an archive of 1005 bytes is cut at 100, 502 and 904.
        const size_t cut = bytes.size() * static_cast<size_t>(percent) / 100;
        const Walk w = walkMemory(bytes.substr(0, cut));
        // An entry counts as whole when the next one starts at or before the cut. The last has no
        // next, so the end of the archive serves, and no cut below 100 % reaches that. With
        // entries at 0, 400 and 700 in 1000 bytes, a cut at 500 gives 1 and a cut at 900 gives 2,
        // even though the third may be complete.
        size_t ends = 0;  // entries wholly before the cut
        for (size_t i = 0; i < whole.entries.size(); ++i) {
            const uint64_t next =
                i + 1 < whole.entries.size() ? whole.entries[i + 1].offset : whole.info.position;
            if (next <= cut && i + 1 < whole.entries.size()) {
                ++ends;
            } else if (i + 1 == whole.entries.size() && next <= cut) {
                ++ends;
            }
        }
        // Everything below looks up whole.entries[i] by an index into the cut walk, so the cut
        // walk must not be the longer one.
        ASSERT_LE(w.entries.size(), whole.entries.size());
        for (size_t i = 0; i < w.entries.size(); ++i) {
            const Got &a = w.entries[i];
            if (a.verdict == 0) {
                EXPECT_TRUE(a.data == whole.entries[i].data) << a.name << " read OK, but not whole";
                // The one extra place is for an entry that `ends` leaves out though its bytes are
                // complete, such as the last one when the cut falls in the directory.
                EXPECT_LT(i, ends + 1) << a.name;
            } else if (a.verdict != whole.entries[i].verdict) {
                // Only the cut makes a verdict (a method this build lacks is
                // the whole archive's verdict too).
                EXPECT_EQ(a.verdict, PYX_E_CUT_OFF) << a.name << ": " << pyx_strerror(a.verdict);
                EXPECT_EQ(i + 1, w.entries.size()) << "nothing after the cut entry";
            }
        }
        size_t ok = 0;
        for (size_t i = 0; i < w.entries.size(); ++i) {
            // Equal verdicts count, not just good ones, so an entry neither walk can read does not
            // look like a loss.
            ok += w.entries[i].verdict == whole.entries[i].verdict ? 1 : 0;
        }
        // An entry whose data ends at the cut, its descriptor lost, is not whole.
        EXPECT_GE(ok + 1, ends) << "whole entries before the cut";
        // Which of the two depends on where the cut falls: PYX_E_CUT_OFF inside an entry,
        // PYX_E_CUT_SHORT once the entries are over but the directory is missing or incomplete.
        EXPECT_TRUE(w.end == PYX_E_CUT_OFF || w.end == PYX_E_CUT_SHORT) << pyx_strerror(w.end);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ForwardWriters, testing::ValuesIn(forwardRows()));

/* ---- Byte-built archives ---------------------------------------------------- */

/* A local header, data and a descriptor in one of its four forms; the
 * central directory and end record after. */
struct Piece {
    std::string name;
    std::string content;
    // Sets flag bit 3 and zeroes the local CRC; the real CRC and sizes then follow the content.
    bool descriptor = true;
    // The ZIP format lets a descriptor come with or without its leading signature, so a reader
    // must accept both.
    bool signature = true;
    // Gives the descriptor 8-byte sizes and the local header a ZIP64 extra field.
    bool wide = false;
};

// The four descriptor forms are 16 bytes (signed, narrow), 12 (unsigned, narrow), 24 (signed,
// wide) and 20 (unsigned, wide). Counts and sizes are written in 16 and 32 bits, which is enough
// for the small pieces used here.
std::string handBuilt(const std::vector<Piece> &pieces, std::string prefix = "") {
    std::string out = prefix;
    std::string central;
    for (const Piece &p : pieces) {
        const uint32_t crc = crc32Of(p.content);
        // Offsets are counted from the end of the prefix, not from the start of the output, and
        // the directory's start below follows the same rule.
        const uint64_t offset = out.size() - prefix.size();
        const uint32_t flags = p.descriptor ? 8 : 0;
        const std::string extra = p.wide ? extraField(0x0001, le64(0) + le64(0)) : std::string();
        out += le32(0x04034B50) + le16(45) + le16(flags) + le16(0) + le32(0x5A8E6A2F);
        if (p.descriptor) {
            // 0xFFFFFFFF in a size field sends the reader to the ZIP64 extra field, which holds
            // zeros here: the header gives away nothing about the length.
            out += le32(0) + (p.wide ? le32(0xFFFFFFFF) + le32(0xFFFFFFFF) : le32(0) + le32(0));
        } else {
            out += le32(crc) + le32(static_cast<uint32_t>(p.content.size())) +
                   le32(static_cast<uint32_t>(p.content.size()));
        }
        out += le16(static_cast<uint32_t>(p.name.size())) +
               le16(static_cast<uint32_t>(extra.size())) + p.name + extra + p.content;
        if (p.descriptor) {
            if (p.signature) {
                out += le32(0x08074B50);
            }
            out += le32(crc);
            out += p.wide ? le64(p.content.size()) + le64(p.content.size())
                          : le32(static_cast<uint32_t>(p.content.size())) +
                                le32(static_cast<uint32_t>(p.content.size()));
        }
        // The central header has the true CRC and sizes whatever the local header left out. It
        // keeps them in 32 bits with no extra field, even for a wide piece.
        central += le32(0x02014B50) + le16(0x031E) + le16(45) + le16(flags) + le16(0) +
                   le32(0x5A8E6A2F) + le32(crc) + le32(static_cast<uint32_t>(p.content.size())) +
                   le32(static_cast<uint32_t>(p.content.size())) +
                   le16(static_cast<uint32_t>(p.name.size())) + le16(0) + le16(0) + le16(0) +
                   le16(0) + le32(0x81A40000) + le32(static_cast<uint32_t>(offset)) + p.name;
    }
    const uint64_t directory = out.size() - prefix.size();
    out += central;
    out += le32(0x06054B50) + le16(0) + le16(0) + le16(static_cast<uint32_t>(pieces.size())) +
           le16(static_cast<uint32_t>(pieces.size())) +
           le32(static_cast<uint32_t>(central.size())) + le32(static_cast<uint32_t>(directory)) +
           le16(0);
    return out;
}

Piece piece(std::string name, std::string content, bool signature, bool wide) {
    Piece p;
    p.name = std::move(name);
    p.content = std::move(content);
    p.signature = signature;
    p.wide = wide;
    return p;
}

/* Stored content that holds descriptor-like bytes: a signature, and a
 * "size" equal to its own offset, neither of them a descriptor of what came
 * before. */
std::string trickyContent() {
    std::string s = "PK\x07\x08" + std::string(20, 'x') + le32(0) + le32(28) + le32(28);
    // This record begins at offset 36, so its CRC field is at 40, and both its sizes say 40. Read
    // there as an unsigned narrow descriptor, the sizes match the 40 bytes before it and a local
    // header signature follows. Only the CRC of those 40 bytes shows that the entry goes on.
    s += "PK\x07\x08" + le32(0x12345678) + le32(40) + le32(40) + "PK\x03\x04";
    return s + sampleText(3000, 7);
}

struct StoredRow {
    const char *name;
    std::vector<Piece> pieces;
};

// An empty entry has its descriptor right at the start of its data, with CRC and sizes all zero.
// An unsigned wide one is thus 20 zero bytes, whose first 12 look just like a narrow one, so the
// reader cannot tell the forms apart by those bytes alone.
const StoredRow kStoredRows[] = {
    {"SignatureNarrow",
     {piece("a", "alpha", true, false), piece("b", trickyContent(), true, false)}},
    {"SignatureWide", {piece("a", "alpha", true, true), piece("b", trickyContent(), true, true)}},
    {"NoSignatureNarrow",
     {piece("a", "alpha", false, false), piece("b", trickyContent(), false, false)}},
    {"NoSignatureWide",
     {piece("a", "alpha", false, true), piece("b", trickyContent(), false, true)}},
    {"EmptyEntries",
     {piece("a", "", true, false), piece("b", "", false, false), piece("c", "", false, true)}},
    {"MixedForms",
     {piece("a", trickyContent(), false, false), piece("b", "beta", true, true),
      piece("c", trickyContent(), true, false)}},
};

class ForwardStored : public testing::TestWithParam<StoredRow> {};

// A stored entry whose sizes come only in its descriptor ends at the first
// descriptor of the bytes before it, in each of the four forms.
TEST_P(ForwardStored, EndsAtItsDescriptor) {
    const std::string bytes = handBuilt(GetParam().pieces);
    const Walk seek = seekable(bytes);
    ASSERT_EQ(seek.end, PYX_OK);
    for (const auto &[how, forward] : {std::pair<const char *, Walk>{"memory", walkMemory(bytes)},
                                       {"pieces", walkPieces(bytes)}}) {
        expectSameEntries(forward, seek, how);
        EXPECT_EQ(forward.end, PYX_FORWARD_END) << how << ": " << pyx_strerror(forward.end);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForwardStored, testing::ValuesIn(kStoredRows));

/* What a walk of a damaged or disagreeing archive must say. */
struct FaultRow {
    const char *name;
    // A function, so the archive is built when its row runs and not while the table is being set
    // up.
    std::function<std::string()> bytes;
    uint32_t flags;
    std::vector<int> verdicts; /* each entry's read answer, in file order */
    int end;                   /* pyx_forward_next's last answer */
    // Position in file order of the entry the directory disagrees on, or UINT64_MAX for none.
    uint64_t differing;
};

// The first entry takes 35 bytes of header and name, 5 of data and 16 of descriptor. The row that
// keeps 40 bytes therefore ends right after "alpha", before any of the descriptor.
std::string twoStored() {
    return handBuilt({piece("a.txt", "alpha", true, false), piece("b.txt", "beta", true, false)});
}

Zip64Archive deflatedPair() {
    Zip64Archive a;
    a.entries = {zip64Entry("one.txt", sampleText(5000, 3), 8), zip64Entry("two.txt", "second")};
    return a;
}

/* Changes the first occurrence of `from` at or after `at`. */
std::string patched(std::string s, const std::string &from, const std::string &to, size_t at = 0) {
    const size_t where = s.find(from, at);
    EXPECT_NE(where, std::string::npos);
    return s.replace(where, from.size(), to);
}

// Each row gives the expected verdict of every entry the walk reaches, so a short list also says
// that the walk stops there.
const FaultRow kFaultRows[] = {
    {"Whole",
     [] { return buildZip64(deflatedPair()).bytes; },
     0,
     {0, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    {"CrcMismatchThenOnward",
     [] {
         Zip64Archive a = deflatedPair();
         // Deflated data marks its own end, so a wrong CRC does not cost the walk its place: the
         // second entry must still read.
         a.entries[0].crc = 0x1234;
         a.entries[0].dataDescriptor = true;
         return buildZip64(a).bytes;
     },
     0,
     {PYX_E_CRC_MISMATCH, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    // The directory records another CRC, name or size than the walk read.
    {"DirectoryCrcDiffers",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         std::string s = b.bytes;
         // The CRC starts at byte 16 of a central header. Flipping one bit is sure to change it,
         // whatever its value.
         s[b.layout.centralHeader[1] + 16] ^= 1;
         return s;
     },
     0,
     {0, 0},
     PYX_E_DIRECTORY_DIFFERS,
     1},
    {"DirectoryNameDiffers",
     [] { return patched(twoStored(), "b.txt", "c.txt", twoStored().find("PK\x01\x02")); },
     0,
     {0, 0},
     PYX_E_DIRECTORY_DIFFERS,
     1},
    {"DirectorySizeDiffers",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         std::string s = b.bytes;
         // Byte 24 of a central header is the low byte of the uncompressed size.
         s[b.layout.centralHeader[0] + 24] ^= 1;
         return s;
     },
     0,
     {0, 0},
     PYX_E_DIRECTORY_DIFFERS,
     0},
    // The directory leaves the second entry out.
    {"DirectoryLeavesOneOut",
     [] {
         Zip64Archive a = deflatedPair();
         const Zip64Built b = buildZip64(a);
         // Keeps both local entries but only the first central header. A new end record with a
         // count of 1 and the shorter size makes the directory consistent in itself, so only the
         // comparison with the walk can show the missing entry.
         std::string s = b.bytes.substr(0, b.layout.centralHeader[1]);
         const uint32_t size =
             static_cast<uint32_t>(b.layout.centralHeader[1] - b.layout.directory);
         return s + le32(0x06054B50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(size) +
                le32(static_cast<uint32_t>(b.layout.directory)) + le16(0);
     },
     0,
     {0, 0},
     PYX_E_DIRECTORY_DIFFERS,
     1},
    // Backslashes in the local name, slashes in the directory's: the same name.
    {"BackslashAndSlash",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].name = "dir/one.txt";
         a.entries[0].localName = "dir\\one.txt";
         return buildZip64(a).bytes;
     },
     0,
     {0, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    {"ForeignDataInFront",
     [] {
         Zip64Archive a = deflatedPair();
         // Bytes ahead of the first header are accepted without the resync flag, unlike the junk
         // between entries further down.
         a.prefix = "#!/bin/sh\nexit 0\n";
         return buildZip64(a).bytes;
     },
     0,
     {0, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    {"NoDirectory",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         return b.bytes.substr(0, b.layout.directory);
     },
     0,
     {0, 0},
     PYX_E_CUT_SHORT,
     UINT64_MAX},
    {"CutInTheDirectory",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         // A central header is 46 bytes and then the name, so 50 bytes in falls within "one.txt".
         return b.bytes.substr(0, b.layout.directory + 50);
     },
     0,
     {0, 0},
     PYX_E_CUT_SHORT,
     UINT64_MAX},
    {"CutInTheSecondHeader",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         // The fixed part of a local header is 30 bytes. With only 10 of them, pyx_forward_next
         // itself fails, so the second entry has no verdict.
         return b.bytes.substr(0, b.layout.localHeader[1] + 10);
     },
     0,
     {0},
     PYX_E_CUT_OFF,
     UINT64_MAX},
    {"CutInDeflatedData",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].dataDescriptor = true;
         const Zip64Built b = buildZip64(a);
         return b.bytes.substr(0, b.layout.data[0] + 100);
     },
     0,
     {PYX_E_CUT_OFF},
     PYX_E_CUT_OFF,
     UINT64_MAX},
    {"CutInStoredScan",
     [] { return twoStored().substr(0, 40); },
     0,
     {PYX_E_CUT_OFF},
     PYX_E_CUT_OFF,
     UINT64_MAX},
    {"CutBeforeTheDescriptorEnds",
     [] {
         const std::string s = twoStored();
         // Ten bytes cover the signature, the CRC and half of the compressed size: the data is
         // complete but cannot be confirmed.
         return s.substr(0, s.find("PK\x07\x08") + 10);
     },
     0,
     {PYX_E_CUT_OFF},
     PYX_E_CUT_OFF,
     UINT64_MAX},
    // Bytes between entries that are neither a header nor the directory.
    {"GarbageBetweenEntries",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         std::string s = b.bytes;
         return s.insert(b.layout.localHeader[1], "junk");
     },
     0,
     {0},
     PYX_E_LOST,
     UINT64_MAX},
    // With resync the walk finds the next header; the directory then starts
    // 4 bytes from where the end record says.
    {"GarbageBetweenEntriesResync",
     [] {
         const Zip64Built b = buildZip64(deflatedPair());
         std::string s = b.bytes;
         return s.insert(b.layout.localHeader[1], "junk");
     },
     PYX_OPEN_FORWARD_RESYNC,
     {0, 0},
     PYX_E_BAD_DIRECTORY,
     UINT64_MAX},
    {"DamagedDeflateWithDescriptor",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].dataDescriptor = true;
         // The low three bits of 0xff announce a final block of the reserved type 3, so inflating
         // fails at the first byte. The header gives no size to skip by, and the walk cannot go on
         // without resync.
         a.entries[0].data = std::string("\xff\xff\xff\xff", 4) + std::string(60, 'z');
         return buildZip64(a).bytes;
     },
     0,
     {PYX_E_DAMAGED},
     PYX_E_DAMAGED,
     UINT64_MAX},
    {"DamagedDeflateWithDescriptorResync",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].dataDescriptor = true;
         // The same data with resync on: the walk reaches the second entry, but the directory
         // check then has to point to entry 0.
         a.entries[0].data = std::string("\xff\xff\xff\xff", 4) + std::string(60, 'z');
         return buildZip64(a).bytes;
     },
     PYX_OPEN_FORWARD_RESYNC,
     {PYX_E_DAMAGED, 0},
     PYX_E_DIRECTORY_DIFFERS,
     0},
    // An encrypted entry with its sizes in the descriptor cannot be passed.
    {"EncryptedWithDescriptor",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].dataDescriptor = true;
         a.entries[0].flags = 1;
         return buildZip64(a).bytes;
     },
     0,
     {PYX_E_ENCRYPTED},
     PYX_E_NOT_STREAMABLE,
     UINT64_MAX},
    {"EncryptedWithSizes",
     [] {
         Zip64Archive a = deflatedPair();
         // Flag bit 0 marks encryption. The sizes are in the local header this time, so the walk
         // can step over data it cannot read.
         a.entries[0].flags = 1;
         return buildZip64(a).bytes;
     },
     0,
     {PYX_E_ENCRYPTED, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    {"UnknownMethodWithSizes",
     [] {
         Zip64Archive a = deflatedPair();
         a.entries[0].method = 77;
         a.entries[0].data = "opaque";
         return buildZip64(a).bytes;
     },
     0,
     {PYX_E_UNSUPPORTED_METHOD, 0},
     PYX_FORWARD_END,
     UINT64_MAX},
    {"DescriptorDisagrees",
     [] {
         std::string s = twoStored();
         const size_t d = s.find("PK\x07\x08");
         // Deflated data whose descriptor records one byte too many.
         Zip64Archive a = deflatedPair();
         a.entries[0].dataDescriptor = true;
         const Zip64Built b = buildZip64(a);
         s = b.bytes;
         const size_t at = s.find("PK\x07\x08", b.layout.data[0]);
         // Byte 8, after 4 of signature and 4 of CRC, is the low byte of the compressed size.
         s[at + 8] = static_cast<char>(s[at + 8] + 1);
         (void)d;
         return s;
     },
     0,
     {PYX_E_BAD_DESCRIPTOR},
     PYX_E_BAD_DESCRIPTOR,
     UINT64_MAX},
    {"LocalExtraRunsPast",
     [] {
         Zip64Archive a = deflatedPair();
         // The field claims 9 bytes of content where 2 follow.
         a.entries[1].localExtra = le16(0x5455) + le16(9) + "\x01\x02";
         return buildZip64(a).bytes;
     },
     0,
     {0},
     PYX_E_BAD_LOCAL_HEADER,
     UINT64_MAX},
    {"NotZip", [] { return std::string(5000, 'z'); }, 0, {}, PYX_E_NOT_ZIP, UINT64_MAX},
    {"Empty", [] { return std::string(); }, 0, {}, PYX_E_NOT_ZIP, UINT64_MAX},
    {"EmptyArchive",
     [] { return buildZip64(Zip64Archive()).bytes; },
     0,
     {},
     PYX_FORWARD_END,
     UINT64_MAX},
};

class ForwardFaults : public testing::TestWithParam<FaultRow> {};

// Comparing the verdicts as one vector catches a missing or surplus entry as well as a wrong code.
// walkPipe takes no flags, so rows with flags are walked from memory both times.
TEST_P(ForwardFaults, NamedWhereTheyLie) {
    const FaultRow &row = GetParam();
    const std::string bytes = row.bytes();
    for (const auto &[how, w] :
         {std::pair<const char *, Walk>{"memory", walkMemory(bytes, row.flags)},
          {"pipe", row.flags == 0 ? walkPipe(bytes) : walkMemory(bytes, row.flags)}}) {
        SCOPED_TRACE(how);
        std::vector<int> verdicts;
        for (const Got &g : w.entries) {
            verdicts.push_back(g.verdict);
        }
        EXPECT_EQ(verdicts, row.verdicts);
        EXPECT_EQ(w.end, row.end) << pyx_strerror(w.end);
        EXPECT_EQ(w.info.differing_entry, row.differing);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ForwardFaults, testing::ValuesIn(kFaultRows));

TEST(Forward, RefusesBadArguments) {
    // Starts as a non-null value so that the check for nullptr below proves the failed open
    // cleared it.
    pyx_forward *f = reinterpret_cast<pyx_forward *>(&f);
    EXPECT_EQ(pyx_forward_open_memory(nullptr, 1, 0, &f), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(pyx_forward_open_memory("", 0, 1u << 20, &f), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_forward_open_fd(-1, 0, &f), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_forward_open_stream(nullptr, 0, &f), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_forward_open_path("/nonexistent/pyx", 0, &f), PYX_E_OPEN_FAILED);
    EXPECT_EQ(pyx_forward_next(nullptr, nullptr), PYX_E_INVALID_ARGUMENT);
    // Opening empty input succeeds; that it is no archive comes out only at pyx_forward_next, as
    // the row "Empty" expects.
    ASSERT_EQ(pyx_forward_open_memory("", 0, 0, &f), PYX_OK);
    char b[4];
    EXPECT_EQ(pyx_forward_read(f, b, sizeof b), PYX_E_INVALID_ARGUMENT);  // no entry yet
    pyx_forward_entry e{};
    EXPECT_EQ(pyx_forward_get_entry(f, &e), PYX_E_INVALID_ARGUMENT);
    pyx_forward_close(f);
    pyx_forward_close(nullptr);
}

// Entries the caller does not read are passed over, and the walk still
// checks the directory.
TEST(Forward, PassesOverUnreadEntries) {
    // The first entry has its sizes behind deflated data, so passing over it means finding the end
    // of that data. The third holds a local header signature in its content, which must not turn
    // up as a fourth name.
    Zip64Archive a = deflatedPair();
    a.entries[0].dataDescriptor = true;
    a.entries.push_back(zip64Entry("three", trickyContent()));
    const std::string bytes = buildZip64(a).bytes + "";
    pyx_forward *f = nullptr;
    ASSERT_EQ(pyx_forward_open_memory(bytes.data(), bytes.size(), 0, &f), PYX_OK);
    ForwardPtr owner(f);
    pyx_forward_entry e{};
    std::vector<std::string> names;
    int rc = 0;
    while ((rc = pyx_forward_next(f, &e)) == PYX_OK) {
        // The name is copied in each round because the next call fills `e` again.
        names.emplace_back(reinterpret_cast<const char *>(e.name), e.name_length);
    }
    EXPECT_EQ(rc, PYX_FORWARD_END);
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt", "three"}));
}

}  // namespace
