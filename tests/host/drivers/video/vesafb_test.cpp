// The VESA frame buffer over a fake boot mode: options, start-up refusals
// and the virtual height, mode-change refusal (one message), panning
// limits and the calls made through the interface, 16-bit colour values,
// and the interface table's port list.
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
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/vmalloc.h>
#include <asm/bootparam.h>
#include <asm/processor.h>
#include "../../../../drivers/video/vesafb.h"

screen_info screen_info;
unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
int default_red[16], default_grn[16], default_blu[16];

namespace {
std::vector<char> vram;
struct pmi_call { void* entry; u32 eax, ebx, ecx, edx; };
std::vector<pmi_call> pmi_calls;
int takeovers;
}

extern "C" void* __ioremap(unsigned long, unsigned long size, unsigned long)
{
    vram.assign(size, 0);
    return vram.data();
}
void request_region(unsigned long, unsigned long, const char*) {}
int mtrr_add(unsigned long, unsigned long, unsigned int, char) { return 0; }
void take_over_console(const conswitch*, int, int, int) { takeovers++; }
int register_chrdev(unsigned int, const char*, file_operations*) { return 0; }
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
int remap_page_range(unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
void vesa_pmi_call(void* entry, u32 eax, u32 ebx, u32 ecx, u32 edx, void*)
{
    pmi_calls.push_back({entry, eax, ebx, ecx, edx});
}

namespace {

void boot_mode(int w, int h, int bpp, int linelength, unsigned size64k, u16 pmi_seg = 0)
{
    memset(&screen_info, 0, sizeof(screen_info));
    screen_info.orig_video_isVGA = 0x23;
    screen_info.lfb_width = u16(w);
    screen_info.lfb_height = u16(h);
    screen_info.lfb_depth = u16(bpp);
    screen_info.lfb_linelength = u16(linelength);
    screen_info.lfb_size = size64k;
    screen_info.lfb_base = 0xfd000000;
    screen_info.red_size = 5, screen_info.red_pos = 11;
    screen_info.green_size = 6, screen_info.green_pos = 5;
    screen_info.blue_size = 5, screen_info.blue_pos = 0;
    screen_info.vesapm_seg = pmi_seg;
}

TEST(Vesafb, RefusesBootModesItCannotUse)
{
    memset(&screen_info, 0, sizeof(screen_info));
    screen_info.orig_video_isVGA = 0x22;   // text mode
    EXPECT_EQ(vesafb_init(), -19);
    boot_mode(800, 600, 16, 0, 64);        // no line length
    EXPECT_EQ(vesafb_init(), -22);
    EXPECT_EQ(num_registered_fb, 0);
    EXPECT_EQ(takeovers, 0);
}

TEST(Vesafb, OptionsAndFontName)
{
    char opts[] = "ywrap,inverse,font:VGA8x8,bogus,pmipal,ypan";
    vesafb_setup(opts);
    EXPECT_EQ(vesafb_opt.inverse, 1);
    EXPECT_EQ(vesafb_opt.ypan, 1);
    EXPECT_EQ(vesafb_opt.ywrap, 0);
    EXPECT_EQ(vesafb_opt.pmi_setpal, 1);
    EXPECT_STREQ(vesafb_fontname(), "VGA8x8");
    char more[] = "redraw,vgapal";
    vesafb_setup(more);
    EXPECT_EQ(vesafb_opt.ypan, 0);
    EXPECT_EQ(vesafb_opt.pmi_setpal, 0);
    EXPECT_STREQ(vesafb_fontname(), "");
    vesafb_opt = {};
}

TEST(Vesafb, SixteenBitColourValues)
{
    EXPECT_EQ(vesa_pixel16(0xffff, 0, 0, 11), 0xf800u);
    EXPECT_EQ(vesa_pixel16(0, 0xffff, 0, 11), 0x07e0u);
    EXPECT_EQ(vesa_pixel16(0, 0, 0xffff, 11), 0x001fu);
    EXPECT_EQ(vesa_pixel16(0xffff, 0, 0, 10), 0x7c00u);
    EXPECT_EQ(vesa_pixel16(0, 0xffff, 0, 10), 0x03e0u);
    EXPECT_EQ(vesa_pixel16(0xaaaa, 0x5555, 0xffff, 10), 0x5400u | 0x0140u | 0x001fu);
}

TEST(Vesafb, PmiTablePortsAndMemoryRequests)
{
    u16 table[16] = {0, 16, 20, 8, 0x3d4, 0x3d5, 0xffff, 0xffff};
    fake::messages.clear();
    EXPECT_TRUE(vesafb_parse_pmi(table));
    EXPECT_EQ(pmi_start, reinterpret_cast<char*>(table) + 16);
    EXPECT_NE(fake::messages.find("vesafb: pmi: ports = 3d4 3d5 \n"), std::string::npos);
    table[7] = 0xa000;   // a memory area
    EXPECT_FALSE(vesafb_parse_pmi(table));
    EXPECT_NE(fake::messages.find("can't handle memory requests, pmi disabled"), std::string::npos);
}

// Runs last among these: it registers the frame buffer.
TEST(Vesafb, BootModeRegistersWithRedrawWithoutInterface)
{
    char opts[] = "ypan";
    vesafb_setup(opts);
    boot_mode(1024, 768, 16, 2048, 64);   // 4 MB, segment below 0xC000
    fake::messages.clear();
    ASSERT_EQ(vesafb_init(), 0);
    EXPECT_NE(fake::messages.find("vesafb: mode is 1024x768x16, linelength=2048, pages=0\n"), std::string::npos);
    EXPECT_NE(fake::messages.find("vesafb: scrolling: redraw\n"), std::string::npos);
    EXPECT_NE(fake::messages.find("fb0: VESA VGA frame buffer device\n"), std::string::npos);
    EXPECT_EQ(vesafb_opt.ypan, 0);
    EXPECT_EQ(vesafb_defined.yres_virtual, 768u);
    EXPECT_EQ(takeovers, 1);
    fb_info* info = registered_fb[0];
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->disp->scrollmode, SCROLL_YFIXED | SCROLL_YREDRAW);
    EXPECT_EQ(info->disp->dispsw->bmove, fbcon_redraw_bmove);
    EXPECT_EQ(info->disp->dispsw->putc, fbcon_cfb16.putc);

    fb_fix_screeninfo fix;
    info->fbops->fb_get_fix(&fix, -1, info);
    EXPECT_STREQ(fix.id, "VESA VGA");
    EXPECT_EQ(fix.smem_len, 4u << 20);
    EXPECT_EQ(fix.line_length, 2048u);
    EXPECT_EQ(fix.ypanstep, 0);

    // A width change: -22 each time, one message.
    fb_var_screeninfo var = vesafb_defined;
    var.xres = 800;
    fake::messages.clear();
    EXPECT_EQ(vesafb_set_var(&var, -1, info), -22);
    EXPECT_EQ(vesafb_set_var(&var, -1, info), -22);
    EXPECT_EQ(fake::messages, "Vesafb does not support changing the video mode\n");
    var = vesafb_defined;
    EXPECT_EQ(vesafb_set_var(&var, -1, info), 0);
    var.yoffset = 16;
    EXPECT_EQ(vesafb_set_var(&var, -1, info), -22);   // no panning
    EXPECT_EQ(vesafb_pan_display(&var, -1, info), -22);

    // The console colours go to the 16-bit table at 5-6-5; 16 registers only.
    fb_cmap map{};
    ASSERT_EQ(fb_alloc_cmap(&map, 16, 0), 0);
    EXPECT_EQ(info->fbops->fb_set_cmap(&map, 1, 0, info), 0);
    const u16* table = static_cast<const u16*>(info->disp->dispsw_data);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[12], 0xfaaa);   // red 0xffff, green and blue 0x5555
    EXPECT_EQ(table[15], 0xffff);
    fb_cmap big{};
    ASSERT_EQ(fb_alloc_cmap(&big, 16, 0), 0);
    big.start = 15;
    big.green[0] = big.blue[0] = 0xffff;
    EXPECT_EQ(info->fbops->fb_set_cmap(&big, 1, 0, info), 0);   // stops at register 16
    EXPECT_EQ(table[15], 0x07ff);   // red 0, green and blue 0xffff
    fb_cmap back{};
    ASSERT_EQ(fb_alloc_cmap(&back, 2, 0), 0);
    back.start = 12;
    EXPECT_EQ(info->fbops->fb_get_cmap(&back, 1, 0, info), 0);
    EXPECT_EQ(back.red[0], 0xffff);
    EXPECT_EQ(back.green[1], 0x5555);
}

TEST(Vesafb, PanningThroughTheInterfaceStaysInsideTheVirtualScreen)
{
    // Panning on, as if the interface had been found.
    vesafb_opt.ypan = 1;
    fb_info* info = registered_fb[0];
    ASSERT_NE(info, nullptr);
    fb_var_screeninfo var = vesafb_defined;
    var.yres_virtual = 2048;
    var.yoffset = 2048 - 768;
    pmi_calls.clear();
    EXPECT_EQ(vesafb_pan_display(&var, -1, info), 0);
    ASSERT_EQ(pmi_calls.size(), 1u);
    u32 offset = (2048u - 768) * 2048 / 4;
    EXPECT_EQ(pmi_calls[0].eax, 0x4f07u);
    EXPECT_EQ(pmi_calls[0].ebx, 0u);
    EXPECT_EQ(pmi_calls[0].ecx, offset & 0xffff);
    EXPECT_EQ(pmi_calls[0].edx, offset >> 16);
    var.yoffset++;
    EXPECT_EQ(vesafb_pan_display(&var, -1, info), -22);
    var.yoffset = 0;
    var.xoffset = 8;
    EXPECT_EQ(vesafb_pan_display(&var, -1, info), -22);
    vesafb_opt.ypan = 0;
}

} // namespace
