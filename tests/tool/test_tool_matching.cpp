// test_tool_matching.cpp -- patterns through the binary: `?` takes one
// character as the listing counts them, and matching is linear in the name's
// length, however many stars and directories there are (this file's CTest
// timeout is the only clock).
#include "tool_fixture.h"

namespace {

// Rows print as their names (padding bytes stay unread under memcheck).
using pyxtest::operator<<;

using namespace tooltest;

pyxtest::Entry named(std::string name, uint32_t flags = 0) {
    pyxtest::Entry e = pyxtest::entry(name, name + ";");
    e.flags = flags;
    return e;
}

// Archives and what pyx writes share in/, where the commands run.
class ToolCli : public Tool {
   protected:
    void write(const std::string &name, const std::vector<pyxtest::Entry> &entries) {
        pyxtest::Archive archive;
        archive.entries = entries;
        Tool::write(archive, name);
    }
    Outcome pyx(const std::vector<std::string> &args) { return Tool::pyx(args, in()); }
};

// The entry names a command's output shows: list's last column, test's
// verdict lines, cat's data (each entry's content is its name and ';').
std::vector<std::string> shown(const std::string &command, const std::string &out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    if (command == "cat") {
        while (std::getline(lines, line, ';')) {
            names.push_back(line);
        }
        return names;
    }
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (command == "list") {
            if (line.rfind("----------", 0) == 0) {
                inTable = !inTable;
            } else if (inTable) {
                names.push_back(line.substr(line.rfind("  ") + 2));
            }
        } else if (line.rfind("OK ", 0) == 0) {
            names.push_back(line.substr(line.find_first_not_of(' ', 2)));
        }
    }
    return names;
}

using Names = std::vector<std::string>;

// ---- Characters ---------------------------------------------------------------------

struct CharacterRow {
    const char *name;
    const char *pattern;
    const char *shown;  // the entry as the listing shows it; "" when nothing matches
};

class ToolCharacters : public ToolCli, public ::testing::WithParamInterface<CharacterRow> {};

// `?` takes one character as the listing counts them: a code point of
// well-formed UTF-8, or a byte of anything else (an overlong form, a
// surrogate), which the listing shows as \xNN.
TEST_P(ToolCharacters, QuestionMarkTakesWhatTheListingShowsAsOne) {
    write("u.zip", {named("a\xe0\x80\x80"
                          "bxxxxxx",
                          0x800),
                    named("c\xe2\x82\xac"
                          "d",
                          0x800),
                    named("e\xed\xa0\x80"
                          "f",
                          0x800),
                    named("g\xe2\x82"
                          "h",
                          0x800)});
    const CharacterRow &row = GetParam();
    const Outcome r = pyx({"list", "u.zip", row.pattern});
    if (*row.shown == '\0') {
        EXPECT_EQ(r.status, kNoMatch) << r.out;
        EXPECT_EQ(shown("list", r.out), Names{});
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shown("list", r.out), Names{row.shown});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolCharacters,
    ::testing::Values(
        CharacterRow{"OverlongIsThreeBytes", "a???bxxxxxx", "a\\xe0\\x80\\x80bxxxxxx"},
        CharacterRow{"OverlongIsNotOne", "a?bxxxxxx", ""},
        CharacterRow{"OverlongInASet", "a[\xe0][\x80][\x80]b*", "a\\xe0\\x80\\x80bxxxxxx"},
        CharacterRow{"EuroSignIsOne", "c?d",
                     "c\xe2\x82\xac"
                     "d"},
        CharacterRow{"EuroSignIsNotThree", "c???d", ""},
        CharacterRow{"SurrogateIsThreeBytes", "e???f", "e\\xed\\xa0\\x80f"},
        CharacterRow{"SurrogateIsNotOne", "e?f", ""},
        CharacterRow{"CutSequenceIsTwoBytes", "g??h", "g\\xe2\\x82h"},
        CharacterRow{"CutSequenceIsNotOne", "g?h", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Matching time ------------------------------------------------------------------

struct SlashRow {
    const char *name;
    const char *pattern;
    std::size_t selected;  // how many of the long names the pattern selects
};

class ToolDeepNames : public ToolCli, public ::testing::WithParamInterface<SlashRow> {};

// Names of 32,767 components: a matcher that tries each directory above an
// entry in turn, or backtracks over every star, takes minutes here; this one
// is linear in the name's length (the test's timeout is its only clock).
TEST_P(ToolDeepNames, MatchInOnePassOverTheName) {
    std::string deep;
    for (int i = 0; i < 32767; ++i) {
        deep += "a/";
    }
    std::vector<pyxtest::Entry> entries;
    for (const char last : std::string("xyzwvutsrq")) {
        entries.push_back(pyxtest::entry(deep + last, ""));
    }
    write("deep.zip", entries);
    const SlashRow &row = GetParam();
    const Outcome r = pyx({"list", "deep.zip", row.pattern});
    EXPECT_EQ(r.status, row.selected == 0 ? kNoMatch : 0) << r.err;
    EXPECT_EQ(shown("list", r.out).size(), row.selected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolDeepNames,
                         ::testing::Values(SlashRow{"NoMatch", "*.txt", 0},
                                           SlashRow{"LastLetter", "*y", 1},
                                           SlashRow{"ManyStars", "*a*a*a*a*a*a*a*/[xz]", 2},
                                           SlashRow{"DirectoryAbove", "a/*/a/a/a", 10},
                                           SlashRow{"Questions", "a/?/a/*/x", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
