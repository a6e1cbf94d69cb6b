// The clock interrupt and the PC side of the time of day: the CMOS clock
// read at start-up and written back every 11 minutes while the time is kept
// from outside, the time-stamp counter's calibration, and the time since
// the last tick from the counter or from the 8254.
//
// Locking: xtime_lock (interrupts off) around xtime; CMOS index/data pairs
// only with interrupts off.
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/time.h>
#include <vemox/timer.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/processor.h>
#include <asm/system.h>
#include "time_cmos.h"
#include "../kernel/sched_deps.h"
#include "profile.h"
#include <vemox/export.h>

extern "C" int x86_udelay_tsc;
void dodgy_tsc();

// The 8254's input clock gives this many counts per 10 ms tick.
constexpr unsigned long LATCH = 11932;

int use_tsc;
unsigned long last_tsc_low;
unsigned long delay_at_last_interrupt;
unsigned long fast_gettimeoffset_quotient;
unsigned long cpu_khz;
long last_rtc_update;

#ifdef VEMOX_HOST_TEST
unsigned long long rdtsc_fake();
static inline unsigned long rdtsc_low() { return (unsigned long)rdtsc_fake(); }
static inline unsigned long long rdtsc64() { return rdtsc_fake(); }
#else
static inline unsigned long rdtsc_low()
{
    unsigned long lo;
    asm volatile("rdtsc" : "=a"(lo) : : "edx");
    return lo;
}
static inline unsigned long long rdtsc64()
{
    unsigned long lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((unsigned long long)hi << 32) | lo;
}
#endif

namespace {

// The 8254 count and tick of the previous slow reading.
long slow_count_p = LATCH;
unsigned long slow_jiffies_p;

// Interpolates from the time-stamp counter read at the last tick.
unsigned long do_fast_gettimeoffset()
{
    unsigned long eax = rdtsc_low() - last_tsc_low;
    unsigned long edx = (unsigned long)(((unsigned long long)eax * fast_gettimeoffset_quotient) >> 32);
    return delay_at_last_interrupt + edx;
}

}  // namespace

// Interpolates from the 8254's current count. A count that seems to have
// gone up since the last reading in the same tick means either the tick
// has wrapped the counter without its interrupt being handled yet, or the
// two bytes were latched inconsistently.
unsigned long do_slow_gettimeoffset()
{
    outb_p(0x00, 0x43);  // latch channel 0
    long count = inb_p(0x40);
    unsigned long jiffies_t = jiffies;
    count |= inb_p(0x40) << 8;

    if (jiffies_t == slow_jiffies_p) {
        if (count > slow_count_p) {
            outb_p(0x0A, 0x20);  // the master's request register
            if (inb(0x20) & 0x01)
                count -= LATCH;
            else
                count -= 256;  // torn latch: the high byte moved on
        }
    } else {
        slow_jiffies_p = jiffies_t;
    }
    slow_count_p = count;
    count = ((long)(LATCH - 1) - count) * tick;
    return (count + (long)LATCH / 2) / (long)LATCH;
}

unsigned long (*do_gettimeoffset)() = do_slow_gettimeoffset;

namespace {

// The latest time of day handed out. Interpolation can run ahead of the
// next tick when its interrupt is late, and the processors' counters are
// only synchronised to within the time their start-up took; either would
// let a later reading come out earlier. Readings never go below this one,
// except after the clock is set.
timeval last_reading;
spinlock_t last_reading_lock = SPIN_LOCK_UNLOCKED;

}  // namespace

void time_was_set()
{
    spin_lock(&last_reading_lock);
    last_reading = {};
    spin_unlock(&last_reading_lock);
}

long current_seconds()
{
    long tick = *static_cast<volatile long*>(&xtime.tv_sec);
    long handed = *static_cast<volatile long*>(&last_reading.tv_sec);
    return handed > tick ? handed : tick;
}

void do_gettimeofday(timeval* tv)
{
    unsigned long flags;
    local_irq_save(flags);
    read_lock(&xtime_lock);
    long usec = do_gettimeoffset();
    usec += lost_ticks * (1000000 / HZ);
    long sec = xtime.tv_sec;
    usec += xtime.tv_usec;
    while (usec >= 1000000) {
        usec -= 1000000;
        sec++;
    }
    // Under the read lock, so that a setter (who holds it for writing)
    // cannot reset the floor between this reading and its update.
    spin_lock(&last_reading_lock);
    if (sec < last_reading.tv_sec || (sec == last_reading.tv_sec && usec < last_reading.tv_usec)) {
        sec = last_reading.tv_sec;
        usec = last_reading.tv_usec;
    } else {
        last_reading.tv_sec = sec;
        last_reading.tv_usec = usec;
    }
    spin_unlock(&last_reading_lock);
    read_unlock(&xtime_lock);
    local_irq_restore(flags);
    tv->tv_sec = sec;
    tv->tv_usec = usec;
}

void do_settimeofday(timeval* tv)
{
    __cli();
    write_lock(&xtime_lock);
    // The time of day is the tick's time plus the offset: store the tick's.
    tv->tv_usec -= do_gettimeoffset();
    while (tv->tv_usec < 0) {
        tv->tv_usec += 1000000;
        tv->tv_sec--;
    }
    xtime = *tv;
    time_was_set();
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    write_unlock(&xtime_lock);
    __sti();
}

int set_rtc_mmss(unsigned long nowtime)
{
    int retval = 0;
    unsigned char save_control = CMOS_READ(RTC_CONTROL);
    CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
    unsigned char save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
    CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);

    int cmos_minutes = bcd2bin(CMOS_READ(RTC_MINUTES));
    int real_seconds = nowtime % 60;
    int real_minutes = nowtime / 60;
    int diff = real_minutes - cmos_minutes;
    if (diff < 0)
        diff = -diff;
    if (((diff + 15) / 30) & 1)
        real_minutes += 30;  // a half-hour time zone
    real_minutes %= 60;

    diff = real_minutes - cmos_minutes;
    if (diff < 0)
        diff = -diff;
    if (diff < 30) {
        CMOS_WRITE(bin2bcd(real_seconds), RTC_SECONDS);
        CMOS_WRITE(bin2bcd(real_minutes), RTC_MINUTES);
    } else {
        printk(KERN_WARNING "set_rtc_mmss: can't update from %d to %d\n", cmos_minutes,
               real_minutes);
        retval = -1;
    }

    CMOS_WRITE(save_control, RTC_CONTROL);
    CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
    return retval;
}

unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                     unsigned int minute, unsigned int second)
{
    // Months from March, so that the leap day ends the year.
    if ((int)(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    return ((((unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
               year * 365 - 719499) *
                  24 +
              hour) *
                 60 +
             minute) *
                60 +
           second;
}

unsigned long get_cmos_time()
{
    unsigned int year, mon, day, hour, minute, second;
    // Wait for the start of an update cycle: then a whole second is ours.
    int i;
    for (i = 0; i < 1000000; i++)
        if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
            break;
    for (i = 0; i < 1000000; i++)
        if (!(CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP))
            break;
    do {
        second = CMOS_READ(RTC_SECONDS);
        minute = CMOS_READ(RTC_MINUTES);
        hour = CMOS_READ(RTC_HOURS);
        day = CMOS_READ(RTC_DAY_OF_MONTH);
        mon = CMOS_READ(RTC_MONTH);
        year = CMOS_READ(RTC_YEAR);
    } while (second != CMOS_READ(RTC_SECONDS));
    second = bcd2bin(second);
    minute = bcd2bin(minute);
    hour = bcd2bin(hour);
    day = bcd2bin(day);
    mon = bcd2bin(mon);
    year = bcd2bin(year);
    if ((year += 1900) < 1970)
        year += 100;
    return mktime(year, mon, day, hour, minute, second);
}

void timer_interrupt(int, void*, register_frame* regs)
{
    write_lock(&xtime_lock);
    if (use_tsc) {
        last_tsc_low = rdtsc_low();
        outb_p(0x00, 0x43);  // latch channel 0
        unsigned long count = inb_p(0x40);
        count |= inb(0x40) << 8;
        count = ((LATCH - 1) - count) * tick;
        delay_at_last_interrupt = (count + LATCH / 2) / LATCH;
    }
    do_timer(regs);
    // Without a local APIC timer the per-processor share of the tick is
    // done here; once one ticks, only it does that share, so that slices
    // and times are never charged twice. The one-processor build charges
    // the task in update_process_times and samples the profile here.
    if constexpr (config::smp) {
        if (!apic_timer_running)
            smp_local_timer_interrupt(regs);
    } else if (!user_mode(regs)) {
        x86_do_profile(regs->eip);
    }

    // Keep the CMOS clock close to a synchronised time, about half-way
    // through a second so that its own update cycle does not interfere.
    if (!(time_status & STA_UNSYNC) && xtime.tv_sec > last_rtc_update + 660 &&
        xtime.tv_usec >= 500000 - tick / 2 && xtime.tv_usec <= 500000 + tick / 2) {
        if (set_rtc_mmss(xtime.tv_sec) == 0)
            last_rtc_update = xtime.tv_sec;
        else
            last_rtc_update = xtime.tv_sec - 600;  // try again a minute later
    }
    write_unlock(&xtime_lock);
}

// Counts time-stamp cycles over 5 ticks' worth of the 8254's channel 2.
unsigned long calibrate_tsc()
{
    constexpr unsigned long CALIBRATE_LATCH = 5 * LATCH;
    constexpr unsigned long CALIBRATE_TIME = 5 * 1000020 / HZ;  // 50001 microseconds

    outb((inb(0x61) & ~0x02) | 0x01, 0x61);  // gate high, speaker off
    outb(0xb0, 0x43);                       // channel 2, mode 0, binary
    outb(CALIBRATE_LATCH & 0xff, 0x42);
    outb(CALIBRATE_LATCH >> 8, 0x42);

    unsigned long long start = rdtsc64();
    unsigned long count = 0;
    do {
        count++;
    } while ((inb(0x61) & 0x20) == 0);
    unsigned long long end = rdtsc64();
    last_tsc_low = (unsigned long)end;

    if (count <= 1)
        return 0;  // the timer did not count
    unsigned long long cycles = end - start;
    if (cycles >> 32)
        return 0;  // slower than a few MHz would take longer: unusable
    if (cycles <= CALIBRATE_TIME)
        return 0;  // slower than 1 MHz
    return (unsigned long)(((unsigned long long)CALIBRATE_TIME << 32) / cycles);
}

namespace {
irq_action irq0 = {timer_interrupt, SA_INTERRUPT, 0, "timer", nullptr, nullptr};
}

void time_init()
{
    xtime.tv_sec = get_cmos_time();
    xtime.tv_usec = 0;

    dodgy_tsc();
    if (boot_cpu_data.x86_capability & X86_FEATURE_TSC) {
        unsigned long tsc_quotient = calibrate_tsc();
        if (tsc_quotient) {
            fast_gettimeoffset_quotient = tsc_quotient;
            use_tsc = 1;
            x86_udelay_tsc = 1;
            do_gettimeoffset = do_fast_gettimeoffset;
            // With the counter the exact time is cheap enough for the fast
            // readers too.
            do_get_fast_time = do_gettimeofday;
            // cpu_khz = (2^32 × 1000) / quotient
            cpu_khz = (unsigned long)((1000ull << 32) / tsc_quotient);
            printk("Detected %ld kHz processor.\n", cpu_khz);
        }
    }
    setup_x86_irq(0, &irq0);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(do_gettimeofday);
}  // namespace
