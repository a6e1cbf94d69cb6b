// Faults found by running the kernel against hostile programs and inputs,
// checked where only the running kernel can show them: the start-up
// interrupt gate entered while the console is busy, the memory report, the
// sizes of the core-dump user record, and an oops inside a bottom half.
#include "selftest.h"
#include <vemox/console.h>
#include <vemox/init.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/core_user.h>
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/spinlock.h>
#include <asm/system.h>

extern "C" void ignore_int();

namespace {

// A vector no device uses; its gate is put back afterwards.
constexpr unsigned TEST_VECTOR = 0x9F;

// Enters the start-up gate with the console lock held, as an interrupt
// arriving inside printk would. (Its message with the console free is the
// plain printk path; the guest tests treat that line as fatal.)
int enter_start_up_gate()
{
    unsigned long flags;
    local_irq_save(flags);
    desc_struct saved = idt_table[TEST_VECTOR];
    set_intr_gate(TEST_VECTOR, ignore_int);

    spin_lock(&console_lock);
    asm volatile("int %0" : : "i"(TEST_VECTOR) : "memory");
    spin_unlock(&console_lock);

    idt_table[TEST_VECTOR] = saved;
    local_irq_restore(flags);
    return 0;
}

}  // namespace

// An early handler never waits for the console: entered while the lock is
// held it returns, dropping its message.
SELFTEST(faults_start_up_gate_never_waits_for_the_console)
{
    printk("start-up gate test begins\n");
    int failed = enter_start_up_gate();
    // The gate's printer, with the console free, does print.
    printk_if_idle("start-up gate printer with the console free\n");
    printk("start-up gate test ends\n");
    return failed;
}

// The whole memory report; the guest test checks its lines.
SELFTEST(faults_memory_report)
{
    show_mem();
    return 0;
}

// The core-dump user record takes its sizes from the address space.
SELFTEST(faults_dump_thread_sizes)
{
    int failed = 0;
    mm_struct mm;
    memset(&mm, 0, sizeof(mm));
    mm.code_end = 0x0804A123;
    mm.brk = 0x0804D001;
    register_frame regs;
    memset(&regs, 0, sizeof(regs));
    regs.oldesp = long(0xBFFFD010);

    core_user dump;
    task_struct* tsk = current;
    mm_struct* saved = tsk->mm;
    tsk->mm = &mm;
    dump_thread(&regs, &dump);
    tsk->mm = saved;

    failed += CHECK(dump.magic == 0x111);
    failed += CHECK(dump.tsize == 0x804A);
    failed += CHECK(dump.dsize == 0x804E - 0x804A);
    failed += CHECK(dump.start_stack == 0xBFFFD000);
    failed += CHECK(dump.ssize == 3);

    // A stack start at or above the top of user space has no size.
    regs.oldesp = long(0xC0001000);
    tsk->mm = &mm;
    dump_thread(&regs, &dump);
    tsk->mm = saved;
    failed += CHECK(dump.ssize == 0);
    return failed;
}

// An oops in a timer stops the machine with one panic; it does not kill the
// interrupted task and schedule from the bottom half. It ends the machine,
// so it runs only when the command line names it.
SELFTEST(oops_in_interrupt_stops_the_machine)
{
    if (!strstr(saved_command_line, "selftest_only=oops_in_interrupt"))
        return 0;
    static timer_list t;
    init_timer(&t);
    t.function = [](unsigned long) { *(volatile int*)0 = 0; };
    t.expires = jiffies + 2;
    add_timer(&t);
    unsigned long start = jiffies;
    while (jiffies - start < HZ)
        asm volatile("" : : : "memory");  // jiffies is read again
    printk("oops_in_interrupt: the machine went on\n");
    return 1;
}
