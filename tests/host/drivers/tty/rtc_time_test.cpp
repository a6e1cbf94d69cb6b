// The clock device's conversions: which dates may be set and what the chip
// gets, the alarm's match-any value, the rate select and /proc/rtc.
#include <gtest/gtest.h>
#include <vemox/rtc.h>
#include <cstring>
#include <string>

namespace {

rtc_time date(int y, int mon, int d, int h = 12, int mi = 0, int s = 0)
{
    rtc_time t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

TEST(RtcTime, DatesToSet)
{
    struct Case {
        rtc_time t;
        int want;
        u8 chip_year;
    } cases[] = {
        {date(2000, 2, 29), 0, 0x00},      // leap: divisible by 400
        {date(1900, 2, 29), -22, 0},       // before 1970
        {date(2100, 2, 29), -22, 0},       // not a leap year
        {date(2069, 12, 31), 0, 0x69},     // 169 after the epoch: stored as 69
        {date(2070, 1, 1), -22, 0},        // 170 after the epoch
        {date(1970, 1, 1), 0, 0x70},
        {date(1999, 4, 31), -22, 0},       // April has 30 days
        {date(1999, 13, 1), -22, 0},
        {date(1999, 1, 0), -22, 0},
        {date(1999, 1, 1, 24), -22, 0},
        {date(1999, 1, 1, 23, 60), -22, 0},
        {date(1999, 1, 1, 23, 59, 60), -22, 0},
    };
    for (const Case& c : cases) {
        rtc_chip_time chip = {};
        EXPECT_EQ(c.want, rtc_time_to_chip(c.t, 1900, &chip))
            << c.t.tm_year + 1900 << "-" << c.t.tm_mon + 1 << "-" << c.t.tm_mday;
        if (c.want == 0) {
            EXPECT_EQ(c.chip_year, chip.year);
        }
    }
    rtc_chip_time chip;
    ASSERT_EQ(0, rtc_time_to_chip(date(2038, 11, 23, 19, 45, 7), 1900, &chip));
    EXPECT_EQ(0x07, chip.sec);
    EXPECT_EQ(0x45, chip.min);
    EXPECT_EQ(0x19, chip.hour);
    EXPECT_EQ(0x23, chip.day);
    EXPECT_EQ(0x11, chip.mon);
    EXPECT_EQ(0x38, chip.year);
}

TEST(RtcTime, ChipYearsZeroToSixtyNineAreThisCentury)
{
    EXPECT_EQ(169, rtc_chip_year_to_tm(69, 1900));
    EXPECT_EQ(100, rtc_chip_year_to_tm(0, 1900));
    EXPECT_EQ(70, rtc_chip_year_to_tm(70, 1900));
    EXPECT_EQ(99, rtc_chip_year_to_tm(99, 1900));
}

TEST(RtcTime, AlarmOutOfRangeMatchesAny)
{
    EXPECT_EQ(0xFF, rtc_alarm_reg(25, 24));
    EXPECT_EQ(0x23, rtc_alarm_reg(23, 24));
    EXPECT_EQ(0xFF, rtc_alarm_reg(60, 60));
    EXPECT_EQ(0x59, rtc_alarm_reg(59, 60));
    // Only the low 8 bits count: 256 + 5 is 5.
    EXPECT_EQ(0x05, rtc_alarm_reg(261, 60));
}

TEST(RtcTime, RateSelect)
{
    EXPECT_EQ(15u, rtc_rate_select(2));
    EXPECT_EQ(6u, rtc_rate_select(1024));
    EXPECT_EQ(3u, rtc_rate_select(8192));
}

TEST(RtcTime, ProcTextShowsMatchAnyAlarmFields)
{
    rtc_status_regs r = {};
    r.now = date(2000, 2, 29, 0, 0, 5);
    r.alarm.tm_hour = 165;  // 0xFF read back as BCD
    r.alarm.tm_min = 30;
    r.alarm.tm_sec = 165;
    r.reg_b = 0x02 | 0x20;
    r.reg_d = 0x80;
    r.epoch = 1900;
    r.freq = 1024;
    char buf[1024];
    int n = rtc_format_status(buf, r);
    EXPECT_EQ(std::string(buf, size_t(n)),
              "rtc_time\t: 00:00:05\nrtc_date\t: 2000-02-29\nrtc_epoch\t: 1900\n"
              "alarm\t\t: **:30:**\n"
              "DST_enable\t: no\nBCD\t\t: yes\n24hr\t\t: yes\nsquare_wave\t: no\n"
              "alarm_IRQ\t: yes\nupdate_IRQ\t: no\nperiodic_IRQ\t: no\n"
              "periodic_freq\t: 1024\nbatt_status\t: okay\n");
}

}  // namespace
