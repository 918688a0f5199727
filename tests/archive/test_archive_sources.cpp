/* test_archive_sources.cpp -- the byte sources of the archive interface
 * (pyx_archive.h): a path, a descriptor, memory and a caller's callbacks open
 * the same archive; what is not a regular file, bad arguments and failing
 * sources. */
#include "archive_api.h"

namespace {

using namespace apitest;

// Every row's open gets both the file and the callbacks, though it uses just one of them, so that
// one test body can run all kinds of source. It returns the library's result and leaves the
// archive in the last argument.
struct SourceRow {
    const char *name;
    std::function<int(const TempFile &, Callbacks *, pyx_archive **)> open;
};

class Sources : public testing::TestWithParam<SourceRow> {};

// The file and the callbacks are filled with the same bytes, so the expected entries do not depend
// on the kind of source.
TEST_P(Sources, EachKindOpensTheSameArchive) {
    const std::string bytes = sampleArchive();
    TempFile file(bytes);
    Callbacks callbacks{bytes};
    pyx_archive *raw = nullptr;
    // ASSERT rather than EXPECT: a failed open ends the test here, before the handle is used.
    ASSERT_EQ(GetParam().open(file, &callbacks, &raw), PYX_OK);
    ArchivePtr archive(raw);
    EXPECT_EQ(pyx_entry_count(archive.get()), 2u);
    const ReadResult a = readEntry(archive.get(), 0);
    EXPECT_EQ(a.data, kText);
    EXPECT_EQ(a.last, 0);
    // A raw reader gives the stored compressed bytes, hence the comparison with a deflate stream
    // and not with "bee".
    const ReadResult b = readEntry(archive.get(), 1, PYX_READER_RAW);
    EXPECT_EQ(b.data, deflateRaw("bee"));
    // 9 is no index in an archive of two entries, so a lookup that reported success without
    // writing the index would fail the check below.
    uint64_t index = 9;
    EXPECT_EQ(pyx_locate(archive.get(), "b.txt", 5, 0, &index), PYX_OK);
    EXPECT_EQ(index, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Sources,
    testing::Values(SourceRow{"Path",
                              [](const TempFile &f, Callbacks *, pyx_archive **out) {
                                  return pyx_open_path(f.path(), 0, out);
                              }},
                    SourceRow{"Descriptor",
                              [](const TempFile &f, Callbacks *, pyx_archive **out) {
                                  // The descriptor's number is kept nowhere else, so the archive
                                  // has to close it. If open fails, its -1 is refused as an
                                  // invalid argument and the test's ASSERT stops there.
                                  return pyx_open_fd(open(f.path(), O_RDONLY | O_CLOEXEC),
                                                     PYX_OPEN_CLOSE_FD, out);
                              }},
                    SourceRow{"Memory",
                              [](const TempFile &, Callbacks *c, pyx_archive **out) {
                                  return pyx_open_memory(c->bytes.data(), c->bytes.size(), 0, out);
                              }},
                    SourceRow{"Callbacks",
                              [](const TempFile &, Callbacks *c, pyx_archive **out) {
                                  // This struct ends with the lambda, while the archive is read
                                  // later. The Callbacks behind it is declared in the test body
                                  // before the ArchivePtr, so it outlives the archive.
                                  const pyx_source source = sourceOf(c);
                                  return pyx_open_source(&source, 0, out);
                              }}),
    [](const testing::TestParamInfo<SourceRow> &info) { return std::string(info.param.name); });

/* What is not a regular file is refused at once: a FIFO with no writer
 * would block an open or read for ever. */
struct NotRegularRow {
    const char *name;
    // A row that creates something must put it directly under dir, or the test's cleanup will
    // neither unlink it nor be able to remove dir.
    std::function<std::string(const std::string &dir)> make; /* returns the path */
};

class NotRegular : public testing::TestWithParam<NotRegularRow> {};

TEST_P(NotRegular, IsRefusedWithoutWaiting) {
    char pattern[] = "/tmp/pyx-archive-XXXXXX";
    // mkdtemp writes the final name over the X's, so pattern must be a writable array and is
    // copied to dir only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = GetParam().make(dir);
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_path(path.c_str(), 0, &archive), PYX_E_NOT_REGULAR_FILE);
    EXPECT_EQ(archive, nullptr);
    // O_NONBLOCK lets the test itself open the FIFO for reading with no writer; without it this
    // open would wait for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pyx_open_fd(fd, 0, &archive), PYX_E_NOT_REGULAR_FILE);
    close(fd);
    // The slash matters: "<dir>/fifo" matches and is unlinked, while the Directory row's path is
    // dir itself and /dev/null lies elsewhere, so both are left alone.
    if (path.compare(0, dir.size() + 1, dir + "/") == 0) {
        unlink(path.c_str()); /* only what the row made in its own directory */
    }
    // rmdir removes only an empty directory, so the FIFO has to go first. For the Directory row
    // this removes the tested path itself.
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotRegular,
    testing::Values(NotRegularRow{"Fifo",
                                  [](const std::string &dir) {
                                      const std::string path = dir + "/fifo";
                                      // EXPECT, because ASSERT returns without a value and cannot
                                      // be used in a lambda that returns a string.
                                      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
                                      return path;
                                  }},
                    NotRegularRow{"Directory", [](const std::string &dir) { return dir; }},
                    NotRegularRow{"Device",
                                  [](const std::string &) { return std::string("/dev/null"); }}),
    [](const testing::TestParamInfo<NotRegularRow> &info) { return std::string(info.param.name); });

// F_GETFD changes nothing and fails with EBADF when the number is not an open descriptor; any
// other failure still counts as open.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The rows cross the flag with a good and a bad file: with PYX_OPEN_CLOSE_FD the descriptor is
// closed even when the open fails, and without it the caller keeps it in both cases.
TEST(SourcesDescriptor, IsClosedOnlyWhenAsked) {
    TempFile file(sampleArchive());
    TempFile notZip("not an archive at all, and long enough to be searched");
    const struct {
        const char *path;
        uint32_t flags;
        int result;
        bool stillOpen;
    } rows[] = {
        {file.path(), 0, PYX_OK, true},
        {file.path(), PYX_OPEN_CLOSE_FD, PYX_OK, false},
        {notZip.path(), 0, PYX_E_NOT_ZIP, true},
        {notZip.path(), PYX_OPEN_CLOSE_FD, PYX_E_NOT_ZIP, false},
    };
    for (const auto &row : rows) {
        const int fd = open(row.path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        pyx_archive *archive = nullptr;
        EXPECT_EQ(pyx_open_fd(fd, row.flags, &archive), row.result);
        pyx_close(archive);
        // Checked before anything else is opened, since the system may give a closed descriptor's
        // number to the next open.
        EXPECT_EQ(fdIsOpen(fd), row.stillOpen) << row.path << " flags " << row.flags;
        // Closing again what the library has closed could hit an unrelated descriptor that reused
        // the number.
        if (row.stillOpen) {
            close(fd);
        }
    }
}

TEST(SourcesDescriptor, ReadsWithoutMovingThePosition) {
    TempFile file(sampleArchive());
    const int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A start other than 0 shows both halves: reads that relied on the shared position would begin
    // at the wrong byte, and reads that moved it would not leave it at 7.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_fd(fd, 0, &raw), PYX_OK);
    ArchivePtr archive(raw);
    EXPECT_EQ(readEntry(archive.get(), 0).data, kText);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    // Opened without PYX_OPEN_CLOSE_FD, the archive only borrows fd, so it is released before the
    // descriptor is closed.
    archive.reset();
    close(fd);
}

/* Arguments are checked before anything is opened or read. */
TEST(SourcesArguments, AreRefusedBeforeAnyWork) {
    const std::string bytes = sampleArchive();
    TempFile file(bytes);
    Callbacks c{bytes};
    const pyx_source source = sourceOf(&c);
    // A copy that differs only in read_at, so its close is still counted in c.
    pyx_source noRead = source;
    noRead.read_at = nullptr;
    pyx_archive *archive = nullptr;
    const struct {
        const char *name;
        std::function<int()> call;
    } rows[] = {
        {"PathNull", [&] { return pyx_open_path(nullptr, 0, &archive); }},
        {"PathNoOut", [&] { return pyx_open_path(file.path(), 0, nullptr); }},
        {"PathCloseFd", [&] { return pyx_open_path(file.path(), PYX_OPEN_CLOSE_FD, &archive); }},
        {"PathUnknownFlag", [&] { return pyx_open_path(file.path(), 1u << 3, &archive); }},
        {"FdNegative", [&] { return pyx_open_fd(-1, 0, &archive); }},
        {"MemoryNullWithSize", [&] { return pyx_open_memory(nullptr, 10, 0, &archive); }},
        {"MemoryUnknownFlag",
         [&] { return pyx_open_memory(bytes.data(), bytes.size(), 1u << 30, &archive); }},
        {"SourceNull", [&] { return pyx_open_source(nullptr, 0, &archive); }},
        {"SourceWithoutReadAt", [&] { return pyx_open_source(&noRead, 0, &archive); }},
    };
    for (const auto &row : rows) {
        // The rows share this variable through their captures; clearing it keeps one row's result
        // from showing up in the next.
        archive = nullptr;
        EXPECT_EQ(row.call(), PYX_E_INVALID_ARGUMENT) << row.name;
        EXPECT_EQ(archive, nullptr) << row.name;
    }
    // The intact source is never opened here, so the single close can only come from noRead.
    EXPECT_EQ(c.closes, 1); /* the source without read_at was still closed */
    MemoryArchive opened = openBytes(bytes);
    ASSERT_TRUE(opened);
    pyx_reader *reader = nullptr;
    // The sample has entries 0 and 1, so 2 is the first index out of range. The next call has a
    // valid index and is refused for its flag alone.
    EXPECT_EQ(pyx_reader_open(opened.get(), 2, 0, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(pyx_reader_open(opened.get(), 0, 1u << 5, &reader), PYX_E_INVALID_ARGUMENT);
    EXPECT_EQ(reader, nullptr);
}

TEST(SourcesPath, MissingFileIsOpenFailed) {
    pyx_archive *archive = nullptr;
    EXPECT_EQ(pyx_open_path("/nonexistent/pyx/archive.zip", 0, &archive), PYX_E_OPEN_FAILED);
    // errno is part of the result for a failed open; a call placed between the open and this check
    // could overwrite it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(archive, nullptr);
}

TEST(SourcesCallbacks, CloseIsCalledOnceOnSuccessAndOnFailure) {
    Callbacks good{sampleArchive()};
    const pyx_source goodSource = sourceOf(&good);
    pyx_archive *archive = nullptr;
    ASSERT_EQ(pyx_open_source(&goodSource, 0, &archive), PYX_OK);
    EXPECT_EQ(good.closes, 0);
    pyx_close(archive);
    EXPECT_EQ(good.closes, 1);

    Callbacks failing{sampleArchive()};
    // Set before the open, so that opening itself meets the failed read.
    failing.failAfter = 0;
    const pyx_source failingSource = sourceOf(&failing);
    // archive still holds the handle closed above, so the null check that follows passes only if a
    // failed open overwrites it.
    EXPECT_EQ(pyx_open_source(&failingSource, 0, &archive), PYX_E_READ_FAILED);
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(failing.closes, 1);
}

TEST(SourcesCallbacks, FailedReadOfEntryDataIsReadFailed) {
    Callbacks c{sampleArchive()};
    const pyx_source source = sourceOf(&c);
    pyx_archive *raw = nullptr;
    ASSERT_EQ(pyx_open_source(&source, 0, &raw), PYX_OK);
    ArchivePtr archive(raw);
    // Declared after the archive, so the reader is destroyed first.
    ReaderPtr reader = openReader(archive.get(), 0);
    ASSERT_TRUE(reader);
    // Set only now, so that the archive and the reader open normally and the failure falls on the
    // entry's data.
    c.failAfter = 0;
    char buffer[64];
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), PYX_E_READ_FAILED);
    EXPECT_EQ(pyx_read(reader.get(), buffer, sizeof buffer), PYX_E_READ_FAILED); /* sticky */
}

}  // namespace
