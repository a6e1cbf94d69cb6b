// The environment (control, status and tag words, the two pointers) and
// the whole state in user memory: fldenv, fstenv, frstor and fsave, in the
// 32-bit layout, the 16-bit one and its virtual-8086 (real-mode) form.
#include "fpu_emu.h"

namespace {

u16 word16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 word32(const u8* p) { return u32(word16(p)) | (u32(word16(p + 2)) << 16); }
void put16(u8* p, u32 v)
{
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}

// Applies an environment image already read from user memory.
void load_env(fpu_addr_modes modes, const u8* e)
{
    i387_soft_state& s = fpu();
    u32 tags;
    if (FPU_env16(modes)) {
        s.control_word = word16(e);
        s.status_word = word16(e + 2);
        tags = word16(e + 4);
        s.instr_offset = word16(e + 6);
        s.instr_selector = word16(e + 8);  // this layout has no opcode: it reads as 0
        s.operand_offset = word16(e + 10);
        s.operand_selector = word16(e + 12);
        if (modes.mode == MODE_VM86) {
            s.instr_offset |= u32(word16(e + 8) & 0xF000) << 4;
            s.operand_offset |= u32(word16(e + 12) & 0xF000) << 4;
        }
    } else {
        s.control_word = word16(e);
        s.status_word = word16(e + 4);
        tags = word16(e + 8);
        s.instr_offset = word32(e + 12);
        s.instr_selector = word16(e + 16) | (u32(word16(e + 18) & 0x7FF) << 16);
        s.operand_offset = word32(e + 20);
        s.operand_selector = word16(e + 24);
    }
    s.control_word &= 0xFFFF1F7F;
    s.top = (s.status_word >> 11) & 7;
    if (s.status_word & ~s.control_word & 0x3F)
        s.status_word |= SW_Summary | SW_Backward;
    else
        s.status_word &= ~(SW_Summary | SW_Backward);
    // A register marked in use gets a tag from its contents unless it was
    // in use already: then the present tag stays.
    for (int n = 0; n < 8; n++) {
        int t = (tags >> (2 * n)) & 3;
        if (t == TAG_Empty)
            FPU_settag(n, TAG_Empty);
        else if (FPU_gettag(n) == TAG_Empty)
            FPU_settag(n, FPU_tagof(&s.registers[n]));
    }
}

// Builds the environment image; returns its size.
u32 store_env(fpu_addr_modes modes, u8* e)
{
    i387_soft_state& s = fpu();
    u32 size;
    if (FPU_env16(modes)) {
        put16(e, s.control_word & 0x1F7F);
        put16(e + 2, (s.status_word & 0xC7FF) | (u32(top()) << 11));
        put16(e + 4, s.tag_word);
        put16(e + 6, s.instr_offset);
        put16(e + 10, s.operand_offset);
        if (modes.mode == MODE_VM86) {
            put16(e + 8, (s.instr_offset & 0xF0000) >> 4);
            put16(e + 12, (s.operand_offset & 0xF0000) >> 4);
        } else {
            put16(e + 8, s.instr_selector);
            put16(e + 12, s.operand_selector);
        }
        size = 14;
    } else {
        FPU_normalise_env(s);
        __builtin_memcpy(e, &s.control_word, 28);
        size = 28;
    }
    s.control_word |= 0x3F;
    s.status_word &= ~(SW_Summary | SW_Backward);
    return size;
}

}  // namespace

// The words of the state as the 32-bit image shows them (reserved halves
// read as ones).
void FPU_normalise_env(i387_soft_state& s)
{
    s.control_word = (s.control_word & 0xFFFF1F7F) | 0xFFFF0040;
    s.status_word = (s.status_word & 0xC7FF) | ((u32(s.top) << 11) & 0x3800) | 0xFFFF0000;
    s.tag_word |= 0xFFFF0000;
    s.instr_selector &= 0x07FFFFFF;
    s.operand_selector |= 0xFFFF0000;
}

void FPU_regs_to_stack_order(const i387_soft_state& s, u8* out)
{
    int t = s.top & 7;
    const u8* regs = reinterpret_cast<const u8*>(s.registers);
    __builtin_memcpy(out, regs + 10 * t, u32(80 - 10 * t));
    __builtin_memcpy(out + 80 - 10 * t, regs, u32(10 * t));
}

void FPU_regs_from_stack_order(i387_soft_state& s, const u8* in)
{
    int t = s.top & 7;
    u8* regs = reinterpret_cast<u8*>(s.registers);
    __builtin_memcpy(regs + 10 * t, in, u32(80 - 10 * t));
    __builtin_memcpy(regs, in + 80 - 10 * t, u32(10 * t));
}

u32 fldenv(fpu_addr_modes modes, u32 address)
{
    u8 e[28];
    u32 size = FPU_env16(modes) ? 14 : 28;
    FPU_read_user(e, address, size);
    load_env(modes, e);
    return address + size;
}

u32 fstenv(fpu_addr_modes modes, u32 address)
{
    u8 e[28];
    FPU_check_write(address, FPU_env16(modes) ? 14 : 28);
    u32 size = store_env(modes, e);
    FPU_write_user(address, e, size);
    return address + size;
}

void frstor(fpu_addr_modes modes, u32 address)
{
    // Read whole before anything changes: a fault leaves the state alone.
    u8 image[108];
    u32 env = FPU_env16(modes) ? 14 : 28;
    FPU_read_user(image, address, env + 80);
    load_env(modes, image);
    i387_soft_state& s = fpu();
    FPU_regs_from_stack_order(s, image + env);
    for (int n = 0; n < 8; n++)
        if (FPU_gettag(n) != TAG_Empty)
            FPU_settag(n, FPU_tagof(&s.registers[n]));
}

void fsave(fpu_addr_modes modes, u32 address)
{
    u8 image[108];
    u32 env = FPU_env16(modes) ? 14 : 28;
    FPU_check_write(address, env + 80);
    store_env(modes, image);
    FPU_regs_to_stack_order(fpu(), image + env);
    FPU_write_user(address, image, env + 80);
    finit();
}
