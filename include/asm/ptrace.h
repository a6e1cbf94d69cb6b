// The register frame every entry into the kernel saves on the task's kernel
// stack (i386/entry.S builds it). System-call handlers see its first six
// words as their arguments; handlers that need the whole frame take a
// pointer to it; exception handlers get a pointer and the error code.
#pragma once
#include <asm/entry_offsets.h>

struct register_frame {
    long ebx;       // system-call argument 1
    long ecx;       // argument 2
    long edx;       // argument 3
    long esi;       // argument 4
    long edi;       // argument 5
    long ebp;       // argument 6
    long eax;       // call number on entry; the result on the way out
    int ds;         // 16-bit selectors in 32-bit slots
    int es;
    long orig_eax;  // call number; -1 for exceptions; irq - 256 for interrupts
    long eip;       // pushed by the processor from here on
    int cs;
    long eflags;
    long oldesp;    // only when entered from user or virtual-8086 mode
    int oldss;
};
static_assert(__builtin_offsetof(register_frame, ebx) == FRAME_EBX);
static_assert(__builtin_offsetof(register_frame, ecx) == FRAME_ECX);
static_assert(__builtin_offsetof(register_frame, edx) == FRAME_EDX);
static_assert(__builtin_offsetof(register_frame, esi) == FRAME_ESI);
static_assert(__builtin_offsetof(register_frame, edi) == FRAME_EDI);
static_assert(__builtin_offsetof(register_frame, ebp) == FRAME_EBP);
static_assert(__builtin_offsetof(register_frame, eax) == FRAME_EAX);
static_assert(__builtin_offsetof(register_frame, ds) == FRAME_DS);
static_assert(__builtin_offsetof(register_frame, es) == FRAME_ES);
static_assert(__builtin_offsetof(register_frame, orig_eax) == FRAME_ORIG_EAX);
static_assert(__builtin_offsetof(register_frame, eip) == FRAME_EIP);
static_assert(__builtin_offsetof(register_frame, cs) == FRAME_CS);
static_assert(__builtin_offsetof(register_frame, eflags) == FRAME_EFLAGS);
static_assert(__builtin_offsetof(register_frame, oldesp) == FRAME_OLDESP);
static_assert(__builtin_offsetof(register_frame, oldss) == FRAME_OLDSS);
static_assert(sizeof(register_frame) == FRAME_SIZE || sizeof(long) != 4);

// The interrupted code ran in user mode or virtual-8086 mode.
static inline bool user_mode(const register_frame* regs)
{
    return (regs->eflags & EFLAGS_VM_BIT) || (regs->cs & 3);
}
