// The pty file system: one flat directory of the slave nodes of the open
// Unix98 pseudo-terminals, the same set in every mounted instance, each
// instance with the owner, group and mode of its mount options.
#pragma once
#include <vemox/types.h>

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1CD1;

// Creates slave node index (device number device) in every mounted
// instance that lacks it; removes it from every instance. Caller holds the
// big kernel lock.
void devpts_pty_new(int index, kdev_t device);
void devpts_pty_kill(int index);
int init_devpts_fs();
