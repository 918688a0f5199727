// test_wrapper_cxx20.cpp -- pyx.hpp under C++20: the archive is a
// std::ranges::input_range, so views filter and transform its entries.
#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

#include "pyx.hpp"
#include "support/fixture.h"

// Proves at compile time that pyx::Archive meets the C++20 range concepts, then runs real view
// pipelines over an archive written to a temporary file. The concept checks come first, so a break
// in the iterator shows up here and not deep inside a view's templates.
static_assert(std::input_iterator<pyx::Archive::iterator>);
static_assert(std::ranges::input_range<pyx::Archive>);
// The test's archive is const, so iteration must work through a const reference too.
static_assert(std::ranges::input_range<const pyx::Archive &>);
static_assert(std::sentinel_for<pyx::Archive::iterator, pyx::Archive::iterator>);

namespace {

TEST(WrapperRange, ViewsComposeWithTheArchive) {
    pyxtest::Archive a;
    a.entries.push_back(pyxtest::entry("docs/", ""));
    a.entries.push_back(pyxtest::entry("docs/a.txt", "aaa\n", 8));
    a.entries.push_back(pyxtest::entry("b.bin", "bb"));
    a.entries.push_back(pyxtest::entry("docs/c.txt", "c\n"));
    const pyxtest::ArchiveFile file(a);
    const pyx::Archive zip(file.path());

    std::vector<std::string> names;
    // Names are copied into strings, so the results do not depend on an Entry that lives only for
    // one step.
    for (const std::string &name :
         zip | std::views::filter([](const pyx::Entry &e) { return !e.is_directory(); }) |
             std::views::filter([](const pyx::Entry &e) { return e.name().starts_with("docs/"); }) |
             std::views::transform([](const pyx::Entry &e) { return std::string(e.name()); })) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"docs/a.txt", "docs/c.txt"}));

    std::uint64_t total = 0;
    for (const std::uint64_t size :
         zip | std::views::transform([](const pyx::Entry &e) { return e.uncompressed_size(); })) {
        total += size;
    }
    // 0 + 4 + 2 + 2: the deflated entry counts with its uncompressed size.
    EXPECT_EQ(total, 8u);
}

}  // namespace
