// Formatted output straight to a descriptor, through the kernel's own
// formatter (lib/vsprintf.cpp), so programs and kernel format alike.
#include "vemox.h"
#include <vemox/kernel.h>

namespace {

// Writes everything, retrying after short writes and interrupted calls.
int write_all(int fd, const char* s, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, s + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (w == 0)
            return -1;
        done += size_t(w);
    }
    return int(n);
}

}  // namespace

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

extern "C" const char* strerror(int error)
{
    switch (error) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case ESRCH: return "No such process";
    case EINTR: return "Interrupted system call";
    case EIO: return "I/O error";
    case E2BIG: return "Argument list too long";
    case ENOEXEC: return "Exec format error";
    case EBADF: return "Bad file number";
    case ECHILD: return "No child processes";
    case EAGAIN: return "Try again";
    case ENOMEM: return "Out of memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case ENODEV: return "No such device";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case ENOTTY: return "Not a typewriter";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EPIPE: return "Broken pipe";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    default: return "Unknown error";
    }
}
