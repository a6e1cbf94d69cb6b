// Free memory as the kernel counts it, for the tests that fill memory to
// a mark or compare a size with what is left.
#pragma once
#include "syscall.h"
#include "vemox.h"

// Free memory in kilobytes, from the system-information record.
inline long free_kb()
{
    sysinfo si = {};
    __syscall(NR_sys_sysinfo, long(&si));
    return long(si.freeram >> 10);
}
