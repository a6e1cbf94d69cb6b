// The oops report and the helpers of the trap handlers.
#pragma once
#include <asm/ptrace.h>
#include <asm/desc.h>

// Prints the oops report and ends the current task; never returns.
[[noreturn]] void die(const char* str, register_frame* regs, long err);
// For a kernel-mode fault: resume at the exception-table fix-up of the
// faulting instruction, or die. User-mode faults are left alone.
void die_if_no_fixup(const char* str, register_frame* regs, long err);
// The register and stack part of the report.
void show_registers(register_frame* regs);
// Handler of interrupt line 13 (coprocessor error on old boards).
void math_error_irq(int irq, void* dev_id, register_frame* regs);
// Moves the interrupt table to a read-only alias (processors with the
// invalid-opcode lock-up erratum).
void trap_init_f00f_bug();
extern "C" desc_struct* idt;
extern "C" void do_invalid_op(register_frame* regs, long error_code);
