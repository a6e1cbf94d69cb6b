// The formatter and number parsing.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>

#include <vemox/kernel.h>
#include <vemox/string.h>

namespace {

std::string fmt(const char* f, ...)
{
    char out[512];
    memset(out, 'X', sizeof(out));
    va_list args;
    va_start(args, f);
    int n = vsprintf(out, f, args);
    va_end(args);
    EXPECT_EQ(out[n], '\0');
    return std::string(out, n);
}

TEST(Vsprintf, StringsAndCharacters)
{
    char out[64];
    EXPECT_EQ(sprintf(out, "%5s|%-5s|", "ab", "cd"), 12);
    EXPECT_STREQ(out, "   ab|cd   |");
    EXPECT_EQ(fmt("%s", (const char*)nullptr), "<NULL>");
    EXPECT_EQ(fmt("%.2s", "abcdef"), "ab");
    EXPECT_EQ(fmt("%05s", "ab"), "   ab");  // zero padding has no effect
    EXPECT_EQ(fmt("%3c|%-3c|%c", 'a', 'b', 'c'), "  a|b  |c");
    EXPECT_EQ(fmt("%c", 0x141), "A");  // the low byte
    EXPECT_EQ(fmt("%.*s", 3, "abcdef"), "abc");
    EXPECT_EQ(fmt("%.*s", -2, "abcdef"), "");  // a negative precision counts as 0
    EXPECT_EQ(fmt("%.s", "abc"), "");
}

struct IntCase {
    const char* format;
    int32_t value;
    const char* expected;
};

class VsprintfInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(VsprintfInt, Formats)
{
    const IntCase& c = GetParam();
    EXPECT_EQ(fmt(c.format, c.value), c.expected) << c.format;
}

INSTANTIATE_TEST_SUITE_P(Cases, VsprintfInt, ::testing::Values(
    IntCase{"%p", 0x1234, "00001234"},
    IntCase{"%6p", 0x1234, "  1234"},
    IntCase{"%#p", 0x1234, "0x001234"},
    IntCase{"%#x", 0, "0x0"},
    IntCase{"%#X", 0xabc, "0XABC"},
    IntCase{"%#o", 8, "010"},
    IntCase{"%#o", 0, "00"},
    IntCase{"%-05d", 42, "42   "},
    IntCase{"%05d", -42, "-0042"},
    IntCase{"%+d", 5, "+5"},
    IntCase{"%+d", -5, "-5"},
    IntCase{"% d", 5, " 5"},
    IntCase{"%.3d", 7, "007"},
    IntCase{"%08.3d", 7, "00000007"},
    IntCase{"%8.3d", -7, "    -007"},
    IntCase{"%-8.3d|", 7, "007     |"},
    IntCase{"%#08x", 0x1f, "0x00001f"},
    IntCase{"%hd", 0xffff, "-1"},
    IntCase{"%hd", 0x12348000, "-32768"},
    IntCase{"%hu", 0xffff, "65535"},
    IntCase{"%hx", 0x12345678, "5678"},
    IntCase{"%lx", 0x1f, "1f"},
    IntCase{"%Lx", 0x1f, "1f"},  // 32 bits wide without large memory
    IntCase{"%u", -1, "4294967295"},
    IntCase{"%d", INT32_MIN, "-2147483648"},
    IntCase{"%i", -123, "-123"},
    IntCase{"%o", 0777, "777"},
    IntCase{"%x", -1, "ffffffff"},
    IntCase{"%X", 0xbeef, "BEEF"},
    IntCase{"%d", 0, "0"},
    IntCase{"%.0d", 0, "0"}));

TEST(Vsprintf, StarWidthAndPrecision)
{
    EXPECT_EQ(fmt("%*d|", -4, 3), "3   |");
    EXPECT_EQ(fmt("%*d|", 4, 3), "   3|");
    EXPECT_EQ(fmt("%.*d", 4, 3), "0003");
}

TEST(Vsprintf, UnknownConversionsAndTheEnd)
{
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("%5q"), "%q");
    EXPECT_EQ(fmt("%-#5.3lq"), "%q");
    EXPECT_EQ(fmt("abc%"), "abc%");
    EXPECT_EQ(fmt("abc%5"), "abc%");
    EXPECT_EQ(fmt("100%%"), "100%");
}

TEST(Vsprintf, CountSoFar)
{
    int n = -1;
    EXPECT_EQ(fmt("abc%n%d", &n, 5), "abc5");
    EXPECT_EQ(n, 3);
    int m = -1;
    EXPECT_EQ(fmt("%s%ln", "hello", &m), "hello");  // any qualifier stores an int
    EXPECT_EQ(m, 5);
}

TEST(Vsnprintf, CutsAtTheBufferEnd)
{
    char out[16];
    memset(out, 'X', sizeof(out));
    std::string longer(100, 'a');
    // The guard bytes after the bound stay untouched.
    EXPECT_EQ(snprintf(out, 8, "<%s>", longer.c_str()), 102);
    EXPECT_STREQ(out, "<aaaaaa");
    for (size_t i = 8; i < sizeof(out); i++)
        EXPECT_EQ(out[i], 'X') << i;

    memset(out, 'X', sizeof(out));
    EXPECT_EQ(snprintf(out, 4, "%08x", 0x1234), 8);  // cut inside a number
    EXPECT_STREQ(out, "000");
    EXPECT_EQ(out[4], 'X');

    memset(out, 'X', sizeof(out));
    EXPECT_EQ(snprintf(out, 0, "abc"), 3);  // size 0: nothing written
    EXPECT_EQ(out[0], 'X');

    EXPECT_EQ(snprintf(out, 1, "abc"), 3);
    EXPECT_EQ(out[0], '\0');

    EXPECT_EQ(snprintf(out, sizeof(out), "%s-%d", "ok", 7), 4);  // fits: as vsprintf
    EXPECT_STREQ(out, "ok-7");

    int n = -1;
    EXPECT_EQ(snprintf(out, 3, "abcdef%n", &n), 6);
    EXPECT_EQ(n, 6);  // counts what the whole text would have been
}

struct ParseCase {
    const char* text;
    unsigned base;
    unsigned long value;
    int end;  // offset of the first byte not used
};

class SimpleStrtoul : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SimpleStrtoul, Parses)
{
    const ParseCase& c = GetParam();
    char* end = nullptr;
    EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimpleStrtoul, ::testing::Values(
    ParseCase{"0x1f", 0, 31, 4},
    ParseCase{"0xg", 0, 0, 1},
    ParseCase{"017", 0, 15, 3},
    ParseCase{"0", 0, 0, 1},
    ParseCase{"0X1f", 0, 0, 1},
    ParseCase{"123abc", 0, 123, 3},
    ParseCase{"09", 0, 0, 1},  // octal stops at 9
    ParseCase{"0x10", 16, 0, 1},
    ParseCase{"1f", 16, 31, 2},
    ParseCase{"FF", 16, 255, 2},
    ParseCase{"z", 36, 0, 0},  // letters beyond f are never digits
    ParseCase{"101102", 2, 22, 5},
    ParseCase{"4294967296", 10, 0, 10},  // wraps modulo 2^32
    ParseCase{"", 10, 0, 0},
    ParseCase{" 1", 10, 0, 0}));

TEST(SimpleStrtol, Sign)
{
    char* end = nullptr;
    const char* plus = "+12";
    EXPECT_EQ(simple_strtol("-12", nullptr, 10), -12);
    EXPECT_EQ(simple_strtol(plus, &end, 10), 0);
    EXPECT_EQ(end, plus);
    EXPECT_EQ(simple_strtol("-0x10", nullptr, 0), -16);
    EXPECT_EQ(simple_strtoul("12", nullptr, 0), 12ul);
}

}  // namespace
