// Memory management interfaces used across the kernel.
#pragma once

// Records the kernel's own code start, code end, data end and break in the
// initial address space.
void init_mm_layout(unsigned long start_code, unsigned long end_code, unsigned long end_data,
                    unsigned long brk);
