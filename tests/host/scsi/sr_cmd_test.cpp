// The SCSI CD-ROM's numbers: block lengths from READ CAPACITY, the MMC
// capabilities page, vendor multisession methods and answers, padding of
// reads to whole 2048-byte sectors, and what a failed read leaves good.
#include <gtest/gtest.h>
#include <string.h>
#include "../../../drivers/scsi/sr.h"

namespace {

void capacity_answer(u8* a, u32 last, u32 len)
{
    const u8 v[8] = {u8(last >> 24), u8(last >> 16), u8(last >> 8), u8(last),
                     u8(len >> 24),  u8(len >> 16),  u8(len >> 8),  u8(len)};
    memcpy(a, v, 8);
}

}  // namespace

TEST(SrCapacity, RawLengthsReadAsCookedAndUnknownLengthsGiveNoSize)
{
    struct Case { u32 len; unsigned cap, ss; };
    const Case cases[] = {
        {2048, 4000, 2048}, {2352, 4000, 2048}, {2340, 4000, 2048}, {0, 4000, 2048},
        {512, 1000, 512},   {1024, 0, 1024},    {4096, 0, 4096},
    };
    for (const Case& c : cases) {
        u8 a[8];
        capacity_answer(a, 999, c.len);
        unsigned cap = 7, ss = 7;
        sr_capacity_from(a, cap, ss);
        EXPECT_EQ(cap, c.cap) << c.len;
        EXPECT_EQ(ss, c.ss) << c.len;
    }
}

TEST(SrCapabilities, PageBitsBecomeSpeedsWriteabilityAndDisabledAbilities)
{
    u8 page[32] = {};
    page[2] = 0x08 | 0x02;           // reads DVD, CD-RW
    page[3] = 0x20 | 0x10 | 0x02 | 0x01;  // writes DVD-RAM, DVD-R, CD-RW, CD-R
    page[6] = (1 << 5) | 0x08;       // tray that ejects
    page[8] = 708 >> 8;              // current speed 4x
    page[9] = 708 & 0xff;
    page[14] = 0x1b;                 // 7040 KB/s: 40x
    page[15] = 0x80;
    sr_caps c = sr_parse_caps(page);
    EXPECT_EQ(c.speed, 4);
    EXPECT_EQ(c.max_speed, 40);
    EXPECT_EQ(c.mask, 0);
    EXPECT_TRUE(c.writeable);
    EXPECT_FALSE(c.changer);
    EXPECT_STREQ(sr_loadmech[c.mechanism], "tray");

    // An all-zero page (what a zeroed area reads after a short answer):
    // a caddy that can do nothing beyond reading CDs, and no writing.
    memset(page, 0, sizeof(page));
    c = sr_parse_caps(page);
    EXPECT_EQ(c.mask, CDC_CLOSE_TRAY | CDC_DVD | CDC_DVD_RAM | CDC_DVD_R | CDC_CD_RW | CDC_CD_R |
                          CDC_OPEN_TRAY);
    EXPECT_FALSE(c.writeable);
    EXPECT_EQ(c.speed, 0);

    page[6] = 4 << 5;
    EXPECT_TRUE(sr_parse_caps(page).changer);
    page[6] = 5 << 5;
    EXPECT_TRUE(sr_parse_caps(page).changer);
    EXPECT_STREQ(sr_loadmech[5], "cartridge changer");
}

TEST(SrVendor, MultisessionMethodFollowsTypeAndInquiryNames)
{
    struct Case { u8 type; const char* vendor; const char* model; unsigned kind; bool no_multi; };
    const Case cases[] = {
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:25 ", VENDOR_NEC, true},
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:36X", VENDOR_NEC, true},
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:83 ", VENDOR_NEC, true},
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:84 ", VENDOR_NEC, true},
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:84X", VENDOR_NEC, false},
        {TYPE_ROM, "NEC     ", "CD-ROM DRIVE:500", VENDOR_NEC, false},
        {TYPE_ROM, "TOSHIBA ", "CD-ROM XM-3401TA", VENDOR_TOSHIBA, false},
        {TYPE_WORM, "TOSHIBA ", "CD-R            ", VENDOR_WRITER, false},
        {TYPE_ROM, "VEMOX   ", "SOFT CDROM      ", VENDOR_SCSI3, false},
    };
    for (const Case& c : cases) {
        int mask = 0;
        EXPECT_EQ(sr_vendor_kind(c.type, c.vendor, c.model, mask), c.kind) << c.model;
        EXPECT_EQ((mask & CDC_MULTI_SESSION) != 0, c.no_multi) << c.model;
    }
}

TEST(SrMultisession, ToshibaAnswerInBcdLessTheLeadIn)
{
    const u8 answer[4] = {0, 0x02, 0x30, 0x10};
    EXPECT_EQ(sr_toshiba_session(answer), 11110u);
    const u8 none[4] = {};
    EXPECT_EQ(sr_toshiba_session(none), 0u);
    const u8 nec[3] = {0x12, 0x59, 0x74};
    EXPECT_EQ(sr_bcd_msf(nec), (12u * 60 + 59) * 75 + 74);
}

TEST(SrSpeed, FactorTimes177OrAsFastAsPossible)
{
    EXPECT_EQ(sr_speed_kbs(4), 708u);
    EXPECT_EQ(sr_speed_kbs(1), 177u);
    EXPECT_EQ(sr_speed_kbs(0), 0xffffu);
}

TEST(SrCommand, BlockAndCountPerSectorSize)
{
    struct Case { unsigned ss; unsigned long s; unsigned n; unsigned long block; unsigned count; unsigned n_after; };
    const Case cases[] = {
        {2048, 2, 2, 0, 1, 2},      // second half of disc sector 0
        {2048, 8, 8, 2, 2, 8},
        {2048, 0, 6, 0, 2, 6},      // rounded up to whole sectors
        {512, 6, 2, 4, 4, 2},       // a 512-byte drive still reads whole 2 KB
        {512, 8, 8, 8, 8, 8},
        {2048, 0, 0x40000, 0, 0xffff, 0xffff * 4},  // the count is 16 bits
    };
    for (const Case& c : cases) {
        unsigned n = c.n;
        unsigned long block = 0;
        unsigned count = 0;
        sr_block_count(c.ss, c.s, n, block, count);
        EXPECT_EQ(block, c.block) << c.ss << " " << c.s;
        EXPECT_EQ(count, c.count) << c.ss << " " << c.s;
        EXPECT_EQ(n, c.n_after) << c.ss << " " << c.s;
    }
}

TEST(SrPadding, ScatterGatherPadsBothEndsToWholeSectors)
{
    // 1 KB at sector 2: a 1 KB front pad, one READ of one disc sector.
    const unsigned one[] = {2};
    sr_sg_plan p = sr_plan_sg(2, one, 1, 16, true, 2048);
    EXPECT_EQ(p.front, 2u);
    EXPECT_EQ(p.tail, 0u);
    EXPECT_EQ(p.buffers, 1);
    EXPECT_EQ(p.elements, 2);
    EXPECT_EQ(p.n, 4u);

    // 6 sectors at 0: a 1 KB tail pad, two disc sectors.
    const unsigned three[] = {2, 2, 2};
    p = sr_plan_sg(0, three, 3, 16, true, 2048);
    EXPECT_EQ(p.front, 0u);
    EXPECT_EQ(p.tail, 2u);
    EXPECT_EQ(p.elements, 4);
    EXPECT_EQ(p.n, 8u);

    // No room left for the tail pad: the last buffer waits for the next
    // command.
    p = sr_plan_sg(0, three, 3, 3, true, 2048);
    EXPECT_EQ(p.buffers, 2);
    EXPECT_EQ(p.tail, 0u);
    EXPECT_EQ(p.elements, 2);
    EXPECT_EQ(p.n, 4u);

    // 512-byte pieces at an odd sector.
    const unsigned halves[] = {1, 1, 1, 1, 1};
    p = sr_plan_sg(3, halves, 5, 16, true, 2048);
    EXPECT_EQ(p.front, 3u);
    EXPECT_EQ(p.buffers, 5);
    EXPECT_EQ(p.tail, 0u);
    EXPECT_EQ(p.n, 8u);

    // A limit that leaves room for the front pad only: no list.
    p = sr_plan_sg(2, one, 1, 1, true, 2048);
    EXPECT_EQ(p.buffers, 0);
}

TEST(SrPadding, ShortLimitWithoutTenByteCommands)
{
    static unsigned big[64];
    for (unsigned& b : big)
        b = 256;  // 128 KB buffers
    sr_sg_plan p = sr_plan_sg(0, big, 64, 64, false, 2048);
    EXPECT_LE(p.n, 0xff0u);
    EXPECT_EQ(p.buffers, 15);
    p = sr_plan_sg(0, big, 64, 64, true, 2048);
    EXPECT_EQ(p.buffers, 64);
    // A 512-byte drive's count is its sectors: it stays within 16 bits.
    p = sr_plan_sg(0, big, 64, 64, true, 512);
    EXPECT_LE(p.n, 0xffffu);
}

TEST(SrPadding, SingleTransferTakesADriveSectorThroughAnArea)
{
    struct Case { unsigned long s; unsigned first; unsigned n; bool padded; };
    const Case cases[] = {
        {2, 2, 2, true},   // second kilobyte of a disc sector
        {0, 2, 2, true},   // first kilobyte
        {1, 8, 3, true},   // up to the end of the disc sector
        {0, 8, 8, false},  // straight into the buffer
        {0, 6, 4, false},  // whole sectors only; the rest comes next
    };
    for (const Case& c : cases) {
        sr_plain_plan p = sr_plan_plain(c.s, c.first);
        EXPECT_EQ(p.n, c.n) << c.s << " " << c.first;
        EXPECT_EQ(p.padded, c.padded) << c.s << " " << c.first;
    }
}

TEST(SrPartial, MediumErrorNearTheEndTrimsTheReadableSize)
{
    // A disc of 1000 drive sectors: 4000 512-byte sectors, 2000 KB.
    const unsigned capacity = 4000;
    auto sense_at = [](u32 drive_sector, u8* sense) {
        memset(sense, 0, 16);
        sense[0] = 0xf0;
        sense[2] = MEDIUM_ERROR;
        sense[3] = u8(drive_sector >> 24);
        sense[4] = u8(drive_sector >> 16);
        sense[5] = u8(drive_sector >> 8);
        sense[6] = u8(drive_sector);
    };
    u8 sense[16];
    unsigned run = 0;

    sense_at(975, sense);  // 100 512-byte sectors before the end
    int size = 2000;
    unsigned good = sr_good_sectors(sense, 2048, 3600, 400, 4, capacity, size, run);
    EXPECT_EQ(good, 300u);
    EXPECT_EQ(run, 4u);
    EXPECT_EQ(size, 1950);

    sense_at(925, sense);  // 300 before: not the end of the disc
    size = 2000;
    good = sr_good_sectors(sense, 2048, 3600, 400, 4, capacity, size, run);
    EXPECT_EQ(good, 100u);
    EXPECT_EQ(size, 2000);

    // Before the request, or past what it read: nothing good.
    sense_at(800, sense);
    EXPECT_EQ(sr_good_sectors(sense, 2048, 3600, 400, 4, capacity, size, run), 0u);
    sense_at(1000, sense);
    EXPECT_EQ(sr_good_sectors(sense, 2048, 3600, 8, 4, capacity, size, run), 0u);

    // Large buffers round the failing sector down to a whole buffer.
    sense_at(903, sense);  // 3612
    size = 2000;
    EXPECT_EQ(sr_good_sectors(sense, 2048, 3600, 64, 8, capacity, size, run), 8u);
    EXPECT_EQ(run, 8u);

    // A 512-byte drive names 512-byte sectors.
    sense_at(3610, sense);
    EXPECT_EQ(sr_good_sectors(sense, 512, 3600, 64, 2, capacity, size, run), 8u);
}

TEST(SrIoctl, SenseKeysMapToRetriesAndErrors)
{
    struct Case { u8 key, asc, ascq; sr_ioctl_action act; int error; };
    const Case cases[] = {
        {UNIT_ATTENTION, 0x28, 0, SR_RETRY_CHANGED, 0},
        {NOT_READY, 0x04, 0x01, SR_RETRY_BECOMING_READY, 0},
        {NOT_READY, 0x3a, 0, SR_FAIL, -123},
        {ILLEGAL_REQUEST, 0x20, 0, SR_FAIL, -95},
        {ILLEGAL_REQUEST, 0x24, 0, SR_FAIL, -22},
        {MEDIUM_ERROR, 0x11, 0, SR_FAIL, -5},
        {HARDWARE_ERROR, 0x44, 0, SR_FAIL, -5},
    };
    for (const Case& c : cases) {
        u8 sense[16] = {0x70};
        sense[2] = c.key;
        sense[12] = c.asc;
        sense[13] = c.ascq;
        int error = 0;
        EXPECT_EQ(sr_ioctl_error(sense, error), c.act) << int(c.key) << " " << int(c.asc);
        if (c.act == SR_FAIL) {
            EXPECT_EQ(error, c.error) << int(c.key) << " " << int(c.asc);
        }
    }
}
