// test_wrapper.cpp -- pyx.hpp, the C++ layer over pyx_archive.h: ownership,
// the four sources, the range and its values, find, readers (several at
// once, on threads, outliving their Archive), and errors both as
// std::error_code and as pyx::Error.  The C behaviour underneath is tested
// elsewhere; these tests check what the layer adds or might lose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "pyx.hpp"
#include "support/fixture.h"
#include "support/zip64.h"

// The README's C++ example, extracted from README.md at build time.
int readmeExample(const char *path);

namespace {

using pyxtest::ArchiveFile;

// Several tests share this fixture and address its entries by position: 0 is a deflated file of 8
// bytes, 1 a directory, 2 a file of 3 bytes with a non-ASCII name. Changing the order, the
// contents or the count breaks their expected indices and sizes.
pyxtest::Archive threeEntries() {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("README.txt", "read me\n", 8));
    // Extended timestamp: flags 1 (modification time), 1,700,000,000 s.
    a.entries.back().centralExtra = std::string("\x55\x54\x05\x00\x01\x00\xF1\x53\x65", 9);
    a.entries.back().comment = "the entry comment";
    a.entries.push_back(pyxtest::entry("dir/", ""));
    // The upper 16 bits of the external attributes hold the Unix mode, so the shift puts 0040755
    // (directory, rwxr-xr-x) where unix_mode() is expected to find it.
    a.entries.back().externalAttributes = 0040755u << 16;
    // The length is given because the content starts with a zero byte; built from the literal
    // alone, the string would be empty.
    a.entries.push_back(pyxtest::entry("na\xC3\xAFve.bin", std::string("\0\1\2", 3)));
    // Bit 11 of the flags declares the name to be UTF-8, which utf8() reports.
    a.entries.back().flags = 0x800;
    a.entries.back().versionMadeBy = 0x0014;  // MS-DOS: no Unix mode
    a.end.comment = "archive comment";
    return a;
}

// These are checked at compile time: a copy would leave two objects owning one handle, and a move
// that could throw would make containers such as std::vector unable to relocate the object without
// risk of losing it.
static_assert(!std::is_copy_constructible_v<pyx::Archive>, "Archive owns its archive");
static_assert(std::is_nothrow_move_constructible_v<pyx::Archive>, "Archive moves");
static_assert(!std::is_copy_constructible_v<pyx::Reader>, "a reader is one open entry");
static_assert(std::is_nothrow_move_constructible_v<pyx::Reader>, "Reader moves");
static_assert(std::is_base_of_v<std::system_error, pyx::Error>, "Error is a system_error");
static_assert(std::is_same_v<std::iterator_traits<pyx::Archive::iterator>::iterator_category,
                             std::input_iterator_tag>,
              "the archive is an input range");

TEST(Wrapper, OpenFailureGivesItsCodeOrThrowsIt) {
    // The open_ functions report through the error code and return an empty Archive, while the
    // constructor throws; both routes must yield the same code.
    std::error_code ec;
    pyx::Archive zip = pyx::Archive::open_path("/nonexistent/archive.zip", ec);
    EXPECT_EQ(ec, pyx::errc::open_failed);
    EXPECT_FALSE(zip);
    try {
        pyx::Archive thrown("/nonexistent/archive.zip");
        FAIL() << "no exception";
    } catch (const pyx::Error &error) {
        EXPECT_EQ(error.code(), pyx::errc::open_failed);
        EXPECT_EQ(error.value(), PYX_E_OPEN_FAILED);
        // Error categories compare by address, so the exception has to refer to the one object
        // that category() returns, not to an equal-looking second one.
        EXPECT_EQ(&error.code().category(), &pyx::category());
        EXPECT_STREQ(error.what(), pyx_strerror(PYX_E_OPEN_FAILED));
    }
    // The same error code is used again, so this open must replace the open_failed left in it.
    const pyxtest::TempFile notZip("plain text, no archive");
    pyx::Archive::open_path(notZip.path(), ec);
    EXPECT_EQ(ec, pyx::errc::not_zip);
}

TEST(Wrapper, TheCategoryNamesEveryCodeInTheLibrarysWords) {
    EXPECT_STREQ(pyx::category().name(), "pyx");
    // The loop relies on the codes being consecutive integers between these two bounds. A code
    // added outside them is not compared until the bound is moved.
    for (int code = PYX_E_TRAILING_DATA; code <= PYX_E_INVALID_ARGUMENT; ++code) {
        const std::error_code ec(code, pyx::category());
        EXPECT_EQ(ec.message(), pyx_strerror(code)) << code;
    }
    const std::error_code crc = pyx::make_error_code(pyx::errc::crc_mismatch);
    EXPECT_EQ(crc.value(), PYX_E_CRC_MISMATCH);
    EXPECT_EQ(crc, pyx::errc::crc_mismatch);  // the enum converts implicitly
    // Equality of error codes takes both number and category, so the same number in the generic
    // category is a different error.
    EXPECT_NE(crc, std::error_code(PYX_E_CRC_MISMATCH, std::generic_category()));
    EXPECT_EQ(pyx::Error(PYX_E_OVERLAP).code(), pyx::errc::overlap);
}

TEST(Wrapper, TheRangeYieldsEveryEntryWithItsRecord) {
    const ArchiveFile file(threeEntries());
    const pyx::Archive zip(file.path());
    EXPECT_EQ(zip.size(), 3u);
    EXPECT_EQ(zip.comment(), "archive comment");
    EXPECT_FALSE(zip.zip64());

    // The entries are copied out and examined after the loop, so a copy must stay usable once the
    // iterator has moved on.
    std::vector<pyx::Entry> seen;
    for (const pyx::Entry &entry : zip) {
        seen.push_back(entry);
    }
    ASSERT_EQ(seen.size(), 3u);
    const pyx::Entry &readme = seen[0];
    EXPECT_EQ(readme.index(), 0u);
    EXPECT_EQ(readme.name(), "README.txt");
    EXPECT_EQ(readme.name_utf8(), "README.txt");
    EXPECT_EQ(readme.comment(), "the entry comment");
    EXPECT_EQ(readme.extra(), std::string("\x55\x54\x05\x00\x01\x00\xF1\x53\x65", 9));
    EXPECT_EQ(readme.method(), 8u);
    EXPECT_STREQ(readme.method_name(), "Deflate");
    EXPECT_EQ(readme.uncompressed_size(), 8u);
    // The expected size comes from deflating the same text again, so the test does not depend on
    // how tightly the compressor packs it.
    EXPECT_EQ(readme.compressed_size(), pyxtest::deflateRaw("read me\n").size());
    EXPECT_EQ(readme.crc32(), pyxtest::crc32Of("read me\n"));
    EXPECT_EQ(readme.local_header_offset(), 0u);
    EXPECT_EQ(readme.unix_mode(), 0100644u);
    EXPECT_FALSE(readme.is_directory());
    EXPECT_FALSE(readme.is_symlink());
    EXPECT_FALSE(readme.utf8());
    // The extended timestamp is UTC; the DOS fields (2025-04-14 13:17:30) are
    // a wall-clock time of no zone, given as if UTC.
    EXPECT_TRUE(readme.time_is_utc());
    // The last four bytes of the extra field, 00 F1 53 65, read with the low byte first are
    // 0x6553F100, which is 1,700,000,000.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(readme.modified()), 1700000000);
    EXPECT_FALSE(seen[1].time_is_utc());
    // Midnight UTC of 2025-04-14 is 1,744,588,800; adding 13:17:30, or 47,850 seconds, gives this
    // number.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(seen[1].modified()), 1744636650);

    EXPECT_TRUE(seen[1].is_directory());
    EXPECT_EQ(seen[1].unix_mode(), 0040755u);
    EXPECT_EQ(seen[2].name(), "na\xC3\xAFve.bin");
    EXPECT_TRUE(seen[2].utf8());
    // The high byte of versionMadeBy is 0 for this entry, so its attributes are not taken as a
    // Unix mode and the result is 0.
    EXPECT_EQ(seen[2].unix_mode(), 0u);

    // Iterators: every one past the end equals end(); a second walk starts afresh.
    pyx::Archive::iterator it = zip.begin();
    // Post-increment has to hand back an iterator still at entry 0 while the original goes on to
    // entry 1; the next two lines tell them apart.
    pyx::Archive::iterator old = it++;
    EXPECT_EQ(old->name(), "README.txt");
    EXPECT_EQ((*it).name(), "dir/");
    ++it;
    ++it;
    EXPECT_EQ(it, zip.end());
    std::size_t again = 0;
    for (const pyx::Entry &entry : zip) {
        // The counter advances only when the index equals the number of matches so far. Indices 0,
        // 1, 2 give 3, whereas 0, 2, 1 would give just 2.
        again += entry.index() == again ? 1 : 0;
    }
    EXPECT_EQ(again, 3u);
    EXPECT_EQ(zip[2].name(), seen[2].name());
    EXPECT_THROW(zip[3], pyx::Error);
}

TEST(Wrapper, NamesAreBytesOfAnyLengthAndComeAsUtf8) {
    pyxtest::Archive a;
    const std::string longName = std::string(300, 'n') + ".txt";  // past pyx.h's 255
    a.entries.push_back(pyxtest::entry(longName, "long\n"));
    // The explicit length of 9 keeps the zero byte and what follows it; without it the name would
    // end at "zero".
    a.entries.push_back(pyxtest::entry(std::string("zero\0byte", 9), "zero\n"));
    a.entries.push_back(pyxtest::entry("caf\x82.txt", "cp437\n"));  // no UTF-8 flag: CP437
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    EXPECT_EQ(zip[0].name(), longName);
    EXPECT_EQ(zip[1].name(), std::string_view("zero\0byte", 9));
    EXPECT_EQ(zip[2].name(), "caf\x82.txt");
    // Byte 0x82 is e-acute in CP437, which in UTF-8 is the two bytes C3 A9. name() above still
    // gives the stored byte unconverted.
    EXPECT_EQ(zip[2].name_utf8(), "caf\xC3\xA9.txt");
    ASSERT_TRUE(zip.find(longName));
    EXPECT_EQ(zip.read(*zip.find(longName)), "long\n");
    ASSERT_TRUE(zip.find(std::string_view("zero\0byte", 9)));
    EXPECT_EQ(zip.find(std::string_view("zero\0byte", 9))->index(), 1u);
    // A lookup that stopped at the zero byte would wrongly match entry 1 here.
    EXPECT_FALSE(zip.find("zero"));
}

TEST(Wrapper, EmptyArchiveHasNoEntries) {
    // The braces matter: with empty parentheses this line would declare a function named file
    // instead of an object.
    const ArchiveFile file(pyxtest::Archive{});
    const pyx::Archive zip(file.path());
    EXPECT_EQ(zip.size(), 0u);
    EXPECT_TRUE(zip.empty());
    EXPECT_EQ(zip.begin(), zip.end());
    EXPECT_EQ(zip.comment(), "");
}

// The whole directory is checked at open: a damaged header refuses the
// archive before any walk, so a walk never fails half way.
TEST(Wrapper, DamagedDirectoryIsRefusedAtOpen) {
    pyxtest::Archive a = threeEntries();
    // The proper signature is 0x02014B50. The damage is in the second header, so an open that
    // looked only at the first would miss it.
    a.entries[1].central.signature = 0x02014B51;
    const ArchiveFile file(a);
    std::error_code ec;
    pyx::Archive::open_path(file.path(), ec);
    EXPECT_EQ(ec, pyx::errc::bad_central_header);
}

TEST(Wrapper, FindByExactAndByFoldedCase) {
    const ArchiveFile file(threeEntries());
    const pyx::Archive zip(file.path());
    EXPECT_FALSE(zip.find("readme.TXT"));
    const std::optional<pyx::Entry> folded = zip.find("readme.TXT", pyx::Case::Fold);
    ASSERT_TRUE(folded);
    // The entry found carries the name as stored, not the spelling that was asked for.
    EXPECT_EQ(folded->name(), "README.txt");
    EXPECT_EQ(zip.read(*folded), "read me\n");
    ASSERT_TRUE(zip.find("README.txt"));
    EXPECT_EQ(zip.find("README.txt")->index(), 0u);
    EXPECT_FALSE(zip.find("missing", pyx::Case::Fold));
    std::error_code ec;
    // An empty result alone could mean absent or failed; the error code is what separates the two.
    EXPECT_FALSE(zip.find("missing", pyx::Case::Exact, ec));
    EXPECT_FALSE(ec);  // not found is no error
}

TEST(Wrapper, ReadGivesTheBytesOrThrowsOnCrcMismatch) {
    pyxtest::Archive a = threeEntries();
    // Both headers get the same wrong value, so they agree with each other and the fault can only
    // come from checksumming the data itself.
    a.entries[2].central.crc = 0xDEADBEEF;
    a.entries[2].local.crc = 0xDEADBEEF;
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    // Entry 0 still reads whole, so damage in one entry does not spoil the others.
    EXPECT_EQ(zip.read(0), "read me\n");
    try {
        zip.read(2);
        FAIL() << "no exception";
    } catch (const pyx::Error &error) {
        EXPECT_EQ(error.code(), pyx::errc::crc_mismatch);
    }
}

TEST(Wrapper, ReaderStreamsSeeksAndReportsTheVerdictFromClose) {
    pyxtest::Archive a;
    const std::string text = pyxtest::sampleText(50000);
    a.entries.push_back(pyxtest::entry("big.txt", text, 8));
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    pyx::Reader reader = zip.open(0);
    EXPECT_TRUE(reader);
    std::string got;
    char buffer[1000];
    // A return of 0 ends the loop at the end of the entry; a failure would throw from this
    // overload instead. The text is 50 times the buffer, so it takes many reads to collect.
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) {
        got.append(buffer, n);
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(reader.tell(), 50000u);
    // This goes backwards after the end was reached. From 49,990 only 10 of the 50,000 bytes
    // remain, so the next read is cut to 10 although 1,000 are asked for.
    reader.seek(49990);
    EXPECT_EQ(reader.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), text.substr(49990));
    reader.close();
    EXPECT_FALSE(reader);
    std::error_code ec;
    // A closed reader must answer with an error code, not touch what it has released.
    reader.read(buffer, 1, ec);
    EXPECT_EQ(ec, pyx::errc::invalid_argument);
}

TEST(Wrapper, ReaderGivesDamageAsCodeOrThrows) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("bad.txt", "content", 8));
    // The low three bits of the first 0xFF mark a final block of type 3, which Deflate reserves,
    // so decoding fails before it yields a byte.
    a.entries.back().data = std::string("\xff\xff\xff", 3);
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    pyx::Reader reader = zip.open(0);
    char buffer[64];
    std::error_code ec;
    EXPECT_EQ(reader.read(buffer, sizeof buffer, ec), 0u);
    EXPECT_EQ(ec, pyx::errc::damaged);
    EXPECT_THROW(reader.read(buffer, sizeof buffer), pyx::Error);  // the fault is sticky
    // Closing reports the fault the reads met, so a caller that looks only at the verdict from
    // close still learns of it.
    reader.close(ec);
    EXPECT_EQ(ec, pyx::errc::damaged);
}

TEST(Wrapper, UnsupportedMethodIsRefusedWhenOpenedButReadsRaw) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("x.ppmd", "not really PPMd", 98));
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    std::error_code ec;
    const pyx::Reader refused = zip.open(0, ec);
    EXPECT_EQ(ec, pyx::errc::unsupported_method);
    EXPECT_FALSE(refused);
    EXPECT_STREQ(zip[0].method_name(), "PPMd");
    pyx::Reader raw = zip.open(0, PYX_READER_RAW);
    char buffer[64];
    // The read runs while the arguments are evaluated, before the string is constructed, so the
    // string copies bytes already in the buffer.
    EXPECT_EQ(std::string(buffer, raw.read(buffer, sizeof buffer)), "not really PPMd");
    // The same through the C flags.
    pyx::Reader flagged = zip.open(0, PYX_READER_RAW, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(std::string(buffer, flagged.read(buffer, sizeof buffer)), "not really PPMd");
}

// Readers are independent: several open at once on one archive, and each
// keeps the archive alive after its Archive object closed.
TEST(Wrapper, ReadersAreIndependentAndOutliveTheirArchive) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    pyx::Reader first = zip.open(0);
    pyx::Reader second = zip.open(2);
    char buffer[16];
    // The later reader is used first and must not move the position of the other, which reads its
    // entry from the start below.
    EXPECT_EQ(second.read(buffer, sizeof buffer), 3u);
    zip.close();
    EXPECT_FALSE(zip);
    EXPECT_EQ(std::string(buffer, first.read(buffer, sizeof buffer)), "read me\n");
    EXPECT_EQ(first.read(buffer, sizeof buffer), 0u);
    first.close();
    second.close();
}

TEST(Wrapper, MovesTransferOwnership) {
    const ArchiveFile file(threeEntries());
    pyx::Archive zip(file.path());
    pyx::Reader reader = zip.open(0);

    pyx::Archive moved(std::move(zip));
    EXPECT_FALSE(zip);  // NOLINT(bugprone-use-after-move): a moved-from Archive owns nothing
    EXPECT_EQ(zip.get(), nullptr);
    EXPECT_EQ(zip.size(), 0u);
    ASSERT_TRUE(moved);
    // The reader was opened before its Archive was moved, and it must go on working after both
    // moves.
    pyx::Reader taken(std::move(reader));
    EXPECT_FALSE(reader);  // NOLINT(bugprone-use-after-move)
    char buffer[64];
    EXPECT_EQ(taken.read(buffer, sizeof buffer), 8u);
    taken.close();

    pyx::Archive assigned;
    EXPECT_FALSE(assigned);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 3u);
}

// ---- Sources ----------------------------------------------------------------------

std::string threeEntryBytes() { return pyxtest::build(threeEntries()).bytes; }

// A failed ASSERT leaves only this helper, not the calling test. It stops here so that nothing is
// read from an archive that did not open.
void expectThreeEntries(const pyx::Archive &zip) {
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip.size(), 3u);
    EXPECT_EQ(zip.read(0), "read me\n");
    EXPECT_EQ(zip.read(2), std::string("\0\1\2", 3));
}

TEST(WrapperSource, Path) {
    const pyxtest::TempFile file(threeEntryBytes());
    expectThreeEntries(pyx::Archive(file.path()));
}

TEST(WrapperSource, DescriptorStaysTheCallersUnlessHandedOver) {
    const pyxtest::TempFile file(threeEntryBytes());
    // With O_CLOEXEC set, F_GETFD returns FD_CLOEXEC while the descriptor is open and -1 once it
    // is closed, which the checks below use to tell who closed it.
    const int fd = ::open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const pyx::Archive zip = pyx::Archive::from_fd(fd);
        expectThreeEntries(zip);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    {
        // From here the archive owns the descriptor and closes it at the end of the block, so the
        // test must not close it again.
        const pyx::Archive zip = pyx::Archive::from_fd(fd, PYX_OPEN_CLOSE_FD);
        expectThreeEntries(zip);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the archive
}

TEST(WrapperSource, Memory) {
    const std::string bytes = threeEntryBytes();
    expectThreeEntries(pyx::Archive::from_memory(bytes.data(), bytes.size()));
    std::error_code ec;
    pyx::Archive::open_memory(bytes.data(), 10, ec);
    EXPECT_EQ(ec, pyx::errc::cut_short);  // a local header, then nothing
    // Starting one byte late drops the "P" of the signature, so the same length is now no archive
    // at all instead of a cut one.
    pyx::Archive::open_memory(bytes.data() + 1, 10, ec);
    EXPECT_EQ(ec, pyx::errc::not_zip);
}

TEST(WrapperSource, CallbackAndItsFailures) {
    const std::string bytes = threeEntryBytes();
    std::atomic<int> calls{0};
    // The callback returns the number of bytes copied, 0 at or past the end, and a negative value
    // for failure. It holds bytes and calls by reference, so both must outlive the archive that
    // uses it.
    const auto readAt = [&](std::uint64_t offset, void *buffer, std::size_t size) -> std::int64_t {
        ++calls;
        if (offset >= bytes.size()) {
            return 0;
        }
        // The check above guarantees offset is below the size, so the subtraction cannot wrap
        // round.
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    expectThreeEntries(pyx::Archive::from_source(readAt, bytes.size()));
    EXPECT_GT(calls.load(), 0);

    std::error_code ec;
    pyx::Archive::open_source([](std::uint64_t, void *, std::size_t) -> std::int64_t { return -1; },
                              bytes.size(), ec);
    EXPECT_EQ(ec, pyx::errc::read_failed);
    // An exception in the callback must not cross the C library: a failed read.
    pyx::Archive::open_source(
        [](std::uint64_t, void *, std::size_t) -> std::int64_t { throw std::runtime_error("x"); },
        bytes.size(), ec);
    EXPECT_EQ(ec, pyx::errc::read_failed);
}

TEST(WrapperSource, Zip64ValuesComeThrough) {
    pyxtest::Zip64Archive a;
    a.entries.push_back(pyxtest::allZip64(pyxtest::zip64Entry("big.bin", "sixty-four\n")));
    a.zip64End = true;
    const std::string bytes = pyxtest::buildZip64(a).bytes;
    const pyx::Archive zip = pyx::Archive::from_memory(bytes.data(), bytes.size());
    EXPECT_TRUE(zip.zip64());
    EXPECT_EQ(zip[0].uncompressed_size(), 11u);
    EXPECT_EQ(zip.read(0), "sixty-four\n");
}

// ---- Threads ----------------------------------------------------------------------

// Many threads read one archive at once, each with readers of its own (run
// under ThreadSanitizer by the tsan preset).
TEST(WrapperThreads, ReadersOnSeveralThreadsShareOneArchive) {
    pyxtest::Archive a;
    std::vector<std::string> contents;
    for (int i = 0; i < 16; ++i) {
        // Lengths run from 20,000 to 35,000, so a read that returned another entry's content shows
        // in the length alone.
        contents.push_back(pyxtest::sampleText(20000 + 1000 * i, static_cast<uint32_t>(i + 1)));
        a.entries.push_back(pyxtest::entry("e" + std::to_string(i), contents.back(), 8));
    }
    const ArchiveFile file(a);
    const pyx::Archive zip(file.path());
    // The threads only count their failures here; the total is checked once, after they have all
    // been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and lives until after the joins.
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 4; ++round) {
                for (std::size_t i = 0; i < contents.size(); ++i) {
                    // Threads start at entries 0, 5, 10 and 15 and wrap round, as in (1 + 15) % 16
                    // = 0, so they work on different entries while each round still covers all 16.
                    const std::size_t k = (i + static_cast<std::size_t>(t) * 5) % contents.size();
                    const std::optional<pyx::Entry> e =
                        zip.find("E" + std::to_string(k), pyx::Case::Fold);
                    // The test for a missing entry must come first, since dereferencing an empty
                    // optional is undefined. A read that throws is not counted: an exception
                    // leaving a thread's function ends the whole program.
                    if (!e || zip.read(*e) != contents[k]) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// ---- The README ---------------------------------------------------------------------

TEST(Wrapper, TheReadmeExampleRuns) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("docs/guide.txt", "the guide\n", 8));
    const ArchiveFile file(a);
    // Capture has to start before the example prints and end before the checks, so that their own
    // failure messages are not swallowed.
    testing::internal::CaptureStdout();
    const int status = readmeExample(file.path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("docs/guide.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("the guide\n"), std::string::npos) << out;
}

}  // namespace
