// The arctangent kernel: atan(y / x) for positive x and y, in the first
// quadrant. The ratio is brought to r <= tan(pi/8) by inverting it (pi/2
// minus the result) and by r' = (1 - r) / (1 + r) (pi/4 minus the result),
// then atan r' = r' - (r'^3 / 2) * num / den with
// num = 2/3 + s P+(s^2) - P-(s^2), s = 4 r'^2, den = 1 + denomterm * r'^2.
#include "poly.h"

const u64 oddplterms[6] = {0x0DB55A71875C9AC2ull, 0x0029FCE2D67880B0ull, 0x0000DFD3908B4596ull,
                           0x00000550FD61DAB4ull, 0x0000001C9422B3F9ull, 0x000000003E3301E1ull};
const u64 oddnegterms[6] = {0x0000000000000000ull, 0x015328437F756467ull, 0x0005DDA27B73DEC6ull,
                            0x0000226BF2BFB91Aull, 0x000000CCC439C5F7ull, 0x0000000355438407ull};
const u64 denomterm = 0xEBD9B842C5C53A0Eull;
const Xsig fixedpterm = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
const Xsig pi_signif = {0xC4C6628B, 0x2168C234, 0xC90FDAA2};

namespace {

constexpr xreal ONE = {{0, 0, 0x80000000}, 0, SIGN_POS};

bool less(const xreal& a, const xreal& b)
{
    if (a.exp != b.exp)
        return a.exp < b.exp;
    if (xsig_top64(a.sig) != xsig_top64(b.sig))
        return xsig_top64(a.sig) < xsig_top64(b.sig);
    return a.sig.low < b.sig.low;
}

}  // namespace

xreal atan_kernel(const xreal& x, const xreal& y)
{
    bool invert = less(x, y);
    xreal r = invert ? xreal_div(x, y) : xreal_div(y, x);
    // Above tan(pi/8) = 0.41421...
    bool transform = r.exp >= -1 || (r.exp == -2 && r.sig.high > 0xD413CCD0);
    if (transform)
        r = xreal_div(xreal_sub(ONE, r), xreal_add(ONE, r));
    xreal a = r;
    if (!xreal_zero(r)) {
        xreal r2 = xreal_mul(r, r);
        xreal s = r2;
        s.exp += 2;
        u64 sf = xreal_fraction(s), f = xreal_fraction(xreal_mul(s, s));
        Xsig plus = {0, 0, 0}, minus = {0, 0, 0};
        polynomial_Xsig(&plus, f, oddplterms, 5);
        polynomial_Xsig(&minus, f, oddnegterms, 5);
        mul64_Xsig(&plus, sf);
        Xsig num = fixedpterm;
        add_Xsig_Xsig(&num, &plus);
        sub_Xsig_Xsig(&num, &minus);
        int adjust = norm_Xsig(&num);
        xreal numx = {num, adjust - 1, SIGN_POS};
        Xsig d = xsig_from64(denomterm);
        xreal dterm = {d, -1, SIGN_POS};
        xreal den = xreal_add(ONE, xreal_mul(dterm, r2));
        xreal c = xreal_mul(xreal_mul(r2, r), xreal_div(numx, den));
        c.exp -= 1;
        a = xreal_sub(r, c);
    }
    xreal quarter = {pi_signif, -1, SIGN_POS};  // pi/4
    if (transform)
        a = xreal_sub(quarter, a);
    if (invert) {
        xreal half = quarter;
        half.exp += 1;
        a = xreal_sub(half, a);
    }
    return a;
}
