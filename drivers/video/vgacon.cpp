// The VGA text console (and the MDA, CGA and EGA text adapters before it):
// the console's cells live in the adapter's own memory, and full-screen
// scrolls move the display start, which leaves a scroll-back history in
// the unused part of video memory.
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/init_entries.h>
#include <vemox/ioport.h>
#include <uapi/errno.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/page.h>
#include <vemox/export.h>

extern screen_info screen_info;

// Video adapter types.
constexpr u8 VIDEO_TYPE_MDA = 0x10, VIDEO_TYPE_CGA = 0x11, VIDEO_TYPE_EGAM = 0x20,
             VIDEO_TYPE_EGAC = 0x21, VIDEO_TYPE_VGAC = 0x22, VIDEO_TYPE_VLFB = 0x23;

unsigned long vga_vram_base, vga_vram_end;
u8 vga_video_type;
u16 vga_video_port_reg, vga_video_port_val;
int vga_can_do_color;
int vga_video_num_columns, vga_video_num_lines;
int vga_video_font_height, vga_default_font_height;
u8 vga_hardscroll_user_enable = 1;
u8 vga_hardscroll_enabled;
u8 vga_font_is_default = 1;
int vga_rolled_over;
int vga_is_gfx;
int vga_512_chars;
int vga_palette_blanked, vga_vesa_blanked;
unsigned long vgacon_uni_pagedir[2];
int video_scan_lines, video_font_height;

#ifdef VEMOX_HOST_TEST
extern u8 vga_host_memory[];  // the window 0xA0000..0xBFFFF of a host test
#endif

namespace {

// Registers saved by power-saving blanking.
struct {
    u8 SeqCtrlIndex, CrtCtrlIndex, CrtMiscIO;
    u8 HorizontalTotal, HorizDisplayEnd, StartHorizRetrace, EndHorizRetrace, Overflow;
    u8 StartVertRetrace, EndVertRetrace, ModeControl, ClockingMode;
} vga_state;

bool vga_first_save = true;

// The text window as the kernel sees it.
unsigned long vram_virt(unsigned long phys)
{
#ifdef VEMOX_HOST_TEST
    return reinterpret_cast<unsigned long>(vga_host_memory) + phys - 0xA0000;
#else
    return phys + PAGE_OFFSET;
#endif
}

struct global_cli_guard {
    unsigned long flags = __global_save_flags();
    global_cli_guard() { __global_cli(); }
    ~global_cli_guard() { __global_restore_flags(flags); }
    global_cli_guard(const global_cli_guard&) = delete;
    global_cli_guard& operator=(const global_cli_guard&) = delete;
};

// A 16-bit value into a CRT register pair, as two index-and-data words.
void write_vga(u8 reg, unsigned int val)
{
    outw(u16(reg | ((val >> 8) << 8)), vga_video_port_reg);
    outw(u16((reg + 1) | ((val & 0xff) << 8)), vga_video_port_reg);
}

void vga_set_mem_top(vc_state* vc)
{
    write_vga(12, unsigned(vc->vc_visible_origin - vga_vram_base) / 2);
}

const char* vgacon_startup()
{
    const char* display_desc;
    if (screen_info.orig_video_isVGA == VIDEO_TYPE_VLFB) {
        conswitchp = &dummy_con;
        return dummy_con.con_startup();
    }
    vga_video_num_lines = screen_info.orig_video_lines;
    vga_video_num_columns = screen_info.orig_video_cols;
    bool no_ega = (screen_info.orig_video_ega_bx & 0xff) == 0x10;
    unsigned long base, end;
    if (screen_info.orig_video_mode == 7) {
        base = 0xb0000;
        vga_video_port_reg = 0x3b4;
        vga_video_port_val = 0x3b5;
        if (no_ega) {
            vga_video_type = VIDEO_TYPE_MDA;
            end = 0xb2000;
            display_desc = "*MDA";
            request_region(0x3b0, 12, "mda");
            request_region(0x3bf, 1, "mda");
            vga_video_font_height = 14;
        } else {
            vga_video_type = VIDEO_TYPE_EGAM;
            end = 0xb8000;
            display_desc = "EGA+";
            request_region(0x3b0, 16, "ega");
        }
    } else {
        vga_can_do_color = 1;
        base = 0xb8000;
        vga_video_port_reg = 0x3d4;
        vga_video_port_val = 0x3d5;
        if (no_ega) {
            vga_video_type = VIDEO_TYPE_CGA;
            end = 0xba000;
            display_desc = "*CGA";
            request_region(0x3d4, 2, "cga");
            vga_video_font_height = 8;
        } else {
            end = 0xc0000;
            if (!screen_info.orig_video_isVGA) {
                vga_video_type = VIDEO_TYPE_EGAC;
                display_desc = "EGA";
                request_region(0x3c0, 32, "ega");
            } else {
                vga_video_type = VIDEO_TYPE_VGAC;
                display_desc = "VGA+";
                request_region(0x3c0, 32, "vga+");
                // Attribute palette entry i shows colour i; the DAC gets
                // the default colours.
                for (u8 i = 0; i < 16; i++) {
                    inb_p(0x3da);
                    outb_p(i, 0x3c0);
                    outb_p(i, 0x3c0);
                }
                outb_p(0x20, 0x3c0);
                for (int i = 0; i < 16; i++) {
                    outb_p(color_table[i], 0x3c8);
                    outb_p(u8(default_red[i] >> 2), 0x3c9);
                    outb_p(u8(default_grn[i] >> 2), 0x3c9);
                    outb_p(u8(default_blu[i] >> 2), 0x3c9);
                }
            }
        }
    }
    vga_vram_base = vram_virt(base);
    vga_vram_end = vram_virt(end);
    if (vga_video_type == VIDEO_TYPE_EGAC || vga_video_type == VIDEO_TYPE_VGAC ||
        vga_video_type == VIDEO_TYPE_EGAM) {
        vga_hardscroll_enabled = vga_hardscroll_user_enable;
        vga_default_font_height = screen_info.orig_video_points;
        vga_video_font_height = screen_info.orig_video_points;
        video_scan_lines = vga_video_font_height * vga_video_num_lines;
    }
    video_font_height = vga_video_font_height;
    return display_desc;
}

unsigned long* shared_map() { return &vgacon_uni_pagedir[0]; }

void vgacon_init(vc_state* vc, int init)
{
    vc->set_flag(VCF_CAN_DO_COLOR, vga_can_do_color);
    if (init) {
        vc->vc_cols = u32(vga_video_num_columns);
        vc->vc_rows = u32(vga_video_num_lines);
    }
    vc->vc_complement_mask = 0x7700;
    if (vga_512_chars)
        vc->vc_hi_font_mask = 0x0800;
    unsigned long had_own = *vc->vc_uni_pagedir_loc;
    if (vc->vc_uni_pagedir_loc != shared_map())
        con_free_unimap(vc->vc_num);
    vc->vc_uni_pagedir_loc = shared_map();
    vgacon_uni_pagedir[1]++;
    if (!vgacon_uni_pagedir[0] && had_own)
        con_set_default_unimap(vc->vc_num);
}

void vgacon_deinit(vc_state* vc)
{
    if (!--vgacon_uni_pagedir[1]) {
        vc->vc_visible_origin = vga_vram_base;
        vga_set_mem_top(vc);
        con_free_unimap(vc->vc_num);
    }
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    con_set_default_unimap(vc->vc_num);
}

u8 vgacon_build_attr(vc_state* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse)
{
    u8 attr = color;
    if (vga_can_do_color) {
        if (underline)
            attr = u8((attr & 0xf0) | vc->vc_ulcolor);
        else if (intensity == 0)
            attr = u8((attr & 0xf0) | vc->vc_halfcolor);
    }
    if (reverse)
        attr = u8((attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4));
    if (blink)
        attr ^= 0x80;
    if (intensity == 2)
        attr ^= 0x08;
    if (!vga_can_do_color) {
        if (underline)
            attr = u8((attr & 0xf8) | 0x01);
        else if (intensity == 0)
            attr = u8((attr & 0xf0) | 0x08);
    }
    return attr;
}

void vgacon_invert_region(vc_state*, u16* p, int count)
{
    int col = vga_can_do_color;
    while (count--) {
        u16 a = scr_readw(p);
        if (col)
            a = u16(((a) & 0x88ff) | (((a) & 0x7000) >> 4) | (((a) & 0x0700) << 4));
        else
            a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
        scr_writew(a, p++);
    }
}

void vgacon_set_cursor_size(int, int from, int to)
{
    static int lastfrom, lastto;
    if (from == lastfrom && to == lastto)
        return;
    lastfrom = from;
    lastto = to;
    global_cli_guard guard;
    outb_p(0x0a, vga_video_port_reg);
    u8 curs = inb_p(vga_video_port_val);
    outb_p(0x0b, vga_video_port_reg);
    u8 cure = inb_p(vga_video_port_val);
    curs = u8((curs & 0xc0) | from);
    cure = u8((cure & 0xe0) | to);
    outb_p(0x0a, vga_video_port_reg);
    outb_p(curs, vga_video_port_val);
    outb_p(0x0b, vga_video_port_reg);
    outb_p(cure, vga_video_port_val);
}

int vgacon_scrolldelta(vc_state* vc, int lines);

void vgacon_cursor(vc_state* vc, int mode)
{
    if (vc->vc_origin != vc->vc_visible_origin)
        vgacon_scrolldelta(vc, 0);
    if (mode == CM_ERASE) {
        write_vga(14, unsigned(vga_vram_end - vga_vram_base - 1) / 2);
        return;
    }
    write_vga(14, unsigned(vc->vc_pos - vga_vram_base) / 2);
    int h = video_font_height;
    int end = h - (h < 10 ? 1 : 2);
    switch (vc->vc_cursor_type & 0x0f) {
    case 1:
        vgacon_set_cursor_size(int(vc->vc_x), 31, 30);
        break;
    case 2:
        vgacon_set_cursor_size(int(vc->vc_x), h - (h < 10 ? 2 : 3), end);
        break;
    case 3:
        vgacon_set_cursor_size(int(vc->vc_x), h * 2 / 3, end);
        break;
    case 4:
        vgacon_set_cursor_size(int(vc->vc_x), h / 2, end);
        break;
    case 5:
        vgacon_set_cursor_size(int(vc->vc_x), h / 3, end);
        break;
    default:
        vgacon_set_cursor_size(int(vc->vc_x), 1, h);
        break;
    }
}

int vgacon_switch(vc_state* vc)
{
    vga_video_num_columns = int(vc->vc_cols);
    vga_video_num_lines = int(vc->vc_rows);
    if (!vga_is_gfx)
        scr_memmovew(reinterpret_cast<u16*>(vc->vc_origin), vc->vc_screenbuf, vc->vc_screenbuf_size);
    return 0;
}

void vga_set_palette(vc_state* vc, const unsigned char* table)
{
    for (int i = 0, j = 0; i < 16; i++) {
        outb_p(table[i], 0x3c8);
        outb_p(u8(vc->vc_palette[j++] >> 2), 0x3c9);
        outb_p(u8(vc->vc_palette[j++] >> 2), 0x3c9);
        outb_p(u8(vc->vc_palette[j++] >> 2), 0x3c9);
    }
}

int vgacon_set_palette(vc_state* vc, const unsigned char* table)
{
    if (vga_video_type != VIDEO_TYPE_VGAC || vga_palette_blanked || !console_visible(vc))
        return -EINVAL;
    vga_set_palette(vc, table);
    return 0;
}

void vga_vesa_blank(int mode)
{
    if (!vga_vesa_blanked) {
        {
            global_cli_guard guard;
            vga_state.SeqCtrlIndex = inb_p(0x3c4);
            vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
            vga_state.CrtMiscIO = inb_p(0x3cc);
        }
        auto crt = [](u8 reg) {
            outb_p(reg, vga_video_port_reg);
            return inb_p(vga_video_port_val);
        };
        vga_state.HorizontalTotal = crt(0x00);
        vga_state.HorizDisplayEnd = crt(0x01);
        vga_state.StartHorizRetrace = crt(0x04);
        vga_state.EndHorizRetrace = crt(0x05);
        vga_state.Overflow = crt(0x07);
        vga_state.StartVertRetrace = crt(0x10);
        vga_state.EndVertRetrace = crt(0x11);
        vga_state.ModeControl = crt(0x17);
        outb_p(0x01, 0x3c4);
        vga_state.ClockingMode = inb_p(0x3c5);
    }
    global_cli_guard guard;
    outb_p(0x01, 0x3c4);
    outb_p(vga_state.ClockingMode | 0x20, 0x3c5);
    if ((vga_state.CrtMiscIO & 0x80) == 0x80)
        outb_p(vga_state.CrtMiscIO & 0xef, 0x3c2);
    auto set = [](u8 reg, u8 v) {
        outb_p(reg, vga_video_port_reg);
        outb_p(v, vga_video_port_val);
    };
    if (mode & 1) {
        set(0x10, 0xff);
        set(0x11, 0x40);
        set(0x07, vga_state.Overflow | 0x84);
    }
    if (mode & 2) {
        set(0x04, 0xff);
        set(0x05, 0x00);
    }
    outb_p(vga_state.SeqCtrlIndex, 0x3c4);
    outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

void vga_vesa_unblank()
{
    global_cli_guard guard;
    outb_p(vga_state.CrtMiscIO, 0x3c2);
    auto set = [](u8 reg, u8 v) {
        outb_p(reg, vga_video_port_reg);
        outb_p(v, vga_video_port_val);
    };
    set(0x00, vga_state.HorizontalTotal);
    set(0x01, vga_state.HorizDisplayEnd);
    set(0x04, vga_state.StartHorizRetrace);
    set(0x05, vga_state.EndHorizRetrace);
    set(0x07, vga_state.Overflow);
    set(0x10, vga_state.StartVertRetrace);
    set(0x11, vga_state.EndVertRetrace);
    set(0x17, vga_state.ModeControl);
    outb_p(0x01, 0x3c4);
    outb_p(vga_state.ClockingMode, 0x3c5);
    outb_p(vga_state.SeqCtrlIndex, 0x3c4);
    outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
}

void vga_pal_blank()
{
    for (u8 i = 0; i < 16; i++) {
        outb_p(i, 0x3c8);
        outb_p(0, 0x3c9);
        outb_p(0, 0x3c9);
        outb_p(0, 0x3c9);
    }
}

int vgacon_set_origin(vc_state* vc);

int vgacon_blank(vc_state* vc, int blank)
{
    switch (blank) {
    case 0:
        if (vga_vesa_blanked) {
            vga_vesa_unblank();
            vga_vesa_blanked = 0;
        }
        if (vga_palette_blanked) {
            vga_set_palette(vc, color_table);
            vga_palette_blanked = 0;
            return 0;
        }
        vga_is_gfx = 0;
        return 1;
    case 1:
    case -1:
        if (blank == 1 && vga_video_type == VIDEO_TYPE_VGAC) {
            vga_pal_blank();
            vga_palette_blanked = 1;
            return 0;
        }
        if (blank == 1)
            vgacon_set_origin(vc);
        scr_memsetw(reinterpret_cast<u16*>(vga_vram_base), 0x0020, vc->vc_screenbuf_size);
        if (blank == -1)
            vga_is_gfx = 1;
        return 1;
    default:
        if (vga_video_type == VIDEO_TYPE_VGAC) {
            vga_vesa_blank(blank - 1);
            vga_vesa_blanked = blank;
        }
        return 0;
    }
}

// Sequencer and graphics controller registers.
void seq(u8 reg, u8 v)
{
    outb_p(reg, 0x3c4);
    outb_p(v, 0x3c5);
}
void gr(u8 reg, u8 v)
{
    outb_p(reg, 0x3ce);
    outb_p(v, 0x3cf);
}

// Font loading through plane 2.
int vgacon_do_font_op(u8* arg, int set, int ch512)
{
    unsigned long charmap = vram_virt(0xa0000);
    int beg = vga_video_type == VIDEO_TYPE_EGAM ? 0x0a : 0x0e;
    if (!arg)
        return -EINVAL;
    vga_font_is_default = 0;
    {
        global_cli_guard guard;
        seq(0x00, 0x01);
        seq(0x02, 0x04);
        seq(0x04, 0x07);
        seq(0x00, 0x03);
        gr(0x04, 0x02);
        gr(0x05, 0x00);
        gr(0x06, 0x00);
    }
    auto* plane = reinterpret_cast<volatile u8*>(charmap);
    for (int i = 0; i < 8192; i++) {
        if (set)
            plane[i] = arg[i];
        else
            arg[i] = plane[i];
    }
    if (ch512)
        for (int i = 0; i < 8192; i++) {
            if (set)
                plane[16384 + i] = arg[8192 + i];
            else
                arg[8192 + i] = plane[16384 + i];
        }
    {
        global_cli_guard guard;
        seq(0x00, 0x01);
        seq(0x02, 0x03);
        seq(0x04, 0x03);
        if (set)
            seq(0x03, ch512 ? 0x04 : 0x00);
        seq(0x00, 0x03);
        gr(0x04, 0x00);
        gr(0x05, 0x10);
        gr(0x06, u8(beg));
        if (set && ch512 != vga_512_chars) {
            for (int i = 0; i < MAX_NR_CONSOLES; i++)
                if (vc_cons[i] && vc_cons[i]->vc_sw == &vga_con)
                    vc_cons[i]->vc_hi_font_mask = ch512 ? 0x0800 : 0;
            vga_512_chars = ch512;
            inb_p(u16(vga_video_port_reg + 6));
            outb_p(0x12, 0x3c0);
            outb_p(ch512 ? 0x07 : 0x0f, 0x3c0);
            inb_p(u16(vga_video_port_reg + 6));
            outb_p(0x20, 0x3c0);
        }
    }
    return 0;
}

int vgacon_adjust_height(unsigned fontheight)
{
    if (int(fontheight) == vga_video_font_height)
        return 0;
    vga_video_font_height = video_font_height = int(fontheight);
    vga_default_font_height = int(fontheight);
    int rows = video_scan_lines / int(fontheight);
    int maxscan = rows * int(fontheight) - 1;
    {
        global_cli_guard guard;
        outb_p(0x07, vga_video_port_reg);
        u8 ovr = inb_p(vga_video_port_val);
        outb_p(0x09, vga_video_port_reg);
        u8 vde = inb_p(vga_video_port_val);
        ovr = u8((ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3));
        u8 fsr = u8((vde & 0xe0) + (fontheight - 1));
        outb_p(0x07, vga_video_port_reg);
        outb_p(ovr, vga_video_port_val);
        outb_p(0x09, vga_video_port_reg);
        outb_p(fsr, vga_video_port_val);
        outb_p(0x12, vga_video_port_reg);
        outb_p(u8(maxscan & 0xff), vga_video_port_val);
    }
    vc_resize(unsigned(rows), 0, 0, MAX_NR_CONSOLES - 1);
    return 0;
}

int vgacon_font_op(vc_state*, console_font_op* op)
{
    if (vga_video_type < VIDEO_TYPE_EGAM)
        return -EINVAL;
    if (op->op == KD_FONT_OP_SET) {
        if (op->width != 8 || (op->charcount != 256 && op->charcount != 512))
            return -EINVAL;
        int rc = vgacon_do_font_op(op->data, 1, op->charcount == 512);
        if (!rc && !(op->flags & KD_FONT_FLAG_DONT_RECALC))
            rc = vgacon_adjust_height(op->height);
        return rc;
    }
    if (op->op == KD_FONT_OP_GET) {
        op->width = 8;
        op->height = u32(vga_video_font_height);
        op->charcount = vga_512_chars ? 512 : 256;
        if (!op->data)
            return 0;
        return vgacon_do_font_op(op->data, 0, 0);
    }
    return -ENOSYS;
}

int vgacon_scrolldelta(vc_state* vc, int lines)
{
    if (!lines) {
        vc->vc_visible_origin = vc->vc_origin;
    } else {
        long vram_size = long(vga_vram_end - vga_vram_base);
        long margin = long(vc->vc_size_row) * 4;
        long ul, we, p, st;
        if (vga_rolled_over > long(vc->vc_scr_end - vga_vram_base) + margin) {
            ul = long(vc->vc_scr_end - vga_vram_base);
            we = vga_rolled_over + long(vc->vc_size_row);
        } else {
            ul = 0;
            we = vram_size;
        }
        p = (long(vc->vc_visible_origin - vga_vram_base) - ul + we) % we + lines * long(vc->vc_size_row);
        st = (long(vc->vc_origin - vga_vram_base) - ul + we) % we;
        if (p < margin)
            p = 0;
        if (p > st - margin)
            p = st;
        vc->vc_visible_origin = vga_vram_base + unsigned((p + ul) % we);
    }
    vga_set_mem_top(vc);
    return 1;
}

int vgacon_set_origin(vc_state* vc)
{
    if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
        return 0;
    vc->vc_origin = vc->vc_visible_origin = vga_vram_base;
    vga_set_mem_top(vc);
    vga_rolled_over = 0;
    return 1;
}

void vgacon_save_screen(vc_state* vc)
{
    if (vga_first_save) {
        // The cursor the boot left on the screen.
        vga_first_save = false;
        vc->vc_x = screen_info.orig_x;
        vc->vc_y = screen_info.orig_y;
    }
    if (!vga_is_gfx)
        scr_memmovew(vc->vc_screenbuf, reinterpret_cast<u16*>(vc->vc_origin), vc->vc_screenbuf_size);
}

int vgacon_scroll(vc_state* vc, int t, int b, int dir, int lines)
{
    if (t || b != int(vc->vc_rows) || vga_is_gfx)
        return 0;
    if (vc->vc_origin != vc->vc_visible_origin)
        vgacon_scrolldelta(vc, 0);
    if (!vga_hardscroll_enabled || lines >= int(vc->vc_rows) / 2)
        return 0;
    unsigned long oldo = vc->vc_origin;
    unsigned delta = unsigned(lines) * vc->vc_size_row;
    if (dir == SM_UP) {
        if (vc->vc_scr_end + delta >= vga_vram_end) {
            scr_memmovew(reinterpret_cast<u16*>(vga_vram_base), reinterpret_cast<u16*>(oldo + delta),
                         vc->vc_screenbuf_size - delta);
            vc->vc_origin = vga_vram_base;
            vga_rolled_over = int(oldo - vga_vram_base);
        } else {
            vc->vc_origin += delta;
        }
        scr_memsetw(reinterpret_cast<u16*>(vc->vc_origin + vc->vc_screenbuf_size - delta),
                    vc->vc_video_erase_char, delta);
    } else {
        if (oldo - delta < vga_vram_base) {
            scr_memmovew(reinterpret_cast<u16*>(vga_vram_end - vc->vc_screenbuf_size + delta),
                         reinterpret_cast<u16*>(oldo), vc->vc_screenbuf_size - delta);
            vc->vc_origin = vga_vram_end - vc->vc_screenbuf_size;
            vga_rolled_over = 0;
        } else {
            vc->vc_origin -= delta;
        }
        scr_memsetw(reinterpret_cast<u16*>(vc->vc_origin), vc->vc_video_erase_char, delta);
    }
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    vc->vc_visible_origin = vc->vc_origin;
    vga_set_mem_top(vc);
    vc->vc_pos = vc->vc_pos - oldo + vc->vc_origin;
    return 1;
}

void vgacon_clear(vc_state*, int, int, int, int) {}
void vgacon_putc(vc_state*, int, int, int) {}
// The console layer writes the cells straight into video memory.
void vgacon_putcs(vc_state*, const u16*, int, int, int) {}
void vgacon_bmove(vc_state*, int, int, int, int, int, int) {}

}  // namespace

void no_scroll(char*, int*)
{
    vga_hardscroll_enabled = 0;
    vga_hardscroll_user_enable = 0;
}

const conswitch vga_con = {
    vgacon_startup, vgacon_init, vgacon_deinit, vgacon_clear, vgacon_putc, vgacon_putcs,
    vgacon_cursor, vgacon_scroll, vgacon_bmove, vgacon_switch, vgacon_blank, vgacon_font_op,
    vgacon_set_palette, vgacon_scrolldelta, vgacon_set_origin, vgacon_save_screen,
    vgacon_build_attr, vgacon_invert_region, nullptr, nullptr,
};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(video_scan_lines);
EXPORT_SYMBOL(video_font_height);
}  // namespace
