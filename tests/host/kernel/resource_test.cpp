// I/O port regions, find_gap, /proc/ioports and DMA channels.
#include <gtest/gtest.h>
#include <cstdarg>
#include <string>

#include "../fakes/klog.h"

#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {
int global_cli_depth;  // the walk must hold the global lock
}  // namespace

unsigned long __global_save_flags() { return global_cli_depth ? 0 : 1; }
void __global_cli() { global_cli_depth = 1; }
void __global_restore_flags(unsigned long flags) { global_cli_depth = flags == 0; }

namespace {

std::string ioports()
{
    static char page[4096];
    int len = get_ioport_list(page);
    EXPECT_LT(len, 4096);
    return std::string(page, len);
}

// The table is one per program: each test releases what it reserved.
struct Reserved {
    unsigned long from, num;
};

class ResourceTest : public ::testing::Test {
protected:
    std::vector<Reserved> held;
    void reserve(unsigned long from, unsigned long num, const char* name)
    {
        request_region(from, num, name);
        held.push_back({from, num});
    }
    void SetUp() override { fake::messages.clear(); }
    void TearDown() override
    {
        for (auto& r : held)
            release_region(r.from, r.num);
        EXPECT_EQ(ioports(), "");
        EXPECT_EQ(global_cli_depth, 0);
    }
};

TEST_F(ResourceTest, OverlapsAreRefusedAndNeighboursAllowed)
{
    reserve(0x3f8, 8, "serial");
    EXPECT_EQ(check_region(0x3fc, 2), -EBUSY);
    EXPECT_EQ(check_region(0x3f0, 9), -EBUSY);
    EXPECT_EQ(check_region(0x3ff, 1), -EBUSY);
    EXPECT_EQ(check_region(0x400, 1), 0);
    EXPECT_EQ(check_region(0x3f0, 8), 0);
    EXPECT_EQ(check_region(0x300, 0), -EBUSY);           // empty
    EXPECT_EQ(check_region(0xFFFFFFF0, 0x20), -EBUSY);   // wraps
    reserve(0x3fc, 2, "inside");                         // silently not recorded
    EXPECT_EQ(ioports(), "03f8-03ff : serial\n");
}

TEST_F(ResourceTest, ListIsKeptInPortOrder)
{
    reserve(0x60, 16, "keyboard");
    reserve(0x20, 32, "pic1");
    reserve(0x40, 32, "timer");
    EXPECT_EQ(ioports(), "0020-003f : pic1\n0040-005f : timer\n0060-006f : keyboard\n");
    EXPECT_EQ(find_gap(nullptr, 0, 0), nullptr);
}

TEST_F(ResourceTest, ReleaseNeedsTheExactRange)
{
    reserve(0x170, 8, "ide1");
    release_region(0x170, 7);
    EXPECT_EQ(check_region(0x170, 1), -EBUSY);
    release_region(0x170, 8);
    EXPECT_EQ(check_region(0x170, 1), 0);
}

TEST_F(ResourceTest, FullTableWarnsAndRecordsNothing)
{
    for (unsigned long i = 0; i < 128; i++)
        reserve(0x1000 + 4 * i, 2, "r");
    EXPECT_EQ(fake::messages, "");
    request_region(0x2000, 1, "one too many");
    EXPECT_EQ(fake::messages, "warning: ioport table is full\n");
    EXPECT_EQ(check_region(0x2000, 1), 0);
}

TEST_F(ResourceTest, ProcTextStopsAtTheLimit)
{
    static const std::string long_name(200, 'n');
    for (unsigned long i = 0; i < 60; i++)
        reserve(0x1000 + 4 * i, 2, long_name.c_str());
    std::string text = ioports();
    EXPECT_GE(text.size(), 4000u);
    EXPECT_EQ(text.substr(text.size() - 18), "4K limit reached!\n");
}

TEST_F(ResourceTest, ReserveOptionTakesPairs)
{
    int ints[] = {3, 0x300, 32, 0x500};  // the odd trailing integer is ignored
    reserve_setup(nullptr, ints);
    held.push_back({0x300, 32});
    EXPECT_EQ(ioports(), "0300-031f : reserved\n");
}

TEST(Dma, ChannelsAreClaimedOnce)
{
    static char page[4096];
    fake::messages.clear();
    EXPECT_EQ(std::string(page, get_dma_list(page)), " 4: cascade\n");
    EXPECT_EQ(request_dma(3, "sound"), 0);
    EXPECT_EQ(request_dma(3, "other"), -EBUSY);
    EXPECT_EQ(request_dma(8, "x"), -EINVAL);
    EXPECT_EQ(request_dma(4, "x"), -EBUSY);
    EXPECT_EQ(std::string(page, get_dma_list(page)), " 3: sound\n 4: cascade\n");
    free_dma(3);
    free_dma(3);
    free_dma(9);
    EXPECT_EQ(fake::messages, "Trying to free free DMA3\nTrying to free DMA9\n");
}

}  // namespace
