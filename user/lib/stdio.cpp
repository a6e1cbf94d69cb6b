// Formatted output straight to a descriptor, through the kernel's own
// formatter (lib/vsprintf.cpp), so programs and kernel format alike.
#include "vemox.h"
#include <vemox/kernel.h>

// The first error of formatted output to standard output; exit reports it
// for a program that did not (output to a full disk must not vanish).
int stdout_error;

extern "C" int write_all(int fd, const char* s, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, s + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            if (fd == 1 && !stdout_error)
                stdout_error = errno;
            return -1;
        }
        done += size_t(w);
    }
    return int(n);
}

extern "C" int vdprintf(int fd, const char* fmt, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int len = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (len < 0)
        return -1;
    if (size_t(len) < sizeof(small))
        return write_all(fd, small, size_t(len));
    // Too long for the stack buffer: format again into one that fits.
    char* big = static_cast<char*>(malloc(size_t(len) + 1));
    if (!big)
        return -1;
    vsnprintf(big, size_t(len) + 1, fmt, ap);
    int r = write_all(fd, big, size_t(len));
    free(big);
    return r;
}

extern "C" int dprintf(int fd, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vdprintf(fd, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vdprintf(1, fmt, ap);
    va_end(ap);
    return r;
}

extern "C" int puts(const char* s)
{
    if (write_all(1, s, strlen(s)) < 0 || write_all(1, "\n", 1) < 0)
        return -1;
    return 0;
}
