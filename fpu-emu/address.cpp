// Operand addresses of the memory forms: ModR/M, SIB and displacement in
// 32-bit and 16-bit addressing, with the segment step of flat,
// virtual-8086 and segmented code.
#include "fpu_emu.h"

namespace {

// Frame slots of the general registers by register number, and of the
// segment registers by segment code (1 CS .. 6 SS, 7 none).
long& general_register(emu_frame* f, int n)
{
    register_frame& r = f->regs;
    switch (n & 7) {
    case 0: return r.eax;
    case 1: return r.ecx;
    case 2: return r.edx;
    case 3: return r.ebx;
    case 4: return r.oldesp;
    case 5: return r.ebp;
    case 6: return r.esi;
    default: return r.edi;
    }
}

u32 vm86_selector(emu_frame* f, int code)
{
    switch (code) {
    case PREFIX_CS: return u32(f->regs.cs) & 0xFFFF;
    case PREFIX_DS: return u32(f->vm86_ds) & 0xFFFF;
    case PREFIX_ES: return u32(f->vm86_es) & 0xFFFF;
    case PREFIX_FS: return u32(f->vm86_fs) & 0xFFFF;
    case PREFIX_GS: return u32(f->vm86_gs) & 0xFFFF;
    case PREFIX_SS: return u32(f->regs.oldss) & 0xFFFF;
    default: return u32(f->vm86_ds) & 0xFFFF;
    }
}

u32 pm_selector(emu_frame* f, int code)
{
    switch (code) {
    case PREFIX_CS: return u32(f->regs.cs) & 0xFFFF;
    case PREFIX_ES: return u32(f->regs.es) & 0xFFFF;
    case PREFIX_FS: return fpu_read_fs() & 0xFFFF;
    case PREFIX_GS: return fpu_read_gs() & 0xFFFF;
    case PREFIX_SS: return u32(f->regs.oldss) & 0xFFFF;
    default: return u32(f->regs.ds) & 0xFFFF;
    }
}

u32 vm86_segment(u8 code, fpu_pointer* p)
{
    emu_frame* f = fpu().frame;
    if (code < 1 || code > 7) {
        FPU_exception(EX_INTERNAL | 0x130);
        math_abort(f, 11);
    }
    u32 sel = vm86_selector(f, code);
    p->selector = sel;
    return sel << 4;
}

// Writes: the store forms of the load/store group (odd first byte, ModR/M
// bit 4). The arithmetic group's bit 4 marks compares and divides, which
// only read. eip is just past the ModR/M byte here.
bool is_store(u8 modrm, u32 eip)
{
    if (!(modrm & 0x10))
        return false;
    return fpu_read_user(eip - 2, 1) & 1;
}

u32 pm_address(u8 modrm, u8 code, fpu_pointer* p, u32 offset, bool store)
{
    emu_frame* f = fpu().frame;
    if (code < 1 || code > 7) {
        FPU_exception(EX_INTERNAL | 0x132);
        math_abort(f, 11);
    }
    (void)modrm;
    u32 sel = pm_selector(f, code);
    p->selector = sel;
    u32 lo, hi;
    if (!fpu_descriptor(sel, &lo, &hi))
        math_abort(f, 11);
    u32 base = descriptor_base(lo, hi);
    u32 address = base + offset;
    u32 last = descriptor_last(lo, hi);
    u32 room;
    if ((hi & 0xC00) == 0x400) {
        // Expand-down data: the valid offsets lie above the limit.
        u32 top_byte;
        if (hi & 0x00800000) {
            top_byte = 0xFFFFFFFF;
        } else {
            top_byte = base + 0x100000;
            if (top_byte < base)
                top_byte = 0xFFFFFFFF;
        }
        if (address <= last || address >= top_byte)
            room = 0;
        else
            room = top_byte - address > 255 ? 255 : top_byte - address;
    } else {
        if (address > last || address < base)
            room = 0;
        else
            room = last - address >= 254 ? 255 : last - address + 1;
    }
    if ((hi & 0xA00) == 0x800)
        room = 0;  // execute-only code
    else if (store && (hi & 0xA00) != 0x200)
        room = 0;  // not a writable data segment
    fpu().operand_room = u8(room);
    return address;
}

u32 sib(int mod, u32* eip)
{
    emu_frame* f = fpu().frame;
    u8 byte = u8(fpu_fetch(*eip, 1));
    (*eip)++;
    int scale = byte >> 6, index = (byte >> 3) & 7, base = byte & 7;
    u32 offset = (base == 5 && mod == 0) ? 0 : u32(general_register(f, base));
    if (index == 4) {
        if (scale)
            FPU_exception(EX_Invalid);
    } else {
        offset += u32(general_register(f, index)) << scale;
    }
    if (mod == 1) {
        offset += u32(s32(s8(fpu_fetch(*eip, 1))));
        (*eip)++;
    } else if (mod == 2 || base == 5) {
        offset += fpu_fetch(*eip, 4);
        *eip += 4;
    }
    return offset;
}

u32 segment_step(u8 modrm, u32 address, fpu_pointer* p, fpu_addr_modes modes, bool store, int bad)
{
    switch (modes.mode) {
    case MODE_FLAT:
        return address;
    case MODE_VM86:
        return address + vm86_segment(modes.segment, p);
    case MODE_PM32:
    case MODE_PM16:
        return pm_address(modrm, modes.segment, p, address, store);
    default:
        FPU_exception(EX_INTERNAL | bad);
        return address;
    }
}

// The common first step: no stores through CS in flat code.
bool first_step(u8 modrm, u32 eip, fpu_pointer* p, fpu_addr_modes modes)
{
    emu_frame* f = fpu().frame;
    bool store = is_store(modrm, eip);
    if (modes.mode == MODE_FLAT && store && modes.segment == PREFIX_CS)
        math_abort(f, 11);
    p->selector = u32(f->regs.ds) & 0xFFFF;
    return store;
}

}  // namespace

u32 descriptor_base(u32 lo, u32 hi) { return (hi & 0xFF000000) | ((hi & 0xFF) << 16) | (lo >> 16); }

u32 descriptor_last(u32 lo, u32 hi)
{
    u32 base = descriptor_base(lo, hi);
    u32 raw = (hi & 0x000F0000) | (lo & 0xFFFF);
    u32 last = (hi & 0x00800000) ? base + ((raw + 1) << 12) - 1 : base + raw;
    return last < base ? 0xFFFFFFFF : last;
}

u32 FPU_get_address(u8 modrm, u32* eip, fpu_pointer* p, fpu_addr_modes modes)
{
    emu_frame* f = fpu().frame;
    bool store = first_step(modrm, *eip, p, modes);
    int mod = modrm >> 6, rm = modrm & 7;
    u32 address;
    if (rm == 4) {
        address = sib(mod, eip);
    } else if (mod == 0 && rm == 5) {
        address = fpu_fetch(*eip, 4);
        *eip += 4;
    } else {
        address = u32(general_register(f, rm));
        if (mod == 1) {
            address += u32(s32(s8(fpu_fetch(*eip, 1))));
            (*eip)++;
        } else if (mod == 2) {
            address += fpu_fetch(*eip, 4);
            *eip += 4;
        }
    }
    p->offset = address;
    return segment_step(modrm, address, p, modes, store, 0x133);
}

u32 FPU_get_address_16(u8 modrm, u32* eip, fpu_pointer* p, fpu_addr_modes modes)
{
    emu_frame* f = fpu().frame;
    bool store = first_step(modrm, *eip, p, modes);
    int mod = modrm >> 6, rm = modrm & 7;
    u32 address = 0;
    if (mod == 0 && rm == 6) {
        address = fpu_fetch(*eip, 2) & 0xFFFF;
        *eip += 2;
    } else {
        if (mod == 1) {
            address = u32(s32(s8(fpu_fetch(*eip, 1))));
            (*eip)++;
        } else if (mod == 2) {
            address = fpu_fetch(*eip, 2) & 0xFFFF;
            *eip += 2;
        }
        register_frame& r = f->regs;
        switch (rm) {
        case 0: address += u32(r.ebx) + u32(r.esi); break;
        case 1: address += u32(r.ebx) + u32(r.edi); break;
        case 2: address += u32(r.ebp) + u32(r.esi); break;
        case 3: address += u32(r.ebp) + u32(r.edi); break;
        case 4: address += u32(r.esi); break;
        case 5: address += u32(r.edi); break;
        case 6: address += u32(r.ebp); break;
        default: address += u32(r.ebx); break;
        }
        if ((rm == 2 || rm == 3 || rm == 6) && modes.segment == PREFIX_DEFAULT)
            modes.segment = PREFIX_SS;
    }
    address &= 0xFFFF;
    p->offset = address;
    return segment_step(modrm, address, p, modes, store, 0x131);
}
