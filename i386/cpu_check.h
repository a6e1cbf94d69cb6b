// The first check of a build for 686-class processors (cpu_check.cpp).
#pragma once
#include <vemox/types.h>
#include <asm/processor.h>

// The processor's shortcoming for this build, or null when it can run it.
// mp_table tells whether the firmware offers a multiprocessor table.
const char* unfit_processor(const cpu_info& c, bool mp_table);

// Whether the area holds a valid multiprocessor floating pointer, looked
// for on 16-byte boundaries.
bool mp_floating_in(const u8* area, u32 length);

extern "C" void check_processor_early();
