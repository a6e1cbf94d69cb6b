// The module calls for the module tools. create_module answers a kernel
// address, which reads as negative: only -4095..-1 are errors.
#pragma once
#include "syscall.h"
#include <vemox/module.h>

inline long mod_create(const char* name, unsigned long size)
{
    return __syscall(NR_sys_create_module, long(name), long(size));
}
inline long mod_init(const char* name, const void* image)
{
    return __syscall(NR_sys_init_module, long(name), long(image));
}
inline long mod_delete(const char* name) { return __syscall(NR_sys_delete_module, long(name)); }
inline long mod_query(const char* name, int which, void* buf, unsigned long size, unsigned long* ret)
{
    return __syscall(NR_sys_query_module, long(name), which, long(buf), long(size), long(ret));
}
inline long mod_get_kernel_syms(kernel_sym* table)
{
    return __syscall(NR_sys_get_kernel_syms, long(table));
}
