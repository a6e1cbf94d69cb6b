// Significand arithmetic: the magnitude operations on 64-bit significands
// with a 32-bit extension below them, normalisation and rounding under the
// control word. Every value here is computed exactly and rounded once, as
// the coprocessor does; sticky bits stand for anything lost below the
// extension.
#include "fpu_emu.h"

namespace {

// 128-bit unsigned arithmetic on 32-bit words.
struct u128 {
    u64 hi, lo;
};

inline u128 shr128(u128 v, unsigned n, bool* sticky)
{
    if (n == 0)
        return v;
    if (n >= 128) {
        *sticky |= (v.hi | v.lo) != 0;
        return {0, 0};
    }
    if (n >= 64) {
        *sticky |= v.lo != 0 || (n > 64 && (v.hi << (128 - n)) != 0);
        return {0, v.hi >> (n - 64)};
    }
    *sticky |= (v.lo << (64 - n)) != 0;
    return {v.hi >> n, (v.lo >> n) | (v.hi << (64 - n))};
}

inline u128 shl128(u128 v, unsigned n)
{
    if (n == 0)
        return v;
    if (n >= 64)
        return {v.lo << (n - 64), 0};
    return {(v.hi << n) | (v.lo >> (64 - n)), v.lo << n};
}

inline int clz64(u64 x)
{
    u32 hi = u32(x >> 32);
    return hi ? __builtin_clz(hi) : 32 + __builtin_clz(u32(x));
}

inline u64 mul32(u32 a, u32 b) { return u64(a) * b; }

// The 32-bit extension of a 64-bit tail: its top half, with bit 0 set when
// anything below is non-zero.
inline u32 extension_of(u64 tail, bool sticky)
{
    return u32(tail >> 32) | ((u32(tail) != 0 || sticky) ? 1 : 0);
}

// 64 / 32 with the quotient known to fit.
inline u32 div_64_32(u64 n, u32 d, u32* rem)
{
    u32 q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "0"(u32(n)), "1"(u32(n >> 32)), "rm"(d));
    *rem = r;
    return q;
}

// The largest finite value of a precision, for overflows that round
// toward zero.
inline u64 largest_significand(u32 control)
{
    switch ((control >> 8) & 3) {
    case 0:
        return 0xFFFFFF0000000000ull;
    case 2:
        return 0xFFFFFFFFFFFFF800ull;
    default:
        return ~0ull;
    }
}

// A result exact in extended precision needs no rounding: stored at once
// (true), or left to the full rounding (false).
inline bool store_exact(fpu_register* dest, u64 sig, u32 ext, int exp, u32 control, u8 sign)
{
    if (ext != 0 || (control & CW_PC) != CW_PC || exp <= EXP_UNDER || exp >= EXP_OVER)
        return false;
    set_sig64(dest, sig);
    dest->exponent = u16(((exp + EXP_BIAS) & 0x7FFF) | (sign ? 0x8000 : 0));
    return true;
}

}  // namespace

// The rounding of a significand with its extension and unbiased exponent,
// stored into dest in register form; returns the tag.
int FPU_round_to(fpu_register* dest, u64 sig, u32 ext, int exp, u32 control, u8 sign)
{
    if (store_exact(dest, sig, ext, exp, control, sign))
        return TAG_Valid;
    bool tiny = exp <= EXP_UNDER;
    bool denormal = false;
    if (tiny && (control & CW_Underflow)) {
        // Denormalise with a sticky bit: the exponent becomes -0x3FFE.
        denormal = true;
        unsigned s = unsigned(-0x3FFE - exp);
        bool sticky = false;
        u128 v = shr128({sig, u64(ext) << 32}, s, &sticky);
        sig = v.hi;
        ext = extension_of(v.lo, sticky);
        exp = -0x3FFE;
    }

    u64 lowmask, unit;
    switch ((control >> 8) & 3) {
    case 0:
        lowmask = 0xFFFFFFFFFFull;
        break;
    case 2:
        lowmask = 0x7FFull;
        break;
    default:
        lowmask = 0;
        break;
    }
    unit = lowmask + 1;
    u64 dropped = sig & lowmask;
    u64 kept = sig & ~lowmask;
    bool lost = dropped != 0 || ext != 0;
    bool above_half, half;
    if (lowmask == 0) {
        above_half = ext > 0x80000000u;
        half = ext == 0x80000000u;
    } else {
        u64 h = unit >> 1;
        above_half = dropped > h || (dropped == h && ext != 0);
        half = dropped == h && ext == 0;
    }
    bool up = false;
    switch (control & CW_RC) {
    case RC_RND:
        up = above_half || (half && (kept & unit));
        break;
    case RC_UP:
        up = lost && !sign;
        break;
    case RC_DOWN:
        up = lost && sign;
        break;
    default:
        break;
    }
    if (up) {
        kept += unit;
        if (kept == 0) {
            // Carried out of bit 63.
            kept = 0x8000000000000000ull;
            exp++;
        }
    }
    sig = kept;

    int tag = TAG_Valid;
    if (tiny) {
        if (!denormal) {
            if (exp <= EXP_UNDER) {
                // Exponents are ints here: even the smallest quotient keeps
                // its true exponent until it is wrapped into 15 bits.
                exp += 0x6000;
                FPU_exception(EX_Underflow);
            }
        } else if (sig & 0x8000000000000000ull) {
            if (lost)
                FPU_exception(EX_Underflow);
        } else if (sig != 0) {
            exp = EXP_UNDER;
            tag = TAG_Special;
            if (lost)
                FPU_exception(EX_Underflow);
        } else {
            set_precision_flag_down();
            FPU_exception(EX_Underflow);
            reg_copy(&CONST_Z, dest);
            if (sign)
                setnegative(dest);
            return TAG_Zero;
        }
    }
    if (up)
        set_precision_flag_up();
    else if (lost)
        set_precision_flag_down();

    set_sig64(dest, sig);
    if (exp >= EXP_OVER) {
        // A masked overflow that rounds toward zero gives the largest
        // finite value of the precision, as the coprocessor does.
        u32 rc = control & CW_RC;
        bool to_largest = (control & CW_Overflow) &&
                          (rc == RC_CHOP || (rc == RC_UP && sign) || (rc == RC_DOWN && !sign));
        if (to_largest) {
            set_sig64(dest, largest_significand(control));
            dest->exponent = 0x7FFE;
            FPU_exception(EX_Overflow);
            set_precision_flag_down();
        } else {
            dest->exponent = u16(exp + EXP_BIAS);
            tag = arith_overflow(dest);
        }
    } else {
        dest->exponent = u16((exp + EXP_BIAS) & 0x7FFF);
    }
    if (sign)
        setnegative(dest);
    return tag;
}

int FPU_round(fpu_register* dest, u32 extent, int, u32 control, u8 sign)
{
    return FPU_round_to(dest, sig64(dest), extent, exponent16(dest), control, sign);
}

int FPU_u_add(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expa, int expb)
{
    if (!(a->sig_hi & 0x80000000) || !(b->sig_hi & 0x80000000)) {
        FPU_exception(EX_INTERNAL | 0x201);
        return -1;
    }
    if (expa < expb) {
        const fpu_register* t = a;
        a = b;
        b = t;
        int e = expa;
        expa = expb;
        expb = e;
    }
    // Align b: its bits below a's last go into a 64-bit tail and a sticky
    // bit (written out for the common distances: this is the hot path).
    unsigned d = unsigned(expa - expb);
    u64 bsig = sig64(b);
    bool sticky = false;
    u128 bs;
    if (d == 0)
        bs = {bsig, 0};
    else if (d < 64)
        bs = {bsig >> d, bsig << (64 - d)};
    else
        bs = shr128({bsig, 0}, d, &sticky);
    u64 sum = sig64(a) + bs.hi;
    u64 tail = bs.lo;
    int exp = expa;
    if (sum < bs.hi) {
        // Carry out of bit 63.
        sticky |= tail & 1;
        tail = (tail >> 1) | (sum << 63);
        sum = (sum >> 1) | 0x8000000000000000ull;
        exp++;
    }
    // Sums of a run of additions are mostly exact: no call for those.
    u32 ext = extension_of(tail, sticky);
    if (store_exact(dest, sum, ext, exp, control, sign))
        return TAG_Valid;
    return FPU_round_to(dest, sum, ext, exp, control, sign);
}

int FPU_u_sub(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expa, int expb)
{
    if (expa < expb) {
        FPU_exception(EX_INTERNAL | 0x206);
        return -1;
    }
    if (!(a->sig_hi & 0x80000000) || !(b->sig_hi & 0x80000000)) {
        FPU_exception(EX_INTERNAL | 0x209);
        return -1;
    }
    bool sticky = false;
    u128 bs = shr128({sig64(b), 0}, unsigned(expa - expb), &sticky);
    u64 ah = sig64(a);
    if (ah < bs.hi || (ah == bs.hi && (bs.lo != 0 || sticky))) {
        FPU_exception(EX_INTERNAL | 0x212);
        return -1;
    }
    // Anything lost below the shifted operand makes it larger than what is
    // held: subtract one more unit, the true difference lies just above.
    u64 sub_lo = bs.lo + (sticky ? 1 : 0);
    u64 carry = sub_lo < bs.lo ? 1 : 0;
    u64 lo = 0 - sub_lo;
    u64 borrow = (sub_lo != 0) ? 1 : 0;
    u64 hi = ah - bs.hi - borrow - carry;
    int exp = expa;
    if (hi == 0 && lo == 0) {
        set_sig64(dest, 0);
        dest->exponent = 0;
        return TAG_Zero;
    }
    u128 r = {hi, lo};
    int shift = hi ? clz64(hi) : 64 + clz64(lo);
    r = shl128(r, unsigned(shift));
    exp -= shift;
    return FPU_round_to(dest, r.hi, extension_of(r.lo, sticky), exp, control, sign);
}

int FPU_u_mul(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign,
              int expon)
{
    if (!(a->sig_hi & 0x80000000) || !(b->sig_hi & 0x80000000)) {
        FPU_exception(EX_INTERNAL | 0x205);
        return -1;
    }
    u64 ll = mul32(a->sig_lo, b->sig_lo);
    u64 lh = mul32(a->sig_lo, b->sig_hi);
    u64 hl = mul32(a->sig_hi, b->sig_lo);
    u64 hh = mul32(a->sig_hi, b->sig_hi);
    u64 mid = (ll >> 32) + u32(lh) + u32(hl);
    u64 lo = (mid << 32) | u32(ll);
    u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    int exp = expon + 1;
    if (!(hi & 0x8000000000000000ull)) {
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        exp--;
    }
    return FPU_round_to(dest, hi, extension_of(lo, false), exp, control, sign);
}

int FPU_u_div(const fpu_register* a, const fpu_register* b, fpu_register* dest, u32 control, u8 sign)
{
    if (!(b->sig_hi & 0x80000000)) {
        FPU_exception(EX_INTERNAL | 0x202);
        return -1;
    }
    int exp = exponent16(a) - exponent16(b);

    // Long division in 32-bit digits of (a << 96) by b: four quotient
    // digits, the top one 0 or 1. The divisor is normalised, so each digit
    // estimate from the top two remainder digits is at most two too large.
    u32 v1 = b->sig_hi, v0 = b->sig_lo;
    u32 u[6] = {0, 0, 0, a->sig_lo, a->sig_hi, 0};  // little-endian digits
    u32 q[4];
    for (int j = 3; j >= 0; j--) {
        u64 num = (u64(u[j + 2]) << 32) | u[j + 1];
        u64 qhat, rhat;
        if (u[j + 2] >= v1) {
            qhat = 0xFFFFFFFFu;
            rhat = num - qhat * v1;
        } else {
            u32 r;
            qhat = div_64_32(num, v1, &r);
            rhat = r;
        }
        while (rhat < 0x100000000ull && qhat * v0 > ((rhat << 32) | u[j])) {
            qhat--;
            rhat += v1;
        }
        // u[j..j+2] -= qhat * (v1, v0)
        u64 p0 = qhat * v0, p1 = qhat * v1;
        s64 t = s64(u64(u[j])) - s64(u32(p0));
        u[j] = u32(t);
        s64 k = t >> 32;
        t = s64(u64(u[j + 1])) + k - s64(u32(p1)) - s64(p0 >> 32);
        u[j + 1] = u32(t);
        k = t >> 32;
        t = s64(u64(u[j + 2])) + k - s64(p1 >> 32);
        u[j + 2] = u32(t);
        if (t < 0) {
            // One too large: add the divisor back.
            qhat--;
            u64 c = u64(u[j]) + v0;
            u[j] = u32(c);
            c = u64(u[j + 1]) + v1 + (c >> 32);
            u[j + 1] = u32(c);
            u[j + 2] += u32(c >> 32);
        }
        q[j] = u32(qhat);
    }
    bool sticky = (u[0] | u[1] | u[2]) != 0;
    u64 sig;
    u32 ext;
    if (q[3]) {
        // a >= b: the quotient has 97 bits.
        sticky |= q[0] & 1;
        sig = (u64(q[3]) << 63) | (u64(q[2]) << 31) | (q[1] >> 1);
        ext = (q[1] << 31) | (q[0] >> 1);
    } else {
        sig = (u64(q[2]) << 32) | q[1];
        ext = q[0];
        exp--;
    }
    if (sticky)
        ext |= 1;
    return FPU_round_to(dest, sig, ext, exp, control, sign);
}

int FPU_normalize_nuo(fpu_register* r)
{
    u64 s = sig64(r);
    if (s == 0) {
        setexponent16(r, EXP_UNDER);
        return TAG_Zero;
    }
    int shift = clz64(s);
    set_sig64(r, s << shift);
    setexponent16(r, exponent16(r) - shift);
    return TAG_Valid;
}

int FPU_normalize(fpu_register* r)
{
    u64 s = sig64(r);
    if (s == 0) {
        r->exponent = 0;
        return TAG_Zero;
    }
    int shift = clz64(s);
    set_sig64(r, s << shift);
    int exp = exponent16(r) - shift;
    setexponent16(r, exp);
    if (exp >= EXP_OVER) {
        r->exponent = u16(exp + EXP_BIAS);
        return arith_overflow(r);
    }
    if (exp <= EXP_UNDER)
        return arith_underflow(r);
    r->exponent = u16(exp + EXP_BIAS);
    return TAG_Valid;
}

u32 FPU_shrx(u64* x, u32 n)
{
    bool sticky = false;
    u128 v = shr128({*x, 0}, n, &sticky);
    *x = v.hi;
    return u32(v.lo >> 32);
}

u32 FPU_shrxs(u64* x, u32 n)
{
    bool sticky = false;
    u128 v = shr128({*x, 0}, n, &sticky);
    *x = v.hi;
    u32 ext = u32(v.lo >> 32);
    bool more = (ext & 0x7FFFFFFF) || u32(v.lo) || sticky;
    return (ext & 0xFFFFFF00) | (more ? 1 : 0);
}

u32 FPU_div_small(u64* x, u32 d)
{
    u32 r;
    u32 qh = div_64_32(u64(u32(*x >> 32)), d, &r);
    u32 ql = div_64_32((u64(r) << 32) | u32(*x), d, &r);
    *x = (u64(qh) << 32) | ql;
    return r;
}
