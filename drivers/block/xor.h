// The built-in parity routines and their measurement.
#pragma once
#include <vemox/fs.h>

struct xor_block_template {
    const char* name;
    void (*xor_block)(unsigned int count, buffer_head** bh_ptr);
    int speed;                  // KB/s, measured at start-up
    xor_block_template* next;
};

// The measured routines, the last measured first.
extern xor_block_template* xor_functions;
// The fastest of a list; on equal speeds the one nearer the front.
xor_block_template* xor_fastest(xor_block_template* list);
// "pII_mmx", "p5_mmx", "8regs", "32regs".
extern xor_block_template* const xor_routines[4];
