// Bringing every processor's time-stamp counter to one value as the
// processors start, and reporting how far apart they were. Each round is
// two barriers: the secondary processors announce themselves on the start
// counter and the boot processor completes it, releasing them all at once;
// the stop counter is filled the same way.
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <asm/smp.h>
#include "tsc_sync.h"

extern "C" {
extern unsigned long fast_gettimeoffset_quotient;
}

namespace {

constexpr int NR_LOOPS = 5;
constexpr u64 TSC_SYNC_VALUE = 0x0000100000001000ull;

volatile int tsc_start_flag;
volatile int tsc_count_start;
volatile int tsc_count_stop;
u64 tsc_values[32];

void mb() { asm volatile("lock; addl $0,0(%%esp)" : : : "memory"); }
void atomic_inc(volatile int* v) { asm volatile("lock; incl %0" : "+m"(*v) : : "memory"); }

#ifdef VEMOX_HOST_TEST
u64 read_tsc() { return 0; }
void write_tsc(u64) {}
#else
u64 read_tsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}
void write_tsc(u64 v)
{
    asm volatile("wrmsr" : : "c"(0x10), "a"(u32(v)), "d"(u32(v >> 32)));
}
#endif

}  // namespace

u64 div64(u32 a_low, u32 a_high, u32 b_low, u32 b_high)
{
    if (b_high)
        return 0;
    if (!b_low)
        panic("huh?\n");
    u32 b = b_low;
    u64 res = a_low / b;
    res += u64(a_high) * (0xFFFFFFFFu / b);
    res += a_high / b;
    res += u32(u64(a_high) * (0xFFFFFFFFu % b)) / b;
    return res;
}

void synchronize_tsc_bp()
{
    printk("checking TSC synchronization across CPUs: ");
    // Counter ticks per microsecond (none known: every skew is reported).
    u32 one_usec =
        fast_gettimeoffset_quotient ? (0x40000000 / fast_gettimeoffset_quotient) * 4 : 0;
    tsc_start_flag = 1;
    mb();
    int me = smp_processor_id();
    for (int i = 0; i < NR_LOOPS; i++) {
        while (tsc_count_start != smp_num_cpus - 1)
            mb();
        tsc_count_stop = 0;
        mb();
        atomic_inc(&tsc_count_start);
        tsc_values[me] = read_tsc();
        if (i == NR_LOOPS - 1)
            write_tsc(TSC_SYNC_VALUE);
        while (tsc_count_stop != smp_num_cpus - 1)
            mb();
        tsc_count_start = 0;
        mb();
        atomic_inc(&tsc_count_stop);
    }

    u64 sum = 0;
    for (int i = 0; i < 32; i++)
        if (cpu_online_map & (1ul << i))
            sum += tsc_values[i];
    u64 avg = div64(u32(sum), u32(sum >> 32), smp_num_cpus, 0);

    bool buggy = false;
    for (int i = 0; i < 32; i++) {
        if (!(cpu_online_map & (1ul << i)))
            continue;
        u64 delta = tsc_values[i] > avg ? tsc_values[i] - avg : avg - tsc_values[i];
        if (delta > u64(2) * one_usec) {
            if (!buggy) {
                buggy = true;
                printk("\n");
            }
            long realdelta = one_usec ? long(div64(u32(delta), u32(delta >> 32), one_usec, 0)) : 0;
            if (tsc_values[i] < avg)
                realdelta = -realdelta;
            printk("BIOS BUG: CPU#%d improperly initialized, has %ld usecs TSC skew! FIXED.\n", i,
                   realdelta);
        }
    }
    if (!buggy)
        printk("passed.\n");
}

void synchronize_tsc_ap()
{
    while (!tsc_start_flag)
        mb();
    int me = smp_processor_id();
    for (int i = 0; i < NR_LOOPS; i++) {
        atomic_inc(&tsc_count_start);
        while (tsc_count_start != smp_num_cpus)
            mb();
        tsc_values[me] = read_tsc();
        if (i == NR_LOOPS - 1)
            write_tsc(TSC_SYNC_VALUE);
        atomic_inc(&tsc_count_stop);
        while (tsc_count_stop != smp_num_cpus)
            mb();
    }
}
