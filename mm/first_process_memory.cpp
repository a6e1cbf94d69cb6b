// The first process never dies of a fault that finds no memory: it yields
// and tries again. That waits for others to give memory back: a running
// process does, by exiting or dying of its own faults, but one stopped (by a
// signal or under ptrace) never runs to exit. So while it waits, the stopped
// process holding the most memory is killed; SIGKILL wakes it, and its exit
// frees what it held. Running processes are left alone: memory that is only
// short while swapping catches up is no reason to kill. One at a time: while
// a killed process still holds its memory, none more, unless it has had a
// few seconds to die (it may sleep where a kill cannot wake it).
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/timer.h>

namespace {

bool holds_user_memory(const task_struct* p) { return p->pid > 1 && p->mm && p->mm != &init_mm; }

bool dying(const task_struct* p) { return fatal_signal_pending(p) || (p->flags & PF_EXITING); }

// How long a process killed for memory has to die before another is.
constexpr unsigned long GRACE = 5 * HZ;
unsigned long last_kill;

}  // namespace

void first_process_waits_for_memory()
{
    {
        read_guard g(tasklist_lock);
        task_struct* victim = nullptr;
        bool waiting = false;
        task_struct* p;
        for_each_task(p)
        {
            if (!holds_user_memory(p))
                continue;
            if (dying(p))
                waiting = true;
            else if (p->state == TASK_STOPPED && p->mm->resident &&
                     (!victim || p->mm->resident > victim->mm->resident))
                victim = p;
        }
        if (victim && (!waiting || long(jiffies - last_kill) > long(GRACE))) {
            printk("VM: killing process %s\n", victim->comm);
            send_sig(SIGKILL, victim, 1);
            last_kill = jiffies;
        }
    }
    current_yield();
}
