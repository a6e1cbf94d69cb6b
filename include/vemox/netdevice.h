// Network interfaces as the network core sees them.
//
// FIXME: only the leading fields of the record are here, the ones the
// socket layer reads (name and interface index); the device layer
// completes it with its own work.
#pragma once
#include <vemox/types.h>

struct netdevice {
    char* name;
    u32 recv_mem_end;
    u32 recv_mem_start;
    u32 mem_end;
    u32 mem_start;
    u32 io_base;
    u32 irq;
    u8 start;
    u32 interrupt;
    u32 tbusy;
    netdevice* next;
    int (*init)(netdevice* dev);
    void (*destructor)(netdevice* dev);
    int ifindex;
};

static inline const char* netdevice_name(const netdevice* dev) { return dev->name; }

// The device of that name, or null.
netdevice* dev_get(const char* name);
