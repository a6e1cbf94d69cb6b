// The clock device's conversions between time records and chip values,
// and its /proc text; no hardware access here.
#include <vemox/rtc.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>

namespace {
constexpr unsigned bin2bcd(unsigned v) { return ((v / 10) << 4) + v % 10; }
constexpr bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr u8 days_in_mo[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}  // namespace

int rtc_time_to_chip(const rtc_time& t, u32 epoch, rtc_chip_time* out)
{
    unsigned yrs = unsigned(t.tm_year) + 1900;
    unsigned mon = u8(t.tm_mon + 1);
    unsigned day = u8(t.tm_mday), hrs = u8(t.tm_hour), min = u8(t.tm_min), sec = u8(t.tm_sec);
    if (t.tm_year < 70 || yrs < 1970)
        return -EINVAL;
    if (mon > 12 || day == 0)
        return -EINVAL;
    if (day > unsigned(days_in_mo[mon] + (mon == 2 && leap(yrs))))
        return -EINVAL;
    if (hrs >= 24 || min >= 60 || sec >= 60)
        return -EINVAL;
    if (yrs - epoch > 255)
        return -EINVAL;
    if (yrs - epoch > 169)
        return -EINVAL;
    if (yrs - epoch >= 100)
        yrs -= 100;
    *out = {u8(bin2bcd(sec)), u8(bin2bcd(min)), u8(bin2bcd(hrs)), u8(bin2bcd(day)),
            u8(bin2bcd(mon)), u8(bin2bcd(yrs - epoch))};
    return 0;
}

int rtc_chip_year_to_tm(unsigned year, u32 epoch)
{
    int y = int(year + epoch) - 1900;
    if (y <= 69)
        y += 100;
    return y;
}

u8 rtc_alarm_reg(s32 value, unsigned limit)
{
    unsigned v = u8(value);
    return v >= limit ? 0xFF : u8(bin2bcd(v));
}

unsigned rtc_rate_select(unsigned long freq)
{
    unsigned tmp = 0;
    while (freq > (1ul << tmp))
        tmp++;
    return 16 - tmp;
}

int rtc_format_status(char* buf, const rtc_status_regs& r)
{
    char* p = buf;
    p += sprintf(p, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04lu\n",
                 r.now.tm_hour, r.now.tm_min, r.now.tm_sec, r.now.tm_year + 1900,
                 r.now.tm_mon + 1, r.now.tm_mday, (unsigned long)r.epoch);
    p += sprintf(p, "alarm\t\t: ");
    if (unsigned(r.alarm.tm_hour) <= 23)
        p += sprintf(p, "%02d:", r.alarm.tm_hour);
    else
        p += sprintf(p, "**:");
    if (unsigned(r.alarm.tm_min) <= 59)
        p += sprintf(p, "%02d:", r.alarm.tm_min);
    else
        p += sprintf(p, "**:");
    if (unsigned(r.alarm.tm_sec) <= 59)
        p += sprintf(p, "%02d\n", r.alarm.tm_sec);
    else
        p += sprintf(p, "**\n");
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    p += sprintf(p,
                 "DST_enable\t: %s\nBCD\t\t: %s\n24hr\t\t: %s\nsquare_wave\t: %s\n"
                 "alarm_IRQ\t: %s\nupdate_IRQ\t: %s\nperiodic_IRQ\t: %s\n"
                 "periodic_freq\t: %ld\nbatt_status\t: %s\n",
                 yn(r.reg_b & 0x01), yn(!(r.reg_b & 0x04)), yn(r.reg_b & 0x02), yn(r.reg_b & 0x08),
                 yn(r.reg_b & 0x20), yn(r.reg_b & 0x10), yn(r.reg_b & 0x40), long(r.freq),
                 (r.reg_d & 0x80) ? "okay" : "dead");
    return int(p - buf);
}
