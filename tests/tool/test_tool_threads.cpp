// test_tool_threads.cpp -- the pyx tool: pyx test and extract on threads (-j):
// the same output and the same files whatever the number of threads.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Threads (-j) -------------------------------------------------------------------------------

// What extraction left under root, hidden files included: each path with its
// type, mode and content, and the time of every file.  (Directories made only
// because a file needs them get the time they were made, which differs from
// run to run.)
std::vector<std::string> snapshot(const fs::path &root) {
    std::vector<std::string> found;
    for (const std::string &relative : tree(root)) {
        struct stat st;
        if (lstat((root / relative).c_str(), &st) != 0) {
            found.push_back(relative + " vanished");
            continue;
        }
        std::ostringstream line;
        line << relative << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISREG(st.st_mode)) {
            line << " time " << st.st_mtime << " crc " << pyxtest::crc32Of(slurp(root / relative));
        }
        found.push_back(line.str());
    }
    return found;
}

class ToolJobs : public Tool {
   protected:
    // Three hundred entries with a bit of everything that makes the order of
    // the walk matter: files big and small, stored and deflated; damaged,
    // unsupported and refused entries; the same name three times; names that
    // stand both as a file and as a directory; names that differ only in
    // case; directory entries after their files, with modes and times.
    static pyxtest::Archive crowd() {
        pyxtest::Archive a;
        for (uint32_t i = 0; i < 300; ++i) {
            const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
            std::string content =
                i % 25 == 0 ? pyxtest::randomBytes(60000, i) + pyxtest::sampleText(60000, i)
                            : pyxtest::sampleText(i * 37, i);
            a.entries.push_back(file(name, std::move(content), i % 3 == 0 ? 0 : 8));
            pyxtest::Entry &e = a.entries.back();
            e.dosDateTime = 0x5A8E6A00 + i % 30;  // 2025-04-14 13:16, a second step of its own
            e.externalAttributes =
                (0100600u | (i % 2 == 0 ? 0044u : 0u) | (i % 5 == 0 ? 0111u : 0u)) << 16;
            switch (i) {
                case 20:
                    e.central.crc = e.local.crc = 0x12345678;
                    break;
                case 44:
                    e.data = std::string("\xff\xff\xff\xff", 4) + std::string(100, 'z');
                    break;
                case 70:
                    e.central.uncompressedSize = e.local.uncompressedSize = i * 37 + 1;
                    break;
                case 95:
                    e.method = 98;  // PPMd: named, not decoded
                    break;
                case 120:
                    e.flags = 0x41;  // PKWARE strong encryption: named, not read
                    break;
                case 130:
                    e.local.method = e.method == 0 ? 8 : 0;
                    break;
                default:
                    break;
            }
            switch (i) {
                case 10:
                    a.entries.push_back(file("dup.txt", pyxtest::randomBytes(150000, 7)));
                    a.entries.push_back(file("dup.txt", "second\n", 0));
                    break;
                case 30:
                    a.entries.push_back(file("../evil.txt", "escape\n"));
                    a.entries.push_back(file("clash", pyxtest::sampleText(150000, 3)));
                    a.entries.push_back(file("clash/inner.txt", "under a file\n"));
                    break;
                case 40:
                    a.entries.push_back(file("held/deep/x.txt", pyxtest::sampleText(150000, 4)));
                    a.entries.push_back(file("held/deep", "where a directory stands\n"));
                    a.entries.push_back(file("Case.txt", pyxtest::sampleText(90000, 5)));
                    a.entries.push_back(file("CASE.TXT", "upper\n"));
                    break;
                case 150:
                    a.entries.push_back(file("dup.txt", pyxtest::sampleText(120000, 8)));
                    break;
                case 160:
                    a.entries.push_back(file("link", "/etc/passwd", 0));
                    a.entries.back().externalAttributes = 0120777u << 16;
                    break;
                default:
                    break;
            }
        }
        for (uint32_t d = 0; d < 7; ++d) {
            a.entries.push_back(file("d" + std::to_string(d) + "/", "", 0));
            a.entries.back().externalAttributes = (d % 2 == 0 ? 0040750u : 0040755u) << 16;
            a.entries.back().dosDateTime = 0x5A8E6A00 + d;
        }
        return a;
    }

    // Writes crowd() as in/a.zip, built once for all the tests.
    void writeCrowd() {
        static const std::string bytes = pyxtest::build(crowd()).bytes;
        spit(in() / "a.zip", bytes);
    }

    // Runs the command with -j1 and with more jobs; each extraction gets a
    // directory of its own (out/j1, out/j8, ...), made beforehand by make.
    void expectSameWithJobs(const std::vector<std::string> &command,
                            const std::function<void(const fs::path &)> &make = {}) {
        const auto run = [&](const std::string &jobs) {
            const fs::path target = out() / ("j" + jobs);
            fs::create_directories(target);
            if (make) {
                make(target);
            }
            std::vector<std::string> args = command;
            if (command[0] == "extract") {
                args.insert(args.end(), {"-d", target.string()});
            }
            args.insert(args.end(), {"-j", jobs});
            const Outcome r = pyx(args, in());
            return std::make_pair(r, snapshot(target));
        };
        const auto one = run("1");
        for (const std::string jobs : {"2", "8"}) {
            const auto many = run(jobs);
            EXPECT_EQ(many.first.status, one.first.status) << "-j" << jobs;
            EXPECT_EQ(many.first.out, one.first.out) << "-j" << jobs;
            EXPECT_EQ(many.first.err, one.first.err) << "-j" << jobs;
            EXPECT_EQ(many.second, one.second) << "-j" << jobs;
        }
        for (const std::string &line : one.second) {
            EXPECT_EQ(line.find(".pyx-"), std::string::npos) << line;
        }
    }
};

TEST_F(ToolJobs, TestGivesTheSameOutputWithAnyNumberOfThreads) {
    writeCrowd();
    expectSameWithJobs({"test", "a.zip"});
    const Outcome r = pyx({"test", "a.zip", "-j", "1"}, in());
    EXPECT_EQ(r.status, kDamaged);
    EXPECT_NE(r.out.find("DAMAGED      d2/f44: damaged deflate data\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("a.zip: 318 entries: 312 OK, 4 damaged, 2 unsupported\n"),
              std::string::npos)
        << r.out;
}

TEST_F(ToolJobs, ExtractGivesTheSameOutcomeWithAnyNumberOfThreads) {
    writeCrowd();
    expectSameWithJobs({"extract", "a.zip"});
    const fs::path one = out() / "j1";
    // The later of the same name is refused, as without threads.
    EXPECT_EQ(slurp(one / "dup.txt"), pyxtest::randomBytes(150000, 7));
    EXPECT_TRUE(fs::is_regular_file(one / "clash"));
    EXPECT_TRUE(fs::is_directory(one / "held" / "deep"));
    EXPECT_EQ(slurp(one / "CASE.TXT"), "upper\n");
    const Outcome r = pyx({"extract", "a.zip", "-d", one.string(), "-j", "1"}, in());
    EXPECT_NE(r.err.find("pyx: a.zip: 301 files not overwritten: they exist already (d0/f0, ...)"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolJobs, ExtractOverExistingFilesGivesTheSameOutcome) {
    writeCrowd();
    // Every name exists already: all are refused, nothing is read.
    const auto extracted = [&](const fs::path &target) {
        ASSERT_EQ(pyx({"extract", "a.zip", "-d", target.string(), "-j", "1"}, in()).status,
                  kDamaged);
    };
    expectSameWithJobs({"extract", "a.zip"}, extracted);
    // With --overwrite the last of the same name wins, as without threads.
    expectSameWithJobs({"extract", "a.zip", "--overwrite"}, extracted);
    EXPECT_EQ(slurp(out() / "j8" / "dup.txt"), pyxtest::sampleText(120000, 8));
}

TEST_F(ToolJobs, ExtractNamedEntriesGivesTheSameOutcome) {
    writeCrowd();
    expectSameWithJobs({"extract", "a.zip", "d3", "dup.txt", "clash", "nothing"});
    // d3/ and its 43 files, dup.txt once, clash without clash/inner.txt.
    EXPECT_EQ(tree(out() / "j8").size(), 46u);
    EXPECT_TRUE(fs::is_regular_file(out() / "j8" / "clash"));
}

// Far more entries than the workers may read ahead of the walk, tiny ones
// that they claim in runs, with damaged ones among them and a long run the
// selection leaves out (longer than the read-ahead), which the walk passes
// by without taking.
TEST_F(ToolJobs, ManyTinyEntriesAndLongGapsGiveTheSameOutcome) {
    pyxtest::Archive a;
    for (uint32_t i = 0; i < 5000; ++i) {
        const std::string dir = i >= 1500 && i < 3700 ? "skip/" : "keep/";
        a.entries.push_back(file(dir + "f" + std::to_string(i), std::to_string(i), 0));
        if (i % 997 == 0) {
            a.entries.back().central.crc = a.entries.back().local.crc = 0x12345678;
        }
    }
    write(a);
    expectSameWithJobs({"test", "a.zip"});
    expectSameWithJobs({"test", "a.zip", "-x", "skip"});
    expectSameWithJobs({"extract", "a.zip", "-x", "skip"});
    const Outcome r = pyx({"test", "a.zip", "-x", "skip", "-j", "1"}, in());
    EXPECT_NE(r.out.find("a.zip: 2800 entries: 2796 OK, 4 damaged, 0 unsupported\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}

TEST_F(ToolJobs, AWalkThatBreaksOffGivesTheSameOutcome) {
    pyxtest::Archive a = crowd();
    a.entries[200].central.signature = 0x02014B51;
    write(a);
    expectSameWithJobs({"test", "a.zip"});
    expectSameWithJobs({"extract", "a.zip"});
    EXPECT_FALSE(fs::exists(out() / "j8" / "d6" / "f195"));
}

TEST_F(ToolJobs, ExistingFileModesGiveTheSameOutcomeWithThreads) {
    writeCrowd();
    const auto half = [&](const fs::path &target) {
        // Half of the files there already, some older, some newer.
        ASSERT_EQ(
            pyx({"extract", "a.zip", "-d", target.string(), "-j", "1", "d1", "d2", "d3"}, in())
                .status,
            kDamaged);
        const struct timespec before[2] = {{1500000000, 0}, {1500000000, 0}};
        for (const char *name : {"d1/f1", "d2/f2", "d3/f3"}) {
            utimensat(AT_FDCWD, (target / name).c_str(), before, 0);
        }
    };
    for (const char *flag : {"-n", "-u", "--freshen", "-o"}) {
        expectSameWithJobs({"extract", "a.zip", flag}, half);
    }
}

}  // namespace
