// One case of the x87 comparison: a 108-byte state, one instruction (a
// register form, or a memory form whose operand is at ECX), the operand's
// bytes, and what the host's own coprocessor made of both. Written by
// x87_reference (64-bit, the real coprocessor) and replayed against the
// emulator on the host and in the guest. Plain C layout, both word sizes.
#pragma once
#include <stdint.h>

struct x87_vector {
    uint8_t code[4];      // the instruction (prefixes included)
    uint8_t length;       // its bytes
    uint8_t signal;       // 0, or the signal the instruction raised
    uint8_t fop_stored;   // the host stored the opcode field
    uint8_t fip_updated;  // the host pointed the instruction pointer at it
    uint32_t eax_in;
    uint32_t eax_out;
    uint8_t in[108];
    uint8_t out[108];
    uint8_t mem_in[112];   // the memory operand ECX points at
    uint8_t mem_out[112];
};
static_assert(sizeof(x87_vector) == 456, "x87_vector layout");

#define X87_VECTOR_MAGIC 0x32385856u  // "VX82": with memory operands
