// Processor defect checks at the end of start-up: Cyrix processors that
// hide CPUID, the 386/387 coupling and FDIV tests, halt, popad, AMD K6
// stepping B, the Pentium F00F workaround; and the "no-hlt" and "no387"
// options.
#include <vemox/config.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <asm/cpu_ops.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/system.h>
#include <asm/traps.h>
#include "cpu.h"
#include "../kernel/sched_deps.h"

char fpu_error;


namespace {

constexpr int SIGFPE = 8;

void copro_timeout()
{
    fpu_error = 1;
    timer_table[COPRO_TIMER].expires = jiffies + 100;
    timer_active |= 1ul << COPRO_TIMER;
    printk(KERN_ERR "387 failed: trying to reset\n");
    send_sig(SIGFPE, current, 1);
    outb_p(0, 0xf1);
    outb_p(0, 0xf0);
}

double x = 4195835.0;
double y = 3145727.0;

void check_fpu()
{
    if (!boot_cpu_data.hard_math) {
        if constexpr (config::m686) {
            printk(KERN_EMERG "No coprocessor found and no math emulation present.\n");
            printk(KERN_EMERG "Giving up.\n");
            for (;;)
                ;
        }
        return;
    }
    printk("Checking 386/387 coupling... ");
    timer_table[COPRO_TIMER].expires = jiffies + 50;
    timer_table[COPRO_TIMER].fn = copro_timeout;
    timer_active |= 1ul << COPRO_TIMER;
    unsigned short control_word;
    asm volatile("clts ; fninit ; fnstcw %0 ; fwait" : "=m"(control_word));
    control_word &= 0xffc0;  // unmask every exception
    asm volatile("fldcw %0 ; fwait" : : "m"(control_word));
    outb_p(inb_p(0x21) | (1 << 2), 0x21);
    asm volatile("fldz ; fld1 ; fdiv %st,%st(1) ; fwait");
    timer_active &= ~(1ul << COPRO_TIMER);
    if (fpu_error)
        return;
    if (!ignore_irq13) {
        printk("OK, FPU using old IRQ 13 error reporting\n");
        return;
    }
    asm volatile("fninit\n\t"
                 "fldl %1\n\t"
                 "fdivl %2\n\t"
                 "fmull %2\n\t"
                 "fldl %1\n\t"
                 "fsubp %%st,%%st(1)\n\t"
                 "fistpl %0\n\t"
                 "fwait\n\t"
                 "fninit"
                 : "=m"(*&boot_cpu_data.fdiv_bug)
                 : "m"(*&x), "m"(*&y));
    if (!boot_cpu_data.fdiv_bug)
        printk("OK, FPU using exception 16 error reporting.\n");
    else
        printk("Hmm, FPU using exception 16 error reporting with FDIV bug.\n");
}

void check_hlt()
{
    printk(KERN_INFO "Checking 'hlt' instruction... ");
    if (!boot_cpu_data.hlt_works_ok) {
        printk("disabled\n");
        return;
    }
    asm volatile("hlt ; hlt ; hlt ; hlt");
    printk("OK.\n");
}

void check_popad()
{
    if constexpr (config::m686)
        return;
    int res, inp = reinterpret_cast<int>(&res);
    printk(KERN_INFO "Checking for popad bug... ");
    asm volatile("movl $12345678,%%eax; movl $0,%%edi; pusha; popa; movl (%%edx,%%edi),%%ecx "
                 : "=&a"(res)
                 : "d"(inp)
                 : "ecx", "edi");
    // A buggy processor leaves EAX damaged after POPAD followed by an
    // address computed from EDI.
    if (res != 12345678)
        printk("Buggy.\n");
    else
        printk("OK.\n");
}

void empty_routine() {}
void (*volatile empty_call)() = empty_routine;

void check_amd_k6()
{
    if (boot_cpu_data.x86_vendor != 2 || boot_cpu_data.x86_model != 6 ||
        boot_cpu_data.x86_mask != 1)
        return;
    printk(KERN_INFO "AMD K6 stepping B detected - ");
    constexpr unsigned long K6_BUG_LOOP = 1000000;
    unsigned long before, after;
    asm volatile("rdtsc" : "=a"(before) : : "edx");
    for (unsigned long n = 0; n < K6_BUG_LOOP; n++)
        empty_call();
    asm volatile("rdtsc" : "=a"(after) : : "edx");
    unsigned long d = after - before;
    printk(KERN_INFO "K6 BUG %ld %d (Report these if test report is incorrect)\n", (long)d,
           20 * (int)K6_BUG_LOOP);
    printk(KERN_INFO "AMD K6 stepping B detected - ");
    if (d > 20 * K6_BUG_LOOP)
        printk("system stability may be impaired when more than 32 MB are used.\n");
    else
        printk("probably OK (after B9730xxxx).\n");
    printk(KERN_INFO "Please see the AMD K6 errata notes of your processor's data sheet.\n");
}

void check_pentium_f00f()
{
    boot_cpu_data.f00f_bug = 0;
    if (boot_cpu_data.x86_vendor == 0 && boot_cpu_data.x86 == 5) {
        printk(KERN_INFO "Intel Pentium with F0 0F bug - workaround enabled.\n");
        boot_cpu_data.f00f_bug = 1;
        trap_init_f00f_bug();
    }
}

// A Cyrix 486 leaves the flags alone on a division; others change them.
bool test_cyrix_52div()
{
    unsigned int test;
    asm volatile("sahf\n\t"
                 "div %b2\n\t"
                 "lahf"
                 : "=a"(test)
                 : "0"(5), "q"(2)
                 : "cc");
    return (unsigned char)(test >> 8) == 0x02;
}

void check_cyrix_cpu()
{
    if (boot_cpu_data.cpuid_level == -1 && boot_cpu_data.x86 == 4 && test_cyrix_52div())
        strcpy(boot_cpu_data.x86_vendor_id, "CyrixInstead");
}

void check_cx686_cpuid()
{
    if (boot_cpu_data.cpuid_level == -1 && (Cx86_dir0_msb == 5 || Cx86_dir0_msb == 3)) {
        __global_cli();
        u8 ccr3 = getCx86(CX86_CCR3);
        setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
        u8 ccr4 = getCx86(CX86_CCR4);
        setCx86(CX86_CCR4, ccr4 | 0x80);  // enable CPUID
        setCx86(CX86_CCR3, ccr3);
        __global_sti();
        boot_cpu_data.cpuid_level = 1;
        u32 eax, dummy, edx;
        cpuid(1, &eax, &dummy, &dummy, &edx);
        boot_cpu_data.x86_capability = edx | (boot_cpu_data.x86_capability & X86_FEATURE_MTRR);
        boot_cpu_data.x86 = (eax >> 8) & 15;
    }
}

void check_cx686_slop()
{
    if (Cx86_dir0_msb != 3)
        return;
    __global_cli();
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    u8 ccr5 = getCx86(CX86_CCR5);
    if (ccr5 & 2)
        setCx86(CX86_CCR5, ccr5 & 0xfd);  // reset SLOP
    setCx86(CX86_CCR3, ccr3);
    __global_sti();
    if (ccr5 & 2) {
        printk(KERN_INFO "Recalibrating delay loop with SLOP bit reset\n");
        calibrate_delay();
        boot_cpu_data.loops_per_sec = loops_per_sec;
    }
}

void check_config()
{
    if constexpr (config::m686) {
        if (boot_cpu_data.x86 == 3)
            panic("Kernel requires i486+ for 'invlpg' and other features");
        if (!(boot_cpu_data.x86_capability & X86_FEATURE_TSC))
            panic("Kernel compiled for Pentium+, requires TSC");
        if (smp_found_config && boot_cpu_data.x86 <= 5)
            panic("Kernel compiled for PPro+, assumes local APIC without read-before-write bug");
    }
}

}  // namespace

void check_bugs()
{
    check_cyrix_cpu();
    identify_cpu(&boot_cpu_data);
    check_cx686_cpuid();
    check_cx686_slop();
    if constexpr (config::install_build) {
        printk("CPU: ");
        print_cpu_info(&boot_cpu_data);
    }
    check_config();
    check_fpu();
    check_hlt();
    check_popad();
    check_amd_k6();
    check_pentium_f00f();
    // The coma bug is only reported.

    // The machine name tells the processor class: i386, i486, ... i686.
    system_utsname.machine[1] = char('0' + (boot_cpu_data.x86 == 15 ? 6 : boot_cpu_data.x86));
}

void no_halt(char*, int*) { boot_cpu_data.hlt_works_ok = 0; }

void no_387(char*, int*)
{
    boot_cpu_data.hard_math = 0;
    // Monitor coprocessor, emulate, task switched: every coprocessor
    // instruction traps to the emulator.
    asm volatile("movl %%cr0,%%eax ; orl $0xE,%%eax ; movl %%eax,%%cr0" : : : "eax");
}
