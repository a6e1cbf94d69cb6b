// The frame-buffer console on an 8-bit memory frame buffer, driven through
// its display-driver record as the console layer drives it: after every
// scroll the pixels equal the console's buffer drawn afresh; switching to
// 512 glyphs rewrites every cell; fonts read back in the 32-row layout; the
// cursor timer touches only the foreground console's cursor cell.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <vemox/console_struct.h>
#include <vemox/fb.h>
#include <vemox/timer.h>
#include <vemox/vt_kern.h>
#include <asm/smp.h>

extern const conswitch fb_con;
extern fbcon_draw_ops fbcon_cfb8;

// What the console layer and the frame-buffer layer give the console.
vc_state* vc_cons[MAX_NR_CONSOLES];
vt_switch_state* vt_cons[63];
int fg_console, console_blanked;
fb_info* registered_fb[FB_MAX];
int num_registered_fb;
display fb_display[FB_NUM_CONSOLES];
char con2fb_map[FB_NUM_CONSOLES];
int smp_num_cpus = 1;
volatile unsigned long jiffies;

namespace {
timer_list* armed_timer;
int redraws;
}

void add_timer(timer_list* t) { armed_timer = t; }
bool console_visible(const vc_state* vc) { return *vc->vc_display_fg == vc; }
bool vc_cons_allocated(unsigned n) { return n < MAX_NR_CONSOLES && vc_cons[n]; }
void con_copy_unimap(int, int) {}
int vc_resize(unsigned, unsigned, unsigned, unsigned) { return 0; }
void update_region(int, unsigned long, int) {}
void redraw_screen(int, int) { redraws++; }
long strncpy_from_user(char* dst, const char* src, long count)
{
    long n = 0;
    while (n < count && (dst[n] = src[n]))
        n++;
    return n;
}

namespace {

constexpr int COLS = 20, ROWS = 6, W = COLS * 8, H = ROWS * 16;

struct screen {
    std::vector<u8> mem = std::vector<u8>(size_t(W) * H, 0x55);
    std::vector<u16> buf;
    fb_ops ops{};
    display tmpl{};
    fb_info info{};
    vc_state vc[2]{};
    vt_switch_state vt[2]{};

    explicit screen(u16 scrollmode)
    {
        tmpl.var.xres = tmpl.var.xres_virtual = W;
        tmpl.var.yres = tmpl.var.yres_virtual = H;
        tmpl.var.bits_per_pixel = 8;
        tmpl.screen_base = reinterpret_cast<char*>(mem.data());
        tmpl.visual = FB_VISUAL_PSEUDOCOLOR;
        tmpl.type = FB_TYPE_PACKED_PIXELS;
        tmpl.line_length = W;
        tmpl.can_soft_blank = 1;
        tmpl.dispsw = &fbcon_cfb8;
        tmpl.scrollmode = scrollmode;
        std::strcpy(info.fontname, "VGA8x16");
        info.disp = &tmpl;
        info.fbops = &ops;
        registered_fb[0] = &info;
        num_registered_fb = 1;
        fg_console = 0;
        fb_con.con_startup();
        buf.assign(size_t(2) * COLS * ROWS, 0x0720);
        for (int i = 0; i < 2; i++) {
            vc_state& v = vc[i];
            v.vc_num = u16(i);
            v.vc_origin = reinterpret_cast<unsigned long>(buf.data() + i * COLS * ROWS);
            v.vc_display_fg = &info.display_fg;
            v.vc_video_erase_char = 0x0720;
            v.vc_size_row = COLS * 2;   // the scroll-back ring holds rows of this size
            vc_cons[i] = &v;
            vt_cons[i] = &vt[i];
            fb_con.con_init(&v, 1);
            v.vc_size_row = v.vc_cols * 2;
            v.vc_screenbuf_size = v.vc_rows * v.vc_size_row;
            v.vc_bottom = v.vc_rows;
        }
    }
    ~screen()
    {
        for (auto& v : vc)
            fb_con.con_deinit(&v);
        registered_fb[0] = nullptr;
        num_registered_fb = 0;
        for (int i = 0; i < 2; i++)
            vc_cons[i] = nullptr, vt_cons[i] = nullptr;
    }
    u16* row(int r, int con = 0) { return buf.data() + con * COLS * ROWS + r * COLS; }
    void set(int r, const std::string& text, u16 attr = 0x0700)
    {
        for (int c = 0; c < COLS; c++)
            row(r)[c] = u16(attr | u8(c < int(text.size()) ? text[size_t(c)] : ' '));
    }
    void draw_all()
    {
        for (int r = 0; r < ROWS; r++)
            fb_con.con_putcs(&vc[0], row(r), COLS, r, 0);
    }
    // The buffer drawn afresh on a copy of the display.
    std::vector<u8> expected()
    {
        std::vector<u8> want(mem.size(), 0);
        display d = fb_display[0];
        d.screen_base = reinterpret_cast<char*>(want.data());
        d.yscroll = 0;
        for (int r = 0; r < ROWS; r++)
            fbcon_cfb8.putcs(&vc[0], &d, row(r), COLS, r, 0);
        return want;
    }
    // The console layer's scroll: the driver first, then the buffer unless
    // the driver moved it.
    void scroll(int t, int b, int dir, int n)
    {
        if (fb_con.con_scroll(&vc[0], t, b, dir, n))
            return;
        u16* s = row(t);
        if (dir == SM_UP) {
            std::memmove(s, s + n * COLS, size_t(b - t - n) * COLS * 2);
            for (int i = (b - n) * COLS; i < b * COLS; i++)
                row(0)[i] = 0x0720;
        } else {
            std::memmove(s + n * COLS, s, size_t(b - t - n) * COLS * 2);
            for (int i = t * COLS; i < (t + n) * COLS; i++)
                row(0)[i] = 0x0720;
        }
    }
};

struct scroll_case {
    const char* name;
    u16 mode;
};

class FbconScroll : public ::testing::TestWithParam<scroll_case> {};

// Repeated rows make the redraw skip cells that already show the same;
// attribute changes split the runs. Nothing may stay behind.
TEST_P(FbconScroll, ScreenEqualsTheBufferAfterEveryScroll)
{
    screen s(GetParam().mode);
    const char* lines[] = {"vesafb: size 16384k", "vesafb: mode is 8x6", "fb0: VESA", "vesafb: size 16384k",
                           "  indented", "the last line"};
    for (int r = 0; r < ROWS; r++)
        s.set(r, lines[r], r == 2 ? 0x1f00 : 0x0700);
    s.draw_all();
    ASSERT_EQ(s.mem, s.expected());
    struct step {
        int t, b, dir, n;
    } steps[] = {{0, ROWS, SM_UP, 1}, {0, ROWS, SM_UP, 2}, {2, ROWS, SM_UP, 1}, {0, ROWS, SM_DOWN, 1},
                 {1, 5, SM_DOWN, 2}, {0, ROWS, SM_UP, ROWS}};
    for (const step& st : steps) {
        s.scroll(st.t, st.b, st.dir, st.n);
        s.set(st.dir == SM_UP ? st.b - 1 : st.t, "new text 4k");
        fb_con.con_putcs(&s.vc[0], s.row(st.dir == SM_UP ? st.b - 1 : st.t), COLS, st.dir == SM_UP ? st.b - 1 : st.t,
                         0);
        EXPECT_EQ(s.mem, s.expected()) << "after scrolling rows " << st.t << ".." << st.b << " by " << st.n;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FbconScroll,
                         ::testing::Values(scroll_case{"redraw", SCROLL_YFIXED | SCROLL_YREDRAW},
                                           scroll_case{"move", SCROLL_YFIXED | SCROLL_YMOVE}),
                         [](const ::testing::TestParamInfo<scroll_case>& i) { return std::string(i.param.name); });

TEST(FbconFont, FiveHundredTwelveGlyphsRewriteEveryCellAndBack)
{
    screen s(SCROLL_YFIXED | SCROLL_YREDRAW);
    s.set(0, "AB", 0x1f00);
    s.row(0)[2] = 0x7743;
    vc_state& v = s.vc[0];
    v.vc_video_erase_char = 0x0720;
    v.vc_attr = 0x17;
    EXPECT_EQ(v.vc_complement_mask, 0x7700);

    std::vector<u8> glyphs(512 * 32, 0);
    for (int c = 0; c < 512; c++)
        for (int r = 0; r < 16; r++)
            glyphs[size_t(c) * 32 + r] = u8(c + r);
    console_font_op op{KD_FONT_OP_SET, 0, 8, 16, 512, glyphs.data()};
    ASSERT_EQ(fb_con.con_font_op(&v, &op), 0);
    EXPECT_EQ(s.row(0)[0], 0x3e41);   // colours move up one bit, the glyph takes bit 8
    EXPECT_EQ(s.row(0)[2], 0xee43);
    EXPECT_EQ(v.vc_complement_mask, 0xee00);
    EXPECT_EQ(v.vc_hi_font_mask, 0x100);
    EXPECT_EQ(v.vc_video_erase_char, 0x0e20);
    EXPECT_EQ(v.vc_attr, 0x2e);
    EXPECT_EQ(fb_display[0].fgshift, 9);
    EXPECT_EQ(fb_display[0].bgshift, 13);
    EXPECT_EQ(fb_display[0].charmask, 0x1ff);

    // Read back: 512 glyphs, each in 32 rows, the rows past the height zero.
    std::vector<u8> back(512 * 32, 0xaa);
    console_font_op get{KD_FONT_OP_GET, 0, 0, 0, 512, back.data()};
    ASSERT_EQ(fb_con.con_font_op(&v, &get), 0);
    EXPECT_EQ(get.width, 8u);
    EXPECT_EQ(get.height, 16u);
    EXPECT_EQ(get.charcount, 512u);
    EXPECT_EQ(back, glyphs);

    // Back to 256 glyphs: every cell returns.
    console_font_op op256{KD_FONT_OP_SET, 0, 8, 16, 256, glyphs.data()};
    ASSERT_EQ(fb_con.con_font_op(&v, &op256), 0);
    EXPECT_EQ(s.row(0)[0], 0x1f41);
    EXPECT_EQ(s.row(0)[2], 0x7743);
    EXPECT_EQ(v.vc_complement_mask, 0x7700);
    EXPECT_EQ(v.vc_video_erase_char, 0x0720);
    EXPECT_EQ(fb_display[0].fgshift, 8);
    EXPECT_EQ(fb_display[0].charmask, 0xff);
}

TEST(FbconCursor, TimerTouchesOnlyTheForegroundCursorCell)
{
    screen s(SCROLL_YFIXED | SCROLL_YREDRAW);
    ASSERT_NE(armed_timer, nullptr);
    s.draw_all();
    // Console 1 has its cursor elsewhere; console 0 is in front.
    s.vc[1].vc_x = 7;
    s.vc[1].vc_y = 4;
    fb_display[1].cursor_x = 7;
    fb_display[1].cursor_y = 4;
    s.vc[0].vc_x = 3;
    s.vc[0].vc_y = 1;
    fb_con.con_cursor(&s.vc[0], CM_DRAW);
    std::vector<u8> before = s.mem;
    for (int tick = 0; tick < 3; tick++)
        armed_timer->function(armed_timer->data);
    std::vector<u8> diff;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            bool in_cell = x / 8 == 3 && y / 16 == 1;
            u8 was = before[size_t(y) * W + x], now = s.mem[size_t(y) * W + x];
            if (in_cell)
                ASSERT_EQ(now, u8(was ^ 0x0f)) << x << "," << y;
            else
                ASSERT_EQ(now, was) << x << "," << y;
        }
    // Erasing puts the cell back.
    fb_con.con_cursor(&s.vc[0], CM_ERASE);
    EXPECT_EQ(s.mem, before);
}

} // namespace
