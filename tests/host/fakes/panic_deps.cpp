// Host fakes of what panic calls in other subsystems.
#include "kernel_fakes.h"
#include <vemox/init_entries.h>
#include <vemox/panic.h>
#include <vemox/reboot.h>
#include <asm/delay.h>
#include <asm/hardirq.h>

int emergency_sync_scheduled;

namespace fake {
int interrupt_context;
int syncs;
int stops;
unsigned long udelay_calls;
unsigned long udelay_last;
int global_sti_calls;
void (*on_machine_restart)(char* cmd) = nullptr;
void (*on_emergency_sync)() = nullptr;

}  // namespace fake

int in_interrupt() { return fake::interrupt_context; }
int sys_sync()
{
    fake::syncs++;
    return 0;
}
void smp_send_stop() { fake::stops++; }

void __const_udelay(unsigned long xloops)
{
    fake::udelay_calls++;
    fake::udelay_last = xloops;
}

void __global_sti() { fake::global_sti_calls++; }
void machine_panic_report() {}

// A test ends panic's last steps by throwing from these hooks.
void machine_restart(char* cmd)
{
    if (fake::on_machine_restart)
        fake::on_machine_restart(cmd);
}

void do_emergency_sync()
{
    emergency_sync_scheduled = 0;
    if (fake::on_emergency_sync)
        fake::on_emergency_sync();
}
