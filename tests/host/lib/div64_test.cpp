// The 64-bit division helpers against the host's own division.
#include <gtest/gtest.h>
#include <cstdint>
#include <random>

#include <vemox/types.h>
#include <vemox/host_names.h>
#include <asm/div64.h>

extern "C" {
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
u64 __udivmoddi4(u64 n, u64 d, u64* rem);
}

namespace {

TEST(Div64, AgreesWithTheHost)
{
    std::mt19937_64 rng(1);
    const u64 edges[] = {0, 1, 2, 3, 0xffffffffull, 0x100000000ull, 0x100000001ull,
                         0x7fffffffffffffffull, 0x8000000000000000ull, ~0ull};
    auto check = [](u64 n, u64 d) {
        if (!d)
            return;
        ASSERT_EQ(__udivdi3(n, d), n / d) << n << " / " << d;
        ASSERT_EQ(__umoddi3(n, d), n % d) << n << " % " << d;
        u64 r = 0;
        ASSERT_EQ(__udivmoddi4(n, d, &r), n / d);
        ASSERT_EQ(r, n % d);
        s64 sn = s64(n), sd = s64(d);
        if (!(sn == INT64_MIN && sd == -1)) {
            ASSERT_EQ(__divdi3(sn, sd), sn / sd) << sn << " / " << sd;
            ASSERT_EQ(__moddi3(sn, sd), sn % sd) << sn << " % " << sd;
        }
    };
    for (u64 n : edges)
        for (u64 d : edges)
            check(n, d);
    for (int i = 0; i < 20000; i++) {
        u64 n = rng() >> (rng() % 64);
        u64 d = rng() >> (rng() % 64);
        check(n, d);
    }
}

TEST(Div64, DoDivLeavesTheQuotient)
{
    u64 n = 0x123456789abcdefull;
    u32 r = do_div(n, 1000000007u);
    EXPECT_EQ(n, 0x123456789abcdefull / 1000000007u);
    EXPECT_EQ(r, 0x123456789abcdefull % 1000000007u);
}

}  // namespace
