// What the firmware suites (PCI, ranges, power management) share: /proc
// mounted when it is not, and a whole /proc text read in pieces.
#pragma once
#include "vfs_common.h"

namespace proc_files {

inline bool proc_mounted()
{
    struct stat st;
    if (vfs::sys(NR_sys_newstat, "/proc/self", &st) == 0)
        return true;
    vfs::sys(NR_sys_mkdir, "/proc", 0555);
    return vfs::sys(NR_sys_mount, "proc", "/proc", "proc", 0, 0) == 0 &&
           vfs::sys(NR_sys_newstat, "/proc/self", &st) == 0;
}

// The text of path read step bytes at a time into buf (NUL-terminated): its
// length, or the negative error of the open.
inline long read_text(const char* path, char* buf, long size, long step = 4096)
{
    long fd = vfs::sys(NR_sys_open, path, vfs::O_RDONLY);
    if (fd < 0) {
        buf[0] = 0;
        return fd;
    }
    long len = 0;
    for (;;) {
        long want = size - 1 - len < step ? size - 1 - len : step;
        if (want <= 0)
            break;
        long n = vfs::sys(NR_sys_read, fd, buf + len, want);
        if (n <= 0)
            break;
        len += n;
    }
    vfs::sys(NR_sys_close, fd);
    buf[len] = 0;
    return len;
}

// Writes value to path (a /proc/sys setting) in one call; false when
// the file cannot be opened or takes less.
inline bool write_text(const char* path, const char* value)
{
    long fd = vfs::sys(NR_sys_open, path, 1);
    if (fd < 0)
        return false;
    long len = long(strlen(value));
    bool ok = vfs::sys(NR_sys_write, fd, value, len) == len;
    vfs::sys(NR_sys_close, fd);
    return ok;
}

// Waits (a minute at most) until the system has been up for seconds, by
// /proc/uptime. The lab programs use it before their hosts count ICMP
// errors: the errors to a peer draw on a bucket that fills by one a second
// from boot, up to six.
inline void wait_for_uptime(long seconds)
{
    static char text[64];
    for (int i = 0; i < 600; i++) {
        if (read_text("/proc/uptime", text, sizeof(text)) > 0 && strtol(text, nullptr, 10) >= seconds)
            return;
        timespec t = {0, 100000000};
        nanosleep(&t, nullptr);
    }
}

}  // namespace proc_files
