// Kernel-side fakes for the terminal tests: the current task, the task
// list, sleeping and page allocation.
#include "tty_test_hooks.h"
#include <vemox/sched.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <vemox/interrupt.h>

namespace {
task_struct the_task;
}

namespace fake {
task_struct* current_task = &the_task;
int this_cpu;
}  // namespace fake

task_union init_task_union;
rwlock_t tasklist_lock;
extern "C" volatile unsigned long jiffies;
volatile unsigned long jiffies;

namespace ttyfake {
long (*on_timeout)(long timeout);
int kernel_lock_depth = -1;

void set_current(int pgrp, int session, tty_struct* tty)
{
    init_task.next_task = &init_task;
    the_task.pgrp = pgrp;
    the_task.session = session;
    the_task.tty = tty;
}
}  // namespace ttyfake

#include <vemox/smp_lock.h>
void lock_kernel() { ++ttyfake::kernel_lock_depth; }
void unlock_kernel() { --ttyfake::kernel_lock_depth; }

long schedule_timeout(long timeout) { return ttyfake::on_timeout ? ttyfake::on_timeout(timeout) : 0; }
void schedule() {}
void add_wait_queue(waitqueue**, waitqueue*) {}
void remove_wait_queue(waitqueue**, waitqueue*) {}

// Pages and small records come from the host heap (the tests free them).
extern "C" void* aligned_alloc(__SIZE_TYPE__ alignment, __SIZE_TYPE__ size);
extern "C" void free(void* p);
unsigned long get_free_page(unsigned)
{
    return reinterpret_cast<unsigned long>(aligned_alloc(4096, 4096));
}
void free_pages(unsigned long addr, unsigned long) { free(reinterpret_cast<void*>(addr)); }
void kfree(const void* p) { free(const_cast<void*>(p)); }

// Interrupt lines, bottom halves and the old timer table (serial driver).
extern "C" {
timer_struct timer_table[32];
unsigned long timer_active;
}
void init_bh(int, void (*)()) {}
void mark_bh(int) {}
int request_irq(unsigned int, irq_handler_t, unsigned long, const char*, void*) { return 0; }
void free_irq(unsigned int, void*) {}
unsigned long probe_irq_on() { return 0; }
int probe_irq_off(unsigned long) { return 0; }

#include <asm/delay.h>
#include <vemox/tty.h>
void udelay(unsigned long) {}

// The /proc side of driver registration: drivers get no files here.
extern "C" void proc_tty_register_driver(tty_driver*) {}
extern "C" void proc_tty_unregister_driver(tty_driver*) {}
bool tty_task_has_open(task_struct*, tty_struct*) { return false; }

// The line discipline's poll operation registers through the wait table's
// entry point; the terminal tests never hand it a table.
#include <vemox/poll.h>
void __pollwait(file*, waitqueue**, poll_table_struct*) {}

// The virtual consoles are not part of these tests: start-up finds none.
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
unsigned long con_init(unsigned long kmem_start) { return kmem_start; }
void console_map_init() {}
// The pseudo-terminal drivers are not part of these tests.
int pty_init() { return 0; }
// Nor are the keyboard, the screen devices and the system-request keys.
#include <vemox/keyboard.h>
#include <vemox/selection.h>
#include <uapi/errno.h>
int kbd_init() { return 0; }
int vcs_init() { return 0; }
int tiocvemox(tty_struct*, unsigned long) { return -EINVAL; }
void handle_sysrq(int, register_frame*, kbd_state*, tty_struct*) {}

// The message consoles (printk): none registered here.
#include <vemox/console.h>
console* console_drivers;
