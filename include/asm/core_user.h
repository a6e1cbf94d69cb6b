// The header record of the memory-image core file, as far as the
// processor-specific code fills it.
#pragma once
#include <vemox/types.h>

struct register_frame;

struct core_user {
    u32 regs[17];  // EBX ECX EDX ESI EDI EBP EAX DS ES FS GS ORIG_EAX EIP CS EFLAGS ESP SS
    u32 fpvalid;
    u8 i387[108];
    u32 tsize, dsize, ssize;  // in pages
    u32 start_code;
    u32 start_stack;
    u32 signal;
    u32 reserved;
    u32 ar0;
    u32 fpstate;
    u32 magic;
    char comm[32];
    u32 debugreg[8];
};
static_assert(sizeof(core_user) == 284);
static_assert(__builtin_offsetof(core_user, fpvalid) == 0x44);
static_assert(__builtin_offsetof(core_user, i387) == 0x48);
static_assert(__builtin_offsetof(core_user, tsize) == 0xB4);
static_assert(__builtin_offsetof(core_user, start_stack) == 0xC4);
static_assert(__builtin_offsetof(core_user, magic) == 0xD8);
static_assert(__builtin_offsetof(core_user, debugreg) == 0xFC);

// 1 and the 108-byte coprocessor image when the task has coprocessor state.
int dump_fpu(register_frame* regs, void* fpu);
void dump_thread(register_frame* regs, core_user* dump);
