// The ATAPI removable-disk driver on the host, against a scripted drive
// that speaks through the register file: the packet phase and interrupt
// reason, data phases cut by the drive's own transfer size, status with
// sense on failure, unit attention after a medium change, the formatted
// capacity list, the flexible disk page, READ(10)/WRITE(10) on the
// cartridge image and write protection. A small request loop stands in for
// the IDE layer's queue (special requests, head insertion, restarts).
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "drivers/block/ide-floppy.h"
#include <vemox/fs.h>
#include <uapi/errno.h>
#include "atapi_device.h"
#include "cdrom_fakes.h"
#include "fake_log.h"
#include "kernel_fakes.h"

namespace {

struct Sense {
    u8 key, asc, ascq;
};

// The drive and the cartridge in it.
struct Drive {
    bool present = true;
    bool wp = false;
    bool unit_attention = false;
    bool locked = false;
    bool ejected = false;
    u32 block_size = 512;
    std::vector<u8> medium;  // the cartridge's bytes
    // Flexible disk page.
    u16 cyls = 96, rate = 2000, sector_size = 512, rpm = 2941;
    u8 heads = 64, sectors = 32;
    int chunk = 0x10000;  // most bytes the drive moves per data phase
    int extra_in = 0;     // bytes sent in one phase after a read's data
    std::map<u8, std::pair<int, Sense>> failing;  // opcode: (times, sense); times < 0: always
    Sense sense{};
    std::vector<std::vector<u8>> packets;

    // The phases of the running command.
    struct Phase {
        u8 status, ireason, error;
        int count;
        std::vector<u8> in;
    };
    std::deque<Phase> phases;
    u8 packet_lba_limit[2]{};
    int host_limit = 0;
    bool want_packet = false;
    std::vector<u8> written;
    u32 write_at = 0;

    u32 blocks() const { return u32(medium.size() / block_size); }

    void finish(bool ok, Sense s = {})
    {
        if (!ok)
            sense = s;
        phases.push_back({u8(ok ? 0x50 : 0x51), 3, u8(ok ? 0 : s.key << 4), 0, {}});
    }
    void send(std::vector<u8> d, int asked)
    {
        if (int(d.size()) > asked)
            d.resize(size_t(asked));
        int limit = std::min(chunk, host_limit ? host_limit : 0x10000);
        for (size_t at = 0; at < d.size(); at += size_t(limit)) {
            size_t n = std::min(d.size() - at, size_t(limit));
            phases.push_back({DRQ_STAT, 2, 0, int(n), std::vector<u8>(d.begin() + long(at), d.begin() + long(at + n))});
        }
        if (extra_in && !d.empty())
            phases.push_back({DRQ_STAT, 2, 0, extra_in, std::vector<u8>(size_t(extra_in), 0xee)});
        finish(true);
    }
    void receive(u32 bytes)
    {
        int limit = std::min(chunk, host_limit ? host_limit : 0x10000);
        for (u32 at = 0; at < bytes; at += u32(limit))
            phases.push_back({DRQ_STAT, 0, 0, int(std::min(bytes - at, u32(limit))), {}});
        finish(true);
    }

    void execute(const u8* c)
    {
        packets.emplace_back(c, c + 12);
        u8 op = c[0];
        auto f = failing.find(op);
        if (f != failing.end() && f->second.first != 0) {
            if (f->second.first > 0)
                f->second.first--;
            return finish(false, f->second.second);
        }
        if (op == 0x03) {
            std::vector<u8> d(18);
            d[0] = 0x70;
            d[2] = sense.key;
            d[7] = 10;
            d[12] = sense.asc;
            d[13] = sense.ascq;
            sense = {};
            unit_attention = false;
            return send(d, c[4]);
        }
        if (unit_attention)
            return finish(false, {6, 0x28, 0});
        u32 lba = u32(c[2]) << 24 | u32(c[3]) << 16 | u32(c[4]) << 8 | c[5];
        u32 count = u32(c[7]) << 8 | c[8];
        switch (op) {
        case 0x00:
            return present ? finish(true) : finish(false, {2, 0x3a, 0});
        case 0x1b:
            if (c[4] == 2)
                ejected = !locked;
            return finish(true);
        case 0x1e:
            locked = c[4] & 1;
            return finish(true);
        case 0x23: {
            std::vector<u8> d(12);
            d[3] = 8;
            u32 b = present ? blocks() : 2880;
            d[4] = u8(b >> 24), d[5] = u8(b >> 16), d[6] = u8(b >> 8), d[7] = u8(b);
            d[8] = present ? 2 : 3;
            d[10] = u8(block_size >> 8), d[11] = u8(block_size);
            return send(d, int(count));
        }
        case 0x5a: {
            if (!present)
                return finish(false, {2, 0x3a, 0});
            std::vector<u8> d(40);
            d[3] = wp ? 0x80 : 0;
            u8* p = d.data() + 8;
            p[0] = 5, p[1] = 0x1e;
            p[2] = u8(rate >> 8), p[3] = u8(rate), p[4] = heads, p[5] = sectors;
            p[6] = u8(sector_size >> 8), p[7] = u8(sector_size), p[8] = u8(cyls >> 8), p[9] = u8(cyls);
            p[28] = u8(rpm >> 8), p[29] = u8(rpm);
            return send(d, int(count));
        }
        case 0x28:
            if (!present)
                return finish(false, {2, 0x3a, 0});
            if (u64(lba + count) > blocks())
                return finish(false, {5, 0x21, 0});
            return send(std::vector<u8>(medium.begin() + long(lba * block_size),
                                        medium.begin() + long((lba + count) * block_size)),
                        int(count * block_size));
        case 0x2a:
            if (wp)
                return finish(false, {7, 0x27, 0});
            if (u64(lba + count) > blocks())
                return finish(false, {5, 0x21, 0});
            written.clear();
            write_at = lba * block_size;
            return receive(count * block_size);
        }
        finish(false, {5, 0x20, 0});
    }
};

Drive* the;
ide_drive* cur_drive;
std::deque<request*> queue;  // requests not yet started, in order

void register_write(u16 port, u8 value)
{
    switch (port & 7) {
    case 4: the->host_limit = (the->host_limit & 0xff00) | value; break;
    case 5: the->host_limit = (the->host_limit & 0xff) | value << 8; break;
    case 7:
        if (value == 0xa0) {
            the->want_packet = true;
            the->phases.clear();
            dev::status = DRQ_STAT;
            dev::ireason = 1;
        }
        break;
    }
}

void output(const u8* data, unsigned n)
{
    if (the->want_packet) {
        ASSERT_EQ(n, 12u);
        the->want_packet = false;
        the->execute(data);
        return;
    }
    the->written.insert(the->written.end(), data, data + n);
}

// What the drive's next interrupt shows in its registers.
void next_phase()
{
    if (the->phases.empty())
        return;
    Drive::Phase p = the->phases.front();
    the->phases.pop_front();
    dev::status = p.status;
    dev::ireason = p.ireason;
    dev::error = p.error;
    dev::byte_count = p.count;
    dev::data_out = p.in;
    if (!(p.status & DRQ_STAT) && !the->written.empty()) {
        std::copy(the->written.begin(), the->written.end(), the->medium.begin() + the->write_at);
        the->written.clear();
    }
}

bool queued(request* rq) { return std::find(queue.begin(), queue.end(), rq) != queue.end(); }

// The IDE layer's request loop: start the head request, then run the
// interrupts the drive raises until nothing is left to do.
void run()
{
    ide_group* group = HWGROUP(cur_drive);
    for (int steps = 0; steps < 10000; steps++) {
        if (!group->current_rq) {
            if (queue.empty())
                return;
            request* rq = queue.front();
            queue.pop_front();
            group->current_rq = rq;
            dev::handler = nullptr;
            idefloppy_do_request(cur_drive, rq, rq->sector);
            continue;
        }
        if (!dev::handler) {
            // The driver stopped without ending the request: the queue
            // starts it again, as the IDE layer's loop does.
            request* rq = group->current_rq;
            idefloppy_do_request(cur_drive, rq, rq->sector);
            continue;
        }
        if (the->phases.empty() && !the->want_packet) {
            ADD_FAILURE() << "the driver waits for an interrupt the drive will not raise";
            return;
        }
        ide_handler_t h = dev::handler;
        dev::handler = nullptr;
        if (!the->want_packet)
            next_phase();
        h(cur_drive);
    }
    ADD_FAILURE() << "endless request loop";
}

}  // namespace

extern "C" {
int ide_do_drive_cmd(ide_drive* drive, request* rq, int action)
{
    ide_group* group = HWGROUP(drive);
    if (action == IDE_ACTION_PREEMPT) {
        // Ahead of everything, the interrupted request right after it.
        if (group->current_rq)
            queue.push_front(group->current_rq);
        group->current_rq = nullptr;
        queue.push_front(rq);
        return 0;
    }
    queue.push_back(rq);
    if (action != IDE_ACTION_WAIT)
        return 0;
    run();
    EXPECT_FALSE(queued(rq) || group->current_rq == rq);
    return rq->errors ? -EIO : 0;
}
void ide_end_drive_cmd(ide_drive* drive, u8, u8) { HWGROUP(drive)->current_rq = nullptr; }
int proc_ide_read_geometry(char*, char**, off_t, int, int*, void*) { return 0; }
}

namespace {

constexpr int MAJOR = 22;

class IdeFloppy : public ::testing::Test {
protected:
    ide_hwif hwif{};
    ide_group group{};
    hd_driveid id[2]{};
    hd_struct part[64]{};
    int sectors_limit[256]{};
    Drive zip;
    inode ino{};
    file rd{}, wr{};

    void SetUp() override
    {
        fake::reset();
        fake::klog.clear();
        dev::reset();
        cdfake::kmalloc_live = 0;
        cdfake::disk_changes = 0;
        cdfake::invalidations = 0;
        queue.clear();
        the = &zip;
        dev::on_register_write = register_write;
        dev::on_output = output;
        hwif.group = &group;
        hwif.major = MAJOR;
        hwif.present = 1;
        for (int k = 0; k < 8; k++)
            hwif.io_ports[k] = u16(0x170 + k);
        hwif.io_ports[IDE_CONTROL_OFFSET] = 0x376;
        for (int u = 0; u < 2; u++) {
            ide_drive* d = &hwif.drives[u];
            d->hwif = &hwif;
            d->id = &id[u];
            d->part = part + 32 * u;
            d->select = u8(0xa0 | u << 4);
            d->media = ide_floppy;
            d->present = 1;
            std::strcpy(d->name, u ? "hdd" : "hdc");
            id[u].config = 0x8080;  // ATAPI, direct access, removable, 12-byte packets
            dev::drives.push_back(d);
        }
        std::strcpy(reinterpret_cast<char*>(id[0].model), "IOMEGA ZIP 100 ATAPI");
        std::strcpy(reinterpret_cast<char*>(id[1].model), "LS-120 COSM   04");
        max_sectors[MAJOR] = sectors_limit;
        cur_drive = &hwif.drives[0];
        group.drive = cur_drive;
        zip.medium.assign(196608u * 512, 0);
        for (size_t k = 0; k < zip.medium.size(); k += 512)
            zip.medium[k] = u8(k / 512);
        ino.i_rdev = MKDEV(MAJOR, 0);
        rd.f_mode = 1;
        wr.f_mode = 3;
    }
    void TearDown() override
    {
        for (auto& d : hwif.drives)
            if (d.driver_data) {
                EXPECT_EQ(d.driver->cleanup(&d), 0);
            }
        EXPECT_EQ(cdfake::kmalloc_live, 0);
        max_sectors[MAJOR] = nullptr;
    }
    ide_drive* drive() { return &hwif.drives[0]; }
    idefloppy_drive_info* info() { return floppy_info(drive()); }
    void init()
    {
        ASSERT_EQ(idefloppy_init(), 0);
        ASSERT_NE(drive()->driver_data, nullptr);
        zip.packets.clear();
    }
    int open(file* f)
    {
        drive()->usage++;
        return idefloppy_driver.open(&ino, f, drive());
    }
    void release(file* f)
    {
        drive()->usage--;
        idefloppy_driver.release(&ino, f, drive());
    }
    std::vector<u8> opcodes() const
    {
        std::vector<u8> ops;
        for (auto& p : zip.packets)
            ops.push_back(p[0]);
        return ops;
    }
    bool logged(const std::string& s) const { return fake::klog.find(s) != std::string::npos; }
};

// A block request of buffer heads of `bh_size` bytes each.
struct BlockRequest {
    request rq{};
    std::vector<buffer_head> bhs;
    std::vector<std::vector<char>> data;
    BlockRequest(int cmd, unsigned long sector, int nbh, unsigned bh_size) : bhs(size_t(nbh)), data(size_t(nbh))
    {
        for (int k = 0; k < nbh; k++) {
            data[size_t(k)].assign(bh_size, char(cmd == WRITE ? 0x40 + k : 0));
            bhs[size_t(k)].b_size = bh_size;
            bhs[size_t(k)].b_data = data[size_t(k)].data();
            bhs[size_t(k)].b_reqnext = k + 1 < nbh ? &bhs[size_t(k) + 1] : nullptr;
            bhs[size_t(k)].b_end_io = [](buffer_head* bh, int uptodate) { bh->b_state = uptodate ? 1 : 2; };
        }
        rq.cmd = cmd;
        rq.rq_dev = MKDEV(MAJOR, 0);
        rq.sector = sector;
        rq.nr_sectors = nbh * bh_size / 512;
        rq.current_nr_sectors = bh_size / 512;
        rq.buffer = data[0].data();
        rq.bh = &bhs[0];
    }
    // Runs it through the request loop; true when every buffer head ended
    // up to date.
    bool run()
    {
        queue.push_back(&rq);
        ::run();
        return std::all_of(bhs.begin(), bhs.end(), [](const buffer_head& bh) { return bh.b_state == 1; });
    }
};

TEST_F(IdeFloppy, ProbeChecksTheConfigurationWord)
{
    struct {
        u16 config;
        const char* text;
    } cases[] = {
        {0x0080, "ide-floppy: Protocol is not ATAPI\n"},
        {0x8580, "ide-floppy: Device type is not set to floppy\n"},
        {0x8000, "ide-floppy: The removable flag is not set\n"},
        {0x80e0, "ide-floppy: Sorry, DRQ type 3 not supported\n"},
        {0x8081, "ide-floppy: Packet size is not 12 bytes long\n"},
    };
    for (auto& c : cases) {
        fake::klog.clear();
        id[0].config = c.config;
        dev::drives.assign(1, drive());
        ASSERT_EQ(idefloppy_init(), 0);
        EXPECT_EQ(drive()->driver_data, nullptr);
        EXPECT_TRUE(logged(c.text)) << fake::klog;
        EXPECT_TRUE(logged("ide-floppy: hdc: not supported by this version of ide-floppy\n")) << fake::klog;
    }
}

TEST_F(IdeFloppy, InitSetsUpBothDrivesAndLimitsTheZipTo64Sectors)
{
    id[1].config = 0x80a0;  // interrupts when it wants the packet
    ASSERT_EQ(idefloppy_init(), 0);
    ASSERT_NE(hwif.drives[0].driver_data, nullptr);
    ASSERT_NE(hwif.drives[1].driver_data, nullptr);
    EXPECT_EQ(hwif.drives[0].driver, &idefloppy_driver);
    for (int m = 0; m < 64; m++)
        EXPECT_EQ(sectors_limit[m], 64) << m;
    EXPECT_EQ(sectors_limit[64], 0) << "the second drive is no ZIP";
    EXPECT_FALSE(floppy_info(&hwif.drives[0])->flags & IDEFLOPPY_DRQ_INTERRUPT);
    EXPECT_TRUE(floppy_info(&hwif.drives[1])->flags & IDEFLOPPY_DRQ_INTERRUPT);
    // Set-up read the capacity of drive 0 through the registers.
    EXPECT_EQ(idefloppy_driver.capacity(&hwif.drives[0]), 196608u);
    EXPECT_EQ(hwif.drives[0].part[0].nr_sects, 196608);
    EXPECT_TRUE(logged("<6>hdc: 98304kB, 196608 blocks, 512 sector size\n")) << fake::klog;
    EXPECT_TRUE(logged("<6>hdc: 98304kB, 96/64/32 CHS, 250 kBps, 512 sector size, 2941 rpm\n")) << fake::klog;
    EXPECT_EQ(hwif.drives[0].bios_cyl, 96);
    EXPECT_EQ(hwif.drives[0].bios_head, 64);
    EXPECT_EQ(hwif.drives[0].bios_sect, 32);
}

TEST_F(IdeFloppy, DriveThatInterruptsForThePacketIsServed)
{
    id[0].config = 0x80a0;
    init();
    ASSERT_TRUE(info()->flags & IDEFLOPPY_DRQ_INTERRUPT);
    EXPECT_EQ(open(&rd), 0);
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x00, 0x23, 0x5a, 0x1e}));
    BlockRequest r(READ, 10, 1, 1024);
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.data[0][0], 10);
    EXPECT_EQ(r.data[0][512], 11);
}

TEST_F(IdeFloppy, OpenLocksTheDoorAndReportsTheMediumChange)
{
    init();
    ASSERT_EQ(open(&rd), 0);
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x00, 0x23, 0x5a, 0x1e}));
    EXPECT_EQ(zip.packets[2][2], 0x05) << "page 5, current values";
    EXPECT_EQ(zip.packets[2][8], 40);
    EXPECT_TRUE(zip.locked);
    EXPECT_EQ(cdfake::disk_changes, 1);
    EXPECT_EQ(idefloppy_driver.media_change(drive()), 1);
    EXPECT_EQ(idefloppy_driver.media_change(drive()), 0);
    // A second opener sends nothing.
    zip.packets.clear();
    EXPECT_EQ(open(&rd), 0);
    EXPECT_TRUE(zip.packets.empty());
    release(&rd);
    EXPECT_TRUE(zip.locked);
    release(&rd);
    EXPECT_FALSE(zip.locked);
    EXPECT_EQ(cdfake::invalidations, 1);
}

TEST_F(IdeFloppy, OpenStartsAStoppedDriveAndGetsPastUnitAttention)
{
    init();
    // Not ready: TEST UNIT READY fails four times (each with its sense),
    // then START, and the capacity is read all the same.
    zip.failing[0x00] = {-1, {2, 0x04, 0x02}};
    ASSERT_EQ(open(&rd), 0);
    std::vector<u8> want;
    for (int k = 0; k < 4; k++) {
        want.push_back(0x00);
        want.push_back(0x03);
    }
    for (u8 op : {0x1b, 0x23, 0x5a, 0x1e})
        want.push_back(op);
    EXPECT_EQ(opcodes(), want);
    EXPECT_EQ(zip.packets[8][4], 1) << "start";
    EXPECT_TRUE(logged("<3>ide-floppy: hdc: I/O error, pc =  0, key =  2, asc =  4, ascq =  2\n")) << fake::klog;
    release(&rd);

    // A new cartridge: the first command fails with unit attention, the
    // sense clears it and the command is repeated.
    zip.failing.clear();
    zip.unit_attention = true;
    zip.packets.clear();
    fake::klog.clear();
    ASSERT_EQ(open(&rd), 0);
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x00, 0x03, 0x00, 0x23, 0x5a, 0x1e}));
    EXPECT_EQ(info()->sense_key, 6);
    EXPECT_EQ(info()->asc, 0x28);
    EXPECT_FALSE(logged("I/O error")) << fake::klog;
}

TEST_F(IdeFloppy, CapacityAgainstTheFlexibleDiskPage)
{
    init();
    struct {
        const char* what;
        bool present;
        u32 block_size;
        u16 cyls;
        int open_result;
        unsigned long capacity;  // 512-byte sectors
        const char* message;
    } cases[] = {
        {"page agrees", true, 512, 96, 0, 196608, nullptr},
        {"page smaller", true, 512, 48, 0, 98304,
         "<5>hdc: The drive reports both 50331648 and 100663296 bytes as its capacity\n"},
        {"page larger", true, 512, 200, 0, 196608,
         "<5>hdc: The drive reports both 209715200 and 100663296 bytes as its capacity\n"},
        {"2048-byte blocks", true, 2048, 96, 0, 196608,
         "<5>hdc: warning: non 512 bytes block size not fully supported\n"},
        {"block size not a multiple of 512", true, 1000, 96, -EIO, 0,
         "<3>hdc: 1000 bytes block size not supported\n"},
        {"no cartridge: no formatted descriptor", false, 512, 96, -EIO, 0, nullptr},
    };
    for (auto& c : cases) {
        fake::klog.clear();
        zip.present = c.present;
        zip.block_size = c.block_size;
        zip.cyls = c.cyls;
        EXPECT_EQ(open(&rd), c.open_result) << c.what;
        EXPECT_EQ(idefloppy_driver.capacity(drive()), c.capacity) << c.what;
        EXPECT_EQ(drive()->part[0].nr_sects, long(c.capacity)) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what << "\n" << fake::klog;
        }
        if (c.open_result == 0)
            release(&rd);
        else
            EXPECT_EQ(drive()->usage, 0) << c.what;
    }    // Nothing known of the cartridge: a block request is refused, not
    // divided by a block size of 0.
    ASSERT_EQ(info()->bs_factor, 0u);
    fake::klog.clear();
    BlockRequest r(READ, 0, 1, 512);
    EXPECT_FALSE(r.run());
    EXPECT_TRUE(logged("hdc: unsupported r/w request size\n")) << fake::klog;
}

TEST_F(IdeFloppy, BlocksOf2048BytesTakeOnlyAlignedRequests)
{
    zip.block_size = 2048;
    init();
    ASSERT_EQ(open(&rd), 0);
    ASSERT_EQ(info()->bs_factor, 4u);
    zip.packets.clear();
    BlockRequest good(READ, 8, 2, 1024);
    ASSERT_TRUE(good.run());
    ASSERT_EQ(zip.packets.size(), 1u);
    EXPECT_EQ(zip.packets[0][5], 2) << "block 2";
    EXPECT_EQ(zip.packets[0][8], 1) << "one block";
    EXPECT_EQ(good.data[1][0], 10);
    for (auto [sector, n] : {std::pair{2ul, 4}, std::pair{8ul, 2}}) {
        fake::klog.clear();
        BlockRequest bad(READ, sector, n, 512);
        EXPECT_FALSE(bad.run());
        EXPECT_TRUE(logged("hdc: unsupported r/w request size\n")) << fake::klog;
    }
    EXPECT_EQ(zip.packets.size(), 1u);
}

TEST_F(IdeFloppy, WriteAndReadBackAcrossBufferHeadsAndDataPhases)
{
    init();
    ASSERT_EQ(open(&wr), 0);
    zip.chunk = 1000;  // phases that end inside buffer heads
    zip.packets.clear();
    BlockRequest w(WRITE, 100, 3, 1024);
    ASSERT_TRUE(w.run());
    ASSERT_EQ(zip.packets.size(), 1u);
    EXPECT_EQ(zip.packets[0][0], 0x2a);
    EXPECT_EQ(zip.packets[0][5], 100);
    EXPECT_EQ(zip.packets[0][8], 6);
    for (int k = 0; k < 3; k++)
        for (int b = 0; b < 1024; b++)
            ASSERT_EQ(zip.medium[size_t(100 * 512 + k * 1024 + b)], 0x40 + k) << k << " " << b;
    EXPECT_EQ(zip.medium[106 * 512], 106) << "nothing past the request";

    BlockRequest r(READ, 98, 4, 1024);
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.data[0][0], 98);
    EXPECT_EQ(r.data[0][512], 99);
    EXPECT_EQ(r.data[1][0], 0x40);
    EXPECT_EQ(r.data[3][1023], 0x42);
    EXPECT_EQ(fake::klog.find("bh == NULL"), std::string::npos) << fake::klog;
}

TEST_F(IdeFloppy, WriteProtectedCartridge)
{
    zip.wp = true;
    init();
    EXPECT_EQ(open(&wr), -EROFS);
    EXPECT_EQ(drive()->usage, 0);
    EXPECT_FALSE(zip.locked);
    ASSERT_EQ(open(&rd), 0);
    // A later opener may not write either.
    EXPECT_EQ(open(&wr), -EROFS);
    EXPECT_EQ(drive()->usage, 1);
    BlockRequest r(READ, 0, 1, 512);
    EXPECT_TRUE(r.run());
    // A write that gets through anyway fails on the drive's data protection.
    BlockRequest w(WRITE, 0, 1, 512);
    EXPECT_FALSE(w.run());
    EXPECT_TRUE(logged("<3>ide-floppy: hdc: I/O error, pc = 2a, key =  7, asc = 27, ascq =  0\n")) << fake::klog;
    EXPECT_EQ(zip.medium[0], 0);
}

TEST_F(IdeFloppy, EjectOnlyWhenOpenOnce)
{
    init();
    ASSERT_EQ(open(&rd), 0);
    ASSERT_EQ(open(&rd), 0);
    EXPECT_EQ(idefloppy_driver.ioctl(drive(), &ino, &rd, 0x5309, 0), -EBUSY);
    EXPECT_FALSE(zip.ejected);
    release(&rd);
    zip.packets.clear();
    EXPECT_EQ(idefloppy_driver.ioctl(drive(), &ino, &rd, 0x5309, 0), 0);
    EXPECT_EQ(opcodes(), (std::vector<u8>{0x1e, 0x1b}));
    EXPECT_EQ(zip.packets[0][4], 0);
    EXPECT_EQ(zip.packets[1][4], 2);
    EXPECT_TRUE(zip.ejected);
    EXPECT_EQ(idefloppy_driver.ioctl(drive(), &ino, &rd, 0x5310, 0), -EIO);
}

TEST_F(IdeFloppy, FailingReadGivesUpAfterEightErrorsNamingTheCommand)
{
    init();
    ASSERT_EQ(open(&rd), 0);
    zip.packets.clear();
    zip.failing[0x28] = {-1, {3, 0x11, 0x00}};
    BlockRequest r(READ, 0, 1, 1024);
    EXPECT_FALSE(r.run());
    std::vector<u8> want;
    for (int k = 0; k < 8; k++) {
        want.push_back(0x28);
        want.push_back(0x03);
    }
    EXPECT_EQ(opcodes(), want);
    EXPECT_TRUE(logged("<3>ide-floppy: hdc: I/O error, pc = 28, key =  3, asc = 11, ascq =  0\n")) << fake::klog;
    // One failure, then the drive reads: the request ends well.
    zip.failing[0x28] = {1, {3, 0x11, 0x00}};
    BlockRequest again(READ, 4, 2, 512);
    EXPECT_TRUE(again.run());
    EXPECT_EQ(again.data[1][0], 5);
}

TEST_F(IdeFloppy, ExcessDataIsDroppedAndTheReadEnds)
{
    init();
    ASSERT_EQ(open(&rd), 0);
    zip.extra_in = 512;
    BlockRequest r(READ, 20, 2, 512);
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(logged("<3>ide-floppy: The floppy wants to send us more data than expected - discarding data\n"))
        << fake::klog;
    EXPECT_EQ(r.data[0][0], 20);
    EXPECT_EQ(r.data[1][0], 21);
    EXPECT_EQ(r.data[1][1], 0);
}

TEST_F(IdeFloppy, WrongInterruptReasonResetsTheDrive)
{
    init();
    ASSERT_EQ(open(&rd), 0);
    // The drive offers data for a write.
    idefloppy_packet* pc = &info()->pc_stack[0];
    BlockRequest w(WRITE, 0, 1, 512);
    group.current_rq = &w.rq;
    info()->pc = pc;
    idefloppy_create_rw_cmd(info(), pc, &w.rq, 0);
    dev::status = DRQ_STAT;
    dev::ireason = 2;
    dev::byte_count = 512;
    EXPECT_EQ(idefloppy_pc_intr(drive()), IDE_FINISHED);
    EXPECT_EQ(dev::resets, 1);
    EXPECT_TRUE(logged("<3>ide-floppy: We wanted to Write, <3>but the floppy wants us to Read !\n")) << fake::klog;
    dev::ireason = 3;
    EXPECT_EQ(idefloppy_pc_intr(drive()), IDE_FINISHED);
    EXPECT_TRUE(logged("<3>ide-floppy: CoD != 0 in idefloppy_pc_intr\n"));
    group.current_rq = nullptr;
}

TEST(IdeFloppyPackets, Builders)
{
    idefloppy_packet pc;
    idefloppy_create_mode_sense_cmd(&pc, 0x1b, 1);
    EXPECT_EQ(pc.c[2], 0x5b);
    EXPECT_EQ(pc.c[8], 20);
    EXPECT_EQ(pc.request_transfer, 20);
    fake::klog.clear();
    idefloppy_create_mode_sense_cmd(&pc, 0x08, 0);
    EXPECT_EQ(pc.request_transfer, 8);
    EXPECT_NE(fake::klog.find("<3>ide-floppy: unsupported page code in create_mode_sense_cmd\n"), std::string::npos);
    idefloppy_create_request_sense_cmd(&pc);
    EXPECT_EQ(pc.c[4], 255);
    EXPECT_EQ(pc.request_transfer, 18);
    idefloppy_create_read_capacity_cmd(&pc);
    EXPECT_EQ(pc.c[7], 255);
    EXPECT_EQ(pc.c[8], 255);
    EXPECT_EQ(pc.buffer, pc.pc_buffer);
    EXPECT_EQ(pc.buffer_size, 256);
}

}  // namespace
