// Stand-ins for what the tty core takes from the rest of the kernel, the
// same for every terminal test: task queues, semaphores, signals and
// registrations that always succeed, printk into ttyfake::log and panic
// as an exception. What a test steers (non-blocking files, the controlling
// terminal, the superuser, process-group signals) each test defines.
#include <cstdarg>
#include <stdexcept>
#include <string>
#include "tty_core_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/kernel.h>
#include <vemox/tty.h>

namespace ttyfake {
std::string log;
}

extern "C" {
spinlock_t tqueue_lock;
task_queue tq_timer, tq_immediate, tq_scheduler, tq_disk;
void __down(semaphore*) {}
int __down_interruptible(semaphore*) { return 0; }
int __down_trylock(semaphore*) { return 1; }
void __up(semaphore*) {}
}
int send_sig(unsigned long, task_struct*, int) { return 0; }
int is_orphaned_pgrp(int) { return 0; }
void kill_fasync(fasync_struct*, int) {}
int tty_hung_up_p(file*) { return 0; }
int tty_register_major(unsigned, const char*) { return 0; }
int tty_unregister_major(unsigned, const char*) { return 0; }
int tty_hangup_files(tty_struct*, file** cons_filp)
{
    *cons_filp = nullptr;
    return 0;
}
int session_of_pgrp(int) { return 1; }
int tty_signal_blocked_or_ignored(int) { return 0; }
void tty_set_current_interruptible() {}
void tty_set_current_running() {}
unsigned long __global_save_flags() { return 0; }
void __global_cli() {}
void __global_restore_flags(unsigned long) {}
int printk(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vsprintf(buf, fmt, args);
    va_end(args);
    ttyfake::log += buf;
    return n;
}
void panic(const char*, ...) { throw std::runtime_error("panic"); }
