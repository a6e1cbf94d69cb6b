// Process start-up and exit.
#include "vemox.h"
#include "syscall.h"
#include <vemox/kernel.h>

int errno;
char** environ;

extern "C" [[noreturn]] void __libvemox_start(int argc, char** argv, char** envp)
{
    environ = envp;
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    exit(main(argc, argv, envp));
}

extern "C" [[noreturn]] void _exit(int status)
{
    for (;;)
        __syscall(NR_sys_exit, status);
}

extern "C" [[noreturn]] void exit(int status)
{
    // Output that could not be written fails the program, said once.
    if (stdout_error && status == 0) {
        errno = stdout_error;
        status = report_error("write");
    }
    _exit(status);
}

extern "C" char* getenv(const char* name)
{
    size_t len = strlen(name);
    for (char** e = environ; e && *e; e++)
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=')
            return *e + len + 1;
    return nullptr;
}

extern "C" long strtol(const char* s, char** end, int base)
{
    return simple_strtol(s, end, unsigned(base));
}

extern "C" int atoi(const char* s)
{
    return int(simple_strtol(s, nullptr, 10));
}
