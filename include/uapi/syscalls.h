// System-call numbers for programs: NR_<handler> (NR_sys_read, NR_old_mmap
// ...), taken from the kernel's own list of slots so that the two can never
// disagree.
#pragma once
#include <asm/syscall_list.h>

#define VEMOX_NR_ENTRY(n, handler) NR_##handler = n,
#define VEMOX_NR_HOLE(n)
enum vemox_syscall_number { VEMOX_SYSCALLS(VEMOX_NR_ENTRY, VEMOX_NR_HOLE) };
#undef VEMOX_NR_ENTRY
#undef VEMOX_NR_HOLE
