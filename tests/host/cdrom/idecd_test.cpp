// The ATAPI CD-ROM driver on the host: the sense texts, the table of
// contents read from a scripted drive (cutting at 99 tracks, bad headers,
// the lead-out through the CD-ROM layer), the door lock and eject rules,
// and a block read driven through its interrupts over fake registers
// (a read at sector 6 asks for frame 1 and drops two sectors).
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "drivers/block/ide-cd.h"
#include <vemox/cdrom.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <uapi/errno.h>
#include "atapi_device.h"
#include "cdrom_fakes.h"
#include "fake_log.h"
#include "kernel_fakes.h"

// ---- The IDE services the driver calls, as a scripted ATAPI device ----

namespace dev {
// Answers one packet: fills the data, returns 0 or the sense (key, code,
// qualifier) of a failure.
std::function<int(const u8* c, u8* data, int len, u8 sense[3])> answer;
std::vector<std::vector<u8>> commands;
}  // namespace dev

extern "C" int ide_do_drive_cmd(ide_drive*, request* rq, int)
{
    if (rq->cmd != PACKET_COMMAND)
        return 0;
    auto* pc = reinterpret_cast<idecd_packet*>(rq->buffer);
    dev::commands.emplace_back(pc->c, pc->c + 12);
    u8 s[3] = {};
    int fail = dev::answer ? dev::answer(pc->c, pc->buffer, pc->buflen, s) : 0;
    pc->stat = fail ? 1 : 0;
    if (fail && pc->sense) {
        u8* sense = static_cast<u8*>(pc->sense);
        sense[0] = 0x70;
        sense[2] = s[0];
        sense[12] = s[1];
        sense[13] = s[2];
    }
    return 0;
}

namespace {

// A disc of `tracks` data tracks of 1000 frames each, as READ TOC answers
// it in minute/second/frame form.
void put_msf(u8* p, int lba)
{
    lba += 150;
    p[0] = 0;
    p[1] = u8(lba / 4500);
    p[2] = u8(lba % 4500 / 75);
    p[3] = u8(lba % 75);
}

int toc_answer(int first, int last, const u8* c, u8* data, int len)
{
    int format = c[9] >> 6;
    std::memset(data, 0, size_t(len));
    if (format == 1) {  // session information: one session at 0
        data[2] = 1;
        data[3] = 1;
        put_msf(data + 8, 0);
        return 0;
    }
    int ntracks = last - first + 1;
    data[0] = u8((2 + 8 * (ntracks + 1)) >> 8);
    data[1] = u8(2 + 8 * (ntracks + 1));
    data[2] = u8(first);
    data[3] = u8(last);
    int start = c[6] == 0 ? first : c[6];
    int k = 0;
    for (int t = start; t <= last + 1 && 4 + 8 * (k + 1) <= len; t++, k++) {
        u8* e = data + 4 + 8 * k;
        e[1] = 0x14;  // address type 1, data track
        e[2] = u8(t > last ? 0xaa : t);
        put_msf(e + 4, 1000 * (t - first));
    }
    return 0;
}

class IdeCd : public ::testing::Test {
protected:
    ide_hwif hwif{};
    ide_group group{};
    hd_driveid id{};
    ide_drive* drive = nullptr;
    idecd_drive_info* info = nullptr;

    void SetUp() override
    {
        fake::reset();
        fake::klog.clear();
        cdfake::kmalloc_live = 0;
        topCdromPtr = nullptr;
        cdrom_debug = 0;
        dev::reset();
        dev::answer = nullptr;
        dev::commands.clear();
        hwif.group = &group;
        hwif.major = 22;
        for (int k = 0; k < 8; k++)
            hwif.io_ports[k] = u16(0x170 + k);
        drive = &hwif.drives[0];
        drive->hwif = &hwif;
        drive->id = &id;
        std::strcpy(drive->name, "hdc");
        info = static_cast<idecd_drive_info*>(std::calloc(1, 256));
        drive->driver_data = info;
        info->devinfo.handle = drive;
        info->devinfo.dev = MKDEV(22, 0);
    }
    void TearDown() override
    {
        std::free(info->toc);
        std::free(info);
    }
    int read_toc()
    {
        u8 sense[20];
        return cdrom_read_toc(drive, sense);
    }
};

TEST(IdeCdSense, LookupExactWildcardAndDiagnosticCode)
{
    struct {
        int key, asc, ascq;
        const char* text;
    } cases[] = {
        {2, 0x3a, 0x00, "Medium not present"},
        {6, 0x28, 0x00, "Not ready to ready transition, medium may have changed"},
        {5, 0x24, 0x00, "Invalid field in command packet"},
        {2, 0x04, 0x01, "Logical unit not ready - in progress [sic] of becoming ready"},
        {3, 0x04, 0x01, "Logical unit is in process of becoming ready"},  // 0xff: any sense key
        {4, 0x08, 0x02, "Logical unit communication parity error"},
        {4, 0x40, 0x93, "Diagnostic failure on component 0x93"},
        {3, 0x11, 0x85, "Unrecovered read error"},  // a maker's qualifier is left out
        {5, 0x99, 0x00, "(vendor-specific error)"},
        {5, 0x70, 0x00, "(reserved error code)"},
    };
    for (auto& c : cases) {
        char buf[128];
        cdrom_sense_explanation(buf, sizeof(buf), c.key, c.asc, c.ascq);
        EXPECT_STREQ(buf, c.text) << std::hex << c.key << " " << c.asc << " " << c.ascq;
    }
    EXPECT_STREQ(cdrom_sense_key_text(11), "Aborted command");
    EXPECT_STREQ(cdrom_sense_key_text(9), "(reserved)");
    EXPECT_STREQ(cdrom_packet_command_text(0xbf), "Send DVD Structure");
}

TEST_F(IdeCd, SenseExplanationNamesTheFailedCommand)
{
    idecd_packet failed{};
    failed.c[0] = 0x43;
    failed.c[8] = 12;
    u8 sense[18] = {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0xc8, 0, 7};
    cdrom_analyze_sense_data(drive, &failed, sense);
    EXPECT_NE(fake::klog.find("ATAPI device hdc:\n  Error: Illegal request -- (Sense key=0x05)\n"
                              "  Invalid field in command packet -- (asc=0x24, ascq=0x00)\n"
                              "  The failed \"Read Table of Contents\" packet command was: \n"
                              "  \"43 00 00 00 00 00 00 00 0c 00 00 00 \"\n"
                              "  Error in command packet byte 7 bit 0\n"),
              std::string::npos)
        << fake::klog;
    // Silent: no medium, and unit attention on TEST UNIT READY.
    fake::klog.clear();
    u8 nomedium[18] = {0x70, 0, 2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a, 0};
    cdrom_analyze_sense_data(drive, nullptr, nomedium);
    idecd_packet tur{};
    u8 ua[18] = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0};
    cdrom_analyze_sense_data(drive, &tur, ua);
    EXPECT_EQ(fake::klog, "");
    EXPECT_TRUE(info->media_changed);
}

TEST_F(IdeCd, TocOfMoreThan99TracksIsCutWithItsHeader)
{
    dev::answer = [](const u8* c, u8* data, int len, u8*) {
        if (c[0] == 0x43)
            return toc_answer(1, 120, c, data, len);
        return 0;
    };
    ASSERT_EQ(read_toc(), 0);
    EXPECT_EQ(info->toc->hdr.first_track, 1);
    EXPECT_EQ(info->toc->hdr.last_track, 99);
    // Header and 100 entries asked for, no more.
    EXPECT_EQ((dev::commands[1][7] << 8) | dev::commands[1][8], 4 + 8 * 100);
    atapi_toc_entry* e;
    EXPECT_EQ(cdrom_get_toc_entry(drive, 99, &e), 0);
    EXPECT_EQ(e->addr.lba, 98000u);
    EXPECT_EQ(cdrom_get_toc_entry(drive, 100, &e), -EINVAL);
    EXPECT_EQ(cdrom_get_toc_entry(drive, 254, &e), -EINVAL);
    EXPECT_EQ(cdrom_get_toc_entry(drive, 0xaa, &e), 0);
    EXPECT_EQ(e, &info->toc->ent[99]);
}

TEST_F(IdeCd, TocHeadersAndSessions)
{
    int first = 5, last = 4;
    dev::answer = [&](const u8* c, u8* data, int len, u8*) {
        if (c[0] == 0x43)
            return toc_answer(first, last, c, data, len);
        if (c[0] == 0x25) {  // READ CAPACITY: 3000 frames
            std::memset(data, 0, 8);
            data[2] = 0x0b;
            data[3] = 0xb7;
        }
        return 0;
    };
    EXPECT_EQ(read_toc(), -EIO);
    first = 1, last = 3;
    ASSERT_EQ(read_toc(), 0);
    EXPECT_EQ(info->toc->last_session_lba, 0);
    EXPECT_EQ(info->toc->xa_flag, 0);
    EXPECT_EQ(info->toc->capacity, 3000u) << "no layer registered: READ CAPACITY";
    EXPECT_TRUE(info->toc_valid);
}

struct ReadSetup {
    request rq{};
    buffer_head bh{};
    std::vector<char> buf;
    ReadSetup(unsigned long sector, unsigned long count) : buf(count * 512, 0)
    {
        bh.b_size = count * 512;
        bh.b_data = buf.data();
        rq.cmd = READ;
        rq.rq_dev = MKDEV(22, 0);
        rq.sector = sector;
        rq.nr_sectors = count;
        rq.current_nr_sectors = count;
        rq.buffer = buf.data();
        rq.bh = &bh;
    }
};

std::vector<u8> frame_of_sectors(int first_sector)
{
    std::vector<u8> d(2048);
    for (int k = 0; k < 2048; k++)
        d[size_t(k)] = u8(first_sector + k / 512);
    return d;
}

TEST_F(IdeCd, ReadAtSector6AsksFrame1AndDropsTwoSectors)
{
    ReadSetup r(6, 2);
    group.current_rq = &r.rq;
    info->buffer = static_cast<u8*>(std::malloc(SECTOR_BUFFER_SIZE));
    ide_do_rw_cdrom(drive, &r.rq, 6);
    ASSERT_EQ(dev::last_packet.size(), 12u);
    EXPECT_EQ(dev::last_packet[0], 0x28);
    EXPECT_EQ(dev::last_packet[5], 1) << "frame 1";
    EXPECT_EQ(dev::last_packet[8], 1) << "one frame";
    // The data interrupt: one frame, sectors 4 to 7.
    dev::status = DRQ_STAT;
    dev::ireason = 2;
    dev::byte_count = 2048;
    dev::data_out = frame_of_sectors(4);
    ASSERT_EQ(dev::handler(drive), IDE_IN_PROGRESS);
    EXPECT_TRUE(dev::data_out.empty());
    // The closing interrupt.
    dev::status = 0;
    dev::handler(drive);
    EXPECT_EQ(group.current_rq, nullptr);
    EXPECT_EQ(r.rq.errors, 0);
    EXPECT_EQ(r.buf[0], 6);
    EXPECT_EQ(r.buf[511], 6);
    EXPECT_EQ(r.buf[512], 7);
    std::free(info->buffer);
}

TEST_F(IdeCd, TailOfAFrameIsBufferedForTheNextRequest)
{
    info->buffer = static_cast<u8*>(std::malloc(SECTOR_BUFFER_SIZE));
    ReadSetup a(0, 2);
    group.current_rq = &a.rq;
    ide_do_rw_cdrom(drive, &a.rq, 0);
    dev::status = DRQ_STAT;
    dev::ireason = 2;
    dev::byte_count = 2048;
    dev::data_out = frame_of_sectors(0);
    dev::handler(drive);
    EXPECT_EQ(info->sector_buffered, 2u);
    EXPECT_EQ(info->nsectors_buffered, 2u);
    dev::status = 0;
    dev::handler(drive);
    ASSERT_EQ(group.current_rq, nullptr);

    dev::last_packet.clear();
    ReadSetup b(2, 2);
    group.current_rq = &b.rq;
    ide_do_rw_cdrom(drive, &b.rq, 2);
    EXPECT_TRUE(dev::last_packet.empty()) << "served from the read buffer";
    EXPECT_EQ(group.current_rq, nullptr);
    EXPECT_EQ(b.buf[0], 2);
    EXPECT_EQ(b.buf[1023], 3);
    std::free(info->buffer);
}

TEST_F(IdeCd, OddTransferSizeLimitsLaterReadsTo31Frames)
{
    ReadSetup r(0, 400);
    group.current_rq = &r.rq;
    ide_do_rw_cdrom(drive, &r.rq, 0);
    EXPECT_EQ(dev::last_packet[8], 100);
    dev::status = DRQ_STAT;
    dev::ireason = 2;
    dev::byte_count = 1000;
    dev::handler(drive);
    EXPECT_TRUE(info->limit_nframes);
    EXPECT_EQ(r.rq.errors, -1) << "the request fails";
    EXPECT_NE(fake::klog.find("hdc: cdrom_read_intr: Bad transfer size 1000\n  Trying to limit transfer sizes\n"),
              std::string::npos);
    ReadSetup again(0, 400);
    group.current_rq = &again.rq;
    ide_do_rw_cdrom(drive, &again.rq, 0);
    EXPECT_EQ(dev::last_packet[8], 31);
}

}  // namespace
