// Runs the module tools as a person would: /sbin/modload on a module file,
// or any program.
#pragma once
#include "vemox.h"
#include <uapi/signal.h>

// Loads a module file with /sbin/modload: the program's wait status (0
// when it loaded).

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

// Waits for a child, for up to `seconds` of it when that is not 0: a child
// that runs longer is killed and reported as hung (-2). Its wait status,
// or -1 when it could not be waited for.
inline int wait_within(pid_t pid, int seconds = 0)
{
    int status = 0;
    if (seconds) {
        const timespec tick = {0, 20 * 1000 * 1000};
        for (int i = 0; i < seconds * 50; i++) {
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got)
                return got == pid ? status : -1;
            nanosleep(&tick, nullptr);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// Runs argv[0] with the arguments that follow (to a null), its error
// output into the file errors when given: its exit status, or 256 + the
// signal that ended it; -1 when it could not be waited for, -2 when it ran
// longer than `seconds` (when not 0) and was killed.
inline int run_argv(const char* errors, char* const* argv, int seconds = 0)
{
    constexpr int WRITE_NEW = 1 | 0100 | 01000;  // write-only, created, truncated
    pid_t pid = fork();
    if (pid == 0) {
        int fd = errors ? open(errors, WRITE_NEW, 0644) : -1;
        if (fd >= 0)
            dup2(fd, 2);
        execve(argv[0], argv, environ);
        _exit(127);
    }
    int status = wait_within(pid, seconds);
    if (status < 0)
        return status;
    return status & 0x7f ? 256 + (status & 0x7f) : (status >> 8) & 0xff;
}

// Runs path with up to three arguments (see run_argv).
inline int run_program(const char* errors, const char* path, const char* a1 = nullptr,
                       const char* a2 = nullptr, const char* a3 = nullptr)
{
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(a1), const_cast<char*>(a2),
                    const_cast<char*>(a3), nullptr};
    return run_argv(errors, argv);
}

// The running kernel's image, as its version text names it ("Vemox
// version R (IMAGE, ..."): its modules are under /lib/modules/IMAGE.
inline const char* running_image()
{
    static char version[512], image[64];
    image[0] = 0;
    const char* paren = read_file_text("/proc/version", version, sizeof(version)) > 0 ? strchr(version, '(') : nullptr;
    const char* comma = paren ? strchr(paren, ',') : nullptr;
    if (comma && comma - paren - 1 < long(sizeof(image)))
        snprintf(image, sizeof(image), "%.*s", int(comma - paren - 1), paren + 1);
    return image;
}
