// Fakes of what the reboot, time and interval-timer code calls.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include "svc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/time.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace svctest {
int halts, power_offs, exits, kills, kill_pid, kill_sig;
int lock_depth;
int signals_sent, last_signal;
bool timer_added;
unsigned long timer_expires;
}  // namespace svctest

namespace {
task_struct test_task;
}

namespace fake {
task_struct* current_task = &test_task;
int this_cpu;
}  // namespace fake

void svctest::reset()
{
    fake::reset();
    fake::messages.clear();
    halts = power_offs = exits = kills = kill_pid = kill_sig = 0;
    lock_depth = 0;
    signals_sent = last_signal = 0;
    timer_added = false;
    timer_expires = 0;
    std::memset(&test_task, 0, sizeof(test_task));
    fake::current_task = &test_task;
}

void lock_kernel() { svctest::lock_depth++; }
void unlock_kernel() { svctest::lock_depth--; }

void machine_halt() { svctest::halts++; }
void machine_power_off() { svctest::power_offs++; }
// The caller ends here: a test sees it as an exception.
extern "C" void do_exit(long) { svctest::exits++; throw std::runtime_error("do_exit"); }

int kill_proc(pid_t pid, int sig, int)
{
    svctest::kills++;
    svctest::kill_pid = pid;
    svctest::kill_sig = sig;
    return 0;
}

long strncpy_from_user(char* dst, const char* src, long count)
{
    long i = 0;
    for (; i < count; i++) {
        if (src + i >= fake::fault_begin && src + i < fake::fault_end)
            return -EFAULT;
        dst[i] = src[i];
        if (!src[i])
            break;
    }
    return i;
}

// The wall clock and the discipline's variables as the tick code keeps them.
timeval xtime;
rwlock_t xtime_lock;
volatile unsigned long jiffies;
long tick = 10000;
int time_state, time_status = STA_UNSYNC;
long time_offset, time_constant = 2, time_tolerance = 0x2000000, time_precision = 1,
                  time_maxerror = NTP_PHASE_LIMIT, time_esterror = NTP_PHASE_LIMIT, time_freq, time_reftime,
                  time_adjust;
long pps_jitter = 800, pps_stabil = 0x2000000, pps_freq;

void do_gettimeofday(timeval* tv) { *tv = xtime; }
void do_settimeofday(timeval* tv) { xtime = *tv; }

void start_bh_atomic() {}
void end_bh_atomic() {}

void add_timer(timer_list* t)
{
    svctest::timer_added = true;
    svctest::timer_expires = t->expires;
    t->prev = &t->next;  // pending
}

int del_timer(timer_list* t)
{
    int was = t->prev != nullptr;
    t->prev = nullptr;
    return was;
}

int send_sig(unsigned long sig, task_struct*, int)
{
    svctest::signals_sent++;
    svctest::last_signal = static_cast<int>(sig);
    return 0;
}
