// Fonts of the frame-buffer console: reading the glyphs back, loading a
// user font (shared between consoles when identical), choosing a built-in
// font, copying another console's font, and switching the screen between
// 256 and 512 glyphs.
#include "fbcon.h"

#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr int MAX_FONT_NAME = 32;

void free_user_font(u8* data) { kfree(data - FONT_EXTRA_WORDS * sizeof(int)); }

// Bytes one glyph row takes in the packed layout (3-byte rows padded to 4).
int packed_row_bytes(int w) { return w <= 8 ? 1 : w <= 16 ? 2 : 4; }
// Bytes one glyph row takes in the caller's 32-row layout.
int layout_row_bytes(int w) { return w <= 8 ? 1 : w <= 16 ? 2 : w <= 24 ? 3 : 4; }

int get_font(display* p, console_font_op* op)
{
    op->width = u32(fontwidth(p));
    op->height = u32(fontheight(p));
    op->charcount = p->charmask == 0x1ff ? 512 : 256;
    if (!op->data)
        return 0;
    int h = fontheight(p);
    int in = packed_row_bytes(int(op->width)), out = layout_row_bytes(int(op->width));
    const u8* src = p->fontdata;
    u8* dst = op->data;
    for (u32 i = 0; i < op->charcount; i++) {
        for (int j = 0; j < h; j++, src += in, dst += out)
            memcpy(dst, src, unsigned(out));
        memset(dst, 0, unsigned(out * (32 - h)));
        dst += out * (32 - h);
    }
    return 0;
}

// The cells of the screen, the erase cell and the attribute follow the
// glyph count: 512 glyphs take bit 8 of the cell, moving the colours up.
void convert_cells(vc_state* vc, display* p, int cnt)
{
    u16* cp = reinterpret_cast<u16*>(vc->vc_origin);
    int count = int(vc->vc_screenbuf_size / 2);
    if (vc->vc_hi_font_mask && cnt == 256) {
        vc->vc_hi_font_mask = 0;
        if (vc->can_do_color())
            vc->vc_complement_mask >>= 1;
        p->fgshift--;
        p->bgshift--;
        p->charmask = 0xff;
        if (vc->can_do_color()) {
            for (; count > 0; count--, cp++) {
                u16 c = scr_readw(cp);
                scr_writew(u16(((c & 0xfe00) >> 1) | (c & 0xff)), cp);
            }
            u16 c = vc->vc_video_erase_char;
            vc->vc_video_erase_char = u16(((c & 0xfe00) >> 1) | (c & 0xff));
            vc->vc_attr >>= 1;
        }
    } else if (!vc->vc_hi_font_mask && cnt == 512) {
        vc->vc_hi_font_mask = 0x100;
        if (vc->can_do_color())
            vc->vc_complement_mask <<= 1;
        p->fgshift++;
        p->bgshift++;
        p->charmask = 0x1ff;
        for (; count > 0; count--, cp++) {
            u16 c = scr_readw(cp);
            scr_writew(vc->can_do_color() ? u16(((c & 0xff00) << 1) | (c & 0xff)) : u16(c & ~0x100), cp);
        }
        u16 c = vc->vc_video_erase_char;
        if (vc->can_do_color()) {
            vc->vc_video_erase_char = u16(((c & 0xff00) << 1) | (c & 0xff));
            vc->vc_attr = u8(vc->vc_attr << 1);
        } else {
            vc->vc_video_erase_char = u16(c & ~0x100);
        }
    }
}

int do_set_font(int unit, console_font_op* op, u8* data, int userfont)
{
    display* p = &fb_display[unit];
    vc_state* vc = p->conp;
    int w = int(op->width), h = int(op->height);
    if (!vc || !fontwidthvalid(p, w)) {
        if (userfont && op->op != KD_FONT_OP_COPY && !font_refcount(data))
            free_user_font(data);
        return -ENXIO;
    }
    if (console_visible(vc) && softback_lines)
        fbcon_set_origin(vc);
    bool resize = w != fontwidth(p) || h != fontheight(p);
    u8* old_data = p->userfont ? p->fontdata : nullptr;
    int cnt = userfont ? font_charcount(data) : 256;
    p->fontdata = data;
    p->userfont = userfont;
    if (userfont)
        font_refcount(data)++;
    p->_fontwidth = u16(w);
    p->_fontheight = u16(h);
    convert_cells(vc, p, cnt);
    fbcon_font_widths(p);
    if (resize) {
        p->var.xoffset = p->var.yoffset = 0;
        p->yscroll = 0;
        p->vrows = fbcon_virtual_rows(p);
        p->scrollmode = fbcon_choose_scrollmode(p);
        vc_resize(p->var.yres / unsigned(h), p->var.xres / unsigned(w), unsigned(unit), unsigned(unit));
        if (console_visible(vc) && softback_buf)
            fbcon_softback_reset_end(vc);
    } else if (console_visible(vc) && fbcon_text_mode(unit)) {
        if (p->dispsw->clear_margins)
            p->dispsw->clear_margins(vc, p, 0);
        redraw_screen(unit, 0);
    }
    if (old_data && --font_refcount(old_data) == 0)
        free_user_font(old_data);
    return 0;
}

int set_font(int unit, console_font_op* op)
{
    int w = int(op->width), h = int(op->height);
    if (w <= 0 || w > 32 || h <= 0 || h > 32 || (op->charcount != 256 && op->charcount != 512))
        return -EINVAL;
    int in = layout_row_bytes(w), out = packed_row_bytes(w);
    int size = h * out * int(op->charcount);
    u8* block = static_cast<u8*>(kmalloc(unsigned(FONT_EXTRA_WORDS * int(sizeof(int)) + size), GFP_USER));
    if (!block)
        return -ENOMEM;
    u8* new_data = block + FONT_EXTRA_WORDS * sizeof(int);
    font_size(new_data) = size;
    font_charcount(new_data) = int(op->charcount);
    font_refcount(new_data) = 0;
    const u8* src = op->data;
    u8* dst = new_data;
    for (u32 i = 0; i < op->charcount; i++) {
        for (int j = 0; j < h; j++, src += in, dst += out) {
            memcpy(dst, src, unsigned(in));
            if (out > in)
                dst[3] = 0;
        }
        src += in * (32 - h);
    }
    // 256 or 512 glyphs make the size a multiple of four.
    u32 sum = 0;
    for (int i = 0; i < size; i += 4) {
        u32 word;
        memcpy(&word, new_data + i, 4);
        sum += word;
    }
    font_sum(new_data) = int(sum);
    for (int i = 0; i < FB_NUM_CONSOLES; i++) {
        display* q = &fb_display[i];
        if (q->userfont && q->fontdata && font_sum(q->fontdata) == int(sum) && font_size(q->fontdata) == size &&
            fontwidth(q) == w && !memcmp(q->fontdata, new_data, unsigned(size))) {
            kfree(block);
            new_data = q->fontdata;
            break;
        }
    }
    return do_set_font(unit, op, new_data, 1);
}

int set_default_font(int unit, console_font_op* op)
{
    display* p = &fb_display[unit];
    const fbcon_font_desc* f;
    if (!op->data) {
        f = fbcon_get_default_font(int(p->var.xres), int(p->var.yres));
    } else {
        char name[MAX_FONT_NAME];
        if (strncpy_from_user(name, reinterpret_cast<const char*>(op->data), MAX_FONT_NAME - 1) < 0)
            return -EFAULT;
        name[MAX_FONT_NAME - 1] = 0;
        f = fbcon_find_font(name);
        if (!f)
            return -ENOENT;
    }
    op->width = u32(f->width);
    op->height = u32(f->height);
    return do_set_font(unit, op, static_cast<u8*>(const_cast<void*>(f->data)), 0);
}

int copy_font(int unit, console_font_op* op)
{
    display* p = &fb_display[unit];
    int h = int(op->height);
    if (h < 0 || !vc_cons_allocated(unsigned(h)))
        return -ENOTTY;
    if (h == unit)
        return 0;
    display* od = &fb_display[h];
    if (!od->fontdata)
        return -EINVAL;   // that console draws no glyphs of its own
    if (od->fontdata == p->fontdata)
        return 0;
    op->width = u32(fontwidth(od));
    op->height = u32(fontheight(od));
    return do_set_font(unit, op, od->fontdata, od->userfont);
}

} // namespace

void fbcon_free_font(display* p)
{
    if (p->userfont && p->fontdata && --font_refcount(p->fontdata) == 0)
        free_user_font(p->fontdata);
    p->fontdata = nullptr;
    p->userfont = 0;
}

int fbcon_font_op(vc_state* vc, console_font_op* op)
{
    int unit = vc->vc_num;
    switch (op->op) {
    case KD_FONT_OP_SET:
        return set_font(unit, op);
    case KD_FONT_OP_GET:
        return get_font(&fb_display[unit], op);
    case KD_FONT_OP_SET_DEFAULT:
        return set_default_font(unit, op);
    case KD_FONT_OP_COPY:
        return copy_font(unit, op);
    default:
        return -ENOSYS;
    }
}
