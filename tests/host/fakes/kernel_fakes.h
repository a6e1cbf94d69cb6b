// Controls of the host fakes for the services kernel code calls in other
// subsystems (wait queues, the current task, user memory, panic's helpers).
// Tests set these to steer the fakes and read them to see what was called.
#pragma once
#include <vemox/types.h>

namespace fake {

// wait.cpp: interruptible_sleep_on runs on_sleep when set; without it a
// sleep would never end here, so it makes a signal pending instead.
extern void (*on_sleep)();
extern int sleeps;
extern int wakeups;

// cpu.cpp: byte port access goes to these when set (inb reads 0xff
// without one).
extern void (*port_out)(u8 value, u16 port);
extern u8 (*port_in)(u16 port);
// The same for 16- and 32-bit accesses (inw and inl read all ones without).
extern void (*port_outw)(u16 value, u16 port);
extern u16 (*port_inw)(u16 port);
extern void (*port_outl)(u32 value, u16 port);
extern u32 (*port_inl)(u16 port);
// Memory-mapped register access (readb/writeb and the 16-bit forms) goes
// to these when set, with the access size in bytes; without them it is a
// plain memory access.
extern void (*mmio_write)(u16 value, volatile void* addr, int size);
extern u16 (*mmio_read)(const volatile void* addr, int size);
// Runs after each spin lock or reader-writer lock is taken, with the lock.
extern void (*on_lock)(const void* lock);
// Runs after each spin lock is given back, with the lock.
extern void (*on_unlock)(const void* lock);

// sched.cpp
extern int signal_pending;
extern int current_is_idle;
// The current task's "freeing memory" flag, how often it yielded, and
// whether a kill is pending for it.
extern int memalloc;
extern int yields;
extern int killed;

// capability.cpp: capable() grants when set.
extern int has_capability;
extern int capability_checks;

// uaccess.cpp: user memory is host memory; bytes in [fault_begin,
// fault_end) fault, and access_ok_write refuses ranges that touch them.
extern const void* fault_begin;
extern const void* fault_end;
// Runs after every byte put_user_u8 stored (the caller holds no lock then).
extern void (*on_put_user)();
// Run as copy_from_user and copy_to_user start: where a real copy may
// sleep on a fault.
extern void (*on_copy_from_user)();
extern void (*on_copy_to_user)();

// panic_deps.cpp
extern int interrupt_context;
extern int syncs;
extern int stops;
extern unsigned long udelay_calls;
extern unsigned long udelay_last;
extern int global_sti_calls;
extern void (*on_machine_restart)(char* cmd);
extern void (*on_emergency_sync)();

void reset();

}  // namespace fake
