// The frame-buffer console's layout decisions: font by resolution, the
// scroll method a frame buffer allows, virtual rows and scroll-back rows.
#include <gtest/gtest.h>
#include <vemox/fb.h>

namespace {

display make(u32 yres, u32 yres_virtual, u16 fh, u16 ywrapstep, u16 ypanstep, u16 mode = 0)
{
    display p{};
    p.var.yres = yres;
    p.var.yres_virtual = yres_virtual;
    p._fontheight = fh;
    p._fontwidth = 8;
    p.ywrapstep = ywrapstep;
    p.ypanstep = ypanstep;
    p.scrollmode = mode;
    return p;
}

TEST(FbconGeometry, DefaultFontByResolution)
{
    EXPECT_STREQ(fbcon_get_default_font(640, 480)->name, "VGA8x16");
    EXPECT_STREQ(fbcon_get_default_font(640, 350)->name, "VGA8x8");
    EXPECT_STREQ(fbcon_get_default_font(800, 600)->name, "VGA8x16");
    EXPECT_STREQ(fbcon_get_default_font(640, 399)->name, "VGA8x8");
    EXPECT_EQ(fbcon_find_font("VGA8x8"), &font_vga_8x8);
    EXPECT_EQ(fbcon_find_font("VGA8x16")->height, 16);
    EXPECT_EQ(fbcon_find_font("vga8x8"), nullptr);
}

TEST(FbconGeometry, ScrollModeFromWhatTheFrameBufferAllows)
{
    struct {
        display p;
        u16 mode;
    } cases[] = {
        {make(480, 960, 16, 16, 0), SCROLL_YWRAP},
        {make(480, 960, 16, 0, 1), SCROLL_YPAN},
        {make(480, 960, 16, 3, 1), SCROLL_YPAN},           // wrap step does not divide the font
        {make(480, 950, 16, 16, 0), SCROLL_YMOVE},         // font does not divide the virtual height
        {make(480, 495, 16, 0, 1), SCROLL_YMOVE},          // no room for one more row
        {make(480, 496, 16, 0, 1), SCROLL_YPAN},
        {make(480, 480, 16, 0, 0), SCROLL_YMOVE},
        {make(480, 480, 16, 0, 0, SCROLL_YNOMOVE), SCROLL_YNOMOVE | SCROLL_YREDRAW},
        {make(480, 960, 16, 16, 0, SCROLL_YNOPARTIAL | SCROLL_YMOVE), SCROLL_YNOPARTIAL | SCROLL_YWRAP},
        {make(480, 960, 16, 16, 0, SCROLL_YFIXED | SCROLL_YREDRAW), SCROLL_YFIXED | SCROLL_YREDRAW},
    };
    for (auto& c : cases)
        EXPECT_EQ(fbcon_choose_scrollmode(&c.p), c.mode) << c.p.var.yres_virtual << " " << c.p.ywrapstep;
}

TEST(FbconGeometry, VirtualRowsAndFontLogs)
{
    display p = make(600, 600, 16, 0, 0);
    EXPECT_EQ(fbcon_virtual_rows(&p), 37);   // 8 spare lines are not a row
    p = make(600, 4096, 16, 0, 0);
    EXPECT_EQ(fbcon_virtual_rows(&p), 255);  // remainder 0 cannot hold the partial row
    p = make(600, 1208, 16, 0, 0);           // remainder 8 == visible remainder 8
    EXPECT_EQ(fbcon_virtual_rows(&p), 75);
    p = make(600, 1204, 16, 0, 0);           // remainder 4 < 8
    EXPECT_EQ(fbcon_virtual_rows(&p), 74);

    p._fontwidth = 12;
    fbcon_font_widths(&p);
    EXPECT_EQ(p._fontwidthlog, 0);
    EXPECT_EQ(p._fontheightlog, 4);
    p._fontwidth = 4;
    p._fontheight = 64;
    fbcon_font_widths(&p);
    EXPECT_EQ(p._fontwidthlog, 2);
    EXPECT_EQ(p._fontheightlog, 6);
}

TEST(FbconGeometry, ScrollbackRows)
{
    EXPECT_EQ(fbcon_softback_rows(32768, 160), 204);
    EXPECT_EQ(fbcon_softback_rows(32768, 200), 163);   // 100 columns
    EXPECT_EQ(fbcon_softback_rows(32768, 6000), 0);    // fewer than 6 rows
    EXPECT_EQ(fbcon_softback_rows(36000, 6000), 6);
    EXPECT_EQ(fbcon_softback_rows(0, 160), 0);
}

} // namespace
