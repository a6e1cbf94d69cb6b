// The processes /proc lists, each handed to a callback by its number: the
// walk the tests that count survivors of a kill share.
#pragma once
#include "syscall.h"
#include "test.h"

template <class F>
void for_each_listed_pid(F each)
{
    static char dents[8192];
    int fd = open("/proc", 0);
    if (fd < 0)
        return;
    for (long got; (got = getdents(fd, dents, sizeof(dents))) > 0;)
        for (long off = 0; off < got;) {
            auto* d = reinterpret_cast<dirent_record*>(dents + off);
            off += d->d_reclen;
            if (d->d_name[0] >= '1' && d->d_name[0] <= '9')
                each(atoi(d->d_name));
        }
    close(fd);
}
