// The virtual consoles: the state of one console, the operation table a
// display driver fills, and the console layer's services to the drivers,
// the escape-sequence interpreter and the character maps.
#pragma once
#include <vemox/types.h>
#include <vemox/kbd_kern.h>
#include <vemox/vt_kern.h>

constexpr int MIN_NR_CONSOLES = 1;
constexpr int MAX_NR_CONSOLES_RUNTIME = MAX_NR_CONSOLES;
constexpr int NPAR = 16;

struct vc_state;
struct console_font_op;

// A display driver.
struct conswitch {
    const char* (*con_startup)();
    void (*con_init)(vc_state* vc, int first);
    void (*con_deinit)(vc_state* vc);
    void (*con_clear)(vc_state* vc, int sy, int sx, int height, int width);
    void (*con_putc)(vc_state* vc, int c, int ypos, int xpos);
    void (*con_putcs)(vc_state* vc, const u16* s, int count, int ypos, int xpos);
    void (*con_cursor)(vc_state* vc, int mode);
    int (*con_scroll)(vc_state* vc, int t, int b, int dir, int count);
    void (*con_bmove)(vc_state* vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(vc_state* vc);
    int (*con_blank)(vc_state* vc, int blank);
    int (*con_font_op)(vc_state* vc, console_font_op* op);
    int (*con_set_palette)(vc_state* vc, const unsigned char* table);
    int (*con_scrolldelta)(vc_state* vc, int lines);
    int (*con_set_origin)(vc_state* vc);
    void (*con_save_screen)(vc_state* vc);
    u8 (*con_build_attr)(vc_state* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse);
    void (*con_invert_region)(vc_state* vc, u16* p, int count);
    u16* (*con_screen_pos)(vc_state* vc, int offset);
    unsigned long (*con_getxy)(vc_state* vc, unsigned long position, int* px, int* py);
};
static_assert(sizeof(conswitch) == 80);

// Cursor modes and scroll directions of the driver interface.
constexpr int CM_DRAW = 1, CM_ERASE = 2, CM_MOVE = 3;
constexpr int SM_UP = 1, SM_DOWN = 2;

// Bits of vc_state::flags.
enum vc_flag : u32 {
    VCF_G1 = 1u << 0,            // shift-out: G1 selected
    VCF_SAVED_G1 = 1u << 1,
    VCF_DISP_CTRL = 1u << 2,     // display control characters
    VCF_TOGGLE_META = 1u << 3,
    VCF_DECSCNM = 1u << 4,       // reverse screen
    VCF_DECOM = 1u << 5,         // origin mode
    VCF_DECAWM = 1u << 6,        // auto-wrap
    VCF_DECTCEM = 1u << 7,       // cursor visible
    VCF_DECIM = 1u << 8,         // insert mode
    VCF_DECCOLM = 1u << 9,       // 132 columns (stored only)
    VCF_UNDERLINE = 1u << 12,
    VCF_BLINK = 1u << 13,
    VCF_REVERSE = 1u << 14,
    VCF_S_UNDERLINE = 1u << 17,
    VCF_S_BLINK = 1u << 18,
    VCF_S_REVERSE = 1u << 19,
    VCF_QUES = 1u << 20,         // "?" seen in this sequence
    VCF_NEED_WRAP = 1u << 21,
    VCF_CAN_DO_COLOR = 1u << 22,
    VCF_KMALLOCED = 1u << 25,    // screen buffer from the general allocator
    VCF_UTF = 1u << 26,
};
constexpr int VCF_INTENSITY_SHIFT = 10, VCF_S_INTENSITY_SHIFT = 15, VCF_REPORT_MOUSE_SHIFT = 23;

// The state of one virtual console (kept in one block with its switching
// state behind it).
struct vc_state {
    u16 vc_num;
    u16 unused;
    u32 vc_cols;
    u32 vc_rows;
    u32 vc_size_row;
    const conswitch* vc_sw;
    u16* vc_screenbuf;
    u32 vc_screenbuf_size;
    u8 vc_attr;
    u8 vc_def_color;
    u8 vc_color;
    u8 vc_s_color;
    u8 vc_ulcolor;
    u8 vc_halfcolor;
    u16 vc_complement_mask;
    u16 vc_hi_font_mask;
    u16 vc_video_erase_char;
    u16 vc_s_complement_mask;
    u32 vc_x, vc_y;
    u32 vc_top, vc_bottom;
    u32 vc_parse_state;
    u32 vc_npar;
    u32 vc_par[NPAR];
    unsigned long vc_origin;
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;
    unsigned long vc_pos;
    u32 vc_saved_x, vc_saved_y;
    u32 vc_flags;
    u8 vc_utf_count;
    s32 vc_utf_char;
    u32 vc_tab_stop[5];
    u8 vc_palette[16 * 3];
    u16* vc_translate;
    u8 vc_G0_charset, vc_G1_charset;
    u8 vc_saved_G0, vc_saved_G1;
    u32 vc_bell_pitch;
    u32 vc_bell_duration;
    u32 vc_cursor_type;
    vc_state** vc_display_fg;
    unsigned long vc_uni_pagedir;
    unsigned long* vc_uni_pagedir_loc;

    bool flag(u32 f) const { return vc_flags & f; }
    void set_flag(u32 f, bool on) { vc_flags = on ? (vc_flags | f) : (vc_flags & ~f); }
    u32 field(int shift, u32 mask) const { return (vc_flags >> shift) & mask; }
    void set_field(int shift, u32 mask, u32 v) { vc_flags = (vc_flags & ~(mask << shift)) | ((v & mask) << shift); }
    u32 intensity() const { return field(VCF_INTENSITY_SHIFT, 3); }
    void set_intensity(u32 v) { set_field(VCF_INTENSITY_SHIFT, 3, v); }
    bool can_do_color() const { return flag(VCF_CAN_DO_COLOR); }
};
static_assert(__builtin_offsetof(vc_state, vc_par) == 68);
static_assert(__builtin_offsetof(vc_state, vc_tab_stop) == 168);
static_assert(sizeof(vc_state) == 268);
static_assert(sizeof(vc_state) + sizeof(vt_switch_state) == 296);

// Parser states.
enum : u32 { ESnormal, ESesc, ESsquare, ESgetpars, ESgotpars, ESfunckey, EShash, ESsetG0,
             ESsetG1, ESpercent, ESignore, ESnonstd, ESpalette };

// Cells are 16-bit words in ordinary memory or in video memory.
static inline u16 scr_readw(const u16* a) { return *const_cast<const volatile u16*>(a); }
static inline void scr_writew(u16 v, u16* a) { *const_cast<volatile u16*>(a) = v; }
// One string store: a screen line is cleared at every scroll.
static inline void scr_memsetw(u16* s, u16 c, unsigned bytes)
{
    unsigned n = bytes / 2;
    asm volatile("cld\n\trep stosw" : "+D"(s), "+c"(n) : "a"(c) : "memory");
}
// Overlapping copies are allowed in either direction.
static inline void scr_memmovew(u16* d, const u16* s, unsigned bytes)
{
    unsigned n = bytes / 2;
    if (d < s)
        for (unsigned i = 0; i < n; i++)
            scr_writew(scr_readw(s + i), d + i);
    else
        for (unsigned i = n; i-- > 0;)
            scr_writew(scr_readw(s + i), d + i);
}

// A cell shown inverted (selection, pointer): the intensity bit on a
// monochrome screen, else foreground and background swapped, with the
// 512-glyph font bit left where it is.
static inline u16 invert_cell(const vc_state* vc, u16 a)
{
    if (!vc->can_do_color())
        return u16(a ^ 0x0800);
    if (vc->vc_hi_font_mask == 0x100)
        return u16((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
    return u16((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
}

// The display drivers of the text screen.
extern const conswitch vga_con;
extern const conswitch dummy_con;
extern unsigned long vga_vram_base, vga_vram_end;

// Console layer (console.cpp).
extern vc_state* vc_cons[MAX_NR_CONSOLES];
struct tty_driver;
struct tty_struct;
// The terminal driver of tty1..tty63 and its open terminals.
extern tty_driver console_driver;
extern tty_struct* console_table[MAX_NR_CONSOLES];
extern const conswitch* conswitchp;
extern const conswitch* con_driver_map[MAX_NR_CONSOLES];
extern int fg_console;
extern int want_console;
extern int kmsg_redirect;
extern int console_blanked;
extern int blankinterval;
extern int vesa_blank_mode;
extern int vesa_off_interval;
extern int do_poke_blanked_console;
extern int scrollback_delta;
extern int (*console_blank_hook)(int);
extern vc_state* master_display_fg;
extern unsigned char color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];

bool vc_cons_allocated(unsigned int n);
int vc_allocate(unsigned int n);
int vc_resize(unsigned int lines, unsigned int cols, unsigned int first, unsigned int last);
void vc_disallocate(unsigned int n);
void vc_init(vc_state* vc, unsigned int rows, unsigned int cols, int do_clear);
void visual_init(vc_state* vc, int n, int init);
void take_over_console(const conswitch* sw, int first, int last, int deflt);
void give_up_console(const conswitch* sw);
void redraw_screen(int new_console, int is_switch);
void update_region(int n, unsigned long start, int count);
void do_update_region(vc_state* vc, unsigned long start, int count);
void invert_screen(int n, int offset, int count, int viewed);
void complement_pos(int n, int offset);
u16 screen_glyph(int n, int offset);
u16* screen_pos(int n, int w_offset, int viewed);
// A cell as the screen devices see it: under the software cursor, as it
// was before the cursor was drawn; a write there redraws the cursor.
u16 vcs_scr_readw(vc_state* vc, const u16* org);
void vcs_scr_writew(vc_state* vc, u16 val, u16* org);
void update_attr(vc_state* vc);
void set_origin(vc_state* vc);
void set_cursor(vc_state* vc);
void hide_cursor(vc_state* vc);
void gotoxy(vc_state* vc, int new_x, int new_y);
void gotoxay(vc_state* vc, int new_x, int new_y);
void scrup(vc_state* vc, unsigned int t, unsigned int b, int nr);
void scrdown(vc_state* vc, unsigned int t, unsigned int b, int nr);
void lf(vc_state* vc);
void ri(vc_state* vc);
void cr(vc_state* vc);
void bs(vc_state* vc);
void csi_J(vc_state* vc, int vpar);
void csi_K(vc_state* vc, int vpar);
void csi_X(vc_state* vc, int vpar);
void csi_at(vc_state* vc, unsigned int nr);
void csi_L(vc_state* vc, unsigned int nr);
void csi_P(vc_state* vc, unsigned int nr);
void csi_M(vc_state* vc, unsigned int nr);
void insert_char(vc_state* vc, unsigned int nr);
void set_palette(vc_state* vc);
void reset_palette(vc_state* vc);
int con_set_cmap(unsigned char* arg);
int con_get_cmap(unsigned char* arg);
int con_font_op(vc_state* vc, console_font_op* op);
void do_blank_screen(int entering_gfx);
void unblank_screen();
void poke_blanked_console();
int set_vesa_blanking(unsigned long arg);
void scrollback(int lines);
void scrollfront(int lines);
void clear_selection();
bool console_visible(const vc_state* vc);
// Keyboard and message-console hooks of the console bottom half.
extern struct tqueue_entry* con_task_queue;
unsigned long con_init(unsigned long kmem_start);

// Terminal emulator (console_emu.cpp).
struct tty_struct;
int do_con_write(tty_struct* tty, int from_user, const unsigned char* buf, int count);
void reset_terminal(vc_state* vc, int do_clear);
void save_cur(vc_state* vc);
void restore_cur(vc_state* vc);
void respond_string(const char* p, tty_struct* tty);
void mouse_report(tty_struct* tty, int butt, int mrx, int mry);
int mouse_reporting();
