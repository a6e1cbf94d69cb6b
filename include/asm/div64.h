// 64-bit by 32-bit division without the compiler's helper calls: divides n
// in place and returns the remainder. Two divl steps, each of which cannot
// overflow because the high part is reduced first.
#pragma once
#include <vemox/types.h>

static inline u32 do_div(u64& n, u32 base)
{
    u32 high = u32(n >> 32);
    u32 low = u32(n);
    u32 qhigh = high / base;
    u32 rem = high % base;
    u32 qlow;
    asm("divl %4" : "=a"(qlow), "=d"(rem) : "0"(low), "1"(rem), "rm"(base));
    n = (u64(qhigh) << 32) | qlow;
    return rem;
}
