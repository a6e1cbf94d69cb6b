// Tags, the register stack and the shared constants.
#include "fpu_emu.h"

// Constants in register form, rounded to nearest unless said otherwise;
// fld_const adjusts the ones that the rounding control must move.
#define FPU_CONST(hi, lo, exp) {lo, hi, exp}
const fpu_register CONST_1 = FPU_CONST(0x80000000, 0x00000000, 0x3FFF);
const fpu_register CONST_2 = FPU_CONST(0x80000000, 0x00000000, 0x4000);
const fpu_register CONST_HALF = FPU_CONST(0x80000000, 0x00000000, 0x3FFE);
const fpu_register CONST_L2T = FPU_CONST(0xD49A784B, 0xCD1B8AFE, 0x4000);  // log2 10, rounded down
const fpu_register CONST_L2E = FPU_CONST(0xB8AA3B29, 0x5C17F0BC, 0x3FFF);  // log2 e, rounded up
const fpu_register CONST_PI = FPU_CONST(0xC90FDAA2, 0x2168C235, 0x4000);   // rounded up
const fpu_register CONST_PI2 = FPU_CONST(0xC90FDAA2, 0x2168C235, 0x3FFF);
const fpu_register CONST_PI4 = FPU_CONST(0xC90FDAA2, 0x2168C235, 0x3FFE);
const fpu_register CONST_LG2 = FPU_CONST(0x9A209A84, 0xFBCFF799, 0x3FFD);  // log10 2, rounded up
const fpu_register CONST_LN2 = FPU_CONST(0xB17217F7, 0xD1CF79AC, 0x3FFE);  // ln 2, rounded up
const fpu_register CONST_PI2extra = FPU_CONST(0xECE675D1, 0xFC8F8CBB, 0xBFBD);  // pi/2 - CONST_PI2
const fpu_register CONST_Z = FPU_CONST(0x00000000, 0x00000000, 0x0000);
const fpu_register CONST_QNaN = FPU_CONST(0xC0000000, 0x00000000, 0xFFFF);  // the indefinite
const fpu_register CONST_INF = FPU_CONST(0x80000000, 0x00000000, 0x7FFF);

void FPU_copy_to_regi(const fpu_register* r, int tag, int i)
{
    reg_copy(r, st(i));
    FPU_settagi(i, tag);
}
void FPU_copy_to_reg0(const fpu_register* r, int tag) { FPU_copy_to_regi(r, tag, 0); }
void FPU_copy_to_reg1(const fpu_register* r, int tag) { FPU_copy_to_regi(r, tag, 1); }

int FPU_tagof(const fpu_register* r)
{
    int exp = exponent_biased(r);
    if (exp == 0)
        return (r->sig_hi | r->sig_lo) == 0 ? TAG_Zero : TAG_Special;
    if (exp == 0x7FFF)
        return TAG_Special;
    return (r->sig_hi & 0x80000000) ? TAG_Valid : TAG_Special;
}

int FPU_Special(const fpu_register* r)
{
    int exp = exponent_biased(r);
    if (exp == 0)
        return TW_Denormal;
    if (exp == 0x7FFF)
        return (r->sig_hi == 0x80000000 && r->sig_lo == 0) ? TW_Infinity : TW_NaN;
    return TW_NaN;  // an unnormal: unsupported
}

int isNaN(const fpu_register* r)
{
    return exponent_biased(r) == 0x7FFF && !(r->sig_hi == 0x80000000 && r->sig_lo == 0);
}

// A NaN the processor supports: exponent 0x7FFF with the integer bit set.
int isTrueNaN(const fpu_register* r)
{
    return exponent_biased(r) == 0x7FFF && (r->sig_hi & 0x80000000) && isNaN(r);
}

int isSignalling(const fpu_register* r) { return isTrueNaN(r) && !(r->sig_hi & 0x40000000); }

u8 FPU_to_exp16(const fpu_register* r, fpu_register* out)
{
    u8 sign = getsign(r);
    *out = *r;
    int exp = exponent_biased(r);
    if (exp == 0) {
        setexponent16(out, -0x3FFE);
        if (!(out->sig_hi & 0x80000000))
            FPU_normalize_nuo(out);
    } else {
        setexponent16(out, exp - EXP_BIAS);
    }
    if (!(out->sig_hi & 0x80000000))
        FPU_exception(EX_INTERNAL | 0x180);
    return sign;
}

int normalize_no_excep(fpu_register* r, int exp, int sign)
{
    setexponent16(r, exp);
    int tag = FPU_normalize_nuo(r);
    r->exponent = u16(exponent16(r) + EXP_BIAS);
    if (tag == TAG_Zero)
        r->exponent = 0;
    if (sign)
        setnegative(r);
    return tag;
}
