// panic: the one way to stop the system after a fatal inconsistency.
#include <vemox/kernel.h>
#include <vemox/console.h>
#include <vemox/panic.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/init_entries.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <vemox/export.h>

int panic_timeout;
notifier_block* panic_notifier_list;

namespace {
char panic_buf[1024];
}

// "panic=": exactly one number sets the timeout in seconds.
void panic_setup(char*, int* ints)
{
    if (ints[0] == 1)
        panic_timeout = ints[1];
}

extern "C" void panic(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Bounded: a long reason is cut, never written past the buffer.
    vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic: %s\n", panic_buf);

    // Syncing needs a task that may sleep.
    if (current_is_idle_of_cpu0())
        printk(KERN_EMERG "In swapper task - not syncing\n");
    else if (in_interrupt())
        printk(KERN_EMERG "In interrupt handler - not syncing\n");
    else
        sys_sync();

    unblank_console();
    smp_send_stop();
    notifier_call_chain(&panic_notifier_list, 0, nullptr);
    machine_panic_report();

    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        for (int s = 0; s < panic_timeout; s++)
            for (int ms = 0; ms < 1000; ms++)
                __const_udelay(1000 * 0x10c6);  // one millisecond
        machine_restart(nullptr);
    }

    __global_sti();
    for (;;) {
        // The system-request key may still ask for an emergency sync.
        if (*(volatile int*)&emergency_sync_scheduled)
            do_emergency_sync();
        asm volatile("" : : : "memory");
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(panic);
}  // namespace
