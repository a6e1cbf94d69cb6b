// Signals from user space: handlers on user-stack frames, sigreturn,
// masks, real-time queueing, restarts, sigsuspend, sigaltstack and the
// defaults. The frames are inspected byte by byte.
#include "test.h"
#include "syscall.h"
#include <uapi/signal.h>

namespace {

volatile int hits;
volatile int last_sig;
volatile int rt_values[8];
volatile int rt_count;
volatile unsigned long frame_words[4];
unsigned char frame_code[8];
volatile unsigned long handler_sp;

int set_action(int sig, void (*handler)(int), unsigned long flags = 0, unsigned long mask0 = 0)
{
    signal_action a = {};
    a.sa_handler = (unsigned long)handler;
    a.sa_flags = flags;
    a.sa_mask.sig[0] = mask0;
    return (int)__syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}

int set_disposition(int sig, unsigned long value)
{
    signal_action a = {};
    a.sa_handler = value;
    return (int)__syscall(NR_sys_rt_sigaction, sig, (long)&a, 0, 8);
}

int block(int how, unsigned long w0, unsigned long w1 = 0, sigset_t* old = nullptr)
{
    sigset_t s = {{w0, w1}};
    return (int)__syscall(NR_sys_rt_sigprocmask, how, (long)&s, (long)old, 8);
}

void count_handler(int sig)
{
    hits = hits + 1;
    last_sig = sig;
}

[[gnu::optimize("no-omit-frame-pointer"), gnu::noinline]] void frame_handler(int sig)
{
    // The return address and the signal number sit at the stack pointer
    // the handler started with.
    unsigned long* sp = (unsigned long*)__builtin_frame_address(0) + 1;
    frame_words[0] = sp[0];
    frame_words[1] = sp[1];
    memcpy(frame_code, (const void*)sp[0], 8);
    last_sig = sig;
}

[[gnu::optimize("no-omit-frame-pointer"), gnu::noinline]] void info_handler(int sig, siginfo* info, void* uc)
{
    unsigned long* sp = (unsigned long*)__builtin_frame_address(0) + 1;
    frame_words[0] = sp[2];
    frame_words[1] = sp[3];
    frame_words[2] = (unsigned long)info;
    frame_words[3] = (unsigned long)uc;
    memcpy(frame_code, (const void*)sp[0], 8);
    if (rt_count < 8)
        rt_values[rt_count] = info->fields._pad[5];
    rt_count = rt_count + 1;
    last_sig = sig;
}

void stack_handler(int)
{
    int local;
    handler_sp = (unsigned long)&local;
}

}  // namespace

TEST(handler_runs_and_returns_through_the_classic_frame)
{
    hits = 0;
    EXPECT_EQ(set_action(SIGUSR1, frame_handler), 0);
    EXPECT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_EQ(last_sig, SIGUSR1);
    EXPECT_EQ(frame_words[1], SIGUSR1);
    static const unsigned char code[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
    EXPECT_EQ(memcmp(frame_code, code, 8), 0);
    set_disposition(SIGUSR1, SIG_DFL_VALUE);
}

TEST(extended_frame_points_into_itself)
{
    rt_count = 0;
    signal_action a = {};
    a.sa_handler = (unsigned long)info_handler;
    a.sa_flags = SA_SIGINFO;
    EXPECT_EQ(__syscall(NR_sys_rt_sigaction, SIGUSR2, (long)&a, 0, 8), 0);
    EXPECT_EQ(kill(getpid(), SIGUSR2), 0);
    EXPECT_EQ(rt_count, 1);
    EXPECT_EQ(frame_words[0], frame_words[2]);
    EXPECT_EQ(frame_words[1], frame_words[3]);
    static const unsigned char code[7] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80};
    EXPECT_EQ(memcmp(frame_code, code, 7), 0);
    set_disposition(SIGUSR2, SIG_DFL_VALUE);
}

TEST(real_time_signals_queue_classic_ones_merge)
{
    rt_count = 0;
    hits = 0;
    signal_action a = {};
    a.sa_handler = (unsigned long)info_handler;
    a.sa_flags = SA_SIGINFO;
    EXPECT_EQ(__syscall(NR_sys_rt_sigaction, 40, (long)&a, 0, 8), 0);
    EXPECT_EQ(set_action(SIGUSR1, count_handler), 0);
    sigset_t old;
    EXPECT_EQ(block(SIG_BLOCK, 1ul << (SIGUSR1 - 1), 1ul << (40 - 33), &old), 0);
    for (int i = 0; i < 3; i++) {
        siginfo info = {};
        info.si_code = SI_QUEUE;
        info.fields._pad[5] = 100 + i;
        EXPECT_EQ(__syscall(NR_sys_rt_sigqueueinfo, getpid(), 40, (long)&info), 0);
        EXPECT_EQ(kill(getpid(), SIGUSR1), 0);
    }
    EXPECT_EQ(block(SIG_SETMASK, old.sig[0], old.sig[1]), 0);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(rt_count, 3);
    EXPECT_EQ(rt_values[0], 100);
    EXPECT_EQ(rt_values[2], 102);
    siginfo bad = {};
    bad.si_code = SI_KERNEL;
    EXPECT_EQ(__syscall(NR_sys_rt_sigqueueinfo, getpid(), 40, (long)&bad), -EPERM);
    set_disposition(40, SIG_DFL_VALUE);
    set_disposition(SIGUSR1, SIG_DFL_VALUE);
}

TEST(masks_never_hold_kill_or_stop)
{
    sigset_t old, now;
    EXPECT_EQ(block(SIG_BLOCK, ~0ul, ~0ul, &old), 0);
    EXPECT_EQ(__syscall(NR_sys_rt_sigprocmask, SIG_BLOCK, 0, (long)&now, 8), 0);
    EXPECT_EQ(now.sig[0] & ((1ul << (SIGKILL - 1)) | (1ul << (SIGSTOP - 1))), 0);
    EXPECT_EQ(block(3, 0), -EINVAL);
    EXPECT_EQ(block(SIG_SETMASK, old.sig[0], old.sig[1]), 0);
    EXPECT_EQ(set_action(SIGKILL, count_handler), -EINVAL);
}

TEST(restart_after_a_handler_with_sa_restart)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int parent = getpid();
    hits = 0;
    EXPECT_EQ(set_action(SIGUSR1, count_handler, SA_RESTART), 0);
    int pid = fork();
    if (pid == 0) {
        kill(parent, SIGUSR1);
        write(fds[1], "k", 1);
        _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);  // restarted transparently
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(set_action(SIGUSR1, count_handler, 0), 0);
    pid = fork();
    if (pid == 0) {
        kill(parent, SIGUSR1);
        _exit(0);
    }
    // With several processors the child's signal can arrive before the
    // read sleeps; then the alarm, also without SA_RESTART, ends the read.
    EXPECT_EQ(set_action(SIGALRM, count_handler, 0), 0);
    alarm(2);
    errno = 0;
    long r = read(fds[0], &c, 1);
    alarm(0);
    EXPECT_TRUE(r == -1 ? errno == EINTR : r == 1);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    set_disposition(SIGUSR1, SIG_DFL_VALUE);
    set_disposition(SIGALRM, SIG_DFL_VALUE);
    close(fds[0]);
    close(fds[1]);
}

TEST(sigsuspend_returns_eintr_with_the_old_mask_back)
{
    hits = 0;
    EXPECT_EQ(set_action(SIGUSR2, count_handler), 0);
    sigset_t old;
    EXPECT_EQ(block(SIG_BLOCK, 1ul << (SIGUSR2 - 1), 0, &old), 0);
    EXPECT_EQ(kill(getpid(), SIGUSR2), 0);
    EXPECT_EQ(hits, 0);
    sigset_t none = {{0, 0}};
    EXPECT_EQ(__syscall(NR_sys_rt_sigsuspend, (long)&none, 8), -EINTR);
    EXPECT_EQ(hits, 1);
    sigset_t now;
    EXPECT_EQ(__syscall(NR_sys_rt_sigprocmask, SIG_BLOCK, 0, (long)&now, 8), 0);
    EXPECT_TRUE(now.sig[0] & (1ul << (SIGUSR2 - 1)));
    EXPECT_EQ(block(SIG_SETMASK, old.sig[0], old.sig[1]), 0);
    set_disposition(SIGUSR2, SIG_DFL_VALUE);
}

TEST(alternate_stack)
{
    static char stack[8192];
    signal_stack ss = {(unsigned long)stack, 0, 2047};
    EXPECT_EQ(__syscall(NR_sys_sigaltstack, (long)&ss, 0), -ENOMEM);
    ss.ss_flags = SS_ONSTACK;
    ss.ss_size = sizeof(stack);
    EXPECT_EQ(__syscall(NR_sys_sigaltstack, (long)&ss, 0), -EINVAL);
    ss.ss_flags = 0;
    EXPECT_EQ(__syscall(NR_sys_sigaltstack, (long)&ss, 0), 0);
    EXPECT_EQ(set_action(SIGUSR1, stack_handler, SA_ONSTACK), 0);
    EXPECT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_TRUE(handler_sp >= (unsigned long)stack && handler_sp < (unsigned long)stack + sizeof(stack));
    signal_stack off = {0, SS_DISABLE, 0};
    EXPECT_EQ(__syscall(NR_sys_sigaltstack, (long)&off, 0), 0);
    set_disposition(SIGUSR1, SIG_DFL_VALUE);
}

TEST(onstack_without_a_stack_kills_with_sigsegv)
{
    int pid = fork();
    if (pid == 0) {
        set_action(SIGUSR1, stack_handler, SA_ONSTACK);
        kill(getpid(), SIGUSR1);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

// A signal whose frame cannot be written: the stack the handlers are given
// lies in a shared file mapping past the end of its file (writing there
// faults with SIGBUS, itself caught on that stack), in a read-only mapping,
// or in pages that a truncation took away. The task dies of SIGSEGV, or of
// the SIGBUS its stack gave it, at once; it must never stay in the kernel
// retrying the frame, where no SIGKILL reaches it and its processor never
// schedules again.
namespace {

enum class bad_stack { alternate_past_end, ordinary_past_end, alternate_read_only, alternate_truncated };

constexpr const char* FRAME_FILE = "/tmp/signals.frame";
constexpr unsigned long MAPPED = 0x10000;

[[noreturn]] void deliver_on_bad_stack(bad_stack kind)
{
    constexpr int O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200;
    constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1;
    int fd = open(FRAME_FILE, O_RDWR | O_CREAT | O_TRUNC, 0600);
    static char whole[MAPPED];
    long length = kind == bad_stack::alternate_truncated ? long(MAPPED) : 1;
    if (fd < 0 || write(fd, whole, length) != length)
        _exit(100);
    int prot = kind == bad_stack::alternate_read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    unsigned long p = (unsigned long)mmap(nullptr, MAPPED, prot, MAP_SHARED, fd, 0);
    if (p >= 0xC0000000ul)
        _exit(101);
    if (kind == bad_stack::alternate_truncated) {
        // Pages present first, then the file shrinks under them.
        for (unsigned long a = p; a < p + MAPPED; a += 4096)
            *(volatile char*)a = 1;
        if (__syscall(NR_sys_ftruncate, fd, 1) != 0)
            _exit(102);
    }
    bool ordinary = kind == bad_stack::ordinary_past_end;
    unsigned long flags = ordinary ? 0 : SA_ONSTACK;
    static const int caught[] = {SIGUSR1, SIGBUS, SIGSEGV};
    for (int sig : caught)
        set_action(sig, stack_handler, flags);
    unsigned long top = p + MAPPED;
    if (ordinary) {
        // The task's own stack pointer moves into the mapping's last page,
        // and the signal is sent from there.
        long ret;
        asm volatile("movl %%esp, %%edi\n\tmovl %%edx, %%esp\n\tint $0x80\n\tmovl %%edi, %%esp"
                     : "=a"(ret)
                     : "a"(long(NR_sys_kill)), "b"(long(getpid())), "c"(long(SIGUSR1)), "d"(top - 64)
                     : "edi", "memory");
        (void)ret;
    } else {
        signal_stack ss = {p + MAPPED / 2, 0, MAPPED / 2};
        if (__syscall(NR_sys_sigaltstack, (long)&ss, 0) != 0)
            _exit(103);
        kill(getpid(), SIGUSR1);
    }
    _exit(0);
}

// The child's wait status, or -1 when it outlived a SIGKILL too.
int reap_within(int pid, int ms)
{
    int status = 0;
    for (int waited = 0; waited < ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        timespec tick = {0, 10 * 1000000};
        nanosleep(&tick, nullptr);
    }
    return -1;
}

}  // namespace

TEST(unwritable_frame_ends_the_task)
{
    static const struct {
        bad_stack kind;
        const char* name;
    } cases[] = {
        {bad_stack::alternate_past_end, "alternate stack past the end of its file"},
        {bad_stack::ordinary_past_end, "ordinary stack past the end of its file"},
        {bad_stack::alternate_read_only, "alternate stack read-only"},
        {bad_stack::alternate_truncated, "alternate stack truncated away"},
    };
    for (const auto& c : cases) {
        int pid = fork();
        if (pid == 0)
            deliver_on_bad_stack(c.kind);
        int status = reap_within(pid, 3000);
        if (status == -1) {
            printf("  %s: still there after 3 s\n", c.name);
            kill(pid, SIGKILL);
            status = reap_within(pid, 2000);
            if (status == -1)
                printf("  %s: still there 2 s after SIGKILL\n", c.name);
            EXPECT_TRUE(false);
            continue;
        }
        int sig = status & 0x7f;
        if (sig != SIGSEGV && sig != SIGBUS)
            printf("  %s: wait status %x\n", c.name, status);
        EXPECT_TRUE(sig == SIGSEGV || sig == SIGBUS);
    }
    unlink(FRAME_FILE);
}

TEST(forged_return_frame_gives_sigsegv)
{
    int pid = fork();
    if (pid == 0) {
        // A classic frame whose code selector names the kernel's: the return
        // path refuses it and the task dies of SIGSEGV, the kernel lives.
        static unsigned long frame[64];
        signal_context* sc = (signal_context*)&frame[2];
        sc->cs = 0x10;
        sc->ss = 0x18;
        sc->ds = sc->es = 0x2b;
        sc->eip = 0x1000;
        sc->esp = (unsigned long)&frame[60];
        asm volatile("movl %0,%%esp\n\t"
                     "movl $119,%%eax\n\t"
                     "int $0x80"
                     : : "r"(&frame[2]) : "memory");
        _exit(1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status & 0x7f, SIGSEGV);
}

TEST(default_actions)
{
    struct {
        int sig;
        int killed;
    } cases[] = {{SIGTERM, 1}, {SIGCHLD, 0}, {SIGWINCH, 0}, {SIGURG, 0}, {SIGKILL, 1}};
    for (auto& c : cases) {
        int pid = fork();
        if (pid == 0) {
            kill(getpid(), c.sig);
            _exit(0);
        }
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, c.killed ? c.sig : 0);
    }
    EXPECT_EQ(kill(getpid(), 0), 0);
    EXPECT_EQ(kill(999999, 0), -1);
}

TEST(ignored_sigchld_reaps_children)
{
    EXPECT_EQ(set_disposition(SIGCHLD, SIG_IGN_VALUE), 0);
    int pid = fork();
    if (pid == 0)
        _exit(0);
    // Wait until the child has gone, reaped by the delivery path.
    long tick[2] = {0, 10000000};
    for (int i = 0; i < 500 && kill(pid, 0) == 0; i++)
        __syscall(NR_sys_nanosleep, (long)tick, 0);
    EXPECT_EQ(kill(pid, 0), -1);
    set_disposition(SIGCHLD, SIG_DFL_VALUE);
}


TEST(sigtimedwait_takes_a_pending_signal_or_times_out)
{
    sigset_t old;
    unsigned long usr1 = 1ul << (SIGUSR1 - 1);
    EXPECT_EQ(block(SIG_BLOCK, usr1, 0, &old), 0);
    sigset_t wait = {{usr1, 0}};
    long zero[2] = {0, 0}, bad[2] = {0, 1000000000};
    EXPECT_EQ(__syscall(NR_sys_rt_sigtimedwait, (long)&wait, 0, (long)zero, 8), -EAGAIN);
    EXPECT_EQ(__syscall(NR_sys_rt_sigtimedwait, (long)&wait, 0, (long)bad, 8), -EINVAL);
    EXPECT_EQ(__syscall(NR_sys_rt_sigtimedwait, (long)&wait, 0, (long)zero, 4), -EINVAL);
    EXPECT_EQ(kill(getpid(), SIGUSR1), 0);
    sigset_t pending = {};
    EXPECT_EQ(__syscall(NR_sys_rt_sigpending, (long)&pending, 8), 0);
    EXPECT_EQ(pending.sig[0], usr1);  // pending and blocked
    siginfo info = {};
    EXPECT_EQ(__syscall(NR_sys_rt_sigtimedwait, (long)&wait, (long)&info, (long)zero, 8), SIGUSR1);
    EXPECT_EQ(info.si_signo, SIGUSR1);
    EXPECT_EQ(info.si_code, SI_USER);
    EXPECT_EQ(__syscall(NR_sys_rt_sigpending, (long)&pending, 8), 0);
    EXPECT_EQ(pending.sig[0], 0);
    EXPECT_EQ(block(SIG_SETMASK, old.sig[0], old.sig[1]), 0);
}

TEST(urgent_data_signal_is_dropped_unless_blocked)
{
    sigset_t old, pending = {};
    unsigned long urg = 1ul << (SIGURG - 1);
    EXPECT_EQ(kill(getpid(), SIGURG), 0);
    EXPECT_EQ(__syscall(NR_sys_rt_sigpending, (long)&pending, 8), 0);
    EXPECT_EQ(block(SIG_BLOCK, urg, 0, &old), 0);
    EXPECT_EQ(kill(getpid(), SIGURG), 0);
    EXPECT_EQ(__syscall(NR_sys_rt_sigpending, (long)&pending, 8), 0);
    EXPECT_EQ(pending.sig[0] & urg, urg);
    // Delivered with the default action it would end the process: take it.
    sigset_t wait = {{urg, 0}};
    long zero[2] = {0, 0};
    EXPECT_EQ(__syscall(NR_sys_rt_sigtimedwait, (long)&wait, 0, (long)zero, 8), SIGURG);
    EXPECT_EQ(block(SIG_SETMASK, old.sig[0], old.sig[1]), 0);
}

TEST(sending_needs_a_matching_user)
{
    int parent = getpid();
    int pid = fork();
    if (pid == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(10);
        int bad = 0;
        bad += __syscall(NR_sys_kill, parent, SIGUSR1) != -EPERM;
        bad += __syscall(NR_sys_kill, parent, 0) != -EPERM;  // existence and permission only
        bad += __syscall(NR_sys_kill, getpid(), 0) != 0;
        // Every other process refuses a user: the broadcast still says 0.
        bad += __syscall(NR_sys_kill, -1, 0) != 0;
        _exit(bad);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

TEST(continue_from_another_user_of_the_session_wakes_and_drops_stops)
{
    int pid = fork();
    if (pid == 0) {
        // A stop signal left pending under the mask goes when SIGCONT comes.
        sigset_t tstp = {{1ul << (SIGTSTP - 1), 0}};
        __syscall(NR_sys_rt_sigprocmask, SIG_BLOCK, (long)&tstp, 0, 8);
        kill(getpid(), SIGTSTP);
        kill(getpid(), SIGSTOP);
        sigset_t pending = {};
        __syscall(NR_sys_rt_sigpending, (long)&pending, 8);
        _exit(pending.sig[0] & tstp.sig[0] ? 1 : 0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
    int helper = fork();
    if (helper == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(10);
        _exit(__syscall(NR_sys_kill, pid, SIGCONT) == 0 ? 0 : 1);
    }
    int hstatus = -1;
    EXPECT_EQ(waitpid(helper, &hstatus, 0), helper);
    EXPECT_EQ(hstatus, 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

int main(int, char**, char**)
{
    return run_tests();
}
