// Scrolling on the frame-buffer console: by panning or wrapping the video
// memory when the frame buffer allows it, else by moving or redrawing rows;
// hardware scroll-back through the panned area, and the software
// scroll-back ring of the foreground console.
#include "fbcon.h"

#include <vemox/kernel.h>
#include <uapi/errno.h>

namespace {

void bmove_rec(display* p, int sy, int sx, int dy, int dx, int height, int width, int y_break)
{
    // A move across the wrap point is split so that no source row is
    // overwritten before it was copied.
    int split_at = -1;
    if (sy < y_break && sy + height > y_break)
        split_at = y_break - sy;
    else if (dy < y_break && dy + height > y_break)
        split_at = y_break - dy;
    if (split_at >= 0) {
        int b = split_at;
        if (dy < sy) {
            bmove_rec(p, sy, sx, dy, dx, b, width, y_break);
            bmove_rec(p, sy + b, sx, dy + b, dx, height - b, width, y_break);
        } else {
            bmove_rec(p, sy + b, sx, dy + b, dx, height - b, width, y_break);
            bmove_rec(p, sy, sx, dy, dx, b, width, y_break);
        }
        return;
    }
    p->dispsw->bmove(p, real_y(p, sy), sx, real_y(p, dy), dx, height, width);
}

// Pans the hardware so that text line `line` of the frame buffer is the
// top of the screen, by wrapping or by panning.
void pan_to_line(int unit, display* p, int line, bool wrap)
{
    p->var.xoffset = 0;
    p->var.yoffset = u32(line * fontheight(p));
    if (wrap)
        p->var.vmode |= FB_VMODE_YWRAP;
    else
        p->var.vmode &= ~FB_VMODE_YWRAP;
    if (p->fb_info && p->fb_info->updatevar)
        p->fb_info->updatevar(unit, p->fb_info);
}

void update_hw_offset(int unit, display* p, bool wrap) { pan_to_line(unit, p, p->yscroll, wrap); }

void scrollback_grew(int count)
{
    scrollback_max += count;
    if (scrollback_max > scrollback_phys_max)
        scrollback_max = scrollback_phys_max;
    scrollback_current = 0;
}

void scrollback_shrank(int count)
{
    scrollback_max -= count;
    if (scrollback_max < 0)
        scrollback_max = 0;
    scrollback_current = 0;
}

void ypan_up(int unit, vc_state* vc, display* p, int count)
{
    int spare = p->vrows - int(vc->vc_rows);
    p->yscroll = s16(p->yscroll + count);
    if (p->yscroll > spare) {
        p->dispsw->bmove(p, spare, 0, 0, 0, int(vc->vc_rows), int(vc->vc_cols));
        p->yscroll = s16(p->yscroll - spare);
    }
    update_hw_offset(unit, p, false);
    if (p->dispsw->clear_margins)
        p->dispsw->clear_margins(vc, p, 1);
    scrollback_grew(count);
}

void ypan_down(int unit, vc_state* vc, display* p, int count)
{
    int spare = p->vrows - int(vc->vc_rows);
    p->yscroll = s16(p->yscroll - count);
    if (p->yscroll < 0) {
        p->dispsw->bmove(p, 0, 0, spare, 0, int(vc->vc_rows), int(vc->vc_cols));
        p->yscroll = s16(p->yscroll + spare);
    }
    update_hw_offset(unit, p, false);
    if (p->dispsw->clear_margins)
        p->dispsw->clear_margins(vc, p, 1);
    scrollback_shrank(count);
}

void ywrap_up(int unit, display* p, int count)
{
    p->yscroll = s16(p->yscroll + count);
    if (p->yscroll >= p->vrows)
        p->yscroll = s16(p->yscroll - p->vrows);
    update_hw_offset(unit, p, true);
    scrollback_grew(count);
}

void ywrap_down(int unit, display* p, int count)
{
    p->yscroll = s16(p->yscroll - count);
    if (p->yscroll < 0)
        p->yscroll = s16(p->yscroll + p->vrows);
    update_hw_offset(unit, p, true);
    scrollback_shrank(count);
}

// Draws one text row from s, in runs of one attribute, skipping the cells
// equal to what d says the screen shows; with copy, d takes the new cells.
void redraw_line(vc_state* vc, display* p, const u16* s, u16* d, int line, bool copy)
{
    const u16* start = s;
    const u16* le = s + vc->vc_cols;
    int x = 0;
    u16 attr = 1;
    do {
        u16 c = scr_readw(s);
        if (attr != (c & 0xff00)) {
            attr = c & 0xff00;
            if (s > start) {
                p->dispsw->putcs(vc, p, start, int(s - start), real_y(p, line), x);
                x += int(s - start);
                start = s;
            }
        }
        if (c == scr_readw(d)) {
            if (s > start) {
                p->dispsw->putcs(vc, p, start, int(s - start), real_y(p, line), x);
                x += int(s - start) + 1;
                start = s + 1;
            } else {
                x++;
                start++;
            }
        }
        if (copy)
            scr_writew(c, d);
        s++;
        d++;
    } while (s < le);
    if (s > start)
        p->dispsw->putcs(vc, p, start, int(s - start), real_y(p, line), x);
}

// Draws the cells of `count` rows from `line` on as the buffer holds them
// `offset` cells further on, skipping cells that already show the same,
// and copies the buffer along. A negative offset walks upwards.
void redraw_rows(vc_state* vc, display* p, int line, int count, int offset)
{
    u16* d = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(line));
    u16* s = d + offset;
    int cols = int(vc->vc_cols);
    while (count--) {
        redraw_line(vc, p, s, d, line, true);
        s += cols;
        d += cols;
        if (offset > 0) {
            line++;
        } else {
            line--;
            s -= 2 * cols;
            d -= 2 * cols;
        }
    }
}

int redraw_up(vc_state* vc, display* p, int t, int b, int count)
{
    redraw_rows(vc, p, t, b - t - count, count * int(vc->vc_cols));
    p->dispsw->clear(vc, p, real_y(p, b - count), 0, count, int(vc->vc_cols));
    scr_memsetw(reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(b - count)), vc->vc_video_erase_char,
                vc->vc_size_row * u32(count));
    return 1;
}

int redraw_down(vc_state* vc, display* p, int t, int b, int count)
{
    redraw_rows(vc, p, b - 1, b - t - count, -count * int(vc->vc_cols));
    p->dispsw->clear(vc, p, real_y(p, t), 0, count, int(vc->vc_cols));
    scr_memsetw(reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(t)), vc->vc_video_erase_char,
                vc->vc_size_row * u32(count));
    return 1;
}

int scroll_up(int unit, vc_state* vc, display* p, int t, int b, int count)
{
    int rows = int(vc->vc_rows), cols = int(vc->vc_cols);
    bool partial = !(p->scrollmode & SCROLL_YNOPARTIAL);
    bool large = b - t - count > (rows * 3 >> 2);
    if (softback_top)
        fbcon_softback_note(vc, t, count);
    if (logo_shown >= 0)
        return redraw_up(vc, p, t, b, count);
    switch (p->scrollmode & SCROLL_YMASK) {
    case SCROLL_YMOVE:
        p->dispsw->bmove(p, t + count, 0, t, 0, b - t - count, cols);
        p->dispsw->clear(vc, p, b - count, 0, count, cols);
        return 0;
    case SCROLL_YWRAP:
    case SCROLL_YPAN: {
        bool wrap = (p->scrollmode & SCROLL_YMASK) == SCROLL_YWRAP;
        bool hw = wrap ? large
                       : p->yscroll + count <= 2 * (p->vrows - rows) && (partial ? large : b - t == rows);
        if (hw) {
            if (t > 0)
                fbcon_bmove(vc, 0, 0, count, 0, t, cols);
            if (wrap)
                ywrap_up(unit, p, count);
            else
                ypan_up(unit, vc, p, count);
            if (rows - b > 0)
                fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
        } else if (p->scrollmode & SCROLL_YPANREDRAW) {
            return redraw_up(vc, p, t, b, count);
        } else {
            fbcon_bmove(vc, t + count, 0, t, 0, b - t - count, cols);
        }
        fbcon_clear(vc, b - count, 0, count, cols);
        return 0;
    }
    case SCROLL_YREDRAW:
        return redraw_up(vc, p, t, b, count);
    }
    return 0;
}

int scroll_down(int unit, vc_state* vc, display* p, int t, int b, int count)
{
    int rows = int(vc->vc_rows), cols = int(vc->vc_cols);
    bool partial = !(p->scrollmode & SCROLL_YNOPARTIAL);
    bool large = b - t - count > (rows * 3 >> 2);
    switch (p->scrollmode & SCROLL_YMASK) {
    case SCROLL_YMOVE:
        p->dispsw->bmove(p, t, 0, t + count, 0, b - t - count, cols);
        p->dispsw->clear(vc, p, t, 0, count, cols);
        return 0;
    case SCROLL_YWRAP:
    case SCROLL_YPAN: {
        bool wrap = (p->scrollmode & SCROLL_YMASK) == SCROLL_YWRAP;
        bool hw = wrap ? large
                       : count - p->yscroll <= p->vrows - rows && (partial ? large : b - t == rows);
        if (hw) {
            if (rows - b > 0)
                fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
            if (wrap)
                ywrap_down(unit, p, count);
            else
                ypan_down(unit, vc, p, count);
            if (t > 0)
                fbcon_bmove(vc, count, 0, 0, 0, t, cols);
        } else if (p->scrollmode & SCROLL_YPANREDRAW) {
            return redraw_down(vc, p, t, b, count);
        } else {
            fbcon_bmove(vc, t, 0, t + count, 0, b - t - count, cols);
        }
        fbcon_clear(vc, t, 0, count, cols);
        return 0;
    }
    case SCROLL_YREDRAW:
        return redraw_down(vc, p, t, b, count);
    }
    return 0;
}

// Moves the view by `delta` rows within the ring (clamped to the oldest row
// and to the live screen) and draws the cells that differ from the old view.
void redraw_softback(vc_state* vc, display* p, int delta)
{
    unsigned long row = vc->vc_size_row;
    u16* d = reinterpret_cast<u16*>(softback_curr);
    if (softback_curr == softback_in)
        d = reinterpret_cast<u16*>(vc->vc_origin);
    unsigned long n = softback_curr + long(delta) * long(row);
    softback_lines -= delta;
    if (delta < 0) {
        if (softback_curr < softback_top && n < softback_buf) {
            n += softback_end - softback_buf;
            if (n < softback_top) {
                softback_lines -= int((softback_top - n) / row);
                n = softback_top;
            }
        } else if (softback_curr >= softback_top && n < softback_top) {
            softback_lines -= int((softback_top - n) / row);
            n = softback_top;
        }
    } else {
        if (softback_curr > softback_in && n >= softback_end) {
            n += softback_buf - softback_end;
            if (n > softback_in) {
                n = softback_in;
                softback_lines = 0;
            }
        } else if (softback_curr <= softback_in && n > softback_in) {
            n = softback_in;
            softback_lines = 0;
        }
    }
    if (n == softback_curr)
        return;
    softback_curr = n;
    u16* s = reinterpret_cast<u16*>(softback_curr);
    if (softback_curr == softback_in)
        s = reinterpret_cast<u16*>(vc->vc_origin);
    for (int line = 0; line < int(vc->vc_rows); line++) {
        redraw_line(vc, p, s, d, line, false);
        s += vc->vc_cols;
        d += vc->vc_cols;
        if (d == reinterpret_cast<u16*>(softback_end))
            d = reinterpret_cast<u16*>(softback_buf);
        if (d == reinterpret_cast<u16*>(softback_in))
            d = reinterpret_cast<u16*>(vc->vc_origin);
        if (s == reinterpret_cast<u16*>(softback_end))
            s = reinterpret_cast<u16*>(softback_buf);
        if (s == reinterpret_cast<u16*>(softback_in))
            s = reinterpret_cast<u16*>(vc->vc_origin);
    }
}

// The logo leaves when the view scrolls back: its rows come back from the
// newest rows of the ring.
void drop_logo_for_softback(int unit, vc_state* vc)
{
    vc_state* other = vc_cons[logo_shown];
    if (other && other->vc_top == u32(logo_lines) && other->vc_bottom == other->vc_rows)
        other->vc_top = 0;
    if (logo_shown == unit) {
        unsigned long pos = softback_in;
        unsigned long q = vc->vc_origin + u32(logo_lines) * vc->vc_size_row;
        for (int i = 0; i < logo_lines; i++) {
            if (pos == softback_top)
                break;
            if (pos == softback_buf)
                pos = softback_end;
            pos -= vc->vc_size_row;
            q -= vc->vc_size_row;
            scr_memmovew(reinterpret_cast<u16*>(q), reinterpret_cast<u16*>(pos), vc->vc_size_row);
        }
        softback_in = softback_curr = pos;
        update_region(unit, vc->vc_origin, logo_lines * int(vc->vc_cols));
    }
    logo_shown = -1;
}

} // namespace

void fbcon_bmove(vc_state* vc, int sy, int sx, int dy, int dx, int height, int width)
{
    display* p = &fb_display[vc->vc_num];
    if (fbcon_blanked(p) || !width || !height)
        return;
    auto holds_cursor = [p, height, width](int y, int x) {
        return y <= p->cursor_y && p->cursor_y < y + height && x <= p->cursor_x && p->cursor_x < x + width;
    };
    if (holds_cursor(sy, sx) || holds_cursor(dy, dx))
        fbcon_cursor(vc, CM_ERASE | CM_SOFTBACK);
    bmove_rec(p, sy, sx, dy, dx, height, width, p->vrows - p->yscroll);
}

int fbcon_scroll(vc_state* vc, int t, int b, int dir, int count)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];
    if (fbcon_blanked(p) || !count || !fbcon_text_mode(unit))
        return 0;
    fbcon_cursor(vc, CM_ERASE);
    if (count > int(vc->vc_rows))
        count = int(vc->vc_rows);
    if (dir == SM_UP)
        return scroll_up(unit, vc, p, t, b, count);
    if (dir == SM_DOWN)
        return scroll_down(unit, vc, p, t, b, count);
    return 0;
}

// Appends the rows leaving the top of the foreground console to the ring,
// dropping the oldest row when it is full.
void fbcon_softback_note(vc_state* vc, int t, int count)
{
    if (vc->vc_num != fg_console)
        return;
    u16* src = reinterpret_cast<u16*>(vc->vc_origin + vc->vc_size_row * u32(t));
    while (count--) {
        scr_memmovew(reinterpret_cast<u16*>(softback_in), src, vc->vc_size_row);
        src += vc->vc_cols;
        softback_in += vc->vc_size_row;
        if (softback_in == softback_end)
            softback_in = softback_buf;
        if (softback_in == softback_top) {
            softback_top += vc->vc_size_row;
            if (softback_top == softback_end)
                softback_top = softback_buf;
        }
    }
    softback_curr = softback_in;
}

// The ring holds whole rows of the console's width; fewer than 6 is no ring.
void fbcon_softback_reset_end(const vc_state* vc)
{
    int rows = fbcon_softback_rows(fbcon_softback_size, int(vc->vc_size_row));
    if (rows)
        softback_end = softback_buf + unsigned(rows) * vc->vc_size_row;
    else
        softback_top = 0;
}

int fbcon_scrolldelta(vc_state* vc, int lines)
{
    int unit = vc->vc_num;
    display* p = &fb_display[unit];

    if (softback_top) {
        if (unit != fg_console || !fbcon_text_mode(unit) || !lines)
            return 0;
        if (logo_shown >= 0)
            drop_logo_for_softback(unit, vc);
        fbcon_cursor(vc, CM_ERASE | CM_SOFTBACK);
        redraw_softback(vc, p, lines);
        fbcon_cursor(vc, CM_DRAW | CM_SOFTBACK);
        return 0;
    }

    if (!scrollback_phys_max)
        return -ENOSYS;
    int old = scrollback_current;
    scrollback_current -= lines;
    if (scrollback_current < 0)
        scrollback_current = 0;
    else if (scrollback_current > scrollback_max)
        scrollback_current = scrollback_max;
    if (scrollback_current == old)
        return 0;
    if (fbcon_blanked(p) || (!p->can_soft_blank && (!fbcon_text_mode(unit) || !lines)))
        return 0;
    fbcon_cursor(vc, CM_ERASE);
    int offset = p->yscroll - scrollback_current;
    int limit = p->vrows;
    bool wrap = (p->scrollmode & SCROLL_YMASK) == SCROLL_YWRAP;
    if (!wrap)
        limit -= int(vc->vc_rows);
    if (offset < 0)
        offset += limit;
    else if (offset >= limit)
        offset -= limit;
    pan_to_line(unit, p, offset, wrap);
    if (!scrollback_current)
        fbcon_cursor(vc, CM_DRAW);
    return 0;
}

int fbcon_set_origin(vc_state* vc)
{
    if (softback_lines && !console_blanked)
        fbcon_scrolldelta(vc, softback_lines);
    return 0;
}

// Positions in a scrolled-back view: its top rows come from the ring.
u16* fbcon_screen_pos(vc_state* vc, int offset)
{
    if (vc->vc_num != fg_console || !softback_lines)
        return reinterpret_cast<u16*>(vc->vc_origin + unsigned(offset));
    int line = offset / int(vc->vc_size_row);
    if (line >= softback_lines)
        return reinterpret_cast<u16*>(vc->vc_origin + unsigned(offset) - u32(softback_lines) * vc->vc_size_row);
    unsigned long pos = softback_curr + unsigned(offset);
    if (pos >= softback_end)
        pos += softback_buf - softback_end;
    return reinterpret_cast<u16*>(pos);
}

unsigned long fbcon_getxy(vc_state* vc, unsigned long pos, int* px, int* py)
{
    int x, y;
    unsigned long ret;
    unsigned long cols = vc->vc_cols;
    if (pos >= vc->vc_origin && pos < vc->vc_scr_end) {
        unsigned long offset = (pos - vc->vc_origin) / 2;
        x = int(offset % cols);
        y = int(offset / cols);
        if (vc->vc_num == fg_console)
            y += softback_lines;
        ret = pos + (cols - unsigned(x)) * 2;
    } else if (vc->vc_num == fg_console && softback_lines) {
        unsigned long offset = pos - softback_curr;
        if (pos < softback_curr)
            offset += softback_end - softback_buf;
        offset /= 2;
        x = int(offset % cols);
        y = int(offset / cols);
        ret = pos + (cols - unsigned(x)) * 2;
        if (ret == softback_end)
            ret = softback_buf;
        if (ret == softback_in)
            ret = vc->vc_origin;
    } else {
        x = y = 0;
        ret = vc->vc_origin;
    }
    if (px)
        *px = x;
    if (py)
        *py = y;
    return ret;
}

void fbcon_invert_region(vc_state* vc, u16* pos, int cnt)
{
    while (cnt--) {
        scr_writew(invert_cell(vc, scr_readw(pos)), pos);
        pos++;
        if (pos == reinterpret_cast<u16*>(softback_end))
            pos = reinterpret_cast<u16*>(softback_buf);
        if (pos == reinterpret_cast<u16*>(softback_in))
            pos = reinterpret_cast<u16*>(vc->vc_origin);
    }
}
