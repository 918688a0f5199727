// test_tool_index.cpp -- the pyx tool: pyx index saves an entry's access
// points, and pyx cat --index reads the entry with them (on threads), with
// the bytes pyx cat writes without; an index that does not belong is
// refused in words and the entry is written all the same.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// Text and random runs, so that the stream has blocks of both kinds.
std::string mixedData() {
    std::string data;
    for (uint32_t seed = 1; data.size() < (std::size_t{5} << 20); ++seed) {
        data += pyxtest::sampleText(300000, seed);
        data += pyxtest::randomBytes(20000, seed);
    }
    return data;
}

TEST_F(Tool, IndexThenCatWithItWritesTheSameBytes) {
    pyxtest::Archive a;
    const std::string data = mixedData();
    a.entries.push_back(file("big.bin", data));
    a.entries.push_back(file("other.txt", pyxtest::sampleText(3000000, 9)));
    a.entries.push_back(file("stored.txt", "plain\n", 0));
    write(a);
    const Outcome made = pyx({"index", "a.zip", "big.bin", "-o", "a.idx"}, in());
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("index of "), std::string::npos) << made.out;
    const Outcome cat = pyx({"cat", "--index", "a.idx", "a.zip", "big.bin"}, in());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == data);
    // The index belongs to one entry: the others are written without it.
    const Outcome both = pyx({"cat", "--index", "a.idx", "a.zip", "other.txt", "big.bin"}, in());
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(both.out == pyxtest::sampleText(3000000, 9) + data);

    struct Row {
        const char *name;
        std::function<std::string(std::string)> make;
        const char *words;
    };
    const Row rows[] = {
        {"cut short", [](std::string i) { return i.substr(0, i.size() / 2); }, "damaged"},
        {"a flipped byte",
         [](std::string i) {
             i[i.size() / 3] ^= 1;
             return i;
         },
         "damaged"},
        {"another archive's", [](std::string) { return std::string(); }, "another entry"},
    };
    pyxtest::Archive b;
    b.entries.push_back(file("big.bin", data.substr(0, data.size() - 1)));
    write(b, "b.zip");
    ASSERT_EQ(pyx({"index", "b.zip", "big.bin", "-o", "b.idx"}, in()).status, 0);
    for (const Row &row : rows) {
        std::string given = row.make(slurp(in() / "a.idx"));
        if (given.empty()) {
            given = slurp(in() / "b.idx");
        }
        spit(in() / "bad.idx", given);
        const Outcome r = pyx({"cat", "--index", "bad.idx", "a.zip", "big.bin"}, in());
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_TRUE(r.out == data) << row.name;
        EXPECT_NE(r.err.find("pyx: a.zip: the index bad.idx was not used: "), std::string::npos)
            << row.name << ": " << r.err;
        EXPECT_NE(r.err.find(row.words), std::string::npos) << row.name << ": " << r.err;
    }
}

TEST_F(Tool, IndexRefusesWhatItCannotIndex) {
    pyxtest::Archive a;
    a.entries.push_back(file("stored.txt", "plain\n", 0));
    a.entries.push_back(file("small.txt", "small\n"));
    write(a);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *words;
    } rows[] = {
        {{"index", "a.zip", "stored.txt", "-o", "x.idx"}, 7, "no access points"},
        {{"index", "a.zip", "missing", "-o", "x.idx"}, 6, "matches no entry"},
        {{"index", "a.zip", "small.txt"}, 2, "-o FILE"},
        {{"index", "a.zip", "-o", "x.idx"}, 2, "name one entry"},
        {{"cat", "--index", "none.idx", "a.zip", "small.txt"}, 1, "cannot read the index"},
    };
    for (const auto &row : rows) {
        const Outcome r = pyx(row.args, in());
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.words), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(in() / "x.idx"));
    // A small deflated entry has no points, and its index is still sound.
    ASSERT_EQ(pyx({"index", "a.zip", "small.txt", "-o", "s.idx"}, in()).status, 0);
    const Outcome cat = pyx({"cat", "--index", "s.idx", "a.zip", "small.txt"}, in());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "small\n");
}

}  // namespace
