// A benchmark, not a test: four processes that only compute, and the time
// they take together. Prints "cpu_bench: N processes in M ms"; the host
// compares the figure between processor counts.
#include "vemox.h"
#include "syscall.h"
#include <uapi/time.h>

namespace {

long now_ms()
{
    timeval tv;
    __syscall(NR_sys_gettimeofday, (long)&tv, 0);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void compute()
{
    volatile unsigned long x = 0;
    for (unsigned long i = 0; i < 400000000ul; i++)
        x = x + i;
}

}  // namespace

int main(int, char**, char**)
{
    constexpr int N = 4;
    long start = now_ms();
    for (int i = 0; i < N; i++) {
        if (fork() == 0) {
            compute();
            _exit(0);
        }
    }
    for (int i = 0; i < N; i++)
        waitpid(-1, nullptr, 0);
    printf("cpu_bench: %d processes in %ld ms\n", N, now_ms() - start);
    return 0;
}
