// The processes /proc lists, each handed to a callback with its number and
// the text of its /proc/PID/stat ("PID (COMMAND) STATE PPID PGRP ..."): the
// walk the tests that count survivors of a kill share.
//
// A count of survivors is worth only what the walk could read. A process
// that ends during the walk is passed over: its entry is gone, or its text
// can no longer be made (a zombie has no memory to describe). Any other
// failure, and a /proc that does not list the walker itself (nothing is
// mounted there), makes the walk say why and return false: the caller must
// then not take its count for "none left".
#pragma once
#include "syscall.h"
#include "test.h"

template <class F>
bool for_each_listed_process(F each)
{
    static char dents[8192], stat[512];
    int fd = open("/proc", 0);
    if (fd < 0) {
        printf("  /proc cannot be opened: %s\n", strerror(errno));
        return false;
    }
    const int self = getpid();
    bool whole = true, listed_self = false;
    long got = 0;
    while (whole && (got = getdents(fd, dents, sizeof(dents))) > 0)
        for (long off = 0; whole && off < got;) {
            auto* d = reinterpret_cast<dirent_record*>(dents + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9')
                continue;
            int pid = atoi(d->d_name);
            listed_self |= pid == self;
            char path[32];
            snprintf(path, sizeof(path), "/proc/%d/stat", pid);
            long n = read_file_text(path, stat, sizeof(stat));
            if (n > 0)
                each(pid, static_cast<const char*>(stat));
            else if (n == 0 || (errno != ENOENT && errno != EIO)) {
                printf("  %s cannot be read: %s\n", path, n ? strerror(errno) : "empty");
                whole = false;
            }
        }
    if (whole && got < 0) {
        printf("  /proc cannot be listed: %s\n", strerror(errno));
        whole = false;
    }
    close(fd);
    if (whole && !listed_self) {
        printf("  /proc does not list this process: nothing is mounted there\n");
        whole = false;
    }
    return whole;
}

// The number in the field'th field after the command of a /proc/PID/stat
// text ("PID (COMMAND) S PPID PGRP SESSION ...": PPID is the second); -1
// when the text has none.
inline long number_in_stat(const char* stat, int field)
{
    const char* p = strrchr(stat, ')');
    for (int f = 0; p && f < field; f++)
        p = strchr(p + 1, ' ');
    return p ? atoi(p + 1) : -1;
}

inline long group_in_stat(const char* stat) { return number_in_stat(stat, 3); }
inline long session_in_stat(const char* stat) { return number_in_stat(stat, 4); }
