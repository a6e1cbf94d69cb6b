// What the emulator asks of the kernel, in one place: the current task's
// state and flags, user memory, its local descriptor table and signals.
// The kernel's answers are in system.cpp; the host harness gives its own
// (plain memory, a fake frame and table, a signal recorder).
#pragma once
#include <vemox/types.h>

struct i387_soft_state;

#ifdef VEMOX_HOST_TEST
// The coprocessor state of the current task.
i387_soft_state* fpu_current_state();
// The task's coprocessor-used flag.
bool fpu_used_math();
void fpu_set_used_math();
// The task is traced: one instruction per trap.
bool fpu_task_traced();
// A reschedule is pending: stop looking ahead.
bool fpu_need_resched();
// Highest user address + 1 (the task's address limit).
u32 fpu_addr_limit();
// Reads 1, 2 or 4 bytes at a user address the caller checked; 0 on a fault.
u32 fpu_read_user(u32 addr, int size);
#else
// The kernel's answers to the questions every instruction asks, inline:
// a run of register forms stays cheap.
#include <vemox/sched.h>
#include <asm/uaccess.h>
inline i387_soft_state* fpu_current_state()
{
    return reinterpret_cast<i387_soft_state*>(current->thread.i387);
}
inline bool fpu_used_math() { return current->used_math; }
inline void fpu_set_used_math() { current->used_math = 1; }
inline bool fpu_task_traced() { return current->flags & PF_PTRACED; }
inline bool fpu_need_resched() { return current->need_resched; }
inline u32 fpu_addr_limit() { return u32(current_addr_limit()); }
inline u32 fpu_read_user(u32 addr, int size)
{
    if (size == 1) {
        u8 v;
        return get_user(v, reinterpret_cast<const u8*>(addr)) ? 0 : v;
    }
    if (size == 2) {
        u16 v;
        return get_user(v, reinterpret_cast<const u16*>(addr)) ? 0 : v;
    }
    u32 v;
    return get_user(v, reinterpret_cast<const u32*>(addr)) ? 0 : v;
}
#endif
// Copies to and from user memory; false on a fault.
bool fpu_copy_to_user(u32 addr, const void* from, u32 n);
bool fpu_copy_from_user(void* to, u32 addr, u32 n);
// The write check of processors that ignore supervisor write protection.
bool fpu_verify_write(u32 addr, u32 n);
// The 8-byte descriptor a selector names: false when there is none the
// emulator may use (no such entry, or a global-table selector other than
// the user segments).
bool fpu_descriptor(u32 selector, u32* lo, u32* hi);
// The live FS and GS selectors.
u32 fpu_read_fs();
u32 fpu_read_gs();
// The trap number and error code the task's signal handlers and tracers see.
void fpu_record_trap(int trapno, int error_code);
// The single-step trap after an emulated instruction (the trap flag is
// set): SIGTRAP as the debug trap gives it.
void fpu_single_step();
// Sends a signal to the current task (send_sig from the kernel).
void fpu_send_signal(int sig);
[[noreturn]] void fpu_panic(const char* why);
