// The memory forms of D9, DB, DD and DF: loads and stores of every memory
// format, the control and status words, and (env.cpp) the environment and
// the whole state. One number per form: reg field * 4 + first byte's kind.
#include "fpu_emu.h"

namespace {

enum : u8 {
    _PUSH_ = 0,  // loads: room for one more register needed
    _ST0_ = 1,   // stores of st(0)
    _NONE_ = 2,  // control and environment forms
    _ILL_ = 3,
};
const u8 type_table[32] = {
    _PUSH_, _PUSH_, _PUSH_, _PUSH_, _ILL_,  _ILL_, _ILL_,  _ILL_,
    _ST0_,  _ST0_,  _ST0_,  _ST0_,  _ST0_,  _ST0_, _ST0_,  _ST0_,
    _NONE_, _ILL_,  _NONE_, _PUSH_, _NONE_, _PUSH_, _ILL_, _PUSH_,
    _NONE_, _ILL_,  _NONE_, _ST0_,  _NONE_, _ST0_, _NONE_, _ST0_,
};
// Operand bytes; the environment forms are sized by the layout they use.
const u8 data_sizes[32] = {
    4, 4, 8, 2, 0, 0, 0, 0, 4, 4, 8, 2, 4,  4, 8,  2,
    0, 0, 0, 10, 2, 10, 0, 8, 0, 0, 0, 10, 2, 10, 2, 8,
};

// The fixed range check of every user access: no carry, below the limit.
void check_range(u32 addr, u32 n)
{
    u32 end = addr + n;
    if (end < addr || end > fpu_addr_limit())
        math_abort(fpu().frame, 11);
}

}  // namespace

void FPU_read_user(void* to, u32 addr, u32 n)
{
    check_range(addr, n);
    if (!fpu_copy_from_user(to, addr, n))
        math_abort(fpu().frame, 11);
}

void FPU_check_write(u32 addr, u32 n)
{
    check_range(addr, n);
    if (fpu_addr_limit() != 0xFFFFFFFF && !fpu_verify_write(addr, n))
        math_abort(fpu().frame, 11);
}

void FPU_write_user(u32 addr, const void* from, u32 n)
{
    if (!fpu_copy_to_user(addr, from, n))
        math_abort(fpu().frame, 11);
}

bool FPU_env16(fpu_addr_modes modes)
{
    return modes.mode == MODE_VM86 || ((modes.mode == MODE_PM16) != (modes.op_size == 0x66));
}

int FPU_load_store(u8 type, fpu_addr_modes modes, u32 address)
{
    i387_soft_state& s = fpu();
    type &= 31;
    if (modes.mode & 4) {
        u32 size = data_sizes[type];
        bool env = (type & 0x17) == 0x10;  // 16, 18, 24, 26
        if (env)
            size = (type & 2 ? 80 : 0) + (FPU_env16(modes) ? 14 : 28);
        if (s.operand_room < size)
            math_abort(s.frame, 11);
    }
    fpu_register* st0 = st(0);
    int tag0 = FPU_gettag0();
    switch (type_table[type]) {
    case _PUSH_: {
        clear_C1();
        fpu_register* below;
        if (FPU_stackoverflow(&below)) {
            FPU_stack_overflow();
            return 0;
        }
        // The operand is read before the push, so an abort leaves the
        // stack as it was.
        fpu_register loaded;
        int tag;
        switch (type) {
        case 0:
        case 2:
            tag = (type == 0 ? FPU_load_single : FPU_load_double)(address, &loaded) & 0x0F;
            if (tag == TAG_Special && isNaN(&loaded) && real_1op_NaN(&loaded) < 0)
                return 0;
            break;
        case 1: tag = FPU_load_int32(address, &loaded); break;
        case 3: tag = FPU_load_int16(address, &loaded); break;
        case 19: tag = FPU_load_bcd(address, &loaded); break;
        case 21: tag = FPU_load_extended(address, &loaded); break;
        default: tag = FPU_load_int64(address, &loaded); break;
        }
        FPU_push();
        FPU_copy_to_reg0(&loaded, tag);
        return 0;
    }
    case _ST0_: {
        clear_C1();
        int written;
        switch (type) {
        case 8: case 12: written = FPU_store_single(st0, tag0, address); break;
        case 9: case 13: written = FPU_store_int32(st0, tag0, address); break;
        case 10: case 14: written = FPU_store_double(st0, tag0, address); break;
        case 11: case 15: written = FPU_store_int16(st0, tag0, address); break;
        case 27: written = FPU_store_bcd(st0, tag0, address); break;
        case 29: written = FPU_store_extended(st0, tag0, address); break;
        default: written = FPU_store_int64(st0, tag0, address); break;
        }
        if (written && (type >= 12))
            FPU_pop();
        return 0;
    }
    case _ILL_:
        FPU_illegal();
    default:
        break;
    }
    switch (type) {
    case 16: fldenv(modes, address); break;
    case 18: frstor(modes, address); break;
    case 24: fstenv(modes, address); break;
    case 26: fsave(modes, address); break;
    case 20: {
        u16 cw;
        FPU_read_user(&cw, address, 2);
        s.control_word = cw;
        if (s.status_word & ~s.control_word & 0x3F)
            s.status_word |= SW_Summary | SW_Backward;
        else
            s.status_word &= ~(SW_Summary | SW_Backward);
        s.control_word |= 0x40;
        break;
    }
    case 28: {
        FPU_check_write(address, 2);
        u16 cw = u16(s.control_word);
        FPU_write_user(address, &cw, 2);
        break;
    }
    default: {
        FPU_check_write(address, 2);
        u16 sw = u16((s.status_word & 0xC7FF) | (u32(top()) << 11));
        FPU_write_user(address, &sw, 2);
        break;
    }
    }
    return 1;
}
