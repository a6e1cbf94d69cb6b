// The VESA frame buffer: the linear frame buffer the boot loader switched on
// becomes frame buffer 0. The mode is fixed at boot; the driver offers a
// colour map and, through the firmware's protected-mode interface, vertical
// panning or wrapping and palette loading.
#include "vesafb.h"

#include <vemox/console_struct.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/mtrr.h>
#include <asm/page.h>

extern screen_info screen_info;

namespace {

constexpr u8 VIDEO_TYPE_VLFB = 0x23;

struct vesa_state {
    unsigned long video_base;
    unsigned long video_size;
    char* video_vbase;
    int video_bpp, video_width, video_height, video_height_virtual;
    int video_type, video_visual, video_linelength, video_cmap_len;
    bool refused_message_printed;
};
vesa_state vs;

struct pal_entry {
    u16 blue, green, red, pad;
};
pal_entry palette[256];

// Pixel values of the 16 console colours: u16 at 15/16 bits per pixel (the
// 16-bit drawing record reads u16 entries), u32 at 24/32.
u16 fbcon_cmap16[16];
u32 fbcon_cmap[16];

fb_info fb_info_rec;
display disp;
fbcon_draw_ops vesafb_sw;

} // namespace

vesafb_options vesafb_opt;
fb_var_screeninfo vesafb_defined;
int currcon;
u16* pmi_base;
void* pmi_start;
void* pmi_pal;

namespace {

bool pans() { return vesafb_opt.ypan || vesafb_opt.ywrap; }

void vesafb_set_disp(int con);

int vesafb_open(fb_info*, int) { return 0; }
int vesafb_release(fb_info*, int) { return 0; }

int vesafb_get_fix(fb_fix_screeninfo* fix, int, fb_info*)
{
    memset(fix, 0, sizeof(*fix));
    strcpy(fix->id, "VESA VGA");
    fix->smem_start = u32(vs.video_base);
    fix->smem_len = u32(vs.video_size);
    fix->type = u32(vs.video_type);
    fix->visual = u32(vs.video_visual);
    fix->xpanstep = 0;
    fix->ypanstep = pans() ? 1 : 0;
    fix->ywrapstep = vesafb_opt.ywrap ? 1 : 0;
    fix->line_length = u32(vs.video_linelength);
    return 0;
}

int vesafb_get_var(fb_var_screeninfo* var, int con, fb_info*)
{
    *var = con == -1 ? vesafb_defined : fb_display[con].var;
    return 0;
}

int vesafb_ioctl(inode*, file*, unsigned int, unsigned long, int, fb_info*) { return -22; }

int vesa_getcolreg(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info*)
{
    if (regno >= unsigned(vs.video_cmap_len))
        return 1;
    *red = palette[regno].red;
    *green = palette[regno].green;
    *blue = palette[regno].blue;
    *transp = 0;
    return 0;
}

int vesa_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*)
{
    if (regno >= unsigned(vs.video_cmap_len))
        return 1;
    palette[regno].red = u16(red);
    palette[regno].green = u16(green);
    palette[regno].blue = u16(blue);
    switch (vs.video_bpp) {
    case 8:
        vesa_setpalette(int(regno), red, green, blue);
        break;
    case 15:
    case 16:
        fbcon_cmap16[regno] = u16(vesa_pixel16(red, green, blue, vesafb_defined.red.offset));
        break;
    case 24:
    case 32:
        fbcon_cmap[regno] = ((red >> 8) << vesafb_defined.red.offset) | ((green >> 8) << vesafb_defined.green.offset) |
                            ((blue >> 8) << vesafb_defined.blue.offset);
        break;
    }
    return 0;
}

void do_install_cmap(int con, fb_info* info)
{
    if (con != currcon)
        return;
    if (fb_display[con].cmap.len)
        fb_set_cmap(&fb_display[con].cmap, 1, vesa_setcolreg, info);
    else
        fb_set_cmap(fb_default_cmap(vs.video_cmap_len), 1, vesa_setcolreg, info);
}

int vesafb_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info)
{
    if (con == currcon)
        return fb_get_cmap(cmap, kspc, vesa_getcolreg, info);
    const fb_cmap* from = con >= 0 && fb_display[con].cmap.len ? &fb_display[con].cmap
                                                                 : fb_default_cmap(vs.video_cmap_len);
    fb_copy_cmap(from, cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_KERNEL_TO_USER);
    return 0;
}

int vesafb_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info)
{
    // A console that has no display record of its own (-1) only loads the hardware.
    if (con >= 0 && !fb_display[con].cmap.len) {
        int err = fb_alloc_cmap(&fb_display[con].cmap, vs.video_cmap_len, 0);
        if (err)
            return err;
    }
    if (con == currcon)
        return fb_set_cmap(cmap, kspc, vesa_setcolreg, info);
    if (con >= 0)
        fb_copy_cmap(cmap, &fb_display[con].cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_USER_TO_KERNEL);
    return 0;
}

int vesafb_switch(int con, fb_info* info)
{
    if (fb_display[currcon].cmap.len)
        fb_get_cmap(&fb_display[currcon].cmap, 1, vesa_getcolreg, info);
    currcon = con;
    do_install_cmap(con, info);
    vesafb_update_var(con, info);
    return 1;
}

void vesafb_blank(int, fb_info*) {}

fb_ops vesafb_ops = {
    vesafb_open, vesafb_release, vesafb_get_fix, vesafb_get_var, vesafb_set_var,
    vesafb_get_cmap, vesafb_set_cmap, vesafb_pan_display, vesafb_ioctl, nullptr, nullptr,
};

void vesafb_set_disp(int con)
{
    display* d = con < 0 ? &disp : &fb_display[con];
    fb_fix_screeninfo fix;
    vesafb_get_fix(&fix, con, &fb_info_rec);
    memset(d, 0, sizeof(*d));
    d->screen_base = vs.video_vbase;
    d->visual = int(fix.visual);
    d->type = int(fix.type);
    d->type_aux = int(fix.type_aux);
    d->ypanstep = fix.ypanstep;
    d->ywrapstep = fix.ywrapstep;
    d->line_length = fix.line_length;
    d->next_line = fix.line_length;
    d->can_soft_blank = 0;
    d->inverse = u16(vesafb_opt.inverse);
    d->var = vesafb_defined;

    switch (vs.video_bpp) {
    case 8:
        vesafb_sw = fbcon_cfb8;
        break;
    case 15:
    case 16:
        vesafb_sw = fbcon_cfb16;
        d->dispsw_data = fbcon_cmap16;
        break;
    case 24:
        vesafb_sw = fbcon_cfb24;
        d->dispsw_data = fbcon_cmap;
        break;
    case 32:
        vesafb_sw = fbcon_cfb32;
        d->dispsw_data = fbcon_cmap;
        break;
    default:
        d->dispsw = &fbcon_dummy;
        return;
    }
    d->dispsw = &vesafb_sw;
    if (!pans()) {
        // Fixed: the block move below only moves within rows.
        d->scrollmode = SCROLL_YFIXED | SCROLL_YREDRAW;
        vesafb_sw.bmove = fbcon_redraw_bmove;
    }
}

} // namespace

u32 vesa_pixel16(unsigned red, unsigned green, unsigned blue, unsigned red_offset)
{
    if (red_offset == 10)   // 5-5-5
        return ((red & 0xf800) >> 1) | ((green & 0xf800) >> 6) | ((blue & 0xf800) >> 11);
    return (red & 0xf800) | ((green & 0xfc00) >> 5) | ((blue & 0xf800) >> 11);
}

void vesa_setpalette(int regno, unsigned red, unsigned green, unsigned blue)
{
    if (vesafb_opt.pmi_setpal) {
        // The interface takes blue, green, red, pad as 6-bit values.
        u8 entry[4] = {u8(blue >> 10), u8(green >> 10), u8(red >> 10), 0};
        vesa_pmi_call(pmi_pal, 0x4f09, 0, 1, u32(regno), entry);
        return;
    }
    outb_p(u8(regno), 0x3c8);
    outb_p(u8(red >> 10), 0x3c9);
    outb_p(u8(green >> 10), 0x3c9);
    outb_p(u8(blue >> 10), 0x3c9);
}

int vesafb_pan_display(fb_var_screeninfo* var, int, fb_info*)
{
    if (!pans() || var->xoffset)
        return -22;
    if (vesafb_opt.ypan && var->yoffset + var->yres > var->yres_virtual)
        return -22;
    if (vesafb_opt.ywrap && var->yoffset > var->yres_virtual)
        return -22;
    u32 offset = (var->yoffset * u32(vs.video_linelength) + var->xoffset) / 4;
    vesa_pmi_call(pmi_start, 0x4f07, 0, offset & 0xffff, offset >> 16, nullptr);
    return 0;
}

int vesafb_update_var(int con, fb_info* info)
{
    if (con == currcon && pans())
        return vesafb_pan_display(&fb_display[con].var, con, info);
    return 0;
}

int vesafb_set_var(fb_var_screeninfo* var, int con, fb_info* info)
{
    const fb_var_screeninfo& m = vesafb_defined;
    if (var->xres != m.xres || var->xres_virtual != m.xres_virtual || var->yres != m.yres ||
        var->yres_virtual < m.yres || var->yres_virtual > u32(vs.video_height_virtual) ||
        var->bits_per_pixel != m.bits_per_pixel || var->xoffset || var->nonstd) {
        if (!vs.refused_message_printed) {
            printk("Vesafb does not support changing the video mode\n");
            vs.refused_message_printed = true;
        }
        return -22;
    }
    if ((var->activate & 0xf) == FB_ACTIVATE_TEST)
        return 0;
    if (pans()) {
        if (vesafb_defined.yres_virtual != var->yres_virtual) {
            vesafb_defined.yres_virtual = var->yres_virtual;
            if (con >= 0) {
                fb_display[con].var = vesafb_defined;
                if (info->changevar)
                    info->changevar(con);
            }
        }
        if (var->yoffset != vesafb_defined.yoffset)
            return vesafb_pan_display(var, con, info);
        return 0;
    }
    return var->yoffset ? -22 : 0;
}

int vesafb_setup(char* options)
{
    fb_info_rec.fontname[0] = 0;
    if (!options || !*options)
        return 0;
    char* p = options;
    while (*p) {
        char* word = p;
        while (*p && *p != ',')
            p++;
        size_t len = size_t(p - word);
        if (*p)
            p++;
        auto is = [&](const char* w) { return len == strlen(w) && !strncmp(word, w, len); };
        if (is("inverse")) {
            vesafb_opt.inverse = 1;
        } else if (is("redraw")) {
            vesafb_opt.ywrap = vesafb_opt.ypan = 0;
        } else if (is("ypan")) {
            vesafb_opt.ypan = 1;
            vesafb_opt.ywrap = 0;
        } else if (is("ywrap")) {
            vesafb_opt.ywrap = 1;
            vesafb_opt.ypan = 0;
        } else if (is("vgapal")) {
            vesafb_opt.pmi_setpal = 0;
        } else if (is("pmipal")) {
            vesafb_opt.pmi_setpal = 1;
        } else if (is("mtrr")) {
            vesafb_opt.mtrr = 1;
        } else if (len > 5 && !strncmp(word, "font:", 5)) {
            size_t n = len - 5 < sizeof(fb_info_rec.fontname) - 1 ? len - 5 : sizeof(fb_info_rec.fontname) - 1;
            memcpy(fb_info_rec.fontname, word + 5, n);
            fb_info_rec.fontname[n] = 0;
        }
    }
    return 0;
}

const char* vesafb_fontname() { return fb_info_rec.fontname; }

// Reads the interface table at pmi_base: entry points, port list and
// whether it asks for memory areas (which this driver refuses). Returns
// false when the interface must not be used.
bool vesafb_parse_pmi(u16* base)
{
    pmi_base = base;
    pmi_start = reinterpret_cast<char*>(base) + base[1];
    pmi_pal = reinterpret_cast<char*>(base) + base[2];
    printk("vesafb: pmi: set display start = %p, set palette = %p\n", pmi_start, pmi_pal);
    if (base[3]) {
        printk("vesafb: pmi: ports = ");
        u16* port = reinterpret_cast<u16*>(reinterpret_cast<char*>(base) + base[3]);
        while (*port != 0xffff)
            printk("%x ", *port++);
        printk("\n");
        if (port[1] != 0xffff) {
            printk("vesafb: can't handle memory requests, pmi disabled\n");
            return false;
        }
    }
    return true;
}

int vesafb_init()
{
    const struct screen_info& si = screen_info;
    if (si.orig_video_isVGA != VIDEO_TYPE_VLFB)
        return -19;
    // A line length of 0 would make the virtual height a division by zero.
    if (!si.lfb_linelength || !si.lfb_width || !si.lfb_height) {
        printk("vesafb: boot mode has no usable geometry, not used\n");
        return -22;
    }

    vs.video_base = si.lfb_base;
    vs.video_bpp = si.lfb_depth;
    vs.video_width = si.lfb_width;
    vs.video_height = si.lfb_height;
    vs.video_linelength = si.lfb_linelength;
    vs.video_size = static_cast<unsigned long>(si.lfb_size) * 65536;
    vs.video_visual = vs.video_bpp <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    vs.video_type = FB_TYPE_PACKED_PIXELS;
    vs.video_vbase = static_cast<char*>(ioremap(vs.video_base, vs.video_size));
    if (!vs.video_vbase) {
        printk("vesafb: cannot map the frame buffer\n");
        return -12;
    }
    printk("vesafb: framebuffer at 0x%p, mapped to 0x%p, size %dk\n", reinterpret_cast<void*>(vs.video_base),
           vs.video_vbase, int(vs.video_size / 1024));
    printk("vesafb: mode is %dx%dx%d, linelength=%d, pages=%d\n", vs.video_width, vs.video_height, vs.video_bpp,
           vs.video_linelength, si.pages);

    if (si.vesapm_seg) {
        printk("vesafb: protected mode interface info at %04x:%04x\n", si.vesapm_seg, si.vesapm_off);
    }
    if (si.vesapm_seg < 0xc000)
        vesafb_opt.ypan = vesafb_opt.ywrap = vesafb_opt.pmi_setpal = 0;
    if (vesafb_opt.ypan || vesafb_opt.ywrap || vesafb_opt.pmi_setpal) {
        u16* base = reinterpret_cast<u16*>(__va(static_cast<unsigned long>(si.vesapm_seg) * 16 + si.vesapm_off));
        if (!vesafb_parse_pmi(base))
            vesafb_opt.ypan = vesafb_opt.ywrap = vesafb_opt.pmi_setpal = 0;
    }

    vesafb_defined.xres = vesafb_defined.xres_virtual = u32(vs.video_width);
    vesafb_defined.yres = u32(vs.video_height);
    vesafb_defined.yres_virtual = u32(vs.video_size / u32(vs.video_linelength));
    vesafb_defined.bits_per_pixel = u32(vs.video_bpp);
    vesafb_defined.height = vesafb_defined.width = u32(-1);
    vesafb_defined.activate = FB_ACTIVATE_NOW;
    if (pans() && vesafb_defined.yres_virtual > vesafb_defined.yres) {
        printk("vesafb: scrolling: %s using protected mode interface, yres_virtual=%d\n",
               vesafb_opt.ywrap ? "ywrap" : "ypan", int(vesafb_defined.yres_virtual));
    } else {
        printk("vesafb: scrolling: redraw\n");
        vesafb_defined.yres_virtual = vesafb_defined.yres;
        vesafb_opt.ypan = vesafb_opt.ywrap = 0;
    }
    vs.video_height_virtual = int(vesafb_defined.yres_virtual);

    vesafb_defined.pixclock = 10000000 / vesafb_defined.xres * 1000 / vesafb_defined.yres;
    vesafb_defined.left_margin = (vesafb_defined.xres / 8) & 0xf8;
    vesafb_defined.hsync_len = (vesafb_defined.xres / 8) & 0xf8;
    vesafb_defined.right_margin = 32;
    vesafb_defined.upper_margin = 16;
    vesafb_defined.lower_margin = 4;
    vesafb_defined.vsync_len = 4;

    if (vs.video_bpp <= 8) {
        vesafb_defined.red.length = vesafb_defined.green.length = vesafb_defined.blue.length = 6;
        for (int i = 0; i < 16; i++) {
            int j = color_table[i];
            palette[i].red = u16(default_red[j] * 257);
            palette[i].green = u16(default_grn[j] * 257);
            palette[i].blue = u16(default_blu[j] * 257);
        }
        vs.video_cmap_len = 256;
    } else {
        vesafb_defined.red.offset = si.red_pos;
        vesafb_defined.red.length = si.red_size;
        vesafb_defined.green.offset = si.green_pos;
        vesafb_defined.green.length = si.green_size;
        vesafb_defined.blue.offset = si.blue_pos;
        vesafb_defined.blue.length = si.blue_size;
        vesafb_defined.transp.offset = si.rsvd_pos;
        vesafb_defined.transp.length = si.rsvd_size;
        printk("vesafb: directcolor: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n", si.rsvd_size, si.red_size,
               si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos, si.blue_pos);
        vs.video_cmap_len = 16;
    }

    request_region(0x3c0, 32, "vga+");
#if CONFIG_MTRR
    if (vesafb_opt.mtrr)
        mtrr_add(vs.video_base, vs.video_size, 1 /* write-combining */, 1);
#endif

    strcpy(fb_info_rec.modename, "VESA VGA");
    fb_info_rec.changevar = nullptr;
    fb_info_rec.node = kdev_t(-1);
    fb_info_rec.fbops = &vesafb_ops;
    fb_info_rec.disp = &disp;
    fb_info_rec.switch_con = vesafb_switch;
    fb_info_rec.updatevar = vesafb_update_var;
    fb_info_rec.blank = vesafb_blank;
    fb_info_rec.flags = 0;
    vesafb_set_disp(-1);

    if (register_framebuffer(&fb_info_rec) < 0)
        return -22;
    printk("fb%d: %s frame buffer device\n", int(MINOR(fb_info_rec.node) >> 5), fb_info_rec.modename);
    return 0;
}
