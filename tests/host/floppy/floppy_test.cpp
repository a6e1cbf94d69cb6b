// The floppy driver's option keywords, drive kinds, specify bytes,
// motor-off phase, format IDs and the mapping of block requests onto the
// disk, on the host with the controller's side faked.
#include <gtest/gtest.h>
#include "fake_log.h"
#include "kernel_fakes.h"
#include "drivers/block/floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <cstring>
#include <string>
#include <vector>

// What the mapping takes from the rest of the driver.
extern "C" {
blk_queue blk_dev[MAX_BLKDEV];
}
namespace floppy {
floppy_drive_struct drive_state[N_DRIVE];
floppy_raw_cmd* raw_cmd;
floppy_raw_cmd default_raw_cmd;
floppy_format* _floppy;
int probing;
int* errors;
int fdc;
bool dma_reachable = true;
void set_fdc(int drive)
{
    current_drive = drive;
    fdc = drive >> 2;
}
bool fd_dma_reachable(const char*, unsigned long) { return dma_reachable; }
}  // namespace floppy

using namespace floppy;

namespace {

u8 cmos_byte;
void cmos_out(u8, u16) {}
u8 cmos_in(u16 port) { return port == 0x71 ? cmos_byte : 0xff; }

struct FloppyTest : ::testing::Test {
    void SetUp() override
    {
        fake::klog.clear();
        for (int i = 0; i < 7; i++)
            default_drive_params[i] = default_drive_params_init[i];
        memset(drive_params, 0, sizeof(drive_params));
        allowed_drive_mask = 0x33;
        FDC2 = -1;
        FLOPPY_IRQ = 6;
        current_drive = 0;
        fake::port_out = cmos_out;
        fake::port_in = cmos_in;
    }
    void TearDown() override
    {
        fake::port_out = nullptr;
        fake::port_in = nullptr;
    }
    void option(const char* text, std::vector<int> numbers = {})
    {
        int ints[11] = {int(numbers.size())};
        for (size_t i = 0; i < numbers.size(); i++)
            ints[i + 1] = numbers[i];
        std::string copy = text;
        floppy_setup(copy.data(), ints);
    }
};

TEST_F(FloppyTest, DaringAndThinkpadChangeEveryKind)
{
    option("daring");
    for (auto& p : default_drive_params) {
        EXPECT_EQ(p.select_ticks, 0);
        EXPECT_TRUE(p.drive_flags & 0x04);
    }
    EXPECT_EQ(fake::klog, "floppy0: Assuming standard floppy hardware\n");
    fake::klog.clear();
    option("daring", {0});
    for (auto& p : default_drive_params) {
        EXPECT_EQ(p.select_ticks, 2);
        EXPECT_FALSE(p.drive_flags & 0x04);
    }
    EXPECT_EQ(fake::klog, "floppy0: Assuming broken floppy hardware\n");
    fake::klog.clear();
    option("thinkpad");
    for (auto& p : default_drive_params)
        EXPECT_TRUE(p.drive_flags & 0x80);
    EXPECT_EQ(fake::klog, "floppy0: Setting flag 0x80\n");
    fake::klog.clear();
    option("thinkpad", {0});
    for (auto& p : default_drive_params)
        EXPECT_FALSE(p.drive_flags & 0x80);
    EXPECT_EQ(fake::klog, "floppy0: Clearing flag 0x80\n");
}

TEST_F(FloppyTest, CmosKeywordNeedsTwoNumbersAndEnablesTheSecondControllerOnlyFromZero)
{
    option("cmos", {4});
    EXPECT_EQ(fake::klog, "floppy0: wrong number of parameters for CMOS\n");
    EXPECT_EQ(drive_params[4].cmos_type, 0);
    fake::klog.clear();
    option("cmos", {4, 2});
    EXPECT_EQ(drive_params[4].cmos_type, 2);
    EXPECT_EQ(FDC2, -1);
    EXPECT_EQ(fake::klog, "floppy4: setting CMOS code to 2\n");
    FDC2 = 0;
    option("cmos", {5, 3});
    EXPECT_EQ(FDC2, 0x370);
    fake::klog.clear();
    option("cmos", {9, 3});
    EXPECT_EQ(fake::klog, "floppy9: bad drive for set_cmos\n");
}

TEST_F(FloppyTest, KeywordDefaultsUnknownAndEmptyOptions)
{
    FLOPPY_IRQ = 3;
    option("irq");
    EXPECT_EQ(FLOPPY_IRQ, 6);
    EXPECT_EQ(fake::klog, "floppy0: irq=6\n");
    fake::klog.clear();
    option("bogus");
    EXPECT_EQ(fake::klog,
              "floppy0: unknown floppy option [bogus]\n"
              "floppy0: allowed options are: allowed_drive_mask all_drives asus_pci irq dma daring "
              "two_fdc one_fdc thinkpad broken_dcl messages silent_dcl_clear debug nodma omnibook "
              "yesdma fifo_depth nofifo usefifo cmos slow unexpected_interrupts "
              "no_unexpected_interrupts L40SX\n"
              "floppy0: Read vemox/drivers/block/README.fd\n");
    fake::klog.clear();
    option("");
    EXPECT_EQ(fake::klog, "floppy0: botched floppy option\nfloppy0: Read vemox/drivers/block/README.fd\n");
}

TEST_F(FloppyTest, DriveKindsFromCmos)
{
    cmos_byte = 0x40;
    config_types();
    EXPECT_EQ(fake::klog, "<6>Floppy drive(s): fd0 is 1.44M\n");
    EXPECT_EQ(drive_params[0].native_type, 7u);
    EXPECT_EQ(drive_params[1].cmos_type, 0);
    EXPECT_EQ(allowed_drive_mask, 0x33);

    fake::klog.clear();
    memset(drive_params, 0, sizeof(drive_params));
    allowed_drive_mask = 0x33;
    drive_params[2].cmos_type = 9;
    cmos_byte = 0x43;
    config_types();
    EXPECT_EQ(fake::klog, "<6>Floppy drive(s): fd0 is 1.44M, fd1 is 720k, fd2 is unknown type 9 (usb?)\n");
    EXPECT_EQ(drive_params[2].max_tracks, 80);  // kind 0's parameters
    EXPECT_FALSE(allowed_drive_mask & 0x04);
}

TEST_F(FloppyTest, FormatTableSizes)
{
    EXPECT_EQ((floppy_type[TYPE(0x1c)].total_sectors + 1) >> 1, 1440u);
    EXPECT_STREQ(floppy_type[7].format_name, "H1440");
    EXPECT_EQ(fd_size_code(floppy_type[7].rate_flags), 2);
    EXPECT_EQ(fd_size_code(floppy_type[20].rate_flags), 3);  // h880: 1 KB sectors
    EXPECT_EQ(DRIVE(0x81), 5);
    EXPECT_EQ(AUTO_MINOR(5), 0x81u);
}

TEST_F(FloppyTest, SpecifyBytes)
{
    floppy_drive_params p = default_drive_params_init[3];  // 720k
    specify_bytes b = fdc_specify_bytes(0x52, 2, p, false, false);
    EXPECT_EQ(b.first, 0xe1);
    EXPECT_EQ(b.second, 0x08);
    b = fdc_specify_bytes(0x52, 2, p, true, false);
    EXPECT_EQ(b.first >> 4, 3);
    b = fdc_specify_bytes(0x52, 2, p, false, true);
    EXPECT_EQ(b.second, 0x09);
    p.head_load_ms = 600;  // a load code of 300
    EXPECT_EQ(fdc_specify_bytes(0x20, 0, p, false, false).second >> 1, 0x7f);
    EXPECT_EQ(fdc_specify_bytes(0x52, 0, p, false, false).second >> 1, 0);
}

TEST_F(FloppyTest, MotorOffPhase)
{
    floppy_drive_params p = default_drive_params_init[4];
    EXPECT_EQ(p.rotations_per_sec, 5);
    EXPECT_EQ(p.stop_offset, 10);
    EXPECT_EQ(motor_off_delay(1000, 1000 - 37, p), 293u);
    p.rotations_per_sec = 0;
    EXPECT_EQ(motor_off_delay(1000, 1000 - 37, p), 300u);
}

TEST_F(FloppyTest, FormatIdsInterleaveAndSkew)
{
    u8 ids[4 * 64];
    int n = format_track_ids(floppy_type[7], 79, 1, ids);
    ASSERT_EQ(n, 18);
    for (int slot = 0; slot < 18; slot++) {
        int want = slot >= 12 ? slot - 11 : slot + 7;
        EXPECT_EQ(ids[slot * 4 + 2], want) << "slot " << slot;
        EXPECT_EQ(ids[slot * 4 + 0], 79);
        EXPECT_EQ(ids[slot * 4 + 1], 1);
        EXPECT_EQ(ids[slot * 4 + 3], 2);
    }
    // A gap below 0x22 interleaves by two; every number appears once.
    floppy_format f = floppy_type[7];
    f.format_gap = 0x10;
    n = format_track_ids(f, 0, 0, ids);
    std::vector<int> seen(19);
    for (int slot = 0; slot < n; slot++)
        seen[ids[slot * 4 + 2]]++;
    for (int s = 1; s <= 18; s++)
        EXPECT_EQ(seen[s], 1);
    EXPECT_EQ(ids[0 * 4 + 2], 1);
    EXPECT_EQ(ids[2 * 4 + 2], 2);
}

// ---------------------------------------------------------------------------
// Request mapping.

struct RequestTest : FloppyTest {
    alignas(512) char track_buffer[32 * 1024];
    alignas(512) char data[16 * 1024];
    buffer_head bhs[16];
    request rq;
    int errcount = 0;

    void SetUp() override
    {
        FloppyTest::SetUp();
        memset(drive_state, 0, sizeof(drive_state));
        drive_params[0] = default_drive_params_init[4];
        floppy_track_buffer = track_buffer;
        max_buffer_sectors = 32;
        buffer_track = buffer_drive = buffer_min = buffer_max = -1;
        probing = 0;
        errors = &errcount;
        dma_reachable = true;
        can_use_virtual_dma = 0;
        _floppy = &floppy_type[7];
        memset(&rq, 0, sizeof(rq));
        blk_dev[2].current_request = &rq;
    }
    // A request of n 1 KB buffers that follow each other in memory.
    void make(int cmd, unsigned sector, int blocks, int minor = 0)
    {
        memset(bhs, 0, sizeof(bhs));
        for (int i = 0; i < blocks; i++) {
            bhs[i].b_size = 1024;
            bhs[i].b_data = data + i * 1024;
            bhs[i].b_reqnext = i + 1 < blocks ? &bhs[i + 1] : nullptr;
        }
        rq.rq_status = RQ_ACTIVE;
        rq.rq_dev = MKDEV(2, unsigned(minor));
        rq.cmd = cmd;
        rq.sector = sector;
        rq.nr_sectors = unsigned(blocks) * 2;
        rq.current_nr_sectors = 2;
        rq.buffer = data;
        rq.bh = bhs;
    }
    u8 cmd(int i) const { return (&raw_cmd->command_count + 1)[i]; }
};

TEST_F(RequestTest, SectorFortyOnH1440)
{
    make(READ, 40, 1);
    ASSERT_EQ(make_raw_rw_request(), 2);
    EXPECT_EQ(cmd(TRACK), 1);
    EXPECT_EQ(sector_t_, 4);
    EXPECT_EQ(cmd(HEAD), 0);
    EXPECT_EQ(cmd(SECTOR), 5);
    EXPECT_EQ(cmd(DR_SELECT), 0);
    EXPECT_EQ(cmd(SIZECODE), 2);
    EXPECT_EQ(cmd(SECT_PER_TRACK), 18);
    EXPECT_EQ(raw_cmd->seek_track, 1);
    EXPECT_TRUE(raw_cmd->flags & FD_RAW_READ);
}

TEST_F(RequestTest, SwappedSidesAndDoubleStepping)
{
    floppy_format swapped = floppy_type[7];
    swapped.step_flags = FD_SWAP_SIDES;
    _floppy = &swapped;
    make(READ, 40, 1);
    ASSERT_EQ(make_raw_rw_request(), 2);
    EXPECT_EQ(cmd(DR_SELECT), 4);  // physical head 1 for logical head 0
    EXPECT_EQ(cmd(HEAD), 0);

    _floppy = &floppy_type[5];  // h360, double stepping
    make(READ, 3 * 18, 1);
    ASSERT_EQ(make_raw_rw_request(), 2);
    EXPECT_EQ(cmd(TRACK), 3);
    EXPECT_EQ(raw_cmd->seek_track, 6);
}

TEST_F(RequestTest, OneKilobyteSectorsEndTheSideWithASmallOne)
{
    floppy_format f = floppy_type[20];  // size code 3
    f.sectors = 9;
    f.total_sectors = 9 * 2 * 80;
    _floppy = &f;
    make(READ, 8, 1);
    rq.nr_sectors = 1;
    rq.current_nr_sectors = 1;
    ASSERT_EQ(make_raw_rw_request(), 2);
    EXPECT_EQ(cmd(SIZECODE), 2);
    EXPECT_EQ(cmd(SECTOR), 5);
    EXPECT_EQ(cmd(SECT_PER_TRACK), 6);
}

TEST_F(RequestTest, TwoFormatDisksHaveNoSectorsBeyondTwoThirdsOfTrackZero)
{
    floppy_format f = floppy_type[8];  // E2880, 36 sectors, with the 2M bit
    f.rate_flags |= FD_2M;
    _floppy = &f;
    for (unsigned s = 24; s < 36; s++) {
        make(READ, s, 1);
        rq.nr_sectors = 1;
        EXPECT_EQ(make_raw_rw_request(), 1) << s;
        EXPECT_EQ(current_count_sectors, 1) << s;
    }
    make(READ, 22, 1);
    EXPECT_EQ(make_raw_rw_request(), 2);
    EXPECT_EQ(cmd(SIZECODE), 2);
}

TEST_F(RequestTest, PartialWriteReadsTheControllerSectorFirst)
{
    floppy_format f = floppy_type[7];
    f.rate_flags = 0x08;  // 1 KB sectors
    _floppy = &f;
    make(WRITE, 41, 1);
    rq.nr_sectors = 1;
    rq.current_nr_sectors = 1;
    ASSERT_EQ(make_raw_rw_request(), 2);
    EXPECT_TRUE(raw_cmd->flags & FD_RAW_READ);
    EXPECT_FALSE(raw_cmd->flags & FD_RAW_WRITE);
    EXPECT_EQ(cmd(COMMAND), FD_READ);
    EXPECT_EQ(raw_cmd->byte_count % 1024, 0);
}

TEST_F(RequestTest, BufferedTrackServesLaterReadsWithoutACommand)
{
    make(READ, 36, 1);
    buffer_track = 1;
    buffer_drive = 0;
    buffer_min = 0;
    buffer_max = 36;
    for (int i = 0; i < 1024; i++)
        track_buffer[i] = char(i * 7);
    make(READ, 36, 1);  // cylinder-relative 0
    ASSERT_EQ(make_raw_rw_request(), 1);
    EXPECT_EQ(current_count_sectors, 2);
    EXPECT_EQ(memcmp(data, track_buffer, 1024), 0);
}

TEST_F(RequestTest, PastTheLastTrack)
{
    make(READ, 2880, 1);
    EXPECT_EQ(make_raw_rw_request(), 0);
    make(READ, 2880, 1);
    rq.current_nr_sectors = 1;
    EXPECT_EQ(make_raw_rw_request(), 1);
    EXPECT_EQ(current_count_sectors, 1);
}

TEST_F(RequestTest, CopyBufferStaysInsideTheTrackBuffer)
{
    make(READ, 0, 2);
    buffer_track = 0;
    buffer_drive = 0;
    buffer_min = 0;
    buffer_max = 36;
    raw_cmd = &default_raw_cmd;
    default_raw_cmd.command[0] = FD_READ;
    sector_t_ = 62;  // two sectors before the end of a 32 KB buffer
    copy_buffer(1, 72, 72);
    EXPECT_NE(fake::klog.find("buffer overrun in copy buffer"), std::string::npos);
}

}  // namespace
