// Self-tests of process creation, exit and wait, and of signals, run by
// init in the kernel-test image before any program exists.
#include "selftest.h"
#include <vemox/fork.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <vemox/init_entries.h>
#include <vemox/signal.h>
#include <vemox/timer.h>
#include <asm/entry_offsets.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <uapi/errno.h>

extern "C" {
int sys_wait4(pid_t pid, unsigned int* stat_addr, int options, void* ru);
long sys_sigreturn(long, long, long, long, long, long, register_frame* regs);
}

namespace {

volatile int gate;
volatile int saw_signal;
volatile int grandchild_pid;

int return_at_once(void*) { return 0; }

int wait_for_gate(void*)
{
    while (!gate)
        schedule();
    return 0;
}

int sleep_until_signal(void*)
{
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (signal_pending(current))
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
    saw_signal = sigismember(&current->signal, SIGUSR1);
    return 0;
}

int make_grandchild(void*)
{
    grandchild_pid = kernel_thread(wait_for_gate, nullptr, SIGCHLD);
    return 0;
}

// Threads the start-up created and left as zombies are no business here.
void reap_clone_zombies()
{
    while (sys_wait4(-1, nullptr, WNOHANG | __WCLONE, nullptr) > 0)
        ;
}

bool exists(int pid)
{
    read_lock(&tasklist_lock);
    bool found = find_task_by_pid(pid) != nullptr;
    read_unlock(&tasklist_lock);
    return found;
}

}  // namespace

SELFTEST(proc_thread_exits_and_is_reaped)
{
    reap_clone_zombies();
    int tasks_before = nr_tasks;
    int pid = kernel_thread(return_at_once, nullptr, SIGCHLD);
    int failed = CHECK(pid > 1);
    unsigned int status = 0;
    failed += CHECK(sys_wait4(pid, &status, 0, nullptr) == pid);
    // The flags word is the exit code: its low byte lands in bits 15..8.
    failed += CHECK(status == (SIGCHLD << 8));
    failed += CHECK(!exists(pid));
    failed += CHECK(nr_tasks == tasks_before);
    failed += CHECK(sys_wait4(pid, &status, 0, nullptr) == -ECHILD);
    failed += CHECK(sys_wait4(-1, nullptr, 4, nullptr) == -EINVAL);
    return failed;
}

SELFTEST(proc_clone_children_need_the_clone_option)
{
    reap_clone_zombies();
    gate = 0;
    int pid = kernel_thread(wait_for_gate, nullptr, 0);
    int failed = CHECK(pid > 1);
    // Not seen without the option (init may have plain children of its own,
    // such as the RAID recovery thread).
    failed += CHECK(sys_wait4(pid, nullptr, WNOHANG, nullptr) == -ECHILD);
    failed += CHECK(sys_wait4(pid, nullptr, WNOHANG | __WCLONE, nullptr) == 0);  // still running
    gate = 1;
    failed += CHECK(sys_wait4(pid, nullptr, __WCLONE, nullptr) == pid);
    failed += CHECK(!exists(pid));
    return failed;
}

SELFTEST(proc_orphans_go_to_the_first_process)
{
    gate = 0;
    grandchild_pid = 0;
    int pid = kernel_thread(make_grandchild, nullptr, SIGCHLD);
    int failed = CHECK(pid > 1);
    failed += CHECK(sys_wait4(pid, nullptr, 0, nullptr) == pid);
    int g = grandchild_pid;
    failed += CHECK(g > 1);
    if (g > 1) {
        read_lock(&tasklist_lock);
        task_struct* t = find_task_by_pid(g);
        failed += CHECK(t && t->p_pptr == current && t->p_opptr == child_reaper);
        read_unlock(&tasklist_lock);
        gate = 1;
        unsigned int status = 1;
        failed += CHECK(sys_wait4(g, &status, 0, nullptr) == g);
        failed += CHECK(status == (SIGCHLD << 8));
    }
    gate = 1;
    return failed;
}

SELFTEST(proc_signal_wakes_a_sleeper)
{
    saw_signal = 0;
    int pid = kernel_thread(sleep_until_signal, nullptr, SIGCHLD);
    int failed = CHECK(pid > 1);
    unsigned long start = jiffies;
    while (jiffies - start < 3)
        schedule();
    failed += CHECK(kill_proc(pid, SIGUSR1, 1) == 0);
    failed += CHECK(sys_wait4(pid, nullptr, 0, nullptr) == pid);
    failed += CHECK(saw_signal);
    failed += CHECK(kill_proc(pid, SIGUSR1, 1) == -ESRCH);
    return failed;
}

SELFTEST(proc_real_time_signals_queue)
{
    task_struct* me = current;
    sigset_t saved = me->blocked;
    sigaddset(&me->blocked, 40);
    sigaddset(&me->blocked, SIGUSR2);
    int failed = 0;
    for (int i = 0; i < 3; i++) {
        siginfo info = {};
        info.si_signo = 40;
        info.si_code = SI_QUEUE;
        info.fields._pad[4] = i;
        failed += CHECK(send_sig_info(40, &info, me) == 0);
        failed += CHECK(send_sig(SIGUSR2, me, 1) == 0);
    }
    sigset_t only{};
    signotset(&only);
    sigdelset(&only, 40);
    sigdelset(&only, SIGUSR2);
    siginfo got;
    spin_lock_irq(&me->sigmask_lock);
    int first = dequeue_signal(&only, &got);
    int order_ok = 1;
    for (int i = 0; i < 3; i++)
        order_ok &= dequeue_signal(&only, &got) == 40 && got.fields._pad[4] == i;
    int last = dequeue_signal(&only, &got);
    me->blocked = saved;
    recalc_sigpending(me);
    spin_unlock_irq(&me->sigmask_lock);
    failed += CHECK(first == SIGUSR2);  // sent three times, pending once
    failed += CHECK(order_ok);
    failed += CHECK(last == 0);
    return failed;
}

SELFTEST(proc_forged_signal_context_stays_user)
{
    register_frame regs = {};
    regs.eflags = 0x202;
    regs.orig_eax = 119;
    signal_context sc = {};
    unsigned short fs, gs;
    asm volatile("movw %%fs,%0; movw %%gs,%1" : "=r"(fs), "=r"(gs));
    sc.fs = 0xfff8;  // beyond the descriptor table: the load is refused
    sc.gs = gs;
    sc.cs = __KERNEL_CS;
    sc.ss = __KERNEL_DS;
    sc.ds = sc.es = 0x12345;
    sc.eflags = 0x3000 | 0x200 | 0x100 | 0x1;  // IOPL 3, IF, TF, CF
    sc.eip = 0x1000;
    sc.eax = 77;
    long eax = 0;
    int failed = CHECK(restore_sigcontext(&regs, &sc, &eax) == 0);
    unsigned short fs_now;
    asm volatile("movw %%fs,%0" : "=r"(fs_now));
    asm volatile("movw %0,%%fs" : : "r"(fs));
    failed += CHECK(fs_now == 0);
    failed += CHECK(regs.cs == (__KERNEL_CS | 3));
    failed += CHECK(regs.oldss == (__KERNEL_DS | 3));
    failed += CHECK(regs.ds == 0x2345);
    failed += CHECK(regs.eflags == (0x200 | 0x100 | 0x2 | 0x1));
    failed += CHECK(regs.orig_eax == -1);
    failed += CHECK(eax == 77);

    // A frame outside user memory kills with SIGSEGV instead of being read.
    regs.oldesp = reinterpret_cast<long>(&sc) + 8;
    task_struct* me = current;
    failed += CHECK(sys_sigreturn(0, 0, 0, 0, 0, 0, &regs) == 0);
    spin_lock_irq(&me->sigmask_lock);
    failed += CHECK(sigismember(&me->signal, SIGSEGV));
    sigdelset(&me->signal, SIGSEGV);
    recalc_sigpending(me);
    spin_unlock_irq(&me->sigmask_lock);
    return failed;
}

namespace {
// Too large for the kernel stack.
task_struct ldt_child;
}  // namespace

// A private descriptor table goes with the address space at fork: a new
// space gets a copy, a shared one the same table, each through the child's
// own slot descriptor; the last user of a space frees it.
SELFTEST(proc_fork_copies_a_private_descriptor_table)
{
    mm_struct* mm = current->mm;
    void* saved = mm->ldt;
    auto* table = static_cast<u32*>(vmalloc(LDT_BYTES));
    int failed = CHECK(table != nullptr);
    if (!table)
        return failed;
    memset(table, 0, LDT_BYTES);
    table[2] = 0x1234ffff;
    table[3] = 0x00cff200;
    mm->ldt = table;
    unsigned nr = static_cast<unsigned>(current->tarray_ptr - task);
    auto desc_base = [nr]() {
        const desc_struct& d = gdt_table[13 + 2 * nr];
        return (d.a >> 16) | ((d.b & 0xff) << 16) | (d.b & 0xff000000);
    };

    task_struct& child = ldt_child;
    mm_struct space{};
    copy_segments(static_cast<int>(nr), &child, &space);
    failed += CHECK(space.ldt != nullptr && space.ldt != table);
    failed += CHECK(space.ldt && memcmp(space.ldt, table, LDT_BYTES) == 0);
    failed += CHECK(child.thread.ldt == LDT_SELECTOR_BASE + 16 * nr);
    failed += CHECK(desc_base() == reinterpret_cast<u32>(space.ldt));
    release_segments(&space);
    failed += CHECK(space.ldt == nullptr);

    child.thread.ldt = 0;
    copy_segments(static_cast<int>(nr), &child, nullptr);
    failed += CHECK(child.thread.ldt == LDT_SELECTOR_BASE + 16 * nr);
    failed += CHECK(desc_base() == reinterpret_cast<u32>(table));

    // Without a private table the child uses the default one.
    mm->ldt = nullptr;
    mm_struct plain_space{};
    copy_segments(static_cast<int>(nr), &child, &plain_space);
    failed += CHECK(child.thread.ldt == LDT_SELECTOR_BASE);
    failed += CHECK(plain_space.ldt == nullptr);

    mm->ldt = saved;
    vfree(table);
    return failed;
}
