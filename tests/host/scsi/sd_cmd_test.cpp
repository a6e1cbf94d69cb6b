// The SCSI disk's numbers: names past "sdz", scaling to large sectors,
// READ/WRITE command bytes, and how much a medium error leaves good.
#include <gtest/gtest.h>
#include <string.h>
#include "../../../drivers/scsi/sd.h"

TEST(SdNames, DisksPastTwentyFiveTakeTwoLetters)
{
    char b[8];
    EXPECT_STREQ(sd_devname(0, b), "sda");
    EXPECT_STREQ(sd_devname(25, b), "sdz");
    EXPECT_STREQ(sd_devname(26, b), "sdaa");
    EXPECT_STREQ(sd_devname(27, b), "sdab");
    EXPECT_STREQ(sd_devname(127, b), "sddx");
}

TEST(SdNumbers, MajorsAndMinorsMapToDiskAndPartition)
{
    EXPECT_EQ(sd_disk_index(MKDEV(65, 16)), 17);
    EXPECT_EQ(sd_part_index(MKDEV(65, 16)), 272);
    EXPECT_EQ(sd_disk_index(MKDEV(71, 255)), 127);
    EXPECT_EQ(sd_disk_index(MKDEV(8, 0x13)), 1);
    EXPECT_EQ(sd_group_major(0), 8);
    EXPECT_EQ(sd_group_major(7), 71);
}

TEST(SdScale, LargeSectorsNeedWholeSectors)
{
    struct Case { unsigned ss; unsigned long block; unsigned count; bool ok; unsigned long b; unsigned n; };
    const Case cases[] = {
        {512, 7, 3, true, 7, 3},      {256, 5, 2, true, 10, 4},
        {1024, 4, 2, true, 2, 1},     {1024, 3, 2, false, 0, 0},   {1024, 4, 3, false, 0, 0},
        {2048, 8, 4, true, 2, 1},     {2048, 6, 4, false, 0, 0},
        {4096, 16, 8, true, 2, 1},    {4096, 12, 8, false, 0, 0},  {4096, 16, 4, false, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned long b = c.block;
        unsigned n = c.count;
        EXPECT_EQ(sd_scale(c.ss, b, n), c.ok) << c.ss << " " << c.block;
        if (c.ok) {
            EXPECT_EQ(b, c.b) << c.ss;
            EXPECT_EQ(n, c.n) << c.ss;
        }
    }
}

TEST(SdCommand, SixByteWhileNumbersFitTenByteOtherwise)
{
    u8 cmd[10];
    unsigned n = 8;
    EXPECT_EQ(sd_build_rw(cmd, false, 2, 0x1a2b3c, n, false), 6);
    const u8 r6[6] = {0x08, 0x40 | 0x1a, 0x2b, 0x3c, 8, 0};
    EXPECT_EQ(0, memcmp(cmd, r6, 6));

    n = 300;  // more than a 6-byte command carries
    EXPECT_EQ(sd_build_rw(cmd, true, 0, 5, n, false), 10);
    const u8 w10[10] = {0x2a, 0, 0, 0, 0, 5, 0, 0x01, 0x2c, 0};
    EXPECT_EQ(0, memcmp(cmd, w10, 10));
    EXPECT_EQ(n, 300u);

    n = 1;
    EXPECT_EQ(sd_build_rw(cmd, false, 0, 0x200000, n, false), 10);  // block past 21 bits
    EXPECT_EQ(cmd[0], 0x28);
    EXPECT_EQ(cmd[3], 0x20);

    n = 1;
    EXPECT_EQ(sd_build_rw(cmd, false, 0, 1, n, true), 10);  // the disk takes 10-byte commands

    n = 0x12345;
    sd_build_rw(cmd, false, 0, 0, n, true);
    EXPECT_EQ(n, 0xffffu);
}

TEST(SdCommand, FourKilobyteDiskReadsEightSectorsAtSixteenAsBlockTwoCountOne)
{
    unsigned long b = 16;
    unsigned n = 8;
    ASSERT_TRUE(sd_scale(4096, b, n));
    u8 cmd[10];
    EXPECT_EQ(sd_build_rw(cmd, false, 0, b, n, true), 10);
    EXPECT_EQ(cmd[5], 2);
    EXPECT_EQ(cmd[8], 1);
}

// A medium error at a disk sector: the 512-byte sectors before its run are
// good, the run itself fails.
TEST(SdPartial, GoodSectorsPerSectorSize)
{
    struct Case {
        unsigned ss; unsigned long failing; long start; unsigned long req; unsigned n;
        unsigned first; unsigned good; unsigned run;
    };
    const Case cases[] = {
        {512, 10, 0, 4, 16, 2, 6, 2},
        {256, 21, 0, 0, 16, 0, 10, 1},
        {1024, 5, 0, 0, 16, 0, 10, 2},       // run at least 2
        {2048, 1003, 0, 0, 4096, 0, 4012, 4},  // the rule: 1003 × 4
        {4096, 3, 0, 0, 64, 0, 24, 8},       // scaled by 8: the good sectors stay good
        {4096, 3, 0, 0, 64, 2, 24, 8},       // a 1 KB buffer still runs 8
        {512, 110, 100, 0, 16, 2, 10, 2},    // partition start taken off
        {512, 50, 100, 0, 16, 2, 0, 2},      // before the partition: nothing good
        {512, 40, 0, 4, 16, 2, 0, 2},        // past the transfer: nothing good
    };
    for (const Case& c : cases) {
        unsigned run = 0;
        EXPECT_EQ(sd_good_sectors(c.ss, c.failing, c.start, c.req, c.n, c.first, &run), c.good)
            << c.ss << " " << c.failing;
        EXPECT_EQ(run, c.run) << c.ss << " " << c.failing;
    }
}
