// The accounting record's compressed numbers: a 13-bit mantissa and a
// base-8 exponent, rounded by the last bit shifted out.
#include <gtest/gtest.h>
#include <uapi/acct.h>

namespace {

unsigned long long decode(comp_t c) { return (unsigned long long)(c & 0x1FFF) << (3 * (c >> 13)); }

TEST(AcctCompT, Encodings)
{
    EXPECT_EQ(encode_comp_t(0), 0);
    EXPECT_EQ(encode_comp_t(8191), 8191);
    EXPECT_EQ(encode_comp_t(8192), 8192 + 1024);
    EXPECT_EQ(encode_comp_t(8196), 8192 + 1025);
    EXPECT_EQ(encode_comp_t(8195), 8192 + 1024);   // bit 2 clear: cut
    // Rounding that carries past 13 bits takes another exponent step.
    EXPECT_EQ(encode_comp_t(65532), 2 * 8192 + 1024);
    EXPECT_EQ(encode_comp_t(65528), 1 * 8192 + 8191);
}

TEST(AcctCompT, LargeValuesStayClose)
{
    for (unsigned long v : {100000ul, 1234567ul, 99999999ul, 0xFFFFFFFFul}) {
        comp_t c = encode_comp_t(v);
        unsigned long long d = decode(c);
        EXPECT_LE(c >> 13, 7) << v;
        // Within one step of the mantissa's last place.
        unsigned long long step = 1ull << (3 * (c >> 13));
        EXPECT_LE(d > v ? d - v : v - d, step) << v;
    }
    EXPECT_EQ(encode_comp_t(0xFFFFFFFFul), 7 * 8192 + 2048);
}

}  // namespace
