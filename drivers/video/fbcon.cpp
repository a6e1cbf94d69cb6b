// The frame-buffer console: a display driver of the virtual consoles that
// draws text on graphics frame buffers through the pixel-format operations
// of each console's display, with a blinking software cursor and the boot
// logo. Scrolling and scroll-back live in fbcon_scroll.cpp, fonts in
// fbcon_font.cpp, the logo in fbcon_logo.cpp.
#include "fbcon.h"

#include <vemox/consolemap.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <uapi/errno.h>
#include <vemox/export.h>

int logo_shown = -1;
int logo_lines;
int cursor_on, cursor_drawn, vbl_cursor_cnt;
int cursor_blink_rate;
int scrollback_phys_max, scrollback_max, scrollback_current;
unsigned long softback_buf, softback_top, softback_curr, softback_in, softback_end;
int softback_lines;
int fbcon_softback_size = 32768;

u16 palette_red[16], palette_green[16], palette_blue[16];
fb_cmap palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

namespace {

void dummy_setup(display*) {}
void dummy_bmove(display*, int, int, int, int, int, int) {}
void dummy_clear(vc_state*, display*, int, int, int, int) {}
void dummy_putc(vc_state*, display*, int, int, int) {}
void dummy_putcs(vc_state*, display*, const u16*, int, int, int) {}
void dummy_revc(display*, int, int) {}

constexpr unsigned long CURSOR_TICKS = HZ / 50;

void cursor_timer_handler(unsigned long);
timer_list cursor_timer = {nullptr, nullptr, 0, 0, cursor_timer_handler};
bool started;

// Only the foreground console's cursor cell is touched here.
void cursor_timer_handler(unsigned long)
{
    if (cursor_on && vbl_cursor_cnt && --vbl_cursor_cnt == 0) {
        display* p = &fb_display[fg_console];
        if (p->conp && p->dispsw && p->dispsw->revc)
            p->dispsw->revc(p, p->cursor_x, real_y(p, p->cursor_y));
        cursor_drawn ^= 1;
        vbl_cursor_cnt = cursor_blink_rate;
    }
    cursor_timer.expires = jiffies + CURSOR_TICKS;
    add_timer(&cursor_timer);
}

const char* fbcon_startup()
{
    if (!started && num_registered_fb) {
        started = true;
        cursor_blink_rate = 20;
        init_timer(&cursor_timer);
        cursor_timer.function = cursor_timer_handler;
        cursor_timer.expires = jiffies + CURSOR_TICKS;
        add_timer(&cursor_timer);
    }
    return "frame buffer device";
}

void fbcon_setup(int con, int init, int logo);

int fbcon_changevar(int con)
{
    if (fb_display[con].conp)
        fbcon_setup(con, 0, 0);
    return 0;
}

void fbcon_init(vc_state* vc, int init)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    fb_info* info = registered_fb[int(con2fb_map[unit])];
    if (!info) {
        // Only a console mapped to a registered frame buffer is taken over;
        // this one draws nothing until it is.
        memset(p, 0, sizeof(*p));
        p->dispsw = &fbcon_dummy;
        return;
    }
    info->changevar = fbcon_changevar;
    *p = *info->disp;
    p->conp = vc;
    p->fb_info = info;
    p->cmap.len = 0;
    p->cmap.red = p->cmap.green = p->cmap.blue = p->cmap.transp = nullptr;
    p->fontdata = nullptr;
    p->userfont = 0;
    fbcon_setup(unit, init, !init);
    vc->vc_display_fg = &info->display_fg;
    if (!info->display_fg)
        info->display_fg = vc;
}

void fbcon_deinit(vc_state* vc)
{
    display* p = &fb_display[vc->vc_num];
    fbcon_free_font(p);
    p->dispsw = &fbcon_dummy;
    p->conp = nullptr;
}

// Room for the logo at the top: the old screen moves down, or the rows it
// would push out are kept and put back below it once the console grew.
u16* make_room_for_logo(vc_state* vc, display* p, int old_rows, int old_cols, int nr_rows, int nr_cols)
{
    u16* save = nullptr;
    logo_lines = (LOGO_H + fontheight(p) - 1) / fontheight(p);
    u16* q = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(old_rows));
    int step = logo_lines * old_cols;
    u16* r = q - step;
    if (r < reinterpret_cast<u16*>(vc->vc_origin))
        r = reinterpret_cast<u16*>(vc->vc_origin);
    for (; r < q; r++)
        if (scr_readw(r) != vc->vc_video_erase_char)
            break;
    if (r != q && nr_rows >= old_rows + logo_lines) {
        save = static_cast<u16*>(kmalloc(unsigned(logo_lines * nr_cols * 2), GFP_KERNEL));
        if (save) {
            int w = old_cols < nr_cols ? old_cols : nr_cols;
            scr_memsetw(save, vc->vc_video_erase_char, unsigned(logo_lines * nr_cols * 2));
            r = q - step;
            for (int cnt = 0; cnt < logo_lines; cnt++, r += old_cols)
                scr_memmovew(save + cnt * nr_cols, r, unsigned(2 * w));
            r = q;
        }
    }
    if (r == q && old_rows > logo_lines) {
        // Move every row down by the logo's rows, from the bottom up.
        for (int row = old_rows - logo_lines - 1; row >= 0; row--) {
            u16* src = reinterpret_cast<u16*>(vc->vc_origin) + row * old_cols;
            scr_memmovew(src + step, src, vc->vc_size_row);
        }
        if (!save) {
            vc->vc_y += u32(logo_lines);
            vc->vc_pos += u32(logo_lines) * vc->vc_size_row;
        }
    }
    int clear_rows = logo_lines < old_rows ? logo_lines : old_rows;
    scr_memsetw(reinterpret_cast<u16*>(vc->vc_origin), vc->vc_video_erase_char, vc->vc_size_row * u32(clear_rows));
    return save;
}

void fbcon_setup(int con, int init, int logo)
{
    display* p = &fb_display[con];
    vc_state* vc = p->conp;
    int charcnt = 256;

    if (con != fg_console || (p->fb_info->flags & FBINFO_FLAG_MODULE) || p->type == FB_TYPE_TEXT)
        logo = 0;
    p->var.xoffset = p->var.yoffset = 0;
    p->yscroll = 0;

    if (con == fg_console && p->type != FB_TYPE_TEXT) {
        if (fbcon_softback_size) {
            if (!softback_buf) {
                softback_buf = reinterpret_cast<unsigned long>(kmalloc(unsigned(fbcon_softback_size), GFP_KERNEL));
                if (!softback_buf) {
                    fbcon_softback_size = 0;
                    softback_top = 0;
                }
            }
        } else if (softback_buf) {
            kfree(reinterpret_cast<void*>(softback_buf));
            softback_buf = 0;
            softback_top = 0;
        }
        if (softback_buf)
            softback_in = softback_top = softback_curr = softback_buf;
        softback_lines = 0;
    }

    int i;
    for (i = 0; i < FB_NUM_CONSOLES; i++)
        if (i != con && fb_display[i].fb_info == p->fb_info && fb_display[i].conp && fb_display[i].fontdata)
            break;
    fbcon_free_font(p);
    if (i < FB_NUM_CONSOLES) {
        display* q = &fb_display[i];
        if (fontwidthvalid(p, fontwidth(q))) {
            p->_fontwidth = q->_fontwidth;
            p->_fontheight = q->_fontheight;
            p->_fontwidthlog = q->_fontwidthlog;
            p->_fontheightlog = q->_fontheightlog;
            p->fontdata = q->fontdata;
            p->userfont = q->userfont;
            if (p->userfont) {
                font_refcount(p->fontdata)++;
                charcnt = font_charcount(p->fontdata);
            }
            con_copy_unimap(con, i);
        }
    }
    if (!p->fontdata) {
        const fbcon_font_desc* font = nullptr;
        if (p->fb_info->fontname[0])
            font = fbcon_find_font(p->fb_info->fontname);
        if (!font)
            font = fbcon_get_default_font(int(p->var.xres), int(p->var.yres));
        p->_fontwidth = u16(font->width);
        p->_fontheight = u16(font->height);
        p->fontdata = static_cast<u8*>(const_cast<void*>(font->data));
        fbcon_font_widths(p);
    }
    if (!fontwidthvalid(p, fontwidth(p))) {
        printk("<3>fbcon_setup: No support for fontwidth %d\n", fontwidth(p));
        p->dispsw = &fbcon_dummy;
    }
    if (p->dispsw->set_font)
        p->dispsw->set_font(p, fontwidth(p), fontheight(p));
    p->scrollmode = fbcon_choose_scrollmode(p);

    int old_cols = int(vc->vc_cols), old_rows = int(vc->vc_rows);
    int nr_cols = int(p->var.xres) / fontwidth(p);
    int nr_rows = int(p->var.yres) / fontheight(p);
    u16* save = nullptr;
    if (logo)
        save = make_room_for_logo(vc, p, old_rows, old_cols, nr_rows, nr_cols);

    if (init) {
        vc->vc_cols = u32(nr_cols);
        vc->vc_rows = u32(nr_rows);
    }
    p->vrows = fbcon_virtual_rows(p);

    vc->set_flag(VCF_CAN_DO_COLOR, p->var.bits_per_pixel != 1);
    vc->vc_complement_mask = vc->can_do_color() ? 0x7700 : 0x0800;
    if (charcnt == 256) {
        vc->vc_hi_font_mask = 0;
        p->fgshift = 8;
        p->bgshift = 12;
        p->charmask = 0xff;
    } else {
        vc->vc_hi_font_mask = 0x100;
        if (vc->can_do_color())
            vc->vc_complement_mask <<= 1;
        p->fgshift = 9;
        p->bgshift = 13;
        p->charmask = 0x1ff;
    }

    if (p->dispsw == &fbcon_dummy)
        printk("<4>fbcon_setup: type %d (aux %d, depth %d) not supported\n", p->type, p->type_aux,
               int(p->var.bits_per_pixel));
    p->dispsw->setup(p);
    p->fgcol = p->var.bits_per_pixel > 2 ? 7 : (1 << p->var.bits_per_pixel) - 1;
    p->bgcol = 0;

    if (!init) {
        if (int(vc->vc_cols) != nr_cols || int(vc->vc_rows) != nr_rows) {
            vc_resize(unsigned(nr_rows), unsigned(nr_cols), unsigned(con), unsigned(con));
        } else if (console_visible(vc) && fbcon_text_mode(con)) {
            if (p->dispsw->clear_margins)
                p->dispsw->clear_margins(vc, p, 0);
            redraw_screen(con, 0);
        }
        if (save) {
            // Only rows the resized screen holds are put back.
            if (int(vc->vc_rows) >= old_rows + logo_lines && int(vc->vc_cols) == nr_cols) {
                u16* q = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(old_rows));
                scr_memmovew(q, save, unsigned(logo_lines * nr_cols * 2));
                vc->vc_y += u32(logo_lines);
                vc->vc_pos += u32(logo_lines) * vc->vc_size_row;
            }
            kfree(save);
        }
    }
    if (logo) {
        logo_shown = -2;
        vc->vc_top = u32(logo_lines);
    }
    if (con == fg_console && softback_buf)
        fbcon_softback_reset_end(vc);
}

void fbcon_putc(vc_state* vc, int c, int ypos, int xpos)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    if (fbcon_blanked(p) || !fbcon_text_mode(unit))
        return;
    bool redraw_cursor = false;
    if (p->cursor_x == xpos && p->cursor_y == ypos) {
        cursor_undrawn();
        redraw_cursor = true;
    }
    p->dispsw->putc(vc, p, c, real_y(p, ypos), xpos);
    if (redraw_cursor)
        vbl_cursor_cnt = CURSOR_DRAW_DELAY;
}

void fbcon_putcs(vc_state* vc, const u16* s, int count, int ypos, int xpos)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    if (fbcon_blanked(p) || !fbcon_text_mode(unit))
        return;
    bool redraw_cursor = false;
    if (p->cursor_y == ypos && xpos <= p->cursor_x && p->cursor_x < xpos + count) {
        cursor_undrawn();
        redraw_cursor = true;
    }
    p->dispsw->putcs(vc, p, s, count, real_y(p, ypos), xpos);
    if (redraw_cursor)
        vbl_cursor_cnt = CURSOR_DRAW_DELAY;
}

int fbcon_switch(vc_state* vc)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    fb_info* info = p->fb_info;

    if (softback_top) {
        if (softback_lines)
            fbcon_set_origin(vc);
        softback_top = softback_curr = softback_in = softback_buf;
        softback_lines = 0;
        fbcon_softback_reset_end(vc);
    }
    if (logo_shown >= 0) {
        vc_state* other = vc_cons[logo_shown];
        if (other && other->vc_top == u32(logo_lines) && other->vc_bottom == other->vc_rows)
            other->vc_top = 0;
        logo_shown = -1;
    }
    p->var.yoffset = 0;
    p->yscroll = 0;
    switch (p->scrollmode & SCROLL_YMASK) {
    case SCROLL_YWRAP:
        scrollback_phys_max = p->vrows - int(vc->vc_rows);
        break;
    case SCROLL_YPAN:
        scrollback_phys_max = p->vrows - 2 * int(vc->vc_rows);
        if (scrollback_phys_max < 0)
            scrollback_phys_max = 0;
        break;
    default:
        scrollback_phys_max = 0;
        break;
    }
    scrollback_max = scrollback_current = 0;

    if (info && info->switch_con)
        info->switch_con(unit, info);
    if (p->dispsw->clear_margins && fbcon_text_mode(unit))
        p->dispsw->clear_margins(vc, p, 0);
    if (logo_shown == -2) {
        logo_shown = fg_console;
        fbcon_show_logo();
        update_region(fg_console, vc->vc_origin + vc->vc_size_row * vc->vc_top,
                      int(vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2));
        return 0;
    }
    return 1;
}

int fbcon_blank(vc_state* vc, int blank)
{
    display* p = &fb_display[vc->vc_num];
    fb_info* info = p->fb_info;
    if (blank < 0)
        return 0;
    fbcon_cursor(vc, blank ? CM_ERASE : CM_DRAW);
    if (!p->can_soft_blank) {
        if (!blank)
            return 1;   // the console layer redraws from the screen buffer
        if (p->visual == FB_VISUAL_MONO01) {
            if (p->screen_base)
                memset(p->screen_base, 0xff, p->var.yres_virtual * p->line_length);
        } else {
            u16 oldc = vc->vc_video_erase_char;
            vc->vc_video_erase_char &= p->charmask;
            int height = int(vc->vc_rows);
            int y_break = p->vrows - p->yscroll;
            if (height > y_break) {
                p->dispsw->clear(vc, p, real_y(p, 0), 0, y_break, int(vc->vc_cols));
                p->dispsw->clear(vc, p, real_y(p, y_break), 0, height - y_break, int(vc->vc_cols));
            } else {
                p->dispsw->clear(vc, p, real_y(p, 0), 0, height, int(vc->vc_cols));
            }
            vc->vc_video_erase_char = oldc;
        }
        return 0;
    }
    if (info && info->blank)
        info->blank(blank, info);
    return 0;
}

int fbcon_set_palette(vc_state* vc, const unsigned char* table)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    if (!vc->can_do_color() || fbcon_blanked(p) || !p->fb_info)
        return -EINVAL;
    for (int i = 0, j = 0; i < 16; i++) {
        int k = table[i] & 15;
        palette_red[k] = u16(vc->vc_palette[j++] * 257);
        palette_green[k] = u16(vc->vc_palette[j++] * 257);
        palette_blue[k] = u16(vc->vc_palette[j++] * 257);
    }
    palette_cmap.len = p->var.bits_per_pixel <= 4 ? 1u << p->var.bits_per_pixel : 16;
    palette_cmap.start = 0;
    return p->fb_info->fbops->fb_set_cmap(&palette_cmap, 1, unit, p->fb_info);
}

} // namespace

bool fbcon_blanked(const display* p) { return !p->can_soft_blank && console_blanked; }

void fbcon_clear(vc_state* vc, int sy, int sx, int height, int width)
{
    display* p = &fb_display[vc->vc_num];
    if (fbcon_blanked(p) || !height || !width)
        return;
    bool redraw_cursor = false;
    if (sy <= p->cursor_y && p->cursor_y < sy + height && sx <= p->cursor_x && p->cursor_x < sx + width) {
        cursor_undrawn();
        redraw_cursor = true;
    }
    // A clear across the wrap point is two clears.
    int y_break = p->vrows - p->yscroll;
    if (sy < y_break && sy + height - 1 >= y_break) {
        int b = y_break - sy;
        p->dispsw->clear(vc, p, real_y(p, sy), sx, b, width);
        p->dispsw->clear(vc, p, real_y(p, sy + b), sx, height - b, width);
    } else {
        p->dispsw->clear(vc, p, real_y(p, sy), sx, height, width);
    }
    if (redraw_cursor)
        vbl_cursor_cnt = CURSOR_DRAW_DELAY;
}

void fbcon_cursor(vc_state* vc, int mode)
{
    display* p = &fb_display[vc->vc_num];
    int y = int(vc->vc_y);
    if (mode & CM_SOFTBACK) {
        mode &= ~CM_SOFTBACK;
        if (softback_lines) {
            if (y + softback_lines >= int(vc->vc_rows))
                mode = CM_ERASE;
            else
                y += softback_lines;
        }
    } else if (softback_lines) {
        fbcon_set_origin(vc);
    }
    if (p->dispsw->cursor) {
        p->cursor_x = u16(vc->vc_x);
        p->cursor_y = u16(y);
        p->dispsw->cursor(p, mode, p->cursor_x, real_y(p, p->cursor_y));
        return;
    }
    // No flicker when nothing changes.
    if (p->cursor_x == vc->vc_x && p->cursor_y == y && (mode == CM_ERASE) == !cursor_on)
        return;
    cursor_on = 0;
    if (cursor_drawn)
        p->dispsw->revc(p, p->cursor_x, real_y(p, p->cursor_y));
    p->cursor_x = u16(vc->vc_x);
    p->cursor_y = u16(y);
    switch (mode) {
    case CM_ERASE:
        cursor_drawn = 0;
        break;
    case CM_MOVE:
    case CM_DRAW:
        if (cursor_drawn)
            p->dispsw->revc(p, p->cursor_x, real_y(p, p->cursor_y));
        vbl_cursor_cnt = CURSOR_DRAW_DELAY;
        cursor_on = 1;
        break;
    }
}

fbcon_draw_ops fbcon_dummy = {
    dummy_setup, dummy_bmove, dummy_clear, dummy_putc, dummy_putcs, dummy_revc, nullptr, nullptr, nullptr, 0,
};

extern const conswitch fb_con = {
    fbcon_startup, fbcon_init, fbcon_deinit, fbcon_clear, fbcon_putc, fbcon_putcs, fbcon_cursor, fbcon_scroll,
    fbcon_bmove, fbcon_switch, fbcon_blank, fbcon_font_op, fbcon_set_palette, fbcon_scrolldelta, fbcon_set_origin,
    nullptr, nullptr, fbcon_invert_region, fbcon_screen_pos, fbcon_getxy,
};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(fb_con);
}  // namespace
