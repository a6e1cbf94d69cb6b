// The virtual consoles over a recording display switch, the VGA text
// driver over a fake video memory window, and the character maps.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../fakes/klog.h"
#include <vemox/console_struct.h>
#include <vemox/consolemap.h>
#include <vemox/console.h>
#include <vemox/tty.h>
#include <vemox/timer.h>
#include <vemox/kernel.h>
#include <asm/bootparam.h>
#include <vemox/string.h>
#include <vemox/slab.h>
#include <vemox/tqueue.h>
#include <vemox/selection.h>
#include <vemox/sched.h>
#include <vemox/fs.h>
#include <uapi/errno.h>

// ---- What the console code takes from the rest of the kernel.

namespace {
int allocations;
std::vector<std::string> regions;
}  // namespace

extern "C" {
void* kmalloc(size_t size, int)
{
    allocations++;
    return malloc(size);
}
void kfree(const void* p) { free(const_cast<void*>(p)); }
}
spinlock_t tqueue_lock;
void panic(const char*, ...) { abort(); }
int tty_register_driver(tty_driver*) { return 0; }
extern "C" void register_console(console*) {}
termios tty_std_termios;
extern "C" int kill_pg(int, int, int) { return 0; }
void init_bh(int, void (*)()) {}
void mark_bh(int) {}
void disable_bh(int) {}
void enable_bh(int) {}
extern "C" {
timer_struct timer_table[32];
unsigned long timer_active;
volatile unsigned long jiffies;
}
void __global_cli() {}
unsigned long __global_save_flags() { return 0; }
void __global_restore_flags(unsigned long) {}
void request_region(unsigned long from, unsigned long extent, const char* name)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%lx+%lu %s", from, extent, name);
    regions.push_back(buf);
}
screen_info screen_info;
u8 vga_host_memory[0x20000];  // 0xA0000 .. 0xBFFFF
kbd_state kbd_table[MAX_NR_CONSOLES];
void setledstate(kbd_state*, unsigned int) {}
void set_leds() {}
void compute_shiftstate() {}
int keyboard_wait_for_keypress(console*) { return 0; }
int shift_state;
int tty_current_is_superuser() { return 1; }
void (*kd_mksound)(unsigned int, unsigned int) = [](unsigned int, unsigned int) {};
void reset_vc(unsigned int) {}
void change_console(unsigned int n) { redraw_screen(int(n), 1); }
int vt_ioctl(tty_struct*, file*, unsigned int, unsigned long) { return -ENOIOCTLCMD; }
namespace {
file_operations* vcs_fops_seen;
}
int register_chrdev(unsigned int, const char*, file_operations* fops)
{
    vcs_fops_seen = fops;
    return 0;
}
namespace fake {
task_struct the_task;
task_struct* current_task = &the_task;
int this_cpu;
}  // namespace fake
void schedule() {}
void add_wait_queue(waitqueue**, waitqueue*) {}
void remove_wait_queue(waitqueue**, waitqueue*) {}

// ---- A display switch that draws nothing and records the calls.

namespace {

int fake_cols = 80, fake_rows = 25, fake_color = 1;
int scroll_calls;

const char* fake_startup() { return "fake"; }
void fake_init(vc_state* vc, int init)
{
    vc->set_flag(VCF_CAN_DO_COLOR, fake_color);
    if (init) {
        vc->vc_cols = u32(fake_cols);
        vc->vc_rows = u32(fake_rows);
    }
}
void fake_deinit(vc_state*) {}
void fake_clear(vc_state*, int, int, int, int) {}
void fake_putc(vc_state*, int, int, int) {}
void fake_putcs(vc_state*, const u16*, int, int, int) {}
void fake_cursor(vc_state*, int) {}
int fake_scroll(vc_state*, int, int, int, int)
{
    scroll_calls++;
    return 0;
}
void fake_bmove(vc_state*, int, int, int, int, int, int) {}
int fake_switch(vc_state*) { return 1; }
int fake_blank(vc_state*, int) { return 0; }
int fake_font_op(vc_state*, console_font_op*) { return 0; }
int fake_set_palette(vc_state*, const unsigned char*) { return 0; }
int fake_scrolldelta(vc_state*, int) { return 0; }
int fake_set_origin(vc_state*) { return 0; }

const conswitch fake_con = {
    fake_startup, fake_init, fake_deinit, fake_clear, fake_putc, fake_putcs, fake_cursor,
    fake_scroll, fake_bmove, fake_switch, fake_blank, fake_font_op, fake_set_palette,
    fake_scrolldelta, fake_set_origin, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct Consoles : ::testing::Test {
    tty_struct* tty = nullptr;

    void SetUp() override
    {
        for (int i = 0; i < MAX_NR_CONSOLES; i++)
            if (vc_cons[i])
                vc_disallocate(unsigned(i));
        memset(vc_cons, 0, sizeof(vc_cons));
        memset(con_driver_map, 0, sizeof(con_driver_map));
        fake_cols = 80;
        fake_rows = 25;
        fake_color = 1;
        conswitchp = &fake_con;
        master_display_fg = nullptr;
        fg_console = 0;
        fake::messages.clear();
    }
    void TearDown() override { delete tty; }

    vc_state* make(int n = 0)
    {
        EXPECT_EQ(vc_allocate(unsigned(n)), 0);
        return vc_cons[n];
    }
    tty_struct* tty_for(int n)
    {
        delete tty;
        tty = new tty_struct{};
        tty->driver_data = vt_cons[n];
        vt_cons[n]->vc_num = n;
        tty->char_buf_ptr = tty->char_buf;
        tty->flag_buf_ptr = tty->flag_buf;
        tty->device = MKDEV(4, n + 1);
        return tty;
    }
    void write(int n, const std::string& s)
    {
        do_con_write(tty_for(n), 0, reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    }
    static std::string row(vc_state* vc, unsigned r)
    {
        std::string s;
        for (unsigned c = 0; c < vc->vc_cols; c++)
            s += char(vc->vc_screenbuf[r * vc->vc_cols + c] & 0xff);
        return s;
    }
    static void fill_rows(vc_state* vc)
    {
        for (unsigned r = 0; r < vc->vc_rows; r++)
            for (unsigned c = 0; c < vc->vc_cols; c++)
                vc->vc_screenbuf[r * vc->vc_cols + c] = u16(0x0700 | ('A' + r % 26));
    }
};

}  // namespace

TEST(ConsoleLayout, BlockIs296Bytes)
{
    EXPECT_EQ(sizeof(vc_state) + sizeof(vt_switch_state), 296u);
    EXPECT_EQ(sizeof(uni_pagedir), 156u);
}

// ---- Attributes and inversion.

// A display whose rows need not lie one after another (a scrolled-back
// view) says where each row starts: every row is drawn once, in order.
std::vector<std::pair<int, char>> drawn_rows;
void rows_putcs(vc_state*, const u16* s, int, int y, int x)
{
    if (x == 0)
        drawn_rows.push_back({y, char(s[0] & 0xff)});
}
unsigned long rows_getxy(vc_state* vc, unsigned long pos, int* px, int* py)
{
    unsigned long off = (pos - vc->vc_origin) / 2;
    if (px)
        *px = int(off % vc->vc_cols);
    if (py)
        *py = int(off / vc->vc_cols);
    return pos + (vc->vc_cols - off % vc->vc_cols) * 2;
}
const conswitch rows_con = {
    fake_startup, fake_init, fake_deinit, fake_clear, fake_putc, rows_putcs, fake_cursor,
    fake_scroll, fake_bmove, fake_switch, fake_blank, fake_font_op, fake_set_palette,
    fake_scrolldelta, fake_set_origin, nullptr, nullptr, nullptr, nullptr, rows_getxy,
};

TEST_F(Consoles, RedrawWithRowPositionsFromTheDisplay)
{
    vc_state* vc = make();
    vc->vc_sw = &rows_con;
    *vc->vc_display_fg = vc;
    u16* b = reinterpret_cast<u16*>(vc->vc_origin);
    for (u32 r = 0; r < vc->vc_rows; r++)
        for (u32 c = 0; c < vc->vc_cols; c++)
            b[r * vc->vc_cols + c] = u16(0x0700 | ('a' + r));
    drawn_rows.clear();
    update_region(0, vc->vc_origin, int(vc->vc_rows * vc->vc_cols));
    ASSERT_EQ(drawn_rows.size(), size_t(vc->vc_rows));
    for (u32 r = 0; r < vc->vc_rows; r++) {
        EXPECT_EQ(drawn_rows[r], std::make_pair(int(r), char('a' + r)));
    }
    // From the middle of a row: the rest of it, then whole rows.
    drawn_rows.clear();
    update_region(0, vc->vc_origin + 2 * (vc->vc_cols * 3 + 5), int(vc->vc_cols));
    ASSERT_EQ(drawn_rows.size(), 1u);
    EXPECT_EQ(drawn_rows[0], std::make_pair(4, 'e'));
    vc->vc_sw = &fake_con;
}

TEST_F(Consoles, AttributesOnColourMonoAnd512Glyphs)
{
    vc_state* vc = make();
    vc->vc_color = 0x17;
    vc->set_intensity(2);
    update_attr(vc);
    EXPECT_EQ(vc->vc_attr, 0x1f);
    vc->set_flag(VCF_UNDERLINE, true);
    update_attr(vc);
    EXPECT_EQ(vc->vc_attr, 0x17);  // the underline colour 0x0f, bold toggles bit 3
    vc->set_flag(VCF_UNDERLINE, false);
    vc->set_intensity(0);
    vc->set_flag(VCF_REVERSE | VCF_BLINK, true);
    update_attr(vc);
    // half colour 0x08 replaces the foreground, reverse swaps keeping 0x88, blink toggles 0x80
    EXPECT_EQ(vc->vc_attr, 0x89);
    EXPECT_EQ(vc->vc_video_erase_char, 0x9720);  // erased cells keep the colour, blink included

    vc->vc_hi_font_mask = 0x100;
    vc->set_flag(VCF_REVERSE | VCF_BLINK, false);
    vc->set_intensity(1);
    update_attr(vc);
    EXPECT_EQ(vc->vc_attr, u8(0x17 << 1));

    vc->vc_hi_font_mask = 0;
    vc->set_flag(VCF_CAN_DO_COLOR, false);
    vc->set_intensity(2);
    vc->set_flag(VCF_UNDERLINE | VCF_REVERSE | VCF_BLINK, true);
    update_attr(vc);
    EXPECT_EQ(vc->vc_attr, 2 | 4 | 8 | 0x80);
}

TEST_F(Consoles, InvertingTwiceRestoresEveryCell)
{
    vc_state* vc = make();
    for (int mode = 0; mode < 3; mode++) {
        vc->set_flag(VCF_CAN_DO_COLOR, mode != 1);
        vc->vc_hi_font_mask = mode == 2 ? 0x100 : 0;
        for (unsigned i = 0; i < vc->vc_screenbuf_size / 2; i++)
            vc->vc_screenbuf[i] = u16(i * 2654435761u >> 7);
        std::vector<u16> before(vc->vc_screenbuf, vc->vc_screenbuf + vc->vc_screenbuf_size / 2);
        invert_screen(0, 0, int(vc->vc_screenbuf_size), 0);
        EXPECT_NE(0, memcmp(before.data(), vc->vc_screenbuf, vc->vc_screenbuf_size)) << mode;
        if (mode == 0) {
            EXPECT_EQ(vc->vc_screenbuf[1] & 0x88ff, before[1] & 0x88ff);
        }
        invert_screen(0, 0, int(vc->vc_screenbuf_size), 0);
        EXPECT_EQ(0, memcmp(before.data(), vc->vc_screenbuf, vc->vc_screenbuf_size)) << mode;
    }
}

TEST(VgaAttributes, BuildAndInvert)
{
    extern int vga_can_do_color;
    vc_state vc{};
    vc.vc_ulcolor = 0x0f;
    vc.vc_halfcolor = 0x08;
    vga_can_do_color = 1;
    EXPECT_EQ(vga_con.con_build_attr(&vc, 0x17, 1, 0, 1, 0), 0x1f);
    EXPECT_EQ(vga_con.con_build_attr(&vc, 0x17, 0, 0, 0, 1), 0x09);
    EXPECT_EQ(vga_con.con_build_attr(&vc, 0x17, 2, 1, 0, 0), 0x9f);
    vga_can_do_color = 0;
    EXPECT_EQ(vga_con.con_build_attr(&vc, 0x07, 1, 0, 1, 0), 0x01);
    EXPECT_EQ(vga_con.con_build_attr(&vc, 0x07, 0, 0, 0, 0), 0x08);
    u16 cells[] = {0x0141, 0x0742, 0x7043};
    vga_con.con_invert_region(&vc, cells, 3);
    EXPECT_EQ(cells[0], 0x7141);
    EXPECT_EQ(cells[1], 0x7042);
    EXPECT_EQ(cells[2], 0x0743);
    vga_con.con_invert_region(&vc, cells, 3);
    EXPECT_EQ(cells[0], 0x0141);
    EXPECT_EQ(cells[1], 0x0742);
    vga_can_do_color = 1;
    u16 c2[] = {0x8f41, 0x1e42};
    vga_con.con_invert_region(&vc, c2, 2);
    EXPECT_EQ(c2[0], 0xf841);
    EXPECT_EQ(c2[1], 0x6942);
}

// ---- Scrolling, insertion and deletion.

TEST_F(Consoles, ScrollAndLineClipping)
{
    vc_state* vc = make();
    struct Case {
        const char* seq;
        std::vector<std::pair<unsigned, char>> rows;  // row -> first character
    } cases[] = {
        // Delete as many lines as the region has, from its top: the last
        // row moves up to the top and the rest is cleared.
        {"\033[5;10r\033[5;1H\033[6M", {{4, 'J'}, {5, ' '}, {9, ' '}, {10, 'K'}}},
        // Insert or delete on the region's last row changes nothing.
        {"\033[5;10r\033[10;1H\033[3L", {{9, 'J'}, {4, 'E'}}},
        {"\033[5;10r\033[10;1H\033[3M", {{9, 'J'}}},
        // A count far beyond the screen clips, without overflow.
        {"\033[1;25r\033[24;1H\033[4294967295L", {{23, ' '}, {24, 'X'}}},
        // Line feed at the region bottom scrolls only the region.
        {"\033[3;6r\033[6;1H\n", {{1, 'B'}, {2, 'D'}, {5, ' '}, {6, 'G'}}},
        // Reverse line feed at the region top scrolls it down.
        {"\033[3;6r\033[3;1H\033M", {{2, ' '}, {3, 'C'}, {5, 'E'}, {6, 'G'}}},
    };
    for (auto& c : cases) {
        fill_rows(vc);
        write(0, "\033[r");
        write(0, c.seq);
        for (auto [r, ch] : c.rows)
            EXPECT_EQ(row(vc, r)[0], ch) << c.seq << " row " << r;
        write(0, "\033[r");
    }
}

TEST_F(Consoles, InsertDeleteCharactersClip)
{
    vc_state* vc = make();
    fill_rows(vc);
    write(0, "\033[1;78H\033[9@");
    EXPECT_EQ(row(vc, 0).substr(76), "A   ");
    write(0, "\033[2;3H\033[4294967295P");
    EXPECT_EQ(row(vc, 1).substr(0, 4), "BB  ");
    write(0, "\033[3;79H\033[X");
    EXPECT_EQ(row(vc, 2).substr(77), "C C");
}

// ---- Tab stops end with their bitmap.

TEST_F(Consoles, TabStopsStopAtTheBitmap)
{
    fake_cols = 200;
    vc_state* vc = make();
    u8 palette_before[48];
    memcpy(palette_before, vc->vc_palette, 48);
    // Set a tab stop at every column: those past 159 do not exist, and
    // nothing behind the bitmap changes.
    for (int c = 1; c <= 200; c++)
        write(0, "\033[1;" + std::to_string(c) + "H\033H");
    EXPECT_EQ(0, memcmp(palette_before, vc->vc_palette, 48));
    EXPECT_EQ(vc->vc_tab_stop[4], 0xffffffffu);
    write(0, "\033[1;160H\t");
    EXPECT_EQ(vc->vc_x, 199u);  // no stop past the bitmap: the last column
    write(0, "\033[1;170H\033[g\033[3g");
    EXPECT_EQ(vc->vc_tab_stop[0], 0u);
}

// ---- Resizing.

TEST_F(Consoles, ResizeKeepsBottomRowsAndRefusesOversizedScreens)
{
    vc_state* vc = make();
    fill_rows(vc);
    int before = allocations;
    EXPECT_EQ(vc_resize(25, 80, 0, 0), 0);
    EXPECT_EQ(allocations, before);  // same size: nothing allocated

    EXPECT_EQ(vc_resize(20, 60, 0, 0), 0);
    EXPECT_EQ(vc->vc_rows, 20u);
    EXPECT_EQ(row(vc, 0), std::string(60, 'F'));  // rows 5..24 stayed
    EXPECT_EQ(row(vc, 19), std::string(60, 'Y'));

    EXPECT_EQ(vc_resize(30, 100, 0, 0), 0);
    EXPECT_EQ(row(vc, 0).substr(0, 62), std::string(60, 'F') + "  ");
    EXPECT_EQ(row(vc, 29), std::string(100, ' '));

    // Sizes whose product wraps in 32 bits, or that no display could hold.
    EXPECT_EQ(vc_resize(0xffff, 0xffff, 0, 0), -22);
    EXPECT_EQ(vc_resize(0x8000, 0x8001, 0, 0), -22);
    EXPECT_EQ(vc->vc_rows, 30u);
}

TEST_F(Consoles, AllocateRefusesConsole63)
{
    EXPECT_EQ(vc_allocate(63), -6);
    EXPECT_EQ(vc_allocate(62), 0);
    EXPECT_TRUE(vc_cons_allocated(62));
    EXPECT_FALSE(vc_cons_allocated(63));
}

// ---- The emulator's parameter and mode handling.

TEST_F(Consoles, ParametersGrowWithoutOverflowingMoves)
{
    vc_state* vc = make();
    write(0, "\033[10;10H\033[99999999999999999999A");
    EXPECT_EQ(vc->vc_y, 0u);
    write(0, "\033[10;10H\033[2147483648C");
    EXPECT_EQ(vc->vc_x, 79u);
    write(0, "\033[10;10H\033[2147483648D");
    EXPECT_EQ(vc->vc_x, 0u);
}

TEST_F(Consoles, WrapPendingAtTheLastColumn)
{
    vc_state* vc = make();
    write(0, std::string(80, 'x'));
    EXPECT_EQ(vc->vc_x, 79u);
    EXPECT_TRUE(vc->flag(VCF_NEED_WRAP));
    write(0, "y");
    EXPECT_EQ(vc->vc_y, 1u);
    EXPECT_EQ(row(vc, 1)[0], 'y');
}

TEST_F(Consoles, RepliesGoThroughTheFlipBuffer)
{
    vc_state* vc = make();
    (void)vc;
    write(0, "\033[3;7H\033[6n\033Z");
    std::string got(reinterpret_cast<char*>(tty->char_buf), size_t(tty->flip_count));
    EXPECT_EQ(got, "\033[3;7R\033[?6c");
}

TEST_F(Consoles, SettingsSequences)
{
    vc_state* vc = make();
    write(0, "\033[11;2500]");
    EXPECT_EQ(vc->vc_bell_duration, 0u);
    write(0, "\033[11;300]");
    EXPECT_EQ(vc->vc_bell_duration, 30u);
    write(0, "\033[10;440]");
    EXPECT_EQ(vc->vc_bell_pitch, 440u);
    write(0, "\033[10]");
    EXPECT_EQ(vc->vc_bell_pitch, 750u);
    write(0, "\033[9;70]");
    EXPECT_EQ(blankinterval, 60 * 60 * HZ);
    write(0, "\033]P1ff0000");
    EXPECT_EQ(vc->vc_palette[3], 0xff);
    EXPECT_EQ(vc->vc_palette[4], 0);
    write(0, "\033]P2ffg0000");
    EXPECT_EQ(vc->vc_palette[6], 0);  // aborted: entry 2 keeps red 0
    EXPECT_EQ(vc->vc_palette[7], 170);
    write(0, "\033[38m");
    EXPECT_TRUE(vc->flag(VCF_UNDERLINE));
}

// ---- The VGA start-up table and the scroll-back ring.

namespace {
struct Vga : ::testing::Test {
    void SetUp() override
    {
        memset(&screen_info, 0, sizeof(screen_info));
        screen_info.orig_video_cols = 80;
        screen_info.orig_video_lines = 25;
        screen_info.orig_video_points = 16;
        regions.clear();
        conswitchp = &vga_con;
    }
};
}  // namespace

TEST_F(Vga, StartUpTable)
{
    extern u8 vga_video_type;
    extern int video_font_height;
    struct {
        u8 mode, isvga;
        u16 ega_bx;
        const char* desc;
        u8 type;
        unsigned long base, end;
        int font;
        const char* region;
    } cases[] = {
        {7, 0, 0x10, "*MDA", 0x10, 0xb0000, 0xb2000, 14, "3b0+12 mda"},
        {7, 0, 0x03, "EGA+", 0x20, 0xb0000, 0xb8000, 16, "3b0+16 ega"},
        {3, 0, 0x10, "*CGA", 0x11, 0xb8000, 0xba000, 8, "3d4+2 cga"},
        {3, 0, 0x03, "EGA", 0x21, 0xb8000, 0xc0000, 16, "3c0+32 ega"},
        {3, 1, 0x03, "VGA+", 0x22, 0xb8000, 0xc0000, 16, "3c0+32 vga+"},
    };
    for (auto& c : cases) {
        SetUp();
        screen_info.orig_video_mode = c.mode;
        screen_info.orig_video_isVGA = c.isvga;
        screen_info.orig_video_ega_bx = c.ega_bx;
        EXPECT_STREQ(vga_con.con_startup(), c.desc);
        EXPECT_EQ(vga_video_type, c.type) << c.desc;
        EXPECT_EQ(vga_vram_base, reinterpret_cast<unsigned long>(vga_host_memory) + c.base - 0xa0000);
        EXPECT_EQ(vga_vram_end - vga_vram_base, c.end - c.base) << c.desc;
        EXPECT_EQ(video_font_height, c.font) << c.desc;
        ASSERT_FALSE(regions.empty());
        EXPECT_EQ(regions[0], c.region);
    }
    SetUp();
    screen_info.orig_video_isVGA = 0x23;
    EXPECT_STREQ(vga_con.con_startup(), "dummy device");
    EXPECT_EQ(conswitchp, &dummy_con);
}

TEST_F(Vga, ScrollWrapsVideoMemoryAndScrollBackReadsTheHistory)
{
    extern u8 vga_hardscroll_enabled;
    extern int vga_rolled_over;
    screen_info.orig_video_mode = 3;
    screen_info.orig_video_isVGA = 1;
    screen_info.orig_video_ega_bx = 3;
    vga_con.con_startup();
    vc_state vc{};
    vc_state* shown = &vc;
    vc.vc_display_fg = &shown;
    vc.vc_cols = 80;
    vc.vc_rows = 25;
    vc.vc_size_row = 160;
    vc.vc_screenbuf_size = 4000;
    vc.vc_video_erase_char = 0x0720;
    vc.vc_origin = vc.vc_visible_origin = vga_vram_base;
    vc.vc_scr_end = vc.vc_origin + 4000;
    vc.vc_pos = vc.vc_origin;
    ASSERT_TRUE(vga_hardscroll_enabled);
    EXPECT_EQ(vga_con.con_scroll(&vc, 0, 24, SM_UP, 1), 0);   // not the whole screen
    EXPECT_EQ(vga_con.con_scroll(&vc, 0, 25, SM_UP, 13), 0);  // half the screen or more
    // Line n is written into the bottom row after each one-line scroll.
    int n = 0;
    while (vc.vc_origin + 4000 + 160 < vga_vram_end) {
        ASSERT_EQ(vga_con.con_scroll(&vc, 0, 25, SM_UP, 1), 1);
        reinterpret_cast<u16*>(vc.vc_scr_end - 160)[0] = u16(0x0700 | (n++ & 0xff));
    }
    unsigned long old_origin = vc.vc_origin;
    ASSERT_EQ(vga_con.con_scroll(&vc, 0, 25, SM_UP, 1), 1);
    EXPECT_EQ(vc.vc_origin, vga_vram_base);  // wrapped to the start
    EXPECT_EQ(vga_rolled_over, int(old_origin - vga_vram_base));
    reinterpret_cast<u16*>(vc.vc_scr_end - 160)[0] = u16(0x0700 | (n++ & 0xff));
    // The screen kept its rows across the wrap.
    EXPECT_EQ(reinterpret_cast<u16*>(vc.vc_scr_end - 320)[0] & 0xff, (n - 2) & 0xff);
    // Ten lines back: the history above the wrap point.
    EXPECT_EQ(vga_con.con_scrolldelta(&vc, -10), 1);
    EXPECT_EQ(vc.vc_visible_origin, vga_vram_base + unsigned(vga_rolled_over) + 160 - 10 * 160 + 4000 - 4000);
    // Far back stops at the oldest line, forward returns to the present.
    vga_con.con_scrolldelta(&vc, -100000);
    EXPECT_GE(vc.vc_visible_origin, vc.vc_scr_end);
    vga_con.con_scrolldelta(&vc, 100000);
    EXPECT_EQ(vc.vc_visible_origin, vc.vc_origin);

    extern void no_scroll(char*, int*);
    no_scroll(nullptr, nullptr);
    EXPECT_EQ(vga_con.con_scroll(&vc, 0, 25, SM_UP, 1), 0);
}

// ---- Character maps.

namespace {
struct Maps : Consoles {
    void SetUp() override
    {
        Consoles::SetUp();
        memset(inv_translate, 0, sizeof(inv_translate));
    }
};
}  // namespace

TEST_F(Maps, ConvertUnicodeToGlyphs)
{
    vc_state* vc = make();
    EXPECT_EQ(conv_uni_to_pc(vc, 0xF041), 0x41);
    EXPECT_EQ(conv_uni_to_pc(vc, 0xF1FF), 0x1FF);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x09), -1);
    EXPECT_EQ(conv_uni_to_pc(vc, 0xFFFE), -1);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x200B), -2);
    EXPECT_EQ(conv_uni_to_pc(vc, 0xFEFF), -2);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x20AC), -4);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x10000), 0xFE);  // looked up as U+FFFD
    EXPECT_EQ(conv_uni_to_pc(vc, 0x00E9), 0x82);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x00A5), 0x9D);  // the later glyph wins
    EXPECT_EQ(conv_uni_to_pc(vc, 0x00C3), 0x41);
    con_free_unimap(0);
    EXPECT_EQ(conv_uni_to_pc(vc, 0x41), -3);
}

TEST_F(Maps, DefaultMapCountAndInverse)
{
    vc_state* vc = make();
    unipair pairs[10];
    u16 count = 0;
    EXPECT_EQ(con_get_unimap(0, 10, &count, pairs), -12);
    EXPECT_EQ(count, 296);
    EXPECT_EQ(pairs[0].unicode, 0);  // Unicode order
    EXPECT_EQ(pairs[9].unicode, 0x28);
    EXPECT_EQ(inverse_translate(vc, 0x8E), 0xC4);
    EXPECT_EQ(inverse_translate(vc, 0x41), 0x41);
    EXPECT_EQ(inverse_translate(vc, 0xC4), 0);
    EXPECT_EQ(inverse_translate(vc, 600), 0);
}

TEST_F(Maps, SharingUnificationAndCopyOnLoad)
{
    make(1);
    make(2);
    // Every console starts on the one default map.
    EXPECT_EQ(vc_cons[1]->vc_uni_pagedir, vc_cons[2]->vc_uni_pagedir);
    ASSERT_EQ(con_clear_unimap(1, nullptr), 0);
    ASSERT_EQ(con_clear_unimap(2, nullptr), 0);
    EXPECT_NE(vc_cons[1]->vc_uni_pagedir, vc_cons[2]->vc_uni_pagedir);
    unipair a[] = {{0x41, 1}, {0x263A, 2}};
    EXPECT_EQ(con_set_unimap(1, 2, a), 0);
    EXPECT_EQ(con_set_unimap(2, 2, a), 0);
    auto* shared = reinterpret_cast<uni_pagedir*>(vc_cons[1]->vc_uni_pagedir);
    EXPECT_EQ(vc_cons[2]->vc_uni_pagedir, vc_cons[1]->vc_uni_pagedir);  // unified
    EXPECT_EQ(shared->refcount, 2u);
    // Loading one pair more on console 2 gives it a private copy of all.
    unipair b[] = {{0x42, 3}};
    EXPECT_EQ(con_set_unimap(2, 1, b), 0);
    EXPECT_NE(vc_cons[2]->vc_uni_pagedir, vc_cons[1]->vc_uni_pagedir);
    EXPECT_EQ(shared->refcount, 1u);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[2], 0x41), 1);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[2], 0x263A), 2);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[2], 0x42), 3);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[1], 0x42), -4);
    // Copying shares; clearing a shared map leaves the other intact.
    EXPECT_EQ(con_copy_unimap(2, 1), 0);
    EXPECT_EQ(shared->refcount, 2u);
    EXPECT_EQ(con_clear_unimap(2, nullptr), 0);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[1], 0x41), 1);
    EXPECT_EQ(conv_uni_to_pc(vc_cons[2], 0x41), -4);
    EXPECT_EQ(con_copy_unimap(2, 40), -22);
    // A protected map can be neither cleared nor loaded.
    con_protect_unimap(1, 1);
    EXPECT_EQ(con_clear_unimap(1, nullptr), -5);
    EXPECT_EQ(con_set_unimap(1, 1, b), -5);
}

TEST_F(Maps, UserTranslationTables)
{
    vc_state* vc = make();
    unsigned char old_map[256];
    for (int i = 0; i < 256; i++)
        old_map[i] = u8(255 - i);
    EXPECT_EQ(con_set_trans_old(old_map), 0);
    EXPECT_EQ(translations[USER_MAP][0], 0xF0FF);
    u16 uni[256];
    EXPECT_EQ(con_get_trans_new(uni), 0);
    EXPECT_EQ(uni[1], 0xF0FE);
    // The user map through G0: byte 'A' shows glyph 255 - 'A'.
    write(0, "\033(KA\033(B");
    EXPECT_EQ(vc->vc_screenbuf[0] & 0xff, 255 - 'A');
    for (int i = 0; i < 256; i++)
        uni[i] = u16(0xF000 + i);
    EXPECT_EQ(con_set_trans_new(uni), 0);
}

// Glyphs already worked out for earlier writes must follow every later
// change: of the screen map, of the user table in place, of the attribute
// and of the console written to.
TEST_F(Maps, LaterWritesFollowMapAndAttributeChanges)
{
    vc_state* one = make(1);
    vc_state* two = make(2);
    auto cell = [](vc_state* vc, unsigned x) { return vc->vc_screenbuf[x]; };
    write(1, "AB");
    EXPECT_EQ(cell(one, 0) & 0xff, 'A');
    ASSERT_EQ(con_clear_unimap(1, nullptr), 0);
    unipair a[] = {{0x41, 7}, {0x42, 8}};
    ASSERT_EQ(con_set_unimap(1, 2, a), 0);
    write(1, "\rAB");
    EXPECT_EQ(cell(one, 0) & 0xff, 7);
    EXPECT_EQ(cell(one, 1) & 0xff, 8);
    // Console 2 still has the default map.
    write(2, "AB");
    EXPECT_EQ(cell(two, 0) & 0xff, 'A');
    // The user table changed in place while G0 is on it.
    unsigned char table[256];
    for (int i = 0; i < 256; i++)
        table[i] = u8(i);
    ASSERT_EQ(con_set_trans_old(table), 0);
    write(2, "\r\033(KA");
    EXPECT_EQ(cell(two, 0) & 0xff, 'A');
    table['A'] = 'Z';
    ASSERT_EQ(con_set_trans_old(table), 0);
    write(2, "\rA");
    EXPECT_EQ(cell(two, 0) & 0xff, 'Z');
    // The same byte in another colour.
    write(2, "\033(B\rA\033[31mA\033[0m");
    EXPECT_NE(cell(two, 0) >> 8, cell(two, 1) >> 8);
    EXPECT_EQ(cell(two, 0) & 0xff, cell(two, 1) & 0xff);
    for (int i = 0; i < 256; i++)
        table[i] = u8(i);
    ASSERT_EQ(con_set_trans_old(table), 0);
}

// ---- Selection and paste.

namespace {

struct Selection : Consoles {
    std::string pasted;
    tty_struct* t = nullptr;

    static void receive(tty_struct* tty, const unsigned char* cp, const char*, int n)
    {
        static_cast<Selection*>(tty->disc_data)->pasted.append(reinterpret_cast<const char*>(cp), size_t(n));
    }
    static int room(tty_struct*) { return 7; }  // a few bytes at a time

    void SetUp() override
    {
        Consoles::SetUp();
        memset(inv_translate, 0, sizeof(inv_translate));
        make(0);
        con_set_default_unimap(0);
        t = tty_for(0);
        t->disc_data = this;
        t->ldisc.receive_buf = receive;
        t->ldisc.receive_room = room;
        select(4, 1, 1, 1, 1);  // no selection left from another test
    }
    int select(int mode, int xs, int ys, int xe, int ye)
    {
        // Subcode byte first: the five values are unaligned.
        u8 req[11] = {2};
        const int v[5] = {xs, ys, xe, ye, mode};
        for (int i = 0; i < 5; i++) {
            req[1 + 2 * i] = u8(v[i]);
            req[2 + 2 * i] = u8(v[i] >> 8);
        }
        return set_selection(reinterpret_cast<unsigned long>(req), t, 1);
    }
    std::string text()
    {
        pasted.clear();
        paste_selection(t);
        return pasted;
    }
    void put_row(unsigned r, const std::string& s)
    {
        vc_state* vc = vc_cons[0];
        for (unsigned c = 0; c < vc->vc_cols; c++)
            vc->vc_screenbuf[r * vc->vc_cols + c] = u16(0x0700 | u8(c < s.size() ? s[c] : ' '));
    }
    u8 attr(unsigned r, unsigned c) { return u8(vc_cons[0]->vc_screenbuf[r * 80 + c] >> 8); }
};

TEST_F(Selection, LinesWordsAndTrailingSpaces)
{
    put_row(2, "ab");
    ASSERT_EQ(select(2, 1, 3, 1, 3), 0);
    EXPECT_EQ(text(), "ab\r");

    put_row(4, "x foo_bar-baz y");
    ASSERT_EQ(select(1, 6, 5, 6, 5), 0);  // inside "foo_bar"
    EXPECT_EQ(text(), "foo_bar");
    ASSERT_EQ(select(1, 12, 5, 12, 5), 0);  // inside "baz"
    EXPECT_EQ(text(), "baz");

    // A word at the row start goes no further left than the row start.
    fill_rows(vc_cons[0]);
    ASSERT_EQ(select(1, 3, 3, 3, 3), 0);
    EXPECT_EQ(text(), std::string(80, 'C'));

    // Characters ending on trailing spaces reach the row end: a CR.
    put_row(6, "ab");
    ASSERT_EQ(select(0, 2, 7, 5, 7), 0);
    EXPECT_EQ(text(), "b\r");
    // Columns 0 are clamped to the last column (unsigned).
    put_row(8, std::string(79, '.') + "z");
    ASSERT_EQ(select(0, 0, 9, 0, 9), 0);
    EXPECT_EQ(text(), "z");

    EXPECT_EQ(select(5, 1, 1, 1, 1), -22);
}

TEST_F(Selection, HighlightsOnlyTheDifference)
{
    put_row(0, "abcdefghij");
    ASSERT_EQ(select(0, 1, 1, 5, 1), 0);
    for (unsigned c = 0; c < 10; c++)
        EXPECT_EQ(attr(0, c), c < 5 ? 0x70 : 0x07) << c;
    ASSERT_EQ(select(0, 1, 1, 8, 1), 0);  // grows to the right
    for (unsigned c = 0; c < 10; c++)
        EXPECT_EQ(attr(0, c), c < 8 ? 0x70 : 0x07) << c;
    ASSERT_EQ(select(0, 1, 1, 3, 1), 0);  // shrinks from the right
    for (unsigned c = 0; c < 10; c++)
        EXPECT_EQ(attr(0, c), c < 3 ? 0x70 : 0x07) << c;
    ASSERT_EQ(select(0, 2, 1, 3, 1), 0);  // shrinks from the left
    for (unsigned c = 0; c < 10; c++)
        EXPECT_EQ(attr(0, c), c == 1 || c == 2 ? 0x70 : 0x07) << c;
    EXPECT_EQ(text(), "bc");
    ASSERT_EQ(select(4, 1, 1, 1, 1), 0);  // removed
    for (unsigned c = 0; c < 10; c++)
        EXPECT_EQ(attr(0, c), 0x07) << c;
}

// ---- The screen-memory devices.

struct Screen : Consoles {
    inode ino{};
    dentry den{};
    file f{};

    void SetUp() override
    {
        Consoles::SetUp();
        vcs_init();
        ASSERT_NE(vcs_fops_seen, nullptr);
        make(0);
        make(1);
        den.d_inode = &ino;
        f.f_dentry = &den;
    }
    void open(unsigned minor)
    {
        ino.i_rdev = MKDEV(7, minor);
        f.f_pos = 0;
    }
    std::vector<int> read(s64 pos, size_t n)
    {
        std::vector<u8> buf(n);
        s64 p = pos;
        ssize_t got = vcs_fops_seen->read(&f, reinterpret_cast<char*>(buf.data()), n, &p);
        std::vector<int> v;
        for (ssize_t i = 0; i < got; i++)
            v.push_back(buf[size_t(i)]);
        return v;
    }
    ssize_t write(s64 pos, std::vector<u8> bytes)
    {
        s64 p = pos;
        return vcs_fops_seen->write(&f, reinterpret_cast<char*>(bytes.data()), bytes.size(), &p);
    }
};

TEST_F(Screen, HeaderCellsAndOddOffsets)
{
    vc_state* vc = vc_cons[1];
    gotoxy(vc, 7, 3);
    vc->vc_screenbuf[0] = 0x1e41;
    vc->vc_screenbuf[1] = 0x2f42;
    open(130);  // the cells of console 1
    EXPECT_EQ(read(0, 4), (std::vector<int>{25, 80, 7, 3}));
    EXPECT_EQ(read(5, 1), std::vector<int>{0x1e});
    EXPECT_EQ(read(3, 4), (std::vector<int>{3, 0x41, 0x1e, 0x42}));
    EXPECT_EQ(read(5, 2), (std::vector<int>{0x1e, 0x42}));
    ASSERT_EQ(write(4, {'Z'}), 1);
    EXPECT_EQ(vc->vc_screenbuf[0], 0x1e5a);
    ASSERT_EQ(write(7, {0x4c, 0x58}), 2);  // attribute of cell 1, then character of cell 2
    EXPECT_EQ(vc->vc_screenbuf[1], 0x4c42);
    EXPECT_EQ(vc->vc_screenbuf[2] & 0xff, 0x58);
    // Cursor bytes move the cursor of a numbered console only.
    ASSERT_EQ(write(0, {1, 2, 9, 4}), 4);
    EXPECT_EQ(vc->vc_x, 9u);
    EXPECT_EQ(vc->vc_y, 4u);
    open(128);
    fg_console = 1;
    ASSERT_EQ(write(2, {1, 1}), 2);
    EXPECT_EQ(vc->vc_x, 9u);
    fg_console = 0;
}

TEST_F(Screen, CharacterDeviceSizeAndSeeks)
{
    vc_state* vc = vc_cons[1];
    for (unsigned i = 0; i < 2000; i++)
        vc->vc_screenbuf[i] = u16(0x0700 | (i % 80 == 79 ? '|' : 'a' + i / 80));
    open(2);
    EXPECT_EQ(vcs_fops_seen->llseek(&f, 0, 2), 2000);
    EXPECT_EQ(vcs_fops_seen->llseek(&f, 2001, 0), -22);
    EXPECT_EQ(vcs_fops_seen->llseek(&f, 0, 3), -22);
    EXPECT_EQ(read(79, 3), (std::vector<int>{'|', 'b', 'b'}));
    EXPECT_EQ(read(1999, 10), std::vector<int>{'|'});
    EXPECT_EQ(read(2001, 1), std::vector<int>{});
    ASSERT_EQ(write(80, {'X'}), 1);
    EXPECT_EQ(vc->vc_screenbuf[80], 0x0700 | 'X');
    open(129);
    EXPECT_EQ(vcs_fops_seen->llseek(&f, 0, 2), 4004);
    ino.i_rdev = MKDEV(7, 5);
    EXPECT_EQ(vcs_fops_seen->open(&ino, &f), -6);
    ino.i_rdev = MKDEV(7, 0);
    EXPECT_EQ(vcs_fops_seen->open(&ino, &f), 0);
}

}  // namespace
