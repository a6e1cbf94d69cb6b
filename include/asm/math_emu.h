// What the floating-point emulator offers the rest of the kernel: its
// state lives in the task's 124-byte coprocessor save area, and it writes
// and reads that state in the hardware's 108-byte save layout for signal
// frames and tracing. Both return -1 when the user copy faults.
#pragma once

extern "C" {
int save_i387_soft(void* s387, void* buf);
int restore_i387_soft(void* s387, const void* buf);
}
// The state in the 108-byte save layout, into kernel memory (core dumps).
void i387_soft_image(void* s387, void* image);

// The emulator's state is in use instead of the coprocessor's: builds that
// carry the emulator, on a processor without a coprocessor.
bool using_soft_fpu();
