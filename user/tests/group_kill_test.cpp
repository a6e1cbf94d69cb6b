// A process group killed while its members fork: every member, and every
// child they make, dies. Runs as the first program, on two processors, as
// an ordinary user killing its own processes. Each round a leader makes its
// own group and six members that keep forking children (odd members with
// vfork, so they wait in the kernel for the child); each child sleeps long.
// Another process kills the whole group once all have begun, while the
// forks go on; soon after, no process of the group may be alive. A child
// made by a member the kill had already reached, but listed only after the
// kill's walk, escaped it.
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

// Processes of group pg that are not zombies, from /proc/PID/stat
// ("PID (COMMAND) STATE PPID PGRP ..."); first names one of them.
int alive_in_group(int pg, int* first)
{
    static char stat[512], path[48];
    int n = 0;
    *first = 0;
    for_each_listed_pid([&](int pid) {
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        if (read_file_text(path, stat, sizeof(stat)) <= 0)
            return;  // gone meanwhile
        const char* p = strrchr(stat, ')');
        if (!p || p[1] != ' ' || p[2] == 'Z')
            return;
        p += 4;  // past ") S "
        while (*p && *p != ' ')
            p++;
        if (*p && atoi(p + 1) == pg) {
            if (!n)
                *first = pid;
            n++;
        }
    });
    return n;
}

// One child of member k, sleeping long; an odd member waits in vfork
// until the child has gone.
[[gnu::noinline]] void spawn(int k)
{
    pid_t c = (k & 1) ? vfork() : fork();
    if (c == 0) {
        sleep_ms(30000);
        _exit(0);
    }
}

// Forks back to back, so that the kill finds it inside a fork as often as
// not; says on the pipe when it has begun.
[[noreturn]] void member(int k, int started)
{
    for (int j = 0; j < CHILDREN; j++) {
        if (j == (k & 1 ? 0 : 1))  // a vfork member waits in its first call
            write(started, "m", 1);
        spawn(k);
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

}  // namespace

TEST(group_kill_reaches_children_forked_during_the_kill)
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
            return;
        char byte;
        for (int k = 0; k < MEMBERS; k++)
            read(started[0], &byte, 1);
        close(started[0]);
        EXPECT_EQ(kill(-leader, SIGKILL), 0);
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
            printf("  round %d: %d processes of group %d survived its kill, one is %d\n", round, left, leader,
                   first);
            kill(-leader, SIGKILL);  // now they are listed
            sleep_ms(500);
        }
        reap_all();
    }
    printf("  %d rounds, %d with survivors\n", ROUNDS, bad);
    EXPECT_EQ(bad, 0);
}

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", MAGIC, nullptr);
    // An ordinary user killing its own group.
    if (__syscall(NR_sys_setgid, 1000) || __syscall(NR_sys_setuid, 1000))
        printf("  cannot become an ordinary user: going on as the superuser\n");
    return run_tests();
}
