// The clock discipline of adjtimex, the time-value conversions, the
// interval timers' tick values and the first-time time-zone warp.
#include <gtest/gtest.h>
#include <cstring>
#include "svc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/sched.h>
#include <vemox/time.h>
#include <uapi/errno.h>

namespace {

class Adjtimex : public ::testing::Test {
protected:
    void SetUp() override
    {
        svctest::reset();
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        time_offset = time_freq = time_reftime = time_adjust = 0;
        time_constant = 2;
        time_tolerance = 0x2000000;
        time_maxerror = time_esterror = NTP_PHASE_LIMIT;
        tick = 10000;
        xtime = {1000, 0};
    }
    long adj(unsigned modes, timex* t)
    {
        t->modes = modes;
        return do_adjtimex(t);
    }
};

TEST_F(Adjtimex, ReadingNeedsNoPrivilegeAndReportsTheUnsynchronisedState)
{
    fake::has_capability = 0;
    timex t{};
    EXPECT_EQ(adj(0, &t), TIME_ERROR);  // status 0x40 after start-up
    EXPECT_EQ(t.status, STA_UNSYNC);
    EXPECT_EQ(t.tick, 10000);
    EXPECT_EQ(t.maxerror, NTP_PHASE_LIMIT);
    EXPECT_EQ(t.jitter, 800 >> 2);
    EXPECT_EQ(t.time.tv_sec, 1000);
    t = {};
    t.offset = 5;
    EXPECT_EQ(adj(ADJ_OFFSET, &t), -EPERM);
}

TEST_F(Adjtimex, RangeChecks)
{
    struct {
        unsigned modes;
        long timex::*field;
        long value;
        long expect;
    } cases[] = {
        {ADJ_OFFSET, &timex::offset, 512000, -EINVAL},
        {ADJ_OFFSET, &timex::offset, -512000, -EINVAL},
        {ADJ_OFFSET, &timex::offset, 511999, TIME_ERROR},
        {ADJ_TICK, &timex::tick, 8999, -EINVAL},
        {ADJ_TICK, &timex::tick, 11001, -EINVAL},
        {ADJ_TICK, &timex::tick, 11000, TIME_ERROR},
        // Out of range inside the lock: the error state check still runs.
        {ADJ_FREQUENCY, &timex::freq, 0x2000001, TIME_ERROR},
        {ADJ_MAXERROR, &timex::maxerror, 0xfa0000, TIME_ERROR},
        {ADJ_TIMECONST, &timex::constant, -1, TIME_ERROR},
    };
    for (auto& c : cases) {
        timex t{};
        t.*c.field = c.value;
        EXPECT_EQ(adj(c.modes, &t), c.expect) << c.modes << " " << c.value;
    }
    EXPECT_EQ(tick, 11000);
    EXPECT_EQ(time_maxerror, NTP_PHASE_LIMIT);
    EXPECT_EQ(time_constant, 2);

    // With a synchronised clock an out-of-range value shows as -22, and the
    // modes applied before it stay.
    timex t{};
    t.status = 0;
    t.freq = 0x2000001;
    t.maxerror = 5;
    EXPECT_EQ(adj(ADJ_STATUS | ADJ_FREQUENCY | ADJ_MAXERROR, &t), -EINVAL);
    EXPECT_EQ(time_status, 0);
    EXPECT_EQ(time_maxerror, NTP_PHASE_LIMIT);
}

TEST_F(Adjtimex, StatusKeepsItsReadOnlyBits)
{
    time_status = STA_UNSYNC | STA_PPSSIGNAL;
    timex t{};
    t.status = 0x1f01;
    EXPECT_EQ(adj(ADJ_STATUS, &t), TIME_OK);
    EXPECT_EQ(time_status, 0x0001 | STA_PPSSIGNAL);
}

TEST_F(Adjtimex, OneShotAdjustmentReportsThePreviousOne)
{
    time_adjust = 123;
    timex t{};
    t.offset = 1000000;
    adj(ADJ_OFFSET_SINGLESHOT, &t);
    EXPECT_EQ(time_adjust, 1000000);
    EXPECT_EQ(t.offset, 123);
}

TEST_F(Adjtimex, PhaseLockedLoop)
{
    time_status = 0x0001;
    timex t{};
    t.offset = 1000;
    EXPECT_EQ(adj(ADJ_OFFSET, &t), TIME_OK);
    EXPECT_EQ(time_offset, 1000 << 12);
    EXPECT_EQ(time_reftime, 1000);
    EXPECT_EQ(time_freq, 0);

    xtime.tv_sec = 1010;
    t = {};
    t.offset = -2000;
    EXPECT_EQ(adj(ADJ_OFFSET, &t), TIME_OK);
    EXPECT_EQ(t.offset, -2000);
    EXPECT_EQ(time_freq, -((2000 * 10) >> 4));

    // A gap of 1200 seconds or more is an error and leaves the frequency.
    xtime.tv_sec = 1010 + 1200;
    t = {};
    t.offset = 10;
    EXPECT_EQ(adj(ADJ_OFFSET, &t), TIME_ERROR);
    EXPECT_EQ(time_freq, -1250);
}

TEST_F(Adjtimex, FrequencyLockedLoopAndTheToleranceClamp)
{
    time_status = 0x0001 | STA_FLL;
    time_reftime = 1000;
    xtime.tv_sec = 1100;
    timex t{};
    t.offset = 1000;
    EXPECT_EQ(adj(ADJ_OFFSET, &t), TIME_OK);
    EXPECT_EQ(time_freq, ((4096000 / 100) << 4) >> 2);

    xtime.tv_sec = 1110;  // below 16 seconds since the last update
    EXPECT_EQ(adj(ADJ_OFFSET, &t), TIME_ERROR);

    time_status = 0x0001;
    time_freq = 0x2000000 - 10;
    xtime.tv_sec = 1200;
    t.offset = 500000;
    adj(ADJ_OFFSET, &t);
    EXPECT_EQ(time_freq, 0x2000000);
    EXPECT_EQ(t.freq, 0x2000000);
}

TEST(TimeValues, ToTicksRoundsUpAndSaturates)
{
    struct {
        long sec, usec;
        unsigned long ticks;
    } cases[] = {
        {0, 0, 0},       {0, 1, 1},           {0, 10000, 1},           {0, 10001, 2}, {1, 0, 100},
        {2, 999999, 300}, {43000000, 0, 0xffffffffUL}, {42949672, 0, 4294967200UL}, {-1, 0, 0xffffffffUL},
    };
    for (auto& c : cases) {
        timeval tv{c.sec, c.usec};
        EXPECT_EQ(tvtojiffies(&tv), c.ticks) << c.sec << "." << c.usec;
    }
    timeval tv;
    jiffiestotv(250, &tv);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
}

class Itimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        svctest::reset();
        jiffies = 5000;
    }
    static itimerval val(long value_usec, long interval_usec)
    {
        return {{interval_usec / 1000000, interval_usec % 1000000}, {value_usec / 1000000, value_usec % 1000000}};
    }
};

TEST_F(Itimer, TickValues)
{
    itimerval v = val(10000, 20000);
    EXPECT_EQ(do_setitimer(ITIMER_VIRTUAL, &v, nullptr), 0);
    EXPECT_EQ(current->it_virt_value, 2u);  // the partial tick does not count
    EXPECT_EQ(current->it_virt_incr, 2u);
    EXPECT_EQ(do_setitimer(ITIMER_PROF, &v, nullptr), 0);
    EXPECT_EQ(current->it_prof_value, 2u);
    EXPECT_EQ(do_setitimer(ITIMER_REAL, &v, nullptr), 0);
    EXPECT_EQ(current->it_real_value, 1u);
    EXPECT_TRUE(svctest::timer_added);
    EXPECT_EQ(svctest::timer_expires, 5001u);
    EXPECT_EQ(do_setitimer(3, &v, nullptr), -EINVAL);
    itimerval out;
    EXPECT_EQ(do_getitimer(3, &out), -EINVAL);
}

TEST_F(Itimer, OldValueAndDisarm)
{
    itimerval v = val(1500000, 0);
    do_setitimer(ITIMER_REAL, &v, nullptr);
    jiffies = jiffies + 30;
    itimerval off{}, old;
    EXPECT_EQ(do_setitimer(ITIMER_REAL, &off, &old), 0);
    EXPECT_EQ(old.it_value.tv_sec, 1);
    EXPECT_EQ(old.it_value.tv_usec, 200000);
    EXPECT_FALSE(timer_pending(&current->real_timer));
    EXPECT_EQ(do_getitimer(ITIMER_REAL, &old), 0);
    EXPECT_EQ(old.it_value.tv_sec, 0);
    EXPECT_EQ(old.it_value.tv_usec, 0);
}

TEST_F(Itimer, RealTimerFiringSendsAlarmAndReloads)
{
    current->real_timer.data = reinterpret_cast<unsigned long>(current);
    itimerval v = val(10000, 0);
    do_setitimer(ITIMER_REAL, &v, nullptr);
    del_timer(&current->real_timer);  // as the wheel does when it runs it
    it_real_fn(current->real_timer.data);
    EXPECT_EQ(svctest::last_signal, 14);
    EXPECT_FALSE(timer_pending(&current->real_timer));
    itimerval out;
    do_getitimer(ITIMER_REAL, &out);
    EXPECT_EQ(out.it_value.tv_usec, 0);  // fired, no interval: 0

    v = val(10000, 50000);
    do_setitimer(ITIMER_REAL, &v, nullptr);
    del_timer(&current->real_timer);
    it_real_fn(current->real_timer.data);
    EXPECT_TRUE(timer_pending(&current->real_timer));
    EXPECT_EQ(svctest::timer_expires, 5005u);
}

TEST(TimeOfDay, FirstTimeZoneAloneWarpsTheClockOnce)
{
    svctest::reset();
    xtime = {100000, 0};
    time_zone tz{60, 0};
    fake::has_capability = 0;
    EXPECT_EQ(do_sys_settimeofday(nullptr, &tz), -EPERM);
    EXPECT_EQ(sys_stime(nullptr), -EPERM);
    fake::has_capability = 1;
    EXPECT_EQ(do_sys_settimeofday(nullptr, &tz), 0);
    EXPECT_EQ(xtime.tv_sec, 100000 + 3600);
    EXPECT_EQ(do_sys_settimeofday(nullptr, &tz), 0);
    EXPECT_EQ(xtime.tv_sec, 100000 + 3600);

    timeval tv;
    time_zone got;
    EXPECT_EQ(sys_gettimeofday(&tv, &got), 0);
    EXPECT_EQ(got.tz_minuteswest, 60);
    fake::fault_begin = &tv;
    fake::fault_end = &tv + 1;
    EXPECT_EQ(sys_gettimeofday(&tv, nullptr), -EFAULT);
    int t;
    EXPECT_EQ(sys_time(reinterpret_cast<int*>(&tv)), -EFAULT);
    EXPECT_EQ(sys_time(&t), 103600);
    EXPECT_EQ(t, 103600);
}

}  // namespace
