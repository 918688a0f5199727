// test_tool_writers.cpp -- the pyx tool: archives from other writers (Info-ZIP
// zip, Python's zipfile, bsdtar, 7-Zip, jar), ZIP64 and every method: listed,
// tested and extracted back to the tree they were made from.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Archives from other writers --------------------------------------------------------------

struct ProducerRow {
    const char *name;
    const char *program;      // must be on PATH, or the row is skipped; null: python3
    const char *command;      // run by sh in the source tree; {out} is the archive
    const char *unsupported;  // the words every file entry gets, or null when all are read
};

void PrintTo(const ProducerRow &row, std::ostream *os) { *os << row.name; }

class ToolInterop : public Tool, public ::testing::WithParamInterface<ProducerRow> {
   protected:
    // Text, an empty file, nested and empty directories, a name with a space
    // and capitals, and 300 KB half random so that the data spans many reads;
    // times on even seconds, which DOS time keeps exactly.
    void makeTree(const fs::path &tree) {
        fs::create_directories(tree / "dir" / "sub");
        fs::create_directories(tree / "emptydir");
        spit(tree / "hello.txt", pyxtest::sampleText(3000));
        spit(tree / "empty.txt", "");
        spit(tree / "dir" / "nested.txt", "nested\n");
        spit(tree / "dir" / "sub" / "Mixed Case.TXT", "Mixed case and a space.\n");
        spit(tree / "medium.bin", pyxtest::randomBytes(150000) + pyxtest::sampleText(150000));
        for (const auto &item : fs::recursive_directory_iterator(tree)) {
            const struct timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
            utimensat(AT_FDCWD, item.path().c_str(), times, 0);
        }
    }

    static constexpr time_t kStamp = 1623764758;  // 2021-06-15 13:45:58 UTC
};

TEST_P(ToolInterop, TestAndExtractReproduceTheSourceTree) {
    const ProducerRow &row = GetParam();
    const std::string program = row.program != nullptr ? row.program : "python3";
    if (exec("/bin/sh", {"-c", "command -v " + program}, in()).status != 0) {
        GTEST_SKIP() << program << " is not installed";
    }
    const fs::path source = root_ / "tree";
    makeTree(source);
    const std::string archive = (in() / "a.zip").string();
    std::string command = row.command;
    for (std::size_t at; (at = command.find("{out}")) != std::string::npos;) {
        command.replace(at, 5, archive);
    }
    const Outcome made = exec("/bin/sh", {"-c", command}, source);
    ASSERT_EQ(made.status, 0) << command << "\n" << made.out << made.err;

    const Outcome listed = pyx({"list", archive});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("medium.bin"), std::string::npos) << listed.out;
    const Outcome tested = pyx({"test", archive});
    const Outcome extracted = pyx({"extract", archive, "-d", out().string()});
    if (row.unsupported != nullptr) {
        EXPECT_EQ(tested.status, 1);
        EXPECT_NE(tested.out.find(std::string("UNSUPPORTED  medium.bin: ") + row.unsupported),
                  std::string::npos)
            << tested.out;
        EXPECT_EQ(extracted.status, 1);
        EXPECT_NE(extracted.err.find(std::string("medium.bin: not extracted: ") + row.unsupported),
                  std::string::npos)
            << extracted.err;
        EXPECT_FALSE(fs::exists(out() / "medium.bin"));
        return;
    }
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find(", all OK\n"), std::string::npos) << tested.out;
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    for (const auto &item : fs::recursive_directory_iterator(source)) {
        const fs::path relative = fs::relative(item.path(), source);
        if (item.is_directory()) {
            EXPECT_TRUE(fs::is_directory(out() / relative)) << relative;
            continue;
        }
        EXPECT_EQ(slurp(out() / relative), slurp(item.path())) << relative;
        struct stat st;
        ASSERT_EQ(stat((out() / relative).c_str(), &st), 0) << relative;
        EXPECT_EQ(st.st_mtime, kStamp) << relative;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolInterop,
    ::testing::Values(
        // Info-ZIP zip 3.0 over the tree; then to a pipe, so data descriptors follow the data.
        ProducerRow{"InfoZip", "zip", "zip -q -r {out} .", nullptr},
        ProducerRow{"InfoZipStreamed", "zip", "zip -q -r - . | cat > {out}", nullptr},
        // A script stub in front, offsets as zip wrote them.
        ProducerRow{"InfoZipPrefixed", "zip",
                    "zip -q -r {out}.part . && (printf '#!/bin/sh\\nexit 0\\n'; cat {out}.part) > "
                    "{out}",
                    nullptr},
        // Python's zipfile, every path of the tree, deflated.
        ProducerRow{"PythonZipfile", nullptr,
                    "python3 -c \"import os, zipfile\n"
                    "with zipfile.ZipFile('{out}', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for d, subdirs, files in sorted(os.walk('.')):\n"
                    "        for n in sorted(subdirs + files):\n"
                    "            z.write(os.path.join(d, n))\n\"",
                    nullptr},
        ProducerRow{"Jar", "jar", "jar cf {out} .", nullptr},
        ProducerRow{"Bsdtar", "bsdtar", "bsdtar --format zip -cf {out} .", nullptr},
        ProducerRow{"SevenZip", "7z", "7z a -tzip -mm=Deflate {out} . >/dev/null", nullptr},
        ProducerRow{"SevenZipDeflate64", "7z", "7z a -tzip -mm=Deflate64 {out} . >/dev/null",
                    nullptr},
        ProducerRow{"SevenZipBZip2", "7z", "7z a -tzip -mm=BZip2 {out} . >/dev/null", nullptr},
        ProducerRow{"SevenZipLzma", "7z", "7z a -tzip -mm=LZMA {out} . >/dev/null", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ZIP64 and every method, from real writers ------------------------------------------------

struct Zip64Row {
    const char *name;
    const char *command;  // run by sh in in/, writes a.zip holding f.txt
};

void PrintTo(const Zip64Row &row, std::ostream *os) { *os << row.name; }

class ToolZip64 : public Tool, public ::testing::WithParamInterface<Zip64Row> {};

TEST_P(ToolZip64, IsListedTestedAndExtracted) {
    const Outcome made = exec("/bin/sh", {"-c", GetParam().command}, in());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const Outcome listed = pyx({"list", "a.zip", "f.txt"}, in());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("f.txt"), std::string::npos) << listed.out;
    const Outcome tested = pyx({"test", "-q", "a.zip"}, in());
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    const Outcome extracted = pyx({"extract", "-q", "a.zip", "f.txt", "-d", out().string()}, in());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(slurp(out() / "f.txt"), "sixty-four bits\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolZip64,
    ::testing::Values(
        // Info-ZIP zip -fz: ZIP64 extra fields in both headers.
        Zip64Row{"InfoZipFz",
                 "mkdir src && printf 'sixty-four bits\\n' > src/f.txt && "
                 "cd src && zip -q -fz ../a.zip f.txt"},
        Zip64Row{"PythonForceZip64",
                 "python3 -c \"import zipfile\n"
                 "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    with z.open('f.txt', 'w', force_zip64=True) as f:\n"
                 "        f.write(b'sixty-four bits\\n')\n\""},
        // Lowering zipfile's limit makes it write every ZIP64 marker: sizes and
        // offsets of 0xFFFFFFFF, ZIP64 extra fields, the ZIP64 end record and locator.
        Zip64Row{"PythonEveryMarker",
                 "python3 -c \"import zipfile\n"
                 "zipfile.ZIP64_LIMIT = 16\n"
                 "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                 "    z.writestr('big.txt', 'x' * 100)\n"
                 "    z.writestr('f.txt', 'sixty-four bits\\n')\n\""},
        // More than 65,535 entries: the count lives in the ZIP64 end record.
        Zip64Row{"PythonManyEntries",
                 "python3 -c \"import zipfile\n"
                 "with zipfile.ZipFile('a.zip', 'w') as z:\n"
                 "    for i in range(70000):\n"
                 "        z.writestr('e%d' % i, b'')\n"
                 "    z.writestr('f.txt', 'sixty-four bits\\n')\n\""}),
    [](const auto &info) { return std::string(info.param.name); });

// Methods no archiver here writes into ZIP archives, from tests/support/method_zip.py:
// the zstd and xz command-line tools' output as entries 93 and 95.
TEST_F(Tool, ZstandardAndXzEntriesAreNamedAndRead) {
    const std::string text = pyxtest::sampleText(20000);
    spit(in() / "data.txt", text);
    for (const auto &[tool, method] : {std::pair<std::string, std::string>{"zstd", "Zstandard"},
                                       std::pair<std::string, std::string>{"xz", "XZ"}}) {
        if (exec("/bin/sh", {"-c", "command -v " + tool}, in()).status != 0) {
            continue;
        }
        const Outcome made =
            exec("/usr/bin/env",
                 {"python3", std::string(PYX_SOURCE_DIR) + "/tests/support/method_zip.py", tool,
                  "data.txt", tool + ".zip"},
                 in());
        ASSERT_EQ(made.status, 0) << made.err;
        const Outcome listed = pyx({"list", tool + ".zip"}, in());
        EXPECT_NE(listed.out.find("  " + method + " "), std::string::npos) << listed.out;
        const Outcome tested = pyx({"test", tool + ".zip"}, in());
        EXPECT_EQ(tested.status, 0) << tested.out;
        EXPECT_EQ(pyx({"cat", tool + ".zip", "data"}, in()).out, text) << tool;
    }
}

}  // namespace
