// The frame buffer device layer over a fake driver: the "video=" option,
// registration limits, the console map, /proc/fb, reads and writes clipped
// to the video memory, and the ioctls' argument checks.
#include <gtest/gtest.h>
#include "fb_test_fakes.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <vemox/console_struct.h>
#include <vemox/fb.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/mm.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <asm/processor.h>
#include "../../../../drivers/video/fbdrivers.h"

// ---------------------------------------------------------------------------
// Kernel fakes.

namespace {
int takeovers, takeover_first, takeover_last, takeover_default;
std::vector<std::string> setups;
int vesa_inits;
file_operations* chrdev_fops;
proc_entry proc_fb;
}


int register_chrdev(unsigned int major, const char*, file_operations* fops)
{
    if (major != 29)
        return -16;
    chrdev_fops = fops;
    return 0;
}
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return &proc_fb; }
void take_over_console(const conswitch*, int first, int last, int deflt)
{
    takeovers++;
    takeover_first = first, takeover_last = last, takeover_default = deflt;
}
int remap_page_range(unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
int vesafb_init()
{
    vesa_inits++;
    return 0;
}
int vesafb_setup(char* options)
{
    setups.push_back(options);
    return 0;
}

namespace {

void reset_options()
{
    first_fb_vc = 0;
    last_fb_vc = 62;
    fbcon_is_default = 1;
    fbcon_softback_size = 32768;
    memset(con2fb_map, 0, sizeof(con2fb_map));
    num_pref_init_funcs = 0;
    fb_drivers[0].init = vesafb_init;
    setups.clear();
    vesa_inits = 0;
}

void video(const char* text)
{
    std::vector<char> s(text, text + strlen(text) + 1);
    video_setup(s.data(), nullptr);
}

TEST(FbVideoOption, MapGivesEachConsoleTheDigitAtItsPosition)
{
    reset_options();
    video("map:01");
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(con2fb_map[i], i % 2);
    video("map:9");   // 9 modulo 8
    EXPECT_EQ(con2fb_map[40], 1);
    EXPECT_TRUE(setups.empty());
    reset_options();
}

TEST(FbVideoOption, ConsoleRangeAndWhatFollowsIt)
{
    reset_options();
    video("vc:2-6,scrollback:64k");
    EXPECT_EQ(first_fb_vc, 1);
    EXPECT_EQ(last_fb_vc, 5);
    EXPECT_EQ(fbcon_is_default, 0);
    EXPECT_EQ(fbcon_softback_size, 32768);  // scroll-back must come first
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0], ",scrollback:64k");
    EXPECT_EQ(num_pref_init_funcs, 1);
    EXPECT_EQ(fb_drivers[0].init, nullptr);

    // Out-of-range consoles are clamped to 1..63.
    reset_options();
    video("vc:0-1000");
    EXPECT_EQ(first_fb_vc, 0);
    EXPECT_EQ(last_fb_vc, 62);
    reset_options();
    video("vc:7");   // no range: the end of the text is not stepped over
    EXPECT_EQ(first_fb_vc, 6);
    EXPECT_EQ(last_fb_vc, 62);
    reset_options();
}

TEST(FbVideoOption, ScrollbackThenDriverOptions)
{
    reset_options();
    video("scrollback:64k,vesa:ypan,font:VGA8x8");
    EXPECT_EQ(fbcon_softback_size, 65536);
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0], "ypan,font:VGA8x8");
    EXPECT_EQ(num_pref_init_funcs, 1);

    reset_options();
    video("scrollback:100");    // no comma: nothing more is parsed
    EXPECT_EQ(fbcon_softback_size, 100);
    EXPECT_TRUE(setups.empty());
    EXPECT_EQ(num_pref_init_funcs, 0);
    reset_options();
}

TEST(FbVideoOption, VesaOffKeepsTheDriverFromStarting)
{
    reset_options();
    video("vesa:off");
    EXPECT_EQ(fb_drivers[0].init, nullptr);
    EXPECT_EQ(num_pref_init_funcs, 0);
    EXPECT_TRUE(setups.empty());
    fbmem_init();
    EXPECT_EQ(vesa_inits, 0);

    reset_options();
    video("vesa:ypan");
    fbmem_init();
    EXPECT_EQ(vesa_inits, 1);   // once, from the preferred list
    reset_options();
}

// A fake driver over a memory buffer.
struct fake_fb {
    std::vector<char> mem;
    display disp{};
    fb_ops ops{};
    fb_info info{};
    int opens = 0;
    static int get_fix(fb_fix_screeninfo* fix, int, fb_info* info);
    static int open(fb_info* info, int user);

    explicit fake_fb(size_t size) : mem(size, 'x')
    {
        disp.screen_base = mem.data();
        ops.fb_get_fix = get_fix;
        ops.fb_open = open;
        info.fbops = &ops;
        info.disp = &disp;
        strcpy(info.modename, "VESA VGA");
    }
};
fake_fb* fb_of(fb_info* info) { return reinterpret_cast<fake_fb*>(reinterpret_cast<char*>(info) - offsetof(fake_fb, info)); }
int fake_fb::get_fix(fb_fix_screeninfo* fix, int, fb_info* info)
{
    memset(fix, 0, sizeof(*fix));
    fix->smem_len = u32(fb_of(info)->mem.size());
    return 0;
}
int fake_fb::open(fb_info* info, int)
{
    fb_of(info)->opens++;
    return 0;
}

// A file on minor `minor` of major 29.
struct fb_file {
    inode ino{};
    dentry d{};
    file f{};
    explicit fb_file(unsigned minor)
    {
        ino.i_rdev = MKDEV(29, minor);
        d.d_inode = &ino;
        f.f_dentry = &d;
    }
};

std::string proc_text(off_t offset)
{
    char page[4096];
    char* start = nullptr;
    int eof = 0;
    int n = fbmem_read_proc(page, &start, offset, 4096, &eof, nullptr);
    return std::string(start, size_t(n > 0 ? n : 0));
}

TEST(FbRegister, IndexesConsolesProcAndLimits)
{
    reset_options();
    con2fb_map[3] = 1;
    std::vector<fake_fb*> fbs;
    for (int i = 0; i < 8; i++) {
        fbs.push_back(new fake_fb(4096));
        ASSERT_EQ(register_framebuffer(&fbs.back()->info), 0);
        EXPECT_EQ(fbs.back()->info.node, MKDEV(29, i * 32));
    }
    EXPECT_EQ(takeovers, 1);   // once, at the first registration
    EXPECT_EQ(fbs[0]->opens, 62);   // one open per console mapped to it
    EXPECT_EQ(fbs[1]->opens, 1);
    fake_fb ninth(4096);
    EXPECT_EQ(register_framebuffer(&ninth.info), -6);
    EXPECT_EQ(proc_text(0).substr(0, 20), "0 VESA VGA\n1 VESA VG");
    EXPECT_EQ(proc_text(11), "1 VESA VGA\n2 VESA VGA\n3 VESA VGA\n4 VESA VGA\n5 VESA VGA\n6 VESA VGA\n7 VESA VGA\n");
    EXPECT_EQ(proc_text(1000), "");

    EXPECT_EQ(unregister_framebuffer(&fbs[1]->info), -16);   // console 4 maps to it
    EXPECT_EQ(unregister_framebuffer(&fbs[5]->info), 0);
    EXPECT_EQ(unregister_framebuffer(&fbs[5]->info), -22);
    EXPECT_EQ(register_framebuffer(&fbs[5]->info), 0);       // the free slot again
    EXPECT_EQ(fbs[5]->info.node, MKDEV(29, 5 * 32));
    EXPECT_EQ(fbs[5]->opens, 0);                             // opened only the first time

    // The device: reads and writes clipped to the video memory.
    ASSERT_NE(chrdev_fops, nullptr);
    fb_file f(32 * 2);
    std::vector<char> buf(4096, 'b');
    s64 pos = 0;
    memset(fbs[2]->mem.data(), 'v', 4096);
    EXPECT_EQ(chrdev_fops->write(&f.f, buf.data(), 100, &pos), 100);
    EXPECT_EQ(pos, 100);
    EXPECT_EQ(fbs[2]->mem[99], 'b');
    EXPECT_EQ(fbs[2]->mem[100], 'v');
    pos = 4000;
    EXPECT_EQ(chrdev_fops->read(&f.f, buf.data(), 4096, &pos), 96);
    EXPECT_EQ(pos, 4096);
    EXPECT_EQ(chrdev_fops->read(&f.f, buf.data(), 4096, &pos), 0);
    pos = 0;
    EXPECT_EQ(chrdev_fops->read(&f.f, buf.data(), 4096, &pos), 4096);

    // Console map queries.
    fb_con2fbmap m{0, 0};
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOGET_CON2FBMAP, reinterpret_cast<unsigned long>(&m)), -22);
    m.console = 4;
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOGET_CON2FBMAP, reinterpret_cast<unsigned long>(&m)), 0);
    EXPECT_EQ(m.framebuffer, 1u);
    m = {64, 0};
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOPUT_CON2FBMAP, reinterpret_cast<unsigned long>(&m)), -22);
    m = {1, 8};
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOPUT_CON2FBMAP, reinterpret_cast<unsigned long>(&m)), -22);
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOBLANK, 1), -22);   // no blank function

    // Moving console 4 to frame buffer 2: opened there, released on 1, the
    // display takes 2's template but keeps the console's font, and 2 shows it.
    vc_state vc4{};
    vc4.vc_num = 3;
    u8 font[16];
    fb_display[3].conp = &vc4;
    fb_display[3].fontdata = font;
    fb_display[3]._fontheight = 16;
    fbs[1]->info.display_fg = &vc4;
    fbs[2]->disp.line_length = 1234;
    int opens2 = fbs[2]->opens;
    m = {4, 2};
    EXPECT_EQ(chrdev_fops->ioctl(&f.ino, &f.f, FBIOPUT_CON2FBMAP, reinterpret_cast<unsigned long>(&m)), 0);
    EXPECT_EQ(con2fb_map[3], 2);
    EXPECT_EQ(fbs[2]->opens, opens2 + 1);
    EXPECT_EQ(fb_display[3].line_length, 1234u);
    EXPECT_EQ(fb_display[3].fontdata, font);
    EXPECT_EQ(fb_display[3]._fontheight, 16);
    EXPECT_EQ(fb_display[3].fb_info, &fbs[2]->info);
    EXPECT_EQ(fbs[2]->info.display_fg, &vc4);
    EXPECT_EQ(vc4.vc_display_fg, &fbs[2]->info.display_fg);
    EXPECT_EQ(fbs[1]->info.display_fg, nullptr);   // no other console on 1
    EXPECT_EQ(unregister_framebuffer(&fbs[1]->info), 0);   // nothing maps to 1 now
    fb_display[3] = display{};
    con2fb_map[3] = 0;

    // An empty index opens nothing.
    ASSERT_EQ(unregister_framebuffer(&fbs[6]->info), 0);
    fb_file g(32 * 6);
    EXPECT_EQ(chrdev_fops->open(&g.ino, &g.f), -19);
}

} // namespace
