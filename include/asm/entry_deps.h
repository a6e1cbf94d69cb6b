// What the entry, trap and interrupt code calls in subsystems that are
// built elsewhere (signals and exit, virtual-8086 mode, the coprocessor
// emulator, the local APIC, page faults).
//
// All have C linkage, as have the functions the entry code calls only from
// assembly: schedule, schedule_tail (previous task), do_signal (frame, old
// mask), syscall_trace (vemox/ptrace.h), save_v86_state (frame → frame to
// use, asm/vm86.h) and the processor-to-processor handlers
// smp_*_interrupt.
#pragma once
#include <asm/ptrace.h>

struct task_struct;

extern "C" {
// Raises sig for p even when p blocks or ignores it.
void force_sig(int sig, task_struct* p);
// Ends the calling task with the given exit code.
[[noreturn]] void do_exit(long code);

// Virtual-8086 mode: 0 when the trap was handled there.
int handle_vm86_trap(register_frame* regs, long error_code, int trapno);
void handle_vm86_fault(register_frame* regs, long error_code);

// The coprocessor emulator, entered with the argument 0 directly below
// the frame it works on.
void math_emulate(long arg);

// Local APIC.
void ack_APIC_irq();

// 1 when the kernel may write [addr, addr + size) for the user on a
// processor that ignores supervisor write protection.
int __verify_write(const void* addr, unsigned long size);
}
