// The verdict on one vector: the emulator's 108 bytes against the host
// coprocessor's, with the pointers compared where the host stores them
// (it keeps no code selector and, for register forms, no operand pointer
// of its own; its instruction pointer is its own code address).
#pragma once
#include <stdint.h>
#include "x87_vector.h"

static inline uint32_t x87_word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returns -1 when equal, else the first differing byte offset.
static inline int x87_first_difference(const x87_vector* v, const uint8_t* emu, uint32_t emu_code)
{
    for (int i = 0; i < 108; i++) {
        if (i >= 12 && i < 28)
            continue;
        if (v->out[i] != emu[i])
            return i;
    }
    uint32_t host_fip = x87_word(v->out + 12), emu_fip = x87_word(emu + 12);
    if (emu_fip != (v->fip_updated ? emu_code : host_fip))
        return 12;
    if ((x87_word(v->out + 16) >> 16) != (x87_word(emu + 16) >> 16))
        return 16;
    return -1;
}

// The instruction's ModR/M byte (after any 0x66 prefix).
static inline int x87_modrm(const x87_vector* v)
{
    return v->code[0] == 0x66 ? v->code[2] : v->code[1];
}

// The emulator's memory operand against the host's: the pointer fields of
// stored environments are each side's own (code and data addresses), so
// they are not compared. Returns -1 when equal, else the first byte.
static inline int x87_memory_difference(const x87_vector* v, const uint8_t* emu)
{
    int op = v->code[0] == 0x66 ? v->code[1] : v->code[0];
    int modrm = x87_modrm(v);
    int skip_from = 0, skip_to = 0;
    if (modrm < 0xC0 && (op == 0xD9 || op == 0xDD) && ((modrm >> 3) & 7) == 6) {
        bool small = v->code[0] == 0x66;
        skip_from = small ? 6 : 12;
        skip_to = small ? 14 : 28;
    }
    for (int i = 0; i < 112; i++) {
        if (i >= skip_from && i < skip_to)
            continue;
        if (v->mem_out[i] != emu[i])
            return i;
    }
    return -1;
}
