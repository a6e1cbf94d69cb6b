// select's and poll's time-outs in ticks, and the time select writes back.
#include <gtest/gtest.h>
#include <vemox/poll.h>
#include <uapi/errno.h>

namespace {

TEST(SelectTimeout, RecordsBecomeTicks)
{
    struct {
        long sec, usec;
        int err;
        long ticks;
    } cases[] = {
        {0, 0, 0, 0},                             // scan once
        {0, 1, 0, 1},                             // 1 us waits a whole tick
        {0, 10000, 0, 1},
        {0, 10001, 0, 2},
        {1, 0, 0, 100},
        {1, 500000, 0, 150},
        {-1, 0, -EINVAL, 0},
        {0, -1, -EINVAL, 0},
        {21474834, 0, 0, 2147483400},
        {21474834, 2470000, 0, 0x7FFFFFFF},       // just fits
        {21474834, 2470001, -EINVAL, 0},          // one tick past the largest count
        {21474834, 0x7FFFFFFF, -EINVAL, 0},       // the sum wraps
        {21474835, 0, 0, POLL_INFINITE},          // too long for a tick count: endless
        {0x7FFFFFFF, 999999, 0, POLL_INFINITE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sec << " s " << c.usec << " us");
        long ticks = -7;
        EXPECT_EQ(select_timeout_ticks(c.sec, c.usec, &ticks), c.err);
        if (!c.err) {
            EXPECT_EQ(ticks, c.ticks);
        }
    }
}

TEST(SelectTimeout, TimeLeftIsWrittenBackInSecondsAndMicroseconds)
{
    struct {
        long ticks, sec, usec;
    } cases[] = {
        {65, 0, 650000},  // 0.35 s into a 1 s wait
        {0, 0, 0},
        {100, 1, 0},
        {12345, 123, 450000},
        {-3, 0, 0},
    };
    for (auto& c : cases) {
        long sec = -1, usec = -1;
        select_timeout_left(c.ticks, &sec, &usec);
        EXPECT_EQ(sec, c.sec) << c.ticks;
        EXPECT_EQ(usec, c.usec) << c.ticks;
    }
    // What goes in comes back out for whole ticks.
    long ticks;
    ASSERT_EQ(select_timeout_ticks(3, 250000, &ticks), 0);
    long sec, usec;
    select_timeout_left(ticks, &sec, &usec);
    EXPECT_EQ(sec, 3);
    EXPECT_EQ(usec, 250000);
}

TEST(PollTimeout, MillisecondsBecomeTicksPlusOne)
{
    struct {
        int ms;
        long ticks;
    } cases[] = {
        {0, 0},                    // scan once
        {1, 2},                    // rounded up, plus one
        {10, 2},
        {11, 3},
        {1000, 101},
        {21474835, 2147485},       // the largest that is converted
        {21474836, POLL_INFINITE},
        {-1, POLL_INFINITE},       // negative values compare unsigned
        {-1000, POLL_INFINITE},
        {0x7FFFFFFF, POLL_INFINITE},
    };
    for (auto& c : cases)
        EXPECT_EQ(poll_timeout_ticks(c.ms), c.ticks) << c.ms;
}

TEST(PollRecords, LayoutAndSelectsMasks)
{
    EXPECT_EQ(sizeof(pollfd), 8u);
    // A file without a poll operation is readable and writable to select,
    // never exceptional.
    EXPECT_TRUE(DEFAULT_POLLMASK & POLLIN_SET);
    EXPECT_TRUE(DEFAULT_POLLMASK & POLLOUT_SET);
    EXPECT_FALSE(DEFAULT_POLLMASK & POLLEX_SET);
    // A hang-up reads as readable, an error as both.
    EXPECT_TRUE(POLLHUP & POLLIN_SET);
    EXPECT_FALSE(POLLHUP & POLLOUT_SET);
    EXPECT_TRUE((POLLERR & POLLIN_SET) && (POLLERR & POLLOUT_SET));
    EXPECT_FALSE(POLLNVAL & (POLLIN_SET | POLLOUT_SET | POLLEX_SET));
}

}  // namespace
