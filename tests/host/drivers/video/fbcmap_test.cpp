// Colour maps: default maps, the overlap copy, allocation and reading or
// loading through a driver's colour registers (user arrays with faults).
#include <gtest/gtest.h>
#include <vector>
#include <vemox/fb.h>

namespace fake {
extern const void* fault_begin;
extern const void* fault_end;
}
extern int fb_fake_kmalloc_fail_after;

namespace {

fb_cmap make(u32 start, std::vector<u16>& r, std::vector<u16>& g, std::vector<u16>& b, u16* t = nullptr)
{
    return fb_cmap{start, u32(r.size()), r.data(), g.data(), b.data(), t};
}

TEST(FbCmap, DefaultMapsBySize)
{
    struct { int len; u32 entries; } cases[] = {{0, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {256, 16}};
    for (auto c : cases)
        EXPECT_EQ(fb_default_cmap(c.len)->len, c.entries) << c.len;
    const fb_cmap* m = fb_default_cmap(16);
    // Colour 6 is brown (green halved), 14 yellow, 9 light blue.
    EXPECT_EQ(m->red[6], 0xaaaa);
    EXPECT_EQ(m->green[6], 0x5555);
    EXPECT_EQ(m->blue[6], 0x0000);
    EXPECT_EQ(m->red[14], 0xffff);
    EXPECT_EQ(m->green[14], 0xffff);
    EXPECT_EQ(m->blue[14], 0x5555);
    EXPECT_EQ(m->blue[9], 0xffff);
    EXPECT_EQ(fb_default_cmap(4)->green[2], 0x5555);
}

TEST(FbCmap, InvertComplementsEveryDefaultMapAndBack)
{
    fb_invert_cmaps();
    EXPECT_EQ(fb_default_cmap(16)->red[0], 0xffff);
    EXPECT_EQ(fb_default_cmap(2)->blue[1], 0x5555);
    EXPECT_EQ(fb_default_cmap(8)->green[6], 0xaaaa);
    fb_invert_cmaps();
    EXPECT_EQ(fb_default_cmap(16)->red[0], 0);
    EXPECT_EQ(fb_default_cmap(2)->blue[1], 0xaaaa);
}

TEST(FbCmap, CopyTakesOnlyTheOverlapOfTheRanges)
{
    std::vector<u16> fr(10), fg(10), fb(10);
    for (int i = 0; i < 10; i++)
        fr[i] = u16(100 + i), fg[i] = u16(200 + i), fb[i] = u16(300 + i);
    fb_cmap from = make(4, fr, fg, fb);   // entries 4..13

    std::vector<u16> tr(6, 0xdead), tg(6, 0xdead), tb(6, 0xdead);
    fb_cmap to = make(10, tr, tg, tb);    // entries 10..15
    fb_copy_cmap(&from, &to, CMAP_KERNEL_TO_KERNEL);
    EXPECT_EQ(tr, (std::vector<u16>{106, 107, 108, 109, 0xdead, 0xdead}));
    EXPECT_EQ(tb[3], 309);

    std::vector<u16> sr(3, 0xdead), sg(3, 0xdead), sb(3, 0xdead);
    fb_cmap below = make(2, sr, sg, sb);  // entries 2..4: only entry 4 is shared
    fb_copy_cmap(&from, &below, CMAP_KERNEL_TO_KERNEL);
    EXPECT_EQ(sr, (std::vector<u16>{0xdead, 0xdead, 100}));

    std::vector<u16> nr(2, 0xdead), ng(2, 0xdead), nb(2, 0xdead);
    fb_cmap apart = make(20, nr, ng, nb);
    fb_copy_cmap(&from, &apart, CMAP_KERNEL_TO_KERNEL);
    EXPECT_EQ(nr[0], 0xdead);
}

TEST(FbCmap, TransparencyCopiedOnlyWhenBothHaveIt)
{
    std::vector<u16> r(2, 1), g(2, 1), b(2, 1), t(2, 7);
    fb_cmap from = make(0, r, g, b, t.data());
    std::vector<u16> r2(2), g2(2), b2(2), t2(2, 0);
    fb_cmap to = make(0, r2, g2, b2, t2.data());
    fb_copy_cmap(&from, &to, CMAP_KERNEL_TO_USER);
    EXPECT_EQ(t2[1], 7);
    from.transp = nullptr;
    t2[1] = 0;
    fb_copy_cmap(&from, &to, CMAP_USER_TO_KERNEL);
    EXPECT_EQ(t2[1], 0);
    EXPECT_EQ(r2[1], 1);
}

TEST(FbCmap, AllocFillsFromDefaultsAndResizes)
{
    fb_cmap m{};
    ASSERT_EQ(fb_alloc_cmap(&m, 16, 0), 0);
    EXPECT_EQ(m.len, 16u);
    EXPECT_EQ(m.transp, nullptr);
    EXPECT_EQ(m.red[12], 0xffff);
    ASSERT_EQ(fb_alloc_cmap(&m, 256, 1), 0);
    EXPECT_EQ(m.len, 256u);
    ASSERT_NE(m.transp, nullptr);
    EXPECT_EQ(m.blue[15], 0xffff);   // the first 16 from the 16-entry map
    fb_fake_kmalloc_fail_after = 2;  // the blue array fails
    EXPECT_EQ(fb_alloc_cmap(&m, 4, 0), -1);
    fb_fake_kmalloc_fail_after = -1;
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(m.red, nullptr);
    ASSERT_EQ(fb_alloc_cmap(&m, 0, 0), 0);
    EXPECT_EQ(m.len, 0u);
}

// A driver with 4 colour registers.
unsigned regs[4][4];
int getreg(unsigned regno, unsigned* r, unsigned* g, unsigned* b, unsigned* t, fb_info*)
{
    if (regno >= 4)
        return 1;
    *r = regs[regno][0], *g = regs[regno][1], *b = regs[regno][2], *t = regs[regno][3];
    return 0;
}
int setreg(unsigned regno, unsigned r, unsigned g, unsigned b, unsigned t, fb_info*)
{
    if (regno >= 4)
        return 1;
    regs[regno][0] = r, regs[regno][1] = g, regs[regno][2] = b, regs[regno][3] = t;
    return 0;
}

TEST(FbCmap, SetAndGetThroughRegistersStopAtTheFirstRefused)
{
    std::vector<u16> r{1, 2, 3}, g{4, 5, 6}, b{7, 8, 9};
    fb_cmap m = make(2, r, g, b);    // registers 2, 3 and a refused 4
    EXPECT_EQ(fb_set_cmap(&m, 0, setreg, nullptr), 0);
    EXPECT_EQ(regs[2][0], 1u);
    EXPECT_EQ(regs[3][2], 8u);
    EXPECT_EQ(regs[3][3], 0u);       // no transparency array: 0

    std::vector<u16> r2(3, 0xdead), g2(3, 0xdead), b2(3, 0xdead);
    fb_cmap out = make(2, r2, g2, b2);
    EXPECT_EQ(fb_get_cmap(&out, 1, getreg, nullptr), 0);
    EXPECT_EQ(r2, (std::vector<u16>{1, 2, 0xdead}));

    out.start = u32(-1);
    EXPECT_EQ(fb_get_cmap(&out, 1, getreg, nullptr), -22);
    EXPECT_EQ(fb_set_cmap(&out, 1, setreg, nullptr), -22);
}

TEST(FbCmap, UserFaultsGiveEfault)
{
    std::vector<u16> r(2), g(2), b(2);
    fb_cmap m = make(0, r, g, b);
    fake::fault_begin = g.data() + 1;
    fake::fault_end = g.data() + 2;
    EXPECT_EQ(fb_get_cmap(&m, 0, getreg, nullptr), -14);
    EXPECT_EQ(fb_set_cmap(&m, 0, setreg, nullptr), -14);
    fake::fault_begin = fake::fault_end = nullptr;
    EXPECT_EQ(fb_set_cmap(&m, 0, setreg, nullptr), 0);
}

} // namespace
