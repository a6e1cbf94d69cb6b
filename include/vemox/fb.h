// Frame buffers: the user records of the frame buffer device (major 29), the
// registered frame buffer, its operations, the per-console display state and
// the drawing operations the frame-buffer console uses on it.
#pragma once

#include <vemox/types.h>

struct vc_state;
struct inode;
struct file;
struct vm_area_struct;
struct conswitch;

constexpr int FB_MAJOR = 29;
constexpr int FB_MAX = 8;               // registered frame buffers
constexpr int FB_NUM_CONSOLES = 63;     // consoles that can map to a frame buffer

// Ioctls of the device file.
constexpr unsigned FBIOGET_VSCREENINFO = 0x4600;
constexpr unsigned FBIOPUT_VSCREENINFO = 0x4601;
constexpr unsigned FBIOGET_FSCREENINFO = 0x4602;
constexpr unsigned FBIOGETCMAP = 0x4604;
constexpr unsigned FBIOPUTCMAP = 0x4605;
constexpr unsigned FBIOPAN_DISPLAY = 0x4606;
constexpr unsigned FBIOGET_CON2FBMAP = 0x460F;
constexpr unsigned FBIOPUT_CON2FBMAP = 0x4610;
constexpr unsigned FBIOBLANK = 0x4611;

// Pixel types and visuals.
constexpr int FB_TYPE_PACKED_PIXELS = 0;
constexpr int FB_TYPE_TEXT = 3;
constexpr int FB_VISUAL_MONO01 = 0, FB_VISUAL_MONO10 = 1, FB_VISUAL_TRUECOLOR = 2, FB_VISUAL_PSEUDOCOLOR = 3,
              FB_VISUAL_DIRECTCOLOR = 4, FB_VISUAL_STATIC_PSEUDOCOLOR = 5;

// Bits of fb_var_screeninfo::activate and ::vmode.
constexpr u32 FB_ACTIVATE_NOW = 0, FB_ACTIVATE_TEST = 2, FB_ACTIVATE_ALL = 0x40;
constexpr u32 FB_VMODE_YWRAP = 0x100;

// Scroll modes of display::scrollmode.
constexpr u16 SCROLL_YPAN = 1, SCROLL_YWRAP = 2, SCROLL_YMOVE = 3, SCROLL_YREDRAW = 4, SCROLL_YMASK = 0x0F;
constexpr u16 SCROLL_YFIXED = 0x10, SCROLL_YNOMOVE = 0x20, SCROLL_YPANREDRAW = 0x40, SCROLL_YNOPARTIAL = 0x80;

// Copy directions of fb_copy_cmap.
constexpr int CMAP_KERNEL_TO_KERNEL = 0, CMAP_USER_TO_KERNEL = 1, CMAP_KERNEL_TO_USER = 2;

struct fb_bitfield {
    u32 offset;
    u32 length;
    u32 msb_right;
};
static_assert(sizeof(fb_bitfield) == 12);

// The variable screen information (the mode).
struct fb_var_screeninfo {
    u32 xres, yres;
    u32 xres_virtual, yres_virtual;
    u32 xoffset, yoffset;
    u32 bits_per_pixel;
    u32 grayscale;
    fb_bitfield red, green, blue, transp;
    u32 nonstd;
    u32 activate;
    u32 height, width;      // millimetres
    u32 accel_flags;
    u32 pixclock;
    u32 left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len;
    u32 sync;
    u32 vmode;
    u32 reserved[6];
};
static_assert(sizeof(fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(fb_var_screeninfo, red) == 32);
static_assert(__builtin_offsetof(fb_var_screeninfo, transp) == 68);
static_assert(__builtin_offsetof(fb_var_screeninfo, activate) == 84);
static_assert(__builtin_offsetof(fb_var_screeninfo, pixclock) == 100);
static_assert(__builtin_offsetof(fb_var_screeninfo, vmode) == 132);

// The fixed screen information of a frame buffer.
struct fb_fix_screeninfo {
    char id[16];
    u32 smem_start;
    u32 smem_len;
    u32 type;
    u32 type_aux;
    u32 visual;
    u16 xpanstep, ypanstep, ywrapstep;
    u16 pad0;
    u32 line_length;
    u32 mmio_start;
    u32 mmio_len;
    u32 accel;
    u16 reserved[3];
    u16 pad1;
};
static_assert(sizeof(fb_fix_screeninfo) == 68);
static_assert(__builtin_offsetof(fb_fix_screeninfo, xpanstep) == 36);
static_assert(__builtin_offsetof(fb_fix_screeninfo, line_length) == 44);
static_assert(__builtin_offsetof(fb_fix_screeninfo, accel) == 56);

// A colour map: count entries from `start` on, 16-bit intensities.
struct fb_cmap {
    u32 start;
    u32 len;
    u16* red;
    u16* green;
    u16* blue;
    u16* transp;    // may be null
};
static_assert(sizeof(fb_cmap) == 24);

struct fb_con2fbmap {
    u32 console;
    u32 framebuffer;
};
static_assert(sizeof(fb_con2fbmap) == 8);

struct fb_info;
struct display;

struct fb_ops {
    int (*fb_open)(fb_info* info, int user);
    int (*fb_release)(fb_info* info, int user);
    int (*fb_get_fix)(fb_fix_screeninfo* fix, int con, fb_info* info);
    int (*fb_get_var)(fb_var_screeninfo* var, int con, fb_info* info);
    int (*fb_set_var)(fb_var_screeninfo* var, int con, fb_info* info);
    int (*fb_get_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info);
    int (*fb_set_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info);
    int (*fb_pan_display)(fb_var_screeninfo* var, int con, fb_info* info);
    int (*fb_ioctl)(inode* i, file* f, unsigned int cmd, unsigned long arg, int con, fb_info* info);
    int (*fb_mmap)(fb_info* info, file* f, vm_area_struct* vma);
    int (*fb_rasterimg)(fb_info* info, int start);
};
static_assert(sizeof(fb_ops) == 44);

struct fb_monspecs {
    u32 hfmin, hfmax;
    u16 vfmin, vfmax;
    unsigned dpms : 1;
};

constexpr int FBINFO_FLAG_MODULE = 1;

struct fb_info {
    char modename[40];
    kdev_t node;
    int flags;
    fb_ops* fbops;
    fb_monspecs monspecs;
    display* disp;
    vc_state* display_fg;
    char fontname[40];
    int (*changevar)(int con);
    int (*switch_con)(int con, fb_info* info);
    int (*updatevar)(int con, fb_info* info);
    void (*blank)(int level, fb_info* info);
};

// Pixel-format drawing operations of the frame-buffer console.
struct fbcon_draw_ops {
    void (*setup)(display* p);
    void (*bmove)(display* p, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(vc_state* conp, display* p, int sy, int sx, int height, int width);
    void (*putc)(vc_state* conp, display* p, int c, int yy, int xx);
    void (*putcs)(vc_state* conp, display* p, const u16* s, int count, int yy, int xx);
    void (*revc)(display* p, int xx, int yy);
    void (*cursor)(display* p, int mode, int xx, int yy);
    int (*set_font)(display* p, int width, int height);
    void (*clear_margins)(vc_state* conp, display* p, int bottom_only);
    unsigned int fontwidthmask;
};
static_assert(sizeof(fbcon_draw_ops) == 40);

constexpr unsigned FONTWIDTH(unsigned w) { return 1u << (w - 1); }

// Per-console display state.
struct display {
    fb_var_screeninfo var;
    fb_cmap cmap;
    char* screen_base;
    int visual;
    int type;
    int type_aux;
    u16 ypanstep, ywrapstep;
    u32 line_length;
    u16 can_soft_blank;
    u16 inverse;
    fbcon_draw_ops* dispsw;
    void* dispsw_data;
    vc_state* conp;
    ::fb_info* fb_info;
    int vrows;
    u16 cursor_x, cursor_y;
    int fgcol, bgcol;
    u32 next_line;
    u32 next_plane;
    u8* fontdata;
    u16 _fontheightlog, _fontwidthlog;
    u16 _fontheight, _fontwidth;
    int userfont;
    u16 scrollmode;
    s16 yscroll;
    u8 fgshift, bgshift;
    u16 charmask;
};

// Colour of a cell's attribute as the drawing operations read it.
static inline int attr_fgcol(const display* p, u16 c) { return (c >> p->fgshift) & 0x0f; }
static inline int attr_bgcol(const display* p, u16 c) { return (c >> p->bgshift) & 0x0f; }
static inline int fontheight(const display* p) { return p->_fontheight; }
static inline int fontwidth(const display* p) { return p->_fontwidth; }
static inline int fontheightlog(const display* p) { return p->_fontheightlog; }
static inline int fontwidthlog(const display* p) { return p->_fontwidthlog; }

// The device layer (drivers/video/fbmem.cpp).
extern fb_info* registered_fb[FB_MAX];
extern int num_registered_fb;
extern display fb_display[FB_NUM_CONSOLES];
extern char con2fb_map[FB_NUM_CONSOLES];
extern int first_fb_vc, last_fb_vc, fbcon_is_default;

int register_framebuffer(fb_info* info);
int unregister_framebuffer(const fb_info* info);
int fbmem_init();
int fbmon_valid_timings(u32 pixclock, u32 htotal, u32 vtotal, const fb_info* info);
int fbmon_dpms(const fb_info* info);
int fbmem_read_proc(char* buf, char** start, off_t offset, int len, int* eof, void* private_data);

// Colour maps (drivers/video/fbcmap.cpp).
typedef int (*fb_getcolreg_t)(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                              fb_info* info);
typedef int (*fb_setcolreg_t)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                              fb_info* info);
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp);
void fb_copy_cmap(const fb_cmap* from, fb_cmap* to, int fsfromto);
int fb_get_cmap(fb_cmap* cmap, int kspc, fb_getcolreg_t getcolreg, fb_info* info);
int fb_set_cmap(const fb_cmap* cmap, int kspc, fb_setcolreg_t setcolreg, fb_info* info);
const fb_cmap* fb_default_cmap(int len);
void fb_invert_cmaps();

// The frame-buffer console (drivers/video/fbcon.cpp).
extern const conswitch fb_con;
extern int fbcon_softback_size;
extern fbcon_draw_ops fbcon_dummy;
void fbcon_redraw_bmove(display* p, int sy, int sx, int dy, int dx, int h, int w);

// Built-in drivers.
int vesafb_init();
int vesafb_setup(char* options);

// Packed-pixel drawing (drivers/video/fbcon-cfb*.cpp).
extern fbcon_draw_ops fbcon_cfb8, fbcon_cfb16, fbcon_cfb24, fbcon_cfb32;
#define FBCON_CFB_DECLARE(n)                                                                      \
    void fbcon_cfb##n##_setup(display* p);                                                        \
    void fbcon_cfb##n##_bmove(display* p, int sy, int sx, int dy, int dx, int height, int width); \
    void fbcon_cfb##n##_clear(vc_state* conp, display* p, int sy, int sx, int height, int width); \
    void fbcon_cfb##n##_putc(vc_state* conp, display* p, int c, int yy, int xx);                 \
    void fbcon_cfb##n##_putcs(vc_state* conp, display* p, const u16* s, int count, int yy, int xx); \
    void fbcon_cfb##n##_revc(display* p, int xx, int yy);                                         \
    void fbcon_cfb##n##_clear_margins(vc_state* conp, display* p, int bottom_only);
FBCON_CFB_DECLARE(8)
FBCON_CFB_DECLARE(16)
FBCON_CFB_DECLARE(24)
FBCON_CFB_DECLARE(32)
#undef FBCON_CFB_DECLARE

// Built-in console fonts (drivers/video/fonts.cpp).
struct fbcon_font_desc {
    int idx;
    const char* name;
    int width, height;
    const void* data;
    int pref;
};
extern const u8 fontdata_8x8[2048];
extern const u8 fontdata_8x16[4096];
extern const fbcon_font_desc font_vga_8x8, font_vga_8x16;
extern const fbcon_font_desc* const fbcon_fonts[];
extern const int num_fbcon_fonts;
const fbcon_font_desc* fbcon_find_font(const char* name);
const fbcon_font_desc* fbcon_get_default_font(int xres, int yres);

// Console geometry of the frame-buffer console (drivers/video/fbcon_geometry.cpp).
void fbcon_font_widths(display* p);
u16 fbcon_choose_scrollmode(const display* p);
int fbcon_virtual_rows(const display* p);
int fbcon_softback_rows(int size, int row_bytes);
