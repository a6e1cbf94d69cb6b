// Packed-pixel drawing on a memory frame buffer with guard bytes around it:
// glyph colours, the cursor inversion, glyph row widths, clears, moves and
// margins, and that no operation writes outside what it was asked to draw.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <vemox/console_struct.h>
#include <vemox/fb.h>

namespace {

constexpr size_t GUARD = 64;
constexpr u8 GUARD_BYTE = 0xa5;

// A frame buffer of xres x yres pixels with B bytes per pixel, a font of
// the given size whose glyph c has row r = c ^ (r * 0x11) (both bytes for
// wide fonts), a 16-entry colour table and a console record.
struct screen {
    int bpp;
    std::vector<u8> mem;
    std::vector<u8> font;
    u32 table[16];
    u16 table16[16];
    display p{};
    vc_state vc{};
    fbcon_draw_ops* ops;

    screen(int bits, int xres, int yres, int fw, int fh) : bpp(bits / 8)
    {
        ops = bits == 8 ? &fbcon_cfb8 : bits == 16 ? &fbcon_cfb16 : bits == 24 ? &fbcon_cfb24 : &fbcon_cfb32;
        mem.assign(GUARD * 2 + size_t(xres) * yres * bpp, GUARD_BYTE);
        int rowbytes = fw <= 8 ? 1 : 2;
        font.resize(256 * fh * rowbytes);
        for (int c = 0; c < 256; c++)
            for (int r = 0; r < fh * rowbytes; r++)
                font[(c * fh) * rowbytes + r] = u8(c ^ (r * 0x11));
        for (int i = 0; i < 16; i++) {
            table[i] = 0x00100000u * u32(i) + 0x0101u * u32(i) + 0x20000;  // distinct bytes
            table16[i] = u16(0x1111 * i + 0x0800);
        }
        p.var.xres = p.var.xres_virtual = u32(xres);
        p.var.yres = p.var.yres_virtual = u32(yres);
        p.screen_base = reinterpret_cast<char*>(mem.data() + GUARD);
        p.fontdata = font.data();
        p._fontwidth = u16(fw);
        p._fontheight = u16(fh);
        p._fontwidthlog = fw == 4 ? 2 : fw == 8 ? 3 : fw == 16 ? 4 : 0;
        p.charmask = 0xff;
        p.fgshift = 8;
        p.bgshift = 12;
        p.dispsw_data = bits == 16 ? static_cast<void*>(table16) : static_cast<void*>(table);
        ops->setup(&p);
        vc.vc_cols = u32(xres / fw);
        vc.vc_rows = u32(yres / fh);
        vc.vc_video_erase_char = 0x1020;   // background colour 1
    }
    u8* px(int x, int y) { return mem.data() + GUARD + size_t(y) * p.next_line + size_t(x) * bpp; }
    u32 value(int x, int y)
    {
        u32 v = 0;
        for (int k = 0; k < bpp; k++)
            v |= u32(px(x, y)[k]) << (8 * k);
        return v;
    }
    u32 colour(int i) const
    {
        u32 v = bpp == 1 ? u32(i) : bpp == 2 ? table16[i] : table[i];
        return bpp == 4 ? v : v & ((1u << (8 * bpp)) - 1);
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < GUARD; i++)
            if (mem[i] != GUARD_BYTE || mem[mem.size() - 1 - i] != GUARD_BYTE)
                return false;
        return true;
    }
    // Pixels outside [x0,x1) x [y0,y1) still hold the guard pattern.
    bool untouched_outside(int x0, int y0, int x1, int y1)
    {
        for (u32 y = 0; y < p.var.yres; y++)
            for (u32 x = 0; x < p.var.xres; x++) {
                bool inside = int(x) >= x0 && int(x) < x1 && int(y) >= y0 && int(y) < y1;
                if (inside)
                    continue;
                for (int k = 0; k < bpp; k++)
                    if (px(int(x), int(y))[k] != GUARD_BYTE)
                        return false;
            }
        return true;
    }
    bool glyph_bit(int c, int x, int y) const
    {
        int fw = p._fontwidth, fh = p._fontheight;
        if (fw <= 8)
            return (font[c * fh + y] >> (7 - x)) & 1;
        u32 row = (u32(font[c * fh * 2 + 2 * y]) << 8) | font[c * fh * 2 + 2 * y + 1];
        return (row >> (15 - x)) & 1;
    }
};

TEST(Cfb, Attribute1FAt8BitsDrawsColour15On1AndRevcTwiceRestores)
{
    screen s(8, 64, 32, 8, 16);
    s.ops->putc(&s.vc, &s.p, 0x1f00 | 'A', 1, 2);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(*s.px(16 + x, 16 + y), s.glyph_bit('A', x, y) ? 15 : 1) << x << "," << y;
    std::vector<u8> before = s.mem;
    s.ops->revc(&s.p, 2, 1);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(*s.px(16 + x, 16 + y), s.glyph_bit('A', x, y) ? 0 : 14);
    s.ops->revc(&s.p, 2, 1);
    EXPECT_EQ(s.mem, before);
    EXPECT_TRUE(s.untouched_outside(16, 16, 24, 32));
}

// Every depth and glyph width: putc, putcs and revc write exactly their
// cells with the right colours, even at the screen's last cell.
TEST(Cfb, GlyphsAtEveryDepthAndWidthStayInTheirCells)
{
    for (int bits : {8, 16, 24, 32})
        for (int fw : {4, 8, 12, 16}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, width " << fw);
            int cols = 5, rows = 3, fh = 8;
            screen s(bits, cols * fw, rows * fh, fw, fh);
            s.p._fontwidthlog = 0;   // also the multiply path for 4, 8, 16
            u16 cell = u16(0x4200 | 0x5a);   // fg 2 on bg 4
            s.ops->putc(&s.vc, &s.p, cell, rows - 1, cols - 1);
            int x0 = (cols - 1) * fw, y0 = (rows - 1) * fh;
            EXPECT_TRUE(s.guards_intact());
            EXPECT_TRUE(s.untouched_outside(x0, y0, x0 + fw, y0 + fh));
            for (int y = 0; y < fh; y++)
                for (int x = 0; x < fw; x++)
                    ASSERT_EQ(s.value(x0 + x, y0 + y), s.colour(s.glyph_bit(0x5a, x, y) ? 2 : 4)) << x << "," << y;

            // A run takes its colours from its first cell.
            u16 run[3] = {u16(0x7100 | 1), u16(0x0f00 | 2), u16(0x0f00 | 3)};
            s.ops->putcs(&s.vc, &s.p, run, 3, 0, 1);
            for (int i = 0; i < 3; i++)
                for (int x = 0; x < fw; x++)
                    ASSERT_EQ(s.value((1 + i) * fw + x, 3), s.colour(s.glyph_bit(i + 1, x, 3) ? 1 : 7));
            EXPECT_TRUE(s.untouched_outside(fw, 0, 4 * fw, fh) == false);  // row 2's glyph is there too
            EXPECT_EQ(s.value(0, 0) & 0xff, GUARD_BYTE);
            EXPECT_EQ(*s.px(4 * fw, 0), GUARD_BYTE);

            std::vector<u8> before = s.mem;
            s.ops->revc(&s.p, cols - 1, rows - 1);
            EXPECT_TRUE(s.guards_intact());
            s.ops->revc(&s.p, cols - 1, rows - 1);
            EXPECT_EQ(s.mem, before);
        }
}

TEST(Cfb, Rows24BitCoverThreeBytesPerPixel)
{
    for (int fw : {12, 16}) {
        screen s(24, 64, 16, fw, 16);
        s.ops->putc(&s.vc, &s.p, 0x0100 | 0xff, 0, 0);   // glyph 0xff row 0: all set in both bytes
        for (int b = 0; b < fw * 3; b++)
            EXPECT_NE(s.px(0, 0)[b], GUARD_BYTE) << fw << " byte " << b;
        EXPECT_EQ(s.px(0, 0)[fw * 3], GUARD_BYTE) << fw;
    }
}

TEST(Cfb, ClearFillsTheEraseBackgroundWholeRowsOrRectangle)
{
    for (int bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        screen s(bits, 80, 48, 8, 16);
        s.ops->clear(&s.vc, &s.p, 1, 0, 2, 10);    // full width: one run
        EXPECT_TRUE(s.untouched_outside(0, 16, 80, 48));
        EXPECT_EQ(s.value(79, 47), s.colour(1));
        s.ops->clear(nullptr, &s.p, 0, 3, 1, 2);   // no console: colour 0
        EXPECT_TRUE(s.untouched_outside(0, 16, 80, 48) == false);
        EXPECT_EQ(s.value(24, 0), s.colour(0));
        EXPECT_EQ(s.value(39, 15), s.colour(0));
        EXPECT_EQ(*s.px(40, 0), GUARD_BYTE);
        EXPECT_EQ(*s.px(23, 15), GUARD_BYTE);
        EXPECT_TRUE(s.guards_intact());
    }
}

TEST(Cfb, FullWidthClearAt8BitsIsOneRun)
{
    screen s(8, 640, 400, 8, 16);
    s.ops->clear(&s.vc, &s.p, 0, 0, 25, 80);
    size_t n = 0;
    for (size_t i = GUARD; i < s.mem.size() - GUARD; i++)
        n += s.mem[i] == 1;
    EXPECT_EQ(n, 25u * 16 * 640);
    EXPECT_TRUE(s.guards_intact());
}

TEST(Cfb, BmoveCopiesCellsInEitherDirection)
{
    for (int bits : {8, 24}) {
        screen s(bits, 64, 48, 8, 16);
        for (int c = 0; c < 8; c++)
            s.ops->putc(&s.vc, &s.p, 0x0700 | (c + 'a'), 0, c);
        std::vector<u8> row0(s.px(0, 0), s.px(0, 16));
        // Within a row, overlapping to the right: bottom-up copies keep the source.
        s.ops->bmove(&s.p, 0, 0, 0, 2, 1, 5);
        for (int c = 0; c < 5; c++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(s.value((c + 2) * 8 + x, 5), s.colour(s.glyph_bit(c + 'a', x, 5) ? 7 : 0));
        // Whole rows at once.
        s.ops->bmove(&s.p, 0, 0, 1, 0, 1, 8);
        EXPECT_EQ(std::memcmp(s.px(0, 16), s.px(0, 0), size_t(s.p.next_line) * 16), 0);
        EXPECT_TRUE(s.untouched_outside(0, 0, 64, 32));
        // Upwards, columns 1..3.
        s.ops->bmove(&s.p, 1, 1, 0, 4, 1, 3);
        EXPECT_EQ(s.value(4 * 8 + 3, 2), s.value(1 * 8 + 3, 18));
        EXPECT_TRUE(s.guards_intact());
    }
}

TEST(Cfb, MarginsAt800x600WithAnEightLineFont)
{
    screen s(8, 800, 600, 8, 16);
    s.vc.vc_cols = 98;
    s.vc.vc_rows = 37;
    s.ops->clear_margins(&s.vc, &s.p, 0);
    // 16 pixels on the right over the whole height, 8 lines below the text.
    for (int y = 0; y < 600; y += 37)
        EXPECT_EQ(*s.px(784, y), 1);
    EXPECT_EQ(*s.px(799, 599), 1);
    EXPECT_EQ(*s.px(783, 591), GUARD_BYTE);
    EXPECT_EQ(*s.px(0, 592), 1);
    EXPECT_EQ(*s.px(783, 599), 1);
    std::vector<u8> all = s.mem;
    screen t(8, 800, 600, 8, 16);
    t.vc.vc_cols = 98;
    t.vc.vc_rows = 37;
    t.ops->clear_margins(&t.vc, &t.p, 1);   // bottom only
    EXPECT_EQ(*t.px(784, 10), GUARD_BYTE);
    EXPECT_EQ(*t.px(100, 595), 1);
}

// Margins that are not a whole number of pixel groups, at every depth:
// nothing past the strips, nothing past the memory on the last line.
TEST(Cfb, OddMarginsStayInsideTheStrips)
{
    for (int bits : {8, 16, 24, 32})
        for (int extra : {1, 2, 3, 5, 7}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << extra << " extra");
            screen s(bits, 4 * 8 + extra, 2 * 16 + 3, 8, 16);
            s.ops->clear_margins(&s.vc, &s.p, 0);
            EXPECT_TRUE(s.guards_intact());
            EXPECT_TRUE(s.untouched_outside(0, 0, 32, 32) == false);
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    ASSERT_EQ(*s.px(x, y), GUARD_BYTE);
            EXPECT_EQ(s.value(32 + extra - 1, 34), s.colour(1));
            EXPECT_EQ(s.value(0, 34), s.colour(1));
        }
}

TEST(Cfb, SetupTakesTheLineLengthOrTheVirtualWidth)
{
    screen s(24, 64, 16, 8, 16);
    EXPECT_EQ(s.p.next_line, 64u * 3);
    s.p.line_length = 256;
    s.p.next_plane = 9;
    fbcon_cfb24.setup(&s.p);
    EXPECT_EQ(s.p.next_line, 256u);
    EXPECT_EQ(s.p.next_plane, 0u);
    EXPECT_EQ(fbcon_cfb8.fontwidthmask, 0x8888u);
    EXPECT_EQ(fbcon_cfb32.cursor, nullptr);
}

} // namespace
