// The module calls for the module tools. create_module answers a kernel
// address, which reads as negative: only -4095..-1 are errors.
#pragma once
#include "syscall.h"
#include "vemox.h"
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

// Whether the running image loads modules on demand: it then exports
// request_module (its versioned name).
inline bool kernel_has_kmod()
{
    long n = mod_get_kernel_syms(nullptr);
    if (n <= 0)
        return false;
    auto* table = static_cast<kernel_sym*>(malloc(n * sizeof(kernel_sym)));
    if (!table)
        return false;
    bool found = false;
    n = mod_get_kernel_syms(table);
    for (long i = 0; i < n && !found; i++)
        found = !strncmp(table[i].name, "request_module_R", 16);
    free(table);
    return found;
}
