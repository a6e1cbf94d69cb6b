// What math_emulate works on: the trap-7 entry's argument word followed by
// the trapped user context's register frame (and, for a virtual-8086
// context, the 8086 program's segment registers).
#pragma once
#include <asm/entry_offsets.h>
#include <asm/ptrace.h>

struct emu_frame {
    long start_eip;  // the argument word: start of the instruction being emulated
    register_frame regs;
    long vm86_es, vm86_ds, vm86_fs, vm86_gs;
};
static_assert(__builtin_offsetof(emu_frame, regs) == EMU_ARG_SIZE);
static_assert(__builtin_offsetof(emu_frame, vm86_es) == EMU_ARG_SIZE + FRAME_SIZE || sizeof(long) != 4);
