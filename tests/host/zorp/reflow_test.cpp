// Word wrapping and reflow of the windowing library stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "reflow.h"
#include "zorp.h"

namespace {

struct WrapCase {
    const char *name;
    const char *text;
    int width;
    std::vector<std::string> lines;
};

void PrintTo(const WrapCase &c, std::ostream *os) { *os << c.name; }

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, BreaksAtBlanksAndLineEnds)
{
    const WrapCase &c = GetParam();
    EXPECT_EQ(zorp::wrapText(c.text, c.width), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Wrap,
    ::testing::Values(WrapCase{"Fits", "one two", 7, {"one two"}},
                      WrapCase{"Breaks", "one two three", 7, {"one two", "three"}},
                      WrapCase{"CollapsesBlanks", "a  \t b", 10, {"a b"}},
                      WrapCase{"KeepsEmptyLines", "a\n\nb", 10, {"a", "", "b"}},
                      WrapCase{"IgnoresTrailingLineEnds", "abc\n\n", 10, {"abc"}},
                      WrapCase{"CutsLongWords", "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
                      WrapCase{"Empty", "", 5, {""}},
                      WrapCase{"ZeroWidthCountsAsOne", "ab", 0, {"a", "b"}}),
    [](const ::testing::TestParamInfo<WrapCase> &info) { return std::string(info.param.name); });

TEST(Reflow, ChoosesTheNarrowestWidthWithTheFewestLines)
{
    int w = 0, h = 0;
    // Width 8 needs three lines, 9 to 12 need two: 9 wins.
    char *out = zorpReflowText("aaaa bbbb cccc", 10, 2, 2, &w, &h);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "aaaa bbbb\ncccc");
    EXPECT_EQ(w, 9);
    EXPECT_EQ(h, 2);
    std::free(out);
}

TEST(Reflow, ReportsTheWidestLineNotTheWidthTried)
{
    int w = 0, h = 0;
    char *out = zorpReflowText("short", 35, 5, 5, &w, &h);
    EXPECT_STREQ(out, "short");
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 1);
    std::free(out);
}

} // namespace
