// The uniform CD-ROM layer over a scripted drive: registration, the open
// and release policy (tray, disc type, door, eject), the medium-change
// latches, address formats, the layer's ioctls, the packet-command ioctls
// (audio frames, send-packet, DVD structures) and /proc/sys/dev/cdrom.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <vemox/cdrom.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/sysctl.h>
#include <uapi/errno.h>
#include "cdrom_fakes.h"
#include "fake_log.h"
#include "kernel_fakes.h"

namespace {

struct Track {
    u8 ctrl;    // control nibble
    u8 format;  // 0, 0x10 CD-I, 0x20 XA
};

struct FakeDrive {
    cdrom_ops ops{};
    cdrom_device cdi{};
    int status = CDS_DISC_OK;
    int status_after_close = CDS_DISC_OK;
    int toc_error = 0;
    std::vector<Track> tracks{{CDROM_DATA_TRACK, 0}};
    int pending_change = 0;
    int opens = 0, quick_opens = 0, releases = 0;
    std::vector<int> tray_moves, locks;
    std::vector<std::vector<u8>> packets;  // command bytes of every packet
    std::vector<unsigned> packet_lengths;
    std::function<int(cdrom_command*)> on_packet;

    static FakeDrive* of(cdrom_device* cdi) { return static_cast<FakeDrive*>(cdi->handle); }

    explicit FakeDrive(kdev_t dev, int caps = 0x3ffff)
    {
        ops.open = [](cdrom_device* c, int purpose) {
            (purpose ? of(c)->quick_opens : of(c)->opens)++;
            return 0;
        };
        ops.release = [](cdrom_device* c) { of(c)->releases++; };
        ops.drive_status = [](cdrom_device* c, int) { return of(c)->status; };
        ops.media_changed = [](cdrom_device* c, int) {
            int r = of(c)->pending_change;
            of(c)->pending_change = 0;
            return r;
        };
        ops.tray_move = [](cdrom_device* c, int pos) {
            of(c)->tray_moves.push_back(pos);
            of(c)->status = pos ? CDS_TRAY_OPEN : of(c)->status_after_close;
            return 0;
        };
        ops.lock_door = [](cdrom_device* c, int lock) {
            of(c)->locks.push_back(lock);
            return 0;
        };
        ops.select_speed = [](cdrom_device*, int) { return 0; };
        ops.get_last_session = [](cdrom_device*, cdrom_multisession* ms) {
            ms->addr.lba = 0;
            ms->xa_flag = 0;
            return 0;
        };
        ops.get_mcn = [](cdrom_device*, cdrom_mcn* m) {
            std::memcpy(m->medium_catalog_number, "1234567890123", 14);
            return 0;
        };
        ops.reset = [](cdrom_device*) { return 0; };
        ops.audio_ioctl = [](cdrom_device* c, unsigned cmd, void* arg) {
            FakeDrive* d = of(c);
            if (d->toc_error)
                return d->toc_error;
            if (cmd == CDROMREADTOCHDR) {
                auto* h = static_cast<cdrom_tochdr*>(arg);
                h->cdth_trk0 = 1;
                h->cdth_trk1 = u8(d->tracks.size());
                return 0;
            }
            if (cmd == CDROMREADTOCENTRY) {
                auto* e = static_cast<cdrom_tocentry*>(arg);
                // Track n starts at LBA 1000 × (n − 1); the lead-out at 1000 × count.
                int n = e->cdte_track == CDROM_LEADOUT ? int(d->tracks.size()) + 1 : e->cdte_track;
                int lba = 1000 * (n - 1);
                u8 ctrl = n <= int(d->tracks.size()) ? d->tracks[size_t(n - 1)].ctrl : 0;
                e->cdte_adr_ctrl = u8(1 | ctrl << 4);
                e->cdte_addr.lba = lba;
                u8 f = CDROM_LBA;
                sanitize_format(&e->cdte_addr, &f, CDROM_MSF);
                e->cdte_format = n <= int(d->tracks.size()) && d->tracks[size_t(n - 1)].format
                                     ? d->tracks[size_t(n - 1)].format
                                     : CDROM_MSF;
                return 0;
            }
            return -EINVAL;
        };
        ops.dev_ioctl = [](cdrom_device*, unsigned, unsigned long) { return 77; };
        ops.capability = caps;
        ops.generic_packet = [](cdrom_device* c, cdrom_command* cgc) {
            FakeDrive* d = of(c);
            d->packets.emplace_back(cgc->cmd, cgc->cmd + 12);
            d->packet_lengths.push_back(cgc->data_len);
            return d->on_packet ? d->on_packet(cgc) : 0;
        };
        cdi.ops = &ops;
        cdi.handle = this;
        cdi.dev = dev;
        cdi.capacity = 1;
        cdi.speed = 32;
        std::snprintf(cdi.name, sizeof(cdi.name), "hd%c", 'c' + ((dev & 0xff) >> 6));
    }
};

task_struct task;

class Cdrom : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fake::klog.clear();
        topCdromPtr = nullptr;
        cdrom_autoclose = 1;
        cdrom_autoeject = 0;
        cdrom_lockdoor = 1;
        cdrom_check_media_type = 0;
        cdrom_debug = 1;
        cdrom_keeplocked = 0;
        std::memset(&task, 0, sizeof(task));
        task.pid = 321;
        fake::current_task = &task;
        fake::has_capability = 1;
        cdfake::kmalloc_live = 0;
    }
    void TearDown() override { EXPECT_EQ(cdfake::kmalloc_live, 0) << "an area was not freed"; }

    static inode node(kdev_t dev)
    {
        inode i;
        std::memset(&i, 0, sizeof(i));
        i.i_rdev = dev;
        return i;
    }
    static file open_file(unsigned flags = 0, unsigned mode = 1)
    {
        file f;
        std::memset(&f, 0, sizeof(f));
        f.f_flags = flags;
        f.f_mode = u16(mode);
        return f;
    }
    static int open(FakeDrive& d, unsigned flags = 0, unsigned mode = 1)
    {
        inode i = node(d.cdi.dev);
        file f = open_file(flags, mode);
        return cdrom_open(&i, &f);
    }
    static void release(FakeDrive& d, unsigned flags = 0)
    {
        inode i = node(d.cdi.dev);
        file f = open_file(flags);
        cdrom_release(&i, &f);
    }
    static int ioctl(FakeDrive& d, unsigned cmd, unsigned long arg = 0)
    {
        inode i = node(d.cdi.dev);
        return cdrom_ioctl(&i, nullptr, cmd, arg);
    }
    template <typename T>
    static int ioctl(FakeDrive& d, unsigned cmd, T* arg)
    {
        return ioctl(d, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

TEST_F(Cdrom, RegistrationSetsOptionsClearsEmptySlotsInTheSharedTableAndFindsPartitionMinors)
{
    FakeDrive a(MKDEV(22, 0));
    a.ops.reset = nullptr;
    a.ops.get_mcn = nullptr;
    a.ops.n_minors = 5;
    cdrom_autoeject = 1;
    cdrom_check_media_type = 1;
    ASSERT_EQ(register_cdrom(&a.cdi), 0);
    EXPECT_EQ(a.ops.capability & (CDC_RESET | CDC_MCN), 0);
    EXPECT_EQ(a.ops.n_minors, 0);
    EXPECT_EQ(a.cdi.options, unsigned(CDO_USE_FFLAGS | CDO_AUTO_CLOSE | CDO_AUTO_EJECT | CDO_LOCK | CDO_CHECK_TYPE));
    EXPECT_NE(fake::klog.find("<6>Uniform CD-ROM driver Revision: 3.10\n"), std::string::npos);
    EXPECT_NE(fake::klog.find("<6>cdrom: drive \"/dev/hdc\" registered\n"), std::string::npos);

    // A second drive on the same table: the table's count starts again.
    cdrom_device b = a.cdi;
    b.dev = MKDEV(22, 64);
    a.ops.n_minors = 3;
    ASSERT_EQ(register_cdrom(&b), 0);
    EXPECT_EQ(a.ops.n_minors, 0);

    EXPECT_EQ(cdrom_find_device(MKDEV(22, 64)), &b);
    EXPECT_EQ(cdrom_find_device(MKDEV(22, 0)), &a.cdi);
    cdrom_device whole = a.cdi;
    whole.dev = MKDEV(22, 0xbf);
    ASSERT_EQ(register_cdrom(&whole), 0);
    EXPECT_EQ(cdrom_find_device(MKDEV(22, 0x82)), &whole);  // no exact match: the minor | 0x3f rule
    EXPECT_EQ(cdrom_find_device(MKDEV(22, 0xbf)), &whole);
    ASSERT_EQ(unregister_cdrom(&whole), 0);
    EXPECT_EQ(cdrom_find_device(MKDEV(3, 0)), nullptr);

    cdrom_device absent = a.cdi;
    absent.dev = MKDEV(22, 1);
    EXPECT_EQ(unregister_cdrom(&absent), -2);
    EXPECT_EQ(topCdromPtr, &b);
    EXPECT_EQ(unregister_cdrom(&b), 0);
    EXPECT_EQ(a.ops.n_minors, -2);
    EXPECT_EQ(topCdromPtr, &a.cdi);

    FakeDrive bad(MKDEV(255, 0));
    EXPECT_EQ(register_cdrom(&bad.cdi), -1);
    FakeDrive no_open(MKDEV(23, 0));
    no_open.ops.release = nullptr;
    EXPECT_EQ(register_cdrom(&no_open.cdi), -2);
}

TEST_F(Cdrom, OpenPolicy)
{
    struct Case {
        const char* what;
        int status, status_after_close;
        std::vector<Track> tracks;
        int toc_error;
        int check_type;
        unsigned flags;
        int result;
        std::vector<int> tray_moves;
        std::vector<int> locks;
    } cases[] = {
        {"data disc", CDS_DISC_OK, 0, {{4, 0}}, 0, 0, 0, 0, {}, {1}},
        {"tray open, closed by autoclose", CDS_TRAY_OPEN, CDS_DISC_OK, {{4, 0}}, 0, 0, 0, 0, {0}, {1}},
        {"tray open, still no disc", CDS_TRAY_OPEN, CDS_NO_DISC, {{4, 0}}, 0, 0, 0, -ENOMEDIUM, {0}, {0}},
        {"drive not ready", CDS_DRIVE_NOT_READY, 0, {{4, 0}}, 0, 0, 0, -ENOMEDIUM, {}, {0}},
        {"no disc in the TOC", CDS_DISC_OK, 0, {{4, 0}}, -ENOMEDIUM, 0, 0, -ENOMEDIUM, {}, {0}},
        {"audio only, type not checked", CDS_DISC_OK, 0, {{0, 0}}, 0, 0, 0, 0, {}, {1}},
        {"audio only, type checked", CDS_DISC_OK, 0, {{0, 0}}, 0, 1, 0, -EMEDIUMTYPE, {}, {0}},
        {"CD-I only counts as no data", CDS_DISC_OK, 0, {{4, 0x10}}, 0, 1, 0, -EMEDIUMTYPE, {}, {0}},
        {"mixed, type checked", CDS_DISC_OK, 0, {{4, 0}, {0, 0}}, 0, 1, 0, 0, {}, {1}},
        {"non-blocking: no checks", CDS_TRAY_OPEN, 0, {}, -ENOMEDIUM, 1, O_NONBLOCK, 0, {}, {}},
    };
    for (auto& c : cases) {
        SetUp();
        cdrom_check_media_type = c.check_type;
        FakeDrive d(MKDEV(22, 0));
        d.status = c.status;
        d.status_after_close = c.status_after_close;
        d.tracks = c.tracks;
        d.toc_error = c.toc_error;
        ASSERT_EQ(register_cdrom(&d.cdi), 0);
        int disk_changes = cdfake::disk_changes;
        EXPECT_EQ(open(d, c.flags), c.result) << c.what;
        EXPECT_EQ(d.tray_moves, c.tray_moves) << c.what;
        EXPECT_EQ(d.locks, c.locks) << c.what;
        EXPECT_EQ(d.cdi.use_count, c.result ? 0 : 1) << c.what;
        EXPECT_EQ(cdfake::disk_changes, disk_changes + 1) << c.what << ": the media check runs after every open";
        if (c.result == -EMEDIUMTYPE) {
            EXPECT_NE(fake::klog.find("<6>cdrom: pid 321 must open device O_NONBLOCK!\n"), std::string::npos);
        }
    }
}

TEST_F(Cdrom, AutocloseOffOrNoCloseCapabilityFailsWithoutMovingTheTray)
{
    cdrom_autoclose = 0;
    FakeDrive d(MKDEV(22, 0));
    d.status = CDS_TRAY_OPEN;
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    EXPECT_EQ(open(d), -ENOMEDIUM);
    EXPECT_TRUE(d.tray_moves.empty());
    EXPECT_NE(fake::klog.find("this drive can't close the tray"), std::string::npos);
}

TEST_F(Cdrom, WriteOpensNeedDvdRam)
{
    FakeDrive d(MKDEV(22, 0), 0x3ffff & ~CDC_DVD_RAM);
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    EXPECT_EQ(open(d, 0, FMODE_WRITE | 1), -EROFS);
    EXPECT_EQ(d.opens, 0);
    FakeDrive ram(MKDEV(22, 64));
    ASSERT_EQ(register_cdrom(&ram.cdi), 0);
    EXPECT_EQ(open(ram, 0, FMODE_WRITE | 1), 0);
    EXPECT_EQ(open(d, 0, 1), 0);
    inode unknown = node(MKDEV(9, 9));
    EXPECT_EQ(cdrom_open(&unknown, nullptr), -ENODEV);
}

TEST_F(Cdrom, ReleaseUnlocksAtLastCloseAndEjectsOnlyDataOpens)
{
    cdrom_autoeject = 1;
    FakeDrive d(MKDEV(22, 0));
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    ASSERT_EQ(open(d), 0);
    ASSERT_EQ(open(d), 0);
    release(d);
    EXPECT_EQ(d.locks, (std::vector<int>{1, 1}));
    EXPECT_TRUE(d.tray_moves.empty());
    release(d);
    EXPECT_EQ(d.locks, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(d.tray_moves, std::vector<int>{1});
    EXPECT_EQ(d.releases, 2);
    EXPECT_GE(cdfake::syncs, 1);

    // A non-blocking open never ejects at its close.
    d.tray_moves.clear();
    ASSERT_EQ(open(d, O_NONBLOCK), 0);
    release(d, O_NONBLOCK);
    EXPECT_TRUE(d.tray_moves.empty());

    // The lock ioctl's keeplocked survives the last close.
    ASSERT_EQ(open(d), 0);
    d.locks.clear();
    EXPECT_EQ(ioctl(d, CDROM_LOCKDOOR, 1), 0);
    release(d);
    EXPECT_EQ(d.locks, std::vector<int>{1});
}

TEST_F(Cdrom, OneMediumChangeIsSeenOnceByEachConsumer)
{
    FakeDrive d(MKDEV(22, 0));
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    d.pending_change = 1;
    EXPECT_EQ(cdrom_media_changed(d.cdi.dev), 1);
    EXPECT_EQ(cdrom_media_changed(d.cdi.dev), 0);
    EXPECT_EQ(ioctl(d, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    EXPECT_EQ(ioctl(d, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 0);
    d.pending_change = 1;
    EXPECT_EQ(ioctl(d, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    EXPECT_EQ(cdrom_media_changed(d.cdi.dev), 1);
    d.cdi.mask = CDC_MEDIA_CHANGED;
    EXPECT_EQ(cdrom_media_changed(d.cdi.dev), 0);
    EXPECT_EQ(ioctl(d, CDROM_MEDIA_CHANGED, CDSL_CURRENT), -ENOSYS);
}

TEST(CdromFormat, SanitizeConvertsBothWays)
{
    struct {
        int lba;
        u8 m, s, f;
    } cases[] = {{0, 0, 2, 0}, {-150, 0, 0, 0}, {16, 0, 2, 16}, {75 * 58, 1, 0, 0}, {333332, 74, 06, 32}};
    for (auto& c : cases) {
        cdrom_addr a;
        a.lba = c.lba;
        u8 fmt = CDROM_LBA;
        sanitize_format(&a, &fmt, CDROM_MSF);
        EXPECT_EQ(fmt, CDROM_MSF);
        EXPECT_EQ(a.msf.minute, c.m) << c.lba;
        EXPECT_EQ(a.msf.second, c.s) << c.lba;
        EXPECT_EQ(a.msf.frame, c.f) << c.lba;
        sanitize_format(&a, &fmt, CDROM_LBA);
        EXPECT_EQ(a.lba, c.lba);
        sanitize_format(&a, &fmt, CDROM_LBA);  // same format: untouched
        EXPECT_EQ(a.lba, c.lba);
    }
}

TEST_F(Cdrom, EjectLockAndOptionIoctls)
{
    FakeDrive d(MKDEV(22, 0));
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    ASSERT_EQ(open(d), 0);
    d.locks.clear();
    EXPECT_EQ(ioctl(d, CDROMEJECT), 0);
    EXPECT_EQ(d.locks, std::vector<int>{0});
    EXPECT_EQ(d.tray_moves, std::vector<int>{1});
    ASSERT_EQ(open(d, O_NONBLOCK), 0);
    EXPECT_EQ(ioctl(d, CDROMEJECT), -EBUSY);

    // Unlocking while open twice: refused, but keeplocked is already cleared.
    cdrom_keeplocked = 1;
    EXPECT_EQ(ioctl(d, CDROM_LOCKDOOR, 0), -EBUSY);
    EXPECT_EQ(cdrom_keeplocked, 0);

    unsigned before = d.cdi.options;
    EXPECT_EQ(ioctl(d, CDROM_SET_OPTIONS, 0), int(before));
    EXPECT_EQ(ioctl(d, CDROM_CLEAR_OPTIONS, CDO_LOCK), int(before & ~CDO_LOCK));
    EXPECT_EQ(ioctl(d, CDROM_SET_OPTIONS, CDO_LOCK), int(before));
    d.cdi.mask = CDC_LOCK | CDC_CLOSE_TRAY;
    EXPECT_EQ(ioctl(d, CDROM_SET_OPTIONS, CDO_LOCK), -ENOSYS);
    EXPECT_EQ(ioctl(d, CDROM_SET_OPTIONS, CDO_AUTO_CLOSE), -ENOSYS);
    EXPECT_EQ(ioctl(d, CDROM_LOCKDOOR, 1), -EOPNOTSUPP);
    EXPECT_EQ(ioctl(d, CDROM_GET_CAPABILITY), 0x3ffff & ~(CDC_LOCK | CDC_CLOSE_TRAY));
    EXPECT_EQ(ioctl(d, CDROMEJECT_SW, 1), 0);
    EXPECT_EQ(d.cdi.options & (CDO_AUTO_CLOSE | CDO_AUTO_EJECT), unsigned(CDO_AUTO_CLOSE | CDO_AUTO_EJECT));

    fake::has_capability = 0;
    EXPECT_EQ(ioctl(d, CDROMRESET), -EACCES);
    EXPECT_EQ(ioctl(d, CDROM_DEBUG, 0), -EACCES);
    // What the layer does not know goes to the driver.
    d.ops.capability &= ~CDC_GENERIC_PACKET;
    EXPECT_EQ(ioctl(d, 0x5380), 77);
}

TEST_F(Cdrom, MultisessionAndTocEntryAddressFormats)
{
    FakeDrive d(MKDEV(22, 0));
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    for (u8 bad : {0, 3}) {
        cdrom_multisession ms{};
        ms.addr_format = bad;
        EXPECT_EQ(ioctl(d, CDROMMULTISESSION, &ms), -EINVAL);
    }
    cdrom_multisession ms{};
    ms.addr_format = CDROM_MSF;
    ASSERT_EQ(ioctl(d, CDROMMULTISESSION, &ms), 0);
    EXPECT_EQ(ms.addr_format, CDROM_MSF);
    EXPECT_EQ(ms.addr.msf.minute, 0);
    EXPECT_EQ(ms.addr.msf.second, 2);
    EXPECT_EQ(ms.addr.msf.frame, 0);

    d.tracks = {{4, 0}, {0, 0}};
    cdrom_tocentry e{};
    e.cdte_track = CDROM_LEADOUT;
    e.cdte_format = CDROM_LBA;
    ASSERT_EQ(ioctl(d, CDROMREADTOCENTRY, &e), 0);
    EXPECT_EQ(e.cdte_addr.lba, 2000);
    e.cdte_track = 1;
    e.cdte_format = CDROM_MSF;
    ASSERT_EQ(ioctl(d, CDROMREADTOCENTRY, &e), 0);
    EXPECT_EQ(e.cdte_addr.msf.second, 2);
    EXPECT_EQ(e.cdte_adr_ctrl >> 4, CDROM_DATA_TRACK);
    e.cdte_format = 0;
    EXPECT_EQ(ioctl(d, CDROMREADTOCENTRY, &e), -EINVAL);
}

TEST_F(Cdrom, DiscStatus)
{
    struct {
        std::vector<Track> tracks;
        int toc_error;
        int status;
    } cases[] = {
        {{{0, 0}, {0, 0}}, 0, CDS_AUDIO},
        {{{4, 0}, {0, 0}}, 0, CDS_MIXED},
        {{{4, 0}}, 0, CDS_DATA_1},
        {{{4, 0x20}}, 0, CDS_XA_2_1},
        {{{4, 0x10}}, 0, CDS_XA_2_2},
        {{}, 0, CDS_NO_INFO},
        {{{4, 0}}, -ENOMEDIUM, CDS_NO_DISC},
    };
    for (auto& c : cases) {
        SetUp();
        FakeDrive d(MKDEV(22, 0));
        d.tracks = c.tracks;
        d.toc_error = c.toc_error;
        ASSERT_EQ(register_cdrom(&d.cdi), 0);
        EXPECT_EQ(ioctl(d, CDROM_DISC_STATUS), c.status);
    }
}

TEST_F(Cdrom, ChangerSelectionWhileOpenTwiceKeepsTheCurrentSlot)
{
    FakeDrive d(MKDEV(22, 0));
    d.cdi.capacity = 3;
    d.on_packet = [](cdrom_command* cgc) {
        if (cgc->cmd[0] == 0xbd && cgc->data_len >= 8) {
            cgc->data[0] = 2;  // current slot 2
            cgc->data[5] = 3;
        }
        return 0;
    };
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    ASSERT_EQ(open(d), 0);
    ASSERT_EQ(open(d), 0);
    d.packets.clear();
    EXPECT_EQ(ioctl(d, CDROM_SELECT_DISC, CDSL_CURRENT), 2);
    EXPECT_EQ(ioctl(d, CDROM_SELECT_DISC, 1), -EBUSY);
    for (auto& p : d.packets)
        EXPECT_EQ(p[0], 0xbd) << "only the mechanism status is read";
    EXPECT_EQ(ioctl(d, CDROM_SELECT_DISC, 3), -EINVAL);
    release(d);
    d.packets.clear();
    EXPECT_EQ(ioctl(d, CDROM_SELECT_DISC, 1), 1);
    ASSERT_EQ(d.packets.size(), 2u);
    EXPECT_EQ(d.packets[1][0], 0xa6);
    EXPECT_EQ(d.packets[1][4], 3);
    EXPECT_EQ(d.packets[1][8], 1);
    EXPECT_EQ(cdrom_number_of_slots(&d.cdi), 3);
}

TEST_F(Cdrom, ReadAudioGoesInRoundsOfEightAndRefusesBadCounts)
{
    FakeDrive d(MKDEV(22, 0));
    d.on_packet = [](cdrom_command* cgc) {
        std::memset(cgc->data, 0xa5, cgc->data_len);
        return 0;
    };
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    std::vector<u8> user(11 * CD_FRAMESIZE_RAW, 0);
    cdrom_read_audio ra{};
    ra.addr.lba = 100;
    ra.addr_format = CDROM_LBA;
    ra.nframes = 10;
    ra.buf = user.data();
    ASSERT_EQ(ioctl(d, CDROMREADAUDIO, &ra), 0);
    ASSERT_EQ(d.packets.size(), 2u);
    EXPECT_EQ(d.packets[0][0], 0xbe);
    EXPECT_EQ(d.packets[0][5], 100);
    EXPECT_EQ(d.packets[0][8], 8);
    EXPECT_EQ(d.packets[1][5], 108);
    EXPECT_EQ(d.packets[1][8], 2);
    EXPECT_EQ(d.packets[0][9], 0xf8);
    EXPECT_EQ(d.packet_lengths, (std::vector<unsigned>{8 * 2352, 2 * 2352}));
    EXPECT_EQ(user[23519], 0xa5);
    EXPECT_EQ(user[23520], 0) << "exactly 23,520 bytes are written";

    d.packets.clear();
    for (int n : {0, -1, 0x7fffffff, 1826092}) {  // 1826092 × 2352 wraps 32 bits
        ra.nframes = n;
        EXPECT_EQ(ioctl(d, CDROMREADAUDIO, &ra), -EINVAL) << n;
    }
    ra.nframes = 1826091;  // fits 32 bits but not the buffer
    fake::fault_begin = user.data() + user.size();
    fake::fault_end = reinterpret_cast<const void*>(~0ul);
    EXPECT_EQ(ioctl(d, CDROMREADAUDIO, &ra), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
    EXPECT_TRUE(d.packets.empty());
    ra.addr_format = 3;
    ra.nframes = 1;
    EXPECT_EQ(ioctl(d, CDROMREADAUDIO, &ra), -EINVAL);
}

TEST_F(Cdrom, SendPacketChecksSizeAndPrivilege)
{
    FakeDrive d(MKDEV(22, 0));
    d.on_packet = [](cdrom_command* cgc) {
        if (cgc->data_len)
            std::memcpy(cgc->data, "QEMU", 4);
        cgc->sense[2] = 6;
        return 0;
    };
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    std::vector<u8> data(200000, 0);
    u8 sense[64] = {};
    cdrom_command cgc{};
    cgc.cmd[0] = 0x12;  // INQUIRY
    cgc.data = data.data();
    cgc.data_len = 36;
    cgc.sense = sense;
    fake::has_capability = 0;
    ASSERT_EQ(ioctl(d, CDROM_SEND_PACKET, &cgc), 0);
    EXPECT_EQ(std::memcmp(data.data(), "QEMU", 4), 0);
    EXPECT_EQ(sense[2], 6);

    cgc.cmd[0] = 0x2a;  // WRITE(10): not for an ordinary user
    EXPECT_EQ(ioctl(d, CDROM_SEND_PACKET, &cgc), -EPERM);
    fake::has_capability = 1;
    EXPECT_EQ(ioctl(d, CDROM_SEND_PACKET, &cgc), 0);

    cgc.data_len = 131073;
    EXPECT_EQ(ioctl(d, CDROM_SEND_PACKET, &cgc), -EINVAL);
    EXPECT_NE(fake::klog.find("invalid size given\n"), std::string::npos);

    // A data pointer with no length moves nothing either way.
    data[0] = 'x';
    cgc.cmd[0] = 0x12;
    cgc.data_len = 0;
    ASSERT_EQ(ioctl(d, CDROM_SEND_PACKET, &cgc), 0);
    EXPECT_EQ(data[0], 'x');
}

TEST_F(Cdrom, DvdStructures)
{
    FakeDrive d(MKDEV(22, 0));
    int bca_length = 0;
    d.on_packet = [&](cdrom_command* cgc) {
        if (cgc->cmd[7] == DVD_STRUCT_BCA) {
            cgc->data[0] = u8(bca_length >> 8);
            cgc->data[1] = u8(bca_length);
        } else if (cgc->cmd[7] == DVD_STRUCT_PHYSICAL) {
            u8* l = cgc->data + 4;
            l[0] = 0x01;
            l[2] = 0xff;
            l[5] = 0x03;  // start 0x030000
            l[9] = 0x07, l[10] = 0x12, l[11] = 0x34;
            l[16] = 0x80;
        }
        return 0;
    };
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    auto* s = new dvd_struct{};
    for (int len : {11, 189}) {
        bca_length = len;
        s->type = DVD_STRUCT_BCA;
        EXPECT_EQ(ioctl(d, DVD_READ_STRUCT, s), -EIO) << len;
    }
    bca_length = 12;
    s->type = DVD_STRUCT_BCA;
    EXPECT_EQ(ioctl(d, DVD_READ_STRUCT, s), 0);
    EXPECT_EQ(s->bca.len, 12);
    std::memset(s, 0, sizeof(*s));
    s->type = DVD_STRUCT_PHYSICAL;
    ASSERT_EQ(ioctl(d, DVD_READ_STRUCT, s), 0);
    EXPECT_EQ(d.packets.back()[9], 84);
    EXPECT_EQ(s->physical.layer[0].layer, 0x7f);
    EXPECT_EQ(s->physical.layer[0].bca, 1);
    EXPECT_EQ(s->physical.layer[0].start_sector, 0x030000u);
    EXPECT_EQ(s->physical.layer[0].end_sector, 0x071234u);
    s->type = 5;
    EXPECT_EQ(ioctl(d, DVD_READ_STRUCT, s), -EINVAL);
    d.cdi.mask = CDC_DVD;
    EXPECT_EQ(ioctl(d, DVD_READ_STRUCT, s), -ENOSYS);
    delete s;
}

TEST_F(Cdrom, LastWrittenFromTrackInformationOrTheLeadOut)
{
    FakeDrive d(MKDEV(22, 0));
    d.on_packet = [](cdrom_command* cgc) {
        if (cgc->cmd[0] == 0x51) {
            cgc->data[1] = 34;
            if (cgc->data_len > 6)
                cgc->data[6] = 1;
        } else if (cgc->cmd[0] == 0x52) {
            cgc->data[1] = 30;
            if (cgc->data_len >= 32) {
                cgc->data[7] = 0x01;   // next writable valid, last recorded not
                cgc->data[11] = 100;   // start
                cgc->data[15] = 250;   // next writable
                cgc->data[19] = 10;    // free blocks
                cgc->data[27] = 200;   // size
            }
        }
        return 0;
    };
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    long v = 0;
    ASSERT_EQ(cdrom_get_last_written(d.cdi.dev, &v), 0);
    EXPECT_EQ(v, 100 + 200 - (10 + 7));
    ASSERT_EQ(cdrom_get_next_writable(d.cdi.dev, &v), 0);
    EXPECT_EQ(v, 250);

    FakeDrive rom(MKDEV(22, 64), 0x3ffff & ~(CDC_CD_R | CDC_CD_RW | CDC_GENERIC_PACKET));
    rom.tracks = {{4, 0}, {4, 0}, {4, 0}};
    ASSERT_EQ(register_cdrom(&rom.cdi), 0);
    ASSERT_EQ(cdrom_get_last_written(rom.cdi.dev, &v), 0);
    EXPECT_EQ(v, 3000);
    ASSERT_EQ(cdrom_get_next_writable(rom.cdi.dev, &v), 0);
    EXPECT_EQ(v, 3007);
}

std::string read_info(long pos = 0)
{
    ctl_table* info = &cdrom_table[0];
    file f;
    std::memset(&f, 0, sizeof(f));
    f.f_pos = pos;
    char buf[2000] = {};
    size_t len = sizeof(buf) - 1;
    EXPECT_EQ(cdrom_sysctl_info(info, 0, &f, buf, &len), 0);
    return std::string(buf, len);
}

TEST_F(Cdrom, InfoFile)
{
    std::string none = read_info();
    EXPECT_EQ(none.rfind("CD-ROM information, Id: cdrom 3.10 2000/06/10\n\ndrive name:\t\ndrive speed:\t", 0), 0u);
    EXPECT_NE(none.find("\nCan write DVD-RAM:\n\n"), std::string::npos);

    FakeDrive a(MKDEV(22, 0)), b(MKDEV(22, 64), 0x3ffff & ~CDC_DVD);
    ASSERT_EQ(register_cdrom(&a.cdi), 0);
    ASSERT_EQ(register_cdrom(&b.cdi), 0);
    std::string two = read_info();
    EXPECT_NE(two.find("drive name:\t\thdd\thdc\n"), std::string::npos);
    EXPECT_NE(two.find("drive speed:\t\t32\t32\n"), std::string::npos);
    EXPECT_NE(two.find("\nCan read DVD:\t\t0\t1"), std::string::npos);
    EXPECT_EQ(read_info(5), "") << "a second read from a non-zero offset ends the file";

    // Many drives: the text stops at the area's end, never past it.
    std::vector<FakeDrive*> many;
    for (int i = 0; i < 40; i++) {
        many.push_back(new FakeDrive(MKDEV(30 + i, 0)));
        std::snprintf(many.back()->cdi.name, 20, "longdrivename%02d", i);
        ASSERT_EQ(register_cdrom(&many.back()->cdi), 0);
    }
    char area[1000 + 16];
    std::memset(area, 0x5a, sizeof(area));
    int n = cdrom_sysctl_info_text(area, 1000);
    EXPECT_EQ(n, 999);
    EXPECT_EQ(area[999], 0);
    EXPECT_EQ(area[1000], 0x5a);
    EXPECT_EQ(read_info().size(), 999u);
    topCdromPtr = nullptr;
    for (auto* d : many)
        delete d;
}

TEST_F(Cdrom, OptionFilesStoreOneAndUpdateDrivesOnlyOnChange)
{
    FakeDrive d(MKDEV(22, 0));
    ASSERT_EQ(register_cdrom(&d.cdi), 0);
    ctl_table* autoclose = &cdrom_table[1];
    ctl_table* check = &cdrom_table[5];
    ASSERT_STREQ(autoclose->procname, "autoclose");
    ASSERT_STREQ(check->procname, "check_media");
    file f;
    std::memset(&f, 0, sizeof(f));
    char five[] = "5";
    size_t len = 1;
    ASSERT_EQ(cdrom_sysctl_handler(check, 1, &f, five, &len), 0);
    EXPECT_EQ(*static_cast<int*>(check->data), 1);
    EXPECT_EQ(cdrom_check_media_type, 1);
    EXPECT_TRUE(d.cdi.options & CDO_CHECK_TYPE);

    char zero[] = "0";
    len = 1;
    ASSERT_EQ(cdrom_sysctl_handler(autoclose, 1, &f, zero, &len), 0);
    EXPECT_FALSE(d.cdi.options & CDO_AUTO_CLOSE);
    // The same value again runs no update: an option set by ioctl stays.
    d.cdi.options |= CDO_AUTO_CLOSE;
    len = 1;
    ASSERT_EQ(cdrom_sysctl_handler(autoclose, 1, &f, zero, &len), 0);
    EXPECT_TRUE(d.cdi.options & CDO_AUTO_CLOSE);
}

}  // namespace
