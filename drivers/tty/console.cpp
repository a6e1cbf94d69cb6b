// The virtual consoles: allocation and resizing, the screen primitives the
// escape-sequence interpreter builds on (cursor, scrolling, erasing,
// insertion), attributes, blanking, the palette, the console bottom half,
// kernel messages on a console and the start-up of the console layer.
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/console.h>
#include <vemox/tty.h>
#include <uapi/errno.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>
#include <vemox/interrupt.h>
#include <vemox/wait.h>
#include <vemox/signal.h>
#include <vemox/panic.h>
#include <asm/softirq.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <vemox/export.h>

vc_state* vc_cons[MAX_NR_CONSOLES];
vt_switch_state* vt_cons[MAX_NR_CONSOLES];
const conswitch* conswitchp;
const conswitch* con_driver_map[MAX_NR_CONSOLES];
int fg_console;
int want_console = -1;
int kmsg_redirect;
int console_blanked;
int blankinterval = 10 * 60 * 100;  // ten minutes of ticks
int vesa_blank_mode;
int vesa_off_interval;
int do_poke_blanked_console;
int scrollback_delta;
int (*console_blank_hook)(int);
vc_state* master_display_fg;
task_queue con_task_queue;

unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
int default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
int default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};

tty_driver console_driver;
tty_struct* console_table[MAX_NR_CONSOLES];

namespace {

int printable;
int softcursor_original = -1;
unsigned long printing;  // busy bit of the message console
int console_refcount;
termios* console_termios[MAX_NR_CONSOLES];
termios* console_termios_locked[MAX_NR_CONSOLES];

struct console_bh_guard {
    console_bh_guard() { disable_bh(CONSOLE_BH); }
    ~console_bh_guard() { enable_bh(CONSOLE_BH); }
    console_bh_guard(const console_bh_guard&) = delete;
    console_bh_guard& operator=(const console_bh_guard&) = delete;
};

u16* cell(const vc_state*, unsigned long addr) { return reinterpret_cast<u16*>(addr); }
u16* at(const vc_state* vc, unsigned x, unsigned y)
{
    return cell(vc, vc->vc_origin + y * vc->vc_size_row + 2 * x);
}
bool in_text_mode(const vc_state* vc) { return vt_cons[vc->vc_num]->vc_mode == KD_TEXT; }

// The blank timer, slot 0 of the fixed timer table.
void blank_timer_set(void (*fn)(), long delay, bool arm)
{
    timer_table[BLANK_TIMER].fn = fn;
    timer_table[BLANK_TIMER].expires = jiffies + delay;
    if (arm)
        timer_active |= 1ul << BLANK_TIMER;
    else
        timer_active &= ~(1ul << BLANK_TIMER);
}

void blank_screen() { do_blank_screen(0); }

void vesa_powerdown()
{
    vc_state* c = vc_cons[fg_console];
    blank_timer_set(unblank_screen, 0, false);
    switch (vesa_blank_mode) {
    case 0:
        c->vc_sw->con_blank(c, 2);
        break;
    case 1:
    case 2:
        c->vc_sw->con_blank(c, 4);
        break;
    }
}

u8 build_attr(vc_state* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse)
{
    if (vc->vc_sw->con_build_attr)
        return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse);
    u8 a = color;
    if (!vc->can_do_color())
        return u8(intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
    if (underline)
        a = u8((a & 0xf0) | vc->vc_ulcolor);
    else if (intensity == 0)
        a = u8((a & 0xf0) | vc->vc_halfcolor);
    if (reverse)
        a = u8((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    if (vc->vc_hi_font_mask == 0x100)
        a = u8(a << 1);
    return a;
}

void add_softcursor(vc_state* vc)
{
    int i = scr_readw(cell(vc, vc->vc_pos));
    u32 type = vc->vc_cursor_type;
    if (!(type & 0x10))
        return;
    if (softcursor_original != -1)
        return;
    softcursor_original = i;
    i |= (type >> 8) & 0xff00;
    i ^= type & 0xff00;
    if ((type & 0x20) && ((softcursor_original & 0x7000) == (i & 0x7000)))
        i ^= 0x7000;
    if ((type & 0x40) && ((i & 0x700) == ((i & 0x7000) >> 4)))
        i ^= 0x0700;
    scr_writew(u16(i), cell(vc, vc->vc_pos));
    if (console_visible(vc))
        vc->vc_sw->con_putc(vc, i, int(vc->vc_y), int(vc->vc_x));
}

void clear_buffer_attributes(vc_state* vc)
{
    u16* p = reinterpret_cast<u16*>(vc->vc_origin);
    int mask = vc->vc_hi_font_mask | 0xff;
    for (unsigned n = vc->vc_screenbuf_size / 2; n; n--, p++)
        scr_writew(u16((scr_readw(p) & mask) | (vc->vc_video_erase_char & ~mask)), p);
}

// Puts the console's text and cursor on its display.
void redraw(vc_state* vc)
{
    set_origin(vc);
    set_palette(vc);
    if (vc->vc_sw->con_switch(vc) && in_text_mode(vc))
        do_update_region(vc, vc->vc_origin, int(vc->vc_screenbuf_size / 2));
}

void set_window_size(vc_state* vc)
{
    tty_struct* tty = console_table[vc->vc_num];
    if (!tty)
        return;
    winsize ws{u16(vc->vc_rows), u16(vc->vc_cols), 0, 0};
    if ((ws.ws_row != tty->winsize.ws_row || ws.ws_col != tty->winsize.ws_col) && tty->pgrp > 0)
        kill_pg(tty->pgrp, SIGWINCH, 1);
    tty->winsize = ws;
}

void load_default_palette(vc_state* vc)
{
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = u8(default_red[j]);
        vc->vc_palette[k++] = u8(default_grn[j]);
        vc->vc_palette[k++] = u8(default_blu[j]);
    }
}

// The largest screen the display can hold (a text window in video memory).
unsigned long screen_limit(const conswitch* sw);

}  // namespace

bool console_visible(const vc_state* vc) { return *vc->vc_display_fg == vc; }

bool vc_cons_allocated(unsigned int n) { return n < MAX_NR_CONSOLES && vc_cons[n]; }

u16 vcs_scr_readw(vc_state* vc, const u16* org)
{
    if (org == cell(vc, vc->vc_pos) && softcursor_original != -1)
        return u16(softcursor_original);
    return scr_readw(org);
}

void vcs_scr_writew(vc_state* vc, u16 val, u16* org)
{
    scr_writew(val, org);
    if (org == cell(vc, vc->vc_pos)) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void update_attr(vc_state* vc)
{
    bool rev = vc->flag(VCF_REVERSE) != vc->flag(VCF_DECSCNM);
    vc->vc_attr = build_attr(vc, vc->vc_color, u8(vc->intensity()), vc->flag(VCF_BLINK),
                             vc->flag(VCF_UNDERLINE), rev);
    vc->vc_video_erase_char = u16(
        (build_attr(vc, vc->vc_color, 1, vc->flag(VCF_BLINK), 0, vc->flag(VCF_DECSCNM)) << 8) | ' ');
}

void do_update_region(vc_state* vc, unsigned long start, int count)
{
    u16* p = cell(vc, start);
    int xx, yy;
    if (vc->vc_sw->con_getxy) {
        // The driver gives the coordinates of start and where the row
        // after it begins (a scrolled-back view takes rows from elsewhere).
        start = vc->vc_sw->con_getxy(vc, start, &xx, &yy);
    } else {
        unsigned off = unsigned(start - vc->vc_origin) / 2;
        xx = int(off % vc->vc_cols);
        yy = int(off / vc->vc_cols);
    }
    while (count > 0) {
        int attrib = scr_readw(p) & 0xff00;
        int startx = xx;
        u16* q = p;
        while (xx < int(vc->vc_cols) && count) {
            if (attrib != (scr_readw(p) & 0xff00)) {
                if (p > q)
                    vc->vc_sw->con_putcs(vc, q, int(p - q), yy, startx);
                startx = xx;
                q = p;
                attrib = scr_readw(p) & 0xff00;
            }
            p++;
            xx++;
            count--;
        }
        if (p > q)
            vc->vc_sw->con_putcs(vc, q, int(p - q), yy, startx);
        if (vc->vc_sw->con_getxy) {
            p = cell(vc, start);
            start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
        }
        xx = 0;
        yy++;
    }
}

void update_region(int n, unsigned long start, int count)
{
    vc_state* vc = vc_cons[n];
    if (!console_visible(vc))
        return;
    hide_cursor(vc);
    do_update_region(vc, start, count);
    set_cursor(vc);
}

u16* screen_pos(int n, int w_offset, int viewed)
{
    vc_state* vc = vc_cons[n];
    if (!viewed)
        return cell(vc, vc->vc_origin + unsigned(w_offset) * 2);
    if (vc->vc_sw->con_screen_pos)
        return vc->vc_sw->con_screen_pos(vc, w_offset * 2);
    return cell(vc, vc->vc_visible_origin + unsigned(w_offset) * 2);
}

void invert_screen(int n, int offset, int count, int viewed)
{
    vc_state* vc = vc_cons[n];
    count /= 2;
    u16* p = screen_pos(n, offset / 2, viewed);
    if (vc->vc_sw->con_invert_region) {
        vc->vc_sw->con_invert_region(vc, p, count);
    } else {
        u16* q = p;
        for (int cnt = count; cnt > 0; cnt--, q++)
            scr_writew(invert_cell(vc, scr_readw(q)), q);
    }
    if (console_visible(vc))
        do_update_region(vc, reinterpret_cast<unsigned long>(p), count);
}

void complement_pos(int n, int offset)
{
    static u16* p;
    static u16 old;
    vc_state* vc = vc_cons[n];
    if (p) {
        scr_writew(old, p);
        if (console_visible(vc))
            vc->vc_sw->con_putc(vc, old, int(((reinterpret_cast<unsigned long>(p) - vc->vc_origin) / 2) / vc->vc_cols),
                                int(((reinterpret_cast<unsigned long>(p) - vc->vc_origin) / 2) % vc->vc_cols));
    }
    if (offset == -1) {
        p = nullptr;
        return;
    }
    p = screen_pos(n, offset / 2, 1);
    old = scr_readw(p);
    u16 nw = old ^ vc->vc_complement_mask;
    scr_writew(nw, p);
    if (console_visible(vc))
        vc->vc_sw->con_putc(vc, nw, int((offset / 2) / vc->vc_cols), int((offset / 2) % vc->vc_cols));
}

u16 screen_glyph(int n, int offset)
{
    vc_state* vc = vc_cons[n];
    u16 w = scr_readw(screen_pos(n, offset / 2, 1));
    u16 c = w & 0xff;
    if (w & vc->vc_hi_font_mask)
        c |= 0x100;
    return c;
}

void set_origin(vc_state* vc)
{
    if (!console_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
        vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

void hide_cursor(vc_state* vc)
{
    clear_selection();
    if (softcursor_original != -1) {
        scr_writew(u16(softcursor_original), cell(vc, vc->vc_pos));
        if (console_visible(vc))
            vc->vc_sw->con_putc(vc, softcursor_original, int(vc->vc_y), int(vc->vc_x));
        softcursor_original = -1;
    }
    vc->vc_sw->con_cursor(vc, CM_ERASE);
}

void set_cursor(vc_state* vc)
{
    if (!console_visible(vc) || console_blanked || !in_text_mode(vc))
        return;
    if (vc->flag(VCF_DECTCEM)) {
        clear_selection();
        add_softcursor(vc);
        if ((vc->vc_cursor_type & 0x0f) != 1)
            vc->vc_sw->con_cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

void gotoxy(vc_state* vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->vc_x = 0;
    else if (new_x >= int(vc->vc_cols))
        vc->vc_x = vc->vc_cols - 1;
    else
        vc->vc_x = u32(new_x);
    if (vc->flag(VCF_DECOM)) {
        min_y = int(vc->vc_top);
        max_y = int(vc->vc_bottom);
    } else {
        min_y = 0;
        max_y = int(vc->vc_rows);
    }
    if (new_y < min_y)
        vc->vc_y = u32(min_y);
    else if (new_y >= max_y)
        vc->vc_y = u32(max_y - 1);
    else
        vc->vc_y = u32(new_y);
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
    vc->set_flag(VCF_NEED_WRAP, false);
}

void gotoxay(vc_state* vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->flag(VCF_DECOM) ? int(vc->vc_top) + new_y : new_y);
}

void scrup(vc_state* vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = int(b - t - 1);
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (console_visible(vc) && vc->vc_sw->con_scroll(vc, int(t), int(b), SM_UP, nr))
        return;
    u16* d = at(vc, 0, t);
    u16* s = at(vc, 0, t + unsigned(nr));
    scr_memmovew(d, s, (b - t - unsigned(nr)) * vc->vc_size_row);
    scr_memsetw(d + (b - t - unsigned(nr)) * vc->vc_cols, vc->vc_video_erase_char,
                vc->vc_size_row * unsigned(nr));
}

void scrdown(vc_state* vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = int(b - t - 1);
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (console_visible(vc) && vc->vc_sw->con_scroll(vc, int(t), int(b), SM_DOWN, nr))
        return;
    u16* s = at(vc, 0, t);
    unsigned step = vc->vc_cols * unsigned(nr);
    scr_memmovew(s + step, s, (b - t - unsigned(nr)) * vc->vc_size_row);
    scr_memsetw(s, vc->vc_video_erase_char, 2 * step);
}

void lf(vc_state* vc)
{
    if (vc->vc_y + 1 == vc->vc_bottom)
        scrup(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        vc->vc_pos += vc->vc_size_row;
    }
    vc->set_flag(VCF_NEED_WRAP, false);
}

void ri(vc_state* vc)
{
    if (vc->vc_y == vc->vc_top)
        scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->set_flag(VCF_NEED_WRAP, false);
}

void cr(vc_state* vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_x = 0;
    vc->set_flag(VCF_NEED_WRAP, false);
}

void bs(vc_state* vc)
{
    if (vc->vc_x) {
        vc->vc_pos -= 2;
        vc->vc_x--;
        vc->set_flag(VCF_NEED_WRAP, false);
    }
}

void csi_J(vc_state* vc, int vpar)
{
    unsigned long start;
    unsigned count;
    bool visible = console_visible(vc);
    switch (vpar) {
    case 0:
        count = unsigned(vc->vc_scr_end - vc->vc_pos) >> 1;
        start = vc->vc_pos;
        if (visible) {
            vc->vc_sw->con_clear(vc, int(vc->vc_y), int(vc->vc_x), 1, int(vc->vc_cols - vc->vc_x));
            vc->vc_sw->con_clear(vc, int(vc->vc_y + 1), 0, int(vc->vc_rows - vc->vc_y - 1), int(vc->vc_cols));
        }
        break;
    case 1:
        count = unsigned((vc->vc_pos - vc->vc_origin) >> 1) + 1;
        start = vc->vc_origin;
        if (visible) {
            vc->vc_sw->con_clear(vc, 0, 0, int(vc->vc_y), int(vc->vc_cols));
            vc->vc_sw->con_clear(vc, int(vc->vc_y), 0, 1, int(vc->vc_x + 1));
        }
        break;
    case 2:
        count = vc->vc_cols * vc->vc_rows;
        start = vc->vc_origin;
        if (visible)
            vc->vc_sw->con_clear(vc, 0, 0, int(vc->vc_rows), int(vc->vc_cols));
        break;
    default:
        return;
    }
    scr_memsetw(cell(vc, start), vc->vc_video_erase_char, 2 * count);
    vc->set_flag(VCF_NEED_WRAP, false);
}

void csi_K(vc_state* vc, int vpar)
{
    unsigned count;
    u16* start;
    switch (vpar) {
    case 0:
        start = cell(vc, vc->vc_pos);
        count = vc->vc_cols - vc->vc_x;
        if (console_visible(vc))
            vc->vc_sw->con_clear(vc, int(vc->vc_y), int(vc->vc_x), 1, int(count));
        break;
    case 1:
        start = cell(vc, vc->vc_pos - (vc->vc_x << 1));
        count = vc->vc_x + 1;
        if (console_visible(vc))
            vc->vc_sw->con_clear(vc, int(vc->vc_y), 0, 1, int(count));
        break;
    case 2:
        start = cell(vc, vc->vc_pos - (vc->vc_x << 1));
        count = vc->vc_cols;
        if (console_visible(vc))
            vc->vc_sw->con_clear(vc, int(vc->vc_y), 0, 1, int(count));
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
    vc->set_flag(VCF_NEED_WRAP, false);
}

void csi_X(vc_state* vc, int vpar)
{
    unsigned count = vpar ? unsigned(vpar) : 1;
    if (count > vc->vc_cols - vc->vc_x)
        count = vc->vc_cols - vc->vc_x;
    scr_memsetw(cell(vc, vc->vc_pos), vc->vc_video_erase_char, 2 * count);
    if (console_visible(vc))
        vc->vc_sw->con_clear(vc, int(vc->vc_y), int(vc->vc_x), 1, int(count));
    vc->set_flag(VCF_NEED_WRAP, false);
}

void insert_char(vc_state* vc, unsigned int nr)
{
    u16* p = cell(vc, vc->vc_pos);
    unsigned rest = vc->vc_cols - vc->vc_x - nr;
    scr_memmovew(p + nr, p, rest * 2);
    scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
    vc->set_flag(VCF_NEED_WRAP, false);
    if (console_visible(vc)) {
        if (rest)
            vc->vc_sw->con_bmove(vc, int(vc->vc_y), int(vc->vc_x), int(vc->vc_y), int(vc->vc_x + nr), 1, int(rest));
        for (unsigned i = 0; i < nr; i++)
            vc->vc_sw->con_putc(vc, vc->vc_video_erase_char, int(vc->vc_y), int(vc->vc_x + i));
    }
}

namespace {
void delete_char(vc_state* vc, unsigned int nr)
{
    u16* p = cell(vc, vc->vc_pos);
    unsigned rest = vc->vc_cols - vc->vc_x - nr;
    scr_memmovew(p, p + nr, rest * 2);
    scr_memsetw(p + rest, vc->vc_video_erase_char, nr * 2);
    vc->set_flag(VCF_NEED_WRAP, false);
    if (console_visible(vc)) {
        if (rest)
            vc->vc_sw->con_bmove(vc, int(vc->vc_y), int(vc->vc_x + nr), int(vc->vc_y), int(vc->vc_x), 1, int(rest));
        for (unsigned i = 0; i < nr; i++)
            vc->vc_sw->con_putc(vc, vc->vc_video_erase_char, int(vc->vc_y), int(vc->vc_cols - 1 - i));
    }
}

unsigned clip(unsigned nr, unsigned limit)
{
    if (nr > limit)
        nr = limit;
    return nr ? nr : 1;
}
}  // namespace

void csi_at(vc_state* vc, unsigned int nr) { insert_char(vc, clip(nr, vc->vc_cols - vc->vc_x)); }
void csi_P(vc_state* vc, unsigned int nr) { delete_char(vc, clip(nr, vc->vc_cols - vc->vc_x)); }

void csi_L(vc_state* vc, unsigned int nr)
{
    nr = clip(nr, vc->vc_rows - vc->vc_y);
    scrdown(vc, vc->vc_y, vc->vc_bottom, int(nr));
    vc->set_flag(VCF_NEED_WRAP, false);
}

void csi_M(vc_state* vc, unsigned int nr)
{
    nr = clip(nr, vc->vc_rows - vc->vc_y);
    scrup(vc, vc->vc_y, vc->vc_bottom, int(nr));
    vc->set_flag(VCF_NEED_WRAP, false);
}

void set_palette(vc_state* vc)
{
    if (in_text_mode(vc))
        vc->vc_sw->con_set_palette(vc, color_table);
}

void reset_palette(vc_state* vc)
{
    load_default_palette(vc);
    set_palette(vc);
}

int con_set_cmap(unsigned char* arg)
{
    for (int i = 0, j = 0; i < 16; i++) {
        u8 r, g, b;
        if (get_user(r, arg + j) || get_user(g, arg + j + 1) || get_user(b, arg + j + 2))
            return -EFAULT;
        j += 3;
        default_red[i] = r;
        default_grn[i] = g;
        default_blu[i] = b;
    }
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons_allocated(i)) {
            reset_palette(vc_cons[i]);
        }
    return 0;
}

int con_get_cmap(unsigned char* arg)
{
    for (int i = 0, j = 0; i < 16; i++) {
        if (put_user(u8(default_red[i]), arg + j) || put_user(u8(default_grn[i]), arg + j + 1) ||
            put_user(u8(default_blu[i]), arg + j + 2))
            return -EFAULT;
        j += 3;
    }
    return 0;
}

void visual_init(vc_state* vc, int n, int init)
{
    vc->vc_sw = con_driver_map[n] ? con_driver_map[n] : conswitchp;
    vc->vc_num = u16(n);
    vc->vc_display_fg = &master_display_fg;
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    vc->vc_uni_pagedir = 0;
    vc->vc_hi_font_mask = 0;
    vc->vc_complement_mask = 0;
    vc->set_flag(VCF_CAN_DO_COLOR, false);
    vc->vc_sw->con_init(vc, init);
    if (!vc->vc_complement_mask)
        vc->vc_complement_mask = vc->can_do_color() ? 0x7700 : 0x0800;
    vc->vc_s_complement_mask = vc->vc_complement_mask;
    vc->vc_size_row = vc->vc_cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

void vc_init(vc_state* vc, unsigned int rows, unsigned int cols, int do_clear)
{
    vc->vc_cols = cols;
    vc->vc_rows = rows;
    vc->vc_size_row = cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
    set_origin(vc);
    vc->vc_pos = vc->vc_origin;
    reset_vc(vc->vc_num);
    load_default_palette(vc);
    vc->vc_def_color = 0x07;
    vc->vc_ulcolor = 0x0f;
    vc->vc_halfcolor = 0x08;
    init_waitqueue(&vt_cons[vc->vc_num]->paste_wait);
    reset_terminal(vc, do_clear);
}

int vc_allocate(unsigned int n)
{
    if (n >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_cons[n])
        return 0;
    void* p = kmalloc(sizeof(vc_state) + sizeof(vt_switch_state), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    memset(p, 0, sizeof(vc_state) + sizeof(vt_switch_state));
    vc_state* vc = static_cast<vc_state*>(p);
    vc_cons[n] = vc;
    vt_cons[n] = reinterpret_cast<vt_switch_state*>(vc + 1);
    visual_init(vc, int(n), 1);
    if (!*vc->vc_uni_pagedir_loc)
        con_set_default_unimap(int(n));
    vc->vc_screenbuf = static_cast<u16*>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
    if (!vc->vc_screenbuf) {
        con_free_unimap(int(n));
        kfree(p);
        vc_cons[n] = nullptr;
        vt_cons[n] = nullptr;
        return -ENOMEM;
    }
    vc->set_flag(VCF_KMALLOCED, true);
    vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
    return 0;
}

namespace {
unsigned long screen_limit(const conswitch* sw)
{
    // Video memory bounds a text console whose origin lies in it; a buffer
    // of the console's own is bounded by what the allocator can give.
    if (sw == &vga_con)
        return vga_vram_end - vga_vram_base;
    return 128 * 1024;
}
}  // namespace

int vc_resize(unsigned int lines, unsigned int cols, unsigned int first, unsigned int last)
{
    if (!lines)
        lines = vc_cons[fg_console]->vc_rows;
    if (!cols)
        cols = vc_cons[fg_console]->vc_cols;
    if (last >= MAX_NR_CONSOLES)
        last = MAX_NR_CONSOLES - 1;
    // Sizes come from users: the product is taken without overflow and a
    // screen the display cannot hold is refused.
    unsigned long long ss = (unsigned long long)lines * cols * 2;
    for (unsigned i = first; i <= last; i++)
        if (vc_cons_allocated(i) && ss > screen_limit(vc_cons[i]->vc_sw))
            return -EINVAL;
    unsigned sr = cols << 1;
    unsigned new_size = unsigned(ss);
    u16* newscreens[MAX_NR_CONSOLES] = {};
    for (unsigned i = first; i <= last; i++) {
        if (!vc_cons_allocated(i))
            continue;
        vc_state* vc = vc_cons[i];
        if (vc->vc_cols == cols && vc->vc_rows == lines)
            continue;
        newscreens[i] = static_cast<u16*>(kmalloc(new_size, GFP_USER));
        if (!newscreens[i]) {
            for (unsigned j = first; j < i; j++)
                if (newscreens[j])
                    kfree(newscreens[j]);
            return -ENOMEM;
        }
    }
    for (unsigned i = first; i <= last; i++) {
        if (!newscreens[i])
            continue;
        vc_state* vc = vc_cons[i];
        unsigned old_rows = vc->vc_rows, old_row_size = vc->vc_size_row;
        vc->vc_cols = cols;
        vc->vc_rows = lines;
        vc->vc_size_row = sr;
        vc->vc_screenbuf_size = new_size;
        update_attr(vc);
        unsigned rlth = old_row_size < sr ? old_row_size : sr;
        unsigned rrem = sr - rlth;
        unsigned long old_origin = vc->vc_origin;
        unsigned long end = old_origin + old_row_size * (old_rows < lines ? old_rows : lines);
        if (old_rows > lines)
            old_origin += (old_rows - lines) * old_row_size;
        end = old_origin + old_row_size * (old_rows < lines ? old_rows : lines);
        u16* np = newscreens[i];
        while (old_origin < end) {
            scr_memmovew(np, reinterpret_cast<u16*>(old_origin), rlth);
            if (rrem)
                scr_memsetw(np + rlth / 2, vc->vc_video_erase_char, rrem);
            old_origin += old_row_size;
            np += sr / 2;
        }
        unsigned used = unsigned(np - newscreens[i]) * 2;
        if (used < new_size)
            scr_memsetw(np, vc->vc_video_erase_char, new_size - used);
        if (vc->flag(VCF_KMALLOCED))
            kfree(vc->vc_screenbuf);
        vc->vc_screenbuf = newscreens[i];
        vc->set_flag(VCF_KMALLOCED, true);
        // The cursor moves with the rows that stayed.
        int y = int(vc->vc_y);
        if (old_rows > lines)
            y -= int(old_rows - lines);
        set_origin(vc);
        vc->vc_top = 0;
        vc->vc_bottom = vc->vc_rows;
        gotoxy(vc, int(vc->vc_x), y);
        save_cur(vc);
        set_window_size(vc);
        if (console_visible(vc))
            redraw_screen(int(i), 0);
    }
    return 0;
}

void vc_disallocate(unsigned int n)
{
    if (!vc_cons_allocated(n))
        return;
    vc_state* vc = vc_cons[n];
    vc->vc_sw->con_deinit(vc);
    if (vc->flag(VCF_KMALLOCED))
        kfree(vc->vc_screenbuf);
    if (n)
        kfree(vc);
    vc_cons[n] = nullptr;
}

void redraw_screen(int new_console, int is_switch)
{
    static int busy;
    if (busy)
        return;
    if (!vc_cons_allocated(unsigned(new_console))) {
        printk("redraw_screen: tty %d not allocated ??\n", new_console + 1);
        return;
    }
    busy = 1;
    vc_state* vc = vc_cons[new_console];
    bool do_redraw = true;
    if (is_switch) {
        vc_state* old = vc_cons[fg_console];
        hide_cursor(old);
        if (fg_console != new_console) {
            vc_state** display = vc->vc_display_fg;
            old = display ? *display : vc_cons[fg_console];
            *display = vc;
            fg_console = new_console;
            if (old && old != vc) {
                if (old->vc_sw->con_save_screen)
                    old->vc_sw->con_save_screen(old);
                set_origin(old);
            }
            do_redraw = old != vc;
        } else {
            do_redraw = false;
        }
    } else {
        hide_cursor(vc);
    }
    if (do_redraw)
        redraw(vc);
    set_cursor(vc);
    if (is_switch) {
        set_leds();
        compute_shiftstate();
    }
    busy = 0;
}

void take_over_console(const conswitch* csw, int first, int last, int deflt)
{
    const char* desc = csw->con_startup();
    if (!desc)
        return;
    if (deflt)
        conswitchp = csw;
    vc_state* changed = nullptr;
    for (int i = first; i <= last; i++) {
        con_driver_map[i] = csw;
        vc_state* vc = vc_cons[i];
        if (!vc || !vc->vc_sw)
            continue;
        changed = vc;
        bool visible = console_visible(vc);
        if (visible && vc->vc_sw->con_save_screen)
            vc->vc_sw->con_save_screen(vc);
        bool old_was_color = vc->can_do_color();
        vc->vc_sw->con_deinit(vc);
        visual_init(vc, i, 0);
        update_attr(vc);
        if (old_was_color != vc->can_do_color())
            clear_buffer_attributes(vc);
        if (visible)
            redraw_screen(i, 0);
    }
    printk("Console: switching ");
    if (!deflt)
        printk("consoles %d-%d ", first + 1, last + 1);
    if (changed)
        printk("to %s %s %dx%d\n", changed->can_do_color() ? "colour" : "mono", desc,
               changed->vc_cols, changed->vc_rows);
    else
        printk("to %s\n", desc);
}

void give_up_console(const conswitch* csw)
{
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        if (con_driver_map[i] == csw)
            con_driver_map[i] = nullptr;
}

// Blanking.

void poke_blanked_console()
{
    timer_active &= ~(1ul << BLANK_TIMER);
    if (vt_cons[fg_console] && vt_cons[fg_console]->vc_mode == KD_GRAPHICS)
        return;
    if (console_blanked)
        blank_timer_set(unblank_screen, 0, true);
    else if (blankinterval)
        blank_timer_set(blank_screen, blankinterval, true);
}

void do_blank_screen(int entering_gfx)
{
    if (console_blanked)
        return;
    vc_state* vc = vc_cons[fg_console];
    if (entering_gfx) {
        hide_cursor(vc);
        if (vc->vc_sw->con_save_screen)
            vc->vc_sw->con_save_screen(vc);
        vc->vc_sw->con_blank(vc, -1);
        console_blanked = fg_console + 1;
        set_origin(vc);
        return;
    }
    if (!in_text_mode(vc)) {
        console_blanked = fg_console + 1;
        return;
    }
    hide_cursor(vc);
    if (vesa_off_interval)
        blank_timer_set(vesa_powerdown, vesa_off_interval, true);
    else
        blank_timer_set(unblank_screen, 0, false);
    if (vc->vc_sw->con_save_screen)
        vc->vc_sw->con_save_screen(vc);
    int i = vc->vc_sw->con_blank(vc, 1);
    console_blanked = fg_console + 1;
    if (i)
        set_origin(vc);
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (vesa_blank_mode)
        vc->vc_sw->con_blank(vc, vesa_blank_mode + 1);
}

void unblank_screen()
{
    if (!console_blanked)
        return;
    if (!vc_cons_allocated(unsigned(fg_console))) {
        printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    vc_state* vc = vc_cons[fg_console];
    blank_timer_set(blank_screen, blankinterval, blankinterval != 0);
    console_blanked = 0;
    if (console_blank_hook)
        console_blank_hook(0);
    if (vc->vc_sw->con_blank(vc, 0))
        redraw_screen(fg_console, 0);
    set_cursor(vc);
}

int set_vesa_blanking(unsigned long arg)
{
    u8 mode;
    if (get_user(mode, reinterpret_cast<const u8*>(arg) + 1))
        return -EFAULT;
    vesa_blank_mode = mode < 4 ? mode : 0;
    return 0;
}

void scrollback(int lines)
{
    if (!lines)
        lines = int(vc_cons[fg_console]->vc_rows / 2);
    scrollback_delta -= lines;
    mark_bh(CONSOLE_BH);
}

void scrollfront(int lines)
{
    if (!lines)
        lines = int(vc_cons[fg_console]->vc_rows / 2);
    scrollback_delta += lines;
    mark_bh(CONSOLE_BH);
}

int con_font_op(vc_state* vc, console_font_op* op)
{
    if (!in_text_mode(vc))
        return -EINVAL;
    int size = 0;
    u8* user = op->data;
    if (op->op == KD_FONT_OP_SET) {
        if (!op->data || op->charcount > 512)
            return -EINVAL;
        if (!op->height) {
            if (!(op->flags & KD_FONT_FLAG_OLD))
                return -EINVAL;
            unsigned bpr = (op->width + 7) / 8;
            int h = 0;
            for (unsigned i = 0; i < op->charcount; i++)
                for (int j = 31; j >= 0 && j >= h; j--)
                    for (unsigned b = 0; b < bpr; b++) {
                        u8 v;
                        if (get_user(v, op->data + (i * 32 + unsigned(j)) * bpr + b))
                            return -EFAULT;
                        if (v && j + 1 > h)
                            h = j + 1;
                    }
            if (!h)
                return -EINVAL;
            op->height = u32(h);
        }
        if (op->width > 32 || op->height > 32)
            return -EINVAL;
        size = int((op->width + 7) / 8 * 32 * op->charcount);
        if (size > 65536)
            return -ENOSPC;
    } else if (op->op == KD_FONT_OP_GET) {
        size = 65536;
    } else {
        return vc->vc_sw->con_font_op(vc, op);
    }
    u8* buf = nullptr;
    if (op->data) {
        buf = static_cast<u8*>(kmalloc(unsigned(size), GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        if (op->op == KD_FONT_OP_SET && copy_from_user(buf, op->data, unsigned(size))) {
            kfree(buf);
            return -EFAULT;
        }
    }
    u32 caller_count = op->charcount, caller_width = op->width, caller_height = op->height;
    op->data = buf;
    int rc;
    {
        console_bh_guard guard;
        rc = vc->vc_sw->con_font_op(vc, op);
    }
    op->data = user;
    if (!rc && op->op == KD_FONT_OP_GET) {
        if (op->charcount > caller_count)
            rc = -ENOSPC;
        else if (op->flags & KD_FONT_FLAG_OLD) {
            if (op->width != 8)
                rc = -EIO;
            else if ((caller_height && op->height > caller_height) || op->height > 32)
                rc = -ENOSPC;
        } else if (op->width > caller_width || op->height > caller_height) {
            rc = -ENOSPC;
        }
        if (!rc && user && buf &&
            copy_to_user(user, buf, (op->width + 7) / 8 * 32 * op->charcount))
            rc = -EFAULT;
    }
    if (buf)
        kfree(buf);
    return rc;
}

// The console bottom half.
namespace {
void console_bh()
{
    run_task_queue(&con_task_queue);
    if (want_console >= 0) {
        if (want_console != fg_console && vc_cons_allocated(unsigned(want_console))) {
            hide_cursor(vc_cons[fg_console]);
            change_console(unsigned(want_console));
        }
        want_console = -1;
    }
    if (do_poke_blanked_console) {
        do_poke_blanked_console = 0;
        poke_blanked_console();
    }
    if (scrollback_delta) {
        vc_state* vc = vc_cons[fg_console];
        clear_selection();
        if (in_text_mode(vc))
            vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
        scrollback_delta = 0;
    }
}
}  // namespace

// Kernel messages on a console: straight into the buffer, no escapes.
namespace {
void vt_console_print(console* co, const char* b, unsigned count)
{
    (void)co;
    if (!printable || test_and_set_bit(0, &printing))
        return;
    int currcons = fg_console;
    if (kmsg_redirect && vc_cons_allocated(unsigned(kmsg_redirect - 1)))
        currcons = kmsg_redirect - 1;
    vc_state* vc = vc_cons[currcons];
    // A missing console cannot be reported from here: this runs under the
    // message lock that printk takes.
    if (!vc || !in_text_mode(vc)) {
        clear_bit(0, &printing);
        return;
    }
    if (currcons == fg_console)
        hide_cursor(vc);
    bool visible = console_visible(vc);
    u16* start = cell(vc, vc->vc_pos);
    unsigned cnt = 0, myx = vc->vc_x;
    // Hands the run to the display and moves the column past it.
    auto flush = [&] {
        if (!cnt)
            return;
        if (visible)
            vc->vc_sw->con_putcs(vc, start, int(cnt), int(vc->vc_y), int(vc->vc_x));
        vc->vc_x += cnt;
        if (vc->flag(VCF_NEED_WRAP))
            vc->vc_x--;
        cnt = 0;
    };
    while (count--) {
        unsigned char c = u8(*b++);
        if (c == 10 || c == 13 || c == 8 || vc->flag(VCF_NEED_WRAP)) {
            flush();
            if (c == 8) {
                bs(vc);
            } else {
                if (c != 13)
                    lf(vc);
                cr(vc);
            }
            start = cell(vc, vc->vc_pos);
            myx = vc->vc_x;
            if (c == 10 || c == 13 || c == 8)
                continue;
        }
        scr_writew(u16((vc->vc_attr << 8) + c), cell(vc, vc->vc_pos));
        cnt++;
        if (myx == vc->vc_cols - 1) {
            vc->set_flag(VCF_NEED_WRAP, true);
            continue;
        }
        vc->vc_pos += 2;
        myx++;
    }
    if (cnt) {
        if (visible)
            vc->vc_sw->con_putcs(vc, start, int(cnt), int(vc->vc_y), int(vc->vc_x));
        vc->vc_x += cnt;
        if (vc->vc_x >= vc->vc_cols) {
            vc->vc_x = vc->vc_cols - 1;
            vc->set_flag(VCF_NEED_WRAP, true);
        }
    }
    set_cursor(vc);
    poke_blanked_console();
    clear_bit(0, &printing);
}

kdev_t vt_console_device(console* c)
{
    return MKDEV(4, c->index ? c->index : fg_console + 1);
}

int vt_console_wait_key(console* co) { return keyboard_wait_for_keypress(co); }

console vt_console_driver = {
    "tty", vt_console_print, nullptr, vt_console_device, vt_console_wait_key,
    unblank_screen, nullptr, CON_PRINTBUFFER, -1, 0, nullptr,
};

// The terminal driver of tty1..tty63.
int con_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    int retval = do_con_write(tty, from_user, buf, count);
    if (tty->driver_data) {
        unsigned n = unsigned(static_cast<vt_switch_state*>(tty->driver_data)->vc_num);
        if (vc_cons_allocated(n))
            set_cursor(vc_cons[n]);
    }
    return retval;
}

void con_put_char(tty_struct* tty, unsigned char ch) { do_con_write(tty, 0, &ch, 1); }

int con_write_room(tty_struct* tty) { return tty_state(tty, TTY_STATE_STOPPED) ? 0 : 4096; }

int con_chars_in_buffer(tty_struct*) { return 0; }

void con_flush_chars(tty_struct* tty)
{
    if (!tty->driver_data)
        return;
    unsigned n = unsigned(static_cast<vt_switch_state*>(tty->driver_data)->vc_num);
    if (vc_cons_allocated(n))
        set_cursor(vc_cons[n]);
}

void con_throttle(tty_struct*) {}

void con_unthrottle(tty_struct* tty)
{
    if (tty->driver_data)
        wake_up_interruptible(&static_cast<vt_switch_state*>(tty->driver_data)->paste_wait);
}

void con_stop(tty_struct* tty)
{
    int n = MINOR(tty->device) - 1;
    if (n < 0 || n >= MAX_NR_CONSOLES || !vc_cons[n])
        return;
    kbd_table[n].ledflagstate = u8(kbd_table[n].ledflagstate | 1);  // scroll lock
    set_leds();
}

void con_start(tty_struct* tty)
{
    int n = MINOR(tty->device) - 1;
    if (n < 0 || n >= MAX_NR_CONSOLES || !vc_cons[n])
        return;
    kbd_table[n].ledflagstate = u8(kbd_table[n].ledflagstate & ~1);
    set_leds();
}

int con_open(tty_struct* tty, file*)
{
    unsigned currcons = MINOR(tty->device) - console_driver.minor_start;
    int i = vc_allocate(currcons);
    if (i)
        return i;
    vt_cons[currcons]->vc_num = int(currcons);
    tty->driver_data = vt_cons[currcons];
    if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
        tty->winsize.ws_row = u16(vc_cons[currcons]->vc_rows);
        tty->winsize.ws_col = u16(vc_cons[currcons]->vc_cols);
    }
    return 0;
}

void con_close(tty_struct* tty, file*)
{
    if (tty->count != 1)
        return;
    tty->driver_data = nullptr;
}
}  // namespace

unsigned long con_init(unsigned long kmem_start)
{
    const char* display_desc = conswitchp ? conswitchp->con_startup() : nullptr;
    if (!display_desc) {
        fg_console = 0;
        return kmem_start;
    }
    tty_driver& d = console_driver;
    d = tty_driver{};
    d.magic = TTY_DRIVER_MAGIC;
    d.name = "tty";
    d.name_base = 1;
    d.major = 4;
    d.minor_start = 1;
    d.num = MAX_NR_CONSOLES;
    d.type = TTY_DRIVER_TYPE_CONSOLE;
    d.init_termios = tty_std_termios;
    d.flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
    d.refcount = &console_refcount;
    d.table = console_table;
    d.termios_table = console_termios;
    d.termios_locked = console_termios_locked;
    d.open = con_open;
    d.close = con_close;
    d.write = con_write;
    d.write_room = con_write_room;
    d.put_char = con_put_char;
    d.flush_chars = con_flush_chars;
    d.chars_in_buffer = con_chars_in_buffer;
    d.ioctl = vt_ioctl;
    d.stop = con_stop;
    d.start = con_start;
    d.throttle = con_throttle;
    d.unthrottle = con_unthrottle;
    if (tty_register_driver(&d))
        panic("Couldn't register console driver\n");

    blank_timer_set(blank_screen, blankinterval, blankinterval != 0);

    // Console 0 lives in start-up memory, its state, switching state and
    // screen one after the other.
    int currcons = 0;
    vc_state* vc = reinterpret_cast<vc_state*>(kmem_start);
    kmem_start += sizeof(vc_state) + sizeof(vt_switch_state);
    memset(vc, 0, sizeof(vc_state) + sizeof(vt_switch_state));
    vc_cons[currcons] = vc;
    vt_cons[currcons] = reinterpret_cast<vt_switch_state*>(vc + 1);
    visual_init(vc, currcons, 1);
    vc->vc_screenbuf = reinterpret_cast<u16*>(kmem_start);
    kmem_start += vc->vc_screenbuf_size;
    kmem_start = (kmem_start + 3) & ~3ul;
    vc_init(vc, vc->vc_rows, vc->vc_cols, vc->vc_sw->con_save_screen == nullptr);
    reset_palette(vc);

    master_display_fg = vc;
    set_origin(vc);
    if (vc->vc_sw->con_save_screen)
        vc->vc_sw->con_save_screen(vc);
    gotoxy(vc, int(vc->vc_x), int(vc->vc_y));
    csi_J(vc, 0);
    update_region(0, vc->vc_origin, int(vc->vc_screenbuf_size / 2));

    printk("Console: %s %s %dx%d", vc->can_do_color() ? "colour" : "mono", display_desc,
           vc->vc_cols, vc->vc_rows);
    printable = 1;
    printk("\n");
    register_console(&vt_console_driver);
    init_bh(CONSOLE_BH, console_bh);
    return kmem_start;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(fg_console);
EXPORT_SYMBOL(vc_resize);
EXPORT_SYMBOL(take_over_console);
EXPORT_SYMBOL(give_up_console);
}  // namespace
