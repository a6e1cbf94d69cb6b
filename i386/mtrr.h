// The memory-type range driver's register encodings, range checks, text
// line and command parsing: plain functions without hardware access, shared
// by the driver (i386/mtrr.cpp) and its host tests.
#pragma once
#include <vemox/types.h>

namespace mtrr {

constexpr unsigned MTRR_NUM_TYPES = 7;
extern const char* const mtrr_strings[MTRR_NUM_TYPES];
const char* attrib_to_str(unsigned type);

struct range {
    unsigned long base;
    unsigned long size;
    unsigned type;
};

// Intel variable range: base register low half and mask register low half.
range intel_decode(u32 base_lo, u32 mask_lo);
// The mask low half for a size (0: the register is free).
constexpr u32 intel_mask(unsigned long size) { return size ? u32(-size) | 0x800 : 0; }

// AMD K6: one half of MSR 0xc0000085.
range amd_decode(u32 half);
u32 amd_encode(unsigned long base, unsigned long size, unsigned type);

// Cyrix ARR: the three address bytes and the region control value.
range cyrix_decode(unsigned reg, u8 b0, u8 b1, u8 b2, u8 rcr);
struct cyrix_arr {
    u8 b0, b1, b2, rcr;
};
cyrix_arr cyrix_encode(unsigned reg, unsigned long base, unsigned long size, unsigned type);

// Centaur MCR: the low half against the seven attribute codes.
range centaur_decode(u32 low, u32 high, const u32 attrs[MTRR_NUM_TYPES]);

// The size-aligned base test of every back end but AMD K6: true when base is
// a multiple of the power of two that size must be.
bool aligned_on_size(unsigned long base, unsigned long size);

// One line of /proc/mtrr; returns its length.
int format_line(char* out, unsigned reg, unsigned long base, unsigned long size, unsigned type, int count);

// A "base=... size=... type=..." command: 0 with the range, or -22 with
// the message to print in msg (at most 128 bytes).
int parse_command(char* line, range* r, char* msg);

}  // namespace mtrr
