// test_tool_patterns.cpp -- the pyx tool: selecting entries by pattern (-i, -x
// and names on the command line) as a Unix shell would, and a pattern that
// selects nothing.
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// ---- Patterns ---------------------------------------------------------------------------------

struct PatternRow {
    const char *name;
    std::vector<std::string> args;  // after `list`, before the archive
    // Names in the order the archive holds them, not the order of the options: SeveralIncludes
    // asks for src/x.h first and still expects README first.
    std::vector<std::string> listed;
};

// GoogleTest calls this to show a row in its messages; without it the struct would be dumped as
// raw bytes.
void PrintTo(const PatternRow &row, std::ostream *os) { *os << row.name; }

class ToolPattern : public Tool, public ::testing::WithParamInterface<PatternRow> {};

// The names list prints, in order, and its status.
std::vector<std::string> listedNames(const std::string &out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A row is known by its layout: more than 70 characters, a leading space, a digit at index
        // 9 and a double space at index 60 or later. The cast is needed because isdigit is
        // undefined for a negative char.
        if (line.size() > 70 && line[0] == ' ' && line.find("  ", 60) != std::string::npos &&
            std::isdigit(static_cast<unsigned char>(line[9]))) {
            // The name is what follows the last pair of spaces, so names in these tests must not
            // hold two spaces in a row.
            names.push_back(line.substr(line.rfind("  ") + 2));
        }
    }
    // The totals line has the layout of a row and comes last, so the loop collected it too. The
    // check matters because pop_back on an empty vector is undefined.
    if (!names.empty()) {
        names.pop_back();  // the totals line
    }
    return names;
}

TEST_P(ToolPattern, SelectsTheEntriesAUnixShellWould) {
    pyxtest::Archive a;
    for (const char *name :
         {"README", "readme.txt", "docs/", "docs/a.txt", "docs/sub/b.txt", "docs/c.md", "src/x.c",
          "src/x.h", "star*.txt", "br[a].txt", "caf\xc3\xa9.txt", "back\\slash"}) {
        a.entries.push_back(file(name, "x", 0));
        // Bit 11 marks the name as UTF-8. QuestionTakesACharacter relies on it: the bytes c3 a9
        // are one character, taken by a single ?.
        a.entries.back().flags = 0x800;
    }
    write(a);
    std::vector<std::string> args{"list"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back("a.zip");
    const Outcome r = pyx(args, in());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listedNames(r.out), GetParam().listed) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToolPattern,
    ::testing::Values(
        PatternRow{"Exact", {"-i", "README"}, {"README"}},
        PatternRow{"IgnoreCase", {"-C", "-i", "readme"}, {"README"}},
        PatternRow{"StarCrossesSlash", {"-i", "docs/*.txt"}, {"docs/a.txt", "docs/sub/b.txt"}},
        PatternRow{"Question", {"-i", "src/x.?"}, {"src/x.c", "src/x.h"}},
        PatternRow{"Set", {"-i", "src/x.[ch]"}, {"src/x.c", "src/x.h"}},
        PatternRow{"NegatedSet", {"-i", "src/x.[!c]"}, {"src/x.h"}},
        PatternRow{"CaretSet", {"-i", "src/x.[^h]"}, {"src/x.c"}},
        PatternRow{"Range", {"-i", "docs/[a-b].*"}, {"docs/a.txt"}},
        PatternRow{"RangeFolded", {"-C", "-i", "[Q-S]EADME*"}, {"README", "readme.txt"}},
        PatternRow{"DirectorySelectsItsTree",
                   {"-i", "docs"},
                   {"docs/", "docs/a.txt", "docs/sub/b.txt", "docs/c.md"}},
        PatternRow{"DirectoryWithSlash", {"-i", "docs/sub/"}, {"docs/sub/b.txt"}},
        PatternRow{"EscapedStar", {"-i", "star\\*.txt"}, {"star*.txt"}},
        PatternRow{"BracketedStar", {"-i", "star[*].txt"}, {"star*.txt"}},
        PatternRow{"LiteralBracket", {"-i", "br\\[a].txt"}, {"br[a].txt"}},
        PatternRow{"SetHoldingABracket", {"-i", "br[[]a].txt"}, {"br[a].txt"}},
        PatternRow{"QuestionTakesACharacter", {"-i", "caf?.txt"}, {"caf\xc3\xa9.txt"}},
        PatternRow{"Backslash", {"-i", "back\\\\slash"}, {"back\\\\slash"}},
        PatternRow{
            "Exclude", {"-i", "docs", "-x", "*.md", "-x", "docs/sub"}, {"docs/", "docs/a.txt"}},
        PatternRow{
            "ExcludeOnly", {"-x", "docs", "-x", "src/*", "-x", "*.txt", "-x", "back*"}, {"README"}},
        PatternRow{"SeveralIncludes", {"-i", "src/x.h", "-i", "README"}, {"README", "src/x.h"}},
        PatternRow{"NameHex", {"--name-hex", "524541444d45"}, {"README"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tool, APatternThatSelectsNothingIsAnErrorNamingIt) {
    pyxtest::Archive a;
    a.entries.push_back(file("docs/a.txt", "a\n"));
    write(a);
    // One pattern fails and the other selects docs/a.txt: the status reports the failure, yet the
    // entry is still listed.
    const Outcome listed = pyx({"list", "-i", "*.md", "-i", "docs/*", "a.zip"}, in());
    EXPECT_EQ(listed.status, kNoMatch);
    EXPECT_EQ(listed.err, "pyx: a.zip: '*.md' matches no entry\n");
    EXPECT_EQ(listedNames(listed.out), std::vector<std::string>{"docs/a.txt"});
    const Outcome tested = pyx({"test", "-i", "nope", "a.zip"}, in());
    EXPECT_EQ(tested.status, kNoMatch);
    EXPECT_EQ(tested.err, "pyx: a.zip: 'nope' matches no entry\n");
    EXPECT_EQ(tested.out, "a.zip: 0 entries tested, 1 name matches no entry\n");
    // A name given in hex is reported with its option and digits, without the quotes put around a
    // pattern.
    const Outcome hex = pyx({"cat", "a.zip", "--name-hex", "ff00"}, in());
    EXPECT_EQ(hex.status, kNoMatch);
    EXPECT_EQ(hex.err, "pyx: a.zip: --name-hex ff00 matches no entry\n");
    const Outcome extracted = pyx({"extract", "a.zip", "-d", out().string(), "docs/*.md"}, in());
    EXPECT_EQ(extracted.status, kNoMatch);
    EXPECT_EQ(extracted.err, "pyx: a.zip: 'docs/*.md' matches no entry\n");
    EXPECT_TRUE(tree(out()).empty());
    // An exclusion that leaves nothing out is no error.
    EXPECT_EQ(pyx({"test", "-x", "*.md", "a.zip"}, in()).status, 0);
}

TEST_F(Tool, ANameThatIsNotUtf8ComesBackFromJsonAsHex) {
    pyxtest::Archive a;
    a.entries.push_back(file("bad\xff.txt", "raw bytes\n"));
    a.entries.back().flags = 0x800;
    // This name really holds U+FFFD, the character that stands in for the bad byte when the first
    // name is shown, so the two look alike in a listing.
    a.entries.push_back(file("bad\xef\xbf\xbd.txt", "a real U+FFFD\n"));
    a.entries.back().flags = 0x800;
    write(a);
    const Outcome listed = pyx({"list", "--json", "a.zip"}, in());
    ASSERT_EQ(listed.status, 0);
    const std::string key = "\"name_hex\": \"";
    // The first match belongs to the first entry, the one with the byte ff. The test must stop if
    // the key is missing, as the offsets below are counted from it.
    const std::size_t at = listed.out.find(key);
    ASSERT_NE(at, std::string::npos) << listed.out;
    const std::string hex =
        listed.out.substr(at + key.size(), listed.out.find('"', at + key.size()) - at - key.size());
    // 62 61 64 is "bad", ff the raw byte, and 2e 74 78 74 is ".txt".
    EXPECT_EQ(hex, "626164ff2e747874");
    const Outcome cat = pyx({"cat", "a.zip", "--name-hex", hex}, in());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "raw bytes\n");
    // The name as shown selects the real U+FFFD only.
    EXPECT_EQ(pyx({"cat", "a.zip", "bad\xef\xbf\xbd.txt"}, in()).out, "a real U+FFFD\n");
    // extract takes it too, and refuses to write a name that is not UTF-8.
    const Outcome x = pyx({"extract", "a.zip", "-d", out().string(), "--name-hex", hex}, in());
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err,
              "pyx: a.zip: bad\\xff.txt: refused: the name is marked UTF-8 but is not valid "
              "UTF-8\n");
}

}  // namespace
