// Calibrated busy-wait delays. With the time-stamp counter calibrated
// (x86_udelay_tsc, set by the clock start-up) a delay counts its ticks;
// otherwise it runs the delay loop calibrate_delay measured.
#include <asm/delay.h>
#include <vemox/init.h>
#include <vemox/config.h>
#include <vemox/sched.h>
#include <asm/processor.h>
#include <vemox/export.h>

extern "C" {
// 1 once the clock start-up found and calibrated the time-stamp counter.
int x86_udelay_tsc;
}

namespace {

void delay_tsc(unsigned long loops)
{
    unsigned long bclock, now;
    asm volatile("rdtsc" : "=a"(bclock) : : "edx");
    do {
        asm volatile("rep; nop");
        asm volatile("rdtsc" : "=a"(now) : : "edx");
    } while (now - bclock < loops);
}

// The loop is aligned so that its speed does not depend on where the
// caller happens to sit; it runs loops + 1 rounds.
void delay_loop(unsigned long loops)
{
    int d0;
    asm volatile("jmp 1f\n\t"
                 ".align 16\n"
                 "1:\tjmp 2f\n\t"
                 ".align 16\n"
                 "2:\tdecl %0\n\tjns 2b"
                 : "=&a"(d0)
                 : "0"(loops));
}

}  // namespace

void __delay(unsigned long loops)
{
    if (x86_udelay_tsc)
        delay_tsc(loops);
    else
        delay_loop(loops);
}

// xloops is the delay in seconds as a 32-bit binary fraction: the high
// word of xloops × loops_per_sec is the number of loops. Each processor
// uses its own calibration once it has one (another processor may be
// measuring its own loop in the shared value meanwhile).
void __const_udelay(unsigned long xloops)
{
    unsigned long lps = loops_per_sec;
    if constexpr (config::smp) {
        if (unsigned long own = cpu_data[smp_processor_id()].loops_per_sec)
            lps = own;
    }
    int d0;
    asm("mull %0" : "=d"(xloops), "=&a"(d0) : "1"(xloops), "0"(lps));
    __delay(xloops);
}

void __udelay(unsigned long usecs)
{
    __const_udelay(usecs * 0x000010c6);  // 2^32 / 1000000
}

void udelay(unsigned long usecs) { __udelay(usecs); }

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__delay);
EXPORT_SYMBOL(__udelay);
}  // namespace
