// Offsets and constants shared by the entry code (i386/entry.S) and C++.
// One definition for both sides: asm/ptrace.h pins register_frame to the
// FRAME_* offsets and the task record pins itself to the TASK_* offsets.
#pragma once

// Every task owns one 8 KB block: its task record at the bottom, its kernel
// stack growing down from the top. The current task is the stack pointer
// rounded down to the block.
#define TASK_BLOCK_SIZE 8192
#define TASK_BLOCK_MASK (-TASK_BLOCK_SIZE)

// Fields of the task record the entry and exit paths read.
#define TASK_STATE 0
#define TASK_FLAGS 4
#define TASK_SIGPENDING 8
#define TASK_ADDR_LIMIT 12
#define TASK_EXEC_DOMAIN 16
#define TASK_NEED_RESCHED 20

// Task flag bits the entry code tests.
#define ENTRY_PF_TRACESYS 0x20  // PF_TRACESYS of the task record

// The saved register frame (register_frame), lowest address first.
#define FRAME_EBX 0
#define FRAME_ECX 4
#define FRAME_EDX 8
#define FRAME_ESI 12
#define FRAME_EDI 16
#define FRAME_EBP 20
#define FRAME_EAX 24
#define FRAME_DS 28
#define FRAME_ES 32
#define FRAME_ORIG_EAX 36
#define FRAME_EIP 40
#define FRAME_CS 44
#define FRAME_EFLAGS 48
#define FRAME_OLDESP 52
#define FRAME_OLDSS 56
#define FRAME_SIZE 60

// The coprocessor emulator's argument word lies directly below the frame
// (the trap-7 entry pushes it): its frame starts with that word.
#define EMU_ARG_SIZE 4

// Selectors of the global descriptor table.
#define __KERNEL_CS 0x10
#define __KERNEL_DS 0x18
#define __USER_CS 0x23
#define __USER_DS 0x2B
#define FIRST_TSS_ENTRY 12
#define FIRST_LDT_ENTRY 13
#define TSS_SELECTOR_BASE 0x60
#define LDT_SELECTOR_BASE 0x68

// EFLAGS bits.
#define EFLAGS_TF_BIT 0x100
#define EFLAGS_NT_BIT 0x4000
#define EFLAGS_VM_BIT 0x20000

// The system-call table has this many slots; a number at or above it
// (compared unsigned) fails with -ENOSYS without calling anything.
#define NR_syscalls 256
#define ENOSYS_RESULT (-38)

// Software interrupt of the system call.
#define SYSCALL_VECTOR 0x80

// Interrupt lines: line n arrives at vector FIRST_EXTERNAL_VECTOR + n.
#define FIRST_EXTERNAL_VECTOR 0x20
#define NR_IRQS 224
