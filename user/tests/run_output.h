// Runs a program with its standard output captured: what the netlink and
// rules suites use to drive the routing client.
#pragma once
#include "test.h"

// Runs argv[0] with argv, its output in out (NUL-terminated, at most
// size - 1 bytes); the wait status.
inline int run(const char* const* argv, char* out, int size)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(fds[1]);
    int len = 0;
    for (long n; len < size - 1 && (n = read(fds[0], out + len, size - 1 - len)) > 0;)
        len += int(n);
    out[len] = 0;
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}
