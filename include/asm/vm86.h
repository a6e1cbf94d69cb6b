// Virtual-8086 mode: the records a program hands to vm86old (113) and vm86
// (166), the copy the kernel keeps of them while the task runs 16-bit
// code, and the return codes of the entering call.
#pragma once
#include <vemox/types.h>
#include <asm/ptrace.h>

// Return codes (low byte) of the call that entered virtual-8086 mode.
constexpr int VM86_SIGNAL = 0;    // a signal is to be delivered
constexpr int VM86_UNKNOWN = 1;   // an instruction that is not emulated
constexpr int VM86_INTX = 2;      // + (n << 8): software interrupt n not reflected
constexpr int VM86_STI = 3;       // interrupts enabled with one pending
constexpr int VM86_PICRETURN = 4; // return after each instruction, on request
constexpr int VM86_TRAP = 6;      // + (n << 8): trap n, extended form

// vm86 sub-functions that do not enter virtual-8086 mode.
constexpr int VM86_PLUS_INSTALL_CHECK = 0;
constexpr int VM86_REQUEST_IRQ = 3;
constexpr int VM86_FREE_IRQ = 4;
constexpr int VM86_GET_IRQ_BITS = 5;
constexpr int VM86_GET_AND_RESET_IRQ = 6;

// v86_record flags.
constexpr unsigned long VM86_SCREEN_BITMAP = 1;

// Extended flags.
constexpr unsigned long VM86_FORCE_RETURN_FOR_PIC = 1;
constexpr unsigned long VM86_DEBUGGER_ACTIVE = 2;
constexpr unsigned long VM86_DEBUGGER_TF_PENDING = 4;
constexpr unsigned long VM86_EXTENDED_FORM = 0x80000000;

// The 16-bit registers as the program sees them.
struct v86_registers {
    long ebx, ecx, edx, esi, edi, ebp, eax;
    long unused_ds, unused_es, unused_fs, unused_gs;
    long orig_eax;
    long eip;
    unsigned short cs, cs_pad;
    long eflags;
    long esp;
    unsigned short ss, ss_pad;
    unsigned short es, es_pad;
    unsigned short ds, ds_pad;
    unsigned short fs, fs_pad;
    unsigned short gs, gs_pad;
};
static_assert(sizeof(v86_registers) == 84);
static_assert(__builtin_offsetof(v86_registers, orig_eax) == 44);
static_assert(__builtin_offsetof(v86_registers, gs) == 80);

// One bit per interrupt number.
struct revector_bitmap {
    unsigned long map[8];
};

struct v86_record {
    v86_registers regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    revector_bitmap int_revectored;
    revector_bitmap int21_revectored;
};
static_assert(sizeof(v86_record) == 160);
static_assert(__builtin_offsetof(v86_record, screen_bitmap) == 88);
static_assert(__builtin_offsetof(v86_record, int_revectored) == 96);
static_assert(__builtin_offsetof(v86_record, int21_revectored) == 128);

struct v86_extended {
    unsigned long flags;
    unsigned char debugger_ints[32];  // interrupts that return to the debugger
};
static_assert(sizeof(v86_extended) == 36);

struct v86_record_ext {
    v86_record base;
    v86_extended ext;
};
static_assert(sizeof(v86_record_ext) == 196);

// The frame of an entry from virtual-8086 mode: the processor pushes the
// 8086 program's segment registers above the usual frame.
struct v86_frame {
    register_frame pt;
    unsigned short es, es_pad;
    unsigned short ds, ds_pad;
    unsigned short fs, fs_pad;
    unsigned short gs, gs_pad;
};

// What the kernel keeps on the kernel stack while the task is in
// virtual-8086 mode. The task's stack top points just past regs, so
// every entry from 16-bit code saves its registers into regs.
struct v86_kernel_copy {
    v86_frame regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    revector_bitmap int_revectored;
    revector_bitmap int21_revectored;
    v86_extended ext;
    register_frame* regs32;  // the entering call's frame, to return on
};
// Past the first 36 bytes, the user record from its ORIG_EAX on and the
// copy from its ORIG_EAX on have the same layout.
static_assert(__builtin_offsetof(v86_kernel_copy, regs.pt.orig_eax) == 36);
static_assert(__builtin_offsetof(v86_kernel_copy, flags) - 36 ==
              __builtin_offsetof(v86_record, flags) - __builtin_offsetof(v86_registers, orig_eax));
static_assert(__builtin_offsetof(v86_kernel_copy, regs32) - 36 == sizeof(v86_record_ext) - 44);

extern "C" {
long sys_vm86old(v86_record* record, long, long, long, long, long, register_frame* regs);
long sys_vm86(unsigned long subfunction, unsigned long arg, long, long, long, long, register_frame* regs);
// Leaves virtual-8086 mode: writes the 16-bit registers back to the
// program's record and gives the entering call's frame to continue on.
register_frame* save_v86_state(register_frame* regs);
int handle_vm86_trap(register_frame* regs, long error_code, int trapno);
void handle_vm86_fault(register_frame* regs, long error_code);
}
