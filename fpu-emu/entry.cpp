// Emulator entry: the device-not-available trap under CR0.EM lands in
// math_emulate, which decodes the instructions at the user's eip, carries
// them out on the task's emulated coprocessor, and moves eip past them.
// Runs of coprocessor instructions cost one trap: the loop looks ahead.
#include "fpu_emu.h"
#include <asm/math_emu.h>
#include <vemox/kernel.h>

namespace {

constexpr u32 EFLAGS_VM = 0x20000, EFLAGS_TF = 0x100;
constexpr u32 USER_CS = 0x23, USER_DS = 0x2B, KERNEL_CS = 0x10;

// Register forms, indexed by ModR/M reg field * 8 + (first byte & 7).
const FUNC st_instr_table[64] = {
    fadd__, fld_i_, FPU_illegal, FPU_illegal, fadd_i, ffree_, faddp_, ffreep,
    fmul__, fxch_i, FPU_illegal, FPU_illegal, fmul_i, fxch_i, fmulp_, fxch_i,
    fcom_st, fp_nop, FPU_illegal, FPU_illegal, fcom_st, fst_i_, fcompst, fstp_i,
    fcompst, fstp1, FPU_illegal, FPU_illegal, fcompst, fstp_i, fcompp, fstp_i,
    fsub__, FPU_etc, FPU_illegal, finit_, fsubri, fucom_, fsubrp, fstsw_,
    fsubr_, fconst, fucompp, FPU_illegal, fsub_i, fucomp, fsubp_, FPU_illegal,
    fdiv__, FPU_triga, FPU_illegal, FPU_illegal, fdivri, FPU_illegal, fdivrp, FPU_illegal,
    fdivr_, FPU_trigb, FPU_illegal, FPU_illegal, fdiv_i, FPU_illegal, fdivp_, FPU_illegal,
};

// Operand checks made before a register form runs. The exchanges of DD
// and DF check for themselves, as D9's does, and the stores too: with an
// empty st(0) the coprocessor fills the destination, not st(0).
enum : u8 {
    _NONE_ = 0,  // the handler checks for itself
    _REG0_ = 1,  // st(0) must not be empty
    _REGI_ = 2,  // st(0) and st(i) must not be empty
    _PUSH_ = 3,  // the handler checks for room to push
    _null_ = 4,  // illegal
    _REGi_ = 5,  // st(0) and st(i), result to st(i)
    _REGp_ = 6,  // as _REGi_, then pop
};
const u8 type_table[64] = {
    _REGI_, _NONE_, _null_, _null_, _REGi_, _NONE_, _REGp_, _NONE_,
    _REGI_, _NONE_, _null_, _null_, _REGi_, _NONE_, _REGp_, _NONE_,
    _NONE_, _NONE_, _null_, _null_, _NONE_, _NONE_, _NONE_, _NONE_,
    _NONE_, _NONE_, _null_, _null_, _NONE_, _NONE_, _NONE_, _NONE_,
    _REGI_, _NONE_, _null_, _NONE_, _REGi_, _NONE_, _REGp_, _NONE_,
    _REGI_, _NONE_, _NONE_, _null_, _REGi_, _NONE_, _REGp_, _null_,
    _REGI_, _NONE_, _null_, _null_, _REGi_, _null_, _REGp_, _null_,
    _REGI_, _NONE_, _null_, _null_, _REGi_, _null_, _REGp_, _null_,
};

// Bytes of each memory operand kind of the arithmetic forms: 32-bit real,
// 32-bit integer, 64-bit real, 16-bit integer.
const u8 data_sizes_16[4] = {4, 4, 8, 2};

// The no-wait controls that run with an exception pending: DB/DF E0-E7
// and the memory forms of D9 /6, D9 /7, DD /6, DD /7.
bool no_wait(u32 code)
{
    return (code & 0xF803) == 0xE003 || ((code & 0x3003) == 0x3001 && (code & 0xC000) != 0xC000);
}

void set_operand_pointer(i387_soft_state& s, const fpu_pointer& p)
{
    s.operand_offset = p.offset;
    s.operand_selector = p.selector;
}

void memory_arith(i387_soft_state& s, u8 byte, u8 modrm, fpu_addr_modes modes, u32 address)
{
    int kind = (byte >> 1) & 3, r = (modrm >> 3) & 7;
    clear_C1();
    u32 saved_status = s.status_word;
    if (FPU_gettag0() == TAG_Empty) {
        if (r == 2 || r == 3) {
            FPU_exception(EX_StackUnder);
            setcc(SW_C3 | SW_C2 | SW_C0);
            if (r == 3 && is_masked(CW_Invalid))
                FPU_pop();
        } else {
            FPU_stack_underflow();
        }
        return;
    }
    if ((modes.mode & 4) && s.operand_room < data_sizes_16[kind])
        math_abort(s.frame, 11);

    fpu_register loaded;
    int tag;
    switch (kind) {
    case 0: tag = FPU_load_single(address, &loaded); break;
    case 1: tag = FPU_load_int32(address, &loaded); break;
    case 2: tag = FPU_load_double(address, &loaded); break;
    default: tag = FPU_load_int16(address, &loaded); break;
    }
    bool unmasked = tag < 0;
    tag &= 0x0F;
    int tag0 = FPU_gettag0();
    if (tag0 == TAG_Special && FPU_Special(st(0)) == TW_NaN && !isNaN(st(0))) {
        // An unsupported st(0) is invalid before the operand is looked at.
        s.status_word = saved_status;
        unmasked = false;
    }
    if ((tag0 == TAG_Special && isNaN(st(0))) || (tag == TAG_Special && isNaN(&loaded))) {
        s.status_word = saved_status;
        if (r == 2 || r == 3) {
            FPU_exception(EX_Invalid);
            setcc(SW_C3 | SW_C2 | SW_C0);
            if (r == 3 && is_masked(CW_Invalid))
                FPU_pop();
        } else {
            if (tag == TAG_Special)
                tag = FPU_Special(&loaded);
            real_2op_NaN(&loaded, tag, 0, (r == 4 || r == 6) ? &loaded : st(0));
        }
        return;
    }
    if (unmasked && r != 2 && r != 3) {
        if (r == 7 && tag0 == TAG_Zero &&
            (tag == TAG_Valid || (tag == TAG_Special && FPU_Special(&loaded) == TW_Denormal))) {
            // A zero divisor comes first: no denormal-operand exception.
            s.status_word = saved_status;
            FPU_divide_by_zero(0, getsign(&loaded) ^ getsign(st(0)));
        }
        return;
    }
    u32 cw = s.control_word;
    long lp = long(reinterpret_cast<unsigned long>(&loaded));
    switch (r) {
    case 0: clear_C1(); FPU_add(&loaded, tag, 0, cw); break;
    case 1: clear_C1(); FPU_mul(&loaded, tag, 0, cw); break;
    case 2: FPU_compare_st_data(&loaded, tag); break;
    case 3:
        if (!FPU_compare_st_data(&loaded, tag) && !unmasked)
            FPU_pop();
        break;
    case 4: clear_C1(); FPU_sub(LOADED | tag, lp, cw); break;
    case 5: clear_C1(); FPU_sub(LOADED | REV | tag, lp, cw); break;
    case 6: clear_C1(); FPU_div(LOADED | tag, lp, cw); break;
    default:
        clear_C1();
        if (FPU_gettag0() == TAG_Zero)
            s.status_word = saved_status;
        FPU_div(LOADED | REV | tag, lp, cw);
        break;
    }
}

}  // namespace

u32 fpu_fetch(u32 addr, int size)
{
    u32 end = addr + u32(size);
    if (end < addr || end > fpu_addr_limit())
        math_abort(fpu().frame, 11);
    return fpu_read_user(addr, size);
}

void math_abort(emu_frame* frame, int signal)
{
    i387_soft_state& s = fpu();
    frame->regs.eip = frame->start_eip;
    fpu_record_trap(16, 0);
    fpu_send_signal(signal);
    void* env = s.abort_env;
    s.abort_env = nullptr;
    fpu_longjmp(env, 1);
}

int valid_prefix(u8* byte, u32* eip, fpu_addr_modes* override)
{
    u32 ip = *eip;
    override->addr_size = 0;
    override->op_size = 0;
    override->segment = PREFIX_DEFAULT;
    for (;;) {
        u8 b = u8(fpu_fetch(ip, 1));
        *byte = b;
        switch (b) {
        case 0x67: override->addr_size = 0x67; break;
        case 0x66: override->op_size = 0x66; break;
        case 0x2E: override->segment = PREFIX_CS; break;
        case 0x3E: override->segment = PREFIX_DS; break;
        case 0x26: override->segment = PREFIX_ES; break;
        case 0x64: override->segment = PREFIX_FS; break;
        case 0x65: override->segment = PREFIX_GS; break;
        case 0x36: override->segment = PREFIX_SS; break;
        case 0xF2:
        case 0xF3: break;
        case 0x9B: return 1;
        default:
            if ((b & 0xF8) == 0xD8) {
                *eip = ip;
                return 1;
            }
            return 0;
        }
        ip++;
    }
}

void FPU_emulate(emu_frame* f)
{
    i387_soft_state& s = fpu();
    if (!fpu_used_math()) {
        finit();
        fpu_set_used_math();
    }
    s.frame = f;
    f->start_eip = f->regs.eip;
    u32 env[FPU_JMPBUF_WORDS];
    s.abort_env = env;
    if (fpu_setjmp(env))
        return;  // math_abort: the signal is sent and eip rewound

    u32 cs = u32(f->regs.cs) & 0xFFFF, ds = u32(f->regs.ds) & 0xFFFF;
    u32 eip = u32(f->regs.eip), code_base = 0, code_limit = 0xFFFFFFFF;
    fpu_addr_modes modes;
    u8 mode;
    if (u32(f->regs.eflags) & EFLAGS_VM) {
        mode = MODE_VM86;
        code_base = cs << 4;
        eip += code_base;
        code_limit = code_base + 0xFFFF;
    } else if (cs == USER_CS && ds == USER_DS) {
        mode = MODE_FLAT;
    } else if (cs == KERNEL_CS) {
        printk("math_emulate: %04x:%08lx\n", cs, (unsigned long)eip);
        fpu_panic("Math emulation needed in kernel");
    } else if (!(cs & 4)) {
        printk("FPU emulator: Unsupported addressing mode\n");
        math_abort(f, 4);
    } else {
        u32 lo, hi;
        if (!fpu_descriptor(cs, &lo, &hi))
            math_abort(f, 11);
        mode = (hi & 0x00600000) ? MODE_PM32 : MODE_PM16;
        code_base = descriptor_base(lo, hi);
        code_limit = descriptor_last(lo, hi);
        eip += code_base;
    }
    // Traced or single-stepping: one instruction per trap.
    bool stepping = (u32(f->regs.eflags) & (EFLAGS_TF | EFLAGS_VM)) == EFLAGS_TF;
    s.run_on = (fpu_task_traced() || stepping) ? 0 : 1;

    u8 byte;
    if (!valid_prefix(&byte, &eip, &modes)) {
        printk("FPU emulator: Unknown prefix byte 0x%02x, probably due to\n"
               "FPU emulator: self-modifying code! (emulation impossible)\n",
               byte);
        FPU_exception(EX_INTERNAL | 0x126);
        math_abort(f, 4);
    }
    // The ModR/M byte when the look-ahead fetched it with the opcode.
    int next_modrm = -1;
    for (;;) {
        modes.mode = mode;
        s.keep_pointers = 0;
        eip++;
        if (mode != MODE_FLAT && eip > code_limit)
            math_abort(f, 11);
        if ((byte & 0xF8) != 0xD8) {
            if (byte != 0x9B) {
                FPU_exception(EX_INTERNAL | 0x128);
                math_abort(f, 4);
            }
            if (s.status_word & SW_Summary)
                goto deliver;
            goto look_ahead;
        }
        {
            u8 modrm = next_modrm >= 0 ? u8(next_modrm) : u8(fpu_fetch(eip, 1));
            next_modrm = -1;
            eip++;
            u32 code = (u32(modrm) << 8) | byte;
            if ((s.status_word & SW_Summary) && !no_wait(code))
                goto deliver;
            // The low 3 bits of the first byte, then the ModR/M byte.
            u32 opcode = ((u32(byte) << 8) | modrm) & 0x7FF;
            s.rm_field = modrm & 7;
            if (modrm < 0xC0) {
                fpu_pointer p;
                bool addr16 = (mode & 1) != (modes.addr_size != 0);
                u32 address = addr16 ? FPU_get_address_16(modrm, &eip, &p, modes)
                                     : FPU_get_address(modrm, &eip, &p, modes);
                if (mode != MODE_FLAT && eip - 1 > code_limit)
                    math_abort(f, 11);
                if (byte & 1) {
                    s.keep_pointers = u8(FPU_load_store(u8(((modrm & 0x38) | (byte & 6)) >> 1), modes, address));
                    if (!s.keep_pointers)
                        set_operand_pointer(s, p);
                } else {
                    memory_arith(s, byte, modrm, modes, address);
                    set_operand_pointer(s, p);
                }
            } else {
                int index = (modrm & 0x38) | (byte & 7);
                s.operand_offset = 0;
                s.operand_selector = ds;
                switch (type_table[index]) {
                case _NONE_:
                case _PUSH_:
                    st_instr_table[index]();
                    break;
                case _REG0_:
                    if (FPU_gettag0() == TAG_Empty)
                        FPU_stack_underflow();
                    else
                        st_instr_table[index]();
                    break;
                case _REGI_:
                    if (FPU_gettag0() == TAG_Empty || FPU_empty_i(s.rm_field))
                        FPU_stack_underflow();
                    else
                        st_instr_table[index]();
                    break;
                case _REGi_:
                    if (FPU_gettag0() == TAG_Empty || FPU_empty_i(s.rm_field))
                        FPU_stack_underflow_i(s.rm_field);
                    else
                        st_instr_table[index]();
                    break;
                case _REGp_:
                    if (FPU_gettag0() == TAG_Empty || FPU_empty_i(s.rm_field))
                        FPU_stack_underflow_pop(s.rm_field);
                    else
                        st_instr_table[index]();
                    break;
                case _null_:
                    FPU_illegal();
                default:
                    FPU_exception(EX_INTERNAL | 0x111);
                    break;
                }
            }
            if (!s.keep_pointers) {
                s.instr_offset = u32(f->start_eip);
                s.instr_selector = cs | (opcode << 16);
            }
        }
    look_ahead:
        if (s.run_on && !fpu_need_resched()) {
            f->start_eip = long(eip - code_base);
            // Flat code without prefixes, the case of a run: the opcode
            // and its ModR/M byte in one fetch. Anything else (a prefix, a
            // fault, the end of the address space) takes the byte-wise path.
            if (mode == MODE_FLAT && eip + 2 > eip && eip + 2 <= fpu_addr_limit()) {
                u32 pair = fpu_read_user(eip, 2);
                if ((pair & 0xF8) == 0xD8) {
                    byte = u8(pair);
                    next_modrm = int(pair >> 8);
                    modes.addr_size = 0;
                    modes.op_size = 0;
                    modes.segment = PREFIX_DEFAULT;
                    continue;
                }
            }
            if (valid_prefix(&byte, &eip, &modes))
                continue;
        }
        break;
    }
    if (mode != MODE_FLAT)
        eip -= code_base;
    f->regs.eip = long(eip);
    s.abort_env = nullptr;
    // The instruction completed: a coprocessor would now take the
    // single-step trap, which the return from this fault never gives.
    if (stepping)
        fpu_single_step();
    return;

deliver:
    // An unmasked exception is pending: this waiting instruction takes it.
    f->regs.eip = f->start_eip;
    fpu_record_trap(16, 0);
    fpu_send_signal(8);
    s.abort_env = nullptr;
}

extern "C" void math_emulate(long arg) { FPU_emulate(reinterpret_cast<emu_frame*>(&arg)); }

// The 108-byte area of signal frames and tracing.
int save_i387_soft(void* s387, void* buf)
{
    i387_soft_state& s = *static_cast<i387_soft_state*>(s387);
    u32 area = u32(reinterpret_cast<unsigned long>(buf));
    u32 limit = fpu_addr_limit();
    if (area + 108 < area || area + 108 > limit ||
        (limit != 0xFFFFFFFF && !fpu_verify_write(area, 108))) {
        fpu_send_signal(11);
        return -1;
    }
    u8 image[108];
    i387_soft_image(&s, image);
    return fpu_copy_to_user(area, image, 108) ? 1 : -1;
}

void i387_soft_image(void* s387, void* image)
{
    i387_soft_state& s = *static_cast<i387_soft_state*>(s387);
    FPU_normalise_env(s);
    u8* out = static_cast<u8*>(image);
    __builtin_memcpy(out, &s.control_word, 28);
    FPU_regs_to_stack_order(s, out + 28);
}

int restore_i387_soft(void* s387, const void* buf)
{
    i387_soft_state& s = *static_cast<i387_soft_state*>(s387);
    u32 area = u32(reinterpret_cast<unsigned long>(buf));
    if (area + 108 < area || area + 108 > fpu_addr_limit()) {
        fpu_send_signal(11);
        return -1;
    }
    if (!fpu_copy_from_user(&s.control_word, area, 28))
        return -1;
    s.top = (s.status_word >> 11) & 7;
    u8 regs[80];
    if (!fpu_copy_from_user(regs, area + 28, 80))
        return -1;
    FPU_regs_from_stack_order(s, regs);
    for (int n = 0; n < 8; n++) {
        if (((s.tag_word >> (2 * n)) & 3) != TAG_Empty) {
            int shift = 2 * n;
            s.tag_word = (s.tag_word & ~(3u << shift)) | (u32(FPU_tagof(&s.registers[n])) << shift);
        }
    }
    return 0;
}
