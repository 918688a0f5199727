// test_classic_open.cpp -- pyxOpen on paths that are no regular file: a FIFO
// nobody writes, a directory, a device.  Each gives the null handle of an
// unreadable path at once; the test's timeout turns a wait into a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pyx.h"
#include "support/fixture.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

// A FIFO in a directory of its own, removed afterwards.
class Fifo {
   public:
    Fifo() {
        char pattern[] = "/tmp/pyx-fifo-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made != nullptr) {
            dir_ = made;
            path_ = dir_ + "/archive.zip";
            if (mkfifo(path_.c_str(), 0600) != 0) {
                path_.clear();
            }
        }
    }
    ~Fifo() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;
    const std::string &path() const { return path_; }

   private:
    std::string dir_;
    std::string path_;
};

struct NotRegularRow {
    const char *name;
    std::string (*path)(const Fifo &);
};

class OpenNotRegular : public testing::TestWithParam<NotRegularRow> {};

TEST_P(OpenNotRegular, GivesNullWithoutWaiting) {
    const Fifo fifo;
    ASSERT_FALSE(fifo.path().empty()) << "no FIFO could be made";
    const std::string path = GetParam().path(fifo);
    pyxArchive archive = pyxOpen(path.c_str());
    EXPECT_EQ(archive, nullptr);
    if (archive != nullptr) {
        pyxClose(archive);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenNotRegular,
    testing::Values(NotRegularRow{"FifoWithoutWriter", [](const Fifo &f) { return f.path(); }},
                    NotRegularRow{"Directory", [](const Fifo &) { return std::string("/tmp"); }},
                    NotRegularRow{"CharacterDevice",
                                  [](const Fifo &) { return std::string("/dev/null"); }}),
    [](const testing::TestParamInfo<NotRegularRow> &info) { return std::string(info.param.name); });

// A FIFO with a writer holding a whole archive is still no regular file:
// refused before a byte is read, the writer left as it was.
TEST(OpenNotRegular, FifoWithAWriterIsRefusedToo) {
    const Fifo fifo;
    ASSERT_FALSE(fifo.path().empty());
    const int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    pyxtest::Archive archive;
    archive.entries = {pyxtest::entry("a.txt", "alpha")};
    const std::string zip = pyxtest::build(archive).bytes;
    ASSERT_EQ(write(writer, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
    EXPECT_EQ(pyxOpen(fifo.path().c_str()), nullptr);
    ::close(writer);
    ::close(reader);
}

TEST(OpenNotRegular, ARegularArchiveStillOpens) {
    pyxtest::Archive archive;
    archive.entries = {pyxtest::entry("a.txt", "alpha")};
    const pyxtest::TempFile file(pyxtest::build(archive).bytes);
    pyxArchive handle = pyxOpen(file.path());
    ASSERT_NE(handle, nullptr);
    pyxArchiveInfo info;
    EXPECT_EQ(pyxGetGlobalInfo(handle, &info), PYX_RESULT_OK);
    EXPECT_EQ(info.entryCount, 1u);
    EXPECT_EQ(pyxClose(handle), PYX_RESULT_OK);
}

}  // namespace
