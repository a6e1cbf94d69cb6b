// The timer wheel against a naive model, the old timer table, task queues,
// the wall clock's slewing, NTP frequency and leap seconds, load averages.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "sched_fakes.h"
#include "wheel_model.h"
#include <vemox/sched.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>

namespace {

using namespace wheel_model;

int rearms;
timer_list self_timer;
void rearm_self(unsigned long)
{
    rearms++;
    if (rearms < 3) {
        self_timer.expires = jiffies;  // due at the tick being processed
        add_timer(&self_timer);
    }
}

TEST(TimerWheel, TimerRearmedForTheCurrentTickRunsAtTheNextProcessing)
{
    init_timer(&self_timer);
    self_timer.function = rearm_self;
    self_timer.expires = jiffies;
    rearms = 0;
    add_timer(&self_timer);
    process_tick();
    EXPECT_EQ(rearms, 1);
    process_tick();
    EXPECT_EQ(rearms, 2);
    process_tick();
    EXPECT_EQ(rearms, 3);
    process_tick();
    EXPECT_EQ(rearms, 3);
}

TEST(TimerWheel, AddingAPendingTimerWarnsAndChangesNothing)
{
    timer_list t;
    init_timer(&t);
    t.function = record_fire;
    t.data = 7;
    t.expires = jiffies + 5;
    add_timer(&t);
    fake::messages.clear();
    t.expires = jiffies + 1;
    add_timer(&t);
    EXPECT_NE(fake::messages.find("bug: kernel timer added twice at "), std::string::npos);
    fired_now.clear();
    for (int i = 0; i < 4; i++)
        process_tick();
    EXPECT_TRUE(fired_now.empty());  // still at its first place
    EXPECT_EQ(del_timer(&t), 1);
    EXPECT_EQ(del_timer(&t), 0);
}

TEST(TimerWheel, ModTimerArmsANonPendingTimer)
{
    timer_list t;
    init_timer(&t);
    t.function = record_fire;
    t.data = 9;
    mod_timer(&t, jiffies + 300);  // level 2, cascaded into level 1 later
    fired_now.clear();
    unsigned long start = jiffies;
    while (fired_now.empty() && jiffies - start < 400)
        process_tick();
    EXPECT_EQ(jiffies - start, 301u);
    EXPECT_EQ(fired_now, std::vector<int>{9});
}

int old_timer_runs;
void old_timer_fn() { old_timer_runs++; }

TEST(OldTimers, ArmedEntriesRunOnceWhenDue)
{
    old_timer_runs = 0;
    timer_table[COPRO_TIMER] = {jiffies + 3, old_timer_fn};
    timer_active |= 1ul << COPRO_TIMER;
    timer_table[RS_TIMER] = {jiffies, old_timer_fn};
    timer_active |= 1ul << RS_TIMER;
    process_tick();
    EXPECT_EQ(old_timer_runs, 1);
    EXPECT_FALSE(timer_active & (1ul << RS_TIMER));
    process_tick();
    process_tick();
    EXPECT_EQ(old_timer_runs, 1);
    process_tick();
    EXPECT_EQ(old_timer_runs, 2);
    EXPECT_EQ(timer_active, 0u);
}

std::vector<int> tq_order;
tqueue_entry tq_a, tq_b;
void tq_record(void* p)
{
    int v = (int)(long)p;
    tq_order.push_back(v);
    if (v == 1 && tq_order.size() < 3)
        queue_task(&tq_a, &tq_immediate);  // may queue itself again
}

TEST(TaskQueues, RunNewestFirstAndEntriesMayRequeueThemselves)
{
    tq_a = {nullptr, 0, tq_record, (void*)1};
    tq_b = {nullptr, 0, tq_record, (void*)2};
    EXPECT_EQ(queue_task(&tq_a, &tq_immediate), 1);
    EXPECT_EQ(queue_task(&tq_a, &tq_immediate), 0);  // already queued
    EXPECT_EQ(queue_task(&tq_b, &tq_immediate), 1);
    immediate_bh();
    EXPECT_EQ(tq_order, (std::vector<int>{2, 1}));
    EXPECT_NE(tq_immediate, nullptr);
    immediate_bh();
    EXPECT_EQ(tq_order, (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(tq_immediate, nullptr);
}

// ---- Wall clock -------------------------------------------------------------

struct WallClock : ::testing::Test {
    void SetUp() override
    {
        xtime = {1000, 0};
        time_adjust = 0;
        time_offset = 0;
        time_freq = 0;
        time_adj = 0;
        time_phase = 0;
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
        time_maxerror = 0;
    }
    static long long usecs() { return (long long)xtime.tv_sec * 1000000 + xtime.tv_usec; }
};

TEST_F(WallClock, SlewsAnAdjustmentByAtMostFiveMicrosecondsATick)
{
    for (long adjust : {1000l, -1000l, 3l}) {
        SetUp();
        time_adjust = adjust;
        long long start = usecs();
        update_wall_time(100);
        long long want = 100 * 10000 + (adjust > 0 ? std::min(adjust, 500l) : std::max(adjust, -500l));
        EXPECT_EQ(usecs() - start, want) << adjust;
        update_wall_time(100);
        EXPECT_EQ(usecs() - start, 200 * 10000 + adjust) << adjust;
        EXPECT_EQ(time_adjust, 0);
    }
}

TEST_F(WallClock, FrequencyOffsetGainsAboutOneMicrosecondPerSecondPerPpm)
{
    // time_freq is in parts per million scaled by 2^16.
    for (long ppm : {1l, 10l, -10l}) {
        SetUp();
        time_freq = ppm << 16;
        long long start = usecs();
        for (int s = 0; s < 100; s++)
            for (int t = 0; t < 100; t++)
                update_wall_time(1);
        long long gained = usecs() - start - 100ll * 1000000;
        EXPECT_NEAR((double)gained, (double)(ppm * 100), std::abs(ppm) * 2.0 + 2) << ppm;
    }
}

TEST_F(WallClock, MaxErrorGrowsAndMarksTheClockUnsynchronised)
{
    time_status = 0;
    time_maxerror = 16384000 - 600;
    second_overflow();
    EXPECT_EQ(time_maxerror, 16384000 - 88);
    EXPECT_FALSE(time_status & STA_UNSYNC);
    second_overflow();
    EXPECT_EQ(time_maxerror, 16384000);
    EXPECT_TRUE(time_status & STA_UNSYNC);
}

TEST_F(WallClock, PendingLeapInsertionHoldsMidnightBackOnce)
{
    time_status = STA_INS;
    time_state = TIME_INS;
    xtime = {86399, 999999};
    fake::messages.clear();
    update_wall_time(1);
    EXPECT_EQ(xtime.tv_sec, 86399);
    EXPECT_EQ(time_state, TIME_OOP);
    EXPECT_EQ(fake::messages, "<5>Clock: inserting leap second 23:59:60 UTC\n");
    for (int i = 0; i < 100; i++)
        update_wall_time(1);
    EXPECT_EQ(xtime.tv_sec, 86400);
    EXPECT_EQ(time_state, TIME_WAIT);
    time_status = 0;
    for (int i = 0; i < 100; i++)
        update_wall_time(1);
    EXPECT_EQ(xtime.tv_sec, 86401);
    EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(WallClock, PendingLeapDeletionSkipsTheLastSecond)
{
    time_status = STA_DEL;
    time_state = TIME_DEL;
    xtime = {2 * 86400 - 3, 999999};
    fake::messages.clear();
    update_wall_time(1);
    EXPECT_EQ(xtime.tv_sec, 2 * 86400 - 2);
    EXPECT_EQ(time_state, TIME_DEL);
    for (int i = 0; i < 100; i++)
        update_wall_time(1);
    EXPECT_EQ(xtime.tv_sec, 2 * 86400);
    EXPECT_EQ(time_state, TIME_WAIT);
    EXPECT_EQ(fake::messages, "<5>Clock: deleting leap second 23:59:59 UTC\n");
}

TEST_F(WallClock, PhaseOffsetIsWorkedOffGradually)
{
    // Half a millisecond ahead, in the scaled units adjtimex stores.
    time_status = 0;
    time_offset = 500l << 12;
    long long start = usecs();
    for (int s = 0; s < 60; s++)
        for (int t = 0; t < 100; t++)
            update_wall_time(1);
    long long gained = usecs() - start - 60ll * 1000000;
    // What the clock gained is what left the offset (in microseconds).
    double worked_off = ((500l << 12) - time_offset) / 4096.0;
    EXPECT_GT(worked_off, 50);
    EXPECT_NEAR((double)gained, worked_off, 3);
}

// ---- Load averages --------------------------------------------------------------

TEST(LoadAverage, OneBusyTaskApproachesOneWithTheMinuteTimeConstant)
{
    task_struct busy{};
    busy.state = TASK_RUNNING;
    busy.next_task = &init_task;
    busy.prev_task = &init_task;
    init_task.next_task = &busy;
    init_task.prev_task = &busy;
    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    // Run until the first update so that the counting starts on a boundary.
    while (avenrun[0] == 0)
        calc_load(1);
    avenrun[0] = avenrun[1] = avenrun[2] = 0;
    // 60 seconds: the 1-minute average reaches 1 - 1/e, the others less.
    for (int i = 0; i < 60 * HZ; i++)
        calc_load(1);
    EXPECT_NEAR(avenrun[0] / 2048.0, 0.63, 0.03);
    EXPECT_NEAR(avenrun[1] / 2048.0, 0.18, 0.03);
    EXPECT_NEAR(avenrun[2] / 2048.0, 0.065, 0.02);
    // Sleepers in an interruptible wait do not count, uninterruptible ones do.
    EXPECT_EQ(count_active_tasks(), FIXED_1);
    busy.state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(count_active_tasks(), 0u);
    busy.state = TASK_UNINTERRUPTIBLE;
    EXPECT_EQ(count_active_tasks(), FIXED_1);
    init_task.next_task = init_task.prev_task = &init_task;
}

// ---- nanosleep argument checks -----------------------------------------------------

TEST(Nanosleep, RejectsOutOfRangeNanoseconds)
{
    timespec req = {0, 1500000000};
    EXPECT_EQ(sys_nanosleep(&req, nullptr), -22);
    req = {-1, 0};
    EXPECT_EQ(sys_nanosleep(&req, nullptr), -22);
}

TEST(ScheduleTimeout, NegativeTimeoutComplainsAndReturnsAtOnce)
{
    fake::messages.clear();
    int before = schedtest::switches;
    EXPECT_EQ(schedule_timeout(-1), 0);
    EXPECT_NE(fake::messages.find("<3>schedule_timeout: wrong timeout value ffffffff from "),
              std::string::npos);
    EXPECT_EQ(schedtest::switches, before);
}

}  // namespace
