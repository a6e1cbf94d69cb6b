// The 64-bit division helpers the compiler calls on a 32-bit processor.
// Written with 32-bit operations only: a 64-bit division here would call
// back into these very functions.
#include <vemox/types.h>
#include <vemox/host_names.h>
#include <asm/div64.h>

namespace {

// Unsigned 64 / 64 with the remainder.
u64 udivmod64(u64 n, u64 d, u64* rem)
{
    if (d == 0) {
        // Division by zero: trap as the processor's divide instruction would.
        __builtin_trap();
    }
    if ((d >> 32) == 0) {
        u64 q = n;
        u32 r = do_div(q, u32(d));
        if (rem)
            *rem = r;
        return q;
    }
    // The divisor has more than 32 bits, so the quotient fits in 32:
    // shift and subtract from the divisor's top bit down.
    if (n < d) {
        if (rem)
            *rem = n;
        return 0;
    }
    int shift = __builtin_clz(u32(d >> 32)) - __builtin_clz(u32(n >> 32));
    u64 dd = d << shift;
    u32 q = 0;
    for (int i = shift; i >= 0; i--) {
        q <<= 1;
        if (n >= dd) {
            n -= dd;
            q |= 1;
        }
        dd >>= 1;
    }
    if (rem)
        *rem = n;
    return q;
}

}  // namespace

extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64* rem) { return udivmod64(n, d, rem); }

u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d)
{
    u64 r;
    udivmod64(n, d, &r);
    return r;
}

// Signed forms truncate toward zero; the remainder takes the dividend's sign.
s64 __divdi3(s64 n, s64 d)
{
    bool neg = (n < 0) != (d < 0);
    u64 q = udivmod64(n < 0 ? 0 - u64(n) : u64(n), d < 0 ? 0 - u64(d) : u64(d), nullptr);
    return neg ? s64(0 - q) : s64(q);
}

s64 __moddi3(s64 n, s64 d)
{
    u64 r;
    udivmod64(n < 0 ? 0 - u64(n) : u64(n), d < 0 ? 0 - u64(d) : u64(d), &r);
    return n < 0 ? s64(0 - r) : s64(r);
}

}  // extern "C"
