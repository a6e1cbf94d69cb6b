// The D9 F0-FF group: dispatch, its error helpers, and the instructions
// whose results are exact: remainders, scaling, exponent extraction,
// square root, rounding to an integer and the stack-pointer steps.
#include "fpu_emu.h"

namespace {

using FUNC_ST0 = void (*)(fpu_register*, int);

// A 128-bit magnitude for the exact integer work here.
struct u128w {
    u64 hi, lo;
};

bool ge128(u128w a, u128w b) { return a.hi > b.hi || (a.hi == b.hi && a.lo >= b.lo); }
u128w sub128(u128w a, u128w b) { return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo}; }

// floor(sqrt(n)) and n minus its square.
u64 isqrt128(u128w n, u128w* rem)
{
    u128w r = {0, 0};
    u64 root = 0;
    for (int i = 0; i < 64; i++) {
        r = {(r.hi << 2) | (r.lo >> 62), (r.lo << 2) | (n.hi >> 62)};
        n = {(n.hi << 2) | (n.lo >> 62), n.lo << 2};
        u128w trial = {root >> 62, (root << 2) | 1};
        root <<= 1;
        if (ge128(r, trial)) {
            r = sub128(r, trial);
            root |= 1;
        }
    }
    *rem = r;
    return root;
}

// A signed 32-bit integer into st(i).
void convert_l2reg(s32 value, int i)
{
    fpu_register r;
    u8 sign = value < 0 ? SIGN_NEG : SIGN_POS;
    u32 magnitude = value < 0 ? 0 - u32(value) : u32(value);
    if (magnitude == 0) {
        FPU_copy_to_regi(&CONST_Z, TAG_Zero, i);
        return;
    }
    r.sig_hi = magnitude;
    r.sig_lo = 0;
    normalize_no_excep(&r, 31, sign);
    FPU_copy_to_regi(&r, TAG_Valid, i);
}

void fdecstp(fpu_register*, int)
{
    clear_C1();
    fpu().top--;
}

void fincstp(fpu_register*, int)
{
    clear_C1();
    fpu().top++;
}

void fsqrt_(fpu_register* st0, int tag)
{
    clear_C1();
    int cls = FPU_class(st0, tag);
    if (cls == TAG_Zero)
        return;
    if (cls == TW_Infinity) {
        if (getsign(st0))
            arith_invalid(0);
        return;
    }
    if (cls != TAG_Valid && cls != TW_Denormal) {
        FPU_single_arg_error(st0, tag);
        return;
    }
    // A negative operand is invalid before it is a denormal.
    if (getsign(st0)) {
        arith_invalid(0);
        return;
    }
    if (cls == TW_Denormal && denormal_operand() < 0)
        return;
    fpu_register x;
    FPU_to_exp16(st0, &x);
    int e = exponent16(&x);
    u64 sig = sig64(&x);
    // The root of sig * 2^63 (even e) or sig * 2^64 (odd e) has 64 bits.
    u128w n = (e & 1) ? u128w{sig, 0} : u128w{sig >> 1, sig << 63};
    u128w rem;
    u64 root = isqrt128(n, &rem);
    // What lies below the root: above a half exactly when rem > root.
    u32 ext = 0;
    if (rem.hi || rem.lo)
        ext = (rem.hi || rem.lo > root) ? 0x80000001u : 1u;
    int tag_out = FPU_round_to(st0, root, ext, e >> 1, control_word(), SIGN_POS);
    FPU_settag0(tag_out);
}

void frndint_(fpu_register* st0, int tag)
{
    clear_C1();
    int cls = FPU_class(st0, tag);
    if (cls == TAG_Zero || cls == TW_Infinity)
        return;
    if (cls != TAG_Valid && cls != TW_Denormal) {
        FPU_single_arg_error(st0, tag);
        return;
    }
    if (cls == TW_Denormal && denormal_operand() < 0)
        return;
    if (exponent_biased(st0) > 0x403E)
        return;
    u8 sign = getsign(st0);
    int lost = FPU_round_to_int(st0, tag);
    if (lost)
        set_precision_flag(lost);
    FPU_settag0(normalize_no_excep(st0, 63, sign));
}

void fxtract(fpu_register* st0, int tag)
{
    int cls = FPU_class(st0, tag);
    u8 sign = getsign(st0);
    fpu_register* below;
    if (cls != TAG_Empty && FPU_stackoverflow(&below)) {
        // Masked, both results are the indefinite NaN.
        if (is_masked(CW_Invalid))
            FPU_copy_to_reg0(&CONST_QNaN, TAG_Special);
        FPU_stack_overflow();
        return;
    }
    if (cls == TW_NaN) {
        clear_C1();
        if (real_1op_NaN(st0) < 0)
            return;
        fpu_register copy = *st0;
        FPU_push();
        FPU_copy_to_reg0(&copy, TAG_Special);
        return;
    }
    if (cls == TAG_Empty) {
        FPU_stack_underflow_two();
        return;
    }
    clear_C1();
    switch (cls) {
    case TAG_Valid:
    case TW_Denormal: {
        if (cls == TW_Denormal && denormal_operand() < 0)
            return;
        fpu_register x;
        FPU_to_exp16(st0, &x);
        int e = exponent16(&x);
        convert_l2reg(e, 0);
        FPU_push();
        x.exponent = u16(EXP_BIAS | (sign ? 0x8000 : 0));
        FPU_copy_to_reg0(&x, TAG_Valid);
        return;
    }
    case TAG_Zero:
        if (FPU_divide_by_zero(0, SIGN_NEG) < 0)
            return;
        FPU_push();
        FPU_copy_to_reg0(&CONST_Z, TAG_Zero);
        setsign(st(0), sign);
        return;
    case TW_Infinity: {
        fpu_register inf = CONST_INF;
        FPU_copy_to_reg0(&inf, TAG_Special);
        FPU_push();
        setsign(&inf, sign);
        FPU_copy_to_reg0(&inf, TAG_Special);
        return;
    }
    default:
        FPU_exception(EX_INTERNAL | 0x119);
        return;
    }
}

// A remainder that is st(0) itself is written back in the register's
// normal form: a pseudo-denormal becomes the normal number it stands for.
void keep_as_remainder(fpu_register* st0)
{
    if (exponent_biased(st0) != 0 || sig64(st0) == 0)
        return;
    if (st0->sig_hi & 0x80000000) {
        st0->exponent |= 1;
        FPU_settag0(TAG_Valid);
    } else if (!is_masked(CW_Underflow)) {
        // A tiny remainder with underflow unmasked: the scaled response.
        fpu_register x;
        u8 sign = FPU_to_exp16(st0, &x);
        *st0 = x;
        FPU_settag0(arith_underflow(st0));
        setsign(st0, sign);
    }
}

// x rem y with the quotient rounded toward zero (fprem) or to nearest
// (fprem1); large exponent differences give a partial remainder.
void do_fprem(fpu_register* st0, int tag0, bool nearest)
{
    fpu_register* st1 = st(1);
    int tag1 = FPU_gettagi(1);
    int c0 = FPU_class(st0, tag0), c1 = FPU_class(st1, tag1);
    // Whatever happens, C1 and C2 do not keep their old values.
    status_word() &= ~(SW_C1 | SW_C2);
    if (tag0 == TAG_Empty || tag1 == TAG_Empty) {
        FPU_stack_underflow();
        return;
    }
    if (c0 == TW_NaN || c1 == TW_NaN) {
        real_2op_NaN(st1, tag1, 0, st1);
        return;
    }
    bool v0 = c0 == TAG_Valid || c0 == TW_Denormal, v1 = c1 == TAG_Valid || c1 == TW_Denormal;
    if (c0 == TAG_Zero) {
        if (c1 == TAG_Zero) {
            arith_invalid(0);
            return;
        }
        if (c1 == TW_Denormal && denormal_operand() < 0)
            return;
        setcc(0);
        return;
    }
    if (c0 == TW_Infinity) {
        arith_invalid(0);
        return;
    }
    // st(0) is valid or denormal here.
    if (c1 == TAG_Zero) {
        arith_invalid(0);
        return;
    }
    if ((c0 == TW_Denormal || c1 == TW_Denormal) && denormal_operand() < 0)
        return;
    if (c1 == TW_Infinity) {
        setcc(0);
        keep_as_remainder(st0);
        return;
    }
    if (!v0 || !v1) {
        FPU_exception(EX_INTERNAL | 0x118);
        return;
    }

    fpu_register a, b;
    u8 sign = FPU_to_exp16(st0, &a);
    FPU_to_exp16(st1, &b);
    int ea = exponent16(&a), eb = exponent16(&b), d = ea - eb;
    u64 sa = sig64(&a), sb = sig64(&b);
    if (d < -1 || (d == -1 && !nearest)) {
        setcc(0);
        keep_as_remainder(st0);
        return;
    }
    u64 r, q = 0;
    int er;  // the exponent of r's bit 63
    u32 cc;
    if (d < 64) {
        if (d == -1) {
            // |x| < |y| <= 2|x|... or less: rounds to 0 or 1.
            r = sa;
            er = ea;
            if (sa > sb) {
                r = sb + (sb - sa);  // 2y - x, exact below 2^64
                er = ea;
                q = 1;
                sign ^= SIGN_NEG;
            }
        } else {
            r = sa;
            for (int i = 0; i <= d; i++) {
                bool carry = false;
                if (i) {
                    carry = r >> 63;
                    r <<= 1;
                }
                q <<= 1;
                if (carry || r >= sb) {
                    r -= sb;
                    q |= 1;
                }
            }
            er = eb;
            if (nearest && r) {
                bool over = r >> 63;  // 2r > y certainly
                u64 twice = r << 1;
                if (over || twice > sb || (twice == sb && (q & 1))) {
                    r = sb - r;
                    q++;
                    sign ^= SIGN_NEG;
                }
            }
        }
        cc = ((q & 4) ? SW_C0 : 0) | ((q & 2) ? SW_C3 : 0) | ((q & 1) ? SW_C1 : 0);
    } else {
        int n = (d & 31) + 32;
        r = sa;
        for (int i = 0; i <= n; i++) {
            bool carry = false;
            if (i) {
                carry = r >> 63;
                r <<= 1;
            }
            if (carry || r >= sb)
                r -= sb;
        }
        er = eb + d - n;
        cc = SW_C2;
    }
    if (r == 0) {
        FPU_copy_to_reg0(&CONST_Z, TAG_Zero);
        setsign(st0, sign);
        setcc(cc);
        return;
    }
    int shift = __builtin_clzll(r);
    r <<= shift;
    er -= shift;
    setcc(cc);
    int tag;
    if (er <= EXP_UNDER) {
        if (!is_masked(CW_Underflow)) {
            set_sig64(st0, r);
            setexponent16(st0, er);
            tag = arith_underflow(st0);
            setsign(st0, sign);
        } else {
            tag = FPU_round_to(st0, r, 0, er, control_word() | CW_PC, sign);
        }
    } else {
        set_sig64(st0, r);
        st0->exponent = u16((er + EXP_BIAS) | (sign ? 0x8000 : 0));
        tag = TAG_Valid;
    }
    FPU_settag0(tag);
}

void fprem(fpu_register* st0, int tag) { do_fprem(st0, tag, false); }
void fprem1(fpu_register* st0, int tag) { do_fprem(st0, tag, true); }

void fscale(fpu_register* st0, int tag0)
{
    clear_C1();
    fpu_register* st1 = st(1);
    int tag1 = FPU_gettagi(1);
    if (tag0 == TAG_Empty || tag1 == TAG_Empty) {
        FPU_stack_underflow();
        return;
    }
    int c0 = FPU_class(st0, tag0), c1 = FPU_class(st1, tag1);
    if (c0 == TW_NaN || c1 == TW_NaN) {
        real_2op_NaN(st1, tag1, 0, st0);
        return;
    }
    bool v0 = c0 == TAG_Valid || c0 == TW_Denormal;
    if (c1 == TW_Infinity) {
        if (v0) {
            if (c0 == TW_Denormal && denormal_operand() < 0)
                return;
            u8 sign = getsign(st0);
            if (getsign(st1))
                FPU_copy_to_reg0(&CONST_Z, TAG_Zero);
            else
                FPU_copy_to_reg0(&CONST_INF, TAG_Special);
            setsign(st0, sign);
        } else if (c0 == TAG_Zero) {
            if (!getsign(st1))
                arith_invalid(0);
        } else if (c0 == TW_Infinity) {
            if (getsign(st1))
                arith_invalid(0);
        }
        return;
    }
    // st(1) is finite: a zero or denormal one scales by 0, which still
    // rounds a denormal st(0) (and reports it tiny when underflow is
    // unmasked).
    if ((c0 == TW_Denormal || c1 == TW_Denormal) && denormal_operand() < 0)
        return;
    if (c0 == TAG_Zero || c0 == TW_Infinity)
        return;
    fpu_register x;
    u8 sign = FPU_to_exp16(st0, &x);
    int e1 = exponent_biased(st1) - EXP_BIAS;
    s32 scale = 0;
    if (c1 == TAG_Valid && e1 <= 30) {
        u64 t = sig64(st1);
        t = e1 < 0 ? 0 : t >> (63 - e1);
        scale = getsign(st1) ? -s32(t) : s32(t);
    }
    // A result beyond the 16-bit exponent field, even once an unmasked
    // response has moved it by 0x6000 (a scale of 2^31 or more certainly
    // is), overflows or underflows outright, masked or not: the
    // rounding direction picks between the two neighbours of the true
    // result, zero or the smallest denormal, the largest finite value or
    // infinity; unmasked, infinity or zero.
    s32 sum = exponent16(&x) + (scale > 0x20000 ? 0x20000 : scale < -0x20000 ? -0x20000 : scale);
    if ((c1 == TAG_Valid && e1 > 30) || sum > 0xC000 || sum < -0x9FFF) {
        u32 rc = control_word() & CW_RC;
        bool away = rc == RC_RND || (rc == RC_UP && !sign) || (rc == RC_DOWN && sign);
        fpu_register r;
        int tag;
        if (getsign(st1)) {  // the scale's sign says which way
            FPU_exception(EX_Underflow);
            away = is_masked(CW_Underflow) && ((rc == RC_UP && !sign) || (rc == RC_DOWN && sign));
            r = CONST_Z;
            tag = TAG_Zero;
            if (away) {
                r.sig_lo = 1;
                tag = TAG_Special;
            }
        } else {
            FPU_exception(EX_Overflow);
            away = away || !is_masked(CW_Overflow);
            r = CONST_INF;
            tag = TAG_Special;
            if (!away) {
                set_sig64(&r, ~0ull);
                r.exponent = 0x7FFE;
                tag = TAG_Valid;
            }
        }
        if (away)
            set_precision_flag_up();
        else
            set_precision_flag_down();
        FPU_copy_to_reg0(&r, tag);
        setsign(st0, sign);
        return;
    }
    FPU_settag0(FPU_round_to(st0, sig64(&x), 0, sum, control_word() | CW_PC, sign));
}

const FUNC_ST0 trig_table_a[8] = {f2xm1, fyl2x, fptan, fpatan, fxtract, fprem1, fdecstp, fincstp};
const FUNC_ST0 trig_table_b[8] = {fprem, fyl2xp1, fsqrt_, fsincos, frndint_, fscale, fsin, fcos};

}  // namespace

void FPU_single_arg_error(fpu_register* st0, int tag)
{
    if (tag == TAG_Empty)
        FPU_stack_underflow();
    else if (tag == TAG_Special && FPU_Special(st0) == TW_NaN)
        real_1op_NaN(st0);
    else
        FPU_exception(EX_INTERNAL | 0x112);
}

void FPU_triga() { trig_table_a[fpu().rm_field](st(0), FPU_gettag0()); }
void FPU_trigb() { trig_table_b[fpu().rm_field](st(0), FPU_gettag0()); }
