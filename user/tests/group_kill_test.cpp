// A process group killed while its members fork: every member, and every
// child they make, dies. Runs as the first program, on two processors, as
// an ordinary user killing its own processes. Each round a leader makes its
// own group and six members that keep forking children (odd members with
// vfork, so they wait in the kernel for the child); each child sleeps long.
// Another process kills the whole group once all have begun, while the
// forks go on; soon after, no process of the group may be alive. A child
// made by a member the kill had already reached, but listed only after the
// kill's walk, escaped it. The same holds for every signal whose default
// action ends the process (an interrupt or a hang-up of a job that forks),
// not only for SIGKILL. A fork that a caught signal of its group interrupts
// is made again after the handler, never failed; one that a signal of the
// caller's own interrupts is made at once.
#include "syscall.h"
#include "proc_pids.h"
#include "test.h"
#include <uapi/signal.h>
#include <uapi/time.h>

namespace {

constexpr unsigned long MAGIC = 0xC0ED0000ul;
constexpr int ROUNDS = 25, MEMBERS = 6, CHILDREN = 40;

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Processes of group pg that are not zombies, from their /proc/PID/stat
// ("PID (COMMAND) STATE PPID PGRP ..."); first names one of them. -1 when
// /proc could not be read whole.
int alive_in_group(int pg, int* first)
{
    int n = 0;
    *first = 0;
    bool whole = for_each_listed_process([&](int pid, const char* stat) {
        const char* state = strrchr(stat, ')');
        if (state && state[1] == ' ' && state[2] != 'Z' && group_in_stat(stat) == pg) {
            if (!n)
                *first = pid;
            n++;
        }
    });
    return whole ? n : -1;
}

// A child that sleeps for ms and exits with status 7; made by vfork, it
// keeps the caller waiting until it has gone.
[[gnu::noinline]] pid_t spawn(bool by_vfork, long ms)
{
    pid_t c = by_vfork ? vfork() : fork();
    if (c == 0) {
        if (ms)
            sleep_ms(ms);
        _exit(7);
    }
    return c;
}

// Forks back to back, so that the kill finds it inside a fork as often as
// not; says on the pipe when it has begun.
[[noreturn]] void member(int k, int started)
{
    for (int j = 0; j < CHILDREN; j++) {
        if (j == (k & 1 ? 0 : 1))  // a vfork member waits in its first call
            write(started, "m", 1);
        spawn(k & 1, 30000);
    }
    for (;;)
        pause();
}

// The first program adopts every orphan: it reaps them.
void reap_all()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
}

// Rounds of the group's kill by sig in which some process of the group
// outlived it (or /proc could not tell).
int rounds_with_survivors(int sig, const char* name)
{
    int bad = 0;
    for (int round = 0; round < ROUNDS; round++) {
        int started[2];
        EXPECT_EQ(pipe(started), 0);
        pid_t leader = fork();
        if (leader == 0) {
            setpgid(0, 0);
            for (int k = 0; k < MEMBERS; k++)
                if (fork() == 0)
                    member(k, started[1]);
            for (;;)
                pause();
        }
        close(started[1]);
        EXPECT_TRUE(leader > 0);
        if (leader <= 0)
            return ROUNDS;
        char byte;
        for (int k = 0; k < MEMBERS; k++)
            read(started[0], &byte, 1);
        close(started[0]);
        EXPECT_EQ(kill(-leader, sig), 0);
        EXPECT_EQ(waitpid(leader, nullptr, 0), leader);
        // Killed sleepers die as soon as they run; a vfork parent as soon as
        // its child has. Give them a second.
        int left = 0, first = 0;
        for (int wait = 0; wait < 10; wait++) {
            reap_all();
            left = alive_in_group(leader, &first);
            if (!left)
                break;
            sleep_ms(100);
        }
        if (left) {
            bad++;
            if (left > 0)
                printf("  %s round %d: %d processes of group %d survived its kill, one is %d\n", name, round, left,
                       leader, first);
            else
                printf("  %s round %d: /proc could not tell whether group %d survived\n", name, round, leader);
            kill(-leader, SIGKILL);  // now they are listed
            sleep_ms(500);
        }
        reap_all();
    }
    printf("  %s: %d rounds, %d with survivors\n", name, ROUNDS, bad);
    return bad;
}

}  // namespace

// Counting survivors needs /proc, and the point is a user's kill of its own
// processes: without either, the rounds below prove nothing.
TEST(runs_as_an_ordinary_user_with_proc_mounted)
{
    EXPECT_EQ(mount("proc", "/proc", "proc", MAGIC, nullptr), 0);
    EXPECT_EQ(__syscall(NR_sys_setgid, 1000), 0);
    EXPECT_EQ(__syscall(NR_sys_setuid, 1000), 0);
    EXPECT_EQ(getuid(), 1000);
    EXPECT_EQ(geteuid(), 1000);
}

static volatile int timer_signals, in_fork, during_fork;

void count_timer_signal(int)
{
    timer_signals = timer_signals + 1;
    if (in_fork)
        during_fork = during_fork + 1;
}

// Whether pid names a listed process, or the group or session of one:
// pid allocation passes such a number over.
bool pid_in_use(int pid)
{
    bool used = false;
    for_each_listed_process([&](int p, const char* stat) {
        used |= p == pid || group_in_stat(stat) == pid || session_in_stat(stat) == pid;
    });
    return used;
}

// The pids that forks made, in order, after the caller's own: how many of
// the numbers between them no listed process holds (each one a child made
// and dropped again). A /proc that cannot be read says why, and its numbers
// count as used up.
int pids_used_up(const pid_t* pids, int n)
{
    int lost = 0;
    for (int i = 0; i < n; i++) {
        pid_t before = i ? pids[i - 1] : getpid();
        if (pids[i] <= before)  // wrapped round
            continue;
        for (pid_t g = before + 1; g < pids[i]; g++)
            if (!pid_in_use(g)) {
                printf("  pid %d was used up between %d and %d\n", g, before, pids[i]);
                lost++;
            }
    }
    return lost;
}

// A caller of tens of MB whose own interval timer, real or profiling, fires
// at every tick forks a fixed number of times: each fork makes one child
// and returns once, at the first attempt. Signals sent to the caller alone
// never make a fork start again: every attempt copies the whole address
// space and takes a pid, so a fork longer than the timer's period could
// start again for ever. Nothing else in this boot makes processes while it
// runs, so every pid between one child's and the next's is one used up by a
// fork that started again.
TEST(a_timer_of_its_own_never_makes_a_fork_start_again)
{
    constexpr long SIZE = 24l << 20;
    constexpr int FORKS = 400;
    static const struct {
        int which, sig;
        const char* name;
    } timers[] = {{ITIMER_REAL, SIGALRM, "ITIMER_REAL"}, {ITIMER_PROF, SIGPROF, "ITIMER_PROF"}};
    pid_t helper = fork();
    if (helper == 0) {
        char* mem = static_cast<char*>(sbrk(SIZE));
        EXPECT_TRUE(mem != reinterpret_cast<char*>(-1));
        if (mem == reinterpret_cast<char*>(-1))
            _exit(1);
        for (long i = 0; i < SIZE; i += 4096)
            mem[i] = 1;
        static pid_t pids[2 * FORKS];
        int n = 0, during = 0;
        for (const auto& t : timers) {
            int born[2];
            EXPECT_EQ(pipe(born), 0);
            timer_signals = 0;
            during_fork = 0;
            EXPECT_EQ(set_signal(t.sig, reinterpret_cast<unsigned long>(&count_timer_signal)), 0);
            itimerval every{{0, 1000}, {0, 1000}}, off{};
            EXPECT_EQ(__syscall(NR_sys_setitimer, t.which, long(&every), 0), 0);
            int failed = 0, exited = 0;
            for (int i = 0; i < FORKS; i++) {
                in_fork = 1;
                pid_t c = fork();
                if (c == 0) {
                    write(born[1], "c", 1);
                    _exit(7);
                }
                in_fork = 0;
                if (c < 0) {
                    printf("  %s fork %d: error %d\n", t.name, i, errno);
                    failed++;
                    continue;
                }
                pids[n++] = c;
                int status = 0;
                pid_t got;
                while ((got = waitpid(c, &status, 0)) < 0 && errno == EINTR)
                    ;
                exited += got == c && status == 7 << 8;
            }
            EXPECT_EQ(__syscall(NR_sys_setitimer, t.which, long(&off), 0), 0);
            set_signal(t.sig, 0);
            // Exactly one child of each fork ran: one byte each, no more.
            close(born[1]);
            char bytes[2 * FORKS];
            long got = 0, r;
            while ((r = read(born[0], bytes + got, sizeof(bytes) - got)) > 0)
                got += r;
            close(born[0]);
            EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            printf("  %s: %d forks, %d signals, %d of them during a fork\n", t.name, FORKS, timer_signals,
                   during_fork);
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(exited, FORKS);
            EXPECT_EQ(got, FORKS);
            EXPECT_TRUE(timer_signals > 0);
            during += during_fork;
        }
        EXPECT_EQ(pids_used_up(pids, n), 0);
        // Signals that never came during a fork prove nothing either way.
        _exit(current_case_failures() ? 1 : during ? 0 : 2);
    }
    EXPECT_TRUE(helper > 0);
    int status = -1;
    EXPECT_EQ(waitpid(helper, &status, 0), helper);
    if (status == 2 << 8)
        test_skip("no timer signal came during a fork: forks too fast here to show anything");
    else
        EXPECT_EQ(status, 0);
}

TEST(group_kill_reaches_children_forked_during_the_kill)
{
    EXPECT_EQ(rounds_with_survivors(SIGKILL, "SIGKILL"), 0);
}

// The members leave these at their default action, which ends them: a
// group's kill by any of them must reach every child as SIGKILL's does.
TEST(group_interrupt_and_hangup_reach_children_forked_meanwhile)
{
    static const struct {
        int sig;
        const char* name;
    } fatal[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& f : fatal)
        EXPECT_EQ(rounds_with_survivors(f.sig, f.name), 0);
}

static volatile int caught;

// A fork that a caught signal sent to the caller's group finds under way is
// made again once the handler has run: the caller sees its child, never an
// error. Another process of the group keeps sending to it while the caller
// forks and vforks.
TEST(fork_is_made_again_after_a_caught_group_signal)
{
    constexpr int FORKS = 300;
    pid_t helper = fork();
    if (helper == 0) {
        EXPECT_EQ(setpgid(0, 0), 0);
        caught = 0;
        EXPECT_EQ(set_signal(SIGUSR1, reinterpret_cast<unsigned long>(+[](int) { caught = caught + 1; })), 0);
        pid_t group = getpid();
        pid_t sender = fork();
        if (sender == 0) {
            set_signal(SIGUSR1, SIG_IGN_VALUE);
            // Until killed. The gaps vary, from none to longer than a fork:
            // a steady stream could leave no fork a moment free of signals.
            for (unsigned n = 0;; n++) {
                kill(-group, SIGUSR1);
                for (volatile unsigned spin = 0; spin < (n % 32) * 2000;)
                    spin = spin + 1;
            }
        }
        int failed = 0, exited = 0;
        for (int i = 0; i < FORKS; i++) {
            pid_t c = spawn(i & 1, 0);
            if (c < 0) {
                printf("  fork %d: error %d\n", i, errno);
                failed++;
                continue;
            }
            int status = 0;
            pid_t got;
            while ((got = waitpid(c, &status, 0)) < 0 && errno == EINTR)
                ;
            exited += got == c && status == 7 << 8;
        }
        kill(sender, SIGKILL);
        while (waitpid(sender, nullptr, 0) < 0 && errno == EINTR)
            ;
        printf("  %d forks, %d signals caught meanwhile\n", FORKS, caught);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(exited, FORKS);
        EXPECT_TRUE(caught > 0);
        _exit(current_case_failures() ? 1 : 0);
    }
    EXPECT_TRUE(helper > 0);
    int status = -1;
    EXPECT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_EQ(status, 0);
}

int main(int, char**, char**) { return run_tests(); }
