// The approximation kernels behind the transcendental instructions and
// the 96-bit fixed-point arithmetic they compute in.
//
// An Xsig is a 96-bit unsigned fraction, least significant word first;
// bit 95 weighs 1/2 unless a caller says otherwise. An xreal pairs a
// normalised Xsig (bit 95 set, or all zero) with a signed exponent and a
// sign: value = sig / 2^95 * 2^exp, the same scale as a register's
// significand with its explicit integer bit. The kernels chain a few dozen
// truncating operations on these and round once at the end, so their
// results lie within a fraction of a unit in the last place of the 64-bit
// significand.
#pragma once
#include "fpu_emu.h"

struct Xsig {
    u32 low, mid, high;
};
static_assert(sizeof(Xsig) == 12);

inline u64 xsig_top64(const Xsig& x) { return (u64(x.high) << 32) | x.mid; }
inline Xsig xsig_from64(u64 top, u32 low = 0) { return {low, u32(top), u32(top >> 32)}; }
inline bool xsig_zero(const Xsig& x) { return (x.low | x.mid | x.high) == 0; }

void shr_Xsig(Xsig* x, int n);
int norm_Xsig(Xsig* x);
int round_Xsig(Xsig* x);
void mul32_Xsig(Xsig* x, u32 m);
void mul64_Xsig(Xsig* x, u64 m);
void mul_Xsig_Xsig(Xsig* x, const Xsig* y);
void div_Xsig(const Xsig* a, const Xsig* b, Xsig* q);
void polynomial_Xsig(Xsig* acc, u64 x, const u64* terms, int n);
// x += y and x -= y modulo 2^96; each returns the carry or borrow out.
int add_Xsig_Xsig(Xsig* x, const Xsig* y);
int sub_Xsig_Xsig(Xsig* x, const Xsig* y);
void negate_Xsig(Xsig* x);

struct xreal {
    Xsig sig;
    int exp;
    u8 sign;
};

xreal xreal_of(const fpu_register* r);  // a valid or denormal register
xreal xreal_int(u32 n);
xreal xreal_mul(const xreal& a, const xreal& b);
xreal xreal_div(const xreal& a, const xreal& b);
xreal xreal_add(const xreal& a, const xreal& b);
xreal xreal_sub(const xreal& a, const xreal& b);
inline bool xreal_zero(const xreal& a) { return xsig_zero(a.sig); }
// A fraction (value f / 2^64) of x: exact when x lies in [2^-64, 1).
u64 xreal_fraction(const xreal& x);
// Rounds x into dest under control (precision forced to 64 bits); the
// tag. A zero x gives a zero with x's sign. An inexact x (an
// approximation of a value no register holds) is never taken for exact
// when its low bits happen to be zero.
int xreal_round(const xreal& x, fpu_register* dest, u32 control, bool inexact);

// Kernels on valid (normalised, in-range) arguments; results unrounded.
// sin and tan of h * pi/2, h = f or 1 - f (complement), f a 192-bit
// fraction of a quarter turn, most significant word first.
xreal sin_quarter(const u64* f, bool complement);
xreal tan_quarter(const u64* f, bool complement);
int trig_reduce(const fpu_register* x, u64* f);  // |x| / (pi/2): f its fraction; the quadrant
xreal atan_kernel(const xreal& x, const xreal& y);  // atan(y / x), x and y positive
xreal log2_xreal(const xreal& x);  // x > 0
xreal log2p1_xreal(const xreal& x);  // |x| < 1
xreal exp2m1_xreal(const xreal& x);  // |x| < 1

// Coefficient tables and constants (fractions, bit 63 = 1/2).
extern const u64 oddplterms[6], oddnegterms[6], denomterm, logterms[10], lterms[11];
extern const u64 pos_terms_l[4], neg_terms_l[4], pos_terms_h[4], neg_terms_h[4];
extern const u64 oddplterm[3], oddnegterm[2], evenplterm[2], evennegterm[2], twothirds;
extern const u32 leadterm;
extern const Xsig fixedpterm, pi_signif, hiterm, shiftterm[4];
extern const u32 two_over_pi[12];  // 2/pi as a 384-bit fraction, most significant first
extern const u64 pi_half_192[3];   // pi/2 with bit 191 as its units bit
