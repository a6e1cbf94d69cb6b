// The redrawing block move: after the console moved its buffer, only the
// cells the screen shows wrongly are drawn, in runs of one attribute, at
// the rows the scroll offset maps them to.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>
#include <vemox/console_struct.h>
#include <vemox/fb.h>

namespace {

struct drawn {
    int row, col;
    std::string text;
};
std::vector<drawn> draws;

void record_putcs(vc_state*, display*, const u16* s, int count, int yy, int xx)
{
    std::string t;
    for (int i = 0; i < count; i++)
        t += char(s[i] & 0xff);
    draws.push_back({yy, xx, t});
}

struct console {
    std::vector<u16> buf;
    vc_state vc{};
    fbcon_draw_ops ops{};
    display p{};
    console(int cols, int rows)
    {
        buf.assign(size_t(cols) * rows, 0x0720);
        vc.vc_cols = u32(cols);
        vc.vc_rows = u32(rows);
        vc.vc_origin = reinterpret_cast<unsigned long>(buf.data());
        ops.putcs = record_putcs;
        p.dispsw = &ops;
        p.conp = &vc;
        p.charmask = 0xff;
        p.vrows = rows;
    }
    void set(int row, const char* text, u16 attr = 0x0700)
    {
        for (int i = 0; text[i]; i++)
            buf[size_t(row) * vc.vc_cols + i] = u16(attr | u8(text[i]));
    }
};

TEST(FbconRedrawBmove, DrawsOnlyCellsTheScreenShowsWrongly)
{
    console c(8, 4);
    // Screen showed "ABCCCDEF"; the console moved columns 1..6 one to the right.
    c.set(2, "AABCCCDE");
    draws.clear();
    fbcon_redraw_bmove(&c.p, 2, 1, 2, 2, 1, 6);
    // Destination 2..7: the screen shows C,C,C,D,E,F there and needs B,C,C,C,D,E.
    // Cells 3 and 4 (C) equal the buffer one further on: they are already right.
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].col, 2);
    EXPECT_EQ(draws[0].text, "B");
    EXPECT_EQ(draws[1].col, 5);
    EXPECT_EQ(draws[1].text, "CDE");
    EXPECT_EQ(draws[1].row, 2);
}

TEST(FbconRedrawBmove, RunsSplitAtAttributesAndRowsFollowTheScroll)
{
    console c(6, 4);
    c.set(1, "abcdef");
    c.set(1, "xy", 0x1f00);
    c.p.yscroll = 3;   // row 1 is physical row 0 (4 rows)
    draws.clear();
    fbcon_redraw_bmove(&c.p, 1, 0, 1, 0, 1, 6);   // nothing moved: nothing to skip (shift 0 compares itself)
    // With shift 0 every cell equals itself: the screen is already right.
    EXPECT_TRUE(draws.empty());
    fbcon_redraw_bmove(&c.p, 1, 1, 1, 0, 1, 5);   // moved left by one
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].text, "xy");
    EXPECT_EQ(draws[0].row, 0);
    EXPECT_EQ(draws[1].text, "cde");
}

} // namespace
