// Loads a module file with /sbin/modload, as a person would: the program's
// wait status (0 when it loaded).
#pragma once
#include "vemox.h"

inline int modload(const char* path)
{
    char* argv[] = {const_cast<char*>("/sbin/modload"), const_cast<char*>(path), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}
