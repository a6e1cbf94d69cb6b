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

}  // namespace
