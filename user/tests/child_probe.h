// Trying memory accesses in a child, so that a fault ends the child and
// not the suite: the child's wait status tells what happened.
#pragma once
#include "vemox.h"

// Runs fn(arg) in a child that exits 0 after it: the child's wait status.
inline int in_child(void (*fn)(unsigned long), unsigned long arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        fn(arg);
        _exit(0);
    }
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status;
}

inline bool killed_by(int status, int sig) { return (status & 0x7f) == sig; }
inline bool exited_ok(int status) { return status == 0; }

inline void read_word(unsigned long addr) { (void)*(volatile int*)addr; }
inline void write_word(unsigned long addr) { *(volatile int*)addr = 1; }
