// test_tool_cat.cpp -- the pyx tool: pyx cat: entries written to standard
// output in the order named.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- cat ----------------------------------------------------------------------------------

TEST_F(Tool, CatWritesEntriesInTheOrderNamed) {
    pyxtest::Archive a;
    a.entries.push_back(file("One.txt", "one\n"));
    a.entries.push_back(file("two.bin", std::string("\0\x01\x02\xff", 4), 0));
    write(a);
    const Outcome r = pyx({"cat", "a.zip", "two.bin", "One.txt"}, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("\0\x01\x02\xff", 4) + "one\n");

    // Names match exactly, as unzip matches them; -C folds ASCII case.
    const Outcome exact = pyx({"cat", "a.zip", "one.txt", "One.txt", "missing"}, in());
    EXPECT_EQ(exact.status, kNoMatch);
    EXPECT_EQ(exact.out, "one\n");
    EXPECT_EQ(exact.err,
              "pyx: a.zip: 'one.txt' matches no entry\npyx: a.zip: 'missing' matches no entry\n");
    const Outcome folded = pyx({"cat", "-C", "a.zip", "ONE.TXT", "TWO.BIN"}, in());
    EXPECT_EQ(folded.status, 0) << folded.err;
    EXPECT_EQ(folded.out, "one\n" + std::string("\0\x01\x02\xff", 4));
    // --case, which once asked for exact matching, is accepted and changes nothing.
    EXPECT_EQ(pyx({"cat", "--case", "a.zip", "One.txt"}, in()).out, "one\n");
    EXPECT_EQ(pyx({"cat", "--case", "a.zip", "one.txt"}, in()).status, kNoMatch);
}

}  // namespace
