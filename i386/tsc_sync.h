// Setting every processor's time-stamp counter to one value when the
// processors start (686-class image only), and the division it reports by.
#pragma once
#include <vemox/types.h>

void synchronize_tsc_bp();
void synchronize_tsc_ap();
u64 div64(u32 a_low, u32 a_high, u32 b_low, u32 b_high);
