// The trigonometric instructions: fsin, fcos, fsincos, fptan and fpatan.
// Operand classes, special values and condition codes; the approximations
// are in poly_trig.cpp and poly_atan.cpp.
#include "poly.h"

namespace {

int unbiased(const fpu_register* r) { return exponent_biased(r) - EXP_BIAS; }

// A denormal result of a function whose value equals its tiny argument:
// rounded unchanged in magnitude, which raises underflow and precision.
void round_tiny(fpu_register* st0)
{
    xreal x = xreal_of(st0);
    Xsig s = x.sig;
    FPU_settag0(FPU_round_to(st0, xsig_top64(s), 1, x.exp, control_word() | CW_PC, x.sign));
}

// The pushing instructions on a NaN class operand: st(1) and the pushed
// st(0) both get the (quiet) NaN, or the indefinite for an unsupported
// encoding.
void single_arg_2_error(fpu_register* st0, int tag)
{
    if (tag != TAG_Special || FPU_Special(st0) != TW_NaN) {
        FPU_exception(EX_INTERNAL | 0x112);
        return;
    }
    if (!isTrueNaN(st0)) {
        FPU_exception(EX_Invalid);
        if (!is_masked(CW_Invalid))
            return;
        FPU_copy_to_reg0(&CONST_QNaN, TAG_Special);
        FPU_push();
        FPU_copy_to_reg0(&CONST_QNaN, TAG_Special);
        return;
    }
    if (isSignalling(st0)) {
        FPU_exception(EX_Invalid);
        if (!is_masked(CW_Invalid))
            return;
        st0->sig_hi |= 0x40000000;
    }
    fpu_register copy = *st0;
    FPU_push();
    FPU_copy_to_reg0(&copy, TAG_Special);
}

// The sine of a quadrant q and a fraction f of the next quarter turn.
xreal sine_of(int q, const u64* f)
{
    xreal r = sin_quarter(f, q & 1);
    if (q & 2)
        r.sign ^= SIGN_NEG;
    return r;
}

// Stores a function's result in st(i) and reports the loss of precision.
void store_result(const xreal& r, int i)
{
    FPU_settagi(i, xreal_round(r, st(i), control_word(), true));
}

// Arguments of 2^63 and more are left for the program to reduce: C2.
bool out_of_range(const fpu_register* st0)
{
    if (unbiased(st0) < 63)
        return false;
    status_word() |= SW_C2;
    return true;
}

// 0 when st(0) holds the sine, 1 when nothing was stored.
int do_fsin(fpu_register* st0, int tag)
{
    int cls = FPU_class(st0, tag);
    if (cls == TAG_Valid) {
        if (out_of_range(st0))
            return 1;
        int e = unbiased(st0);
        status_word() &= ~SW_C2;
        if (e > -40) {
            u64 f[3];
            int q = trig_reduce(st0, f);
            xreal r = sine_of(q, f);
            r.sign ^= getsign(st0);
            store_result(r, 0);
        }
        set_precision_flag_up();
        return 0;
    }
    if (cls == TAG_Zero) {
        setcc(0);
        return 0;
    }
    if (cls == TW_Denormal) {
        status_word() &= ~SW_C2;
        if (denormal_operand() < 0)
            return 1;
        round_tiny(st0);
        return 0;
    }
    if (cls == TW_Infinity) {
        arith_invalid(0);
        return 1;
    }
    FPU_single_arg_error(st0, tag);
    return 1;
}

int f_cos(fpu_register* st0, int tag)
{
    int cls = FPU_class(st0, tag);
    if (cls == TAG_Valid) {
        if (out_of_range(st0))
            return 1;
        int e = unbiased(st0);
        if (e > -40) {
            status_word() &= ~SW_C2;
            u64 f[3];
            int q = trig_reduce(st0, f);
            // cos x = sin(x + pi/2): the next quadrant.
            store_result(sine_of(q + 1, f), 0);
            set_precision_flag_down();
            return 0;
        }
    } else if (cls == TW_Denormal) {
        if (denormal_operand() < 0)
            return 1;
    } else if (cls == TAG_Zero) {
        setcc(0);
        FPU_copy_to_reg0(&CONST_1, TAG_Valid);
        return 0;
    } else if (cls == TW_Infinity) {
        arith_invalid(0);
        return 1;
    } else {
        FPU_single_arg_error(st0, tag);
        return 1;
    }
    // So small that the cosine rounds to 1.
    setcc(0);
    FPU_copy_to_reg0(&CONST_1, TAG_Valid);
    set_precision_flag_down();
    return 0;
}

// The empty and infinite operands of the pushing instructions; true when
// the instruction is done.
bool push_special(fpu_register* st0, int tag)
{
    if (tag == TAG_Empty) {
        FPU_stack_underflow_two();
        return true;
    }
    fpu_register* below;
    if (FPU_stackoverflow(&below)) {
        FPU_stack_overflow();
        return true;
    }
    int cls = FPU_class(st0, tag);
    if (cls == TW_NaN) {
        single_arg_2_error(st0, tag);
        return true;
    }
    if (cls == TW_Infinity) {
        if (arith_invalid(0) >= 0) {
            FPU_push();
            arith_invalid(0);
        }
        return true;
    }
    return false;
}

// pi times num / den with a sign, rounded into st(i).
void store_pi_part(int num, int den_log2, u8 sign, int i)
{
    xreal pi = {pi_signif, 1, SIGN_POS};
    xreal r = xreal_mul(pi, xreal_int(u32(num)));
    r.exp -= den_log2;
    r.sign = sign;
    store_result(r, i);
}

}  // namespace

bool FPU_two_operands(fpu_register* st0, int tag0, int* class0, int* class1)
{
    clear_C1();
    fpu_register* st1 = st(1);
    int tag1 = FPU_gettagi(1);
    if (tag0 == TAG_Empty || tag1 == TAG_Empty) {
        FPU_stack_underflow_pop(1);
        return true;
    }
    *class0 = FPU_class(st0, tag0);
    *class1 = FPU_class(st1, tag1);
    if (*class0 == TW_NaN || *class1 == TW_NaN) {
        // The NaN goes to st(1); the pop follows unless the exception
        // is unmasked.
        if (real_2op_NaN(st0, tag0, 1, st0) >= 0)
            FPU_pop();
        return true;
    }
    return false;
}

void fsin(fpu_register* st0, int tag) { do_fsin(st0, tag); }

void fcos(fpu_register* st0, int tag) { f_cos(st0, tag); }

void fsincos(fpu_register* st0, int tag)
{
    if (push_special(st0, tag))
        return;
    fpu_register copy = *st0;
    if (do_fsin(st0, tag) == 0) {
        FPU_push();
        FPU_copy_to_reg0(&copy, tag);
        f_cos(st(0), tag);
    } else {
        FPU_copy_to_reg0(&copy, tag);
    }
}

void fptan(fpu_register* st0, int tag)
{
    if (push_special(st0, tag))
        return;
    int cls = FPU_class(st0, tag);
    if (cls == TAG_Zero) {
        setcc(0);
    } else if (cls == TAG_Valid || cls == TW_Denormal) {
        if (cls == TW_Denormal) {
            if (denormal_operand() < 0)
                return;
            status_word() &= ~SW_C2;
            round_tiny(st0);
        } else {
            if (out_of_range(st0))
                return;
            int e = unbiased(st0);
            status_word() &= ~SW_C2;
            if (e > -40) {
                u64 f[3];
                int q = trig_reduce(st0, f);
                xreal r = tan_quarter(f, q & 1);
                r.sign = ((q & 1) ? SIGN_NEG : SIGN_POS) ^ getsign(st0);
                store_result(r, 0);
            }
            set_precision_flag_up();
        }
    } else {
        single_arg_2_error(st0, tag);
        return;
    }
    FPU_push();
    FPU_copy_to_reg0(&CONST_1, TAG_Valid);
}

void fpatan(fpu_register* st0, int tag0)
{
    int c0, c1;
    if (FPU_two_operands(st0, tag0, &c0, &c1))
        return;
    fpu_register* st1 = st(1);
    if ((c0 == TW_Denormal || c1 == TW_Denormal) && denormal_operand() < 0)
        return;
    bool f0 = c0 == TAG_Valid || c0 == TW_Denormal, f1 = c1 == TAG_Valid || c1 == TW_Denormal;
    u8 sign0 = getsign(st0), sign1 = getsign(st1);
    if (f0 && f1) {
        xreal x = xreal_of(st0), y = xreal_of(st1);
        x.sign = y.sign = SIGN_POS;
        xreal r = atan_kernel(x, y);
        if (sign0) {
            xreal pi = {pi_signif, 1, SIGN_POS};
            r = xreal_sub(pi, r);
        }
        r.sign = sign1;
        store_result(r, 1);
    } else if (c0 == TW_Infinity && c1 == TW_Infinity) {
        store_pi_part(sign0 ? 3 : 1, 2, sign1, 1);
    } else if (c0 == TW_Infinity) {
        if (!sign0) {
            FPU_copy_to_reg1(&CONST_Z, TAG_Zero);
            setsign(st1, sign1);
            FPU_pop();
            return;
        }
        store_pi_part(1, 0, sign1, 1);
    } else if (c1 == TW_Infinity) {
        store_pi_part(1, 1, sign1, 1);
    } else if (c1 == TAG_Zero) {
        if (!sign0) {
            FPU_pop();
            return;
        }
        store_pi_part(1, 0, sign1, 1);
    } else if (c0 == TAG_Zero) {
        store_pi_part(1, 1, sign1, 1);
    } else {
        FPU_exception(EX_INTERNAL | 0x125);
        return;
    }
    set_precision_flag_up();
    FPU_pop();
}
