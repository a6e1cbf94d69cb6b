// Self-tests of the firmware-facing drivers: every processor holds the same
// memory-type range registers as the boot processor after start-up.
#include "selftest.h"
#include <vemox/config.h>
#include <vemox/string.h>
#include <asm/cpu_ops.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <vemox/sched.h>

#include <vemox/init.h>

namespace {

constexpr int MAX_CPUS = 32;
constexpr u32 msrs[] = {0x2ff, 0x250, 0x258, 0x259, 0x268, 0x269, 0x26a, 0x26b, 0x26c, 0x26d, 0x26e, 0x26f};
constexpr int NVAR = 16;  // base and mask of eight variable ranges
constexpr int NREG = int(sizeof(msrs) / sizeof(msrs[0])) + NVAR;

u32 seen[MAX_CPUS][NREG][2];
volatile int reported[MAX_CPUS];

void read_mine(void*)
{
    int cpu = smp_processor_id();
    u32 lo, hi;
    rdmsr(0xfe, &lo, &hi);
    unsigned nvar = lo & 0xff;
    for (int i = 0; i < NREG; i++) {
        u32 msr = i < int(sizeof(msrs) / sizeof(msrs[0])) ? msrs[i] : 0x200 + u32(i - int(sizeof(msrs) / sizeof(msrs[0])));
        if (msr >= 0x200 && msr < 0x250 && (msr - 0x200) / 2 >= nvar) {
            seen[cpu][i][0] = seen[cpu][i][1] = 0;
            continue;
        }
        rdmsr(msr, &seen[cpu][i][0], &seen[cpu][i][1]);
    }
    reported[cpu] = 1;
}

}  // namespace

SELFTEST(mtrr_same_on_every_processor)
{
    if (!config::mtrr || !(boot_cpu_data.x86_capability & X86_FEATURE_MTRR) || smp_num_cpus < 2)
        return 0;
    memset((void*)reported, 0, sizeof reported);
    read_mine(nullptr);
    int failures = CHECK(smp_call_function(read_mine, nullptr, 1, 1) == 0);
    int me = smp_processor_id();
    int others = 0;
    for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
        if (!reported[cpu] || cpu == me)
            continue;
        others++;
        for (int i = 0; i < NREG; i++) {
            if (seen[cpu][i][0] != seen[me][i][0] || seen[cpu][i][1] != seen[me][i][1]) {
                printk(KERN_ERR "selftest: processor %d register %d differs\n", cpu, i);
                failures++;
            }
        }
    }
    failures += CHECK(others == smp_num_cpus - 1);
    printk("selftest: %d processors hold the same range registers\n", others + 1);
    return failures;
}
