// The date formula, the CMOS clock read and write-back decision, setting
// the time of day and the 8254 interpolation, over a fake CMOS clock and
// timer chip.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "sched_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/timer.h>
#include "../../../i386/time_cmos.h"

namespace {

// A CMOS clock and 8254 channel 0 behind the port fakes.
struct fake_chips {
    unsigned char cmos[128] = {};
    unsigned char index = 0;
    int uip_reads = 0;       // status A reads that show an update in progress
    unsigned pit_count = 0;  // channel 0's latched count
    int pit_byte = 0;
    bool irq0_pending = false;
    bool irr_selected = false;
    std::vector<std::pair<int, int>> writes;  // (register, value) written
} chips;

void port_out(u8 v, u16 port)
{
    switch (port) {
    case 0x70: chips.index = v & 0x7f; break;
    case 0x71:
        chips.cmos[chips.index] = v;
        chips.writes.push_back({chips.index, v});
        break;
    case 0x43: chips.pit_byte = 0; break;
    case 0x20: chips.irr_selected = v == 0x0A; break;
    }
}

u8 port_in(u16 port)
{
    switch (port) {
    case 0x71:
        if (chips.index == RTC_FREQ_SELECT && chips.uip_reads > 0) {
            chips.uip_reads--;
            return chips.cmos[RTC_FREQ_SELECT] | RTC_UIP;
        }
        return chips.cmos[chips.index];
    case 0x40: return (chips.pit_count >> (8 * chips.pit_byte++)) & 0xff;
    case 0x20: return chips.irr_selected && chips.irq0_pending ? 1 : 0;
    }
    return 0xff;
}

struct Clock : ::testing::Test {
    void SetUp() override
    {
        chips = fake_chips{};
        fake::port_out = port_out;
        fake::port_in = port_in;
        fake::messages.clear();
    }
    void TearDown() override
    {
        fake::port_out = nullptr;
        fake::port_in = nullptr;
    }
    void set_cmos(int y, int mo, int d, int h, int mi, int s)
    {
        chips.cmos[RTC_YEAR] = bin2bcd(y);
        chips.cmos[RTC_MONTH] = bin2bcd(mo);
        chips.cmos[RTC_DAY_OF_MONTH] = bin2bcd(d);
        chips.cmos[RTC_HOURS] = bin2bcd(h);
        chips.cmos[RTC_MINUTES] = bin2bcd(mi);
        chips.cmos[RTC_SECONDS] = bin2bcd(s);
    }
};

TEST(DateFormula, SecondsSinceTheEpoch)
{
    struct {
        unsigned y, mo, d, h, mi, s;
        unsigned long t;
    } rows[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {1999, 12, 31, 23, 59, 59, 946684799},
        {2000, 1, 1, 0, 0, 0, 946684800},
        {2000, 2, 29, 12, 0, 0, 951825600},  // a leap day
        {2005, 3, 1, 0, 0, 0, 1109635200},
        {2038, 1, 19, 3, 14, 7, 2147483647},
        {2100, 3, 1, 0, 0, 0, 4107542400ul},  // 2100 is no leap year
    };
    for (auto& r : rows)
        EXPECT_EQ(mktime(r.y, r.mo, r.d, r.h, r.mi, r.s), r.t) << r.y << "-" << r.mo << "-" << r.d;
}

TEST_F(Clock, CmosYearBelowSeventyIsThisCentury)
{
    set_cmos(99, 12, 31, 23, 59, 0);
    chips.uip_reads = 3;  // an update cycle is running: wait it out
    EXPECT_EQ(get_cmos_time(), 946684740ul);
    EXPECT_EQ(chips.uip_reads, 0);
    set_cmos(5, 3, 1, 0, 0, 0);
    EXPECT_EQ(get_cmos_time(), 1109635200ul);
}

TEST_F(Clock, WriteBackDecisionFollowsTheHalfHourRule)
{
    struct {
        int cmos_minutes;
        unsigned long t;  // system time
        bool written;
        int minutes_written;
        const char* warning;
    } rows[] = {
        // Ten minutes off: within the 30-minute window after the half-hour
        // adjustment, so it is corrected.
        {5, 15 * 60 + 42, true, 15, ""},
        {15, 5 * 60 + 42, true, 5, ""},
        // Thirty minutes off, as in a half-hour time zone: the clock keeps
        // its half hour and gets the seconds and minutes within it.
        {45, 15 * 60 + 7, true, 45, ""},
        // 55 against 05: fifty minutes apart, refused.
        {55, 5 * 60, false, 0, "<4>set_rtc_mmss: can't update from 55 to 5\n"},
        {0, 59 * 60 + 59, false, 0, "<4>set_rtc_mmss: can't update from 0 to 59\n"},
        {30, 3600 * 24 * 365 + 30 * 60 + 1, true, 30, ""},
    };
    for (auto& r : rows) {
        SetUp();
        chips.cmos[RTC_MINUTES] = bin2bcd(r.cmos_minutes);
        chips.cmos[RTC_CONTROL] = 0x02;
        chips.cmos[RTC_FREQ_SELECT] = 0x26;
        int result = set_rtc_mmss(r.t);
        EXPECT_EQ(result, r.written ? 0 : -1) << r.cmos_minutes << " " << r.t;
        EXPECT_EQ(fake::messages, r.warning);
        if (r.written) {
            EXPECT_EQ(chips.cmos[RTC_SECONDS], bin2bcd(r.t % 60));
            EXPECT_EQ(chips.cmos[RTC_MINUTES], bin2bcd(r.minutes_written));
        }
        // Hours and date are never written; updates are stopped during the
        // write and the status registers put back.
        for (auto& w : chips.writes)
            EXPECT_TRUE(w.first == RTC_SECONDS || w.first == RTC_MINUTES ||
                        w.first == RTC_CONTROL || w.first == RTC_FREQ_SELECT);
        ASSERT_GE(chips.writes.size(), 4u);
        EXPECT_EQ(chips.writes[0], std::make_pair((int)RTC_CONTROL, 0x82));
        EXPECT_EQ(chips.writes[1], std::make_pair((int)RTC_FREQ_SELECT, 0x76));
        EXPECT_EQ(chips.cmos[RTC_CONTROL], 0x02);
        EXPECT_EQ(chips.cmos[RTC_FREQ_SELECT], 0x26);
    }
}

TEST_F(Clock, SettingTheTimeStoresTheTicksTime)
{
    // 3000 microseconds of the current tick have passed.
    chips.pit_count = 8351;
    timeval tv = {1000000, 0};
    do_settimeofday(&tv);
    EXPECT_EQ(xtime.tv_sec, 1000000 - 1);
    EXPECT_EQ(xtime.tv_usec, 1000000 - 3000);
    EXPECT_TRUE(time_status & STA_UNSYNC);
    EXPECT_EQ(time_maxerror, NTP_PHASE_LIMIT);
    EXPECT_EQ(time_adjust, 0);
    timeval now;
    do_gettimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1000000);
    EXPECT_EQ(now.tv_usec, 0);
}

TEST_F(Clock, SlowOffsetNeverGoesBackAcrossAPendingTick)
{
    // Late in a tick, then the counter wraps before the tick's interrupt
    // is handled: the reading must move on, not back.
    jiffies = jiffies + 1;
    chips.pit_count = 100;
    unsigned long late = do_slow_gettimeoffset();
    EXPECT_GT(late, 9800u);
    chips.pit_count = 11900;
    chips.irq0_pending = true;
    unsigned long wrapped = do_slow_gettimeoffset();
    EXPECT_GT(wrapped, late);
    EXPECT_LT(wrapped, 10100u);
    // The tick was handled. In the next one, with no tick pending, a count
    // that went up is a torn latch of its two bytes.
    jiffies = jiffies + 1;
    chips.irq0_pending = false;
    chips.pit_count = 5000;
    unsigned long mid = do_slow_gettimeoffset();
    chips.pit_count = 5100;
    unsigned long torn = do_slow_gettimeoffset();
    EXPECT_EQ(torn, ((11931 - (5100 - 256)) * 10000ul + 5966) / 11932);
    EXPECT_GT(torn, mid);
}

}  // namespace
