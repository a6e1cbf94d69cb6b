// What the file and name suites share: raw system calls that return the
// kernel's negative error numbers, and a scratch directory on a writable
// root.
#pragma once
#include "test.h"
#include "vemox.h"
#include "syscall.h"
#include <uapi/time.h>

// A check the rest of the case depends on: on failure the case ends.
#define REQUIRE(cond)                               \
    do {                                            \
        if (!(cond)) {                              \
            test_failed(__FILE__, __LINE__, #cond); \
            return;                                 \
        }                                           \
    } while (0)

namespace vfs {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_EXCL = 0x80, O_TRUNC = 0x200,
              O_APPEND = 0x400, O_DIRECTORY = 0x10000, O_NOFOLLOW = 0x20000;

template <typename... A>
long sys(long n, A... args)
{
    return __syscall(n, long(args)...);
}

// Removes a file or a directory with everything in it (what an earlier run
// of the suite left).
inline void remove_tree(const char* path)
{
    struct stat st;
    if (sys(NR_sys_newlstat, path, &st) < 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        sys(NR_sys_unlink, path);
        return;
    }
    long fd = sys(NR_sys_open, path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        // Removing entries shifts what the next read sees: read from the
        // start again after a pass that removed something.
        for (;;) {
            char buf[1024];
            long n = sys(NR_sys_getdents, fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            bool removed = false;
            for (long at = 0; at < n;) {
                auto* d = reinterpret_cast<dirent_record*>(buf + at);
                at += d->d_reclen;
                if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
                    continue;
                char child[256];
                if (snprintf(child, sizeof(child), "%s/%s", path, d->d_name) >= int(sizeof(child)))
                    continue;
                remove_tree(child);
                removed |= sys(NR_sys_newlstat, child, &st) < 0;
            }
            if (removed)
                sys(NR_sys_lseek, fd, 0, 0);
        }
        sys(NR_sys_close, fd);
    }
    sys(NR_sys_rmdir, path);
}

// Makes the root writable when it is mounted read-only, then a fresh
// directory under it (emptied of an earlier run's files); the suite then
// works inside it.
inline void enter_scratch(const char* dir)
{
    if (sys(NR_sys_mkdir, dir, 0755) == -30)
        sys(NR_sys_mount, "/dev/root", "/", "", 0xC0ED0000ul | 0x20, 0);
    remove_tree(dir);
    sys(NR_sys_mkdir, dir, 0755);
    sys(NR_sys_chmod, dir, 0777);
    sys(NR_sys_chdir, dir);
}

inline void nap(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    sys(NR_sys_nanosleep, &t, 0);
}

inline void write_file(const char* name, const char* text, long len)
{
    long fd = sys(NR_sys_open, name, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd >= 0) {
        sys(NR_sys_write, fd, text, len);
        sys(NR_sys_close, fd);
    }
}

}  // namespace vfs
