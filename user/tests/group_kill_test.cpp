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
// not only for SIGKILL. Last, a fork that a caught signal interrupts is
// made again after the handler, never failed.
#include "syscall.h"
#include "proc_pids.h"
#include "test.h"
#include <uapi/signal.h>

namespace {

constexpr unsigned long MAGIC = 0xC0ED0000ul;
constexpr int ROUNDS = 25, MEMBERS = 6, CHILDREN = 40, WNOHANG = 1;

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

// A fork that a caught signal finds under way is made again once the
// handler has run: the caller sees its child, never an error. Another
// process keeps sending while the caller forks and vforks.
TEST(fork_is_made_again_after_a_caught_signal)
{
    constexpr int FORKS = 300;
    caught = 0;
    EXPECT_EQ(set_signal(SIGUSR1, reinterpret_cast<unsigned long>(+[](int) { caught = caught + 1; })), 0);
    pid_t self = getpid();
    pid_t sender = fork();
    if (sender == 0)
        // Until killed. The gaps vary, from none to longer than a fork: a
        // steady stream could leave no fork a moment free of signals.
        for (unsigned n = 0;; n++) {
            kill(self, SIGUSR1);
            for (volatile unsigned spin = 0; spin < (n % 32) * 2000;)
                spin = spin + 1;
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
    waitpid(sender, nullptr, 0);
    set_signal(SIGUSR1, 0);
    printf("  %d forks, %d signals caught meanwhile\n", FORKS, caught);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(exited, FORKS);
    EXPECT_TRUE(caught > 0);
}

int main(int, char**, char**) { return run_tests(); }
