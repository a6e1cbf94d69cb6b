// Comparisons that set the condition codes: ordered and unordered, with
// and without pops, and against a loaded memory operand.
#include "fpu_emu.h"

namespace {

constexpr int COMP_A_gt_B = 1;
constexpr int COMP_A_eq_B = 2;
constexpr int COMP_A_lt_B = 3;
constexpr int COMP_No_Comp = 4;
constexpr int COMP_Denormal = 0x20;
constexpr int COMP_NaN = 0x40;
constexpr int COMP_SNaN = 0x80;

inline bool valid_like(int tag) { return tag == TAG_Valid || tag == TW_Denormal; }

int compare(const fpu_register* b, int tagb)
{
    const fpu_register* a = st(0);
    int taga = FPU_gettag0();
    u8 signa = getsign(a), signb = getsign(b);
    if (taga == TAG_Special)
        taga = FPU_Special(a);
    if (tagb == TAG_Special)
        tagb = FPU_Special(b);
    int denorm = (taga == TW_Denormal || tagb == TW_Denormal) ? COMP_Denormal : 0;

    if (!valid_like(taga) || !valid_like(tagb)) {
        if (taga == TAG_Zero) {
            if (tagb == TAG_Zero)
                return COMP_A_eq_B;
            if (valid_like(tagb))
                return (signb == SIGN_POS ? COMP_A_lt_B : COMP_A_gt_B) | denorm;
        } else if (tagb == TAG_Zero) {
            if (valid_like(taga))
                return (signa == SIGN_POS ? COMP_A_gt_B : COMP_A_lt_B) | denorm;
        }
        if (taga == TW_Infinity) {
            if (valid_like(tagb) || tagb == TAG_Zero)
                return (signa == SIGN_POS ? COMP_A_gt_B : COMP_A_lt_B) | denorm;
            if (tagb == TW_Infinity)
                return signa == signb ? COMP_A_eq_B : (signa == SIGN_POS ? COMP_A_gt_B : COMP_A_lt_B);
        } else if (tagb == TW_Infinity) {
            if (valid_like(taga) || taga == TAG_Zero)
                return (signb == SIGN_POS ? COMP_A_lt_B : COMP_A_gt_B) | denorm;
        }
        if (taga == TW_NaN || tagb == TW_NaN) {
            int signalling = 0, unsupported = 0;
            if (taga == TW_NaN) {
                signalling |= isSignalling(a);
                unsupported |= !isTrueNaN(a);
            }
            if (tagb == TW_NaN) {
                signalling |= isSignalling(b);
                unsupported |= !isTrueNaN(b);
            }
            if (signalling || unsupported)
                return COMP_No_Comp | COMP_SNaN | COMP_NaN;
            return COMP_No_Comp | COMP_NaN;
        }
        FPU_exception(EX_Invalid);
    }

    if (signa != signb)
        return (signa == SIGN_POS ? COMP_A_gt_B : COMP_A_lt_B) | denorm;

    int ea, eb;
    u64 sa, sb;
    if (denorm) {
        fpu_register x, y;
        FPU_to_exp16(a, &x);
        FPU_to_exp16(b, &y);
        ea = exponent16(&x), eb = exponent16(&y);
        sa = sig64(&x), sb = sig64(&y);
    } else {
        ea = exponent_biased(a), eb = exponent_biased(b);
        sa = sig64(a), sb = sig64(b);
    }
    int diff = ea - eb;
    if (diff == 0)
        diff = sa > sb ? 1 : sa < sb ? -1 : 0;
    if (diff > 0)
        return (signa == SIGN_POS ? COMP_A_gt_B : COMP_A_lt_B) | denorm;
    if (diff < 0)
        return (signa == SIGN_POS ? COMP_A_lt_B : COMP_A_gt_B) | denorm;
    return COMP_A_eq_B | denorm;
}

// Condition codes for a comparison result; false for an impossible code.
bool set_compare_cc(int f)
{
    switch (f & 7) {
    case COMP_A_gt_B:
        setcc(0);
        return true;
    case COMP_A_lt_B:
        setcc(SW_C0);
        return true;
    case COMP_A_eq_B:
        setcc(SW_C3);
        return true;
    case COMP_No_Comp:
        setcc(SW_C3 | SW_C2 | SW_C0);
        return true;
    }
    setcc(SW_C3 | SW_C2 | SW_C0);
    return false;
}

inline int unmasked_invalid() { return is_masked(CW_Invalid) ? 0 : 1; }

// Shared by the ordered and unordered register compares; quiet NaNs make
// the unordered compare say "not comparable" without an exception.
int compare_st_i(int nr, bool unordered, int internal)
{
    if (FPU_gettag0() == TAG_Empty || FPU_gettagi(nr) == TAG_Empty) {
        setcc(SW_C3 | SW_C2 | SW_C0);
        FPU_exception(EX_StackUnder);
        return unmasked_invalid();
    }
    int f = compare(st(nr), FPU_gettagi(nr));
    if (f & COMP_NaN) {
        setcc(SW_C3 | SW_C2 | SW_C0);
        if (!unordered || (f & COMP_SNaN)) {
            FPU_exception(EX_Invalid);
            return unmasked_invalid();
        }
        return 0;
    }
    if (!set_compare_cc(f))
        FPU_exception(EX_INTERNAL | internal);
    if ((f & COMP_Denormal) && denormal_operand() < 0)
        return 1;
    return 0;
}

int compare_st_st(int nr) { return compare_st_i(nr, false, 0x122); }
int compare_u_st_st(int nr) { return compare_st_i(nr, true, 0x123); }

}  // namespace

int FPU_compare_st_data(const fpu_register* loaded, int loaded_tag)
{
    int f = compare(loaded, loaded_tag);
    if (f & COMP_NaN) {
        FPU_exception(EX_Invalid);
        setcc(SW_C3 | SW_C2 | SW_C0);
        return unmasked_invalid();
    }
    if (!set_compare_cc(f))
        FPU_exception(EX_INTERNAL | 0x121);
    if ((f & COMP_Denormal) && denormal_operand() < 0)
        return 1;
    return 0;
}

void fcom_st() { compare_st_st(fpu().rm_field); }

void fcompst()
{
    if (!compare_st_st(fpu().rm_field))
        FPU_pop();
}

void fcompp()
{
    if (fpu().rm_field != 1)
        FPU_illegal();
    if (!compare_st_st(1)) {
        FPU_pop();
        FPU_pop();
    }
}

void fucom_() { compare_u_st_st(fpu().rm_field); }

void fucomp()
{
    if (!compare_u_st_st(fpu().rm_field))
        FPU_pop();
}

void fucompp()
{
    if (fpu().rm_field != 1)
        FPU_illegal();
    if (!compare_u_st_st(1)) {
        FPU_pop();
        FPU_pop();
    }
}
