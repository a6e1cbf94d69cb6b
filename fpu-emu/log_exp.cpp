// The exponential and logarithm instructions: f2xm1, fyl2x and fyl2xp1.
// Operand classes, special values and condition codes; the approximations
// are in poly_log.cpp.
#include "poly.h"

namespace {

bool finite_nonzero(int cls) { return cls == TAG_Valid || cls == TW_Denormal; }

// Pops after a two-operand function unless an unmasked exception stopped
// it (a negative response).
void pop_unless_stopped(int response)
{
    if (response >= 0)
        FPU_pop();
}

void store_st1(const xreal& r, bool inexact)
{
    FPU_settagi(1, xreal_round(r, st(1), control_word(), inexact));
}

// A result that is a constant (zero or infinity): st(1) becomes it with
// the given sign and the stack pops, unless st(1) is a denormal whose
// report stops the instruction.
void const_to_st1_pop(const fpu_register* c, int tag, u8 sign, int c1)
{
    if (c1 == TW_Denormal && denormal_operand() < 0)
        return;
    FPU_copy_to_reg1(c, tag);
    setsign(st(1), sign);
    FPU_pop();
}

// st(0) is an infinity and st(1) is not a NaN: log2(+infinity) is
// +infinity and y times it an infinity of y's sign; -infinity, or y zero,
// is invalid.
void infinite_log(u8 sign0, int c1, u8 sign1)
{
    if (sign0 || c1 == TAG_Zero)
        pop_unless_stopped(arith_invalid(1));
    else
        const_to_st1_pop(&CONST_INF, TAG_Special, sign1, c1);
}

// True when the register is an exact power of two: its exponent in e.
bool power_of_two(const fpu_register* r, int* e)
{
    xreal x = xreal_of(r);
    *e = x.exp;
    return x.sig.high == 0x80000000 && x.sig.mid == 0 && x.sig.low == 0;
}

xreal xreal_signed_int(int n)
{
    xreal r = xreal_int(u32(n < 0 ? -n : n));
    r.sign = n < 0 ? SIGN_NEG : SIGN_POS;
    return r;
}

// x < 1 for a positive finite register.
bool below_one(const fpu_register* r) { return xreal_of(r).exp < 0; }

}  // namespace

void f2xm1(fpu_register* st0, int tag)
{
    clear_C1();
    int cls = FPU_class(st0, tag);
    switch (cls) {
    case TW_Denormal:
        if (denormal_operand() < 0)
            return;
        [[fallthrough]];
    case TAG_Valid: {
        xreal x = xreal_of(st0);
        if (x.exp < 0)
            FPU_settag0(xreal_round(exp2m1_xreal(x), st0, control_word(), true));
        else if (x.exp == 0 && x.sig.high == 0x80000000 && !x.sig.mid && !x.sig.low && x.sign) {
            // -1 still lies in the function's domain: 2^-1 - 1. (For +1,
            // 2^1 - 1 is the argument itself.)
            FPU_copy_to_reg0(&CONST_HALF, TAG_Valid);
            setnegative(st0);
        }
        set_precision_flag_up();
        return;
    }
    case TAG_Zero:
        return;
    case TW_Infinity:
        if (getsign(st0)) {
            FPU_copy_to_reg0(&CONST_1, TAG_Valid);
            setnegative(st0);
        }
        return;
    default:
        FPU_single_arg_error(st0, tag);
        return;
    }
}

void fyl2x(fpu_register* st0, int tag0)
{
    int c0, c1;
    if (FPU_two_operands(st0, tag0, &c0, &c1))
        return;
    fpu_register* st1 = st(1);
    u8 sign0 = getsign(st0), sign1 = getsign(st1);
    if (c1 == TW_Infinity) {
        if (c0 == TAG_Zero) {
            changesign(st1);
            FPU_pop();
            return;
        }
        if (c0 == TW_Infinity && !sign0) {
            FPU_pop();  // +infinity: y keeps its infinity and sign
            return;
        }
        if (sign0) {
            pop_unless_stopped(arith_invalid(1));
            return;
        }
        if (c0 == TW_Denormal && denormal_operand() < 0)
            return;
        int e;
        if (power_of_two(st0, &e) && e == 0) {
            pop_unless_stopped(arith_invalid(1));
            return;
        }
        if (below_one(st0))
            changesign(st1);
        FPU_pop();
        return;
    }
    // y is zero or finite from here.
    if (c0 == TW_Infinity) {
        infinite_log(sign0, c1, sign1);
        return;
    }
    if (c0 == TAG_Zero) {
        // The coprocessor reports the division by zero alone, also for a
        // denormal y.
        if (c1 == TAG_Zero) {
            pop_unless_stopped(arith_invalid(1));
            return;
        }
        pop_unless_stopped(FPU_divide_by_zero(1, sign1 ^ SIGN_NEG));
        return;
    }
    // x is finite and not zero. A negative one is invalid, and the invalid
    // operation takes precedence over a denormal operand.
    if (sign0) {
        pop_unless_stopped(arith_invalid(1));
        return;
    }
    if ((c0 == TW_Denormal || c1 == TW_Denormal) && denormal_operand() < 0)
        return;
    if (c1 == TAG_Zero) {
        if (below_one(st0))
            changesign(st1);
        FPU_pop();
        return;
    }
    int e;
    if (power_of_two(st0, &e)) {
        // Exact: y times the exponent, rounded once.
        store_st1(xreal_mul(xreal_of(st1), xreal_signed_int(e)), false);
    } else {
        store_st1(xreal_mul(log2_xreal(xreal_of(st0)), xreal_of(st1)), true);
        set_precision_flag_up();
    }
    FPU_pop();
}

void fyl2xp1(fpu_register* st0, int tag0)
{
    int c0, c1;
    if (FPU_two_operands(st0, tag0, &c0, &c1))
        return;
    fpu_register* st1 = st(1);
    u8 sign0 = getsign(st0), sign1 = getsign(st1);
    if (c0 == TW_Infinity) {
        infinite_log(sign0, c1, sign1);
        return;
    }
    if (c0 == TAG_Zero) {
        if (c1 == TW_Infinity)
            pop_unless_stopped(arith_invalid(1));
        else
            const_to_st1_pop(&CONST_Z, TAG_Zero, sign0 ^ sign1, c1);
        return;
    }
    if (!finite_nonzero(c0) || (!finite_nonzero(c1) && c1 != TAG_Zero && c1 != TW_Infinity)) {
        FPU_exception(EX_INTERNAL | 0x116);
        return;
    }
    if ((c0 == TW_Denormal || c1 == TW_Denormal) && denormal_operand() < 0)
        return;
    if (c1 == TAG_Zero || c1 == TW_Infinity) {
        if (sign0)
            changesign(st1);
        FPU_pop();
        return;
    }
    xreal x = xreal_of(st0);
    if (x.exp < 0 || !sign0) {
        // For x >= 1 as well: 1 + x is then at least 2 and its logarithm
        // is computed like any other. The logarithm is exact only when
        // 1 + x is a power of two.
        xreal w = xreal_add({{0, 0, 0x80000000}, 0, SIGN_POS}, x);
        bool exact = w.sig.high == 0x80000000 && w.sig.mid == 0 && w.sig.low == 0;
        xreal r = xreal_mul(x.exp < 0 ? log2p1_xreal(x) : log2_xreal(w), xreal_of(st1));
        store_st1(r, !exact);
        if (!exact)
            set_precision_flag_up();
    } else {
        // x <= -1: outside the function's domain, st(1) keeps its
        // magnitude with the sign inverted.
        changesign(st1);
        set_precision_flag_down();
    }
    FPU_pop();
}
