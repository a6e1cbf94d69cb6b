// The scheduler, wait queues and the big kernel lock. Until tasks exist the
// start-up task is the only one: nothing can wait and nothing contends.
#include <vemox/init_entries.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/wait.h>

void sched_init() {}

void lock_kernel() {}
void unlock_kernel() {}

void interruptible_sleep_on(wait_queue**) {}
void wake_up_interruptible(wait_queue**) {}

int signal_pending_current() { return 0; }
int current_is_idle_of_cpu0() { return 1; }

void make_current_child_reaper() {}
void set_current_need_resched() {}

// Start-up is the only task: its flag lives here until task records exist.
namespace {
int startup_memalloc;
}
int current_memalloc() { return startup_memalloc; }
void set_current_memalloc(int on) { startup_memalloc = on; }
void current_yield() {}
