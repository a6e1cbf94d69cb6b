// The entropy pool: the hash, the mixing, the credit estimator, the count
// clamps and the pool ioctl, and the SYN-cookie ages. Expected values come
// from Python: hashlib for SHA-1, and small models of the word mixing and
// of the half-MD4 rounds written from the algorithm's description.
#include <gtest/gtest.h>
#include <vemox/random.h>
#include <vemox/sched.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <asm/processor.h>
#include <cstring>
#include "../../../../drivers/tty/random_internal.h"

// What the pool asks of the rest of the kernel.
cpu_info boot_cpu_data;
volatile unsigned long jiffies;
new_utsname system_utsname;
timeval xtime;
static timeval test_time = {1000, 500};
bool random_need_resched() { return false; }
bool random_signal_pending() { return false; }
void random_schedule() {}
void random_time_of_day(timeval* tv) { *tv = test_time; }

namespace {

void reset_pool()
{
    memset(random_pool, 0, sizeof(*random_pool));
}

TEST(EntropyPool, ShaCompressionMatchesHashlibOnHandPaddedBlocks)
{
    // "abc" padded by hand: 0x80 after the message, the bit length last.
    u32 block[16] = {0x61626380};
    block[15] = 24;
    u32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    u32 work[80];
    SHATransform(h, block, work);
    const u32 abc[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    EXPECT_EQ(0, memcmp(h, abc, sizeof(h)));

    // A 56-byte message needs two blocks: the state chains.
    const char* m = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    u32 b1[16], b2[16] = {0x80000000};
    for (int i = 0; i < 14; i++)
        b1[i] = u32(u8(m[4 * i])) << 24 | u32(u8(m[4 * i + 1])) << 16 |
                u32(u8(m[4 * i + 2])) << 8 | u8(m[4 * i + 3]);
    b1[14] = 0x80000000;
    b1[15] = 0;
    b2[0] = 0;
    b2[15] = 448;
    // 56 bytes fill 14 words, so the 0x80 byte opens word 14.
    u32 g[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    SHATransform(g, b1, work);
    SHATransform(g, b2, work);
    const u32 two[5] = {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1};
    EXPECT_EQ(0, memcmp(g, two, sizeof(g)));
}

TEST(EntropyPool, WordMixingFollowsTheModel)
{
    reset_pool();
    for (u32 n = 0; n < 300; n++)
        add_entropy_words(random_pool, n * 0x9E3779B9u, n * 0x85EBCA6Bu + 1);
    EXPECT_EQ(40u, random_pool->add_ptr);
    EXPECT_EQ(16u, random_pool->input_rotate);
    const int at[5] = {0, 1, 63, 126, 127};
    const u32 want[5] = {0xd437f854, 0x147e1307, 0xe950add5, 0xaf7fe271, 0x439712c0};
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(want[k], random_pool->pool[at[k]]) << "word " << at[k];
}

TEST(EntropyPool, EstimatorCreditsTheSmallestDifference)
{
    // Credit per event: floor(log2(((min |d1|, |d2|, |d3|) >> 1) & 0xFFF)).
    struct Case {
        u32 times[4];
        u32 total;
    } cases[] = {
        // 1000 apart from 0 (8 bits), then steady: second differences 0.
        {{1000, 2000, 3000, 4000}, 8},
        // 8, then d2 = 0 gives 0, then min 2000 gives 9, then d3 = 4000
        // (d1 9000, d2 6000) gives 10.
        {{1000, 2000, 5000, 14000}, 27},
        // 5, then d1 = 4 gives 1, then the jitter is worth nothing.
        {{100, 104, 110, 120}, 6},
    };
    for (const Case& c : cases) {
        reset_pool();
        timer_rand_state st = {};
        for (u32 t : c.times)
            add_timer_randomness_at(random_pool, &st, 0, t);
        EXPECT_EQ(c.total, random_pool->entropy_count) << c.times[3];
    }
    // A source that must not be credited mixes but adds nothing.
    reset_pool();
    timer_rand_state quiet = {0, 0, 0, RANDOM_NO_CREDIT};
    add_timer_randomness_at(random_pool, &quiet, 7, 123456);
    add_timer_randomness_at(random_pool, &quiet, 7, 999999);
    EXPECT_EQ(0u, random_pool->entropy_count);
    EXPECT_NE(0u, random_pool->pool[126] | random_pool->pool[127]);
}

TEST(EntropyPool, CountClampsToThePoolSize)
{
    struct Case {
        u32 start;
        int add;
        u32 want;
    } cases[] = {{0, -5000, 0}, {0, 5000, 4096}, {200, 100, 300}, {4090, 10, 4096}, {5, -3, 2}};
    for (const Case& c : cases) {
        random_pool->entropy_count = c.start;
        EXPECT_EQ(c.want, credit_entropy_store(random_pool, c.add)) << c.start << " + " << c.add;
        EXPECT_EQ(c.want, random_pool->entropy_count);
    }
}

TEST(EntropyPool, ExtractionTakesEightBitsPerByteAndNeverWraps)
{
    reset_pool();
    random_pool->entropy_count = 80;
    u8 out[10];
    ASSERT_EQ(10, extract_entropy(random_pool, out, sizeof(out), false));
    EXPECT_EQ(0u, random_pool->entropy_count);

    // More asked than held leaves 0, not a wrapped huge count.
    random_pool->entropy_count = 100;
    u8 big[64];
    extract_entropy(random_pool, big, sizeof(big), false);
    EXPECT_EQ(0u, random_pool->entropy_count);
}

TEST(EntropyPool, HalfMd4MatchesTheModel)
{
    const u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    u32 in[8];
    for (u32 k = 0; k < 8; k++)
        in[k] = k * 0x01010101u;
    EXPECT_EQ(0xa53d4592u, halfMD4Transform(buf, in));
}

TEST(EntropyPool, SequenceNumbersAdvanceWithTheClock)
{
    test_time = {1000, 500};
    u32 a = secure_tcp_sequence_number(0x0A000001, 0x0A000002, 1024, 80);
    test_time = {1001, 500};
    u32 b = secure_tcp_sequence_number(0x0A000001, 0x0A000002, 1024, 80);
    // Same secret, same endpoints: exactly the clock's microseconds apart.
    EXPECT_EQ(1000000u, b - a);
}

TEST(EntropyPool, SynCookieChecksForItsAgesOnly)
{
    const u32 s = 0xC0A80001, d = 0xC0A80002, seq = 0x12345678, data = 0xABCDE, c = 250, max = 4;
    EXPECT_EQ(0xFFFFFFFFu, check_tcp_syn_cookie(0, s, d, 1, 2, seq, c, max));
    u32 cookie = secure_tcp_syn_cookie(s, d, 1000, 80, seq, c, data);
    for (u32 now = c; now < c + max; now++)
        EXPECT_EQ(data, check_tcp_syn_cookie(cookie, s, d, 1000, 80, seq, now, max)) << now;
    EXPECT_EQ(0xFFFFFFFFu, check_tcp_syn_cookie(cookie, s, d, 1000, 80, seq, c + max, max));
    EXPECT_NE(data, check_tcp_syn_cookie(cookie, s, d, 1001, 80, seq, c, max));
}

}  // namespace
