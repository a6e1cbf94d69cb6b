// Base-2 logarithm and 2^x - 1 kernels.
//
// log2(1 + t) = 4z (leadterm + L(16 z^2) / 64) with z = t / (2 + t), and
// log2(1 - t) likewise with z = t / (2 - t): the series of
// (2 / ln 2) atanh z. log2 x = E + log2 m with m in [sqrt(2)/2, sqrt(2)).
// 2^y - 1 = y (ln 2 + M(2y) / 8) for y below 1/4; larger arguments split
// off k quarters and multiply by 2^(k/4).
#include "poly.h"

const u64 logterms[10] = {0x2A8ECA5705FC2EF0ull, 0xF6384EE1D01FEBCEull, 0x093BB62877CDF642ull,
                          0x006985D8A9EC439Bull, 0x0005212C4F55A9C8ull, 0x00004326A16927F0ull,
                          0x0000038D1D80A0E7ull, 0x0000003141CC80C6ull, 0x00000002B1668C9Full,
                          0x000000002C7A46AAull};
const u32 leadterm = 0xB8000000;
// Entry i is ln(2)^(i+1) / (i+1)! * 2^(3-i).
const u64 lterms[11] = {0x0000000000000000ull, 0xF5FDEFFC162C7543ull, 0x1C6B08D704A0BFA6ull,
                        0x0276556DF749CC21ull, 0x002BB0FFCF14F6B8ull, 0x0002861225EF751Cull,
                        0x00001FFCBFCD5422ull, 0x00000162C005D5F1ull, 0x0000000DA96CCB1Bull,
                        0x0000000078D1B897ull, 0x000000000422B029ull};
// ln 2, and 2^(k/4) / 2, as fractions.
const Xsig hiterm = {0xC9E3B398, 0xD1CF79AB, 0xB17217F7};
const Xsig shiftterm[4] = {{0, 0, 0},
                           {0x46AD2318, 0x8DB8A96F, 0x9837F051},
                           {0x597D89B3, 0xF9DE6484, 0xB504F333},
                           {0x39A68BB9, 0xD69D6AF4, 0xD744FCCA}};

namespace {

constexpr xreal ONE = {{0, 0, 0x80000000}, 0, SIGN_POS};
constexpr xreal TWO = {{0, 0, 0x80000000}, 1, SIGN_POS};

xreal frac_xreal(Xsig f, int scale)
{
    int adjust = norm_Xsig(&f);
    if (xsig_zero(f))
        return {f, 0, SIGN_POS};
    return {f, scale - 1 + adjust, SIGN_POS};
}

// log2(1 + t) for plus, -log2(1 - t) otherwise; 0 <= t below 0.42.
xreal log2_kernel(const xreal& t, bool plus)
{
    if (xreal_zero(t))
        return t;
    xreal z = xreal_div(t, plus ? xreal_add(TWO, t) : xreal_sub(TWO, t));
    xreal w = xreal_mul(z, z);
    w.exp += 4;
    Xsig l = {0, 0, 0};
    polynomial_Xsig(&l, xreal_fraction(w), logterms, 9);
    shr_Xsig(&l, 6);
    Xsig k = {0, 0, leadterm};
    add_Xsig_Xsig(&k, &l);
    xreal r = xreal_mul(z, frac_xreal(k, 0));
    r.exp += 2;
    return r;
}

}  // namespace

xreal log2_xreal(const xreal& x)
{
    int e = x.exp;
    Xsig m = x.sig;
    xreal k;
    if (m.high > 0xB504F334) {
        // m / 2 in [sqrt(2)/2, 1): log2 m/2 = -(-log2(1 - (1 - m/2))).
        negate_Xsig(&m);
        k = log2_kernel(frac_xreal(m, 0), false);
        k.sign = SIGN_NEG;
        e++;
    } else {
        m.high &= 0x7FFFFFFF;
        k = log2_kernel(frac_xreal(m, 1), true);
    }
    xreal whole = xreal_int(u32(e < 0 ? -e : e));
    whole.sign = e < 0 ? SIGN_NEG : SIGN_POS;
    return xreal_add(whole, k);
}

xreal log2p1_xreal(const xreal& x)
{
    if (x.exp <= -3) {
        xreal t = x;
        t.sign = SIGN_POS;
        xreal r = log2_kernel(t, !x.sign);
        r.sign = x.sign;
        return r;
    }
    // 1 + x is exact in 96 bits here.
    return log2_xreal(xreal_add(ONE, x));
}

xreal exp2m1_xreal(const xreal& x)
{
    xreal a = x;
    a.sign = SIGN_POS;
    int k = 0;
    if (a.exp == -1)
        k = (a.sig.high & 0x40000000) ? 3 : 2;
    else if (a.exp == -2)
        k = 1;
    xreal y = k ? xreal_sub(a, xreal_mul(xreal_int(u32(k)), {{0, 0, 0x80000000}, -2, SIGN_POS})) : a;
    xreal r = y;
    if (!xreal_zero(y)) {
        xreal y2 = y;
        y2.exp += 1;
        Xsig mterm = {0, 0, 0};
        polynomial_Xsig(&mterm, xreal_fraction(y2), lterms, 10);
        shr_Xsig(&mterm, 3);
        Xsig h = hiterm;
        add_Xsig_Xsig(&h, &mterm);
        r = xreal_mul(y, frac_xreal(h, 0));
    }
    if (k)
        r = xreal_sub(xreal_mul(xreal_add(ONE, r), frac_xreal(shiftterm[k], 1)), ONE);
    if (x.sign) {
        // 2^-a - 1 = -(2^a - 1) / 2^a
        r = xreal_div(r, xreal_add(r, ONE));
        r.sign = SIGN_NEG;
    }
    return r;
}
