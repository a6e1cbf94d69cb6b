// Register moves, exchanges, constants, sign operations, test and examine,
// and the control instructions reached from the register forms.
#include "fpu_emu.h"

namespace {

void fld_const(const fpu_register* c, int adj, int tag)
{
    fpu_register* r;
    clear_C1();
    if (FPU_stackoverflow(&r)) {
        FPU_stack_overflow();
        return;
    }
    FPU_push();
    reg_copy(c, st(0));
    st(0)->sig_lo += u32(adj);
    FPU_settag0(tag);
}

// The stored constants are rounded to nearest; these adjust them to the
// rounding control (rc).
void fld1(int) { fld_const(&CONST_1, 0, TAG_Valid); }
void fldl2t(int rc) { fld_const(&CONST_L2T, rc == int(RC_UP) ? 1 : 0, TAG_Valid); }
void fldl2e(int rc) { fld_const(&CONST_L2E, (rc & int(RC_DOWN)) ? -1 : 0, TAG_Valid); }
void fldpi(int rc) { fld_const(&CONST_PI, (rc & int(RC_DOWN)) ? -1 : 0, TAG_Valid); }
void fldlg2(int rc) { fld_const(&CONST_LG2, (rc & int(RC_DOWN)) ? -1 : 0, TAG_Valid); }
void fldln2(int rc) { fld_const(&CONST_LN2, (rc & int(RC_DOWN)) ? -1 : 0, TAG_Valid); }
void fldz(int) { fld_const(&CONST_Z, 0, TAG_Zero); }
void fconst_illegal(int) { FPU_illegal(); }

using FUNC_RC = void (*)(int);
const FUNC_RC constants_table[8] = {fld1, fldl2t, fldl2e, fldpi, fldlg2, fldln2, fldz, fconst_illegal};

void fchs(fpu_register* st0, int tag)
{
    if (tag == TAG_Empty) {
        FPU_stack_underflow();
        return;
    }
    changesign(st0);
    clear_C1();
}

void fabs(fpu_register* st0, int tag)
{
    if (tag == TAG_Empty) {
        FPU_stack_underflow();
        return;
    }
    setpositive(st0);
    clear_C1();
}

void ftst_(fpu_register* st0, int tag)
{
    clear_C1();
    switch (tag) {
    case TAG_Zero:
        setcc(SW_C3);
        return;
    case TAG_Empty:
        setcc(SW_C3 | SW_C2 | SW_C0);
        FPU_exception(EX_StackUnder);
        return;
    case TAG_Valid:
        setcc(getsign(st0) ? SW_C0 : 0);
        return;
    }
    switch (FPU_Special(st0)) {
    case TW_Denormal:
        setcc(getsign(st0) ? SW_C0 : 0);
        denormal_operand();
        return;
    case TW_Infinity:
        setcc(getsign(st0) ? SW_C0 : 0);
        return;
    case TW_NaN:
        setcc(SW_C3 | SW_C2 | SW_C0);
        FPU_exception(EX_Invalid);
        return;
    }
    setcc(SW_C3 | SW_C2 | SW_C0);
    FPU_exception(EX_INTERNAL | 0x14);
}

void fxam(fpu_register* st0, int tag)
{
    u32 c = 0;
    switch (tag) {
    case TAG_Empty:
        c = SW_C3 | SW_C0;
        break;
    case TAG_Zero:
        c = SW_C3;
        break;
    case TAG_Valid:
        c = SW_C2;
        break;
    default:
        switch (FPU_Special(st0)) {
        case TW_Denormal:
            c = SW_C3 | SW_C2;
            break;
        case TW_Infinity:
            c = SW_C2 | SW_C0;
            break;
        default:
            c = isTrueNaN(st0) ? SW_C0 : 0;  // an unsupported encoding gives none
            break;
        }
    }
    if (getsign(st0))
        c |= SW_C1;
    setcc(c);
}

void etc_illegal(fpu_register*, int) { FPU_illegal(); }

using FUNC_ST0 = void (*)(fpu_register*, int);
const FUNC_ST0 fp_etc_table[8] = {fchs, fabs, etc_illegal, etc_illegal, ftst_, fxam, etc_illegal, etc_illegal};

void fnop() {}
void fclex()
{
    status_word() &= ~(0xFFu | SW_Backward);
    fpu().keep_pointers = 1;
}
void fstsw_ax()
{
    emu_frame* f = fpu().frame;
    u32 sw = (status_word() & 0xC7FF) | (u32(top()) << 11);
    f->regs.eax = long((u32(f->regs.eax) & 0xFFFF0000u) | (sw & 0xFFFF));
    fpu().keep_pointers = 1;
}

const FUNC fp_nop_table[8] = {fnop, FPU_illegal, FPU_illegal, FPU_illegal,
                              FPU_illegal, FPU_illegal, FPU_illegal, FPU_illegal};
const FUNC finit_table[8] = {fnop, fnop, fclex, finit, fnop, FPU_illegal, FPU_illegal, FPU_illegal};
const FUNC fstsw_table[8] = {fstsw_ax, FPU_illegal, FPU_illegal, FPU_illegal,
                             FPU_illegal, FPU_illegal, FPU_illegal, FPU_illegal};

}  // namespace

void finit()
{
    i387_soft_state& s = fpu();
    s.control_word = 0x037F;
    s.status_word = 0;
    s.top = 0;
    s.tag_word = 0xFFFF;
    s.instr_offset = 0;
    s.instr_selector = 0;
    s.operand_offset = 0;
    s.operand_selector = 0;
    s.keep_pointers = 1;
}

void fp_nop() { fp_nop_table[fpu().rm_field](); }
void FPU_etc() { fp_etc_table[fpu().rm_field](st(0), FPU_gettag0()); }
void fconst() { constants_table[fpu().rm_field](int(control_word() & CW_RC)); }
void finit_() { finit_table[fpu().rm_field](); }
void fstsw_() { fstsw_table[fpu().rm_field](); }

// An empty source is found before a full stack: the coprocessor then
// pushes the indefinite NaN when it may, whatever the register below held.
void fld_i_()
{
    fpu_register* r;
    int i = fpu().rm_field;
    if (!FPU_empty_i(i) && FPU_stackoverflow(&r)) {
        FPU_stack_overflow();
        return;
    }
    if (FPU_empty_i(i)) {
        // Unmasked, nothing is pushed.
        if (is_masked(CW_Invalid))
            FPU_push();
        FPU_stack_underflow();
        return;
    }
    clear_C1();
    fpu_register value = *st(i);
    int tag = FPU_gettagi(i);
    FPU_push();
    FPU_copy_to_reg0(&value, tag);
}

void fxch_i()
{
    int i = fpu().rm_field;
    fpu_register* st0 = st(0);
    fpu_register* sti = st(i);
    int tag0 = FPU_gettag0(), tagi = FPU_gettagi(i);
    if (tag0 == TAG_Empty) {
        if (tagi == TAG_Empty) {
            FPU_stack_underflow();
            FPU_stack_underflow_i(i);
            return;
        }
        if (is_masked(CW_Invalid))
            FPU_copy_to_reg0(sti, tagi);
        FPU_stack_underflow_i(i);
        return;
    }
    if (tagi == TAG_Empty) {
        if (is_masked(CW_Invalid))
            FPU_copy_to_regi(st0, tag0, i);
        FPU_stack_underflow();
        return;
    }
    clear_C1();
    fpu_register t = *st0;
    *st0 = *sti;
    *sti = t;
    FPU_settag0(tagi);
    FPU_settagi(i, tag0);
}

// The coprocessor clears C1 for these moves too. With st(0) empty the
// destination receives the indefinite NaN.
void fst_i_()
{
    int i = fpu().rm_field;
    if (FPU_gettag0() == TAG_Empty) {
        FPU_stack_underflow_i(i);
        return;
    }
    clear_C1();
    FPU_copy_to_regi(st(0), FPU_gettag0(), i);
}

void fstp_i()
{
    int i = fpu().rm_field;
    if (FPU_gettag0() == TAG_Empty) {
        FPU_stack_underflow_pop(i);
        return;
    }
    clear_C1();
    FPU_copy_to_regi(st(0), FPU_gettag0(), i);
    FPU_pop();
}

// D9 D8+i: with st(0) empty the coprocessor only pops, raising nothing.
void fstp1()
{
    clear_C1();
    if (FPU_gettag0() != TAG_Empty)
        FPU_copy_to_regi(st(0), FPU_gettag0(), fpu().rm_field);
    FPU_pop();
}

void ffree_()
{
    clear_C1();
    FPU_settagi(fpu().rm_field, TAG_Empty);
}

void ffreep()
{
    clear_C1();
    FPU_settagi(fpu().rm_field, TAG_Empty);
    FPU_pop();
}
