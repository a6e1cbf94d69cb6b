// The boot logo: one copy per processor at the top left of the foreground
// console, in the image and palette the pixel format can show.
#include "fbcon.h"

#include <asm/smp.h>

extern fb_cmap palette_cmap;

namespace {

u32 shift_by(u32 v, int n) { return n < 0 ? v >> -n : v << n; }

// Pixels of whole bytes go out least significant byte first; aligned
// 32-bit pixels as one word.
void put_pixel(u8*& dst, u32 val, int bytes)
{
    if (bytes == 4 && !(reinterpret_cast<unsigned long>(dst) & 3)) {
        *reinterpret_cast<volatile u32*>(dst) = val;
        dst += 4;
        return;
    }
    for (int i = 0; i < bytes; i++)
        *reinterpret_cast<volatile u8*>(dst++) = u8(val >> (i * 8));
}

void load_logo_palette(display* p)
{
    int depth = int(p->var.bits_per_pixel);
    bool use_256 = depth >= 8;
    int first = use_256 ? 32 : depth > 4 ? 16 : 0;
    int count = use_256 ? 214 : 16;
    const u8* red = use_256 ? vemox_logo_red : vemox_logo16_red;
    const u8* green = use_256 ? vemox_logo_green : vemox_logo16_green;
    const u8* blue = use_256 ? vemox_logo_blue : vemox_logo16_blue;
    for (int i = 0; i < count; i += 16) {
        int n = count - i < 16 ? count - i : 16;
        palette_cmap.start = u32(first + i);
        palette_cmap.len = u32(n);
        for (int j = 0; j < n; j++) {
            palette_cmap.red[j] = u16(red[i + j] * 257);
            palette_cmap.green[j] = u16(green[i + j] * 257);
            palette_cmap.blue[j] = u16(blue[i + j] * 257);
        }
        p->fb_info->fbops->fb_set_cmap(&palette_cmap, 1, fg_console, p->fb_info);
    }
}

// Draws one copy at x; false when the format has no way to show it.
bool draw_logo_at(display* p, int x)
{
    int depth = int(p->var.bits_per_pixel);
    u32 line = p->next_line;
    u8* fb = reinterpret_cast<u8*>(p->screen_base);
    const fb_var_screeninfo& v = p->var;

    if (p->visual == FB_VISUAL_DIRECTCOLOR) {
        if (depth >= 24 && depth % 8 == 0) {
            int bytes = depth / 8;
            const u8* src = vemox_logo;
            for (int y = 0; y < LOGO_H; y++) {
                u8* dst = fb + y * line + u32(x * bytes);
                for (int i = 0; i < LOGO_W; i++, src++)
                    put_pixel(dst, (u32(*src) << v.red.offset) | (u32(*src) << v.green.offset) |
                                       (u32(*src) << v.blue.offset), bytes);
            }
            return true;
        }
        if (depth >= 15 && depth <= 23) {
            int bytes = (depth + 7) / 8;
            const u8* src = vemox_logo16;
            for (int y = 0; y < LOGO_H; y++) {
                u8* dst = fb + y * line + u32(x * bytes);
                for (int i = 0; i < LOGO_W / 2; i++, src++) {
                    const u32 pixels[2] = {u32(*src >> 4) | 0x10, u32(*src & 0x0f) | 0x10};
                    for (u32 pix : pixels)
                        put_pixel(dst, (pix << v.red.offset) | (pix << v.green.offset) | (pix << v.blue.offset),
                                  bytes);
                }
            }
            return true;
        }
        return false;
    }
    // A whole number of bytes per pixel: 15 bits take two, as 16 do.
    if (p->visual == FB_VISUAL_TRUECOLOR && (depth % 8 == 0 || depth == 15)) {
        static constexpr u8 top_bits[9] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};
        auto field = [](const fb_bitfield& f, u8 value) {
            u32 len = f.length < 8 ? f.length : 8;
            return shift_by(value & top_bits[len], int(f.offset) - int(8 - len));
        };
        int bytes = (depth + 7) / 8;
        const u8* src = vemox_logo;
        for (int y = 0; y < LOGO_H; y++) {
            u8* dst = fb + y * line + u32(x * bytes);
            for (int i = 0; i < LOGO_W; i++, src++) {
                int k = *src - 32;
                put_pixel(dst, field(v.red, vemox_logo_red[k]) | field(v.green, vemox_logo_green[k]) |
                                   field(v.blue, vemox_logo_blue[k]), bytes);
            }
        }
        return true;
    }
    if (depth == 8 && p->type == FB_TYPE_PACKED_PIXELS) {
        const u8* src = vemox_logo;
        for (int y = 0; y < LOGO_H; y++) {
            volatile u8* dst = fb + y * line + u32(x);
            for (int i = 0; i < LOGO_W; i++)
                *dst++ = *src++;
        }
        return true;
    }
    return false;
}

} // namespace

int fbcon_show_logo()
{
    display* p = &fb_display[fg_console];
    if (!p->screen_base || !p->fb_info)
        return 0;
    int depth = int(p->var.bits_per_pixel);
    if ((p->visual == FB_VISUAL_PSEUDOCOLOR && depth >= 4) || p->visual == FB_VISUAL_DIRECTCOLOR)
        load_logo_palette(p);
    fb_ops* ops = p->fb_info->fbops;
    if (ops->fb_rasterimg)
        ops->fb_rasterimg(p->fb_info, 1);
    bool done = false;
    for (int x = 0; x < smp_num_cpus * LOGO_STEP && x < int(p->var.xres) - LOGO_STEP; x += LOGO_STEP)
        done = draw_logo_at(p, x) || done;
    if (ops->fb_rasterimg)
        ops->fb_rasterimg(p->fb_info, 0);
    return done ? (LOGO_H + fontheight(p) - 1) / fontheight(p) : 0;
}
