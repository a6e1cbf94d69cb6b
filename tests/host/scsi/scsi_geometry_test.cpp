// The firmware geometry guess: heads and sectors from the end of the last
// partition, cylinder 1023 of a larger disk recomputed, and the fixed
// mappings without a usable table.
#include <gtest/gtest.h>
#include <vemox/scsi.h>
#include <array>
#include <cstring>

namespace {

struct entry {
    unsigned start_cyl, end_cyl, end_head, end_sector, first, count;
    u8 system = 0x83;
};

void put(u8* block, int slot, const entry& e)
{
    u8* p = block + 446 + 16 * slot;
    p[2] = u8(1 | (e.start_cyl >> 2 & 0xc0));
    p[3] = u8(e.start_cyl);
    p[4] = e.system;
    p[5] = u8(e.end_head);
    p[6] = u8(e.end_sector | (e.end_cyl >> 2 & 0xc0));
    p[7] = u8(e.end_cyl);
    for (int i = 0; i < 4; i++) {
        p[8 + i] = u8(e.first >> 8 * i);
        p[12 + i] = u8(e.count >> 8 * i);
    }
}

struct Table : ::testing::Test {
    u8 block[1024] = {};
    void SetUp() override
    {
        block[510] = 0x55;
        block[511] = 0xaa;
    }
    std::array<int, 3> guess(unsigned long capacity)
    {
        std::array<int, 3> g{};
        EXPECT_EQ(scsi_geometry_from(block, capacity, g.data()), 0);
        return g;
    }
};

TEST(Setsize, TheThreeCapacitiesWithoutATable)
{
    const struct {
        unsigned long capacity;
        std::array<int, 3> geometry;  // heads, sectors, cylinders
    } rows[] = {
        {4194304, {67, 62, 1009}},
        {20000000, {64, 32, 9765}},
        {200000000, {255, 63, 12449}},
    };
    u8 empty[1024] = {};
    for (const auto& r : rows) {
        std::array<int, 3> g{};
        EXPECT_EQ(scsi_geometry_from(empty, r.capacity, g.data()), 0);
        EXPECT_EQ(g, r.geometry) << r.capacity;
    }
    unsigned c, h, s;
    EXPECT_EQ(scsi_setsize(4194304, &c, &h, &s), 0);
    EXPECT_EQ(c, 1009u);
}

TEST_F(Table, HeadsAndSectorsFromTheEndOfTheLastPartition)
{
    // The earlier partition says 64/32, the one starting latest 16/63.
    put(block, 0, {0, 9, 63, 32, 32, 10 * 64 * 32 - 32});
    put(block, 1, {10, 99, 15, 63, 10 * 16 * 63, 90 * 16 * 63});
    EXPECT_EQ(guess(200000), (std::array<int, 3>{16, 63, 200000 / (16 * 63)}));
}

TEST_F(Table, Cylinder1023OfALargerDiskIsRecomputed)
{
    unsigned end = 2000u * 255 * 63;
    put(block, 0, {0, 1023, 254, 63, 63, end - 63});
    unsigned c = 0, h = 0, s = 0;
    EXPECT_EQ(scsi_partsize(block, end, &c, &h, &s), 0);
    EXPECT_EQ(h, 255u);
    EXPECT_EQ(s, 63u);
    EXPECT_EQ(c, 2000u);
}

TEST_F(Table, UnusableTablesFallBackToTheFixedMapping)
{
    unsigned c, h, s;
    // End fields that do not match the partition's end, below cylinder 1023.
    put(block, 0, {0, 99, 15, 63, 63, 12345});
    EXPECT_EQ(scsi_partsize(block, 20000000, &c, &h, &s), -1);
    EXPECT_EQ(guess(20000000), (std::array<int, 3>{64, 32, 9765}));
    // End sector 0.
    put(block, 0, {0, 99, 15, 0, 63, 100 * 16 * 63 - 63});
    EXPECT_EQ(scsi_partsize(block, 20000000, &c, &h, &s), -1);
    // No entry with a system id; no mark.
    memset(block + 446, 0, 64);
    EXPECT_EQ(scsi_partsize(block, 20000000, &c, &h, &s), -1);
    put(block, 0, {0, 99, 15, 63, 63, 100 * 16 * 63 - 63});
    EXPECT_EQ(scsi_partsize(block, 20000000, &c, &h, &s), 0);
    block[510] = 0;
    EXPECT_EQ(scsi_partsize(block, 20000000, &c, &h, &s), -1);
}

}  // namespace
