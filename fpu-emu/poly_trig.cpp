// Sine, cosine and tangent kernels, and the reduction of an argument to a
// quadrant and a fraction of a quarter turn.
//
// The reduction multiplies the argument by 2/pi carried to 384 bits, so
// the fraction keeps well over 128 good bits for every argument below
// 2^63, however close it lies to a multiple of pi/2. The kernels take that
// fraction: pi/2 - x is 1 - f there, exact, so no correction for the bits
// of pi/2 beyond those held is needed.
#include "poly.h"

// sin x = x - x^3 (2 + S+(x^4) - x^2 S-(x^4)) / 16 for x up to 0.8836:
// entry i is 16 times the Taylor coefficient it stands for (the first less 2).
const u64 pos_terms_l[4] = {0xAAAAAAAAAAAAAAABull, 0x00D00D00D00CF906ull, 0x000006B99159A8BBull,
                            0x000000000D7392E6ull};
const u64 neg_terms_l[4] = {0x2222222222222167ull, 0x0002E3BC74AAB624ull, 0x0000000B09229062ull,
                            0x00000000000C7973ull};
// cos x = 1 - x^2 (8 + C+(x^4) - x^2 C-(x^4)) / 16 for x up to 0.6877.
const u64 pos_terms_h[4] = {0x0000000000000000ull, 0x05B05B05B05B0406ull, 0x000049F93EDD91A9ull,
                            0x00000000C9C9ED62ull};
const u64 neg_terms_h[4] = {0xAAAAAAAAAAAAAA98ull, 0x001A01A01A019064ull, 0x0000008F76C68A77ull,
                            0x0000000000D58F5Eull};
// tan y = y + y^3 / 3 * odd / even for y up to pi/4.
const u64 oddplterm[3] = {0x0000000000000000ull, 0x0051A1CF08FCA228ull, 0x0000000071284FF7ull};
const u64 oddnegterm[2] = {0x1291A9A184244E80ull, 0x0000583245819C21ull};
const u64 evenplterm[2] = {0x0E848884B539E888ull, 0x00003C7F18B887DAull};
const u64 evennegterm[2] = {0xF1F0200FD51569CCull, 0x003AFB46105C4432ull};
const u64 twothirds = 0xAAAAAAAAAAAAAAABull;

const u32 two_over_pi[12] = {0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041,
                             0xFE5163AB, 0xDEBBC561, 0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C};
const u64 pi_half_192[3] = {0xC90FDAA22168C234ull, 0xC4C6628B80DC1CD1ull, 0x29024E088A67CC74ull};

namespace {

constexpr xreal ONE = {{0, 0, 0x80000000}, 0, SIGN_POS};
// pi/2 to 96 bits.
constexpr xreal PI_HALF = {{0xC4C6628B, 0x2168C234, 0xC90FDAA2}, 0, SIGN_POS};

// A fraction Xsig (value f / 2^96) times 2^scale as an xreal.
xreal frac_xreal(Xsig f, int scale)
{
    int adjust = norm_Xsig(&f);
    return {f, scale - 1 + adjust, SIGN_POS};
}

xreal sin_series(const xreal& x)
{
    xreal sq = xreal_mul(x, x);
    u64 x2 = xreal_fraction(sq), x4 = xreal_fraction(xreal_mul(sq, sq));
    Xsig p = {0, 0, 0}, n = {0, 0, 0};
    polynomial_Xsig(&p, x4, pos_terms_l, 3);
    polynomial_Xsig(&n, x4, neg_terms_l, 3);
    mul64_Xsig(&n, x2);
    sub_Xsig_Xsig(&p, &n);
    // (2 + P) / 4, in [1/2, 1).
    shr_Xsig(&p, 2);
    p.high |= 0x80000000;
    xreal q = {p, -1, SIGN_POS};
    xreal c = xreal_mul(xreal_mul(sq, x), q);
    c.exp -= 2;
    return xreal_sub(x, c);
}

xreal cos_series(const xreal& x)
{
    xreal sq = xreal_mul(x, x);
    u64 x2 = xreal_fraction(sq), x4 = xreal_fraction(xreal_mul(sq, sq));
    Xsig p = {0, 0, 0}, n = {0, 0, 0};
    polynomial_Xsig(&p, x4, pos_terms_h, 3);
    polynomial_Xsig(&n, x4, neg_terms_h, 3);
    mul64_Xsig(&n, x2);
    sub_Xsig_Xsig(&n, &p);
    // cos x = 1 - x^2 / 2 + x^2 (x^2 C- - C+) / 16
    xreal c = xreal_mul(sq, frac_xreal(n, 0));
    c.exp -= 4;
    xreal half = sq;
    half.exp -= 1;
    return xreal_sub(ONE, xreal_sub(half, c));
}

xreal tan_series(const xreal& y)
{
    xreal sq = xreal_mul(y, y);
    u64 s = xreal_fraction(sq), f = xreal_fraction(xreal_mul(sq, sq));
    Xsig op = {0, 0, 0}, on = {0, 0, 0}, ep = {0, 0, 0}, en = {0, 0, 0};
    polynomial_Xsig(&op, f, oddplterm, 2);
    polynomial_Xsig(&on, f, oddnegterm, 1);
    mul64_Xsig(&on, s);
    sub_Xsig_Xsig(&on, &op);  // 1 - odd
    polynomial_Xsig(&en, f, evennegterm, 1);
    polynomial_Xsig(&ep, f, evenplterm, 1);
    mul64_Xsig(&ep, s);
    sub_Xsig_Xsig(&en, &ep);
    mul64_Xsig(&en, s);
    shr_Xsig(&en, 1);  // 1 - even
    xreal odd = xreal_sub(ONE, frac_xreal(on, 0)), even = xreal_sub(ONE, frac_xreal(en, 0));
    xreal third = frac_xreal(xsig_from64(twothirds), -1);
    xreal c = xreal_mul(xreal_mul(xreal_mul(sq, y), third), xreal_div(odd, even));
    return xreal_add(y, c);
}

// A 192-bit fraction (most significant word first) as an xreal.
xreal fraction_xreal(const u64* f)
{
    u32 w[6] = {u32(f[2]), u32(f[2] >> 32), u32(f[1]), u32(f[1] >> 32), u32(f[0]), u32(f[0] >> 32)};
    int count = 0;
    while (count < 192 && !(w[5 - count / 32] & (0x80000000u >> (count % 32))))
        count++;
    if (count == 192)
        return {{0, 0, 0}, 0, SIGN_POS};
    // Shift left by count.
    u32 t[6];
    for (int i = 0; i < 6; i++) {
        int src = i * 32 - count;
        u32 v = 0;
        int word = src >= 0 ? src / 32 : (src - 31) / 32;
        int bit = src - word * 32;
        if (word >= 0 && word < 6)
            v = w[word] >> bit;
        if (bit && word + 1 >= 0 && word + 1 < 6)
            v |= w[word + 1] << (32 - bit);
        t[i] = v;
    }
    return {{t[3], t[4], t[5]}, -1 - count, SIGN_POS};
}

void one_minus(const u64* f, u64* g)
{
    // 1 - f modulo 1, in 192 bits.
    u64 borrow = 0;
    for (int i = 2; i >= 0; i--) {
        u64 v = 0 - f[i] - borrow;
        borrow = (f[i] | borrow) ? 1 : 0;
        g[i] = v;
    }
}

// The angle f * pi/2.
xreal angle(const u64* f) { return xreal_mul(fraction_xreal(f), PI_HALF); }

}  // namespace

xreal sin_quarter(const u64* f, bool complement)
{
    // h = f, or 1 - f for the complement; up to h = 0.5625 (an angle of
    // 0.8836) the sine series, beyond it the cosine series of 1 - h.
    u64 g[3];
    one_minus(f, g);
    const u64* h = complement ? g : f;
    const u64* rest = complement ? f : g;
    bool sine = complement ? f[0] >= 0x7000000000000000ull : f[0] <= 0x9000000000000000ull;
    return sine ? sin_series(angle(h)) : cos_series(angle(rest));
}

xreal tan_quarter(const u64* f, bool complement)
{
    u64 g[3];
    one_minus(f, g);
    const u64* h = complement ? g : f;
    const u64* rest = complement ? f : g;
    bool direct = complement ? f[0] >= 0x8000000000000000ull : f[0] < 0x8000000000000000ull;
    if (direct)
        return tan_series(angle(h));
    return xreal_div(ONE, tan_series(angle(rest)));
}

int trig_reduce(const fpu_register* x, u64* f)
{
    u64 sig = sig64(x);
    int e = exponent_biased(x) - EXP_BIAS;
    // p = sig * 2/pi as a 448-bit number; x * 2/pi = p * 2^(e - 447).
    u32 s[2] = {u32(sig), u32(sig >> 32)}, t[12], p[14];
    for (int i = 0; i < 12; i++)
        t[i] = two_over_pi[11 - i];
    for (int i = 0; i < 14; i++)
        p[i] = 0;
    for (int i = 0; i < 2; i++) {
        u32 carry = 0;
        for (int j = 0; j < 12; j++) {
            u64 v = u64(s[i]) * t[j] + p[i + j] + carry;
            p[i + j] = u32(v);
            carry = u32(v >> 32);
        }
        p[i + 12] = carry;
    }
    int units = 447 - e;  // bit index of the units bit
    auto bit_at = [&](int i) -> u32 { return i >= 0 && i < 448 ? (p[i / 32] >> (i % 32)) & 1 : 0; };
    auto word64_at = [&](int low) -> u64 {
        // bits low .. low + 63
        u64 v = 0;
        int word = low / 32, shift = low % 32;
        for (int k = 2; k >= 0; k--) {
            int idx = word + k;
            u64 w = idx >= 0 && idx < 14 ? p[idx] : 0;
            if (k == 2)
                v = shift ? (w << (64 - shift)) : 0;
            else if (k == 1)
                v |= shift ? (w << (32 - shift)) : (w << 32);
            else
                v |= w >> shift;
        }
        return v;
    };
    f[0] = word64_at(units - 64);
    f[1] = word64_at(units - 128);
    f[2] = word64_at(units - 192);
    return int(bit_at(units) | (bit_at(units + 1) << 1));
}
