// Exceptions of the emulated coprocessor and the responses it gives when
// an exception is masked. An unmasked exception only sets the error
// summary: the signal comes at the next waiting instruction.
#include "fpu_emu.h"
#include <vemox/kernel.h>

namespace {

struct exception_name {
    int code;
    const char* name;
};
const exception_name exception_names[] = {
    {EX_StackOver, "stack overflow"},
    {EX_StackUnder, "stack underflow"},
    {EX_Precision, "loss of precision"},
    {EX_Underflow, "underflow"},
    {EX_Overflow, "overflow"},
    {EX_ZeroDiv, "divide by zero"},
    {EX_Denormal, "denormalized operand"},
    {EX_Invalid, "invalid operation"},
    {EX_INTERNAL, "INTERNAL BUG in Dravel version 2.00"},
    {0, nullptr},
};

const char* const tag_desc[] = {"Valid", "Zero", "ERROR", "Empty", "DeNorm", "Inf", "NaN"};

}  // namespace

void FPU_printall()
{
    i387_soft_state& s = fpu();
    emu_frame* f = s.frame;
    printk("At %p:", reinterpret_cast<void*>(f ? f->start_eip : 0));
    if (f && f->regs.cs == 0x23) {
        u32 addr = u32(f->start_eip);
        int i = 0;
        for (; i < 20; i++) {
            u32 byte = fpu_read_user(addr + i, 1);
            if ((byte & 0xF8) != 0xD8) {
                printk(" [%02x]", byte);
                continue;
            }
            printk(" %02x", byte);
            u32 modrm = fpu_read_user(addr + i + 1, 1);
            if (modrm < 0xC0)
                printk(" /%d, mod=%d rm=%d\n", (modrm >> 3) & 7, modrm >> 6, modrm & 7);
            else
                printk(" %02x (%02x+%d)\n", modrm, modrm & 0xF8, modrm & 7);
            break;
        }
        if (i == 20)
            printk(" [more..]\n");
    } else {
        printk("%04x\n", f ? unsigned(f->regs.cs) : 0u);
    }
    s.status_word = (s.status_word & ~0x3800u) | (u32(top()) << 11);
    u32 sw = s.status_word, cw = s.control_word;
    printk(" SW: b=%d st=%ld es=%d sf=%d cc=%d%d%d%d ef=%d%d%d%d%d%d\n", int(sw >> 15) & 1,
           long(top()), int(sw >> 7) & 1, int(sw >> 6) & 1, int(sw >> 14) & 1, int(sw >> 10) & 1,
           int(sw >> 9) & 1, int(sw >> 8) & 1, int(sw >> 5) & 1, int(sw >> 4) & 1, int(sw >> 3) & 1,
           int(sw >> 2) & 1, int(sw >> 1) & 1, int(sw) & 1);
    printk(" CW: ic=%d rc=%ld%ld pc=%ld%ld iem=%d     ef=%d%d%d%d%d%d\n", int(cw >> 12) & 1,
           long(cw >> 11) & 1, long(cw >> 10) & 1, long(cw >> 9) & 1, long(cw >> 8) & 1,
           int(cw >> 7) & 1, int(cw >> 5) & 1, int(cw >> 4) & 1, int(cw >> 3) & 1, int(cw >> 2) & 1,
           int(cw >> 1) & 1, int(cw) & 1);
    for (int i = 0; i < 8; i++) {
        fpu_register* r = st(i);
        int tag = FPU_gettagi(i);
        if (tag == TAG_Empty)
            continue;
        if (tag == TAG_Special || tag == TAG_Zero) {
            int cls = FPU_Special(r);
            if (tag == TAG_Special || cls != TW_Denormal)
                tag = tag == TAG_Zero ? TAG_Zero : cls;
        }
        printk("st(%d)  %c .%04lx %04lx %04lx %04lx e%+-6d ", i, getsign(r) ? '-' : '+',
               long(r->sig_hi >> 16), long(r->sig_hi & 0xFFFF), long(r->sig_lo >> 16),
               long(r->sig_lo & 0xFFFF), exponent_biased(r) - 0x3FFE);
        printk("%s\n", tag_desc[tag]);
    }
}

void FPU_exception(int n)
{
    i387_soft_state& s = fpu();
    if (n & EX_INTERNAL) {
        int number = n - EX_INTERNAL;
        s.status_word |= 0x82FF;
        printk("FPU emulator: Internal error type 0x%04x\n", number);
        FPU_printall();
        return;
    }
    u32 flags = u32(n) & SW_Exc_Mask;
    s.status_word |= flags;
    if (s.status_word & ~s.control_word & 0x3F)
        s.status_word |= SW_Summary | SW_Backward;
    if ((flags & (SW_Precision | SW_Stack_Fault)) && !(flags & SW_C1))
        s.status_word &= ~SW_C1;
}

int real_1op_NaN(fpu_register* a)
{
    if (!(a->sig_hi & 0x80000000)) {
        if (is_masked(CW_Invalid))
            reg_copy(&CONST_QNaN, a);
    } else if (a->sig_hi & 0x40000000) {
        return TAG_Special;  // quiet
    } else if (is_masked(CW_Invalid)) {
        a->sig_hi |= 0x40000000;
    }
    FPU_exception(EX_Invalid);
    return is_masked(CW_Invalid) ? TAG_Special : TAG_Special | int(0x80000000);
}

int real_2op_NaN(const fpu_register* b, int tagb, int deststnr, const fpu_register* defaultNaN)
{
    fpu_register* dest = st(deststnr);
    const fpu_register* a = dest;
    int taga = FPU_gettagi(deststnr);
    if (taga == TAG_Special)
        taga = FPU_Special(a);
    if (tagb == TAG_Special)
        tagb = FPU_Special(b);

    bool a_nan = taga == TW_NaN, b_nan = tagb == TW_NaN;
    if ((a_nan && !isTrueNaN(a)) || (b_nan && !isTrueNaN(b))) {
        // An unsupported encoding.
        if (is_masked(CW_Invalid))
            FPU_copy_to_regi(&CONST_QNaN, TAG_Special, deststnr);
        FPU_exception(EX_Invalid);
        return is_masked(CW_Invalid) ? TAG_Special : TAG_Special | int(0x80000000);
    }

    const fpu_register* x;
    bool signalling;
    if (a_nan && b_nan) {
        signalling = isSignalling(a) || isSignalling(b);
        u64 sa = sig64(a), sb = sig64(b);
        if (sa > sb)
            x = a;
        else if (sa < sb)
            x = b;
        else
            x = defaultNaN ? defaultNaN : b;
    } else if (a_nan) {
        x = a;
        signalling = isSignalling(a);
    } else if (b_nan) {
        x = b;
        signalling = isSignalling(b);
    } else {
        FPU_exception(EX_INTERNAL | 0x113);
        FPU_copy_to_regi(&CONST_QNaN, TAG_Special, deststnr);
        return TAG_Special;
    }

    if (!signalling || is_masked(CW_Invalid)) {
        fpu_register value = (x->sig_hi & 0x80000000) ? *x : CONST_QNaN;
        FPU_copy_to_regi(&value, TAG_Special, deststnr);
        if (!signalling)
            return TAG_Special;
        dest->sig_hi |= 0x40000000;
    }
    FPU_exception(EX_Invalid);
    return is_masked(CW_Invalid) ? TAG_Special : TAG_Special | int(0x80000000);
}

int arith_invalid(int deststnr)
{
    FPU_exception(EX_Invalid);
    if (is_masked(CW_Invalid)) {
        FPU_copy_to_regi(&CONST_QNaN, TAG_Special, deststnr);
        return 0;
    }
    return int(0x80000000);
}

int FPU_divide_by_zero(int deststnr, u8 sign)
{
    int tag = TAG_Valid;
    if (is_masked(CW_ZeroDiv)) {
        fpu_register inf = CONST_INF;
        setsign(&inf, sign);
        FPU_copy_to_regi(&inf, TAG_Special, deststnr);
        tag = TAG_Special;
    }
    FPU_exception(EX_ZeroDiv);
    return is_masked(CW_ZeroDiv) ? tag : tag | int(0x80000000);
}

int set_precision_flag(int flags)
{
    if (is_masked(CW_Precision)) {
        status_word() |= u32(flags) & SW_Exc_Mask;
        return 0;
    }
    FPU_exception(flags);
    return 1;
}

void set_precision_flag_up()
{
    if (is_masked(CW_Precision))
        status_word() |= SW_Precision | SW_C1;
    else
        FPU_exception(EX_Precision | SW_C1);
}

void set_precision_flag_down()
{
    if (is_masked(CW_Precision)) {
        status_word() &= ~SW_C1;
        status_word() |= SW_Precision;
    } else {
        FPU_exception(EX_Precision);
    }
}

int denormal_operand()
{
    if (is_masked(CW_Denormal)) {
        status_word() |= SW_Denorm_Op;
        return TAG_Special;
    }
    FPU_exception(EX_Denormal);
    return TAG_Special | int(0x80000000);
}

int arith_overflow(fpu_register* dest)
{
    int tag = TAG_Valid;
    if (is_masked(CW_Overflow)) {
        reg_copy(&CONST_INF, dest);
        tag = TAG_Special;
    } else {
        dest->exponent = u16(dest->exponent - 0x6000);
    }
    FPU_exception(EX_Overflow);
    if (is_masked(CW_Overflow))
        set_precision_flag_up();
    return tag;
}

int arith_underflow(fpu_register* dest)
{
    int tag = TAG_Valid;
    if (is_masked(CW_Underflow)) {
        if (exponent16(dest) <= EXP_UNDER - 63) {
            reg_copy(&CONST_Z, dest);
            status_word() &= ~SW_C1;
            tag = TAG_Zero;
        } else {
            setexponent16(dest, exponent16(dest) + EXP_BIAS);
        }
    } else {
        setexponent16(dest, exponent16(dest) + 0x6000 + EXP_BIAS);
    }
    FPU_exception(EX_Underflow);
    if (is_masked(CW_Underflow))
        set_precision_flag_down();
    return tag;
}

void FPU_stack_overflow()
{
    if (is_masked(CW_Invalid)) {
        FPU_push();
        FPU_copy_to_reg0(&CONST_QNaN, TAG_Special);
    }
    FPU_exception(EX_StackOver);
}

void FPU_stack_underflow()
{
    if (is_masked(CW_Invalid))
        FPU_copy_to_reg0(&CONST_QNaN, TAG_Special);
    FPU_exception(EX_StackUnder);
}

void FPU_stack_underflow_i(int i)
{
    if (is_masked(CW_Invalid))
        FPU_copy_to_regi(&CONST_QNaN, TAG_Special, i);
    FPU_exception(EX_StackUnder);
}

void FPU_stack_underflow_pop(int i)
{
    if (is_masked(CW_Invalid)) {
        FPU_copy_to_regi(&CONST_QNaN, TAG_Special, i);
        FPU_pop();
    }
    FPU_exception(EX_StackUnder);
}

// An empty st(0) for an instruction that leaves two results (st(0) and a
// pushed one): masked, both are the indefinite NaN.
void FPU_stack_underflow_two()
{
    FPU_stack_underflow();
    if (is_masked(CW_Invalid)) {
        FPU_push();
        FPU_stack_underflow();
    }
}

[[noreturn]] void FPU_illegal() { math_abort(fpu().frame, 4); }
