// The processor state of a task that does not live on its kernel stack:
// a hardware task-state segment (used for the privilege-0 stack pointer
// and the I/O permission bitmap only, never for hardware task switching)
// followed by what the software task switch, traps, debug registers, the
// coprocessor and virtual-8086 mode keep per task.
#pragma once
#include <vemox/types.h>

struct thread_struct {
    // Hardware task-state segment, offsets fixed by the processor.
    unsigned short back_link, __blh;
    unsigned long esp0;
    unsigned short ss0, __ss0h;
    unsigned long esp1;
    unsigned short ss1, __ss1h;
    unsigned long esp2;
    unsigned short ss2, __ss2h;
    unsigned long cr3;
    unsigned long eip;  // resume address of the software task switch
    unsigned long eflags;
    unsigned long eax, ecx, edx, ebx;
    unsigned long esp;  // saved kernel stack pointer of the software task switch
    unsigned long ebp, esi, edi;
    unsigned short es, __esh;
    unsigned short cs, __csh;
    unsigned short ss, __ssh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
    unsigned short ldt, __ldth;
    unsigned short trace, bitmap;
    unsigned long io_bitmap[33];  // bit set = port denied; closing word
    // Software part.
    unsigned long tr;
    unsigned long cr2, trap_no, error_code;
    unsigned long debugreg[8];
    unsigned long i387[31];  // 124 bytes: hardware save image or the emulator's state
    unsigned long vm86_info;
    unsigned long screen_bitmap;
    unsigned long v86flags, v86mask, v86mode, saved_esp0;
    unsigned long spare;  // pads the state to the length its bitmap offset marks as the end
};

// The bitmap offset that puts the bitmap past the segment's limit: every
// port is refused to user mode.
constexpr unsigned short INVALID_IO_BITMAP_OFFSET = 436;

static_assert(__builtin_offsetof(thread_struct, esp0) == 4);
static_assert(__builtin_offsetof(thread_struct, ss0) == 8);
static_assert(__builtin_offsetof(thread_struct, cr3) == 28);
static_assert(__builtin_offsetof(thread_struct, eip) == 32);
static_assert(__builtin_offsetof(thread_struct, esp) == 56);
static_assert(__builtin_offsetof(thread_struct, es) == 72);
static_assert(__builtin_offsetof(thread_struct, gs) == 92);
static_assert(__builtin_offsetof(thread_struct, ldt) == 96);
static_assert(__builtin_offsetof(thread_struct, trace) == 100);
static_assert(__builtin_offsetof(thread_struct, bitmap) == 102);
static_assert(__builtin_offsetof(thread_struct, io_bitmap) == 104);
static_assert(__builtin_offsetof(thread_struct, tr) == 236);
static_assert(__builtin_offsetof(thread_struct, i387) == 284);
static_assert(sizeof(thread_struct) == INVALID_IO_BITMAP_OFFSET);
