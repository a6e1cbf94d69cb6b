// Host tests of the IDE driver's decisions: the boot options and their
// parser, the LBA capacity check, the disk geometry and addressing choice,
// BIOS geometry translation, the drive choice of the request loop, the
// identify-string clean-up and the error ladder over fake registers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <string>
#include "fake_log.h"
#include "ide_fakes.h"
#include "kernel_fakes.h"
#include <vemox/ide.h>

namespace {

// A register block at 0x1F0 whose status and error registers the test sets;
// every command written is recorded.
struct FakeRegs {
    u8 status = READY_STAT | SEEK_STAT;
    u8 error = 0;
    std::vector<u8> commands;
    std::map<u16, u8> last;
};
FakeRegs* regs;

u8 port_in(u16 port)
{
    if (port == 0x1F7 || port == 0x3F6)
        return regs->status;
    if (port == 0x1F1)
        return regs->error;
    auto it = regs->last.find(port);
    return it == regs->last.end() ? 0 : it->second;
}

void port_out(u8 v, u16 port)
{
    if (port == 0x80)
        return;
    if (port == 0x1F7)
        regs->commands.push_back(v);
    regs->last[port] = v;
}

class Ide : public ::testing::Test {
protected:
    FakeRegs r;
    void SetUp() override
    {
        regs = &r;
        fake::port_in = port_in;
        fake::port_out = port_out;
        fake::klog.clear();
        idefake::requests_ended = idefake::requests_failed = 0;
        for (unsigned i = 0; i < unsigned(MAX_HWIFS); i++)
            init_hwif_data(i);
        init_ide_data();
        idebus_parameter = 0;
        jiffies = 1000;
    }
    void TearDown() override
    {
        fake::port_in = nullptr;
        fake::port_out = nullptr;
    }
    static void option(const char* text)
    {
        char buf[64];
        strcpy(buf, text);
        ide_setup(buf);
    }
};

// --- boot options ---------------------------------------------------------

TEST_F(Ide, MatchParmKeywordsNumbersAndRejections)
{
    static const char* const kw[] = {"none", "noprobe", nullptr};
    struct Case {
        const char* text;
        int result;
        int vals[3];
    } cases[] = {
        {"=noprobe", -2, {}},
        {"=none", -1, {}},
        {"=1024,16,63", 3, {1024, 16, 63}},
        {"=0x168;0x36e,10", 3, {0x168, 0x36e, 10}},
        {"=0X1f0", 0, {}},          // capital X is no number
        {"=0x1F0", 0, {}},          // nor are capital hex digits
        {"noprobe", 0, {}},         // no '='
        {"=1,2,3,4", 0, {}},        // more numbers than asked for
        {"=12abc", 0, {}},
        {"=7", 1, {7}},
    };
    for (const Case& c : cases) {
        int vals[3] = {};
        EXPECT_EQ(match_parm(c.text, kw, vals, 3), c.result) << c.text;
        for (int i = 0; i < c.result; i++)
            EXPECT_EQ(vals[i], c.vals[i]) << c.text;
    }
    EXPECT_EQ(stridx("abc", 'c'), 2);
    EXPECT_EQ(stridx("abc", 0), -1);
    EXPECT_EQ(stridx("abc", 'd'), -1);
}

TEST_F(Ide, DriveGeometryOptionForcesBothViews)
{
    ide_hwifs[0].noprobe = 1;
    option("hdb=1024,16,63");
    ide_drive* d = &ide_hwifs[0].drives[1];
    EXPECT_EQ(d->cyl, 1024);
    EXPECT_EQ(d->bios_cyl, 1024);
    EXPECT_EQ(d->head, 16);
    EXPECT_EQ(d->bios_head, 16);
    EXPECT_EQ(d->sect, 63);
    EXPECT_EQ(d->bios_sect, 63);
    EXPECT_TRUE(d->present);
    EXPECT_TRUE(d->forced_geom);
    EXPECT_FALSE(ide_hwifs[0].noprobe);
    EXPECT_EQ(fake::klog, "ide_setup: hdb=1024,16,63\n");

    fake::klog.clear();
    option("hdb=1024,16");
    EXPECT_EQ(fake::klog, "ide_setup: hdb=1024,16 -- BAD OPTION\n");
}

TEST_F(Ide, DriveKeywordOptions)
{
    struct Case {
        const char* text;
        int slot, unit;
        bool (*check)(const ide_drive*);
    } cases[] = {
        {"hda=noprobe", 0, 0, [](const ide_drive* d) { return d->noprobe && !d->nobios; }},
        {"hdc=none", 1, 0, [](const ide_drive* d) { return d->noprobe && d->nobios; }},
        {"hdd=nowerr", 1, 1, [](const ide_drive* d) { return d->bad_wstat == 0x81; }},
        {"hde=cdrom", 2, 0, [](const ide_drive* d) { return d->present && d->media == ide_cdrom; }},
        {"hdf=autotune", 2, 1, [](const ide_drive* d) { return d->autotune == 1; }},
        {"hdg=noautotune", 3, 0, [](const ide_drive* d) { return d->autotune == 2; }},
        {"hdh=slow", 3, 1, [](const ide_drive* d) { return d->slow == 1; }},
        {"hdi=swapdata", 4, 0, [](const ide_drive* d) { return d->bswap == 1; }},
        {"hdl=bswap", 5, 1, [](const ide_drive* d) { return d->bswap == 1; }},
        {"hda=ide-floppy", 0, 0, [](const ide_drive* d) { return !strcmp(d->driver_req, "ide-flopp"); }},
    };
    for (const Case& c : cases) {
        SetUp();
        option(c.text);
        EXPECT_TRUE(c.check(&ide_hwifs[c.slot].drives[c.unit])) << c.text;
        EXPECT_EQ(fake::klog.find("BAD OPTION"), std::string::npos) << c.text;
    }
}

TEST_F(Ide, InterfaceOptions)
{
    option("ide1=0x168,0x36e,10");
    ide_hwif* h = &ide_hwifs[1];
    EXPECT_EQ(h->io_ports[IDE_DATA_OFFSET], 0x168);
    EXPECT_EQ(h->io_ports[IDE_STATUS_OFFSET], 0x16F);
    EXPECT_EQ(h->io_ports[IDE_CONTROL_OFFSET], 0x36E);
    EXPECT_EQ(h->irq, 10);
    EXPECT_EQ(h->chipset, ide_generic);
    fake::klog.clear();
    option("ide1=0x1e8");
    EXPECT_EQ(fake::klog, "ide_setup: ide1=0x1e8 -- BAD OPTION\n");

    option("ide2=0x1e8");
    EXPECT_EQ(ide_hwifs[2].io_ports[IDE_CONTROL_OFFSET], 0x1e8 + 0x206);
    EXPECT_EQ(ide_hwifs[2].irq, 0);

    option("ide0=serialize");
    EXPECT_TRUE(ide_hwifs[0].serialized && ide_hwifs[1].serialized);
    EXPECT_EQ(ide_hwifs[0].mate, &ide_hwifs[1]);
    EXPECT_EQ(ide_hwifs[1].mate, &ide_hwifs[0]);
    option("ide3=noprobe");
    EXPECT_TRUE(ide_hwifs[3].noprobe);
    option("ide4=reset");
    EXPECT_TRUE(ide_hwifs[4].reset);
    option("ide5=noautotune");
    EXPECT_EQ(ide_hwifs[5].drives[0].autotune, 2u);
    EXPECT_EQ(ide_hwifs[5].drives[1].autotune, 2u);

    fake::klog.clear();
    option("ide0=0X1f0");
    EXPECT_EQ(fake::klog, "ide_setup: ide0=0X1f0 -- BAD OPTION\n");
    // Chipset names only on a fresh ide0, and never once ide1 has a kind.
    fake::klog.clear();
    option("ide2=qd6580");
    EXPECT_EQ(fake::klog, "ide_setup: ide2=qd6580 -- BAD OPTION\n");
    SetUp();
    option("ide2=qd6580");
    EXPECT_EQ(fake::klog, "ide_setup: ide2=qd6580-- NOT SUPPORTED ON ide2\n");
    fake::klog.clear();
    option("ide0=dtc2278");
    EXPECT_EQ(fake::klog, "ide_setup: ide0=dtc2278\n -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n");
    option("ide1=0x170");
    fake::klog.clear();
    option("ide0=dtc2278");
    EXPECT_EQ(fake::klog, "ide_setup: ide0=dtc2278 -- BAD OPTION\n");
    fake::klog.clear();
    option("ide6=noprobe");
    EXPECT_EQ(fake::klog, "ide_setup: ide6=noprobe -- BAD OPTION\n");
}

TEST_F(Ide, BusSpeedOption)
{
    option("idebus=19");
    EXPECT_EQ(idebus_parameter, 0);
    EXPECT_NE(fake::klog.find("BAD BUS SPEED"), std::string::npos);
    option("idebus=33");
    EXPECT_EQ(idebus_parameter, 33);
    fake::klog.clear();
    option("idebus=33,2");
    EXPECT_EQ(fake::klog, "ide_setup: idebus=33,2 -- BAD OPTION\n");
}

// --- IDENTIFY data, capacity and geometry ---------------------------------

hd_driveid make_id(u16 cyls, u16 heads, u16 sectors, u32 lba)
{
    hd_driveid id;
    memset(&id, 0, sizeof(id));
    id.cyls = cyls;
    id.heads = heads;
    id.sectors = sectors;
    id.lba_capacity = lba;
    id.capability = 0x02;
    return id;
}

TEST_F(Ide, LbaCapacityCheck)
{
    struct Case {
        u16 cyls, heads, sectors, cur_cyls;
        u32 lba;
        int ok;
        u32 stored;
    } cases[] = {
        {16383, 16, 63, 0, 20000000, 1, 20000000},   // large drive
        {16383, 15, 63, 0, 16383u * 63 * 15, 1, 16383u * 63 * 15},
        // Only a capacity above the CHS one counts as close (unsigned difference).
        {16383, 16, 63, 0, 16383u * 63 * 16 - 1, 0, 16383u * 63 * 16 - 1},
        {4092, 16, 63, 16383, 20000000, 1, 20000000},
        {1000, 16, 63, 0, 1008000 + 100800, 0, 1008000 + 100800},  // 10% off
        {1000, 16, 63, 0, 1008000 + 100799, 1, 1008000 + 100799},
        {1000, 16, 63, 0, 1000000, 0, 1000000},       // below the CHS size
        // Halves swapped: repaired in place.
        {1000, 16, 63, 0, (1008000u << 16) | (1008000u >> 16), 1, 1008000},
    };
    for (const Case& c : cases) {
        hd_driveid id = make_id(c.cyls, c.heads, c.sectors, c.lba);
        id.cur_cyls = c.cur_cyls;
        EXPECT_EQ(lba_capacity_is_ok(&id), c.ok) << c.cyls << "/" << c.heads << " " << c.lba;
        EXPECT_EQ(id.lba_capacity, c.stored);
    }
}

TEST_F(Ide, FixstringSwapsAndCollapsesBlanks)
{
    struct Case {
        const char* raw;
        int n;
        int swap;
        const char* want;
    } cases[] = {
        {"EQUMH RADDSI K ", 16, 1, "QEMU HARDDISK"},
        {"  a   b  c   ", 14, 0, "a b c"},
        {"        ", 8, 1, ""},
    };
    for (const Case& c : cases) {
        u8 buf[64] = {};
        memcpy(buf, c.raw, strlen(c.raw));
        ide_fixstring(buf, c.n, c.swap);
        EXPECT_STREQ(reinterpret_cast<char*>(buf), c.want) << c.raw;
        for (int i = int(strlen(c.want)); i < (c.n & ~1); i++)
            EXPECT_EQ(buf[i], 0) << c.raw;
    }
}

// Sets up ide0 as probed with hda answering the given IDENTIFY data and
// runs the disk subdriver's attach.
ide_drive* attach_disk(hd_driveid* id)
{
    ide_hwif* hwif = &ide_hwifs[0];
    ide_drive* d = &hwif->drives[0];
    d->present = 1;
    d->id = static_cast<hd_driveid*>(std::malloc(sizeof(hd_driveid)));
    memcpy(d->id, id, sizeof(*id));
    hwif->present = 1;
    static hd_struct part[64];
    memset(part, 0, sizeof(part));
    d->part = part;
    idedisk_init();
    return d;
}

TEST_F(Ide, LargeDiskUsesLbaAndBiosTranslation)
{
    hd_driveid id = make_id(16383, 16, 63, 20000000);
    ide_drive* d = attach_disk(&id);
    ASSERT_NE(d->driver, nullptr);
    EXPECT_EQ(current_capacity(d), 20000000u);
    EXPECT_TRUE(d->select & 0x40);
    // The BIOS view keeps 16 heads while the cylinders fit in 16 bits.
    EXPECT_EQ(d->bios_head, 16);
    EXPECT_EQ(d->bios_sect, 63);
    EXPECT_EQ(d->bios_cyl, 20000000u / (16 * 63));
    EXPECT_NE(fake::klog.find("hda: , 9765MB w/0kB Cache, CHS=19841/16/63\n"), std::string::npos);
}

TEST_F(Ide, HugeDiskSwitchesBiosViewTo255Heads)
{
    hd_driveid id = make_id(16383, 16, 63, 80000000);
    ide_drive* d = attach_disk(&id);
    EXPECT_EQ(current_capacity(d), 80000000u);
    EXPECT_EQ(d->bios_head, 255);
    EXPECT_EQ(d->bios_sect, 63);
    EXPECT_EQ(d->bios_cyl, 80000000u / (255 * 63));
}

TEST_F(Ide, SmallDiskKeepsChsAndCurrentGeometry)
{
    hd_driveid id = make_id(1000, 16, 63, 0);
    id.capability = 0;
    id.field_valid = 1;
    id.cur_cyls = 2000;
    id.cur_heads = 8;
    id.cur_sectors = 63;
    // Current capacity stored high word first.
    u32 cap = 2000u * 8 * 63;
    id.cur_capacity0 = u16(cap >> 16);
    id.cur_capacity1 = u16(cap);
    ide_drive* d = attach_disk(&id);
    EXPECT_FALSE(d->select & 0x40);
    EXPECT_EQ(d->cyl, 2000);
    EXPECT_EQ(d->head, 8);
    EXPECT_EQ(d->bios_cyl, 1000);
    EXPECT_EQ(d->bios_head, 16);
    EXPECT_EQ(current_capacity(d), cap);
    EXPECT_EQ(d->id->cur_capacity0, u16(cap));
    EXPECT_EQ(d->id->cur_capacity1, u16(cap >> 16));
}

TEST_F(Ide, DiskWithoutHeadsOrLbaIsDropped)
{
    hd_driveid id = make_id(1000, 0, 63, 0);
    id.capability = 0;
    ide_drive* d = attach_disk(&id);
    EXPECT_EQ(d->driver, nullptr);
    EXPECT_NE(fake::klog.find("hda: INVALID GEOMETRY: 0 PHYSICAL HEADS?\n"), std::string::npos);
}

TEST_F(Ide, Xlate1024)
{
    hd_driveid id = make_id(2000, 16, 63, 0);
    id.capability = 0;
    ide_drive* d = attach_disk(&id);
    ASSERT_NE(d->driver, nullptr);
    ide_hwifs[0].major = 3;

    // Small enough: the tag is printed, nothing changes.
    d->bios_cyl = 1000;
    fake::klog.clear();
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 0), -1, " [EZD]"), 0);
    EXPECT_EQ(fake::klog, " [EZD] ");
    EXPECT_EQ(d->bios_cyl, 1000);

    d->bios_cyl = 2000;
    d->bios_head = 16;
    d->bios_sect = 63;
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 0), 0, " [DM6:MBR]"), 1);
    EXPECT_EQ(d->bios_cyl, 1000);
    EXPECT_EQ(d->bios_head, 32);
    EXPECT_EQ(d->bios_sect, 63);

    // Already translated to that many heads: nothing to do.
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 0), 32, "x"), 0);

    d->bios_cyl = 2000;
    d->bios_head = 16;
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 0), 1, " [DM6:DDO]"), 1);
    EXPECT_EQ(d->sect0, 63);
    EXPECT_EQ(d->part[0].nr_sects, long(2000 * 16 * 63 - 63));

    d->forced_geom = 1;
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 0), 0, "x"), 0);
    EXPECT_EQ(ide_xlate_1024(MKDEV(3, 64), 0, "x"), 0);  // no hdb
}

// --- the request loop's choice ---------------------------------------------

struct Group {
    ide_group g{};
    request rqs[2]{};
    ide_drive* a;
    ide_drive* b;
    explicit Group()
    {
        ide_hwif* hwif = &ide_hwifs[0];
        a = &hwif->drives[0];
        b = &hwif->drives[1];
        a->next = b;
        b->next = a;
        hwif->group = &g;
        g.drive = a;
        g.hwif = hwif;
        blk_dev[hwif->major].current_request = nullptr;
    }
};

TEST_F(Ide, ChooseDriveByWakeupAndSleep)
{
    Group grp;
    // Nothing queued: none.
    EXPECT_EQ(choose_drive(&grp.g), nullptr);

    grp.a->queue = &grp.rqs[0];
    grp.b->queue = &grp.rqs[1];
    grp.a->service_start = 900;
    grp.a->service_time = 100;  // wakes at 1100
    grp.b->service_start = 950;
    grp.b->service_time = 10;   // wakes at 970
    EXPECT_EQ(choose_drive(&grp.g), grp.b);

    // A drive whose sleep has passed goes before both.
    grp.a->sleep = 990;
    EXPECT_EQ(choose_drive(&grp.g), grp.a);
    // One still asleep is not a candidate.
    grp.a->sleep = 1010;
    EXPECT_EQ(choose_drive(&grp.g), grp.b);
    grp.b->queue = nullptr;
    EXPECT_EQ(choose_drive(&grp.g), nullptr);

    // A plugged major's drives wait for the unplug.
    grp.a->sleep = 0;
    blk_queue* q = &blk_dev[ide_hwifs[0].major];
    q->current_request = &q->plug;
    EXPECT_EQ(choose_drive(&grp.g), nullptr);
    q->current_request = nullptr;
    EXPECT_EQ(choose_drive(&grp.g), grp.a);
}

TEST_F(Ide, SlowDriveGivesWayWithNice1)
{
    Group grp;
    grp.a->queue = &grp.rqs[0];
    grp.g.drive = grp.b;  // b was served last and is due again soon
    // a: slow (50 ticks a command), due at 1080; b: due at 1010, after a's
    // last command began and before a is due.
    grp.a->nice1 = 1;
    grp.a->service_start = 980;
    grp.a->service_time = 50;
    grp.b->service_start = 1000;
    grp.b->service_time = 5;
    EXPECT_EQ(choose_drive(&grp.g), nullptr);
    // a waits at most 20 ticks.
    EXPECT_EQ(grp.a->sleep, 1000u + 20);
    // Without the courtesy flag a is served at once.
    grp.a->sleep = 0;
    grp.a->nice1 = 0;
    EXPECT_EQ(choose_drive(&grp.g), grp.a);
}

TEST_F(Ide, SleepingGroupArmsTimerAtLeastTwoTicksAhead)
{
    Group grp;
    grp.a->queue = &grp.rqs[0];
    grp.a->sleep = 1001;
    ide_do_request(&grp.g, 0);
    EXPECT_EQ(grp.g.busy, 1);
    EXPECT_EQ(grp.g.sleeping, 1);
    EXPECT_EQ(grp.g.timer.expires, 1002u);
    EXPECT_EQ(grp.g.current_rq, nullptr);
}

// A request past the end of its partition fails at once; a subdriver
// without an end hook (the disk and CD-ROM drivers) is ended the common way
// instead of through a null call.
TEST_F(Ide, BadAccessFailsThroughTheCommonEndWithoutASubdriverHook)
{
    Group grp;
    ide_driver drv{};
    drv.name = "ide-test";
    request rq{};
    rq.cmd = READ;
    rq.rq_status = RQ_ACTIVE;
    rq.rq_dev = MKDEV(ide_hwifs[0].major, 0);
    rq.sector = 90;
    rq.nr_sectors = 20;
    hd_struct part[1 << PARTN_BITS] = {};
    part[0].nr_sects = 100;
    hd_struct* old_part = grp.a->part;
    grp.a->part = part;
    grp.a->hwif = &ide_hwifs[0];
    grp.a->driver = &drv;
    grp.a->queue = &rq;
    grp.g.current_rq = &rq;
    int failed = idefake::requests_failed;
    EXPECT_EQ(start_request(grp.a), IDE_FINISHED);
    EXPECT_EQ(idefake::requests_failed, failed + 1);
    EXPECT_EQ(rq.rq_status, RQ_INACTIVE);
    grp.a->driver = nullptr;
    grp.a->part = old_part;
}

// --- the error ladder --------------------------------------------------------

struct LadderRig {
    Group grp;
    request rq{};
    explicit LadderRig(int cmd)
    {
        rq.cmd = cmd;
        rq.rq_status = RQ_ACTIVE;
        rq.nr_sectors = 2;
        grp.a->queue = &rq;
        grp.g.current_rq = &rq;
        grp.g.busy = 1;
        grp.a->special = 0;
        grp.a->media = ide_disk;
    }
};

TEST_F(Ide, LadderRecalibratesThenResetsThenFails)
{
    LadderRig rig(WRITE);
    r.status = READY_STAT | SEEK_STAT | ERR_STAT;
    r.error = ID_ERR;
    struct Step {
        int result;
        bool recal;
        bool reset;
    } steps[] = {
        {IDE_FINISHED, false, false},    // 0 -> 1
        {IDE_FINISHED, true, false},     // 1 -> recalibrate, 2
        {IDE_FINISHED, false, false},    // 2 -> 3
        {IDE_IN_PROGRESS, false, true},  // 3 -> reset, 4
        {IDE_FINISHED, false, false},
        {IDE_FINISHED, true, false},
        {IDE_FINISHED, false, false},
        {IDE_IN_PROGRESS, false, true},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        rig.grp.a->special = 0;
        rig.grp.g.handler = nullptr;
        rig.grp.g.poll_deadline = 0;
        r.commands.clear();
        int res = ide_error(rig.grp.a, "write_intr", r.status);
        EXPECT_EQ(res, steps[i].result) << "step " << i;
        EXPECT_EQ(bool(rig.grp.a->special & SPECIAL_RECALIBRATE), steps[i].recal) << "step " << i;
        EXPECT_EQ(rig.grp.g.handler != nullptr, steps[i].reset) << "step " << i;
        EXPECT_EQ(rig.rq.errors, int(i + 1)) << "step " << i;
    }
    EXPECT_EQ(idefake::requests_failed, 0);
    rig.grp.g.handler = nullptr;
    EXPECT_EQ(ide_error(rig.grp.a, "write_intr", r.status), IDE_FINISHED);
    EXPECT_EQ(idefake::requests_failed, 1);
    EXPECT_EQ(rig.grp.a->queue, nullptr);
}

TEST_F(Ide, ErrorClassification)
{
    struct Case {
        u8 status, error;
        int errors_before, errors_after;
        bool reset;
    } cases[] = {
        {BUSY_STAT, 0, 0, 4, true},                        // busy: reset at once
        {READY_STAT | WRERR_STAT, 0, 0, 4, true},          // write fault
        {READY_STAT | ERR_STAT, BBD_ERR, 0, 8, false},     // bad block: give up
        {READY_STAT | ERR_STAT, ECC_ERR, 2, 8, false},
        {READY_STAT | ERR_STAT, ABRT_ERR | ICRC_ERR, 0, 1, false},  // CRC: retried
        {READY_STAT | ERR_STAT, TRK0_ERR, 0, 2, false},    // recalibrate
    };
    for (const Case& c : cases) {
        SetUp();
        idefake::requests_failed = 0;
        LadderRig rig(READ);
        rig.rq.errors = c.errors_before;
        r.status = c.status;
        r.error = c.error;
        ide_error(rig.grp.a, "read_intr", c.status);
        if (c.errors_after == 8) {
            EXPECT_EQ(idefake::requests_failed, 1) << int(c.status) << "/" << int(c.error);
        } else {
            EXPECT_EQ(rig.rq.errors, c.errors_after) << int(c.status) << "/" << int(c.error);
            EXPECT_EQ(rig.grp.g.handler != nullptr, c.reset) << int(c.status) << "/" << int(c.error);
        }
    }
    // With nowerr a write fault is no reason to reset.
    SetUp();
    LadderRig rig(WRITE);
    rig.grp.a->nowerr = 1;
    r.status = READY_STAT | WRERR_STAT;
    ide_error(rig.grp.a, "write_intr", r.status);
    EXPECT_EQ(rig.rq.errors, 1);
    EXPECT_EQ(rig.grp.g.handler, nullptr);
}

TEST_F(Ide, StatusDumpNamesBitsAndAddress)
{
    Group grp;
    request rq{};
    rq.sector = 1234;
    grp.g.current_rq = &rq;
    r.error = ID_ERR;
    r.last[0x1F6] = 0xE1;
    r.last[0x1F5] = 0x02;
    r.last[0x1F4] = 0x03;
    r.last[0x1F3] = 0x04;
    EXPECT_EQ(ide_dump_status(grp.a, "read_intr", 0x51), ID_ERR);
    EXPECT_EQ(fake::klog,
              "hda: read_intr: status=0x51 { DriveReady SeekComplete Error }\n"
              "hda: read_intr: error=0x10 { SectorIdNotFound }, LBAsect=16909060, sector=1234\n");
}

// A drive that fails every read fails every retry and bus reset as well:
// each kind of report (the same status and error bytes; the same reset
// result) is printed at most 5 times a minute, the number left out once
// the minute is over; another kind is printed on its own count.
TEST_F(Ide, RepeatedErrorsOfOneKindAreLimited)
{
    auto count = [](const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = fake::klog.find(what, at)) != std::string::npos; at += what.size())
            n++;
        return n;
    };
    // Runs one read request through the whole ladder, with its resets.
    auto fail_request = [&](u8 error) {
        LadderRig rig(READ);
        r.status = READY_STAT | SEEK_STAT | ERR_STAT;
        r.error = error;
        int calls = 0;
        while (rig.grp.a->queue && calls++ < 20) {
            rig.grp.g.handler = nullptr;
            if (ide_error(rig.grp.a, "read_intr", r.status) == IDE_IN_PROGRESS) {
                ide_handler_t poll = rig.grp.g.handler;
                rig.grp.g.handler = nullptr;
                EXPECT_EQ(poll(rig.grp.a), IDE_FINISHED);
            }
        }
        EXPECT_EQ(rig.grp.a->queue, nullptr);
        return calls;
    };
    int reports = 0;
    for (int n = 0; n < 10; n++)
        reports += fail_request(ABRT_ERR);
    EXPECT_EQ(idefake::requests_failed, 10);
    EXPECT_EQ(reports, 10 * (ERROR_MAX + 1));
    EXPECT_EQ(count("hda: read_intr: status=0x51 { DriveReady SeekComplete Error }\n"), 5u);
    EXPECT_EQ(count("hda: read_intr: error=0x04 { DriveStatusError }\n"), 5u);
    EXPECT_EQ(count("ide0: reset: "), 5u);
    EXPECT_EQ(count("suppressed"), 0u);

    // Another kind of error is reported while the first is held back.
    fake::klog.clear();
    fail_request(ECC_ERR);
    EXPECT_EQ(count("hda: read_intr: error=0x40 { UncorrectableError }"), 1u);

    // A minute later the count left out comes first, then the report.
    fake::klog.clear();
    jiffies = jiffies + 60 * HZ;
    LadderRig rig(READ);
    r.error = ABRT_ERR;
    ide_error(rig.grp.a, "read_intr", r.status);
    EXPECT_EQ(fake::klog, "hda: " + std::to_string(reports - 5) +
                              " more errors with status=0x51 error=0x04 suppressed\n"
                              "hda: read_intr: status=0x51 { DriveReady SeekComplete Error }\n"
                              "hda: read_intr: error=0x04 { DriveStatusError }\n");
}

TEST_F(Ide, DriveCommandFailsAtOnce)
{
    LadderRig rig(IDE_DRIVE_CMD);
    u8 args[4] = {0xEC, 0, 0, 0};
    rig.rq.buffer = reinterpret_cast<char*>(args);
    r.status = READY_STAT | ERR_STAT;
    r.error = ABRT_ERR;
    EXPECT_EQ(ide_error(rig.grp.a, "drive_cmd", r.status), IDE_FINISHED);
    EXPECT_EQ(rig.rq.errors, 1);
    EXPECT_EQ(args[0], READY_STAT | ERR_STAT);
    EXPECT_EQ(args[1], ABRT_ERR);
    EXPECT_EQ(rig.grp.a->queue, nullptr);
    EXPECT_EQ(rig.rq.rq_status, RQ_INACTIVE);
}

TEST_F(Ide, SettingsSortedRangeCheckedAndRemovable)
{
    ide_drive* d = &ide_hwifs[0].drives[0];
    ide_group g{};
    ide_hwifs[0].group = &g;
    ide_add_generic_settings(d);
    std::string names;
    for (ide_setting* s = d->settings; s; s = s->next)
        names += std::string(s->name) + " ";
    EXPECT_EQ(names, "io_32bit keepsettings nice1 pio_mode slow unmaskirq using_dma ");
    fake::has_capability = 1;
    ide_setting* s = ide_find_setting_by_ioctl(d, HDIO_SET_32BIT);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ide_write_setting(d, s, 4), -22);
    EXPECT_EQ(ide_write_setting(d, s, 3), 0);
    EXPECT_EQ(ide_read_setting(d, s), 3);
    s = ide_find_setting_by_name(d, "keepsettings");
    EXPECT_EQ(ide_write_setting(d, s, 1), 0);
    EXPECT_EQ(d->keep_settings, 1);
    fake::has_capability = 0;
    EXPECT_EQ(ide_write_setting(d, s, 0), -13);
    fake::has_capability = 1;
    EXPECT_EQ(ide_read_setting(d, ide_find_setting_by_name(d, "pio_mode")), -22);
    // Settings added with a subdriver leave with it.
    static ide_driver drv{};
    d->driver = &drv;
    ide_add_setting(d, "aaa", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &d->slow, nullptr);
    EXPECT_STREQ(d->settings->name, "aaa");
    auto_remove_settings(d);
    EXPECT_STREQ(d->settings->name, "io_32bit");
    d->driver = nullptr;
    fake::has_capability = 0;
}

}  // namespace

namespace {

// An interface in service with hda on a group of its own.
ide_group* serve_hwif0()
{
    ide_hwif* hwif = &ide_hwifs[0];
    ide_drive* d = &hwif->drives[0];
    auto* g = static_cast<ide_group*>(std::calloc(1, sizeof(ide_group)));
    hwif->present = 1;
    d->present = 1;
    hwif->irq = 14;
    hwif->group = g;
    hwif->next = hwif;
    g->hwif = hwif;
    g->drive = d;
    d->next = d;
    return g;
}

TEST_F(Ide, UnregisterKeepsAGroupThatIsStillWorking)
{
    ide_group* g = serve_hwif0();
    g->busy = 1;
    ide_unregister(0);
    EXPECT_TRUE(ide_hwifs[0].present);
    EXPECT_EQ(ide_hwifs[0].group, g);
    EXPECT_NE(fake::klog.find("ide0: busy, not unregistered\n"), std::string::npos);

    // An armed timer (a reset poll, a sleeping drive) keeps it too.
    g->busy = 0;
    g->timer.prev = &g->timer.next;
    ide_unregister(0);
    EXPECT_TRUE(ide_hwifs[0].present);

    // An open drive keeps its interface.
    g->timer.prev = nullptr;
    ide_hwifs[0].drives[0].usage = 1;
    ide_unregister(0);
    EXPECT_TRUE(ide_hwifs[0].present);

    ide_hwifs[0].drives[0].usage = 0;
    ide_unregister(0);
    EXPECT_FALSE(ide_hwifs[0].present);
    EXPECT_EQ(ide_hwifs[0].group, nullptr);
    EXPECT_FALSE(ide_hwifs[0].drives[0].present);
}

}  // namespace
