// The four basic operations in every operand arrangement: operand classes
// are sorted out here, normal operands go to the significand routines.
#include "fpu_emu.h"

namespace {

constexpr int FPU_Exception = int(0x80000000);

inline bool valid_or_denormal(int tag) { return tag == TAG_Valid || tag == TW_Denormal; }

// A result that needs no rounding: a constant (zero or infinity) with the
// given sign.
int store_signed(const fpu_register* c, u8 sign, int deststnr, int tag)
{
    fpu_register* dest = st(deststnr);
    reg_copy(c, dest);
    setsign(dest, sign);
    FPU_settagi(deststnr, tag);
    return tag;
}

// Records the tag of a result the significand routines stored; a negative
// response (an exception that stopped the store) passes through.
inline int set_result_tag(int deststnr, int tag)
{
    if (tag < 0)
        return tag;
    FPU_settagi(deststnr, tag);
    return tag;
}

// x + y for two operands in the internal form (exponents given apart).
int add_valid(const fpu_register* x, u8 sx, int ex, const fpu_register* y, u8 sy, int ey,
              fpu_register* dest, int deststnr, u32 control)
{
    int tag;
    if (sx == sy) {
        tag = FPU_u_add(x, y, dest, control, sx, ex, ey);
    } else {
        int diff = ex - ey;
        if (diff == 0) {
            u64 a = sig64(x), b = sig64(y);
            diff = a > b ? 1 : a < b ? -1 : 0;
        }
        if (diff > 0) {
            tag = FPU_u_sub(x, y, dest, control, sx, ex, ey);
        } else if (diff < 0) {
            tag = FPU_u_sub(y, x, dest, control, sy, ey, ex);
        } else {
            // Exact cancellation: +0, or -0 when rounding down.
            reg_copy(&CONST_Z, dest);
            if ((control & CW_RC) == RC_DOWN)
                setnegative(dest);
            tag = TAG_Zero;
        }
    }
    return set_result_tag(deststnr, tag);
}

inline int biased_internal(const fpu_register* r) { return exponent_biased(r) - EXP_BIAS; }

// a + b where one of them is a zero, an infinity or a denormal that met a
// zero; the signs are the effective ones.
int add_sub_specials(const fpu_register* a, int taga, u8 signa, const fpu_register* b, int tagb,
                     u8 signb, fpu_register* dest, int deststnr, u32 control)
{
    if ((taga == TW_Denormal || tagb == TW_Denormal) && denormal_operand() < 0)
        return FPU_Exception;
    if (taga == TAG_Zero && tagb == TAG_Zero) {
        u8 sign = signa == signb ? signa : ((control & CW_RC) == RC_DOWN ? SIGN_NEG : SIGN_POS);
        return store_signed(&CONST_Z, sign, deststnr, TAG_Zero);
    }
    if (taga == TAG_Zero || tagb == TAG_Zero) {
        const fpu_register* x = taga == TAG_Zero ? b : a;
        int tag = taga == TAG_Zero ? tagb : taga;
        u8 sign = taga == TAG_Zero ? signb : signa;
        if (tag == TAG_Valid || tag == TW_Denormal) {
            // The sum is x itself, but the coprocessor still rounds it to
            // the precision control (and a pseudo-denormal comes out as
            // the normal number it stands for).
            fpu_register t;
            FPU_to_exp16(x, &t);
            tag = FPU_round_to(dest, sig64(&t), 0, exponent16(&t), control, sign);
            FPU_settagi(deststnr, tag);
            return tag;
        }
        reg_copy(x, dest);
        setsign(dest, sign);
        if (tag > TAG_Empty)
            tag = TAG_Special;
        FPU_settagi(deststnr, tag);
        return tag;
    }
    if (taga == TW_Infinity) {
        if (tagb == TW_Infinity && signa != signb)
            return arith_invalid(deststnr);
        reg_copy(a, dest);
        setsign(dest, signa);
        FPU_settagi(deststnr, TAG_Special);
        return TAG_Special;
    }
    if (tagb == TW_Infinity) {
        reg_copy(b, dest);
        setsign(dest, signb);
        FPU_settagi(deststnr, TAG_Special);
        return TAG_Special;
    }
    FPU_exception(EX_INTERNAL | 0x101);
    return -1;
}

// Sorts special operands into their classes (in *taga and *tagb). For
// valid operands or valid/denormal pairs returns 1 and the internal forms
// (after the denormal check; -1 with the response in *result when that
// stops the operation), for any other pair 0.
int internal_pair(const fpu_register* a, int* taga, const fpu_register* b, int* tagb, fpu_register* x,
                  int* ex, fpu_register* y, int* ey, int* result)
{
    if (*taga == TAG_Special)
        *taga = FPU_Special(a);
    if (*tagb == TAG_Special)
        *tagb = FPU_Special(b);
    if (!valid_or_denormal(*taga) || !valid_or_denormal(*tagb))
        return 0;
    if ((*taga == TW_Denormal || *tagb == TW_Denormal) && denormal_operand() < 0) {
        *result = FPU_Exception;
        return -1;
    }
    FPU_to_exp16(a, x);
    FPU_to_exp16(b, y);
    *ex = exponent16(x);
    *ey = exponent16(y);
    return 1;
}

// The second operand of a subtraction or a division: the loaded value
// (its tag in the low bits of flags) or st(rm). Returns the destination:
// st(rm) for the forms that store there, st(0) otherwise.
inline int second_operand(int flags, long rm, const fpu_register** b, int* tagb)
{
    if (flags & LOADED) {
        *b = reinterpret_cast<const fpu_register*>(rm);
        *tagb = flags & 0x0F;
        return 0;
    }
    *b = st(int(rm));
    *tagb = FPU_gettagi(int(rm));
    return flags & DEST_RM ? int(rm) : 0;
}

}  // namespace

// Flattened: a run of additions is the case the look-ahead exists for.
[[gnu::flatten]] int FPU_add(const fpu_register* b, int tagb, int deststnr, u32 control)
{
    fpu_register* a = st(0);
    fpu_register* dest = st(deststnr);
    int taga = FPU_gettag0();
    u8 signa = getsign(a), signb = getsign(b);
    if (taga == TAG_Valid && tagb == TAG_Valid)
        return add_valid(a, signa, biased_internal(a), b, signb, biased_internal(b), dest, deststnr,
                         control);
    fpu_register x, y;
    int ex, ey, result;
    switch (internal_pair(a, &taga, b, &tagb, &x, &ex, &y, &ey, &result)) {
    case 1:
        return add_valid(&x, signa, ex, &y, signb, ey, dest, deststnr, control);
    case -1:
        return result;
    }
    if (taga == TW_NaN || tagb == TW_NaN) {
        if (deststnr == 0)
            return real_2op_NaN(b, tagb, 0, a);
        return real_2op_NaN(a, taga, deststnr, a);
    }
    return add_sub_specials(a, taga, signa, b, tagb, signb, dest, deststnr, control);
}

int FPU_sub(int flags, long rm, u32 control)
{
    fpu_register* a = st(0);
    const fpu_register* b;
    int tagb;
    int deststnr = second_operand(flags, rm, &b, &tagb);
    fpu_register* dest = st(deststnr);
    int taga = FPU_gettag0();
    u8 signa = getsign(a), signb = getsign(b);
    if (flags & REV) {
        signa ^= SIGN_NEG;
        signb ^= SIGN_NEG;
    }
    // a - b is a + (-b).
    if (taga == TAG_Valid && tagb == TAG_Valid)
        return add_valid(a, signa, biased_internal(a), b, signb ^ SIGN_NEG, biased_internal(b), dest,
                         deststnr, control);
    fpu_register x, y;
    int ex, ey, result;
    switch (internal_pair(a, &taga, b, &tagb, &x, &ex, &y, &ey, &result)) {
    case 1:
        return add_valid(&x, signa, ex, &y, signb ^ SIGN_NEG, ey, dest, deststnr, control);
    case -1:
        return result;
    }
    if (taga == TW_NaN || tagb == TW_NaN) {
        bool rev = flags & REV;
        if (flags & LOADED)
            return real_2op_NaN(b, tagb, 0, rev ? b : a);
        if (flags & DEST_RM)
            return real_2op_NaN(a, taga, deststnr, rev ? a : b);
        return real_2op_NaN(b, tagb, 0, rev ? a : b);
    }
    return add_sub_specials(a, taga, signa, b, tagb, signb ^ SIGN_NEG, dest, deststnr, control);
}

int FPU_mul(const fpu_register* b, int tagb, int deststnr, u32 control)
{
    fpu_register* a = st(deststnr);
    fpu_register* dest = a;
    int taga = FPU_gettagi(deststnr);
    u8 sign = getsign(a) ^ getsign(b);
    if (taga == TAG_Valid && tagb == TAG_Valid)
        return set_result_tag(deststnr,
                              FPU_u_mul(a, b, dest, control, sign, biased_internal(a) + biased_internal(b)));
    fpu_register x, y;
    int ex, ey, result;
    switch (internal_pair(a, &taga, b, &tagb, &x, &ex, &y, &ey, &result)) {
    case 1:
        return set_result_tag(deststnr, FPU_u_mul(&x, &y, dest, control, sign, ex + ey));
    case -1:
        return result;
    }
    if ((taga == TAG_Zero && (valid_or_denormal(tagb) || tagb == TAG_Zero)) ||
        (tagb == TAG_Zero && valid_or_denormal(taga))) {
        if ((taga == TW_Denormal || tagb == TW_Denormal) && denormal_operand() < 0)
            return FPU_Exception;
        return store_signed(&CONST_Z, sign, deststnr, TAG_Zero);
    }
    if (taga == TW_NaN || tagb == TW_NaN)
        return real_2op_NaN(b, tagb, deststnr, st(0));
    if ((taga == TW_Infinity && tagb == TAG_Zero) || (tagb == TW_Infinity && taga == TAG_Zero))
        return arith_invalid(deststnr);
    if (taga == TW_Infinity || tagb == TW_Infinity) {
        if ((taga == TW_Denormal || tagb == TW_Denormal) && denormal_operand() < 0)
            return FPU_Exception;
        return store_signed(&CONST_INF, sign, deststnr, TAG_Special);
    }
    FPU_exception(EX_INTERNAL | 0x102);
    return -1;
}

int FPU_div(int flags, long rm, u32 control)
{
    const fpu_register* other;
    int tag_other;
    int deststnr = second_operand(flags, rm, &other, &tag_other);
    const fpu_register* st0 = st(0);
    int tag0 = FPU_gettag0();
    const fpu_register *a, *b;
    int taga, tagb;
    if (flags & REV) {
        a = other, taga = tag_other, b = st0, tagb = tag0;
    } else {
        a = st0, taga = tag0, b = other, tagb = tag_other;
    }
    fpu_register* dest = st(deststnr);
    u8 sign = getsign(a) ^ getsign(b);
    fpu_register x, y;
    if (taga == TAG_Valid && tagb == TAG_Valid) {
        x = *a;
        y = *b;
        setexponent16(&x, biased_internal(a));
        setexponent16(&y, biased_internal(b));
        return set_result_tag(deststnr, FPU_u_div(&x, &y, dest, control, sign));
    }
    int ex, ey, result;
    switch (internal_pair(a, &taga, b, &tagb, &x, &ex, &y, &ey, &result)) {
    case 1:
        return set_result_tag(deststnr, FPU_u_div(&x, &y, dest, control, sign));
    case -1:
        return result;
    }
    bool a_finite = valid_or_denormal(taga) || taga == TAG_Zero;
    bool b_finite = valid_or_denormal(tagb) || tagb == TAG_Zero;
    if (a_finite && b_finite) {
        if (tagb == TAG_Zero) {
            if (taga == TAG_Zero)
                return arith_invalid(deststnr);
            return FPU_divide_by_zero(deststnr, sign);
        }
        if (tagb == TW_Denormal && denormal_operand() < 0)
            return FPU_Exception;
        return store_signed(&CONST_Z, sign, deststnr, TAG_Zero);
    }
    if (taga == TW_NaN || tagb == TW_NaN) {
        if (flags & LOADED)
            return real_2op_NaN(other, tag_other, 0, st0);
        const fpu_register* def = (flags & REV) ? st0 : st(int(rm));
        if (flags & DEST_RM)
            return real_2op_NaN(st0, tag0, deststnr, def);
        return real_2op_NaN(st(int(rm)), tag_other, 0, def);
    }
    if (taga == TW_Infinity) {
        if (tagb == TW_Infinity)
            return arith_invalid(deststnr);
        if (tagb == TW_Denormal && denormal_operand() < 0)
            return FPU_Exception;
        return store_signed(&CONST_INF, sign, deststnr, TAG_Special);
    }
    if (tagb == TW_Infinity) {
        if (taga == TW_Denormal && denormal_operand() < 0)
            return FPU_Exception;
        return store_signed(&CONST_Z, sign, deststnr, TAG_Zero);
    }
    FPU_exception(EX_INTERNAL | 0x102);
    return -1;
}

// Register forms: each clears C1 first; the popping forms pop only after
// a result was stored.
#define RM (fpu().rm_field)
void fadd__() { clear_C1(); FPU_add(st(RM), FPU_gettagi(RM), 0, control_word()); }
void fmul__() { clear_C1(); FPU_mul(st(RM), FPU_gettagi(RM), 0, control_word()); }
void fsub__() { clear_C1(); FPU_sub(0, RM, control_word()); }
void fsubr_() { clear_C1(); FPU_sub(REV, RM, control_word()); }
void fdiv__() { clear_C1(); FPU_div(0, RM, control_word()); }
void fdivr_() { clear_C1(); FPU_div(REV, RM, control_word()); }
void fadd_i() { clear_C1(); FPU_add(st(RM), FPU_gettagi(RM), RM, control_word()); }
void fmul_i() { clear_C1(); FPU_mul(st(0), FPU_gettag0(), RM, control_word()); }
void fsubri() { clear_C1(); FPU_sub(DEST_RM, RM, control_word()); }
void fsub_i() { clear_C1(); FPU_sub(REV | DEST_RM, RM, control_word()); }
void fdivri() { clear_C1(); FPU_div(DEST_RM, RM, control_word()); }
void fdiv_i() { clear_C1(); FPU_div(REV | DEST_RM, RM, control_word()); }
void faddp_() { clear_C1(); if (FPU_add(st(RM), FPU_gettagi(RM), RM, control_word()) >= 0) FPU_pop(); }
void fmulp_() { clear_C1(); if (FPU_mul(st(0), FPU_gettag0(), RM, control_word()) >= 0) FPU_pop(); }
void fsubrp() { clear_C1(); if (FPU_sub(DEST_RM, RM, control_word()) >= 0) FPU_pop(); }
void fsubp_() { clear_C1(); if (FPU_sub(REV | DEST_RM, RM, control_word()) >= 0) FPU_pop(); }
void fdivrp() { clear_C1(); if (FPU_div(DEST_RM, RM, control_word()) >= 0) FPU_pop(); }
void fdivp_() { clear_C1(); if (FPU_div(REV | DEST_RM, RM, control_word()) >= 0) FPU_pop(); }
#undef RM
