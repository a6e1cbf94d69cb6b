// Packed-pixel drawing, shared by the 8-, 16-, 24- and 32-bit members. Each
// member file instantiates cfb<B> with its bytes per pixel and exports the
// operations under its own names. Rows and columns are text cells on the
// physical screen (the console has already applied its scroll offset).
//
// Every fill and glyph row is written pixel group by pixel group inside the
// rectangle asked for: nothing is written past a strip, even where its
// width is not a whole number of groups (a 24-bit margin of 5 pixels).
#pragma once

#include <vemox/console_struct.h>
#include <vemox/fb.h>
#include <vemox/string.h>

extern const u32 nibbletab_cfb8[16];
extern const u32 tab_cfb16[4];

namespace cfb_detail {

inline void store32(u8* d, u32 v) { __builtin_memcpy(d, &v, 4); }
inline u32 load32(const u8* d) { u32 v; __builtin_memcpy(&v, d, 4); return v; }

// Pixel value of colour index i.
template <int B> inline u32 pixel(const display* p, int i)
{
    if constexpr (B == 1) {
        return u32(i);
    } else if constexpr (B == 2) {
        return p->dispsw_data ? static_cast<const u16*>(p->dispsw_data)[i] : 0;
    } else {
        return p->dispsw_data ? static_cast<const u32*>(p->dispsw_data)[i] : 0;
    }
}

// Store one pixel, least significant byte first.
template <int B> inline void put_pixel(u8* d, u32 v)
{
    for (int k = 0; k < B; k++)
        d[k] = u8(v >> (8 * k));
}

// Fill n pixels with value v.
template <int B> inline void fill_pixels(u8* d, int n, u32 v)
{
    if constexpr (B == 1) {
        memset(d, int(v & 0xff), size_t(n));
    } else {
        for (int i = 0; i < n; i++, d += B)
            put_pixel<B>(d, v);
    }
}

// Expand one glyph row: `bits` holds the row with its leftmost pixel in bit
// 15; `width` is 4, 8, 12 or 16.
template <int B> inline void expand_row(u8* d, u32 bits, int width, u32 fg, u32 bg)
{
    if constexpr (B == 1) {
        u32 fgx = fg * 0x01010101u, bgx = bg * 0x01010101u, eorx = fgx ^ bgx;
        for (int j = 0; j < width; j += 4, d += 4)
            store32(d, (nibbletab_cfb8[(bits >> (12 - j)) & 15] & eorx) ^ bgx);
    } else if constexpr (B == 2) {
        u32 fgx = fg | (fg << 16), bgx = bg | (bg << 16), eorx = fgx ^ bgx;
        for (int j = 0; j < width; j += 2, d += 4)
            store32(d, (tab_cfb16[(bits >> (14 - j)) & 3] & eorx) ^ bgx);
    } else {
        for (int j = 0; j < width; j++, d += B)
            put_pixel<B>(d, (bits >> (15 - j)) & 1 ? fg : bg);
    }
}

// Glyph row r of character c, leftmost pixel in bit 15.
inline u32 glyph_row(const display* p, const u8* glyph, int r)
{
    if (fontwidth(p) <= 8)
        return u32(glyph[r]) << 8;
    return (u32(glyph[2 * r]) << 8) | glyph[2 * r + 1];
}

inline const u8* glyph_of(const display* p, u16 c)
{
    int size = fontwidth(p) <= 8 ? fontheight(p) : fontheight(p) * 2;
    return p->fontdata + (c & p->charmask) * size;
}

// Cell columns to bytes.
template <int B> inline int cols_to_bytes(const display* p, int cols)
{
    int px = fontwidthlog(p) ? cols << fontwidthlog(p) : cols * fontwidth(p);
    return px * B;
}

template <int B> inline u8* cell_addr(const display* p, int yy, int xx)
{
    return reinterpret_cast<u8*>(p->screen_base) + size_t(yy) * fontheight(p) * p->next_line +
           cols_to_bytes<B>(p, xx);
}

// The fill colour of clears: the erase cell's background, colour 0 without a console.
template <int B> inline u32 fill_value(const display* p, const vc_state* conp)
{
    return pixel<B>(p, conp ? attr_bgcol(p, conp->vc_video_erase_char) : 0);
}

template <int B> struct cfb {
    static void setup(display* p)
    {
        p->next_line = p->line_length ? p->line_length : p->var.xres_virtual * B;
        p->next_plane = 0;
    }

    static void bmove(display* p, int sy, int sx, int dy, int dx, int height, int width)
    {
        int fh = fontheight(p);
        u32 nl = p->next_line;
        u8* base = reinterpret_cast<u8*>(p->screen_base);
        if (sx == 0 && dx == 0 && u32(cols_to_bytes<B>(p, width)) == nl) {
            memmove(base + size_t(dy) * fh * nl, base + size_t(sy) * fh * nl, size_t(height) * fh * nl);
            return;
        }
        int w = cols_to_bytes<B>(p, width);
        int rows = height * fh;
        u8* src = cell_addr<B>(p, sy, sx);
        u8* dst = cell_addr<B>(p, dy, dx);
        if (dy < sy || (dy == sy && dx < sx)) {
            for (int r = 0; r < rows; r++)
                memmove(dst + size_t(r) * nl, src + size_t(r) * nl, size_t(w));
        } else {
            for (int r = rows - 1; r >= 0; r--)
                memmove(dst + size_t(r) * nl, src + size_t(r) * nl, size_t(w));
        }
    }

    static void clear(vc_state* conp, display* p, int sy, int sx, int height, int width)
    {
        u32 v = fill_value<B>(p, conp);
        u32 nl = p->next_line;
        int w = cols_to_bytes<B>(p, width);
        int rows = height * fontheight(p);
        u8* d = cell_addr<B>(p, sy, sx);
        if (sx == 0 && u32(w) == nl) {
            fill_pixels<B>(d, int(size_t(rows) * nl / B), v);
            return;
        }
        for (int r = 0; r < rows; r++, d += nl)
            fill_pixels<B>(d, w / B, v);
    }

    static void draw(display* p, const u8* glyph, u8* d, u32 fg, u32 bg)
    {
        for (int r = 0; r < fontheight(p); r++, d += p->next_line)
            expand_row<B>(d, glyph_row(p, glyph, r), fontwidth(p), fg, bg);
    }

    static void putc(vc_state*, display* p, int c, int yy, int xx)
    {
        u32 fg = pixel<B>(p, attr_fgcol(p, u16(c))), bg = pixel<B>(p, attr_bgcol(p, u16(c)));
        draw(p, glyph_of(p, u16(c)), cell_addr<B>(p, yy, xx), fg, bg);
    }

    static void putcs(vc_state*, display* p, const u16* s, int count, int yy, int xx)
    {
        if (count <= 0)
            return;
        u16 first = scr_readw(s);
        u32 fg = pixel<B>(p, attr_fgcol(p, first)), bg = pixel<B>(p, attr_bgcol(p, first));
        u8* d = cell_addr<B>(p, yy, xx);
        int step = fontwidth(p) * B;
        for (int i = 0; i < count; i++, d += step)
            draw(p, glyph_of(p, scr_readw(s + i)), d, fg, bg);
    }

    static void revc(display* p, int xx, int yy)
    {
        u8* d = cell_addr<B>(p, yy, xx);
        int w = fontwidth(p) * B;
        for (int r = 0; r < fontheight(p); r++, d += p->next_line) {
            for (int k = 0; k < w; k += 4) {
                // 8 bits per pixel inverts the colour index; the others every bit.
                u32 m = B == 1 ? 0x0f0f0f0fu : 0xffffffffu;
                if (w - k >= 4)
                    store32(d + k, load32(d + k) ^ m);
                else
                    for (int b = k; b < w; b++)
                        d[b] = u8(d[b] ^ m);
            }
        }
    }

    static void clear_margins(vc_state* conp, display* p, int bottom_only)
    {
        u32 v = fill_value<B>(p, conp);
        u32 nl = p->next_line;
        int cw = int(conp->vc_cols) * fontwidth(p), ch = int(conp->vc_rows) * fontheight(p);
        u8* base = reinterpret_cast<u8*>(p->screen_base);
        int right = int(p->var.xres) - cw;
        if (!bottom_only && right > 0) {
            u8* d = base + size_t(cw) * B;
            for (u32 r = 0; r < p->var.yres_virtual; r++, d += nl)
                fill_pixels<B>(d, right, v);
        }
        int bottom = int(p->var.yres) - ch;
        if (bottom > 0) {
            u8* d = base + size_t(p->var.yoffset + u32(ch)) * nl;
            for (int r = 0; r < bottom; r++, d += nl)
                fill_pixels<B>(d, cw, v);
        }
    }
};

} // namespace cfb_detail

// Defines the exported operations and record of one member.
#define FBCON_CFB_DEFINE(n, B)                                                                                 \
    void fbcon_cfb##n##_setup(display* p) { cfb_detail::cfb<B>::setup(p); }                                    \
    void fbcon_cfb##n##_bmove(display* p, int sy, int sx, int dy, int dx, int h, int w)                        \
    { cfb_detail::cfb<B>::bmove(p, sy, sx, dy, dx, h, w); }                                                    \
    void fbcon_cfb##n##_clear(vc_state* c, display* p, int sy, int sx, int h, int w)                           \
    { cfb_detail::cfb<B>::clear(c, p, sy, sx, h, w); }                                                         \
    void fbcon_cfb##n##_putc(vc_state* c, display* p, int ch, int yy, int xx)                                  \
    { cfb_detail::cfb<B>::putc(c, p, ch, yy, xx); }                                                            \
    void fbcon_cfb##n##_putcs(vc_state* c, display* p, const u16* s, int count, int yy, int xx)                \
    { cfb_detail::cfb<B>::putcs(c, p, s, count, yy, xx); }                                                     \
    void fbcon_cfb##n##_revc(display* p, int xx, int yy) { cfb_detail::cfb<B>::revc(p, xx, yy); }               \
    void fbcon_cfb##n##_clear_margins(vc_state* c, display* p, int bottom_only)                                \
    { cfb_detail::cfb<B>::clear_margins(c, p, bottom_only); }                                                  \
    fbcon_draw_ops fbcon_cfb##n = {fbcon_cfb##n##_setup, fbcon_cfb##n##_bmove, fbcon_cfb##n##_clear,           \
                                   fbcon_cfb##n##_putc, fbcon_cfb##n##_putcs, fbcon_cfb##n##_revc, nullptr,    \
                                   nullptr, fbcon_cfb##n##_clear_margins,                                      \
                                   FONTWIDTH(4) | FONTWIDTH(8) | FONTWIDTH(12) | FONTWIDTH(16)};
