// The real-time clock device (misc minor 135): the time record of its
// ioctls and the clock's register conversions.
#pragma once
#include <vemox/types.h>

struct rtc_time {
    s32 tm_sec;
    s32 tm_min;
    s32 tm_hour;
    s32 tm_mday;  // 1-31
    s32 tm_mon;   // 0-11
    s32 tm_year;  // years since 1900
    s32 tm_wday;
    s32 tm_yday;
    s32 tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);
static_assert(__builtin_offsetof(rtc_time, tm_year) == 20);

constexpr unsigned RTC_AIE_ON = 0x7001, RTC_AIE_OFF = 0x7002;
constexpr unsigned RTC_UIE_ON = 0x7003, RTC_UIE_OFF = 0x7004;
constexpr unsigned RTC_PIE_ON = 0x7005, RTC_PIE_OFF = 0x7006;
constexpr unsigned RTC_ALM_SET = 0x40247007, RTC_ALM_READ = 0x80247008;
constexpr unsigned RTC_RD_TIME = 0x80247009, RTC_SET_TIME = 0x4024700a;
constexpr unsigned RTC_IRQP_READ = 0x8004700b, RTC_IRQP_SET = 0x4004700c;

// Chip register values (BCD) for a date and time to set.
struct rtc_chip_time {
    u8 sec, min, hour, day, mon, year;
};

// Checks a time record for setting against the epoch (the year a chip
// year of 0 stands for) and converts it: 0, or -22.
int rtc_time_to_chip(const rtc_time& t, u32 epoch, rtc_chip_time* out);
// Years since 1900 for a chip year (binary): chip years 0-69 after the
// epoch 1900 are 2000-2069.
int rtc_chip_year_to_tm(unsigned year, u32 epoch);
// The alarm register value for an hour, minute or second: BCD, or 0xFF
// (match any) at or above the limit.
u8 rtc_alarm_reg(s32 value, unsigned limit);
// The periodic rate select for a frequency that is a power of two.
unsigned rtc_rate_select(unsigned long freq);
// The text of /proc/rtc from the clock's registers.
struct rtc_status_regs {
    rtc_time now;
    rtc_time alarm;
    u8 reg_b, reg_d;
    u32 epoch;
    unsigned long freq;
};
int rtc_format_status(char* buf, const rtc_status_regs& r);

int rtc_init();
int get_rtc_status(char* buf);
