// 96-bit fixed-point fractions and the small extended reals built on them.
// Everything truncates; the kernels round once, at the end.
#include "poly.h"

namespace {

// Words of a fraction, least significant first.
inline void to_words(const Xsig& x, u32* w)
{
    w[0] = x.low;
    w[1] = x.mid;
    w[2] = x.high;
}
inline Xsig from_words(const u32* w) { return {w[0], w[1], w[2]}; }

// p[0 .. na+nb-1] = a * b, least significant word first.
void mul_words(const u32* a, int na, const u32* b, int nb, u32* p)
{
    for (int i = 0; i < na + nb; i++)
        p[i] = 0;
    for (int i = 0; i < na; i++) {
        u32 carry = 0;
        for (int j = 0; j < nb; j++) {
            u64 t = u64(a[i]) * b[j] + p[i + j] + carry;
            p[i + j] = u32(t);
            carry = u32(t >> 32);
        }
        p[i + nb] = carry;
    }
}

// The top 128 bits of a 64 x 64 product.
void mul64_full(u64 a, u64 b, u64* hi, u64* lo)
{
    u32 aw[2] = {u32(a), u32(a >> 32)}, bw[2] = {u32(b), u32(b >> 32)}, p[4];
    mul_words(aw, 2, bw, 2, p);
    *lo = (u64(p[1]) << 32) | p[0];
    *hi = (u64(p[3]) << 32) | p[2];
}

int cmp_words(const u32* a, const u32* b, int n)
{
    for (int i = n - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

u32 add_words(u32* a, const u32* b, int n)
{
    u32 carry = 0;
    for (int i = 0; i < n; i++) {
        u64 t = u64(a[i]) + b[i] + carry;
        a[i] = u32(t);
        carry = u32(t >> 32);
    }
    return carry;
}

u32 sub_words(u32* a, const u32* b, int n)
{
    u32 borrow = 0;
    for (int i = 0; i < n; i++) {
        u64 t = u64(a[i]) - b[i] - borrow;
        a[i] = u32(t);
        borrow = u32(t >> 32) & 1;
    }
    return borrow;
}

// Logical shifts of an n-word number by any count.
void shr_words(u32* a, int n, int count)
{
    int words = count / 32, bits = count % 32;
    for (int i = 0; i < n; i++) {
        u32 lo = i + words < n ? a[i + words] : 0;
        u32 hi = i + words + 1 < n ? a[i + words + 1] : 0;
        a[i] = bits ? (lo >> bits) | (hi << (32 - bits)) : lo;
    }
}

void shl_words(u32* a, int n, int count)
{
    int words = count / 32, bits = count % 32;
    for (int i = n - 1; i >= 0; i--) {
        u32 hi = i - words >= 0 ? a[i - words] : 0;
        u32 lo = i - words - 1 >= 0 ? a[i - words - 1] : 0;
        a[i] = bits ? (hi << bits) | (lo >> (32 - bits)) : hi;
    }
}

// Shifts left until the top bit of the n words is set; the count, or -1
// for zero.
int norm_words(u32* a, int n)
{
    int count = 0;
    while (count < 32 * n && a[n - 1 - count / 32] == 0)
        count += 32;
    if (count >= 32 * n)
        return -1;
    count += __builtin_clz(a[n - 1 - count / 32]);
    shl_words(a, n, count);
    return count;
}

// q = a * 2^95 / b (a * 2^96 / b when doubled), truncated; the dividend,
// doubled or not, is below 2b, and bit 95 of b is set.
Xsig divide(const u32* a, const u32* b, bool doubled = false)
{
    u32 r[4] = {a[0], a[1], a[2], 0}, d[4] = {b[0], b[1], b[2], 0}, q[3] = {0, 0, 0};
    if (doubled)
        shl_words(r, 4, 1);
    for (int bit = 95; bit >= 0; bit--) {
        if (cmp_words(r, d, 4) >= 0) {
            sub_words(r, d, 4);
            q[bit / 32] |= 1u << (bit % 32);
        }
        shl_words(r, 4, 1);
    }
    return from_words(q);
}

xreal make(const u32* w, int exp, u8 sign) { return {from_words(w), exp, sign}; }

constexpr xreal ZERO = {{0, 0, 0}, 0, SIGN_POS};

}  // namespace

void shr_Xsig(Xsig* x, int n)
{
    u32 w[3];
    to_words(*x, w);
    shr_words(w, 3, n >= 96 ? 96 : n);
    *x = from_words(w);
}

int norm_Xsig(Xsig* x)
{
    u32 w[3];
    to_words(*x, w);
    int n = norm_words(w, 3);
    *x = from_words(w);
    return n < 0 ? 0 : -n;
}

int round_Xsig(Xsig* x)
{
    int adjust = norm_Xsig(x);
    if (x->low & 0x80000000) {
        u64 top = xsig_top64(*x) + 1;
        if (top == 0) {
            top = 0x8000000000000000ull;
            adjust++;
        }
        *x = xsig_from64(top, x->low);
    }
    return adjust;
}

void mul32_Xsig(Xsig* x, u32 m)
{
    u32 w[3], p[4];
    to_words(*x, w);
    mul_words(w, 3, &m, 1, p);
    *x = from_words(p + 1);
}

void mul64_Xsig(Xsig* x, u64 m)
{
    u32 w[3], mw[2] = {u32(m), u32(m >> 32)}, p[5];
    to_words(*x, w);
    mul_words(w, 3, mw, 2, p);
    *x = from_words(p + 2);
}

void mul_Xsig_Xsig(Xsig* x, const Xsig* y)
{
    u32 a[3], b[3], p[6];
    to_words(*x, a);
    to_words(*y, b);
    mul_words(a, 3, b, 3, p);
    *x = from_words(p + 3);
}

void div_Xsig(const Xsig* a, const Xsig* b, Xsig* q)
{
    u32 aw[3], bw[3];
    to_words(*a, aw);
    to_words(*b, bw);
    if (!(bw[2] & 0x80000000)) {
        FPU_exception(EX_INTERNAL | 0x240);
        *q = {0, 0, 0};
        return;
    }
    // The quotient's bit 95 is its units bit: a must be below 2b.
    u32 r[4] = {aw[0], aw[1], aw[2], 0}, d[4] = {bw[0], bw[1], bw[2], 0};
    shl_words(d, 4, 1);
    if (cmp_words(r, d, 4) >= 0) {
        FPU_exception(EX_INTERNAL | 0x241);
        *q = {0, 0, 0};
        return;
    }
    *q = divide(aw, bw);
}

int add_Xsig_Xsig(Xsig* x, const Xsig* y)
{
    u32 a[3], b[3];
    to_words(*x, a);
    to_words(*y, b);
    u32 carry = add_words(a, b, 3);
    *x = from_words(a);
    return int(carry);
}

int sub_Xsig_Xsig(Xsig* x, const Xsig* y)
{
    u32 a[3], b[3];
    to_words(*x, a);
    to_words(*y, b);
    u32 borrow = sub_words(a, b, 3);
    *x = from_words(a);
    return int(borrow);
}

void negate_Xsig(Xsig* x)
{
    Xsig zero = {0, 0, 0};
    sub_Xsig_Xsig(&zero, x);
    *x = zero;
}

// Horner's scheme in fixed point: the running sum keeps 96 bits, and a
// carry out of them (the sum reached 1) is carried into the next step as
// one more x.
void polynomial_Xsig(Xsig* acc, u64 x, const u64* terms, int n)
{
    Xsig sum = xsig_from64(terms[n]);
    int carry = 0;
    for (int k = n - 1; k >= 0; k--) {
        u64 hi, lo;
        mul64_full(xsig_top64(sum), x, &hi, &lo);
        sum = xsig_from64(hi, u32(lo >> 32));
        if (carry) {
            Xsig xs = xsig_from64(x);
            add_Xsig_Xsig(&sum, &xs);
        }
        Xsig t = xsig_from64(terms[k]);
        carry = add_Xsig_Xsig(&sum, &t);
    }
    add_Xsig_Xsig(acc, &sum);
}

xreal xreal_of(const fpu_register* r)
{
    u64 sig = sig64(r);
    int exp = exponent_biased(r) == 0 ? -0x3FFE : exponent_biased(r) - EXP_BIAS;
    if (sig == 0)
        return {{0, 0, 0}, 0, getsign(r)};
    int shift = __builtin_clzll(sig);
    return {xsig_from64(sig << shift), exp - shift, getsign(r)};
}

xreal xreal_int(u32 n)
{
    if (n == 0)
        return ZERO;
    int shift = __builtin_clz(n);
    return {{0, 0, n << shift}, 31 - shift, SIGN_POS};
}

xreal xreal_mul(const xreal& a, const xreal& b)
{
    u8 sign = a.sign ^ b.sign;
    if (xreal_zero(a) || xreal_zero(b))
        return {{0, 0, 0}, 0, sign};
    u32 aw[3], bw[3], p[6];
    to_words(a.sig, aw);
    to_words(b.sig, bw);
    mul_words(aw, 3, bw, 3, p);
    int exp = a.exp + b.exp;
    if (p[5] & 0x80000000)
        return make(p + 3, exp + 1, sign);
    shl_words(p, 6, 1);
    return make(p + 3, exp, sign);
}

xreal xreal_div(const xreal& a, const xreal& b)
{
    u8 sign = a.sign ^ b.sign;
    if (xreal_zero(a) || xreal_zero(b))
        return {{0, 0, 0}, 0, sign};
    u32 aw[3], bw[3];
    to_words(a.sig, aw);
    to_words(b.sig, bw);
    int exp = a.exp - b.exp;
    if (cmp_words(aw, bw, 3) >= 0)
        return {divide(aw, bw), exp, sign};
    // a < b: one more quotient bit, from the dividend doubled (below 2b).
    return {divide(aw, bw, true), exp - 1, sign};
}

// Sums in 128 bits (32 below the result) so that a cancellation keeps
// 96 good bits.
xreal xreal_add(const xreal& a, const xreal& b)
{
    if (xreal_zero(b))
        return a;
    if (xreal_zero(a))
        return b;
    const xreal* big = &a;
    const xreal* small = &b;
    if (b.exp > a.exp || (b.exp == a.exp && (xsig_top64(b.sig) > xsig_top64(a.sig) ||
                                             (xsig_top64(b.sig) == xsig_top64(a.sig) && b.sig.low > a.sig.low)))) {
        big = &b;
        small = &a;
    }
    u32 x[4] = {0, big->sig.low, big->sig.mid, big->sig.high};
    u32 y[4] = {0, small->sig.low, small->sig.mid, small->sig.high};
    int d = big->exp - small->exp;
    if (d >= 128)
        return *big;
    shr_words(y, 4, d);
    int exp = big->exp;
    if (big->sign == small->sign) {
        if (add_words(x, y, 4)) {
            shr_words(x, 4, 1);
            x[3] |= 0x80000000;
            exp++;
        }
    } else {
        sub_words(x, y, 4);
        int n = norm_words(x, 4);
        if (n < 0)
            return ZERO;
        exp -= n;
    }
    return make(x + 1, exp, big->sign);
}

xreal xreal_sub(const xreal& a, const xreal& b)
{
    xreal nb = b;
    nb.sign ^= SIGN_NEG;
    return xreal_add(a, nb);
}

u64 xreal_fraction(const xreal& x)
{
    if (xreal_zero(x) || x.exp >= 0)
        return xreal_zero(x) ? 0 : ~0ull;
    Xsig s = x.sig;
    shr_Xsig(&s, 31 - x.exp);
    return (u64(s.mid) << 32) | s.low;
}

int xreal_round(const xreal& x, fpu_register* dest, u32 control, bool inexact)
{
    if (xreal_zero(x)) {
        reg_copy(&CONST_Z, dest);
        setsign(dest, x.sign);
        return TAG_Zero;
    }
    u32 ext = x.sig.low | (inexact && x.sig.low == 0 ? 1 : 0);
    // Far below the smallest denormal the value no longer matters, but an
    // unmasked underflow's scaled result must still fit the exponent.
    int exp = x.exp < -0x6000 ? -0x6000 : x.exp;
    return FPU_round_to(dest, xsig_top64(x.sig), ext, exp, control | CW_PC, x.sign);
}
