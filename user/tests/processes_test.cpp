// Processes from user space: fork, vfork and clone, exit status, wait4 and
// its options, reparenting, identity, groups, sessions, limits and names.
#include "test.h"
#include "syscall.h"
#include <uapi/resource.h>
#include <uapi/signal.h>

namespace {

int raw_wait4(int pid, int* status, int options)
{
    return (int)__syscall(NR_sys_wait4, pid, (long)status, options, 0);
}

}  // namespace

TEST(exit_keeps_only_the_low_byte)
{
    int pid = fork();
    if (pid == 0)
        _exit(256 + 3);
    EXPECT_TRUE(pid > 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 3 << 8);
}

TEST(wait4_options)
{
    EXPECT_EQ(raw_wait4(-1, nullptr, 4), -EINVAL);
    int pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    EXPECT_EQ(raw_wait4(pid, nullptr, WNOHANG), 0);
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status & 0x7f, SIGKILL);
    EXPECT_EQ(raw_wait4(pid, nullptr, 0), -ECHILD);
}

TEST(stopped_child_is_reported_once)
{
    int pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    EXPECT_EQ(kill(pid, SIGSTOP), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
    EXPECT_EQ(raw_wait4(pid, &status, WUNTRACED | WNOHANG), 0);
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(vfork_parent_waits_for_the_child)
{
    static volatile int order;
    order = 0;
    int pid = vfork();
    if (pid == 0) {
        order = 1;  // the address space is shared
        _exit(0);
    }
    EXPECT_EQ(order, 1);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST(clone_children_need_the_clone_option)
{
    // A clone child with no exit signal: fork's path with other flags.
    int pid = (int)__syscall(NR_sys_clone, 0, 0);
    if (pid == 0)
        _exit(7);
    EXPECT_TRUE(pid > 0);
    EXPECT_EQ(raw_wait4(pid, nullptr, 0), -ECHILD);
    int status = 0;
    EXPECT_EQ(raw_wait4(pid, &status, (int)__WCLONE), pid);
    EXPECT_EQ(status, 7 << 8);
}

namespace {

constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
volatile int* shared_page;
volatile int clone_reads;
unsigned char clone_stack[4096] __attribute__((aligned(16)));

[[noreturn]] void read_shared_page_forever()
{
    for (;;) {
        (void)*shared_page;
        clone_reads = clone_reads + 1;
    }
}

// clone with a shared address space: the child starts on its own stack in
// fn, which never returns.
int clone_vm(void (*fn)())
{
    int ret;
    asm volatile("int $0x80\n\t"
                 "testl %%eax,%%eax\n\t"
                 "jnz 1f\n\t"
                 "call *%%esi\n"
                 "1:"
                 : "=a"(ret)
                 : "0"(NR_sys_clone), "b"(0x100 | SIGCHLD), "c"(clone_stack + sizeof(clone_stack)),
                   "S"(fn)
                 : "memory");
    return ret;
}

}  // namespace

// A thread sharing the address space, running on another processor, must
// lose a page the moment the other unmaps it: it faults at its next read.
TEST(clone_vm_sees_an_munmap_at_once)
{
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_TRUE(p != (void*)-1);
    shared_page = static_cast<volatile int*>(p);
    *shared_page = 1;
    clone_reads = 0;
    int pid = clone_vm(read_shared_page_forever);
    EXPECT_TRUE(pid > 0);
    while (clone_reads < 1000)
        ;
    EXPECT_EQ(munmap(p, 4096), 0);
    tms t;
    long start = (long)__syscall(NR_sys_times, (long)&t);
    int status = 0, got = 0;
    while ((got = raw_wait4(pid, &status, WNOHANG)) == 0 &&
           (long)__syscall(NR_sys_times, (long)&t) - start < 200)
        ;
    if (got == 0) {
        kill(pid, SIGKILL);
        raw_wait4(pid, &status, 0);
    }
    EXPECT_EQ(got, pid);
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

TEST(orphans_are_adopted_by_the_first_process)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int pid = fork();
    if (pid == 0) {
        int grandchild = fork();
        if (grandchild == 0) {
            // Wait until the middle process has gone.
            while (getppid() != 1)
                ;
            char one = '1';
            write(fds[1], &one, 1);
            _exit(0);
        }
        _exit(0);
    }
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    close(fds[0]);
    close(fds[1]);
}

TEST(identity_and_unchanged_ids)
{
    unsigned short r = 1, e = 1, s = 1;
    EXPECT_EQ(__syscall(NR_sys_getresuid, (long)&r, (long)&e, (long)&s), 0);
    EXPECT_EQ(r, getuid());
    EXPECT_EQ(e, geteuid());
    // 0xffff leaves every id as it is.
    EXPECT_EQ(__syscall(NR_sys_setresuid, 0xffff, 0xffff, 0xffff), 0);
    EXPECT_EQ(getuid(), r);
    EXPECT_EQ(__syscall(NR_sys_getgroups, 0, 0) >= 0, 1);
    EXPECT_EQ(__syscall(NR_sys_setgroups, 33, 0), geteuid() ? -EPERM : -EINVAL);
}

TEST(dropping_root_drops_capabilities)
{
    if (geteuid() != 0)
        return;
    int pid = fork();
    if (pid == 0) {
        if (__syscall(NR_sys_setresuid, 1000, 1000, 1000) != 0)
            _exit(1);
        cap_user_header h = {CAP_VERSION, 0};
        cap_user_data d = {1, 1, 1};
        if (__syscall(NR_sys_capget, (long)&h, (long)&d) != 0)
            _exit(2);
        if (d.effective || d.permitted)
            _exit(3);
        // No way back.
        _exit(__syscall(NR_sys_setuid, 0) == -EPERM ? 0 : 4);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST(sessions_and_groups)
{
    int pid = fork();
    if (pid == 0) {
        if (setsid() != getpid())
            _exit(1);
        // A session leader may neither start another session nor move.
        if (__syscall(NR_sys_setsid) != -EPERM)
            _exit(2);
        if (__syscall(NR_sys_setpgid, 0, 0) != -EPERM)
            _exit(3);
        if (__syscall(NR_sys_getsid, 0) != getpid())
            _exit(4);
        _exit(0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(__syscall(NR_sys_getpgid, 999999), -ESRCH);
}

TEST(limits_and_priorities)
{
    rlimit_record r = {2000000, 2000000};
    EXPECT_EQ(__syscall(NR_sys_setrlimit, 7, (long)&r), -EPERM);
    EXPECT_EQ(__syscall(NR_sys_getrlimit, 10, (long)&r), -EINVAL);
    EXPECT_EQ(__syscall(NR_sys_getrlimit, 7, (long)&r), 0);
    EXPECT_EQ(__syscall(NR_sys_setpriority, 3, 0, 0), -EINVAL);
    int pid = fork();
    if (pid == 0) {
        if (__syscall(NR_sys_setpriority, 0, 0, 25) != 0)
            _exit(1);
        if (__syscall(NR_sys_getpriority, 0, 0) != 1)
            _exit(2);
        // Without the capability the most negative nice values are a
        // refused raise, never a priority the counters overflow on.
        if (geteuid() == 0 && __syscall(NR_sys_setresuid, 1000, 1000, 1000) != 0)
            _exit(3);
        if (__syscall(NR_sys_setpriority, 0, 0, (long)0x80000000) != -EACCES)
            _exit(4);
        if (__syscall(NR_sys_setpriority, 0, 0, -2147483647L) != -EACCES)
            _exit(5);
        _exit(__syscall(NR_sys_getpriority, 0, 0) == 1 ? 0 : 6);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST(host_names)
{
    new_utsname u;
    EXPECT_EQ(__syscall(NR_sys_newuname, (long)&u), 0);
    EXPECT_STREQ(u.sysname, "Vemox");
    char name[70];
    memset(name, 'x', sizeof(name));
    if (geteuid() == 0) {
        EXPECT_EQ(__syscall(NR_sys_sethostname, (long)name, 65), -EINVAL);
        EXPECT_EQ(__syscall(NR_sys_sethostname, (long)"vemox-test", 10), 0);
        EXPECT_EQ(__syscall(NR_sys_newuname, (long)&u), 0);
        EXPECT_STREQ(u.nodename, "vemox-test");
    }
    cap_user_header h = {0, 0};
    cap_user_data d;
    EXPECT_EQ(__syscall(NR_sys_capget, (long)&h, (long)&d), -EINVAL);
    EXPECT_EQ(h.version, CAP_VERSION);
}


namespace {
int report_fd;
void report_hangup(int) { write(report_fd, "h", 1); }
void report_continue(int) { write(report_fd, "c", 1); }
void report_death(int) { write(report_fd, "d", 1); }
void wake_only(int) {}

// mask0: the first word of signals blocked while the handler runs.
int set_handler(int sig, void (*handler)(int), unsigned long mask0 = 0)
{
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    a.sa_mask.sig[0] = mask0;
    return (int)__syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}
}  // namespace

TEST(parent_death_signal_reaches_the_orphan)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(__syscall(NR_sys_prctl, 1, 65), -EINVAL);
    EXPECT_EQ(__syscall(NR_sys_prctl, 2, 0), -EINVAL);
    int pid = fork();
    if (pid == 0) {
        report_fd = fds[1];
        int child = fork();
        if (child == 0) {
            set_handler(SIGUSR1, report_death);
            if (__syscall(NR_sys_prctl, 1, SIGUSR1) != 0)
                _exit(1);
            write(fds[1], "r", 1);
            while (getppid() != 1)
                ;
            _exit(0);
        }
        char c;
        read(fds[0], &c, 1);  // the child is ready
        _exit(0);
    }
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    char c = 0;
    set_handler(SIGALRM, wake_only);
    alarm(10);  // a lost signal fails the case instead of hanging the run
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    alarm(0);
    EXPECT_EQ(c, 'd');
    close(fds[0]);
    close(fds[1]);
}

namespace {
void orphan_scenario();
}

// A clone child with no exit signal, whatever it shares, waited for with
// __WCLONE, leaves nothing behind that changes job control: an orphaned
// stopped group right after it still gets SIGHUP and then SIGCONT.
TEST(clone_children_leave_job_control_alone)
{
    static const int all_flags[] = {0, 0x100, 0x800, 0x100 | 0x200 | 0x400 | 0x800};
    for (int flags : all_flags) {
        static char stack[8192];
        int pid = (int)__syscall(NR_sys_clone, flags, (flags & 0x100) ? (long)(stack + sizeof(stack)) : 0);
        if (pid == 0)
            _exit(7);
        int status = 0;
        EXPECT_EQ(raw_wait4(pid, &status, (int)__WCLONE), pid);
        orphan_scenario();
    }
}

TEST(orphaned_stopped_group_gets_hangup_then_continue) { orphan_scenario(); }

namespace {
// A member of an orphaned stopped group runs its SIGHUP handler, then its
// SIGCONT handler.
void orphan_scenario()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int pid = fork();
    if (pid == 0) {
        // A group of its own under a parent of another group of the same
        // session: its exit orphans the group.
        setpgid(0, 0);
        report_fd = fds[1];
        int member = fork();
        if (member == 0) {
            // SIGCONT is blocked while the SIGHUP handler runs: an
            // interrupt (the sender's wake-up call from another
            // processor) between the first frame and its write would
            // otherwise run the second handler first, which any system
            // may do. What is checked is the order of delivery.
            set_handler(SIGHUP, report_hangup, 1ul << (SIGCONT - 1));
            set_handler(SIGCONT, report_continue);
            kill(getpid(), SIGSTOP);
            _exit(0);
        }
        int status = 0;
        waitpid(member, &status, WUNTRACED);  // stopped
        _exit(0);
    }
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    char c = 0;
    set_handler(SIGALRM, wake_only);
    alarm(10);
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'h');
    c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    alarm(0);
    EXPECT_EQ(c, 'c');
    close(fds[0]);
    close(fds[1]);
}
}  // namespace

namespace {
// Ways to have had a clone child with no exit signal before job control is
// exercised.
enum class clone_way { none, plain, stack_any_child, until_exit, all_shared, vfork_like, several };
// Who had it: the test process, the parent whose exit orphans the group, or
// the member itself before it stops.
enum class clone_by { test, orphaner, member };
// How the member gets stopped.
enum class stop_way { self_sigstop, self_sigtstp, parent_sigstop };
// How its handlers are installed.
enum class install_way { full_mask, restart, oneshot };

char variant_clone_stack[8192];
volatile int seen_hangup, seen_continue;
int variant_fd;
void note_hangup(int)
{
    seen_hangup = 1;
    write(variant_fd, "h", 1);
}
void note_continue(int)
{
    seen_continue = 1;
    write(variant_fd, "c", 1);
}

void install(int sig, void (*handler)(int), install_way how)
{
    if (how == install_way::oneshot) {
        __syscall(NR_sys_signal, sig, (long)handler);
        return;
    }
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    if (how == install_way::restart)
        a.sa_flags = SA_RESTART;
    else
        a.sa_mask.sig[0] = a.sa_mask.sig[1] = ~0ul;
    __syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}

// Creates clone children with exit signal 0 and reaps them with __WCLONE;
// false when that went wrong.
bool clone_and_reap(clone_way way)
{
    int count = way == clone_way::several ? 3 : 1;
    long flags = way == clone_way::all_shared   ? 0x100 | 0x200 | 0x400 | 0x800
                 : way == clone_way::vfork_like ? 0x4000 | 0x100
                                                : 0;
    long sp = flags & 0x100 || way == clone_way::stack_any_child ? (long)(variant_clone_stack + sizeof(variant_clone_stack)) : 0;
    int pids[3];
    for (int i = 0; i < count; i++) {
        pids[i] = (int)__syscall(NR_sys_clone, flags, sp);
        if (pids[i] == 0) {
            // Raw calls only: the child may share or have copied the stack.
            if (way == clone_way::until_exit) {
                volatile int spin = 0;
                while (spin < 200000)
                    spin = spin + 1;
            }
            __syscall(NR_sys_exit, 0);
        }
        if (pids[i] < 0)
            return false;
    }
    for (int i = 0; i < count; i++) {
        int status = -1;
        int target = way == clone_way::stack_any_child || way == clone_way::several ? -1 : pids[i];
        int got = raw_wait4(target, &status, (int)__WCLONE);
        if (got <= 0 || status != 0)
            return false;
    }
    return true;
}

// The member of an orphaned stopped group reports each handler through the
// pipe; returns what arrived, "x" when a clone step failed.
void orphaned_member_reports(clone_way way, clone_by by, bool member_leads, stop_way stop, install_way how,
                             char* got)
{
    int fds[2], ready[2];
    pipe(fds);
    pipe(ready);
    if (by == clone_by::test && !clone_and_reap(way))
        write(fds[1], "x", 1);
    int pid = fork();
    if (pid == 0) {
        // Either the exiting parent leads the group, or the member makes its
        // own group under a parent of the test process's group.
        if (!member_leads)
            setpgid(0, 0);
        if (by == clone_by::orphaner && !clone_and_reap(way))
            write(fds[1], "x", 1);
        int member = fork();
        if (member == 0) {
            if (member_leads)
                setpgid(0, 0);
            variant_fd = fds[1];
            if (by == clone_by::member && !clone_and_reap(way))
                write(fds[1], "x", 1);
            install(SIGHUP, note_hangup, how);
            install(SIGCONT, note_continue, how);
            alarm(5);  // a lost SIGCONT ends the member instead of leaving it
            if (stop == stop_way::parent_sigstop)
                write(ready[1], "r", 1);
            else
                kill(getpid(), stop == stop_way::self_sigstop ? SIGSTOP : SIGTSTP);
            while (!seen_hangup || !seen_continue)
                pause();
            _exit(0);
        }
        if (stop == stop_way::parent_sigstop) {
            char r;
            read(ready[0], &r, 1);
            kill(member, SIGSTOP);
        }
        int status = 0;
        waitpid(member, &status, WUNTRACED);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    set_handler(SIGALRM, wake_only);
    // Both reports, in either order: a tick may nest the second handler's
    // frame on the first before the first writes.
    int n = 0;
    alarm(5);
    while (n < 2 && read(fds[0], got + n, 1) == 1)
        n++;
    alarm(0);
    got[n] = 0;
    close(fds[0]);
    close(fds[1]);
    close(ready[0]);
    close(ready[1]);
}
}  // namespace

// Clone children with no exit signal, made and reaped in any of several
// ways by any process of the scenario, change nothing of job control: the
// member of the orphaned stopped group runs both its SIGHUP and its SIGCONT
// handler, however it was stopped and its handlers installed, as root and
// as an ordinary user.
TEST(orphaned_group_after_clone_children_variants)
{
    static const clone_way ways[] = {clone_way::none,       clone_way::plain,      clone_way::stack_any_child,
                                     clone_way::until_exit, clone_way::all_shared, clone_way::vfork_like,
                                     clone_way::several};
    static const clone_by bys[] = {clone_by::test, clone_by::orphaner, clone_by::member};
    static const stop_way stops[] = {stop_way::self_sigstop, stop_way::self_sigtstp, stop_way::parent_sigstop};
    static const install_way hows[] = {install_way::full_mask, install_way::restart, install_way::oneshot};
    for (int as_user = 0; as_user <= (geteuid() == 0 ? 1 : 0); as_user++) {
        int runner = fork();
        if (runner == 0) {
            if (as_user && __syscall(NR_sys_setresuid, 1000, 1000, 1000) != 0)
                _exit(1);
            int bad = 0;
            for (clone_way way : ways)
                for (clone_by by : bys) {
                    if (way == clone_way::none && by != clone_by::test)
                        continue;  // who cloned means nothing without a clone
                    for (int leads = 0; leads <= 1; leads++)
                        for (stop_way stop : stops)
                            for (install_way how : hows) {
                                char got[4];
                                orphaned_member_reports(way, by, leads, stop, how, got);
                                bool both = (got[0] == 'h' && got[1] == 'c') || (got[0] == 'c' && got[1] == 'h');
                                if (!both) {
                                    printf("clone way %d by %d, member leads %d, stop %d, install %d, user %d: "
                                           "got \"%s\"\n",
                                           (int)way, (int)by, leads, (int)stop, (int)how, as_user, got);
                                    bad = 1;
                                }
                            }
                }
            _exit(bad ? 2 : 0);
        }
        int status = -1;
        EXPECT_EQ(waitpid(runner, &status, 0), runner);
        EXPECT_EQ(status, 0);
    }
}

int main(int, char**, char**)
{
    return run_tests();
}
