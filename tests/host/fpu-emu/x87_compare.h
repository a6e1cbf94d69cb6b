// The verdict on one vector: the emulator's 108 bytes against the host
// coprocessor's, with the pointers compared where the host stores them
// (it keeps no code selector and, for register forms, no operand pointer
// of its own; its instruction pointer is its own code address).
#pragma once
#include <stdint.h>
#include <string.h>
#include "x87_vector.h"

// Returns -1 when equal, else the first differing byte offset.
static inline int x87_first_difference(const x87_vector* v, const uint8_t* emu, uint32_t emu_code)
{
    for (int i = 0; i < 108; i++) {
        if (i >= 12 && i < 28)
            continue;
        if (v->out[i] != emu[i])
            return i;
    }
    uint32_t host_fip, emu_fip, host_sel, emu_sel;
    memcpy(&host_fip, v->out + 12, 4);
    memcpy(&emu_fip, emu + 12, 4);
    if (emu_fip != (v->fip_updated ? emu_code : host_fip))
        return 12;
    memcpy(&host_sel, v->out + 16, 4);
    memcpy(&emu_sel, emu + 16, 4);
    if ((host_sel >> 16) != (emu_sel >> 16))
        return 16;
    return -1;
}
