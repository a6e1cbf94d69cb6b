// The battery-backed CMOS clock: index port 0x70, data port 0x71, each
// access followed by a write to port 0x80 as a delay. Callers keep
// interrupts off across an index/data pair.
#pragma once
#include <asm/io.h>

enum {
    RTC_SECONDS = 0,
    RTC_MINUTES = 2,
    RTC_HOURS = 4,
    RTC_DAY_OF_MONTH = 7,
    RTC_MONTH = 8,
    RTC_YEAR = 9,
    RTC_FREQ_SELECT = 0x0A,  // status A
    RTC_CONTROL = 0x0B,      // status B
};
constexpr unsigned char RTC_UIP = 0x80;         // status A: update in progress
constexpr unsigned char RTC_DIV_RESET2 = 0x70;  // status A: divider reset
constexpr unsigned char RTC_SET = 0x80;         // status B: stop updates

static inline unsigned char CMOS_READ(unsigned char addr)
{
    outb_p(addr, 0x70);
    return inb_p(0x71);
}
static inline void CMOS_WRITE(unsigned char val, unsigned char addr)
{
    outb_p(addr, 0x70);
    outb_p(val, 0x71);
}

static inline unsigned int bcd2bin(unsigned int v) { return (v & 15) + (v >> 4) * 10; }
static inline unsigned int bin2bcd(unsigned int v) { return ((v / 10) << 4) + v % 10; }

unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                     unsigned int minute, unsigned int second);
unsigned long get_cmos_time();
int set_rtc_mmss(unsigned long nowtime);
unsigned long do_slow_gettimeoffset();
unsigned long calibrate_tsc();
