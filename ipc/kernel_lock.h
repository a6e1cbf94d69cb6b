// The IPC calls run whole under the big kernel lock.
#pragma once
#include <vemox/smp_lock.h>

struct [[nodiscard]] ipc_kernel_lock {
    ipc_kernel_lock() { lock_kernel(); }
    ~ipc_kernel_lock() { unlock_kernel(); }
    ipc_kernel_lock(const ipc_kernel_lock&) = delete;
    ipc_kernel_lock& operator=(const ipc_kernel_lock&) = delete;
};
