// State the parts of the frame-buffer console share: the cursor, the logo,
// hardware and software scroll-back, and the helpers that map text rows to
// the rows of the (possibly panned or wrapped) video memory.
#pragma once

#include <vemox/console_struct.h>
#include <vemox/fb.h>
#include <vemox/vt_kern.h>

constexpr int CM_SOFTBACK = 8;       // cursor request aware of a scrolled-back view
constexpr int CURSOR_DRAW_DELAY = 1; // timer runs until a moved cursor shows
constexpr int LOGO_W = 80, LOGO_H = 80;
constexpr int LOGO_STEP = 88;        // one logo per processor, this far apart

// A user font carries a header of four words in front of its glyphs.
constexpr int FONT_EXTRA_WORDS = 4;
static inline int& font_sum(u8* fd) { return reinterpret_cast<int*>(fd)[-4]; }
static inline int& font_charcount(u8* fd) { return reinterpret_cast<int*>(fd)[-3]; }
static inline int& font_size(u8* fd) { return reinterpret_cast<int*>(fd)[-2]; }
static inline int& font_refcount(u8* fd) { return reinterpret_cast<int*>(fd)[-1]; }

extern int logo_shown, logo_lines;
extern int cursor_on, cursor_drawn, vbl_cursor_cnt, cursor_blink_rate;
extern int scrollback_phys_max, scrollback_max, scrollback_current;
extern unsigned long softback_buf, softback_top, softback_curr, softback_in, softback_end;
extern int softback_lines;

// The text row ypos of the screen in the rows of video memory.
static inline int real_y(const display* p, int ypos)
{
    int rows = p->vrows;
    ypos += p->yscroll;
    return ypos < rows ? ypos : ypos - rows;
}

static inline bool fontwidthvalid(const display* p, int w)
{
    return w >= 1 && w <= 32 && (p->dispsw->fontwidthmask & FONTWIDTH(unsigned(w)));
}

static inline bool fbcon_text_mode(int unit) { return vt_cons[unit] && vt_cons[unit]->vc_mode == KD_TEXT; }

// Drawing stops while the screen is blanked, unless the hardware blanks it.
bool fbcon_blanked(const display* p);

static inline void cursor_undrawn()
{
    vbl_cursor_cnt = 0;
    cursor_drawn = 0;
}

static inline u16* advance_row(u16* s, const vc_state* vc, int n) { return s + n * int(vc->vc_cols); }

void fbcon_cursor(vc_state* vc, int mode);
void fbcon_clear(vc_state* vc, int sy, int sx, int height, int width);
void fbcon_bmove(vc_state* vc, int sy, int sx, int dy, int dx, int height, int width);
int fbcon_scroll(vc_state* vc, int t, int b, int dir, int count);
int fbcon_scrolldelta(vc_state* vc, int lines);
int fbcon_set_origin(vc_state* vc);
void fbcon_softback_note(vc_state* vc, int t, int count);
void fbcon_softback_reset_end(const vc_state* vc);
void fbcon_invert_region(vc_state* vc, u16* p, int cnt);
u16* fbcon_screen_pos(vc_state* vc, int offset);
unsigned long fbcon_getxy(vc_state* vc, unsigned long pos, int* px, int* py);
int fbcon_font_op(vc_state* vc, console_font_op* op);
void fbcon_free_font(display* p);
int fbcon_show_logo();

// Logo images and palettes (drivers/video/fbcon_logo_data.cpp).
extern const u8 vemox_logo[LOGO_W * LOGO_H];
extern const u8 vemox_logo_red[214], vemox_logo_green[214], vemox_logo_blue[214];
extern const u8 vemox_logo16[LOGO_W * LOGO_H / 2];
extern const u8 vemox_logo16_red[16], vemox_logo16_green[16], vemox_logo16_blue[16];
extern const u8 vemox_logo_bw[LOGO_W * LOGO_H / 8];
