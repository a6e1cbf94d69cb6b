// The large-memory build's 64-bit qualifier 'L'.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>

#include <vemox/kernel.h>

namespace {

TEST(VsprintfLarge, LTakesSixtyFourBits)
{
    char out[64];
    EXPECT_EQ(sprintf(out, "%Lu|%d", 0x123456789abcdefull, 7), 19);
    EXPECT_STREQ(out, "81985529216486895|7");
    sprintf(out, "%Ld", (long long)INT64_MIN);
    EXPECT_STREQ(out, "-9223372036854775808");
    sprintf(out, "%#018LX", 0xdeadbeefcafeull);
    EXPECT_STREQ(out, "0X0000DEADBEEFCAFE");
    sprintf(out, "%-6Lo|", 8ull);
    EXPECT_STREQ(out, "10    |");
    sprintf(out, "%lx %Lx", 0x1ful, 0x100000000ull);
    EXPECT_STREQ(out, "1f 100000000");
}

TEST(VsprintfLarge, OffsetsAndRangesAsTheLargeFileCodePrintsThem)
{
    char out[64];
    sprintf(out, "%016Lx", 0x100000000ull);
    EXPECT_STREQ(out, "0000000100000000");
    sprintf(out, "%Ld|%Lu", -1ll, -1ll);
    EXPECT_STREQ(out, "-1|18446744073709551615");
    sprintf(out, "%Ld", 0ll);
    EXPECT_STREQ(out, "0");
    // A bounded buffer cuts a 64-bit number like any other text.
    EXPECT_EQ(snprintf(out, 6, "%Lu", 17247252479ull), 11);
    EXPECT_STREQ(out, "17247");
}

std::string ln(unsigned long long v, int base, int width, int precision, int flags)
{
    char buf[80];
    for (char& c : buf)
        c = '#';
    char* end = lnumber(buf, v, base, width, precision, flags);
    if (!end)
        return buf[0] == '#' ? "(null)" : "(null, but wrote)";
    return std::string(buf, end);
}

TEST(Lnumber, FlagsWidthsAndBases)
{
    enum { ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SPECIAL = 32, LARGE = 64 };
    struct {
        unsigned long long v;
        int base, width, precision, flags;
        const char* want;
    } cases[] = {
        {255, 16, -1, -1, SPECIAL, "0xff"},
        {255, 16, -1, -1, SPECIAL | LARGE, "0XFF"},
        {8, 8, -1, -1, SPECIAL, "010"},
        {0, 10, -1, -1, 0, "0"},
        {0x100000000ull, 16, 16, -1, ZEROPAD, "0000000100000000"},
        {~0ull, 10, -1, -1, SIGN, "-1"},
        {~0ull, 10, -1, -1, 0, "18446744073709551615"},
        {~0ull, 16, -1, -1, 0, "ffffffffffffffff"},
        {~0ull, 2, -1, -1, 0, std::string(64, '1').c_str()},
        {~0ull, 36, -1, -1, LARGE, "3W5E11264SGSF"},
        {1ull << 63, 10, -1, -1, SIGN, "-9223372036854775808"},
        {42, 10, 6, -1, SIGN | PLUS, "   +42"},
        {42, 10, 6, -1, SIGN | SPACE | ZEROPAD, " 00042"},
        {42, 10, 6, -1, LEFT | ZEROPAD, "42    "},
        {42, 10, 8, 4, SIGN | PLUS, "   +0042"},
        {0x1234, 16, 10, -1, SPECIAL | ZEROPAD, "0x00001234"},
        {0x1234, 16, 10, -1, SPECIAL, "    0x1234"},
        {17247252479ull, 10, -1, -1, 0, "17247252479"},
    };
    for (auto& t : cases)
        EXPECT_EQ(ln(t.v, t.base, t.width, t.precision, t.flags), t.want)
            << t.v << " base " << t.base << " flags " << t.flags;
    EXPECT_EQ(ln(5, 1, -1, -1, 0), "(null)");
    EXPECT_EQ(ln(5, 37, -1, -1, 0), "(null)");
}

// Every 64-bit value's digits in every base match the host's division.
TEST(Lnumber, DigitsAgreeWithTheHostDivision)
{
    unsigned long long x = 0x9E3779B97F4A7C15ull;
    for (int n = 0; n < 2000; n++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        unsigned long long v = x >> (n % 64);
        for (int base : {2, 3, 7, 8, 10, 16, 36}) {
            std::string want;
            unsigned long long w = v;
            do {
                want.insert(want.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[w % base]);
                w /= base;
            } while (w);
            ASSERT_EQ(ln(v, base, -1, -1, 0), want) << v << " base " << base;
        }
    }
}

}  // namespace
