// Self-tests of the IDE disk driver on a disk image the guest test made on
// the host: every 512-byte sector s of it holds the 32-bit word s, 128
// times, except the partition tables (sector 0 and the extended table at
// 6144; partitions 1 at 2048, 4096 sectors, and 5 at 6400, 1000 sectors).
// The writes leave patterns the guest test checks in the image afterwards.
// Without an hda, or with a disk other than that image, the tests pass
// without checking anything.
//
// "selftest_ide_bad=N" on the command line names a block of hda whose
// sectors the host made unreadable, and block N + 16 unwritable: both
// transfers must fail, not hang.
#include "selftest.h"
#include "ide_pattern_disk.h"
#include <vemox/ide.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/string.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

using namespace ide_pattern;
// Blocks of the write regions: one per addressing and transfer mode.
constexpr int WRITE_BASE = 5000;
constexpr int WRITE_BLOCKS = 8;

ide_drive* test_drive()
{
    ide_drive* drive = get_info_ptr(HDA);
    if (!drive || !drive->driver || !drive->part || drive->part[0].nr_sects < 16384 ||
        drive->part[1].start_sect != 2048) {
        printk("ide selftest: no pattern disk on hda, nothing checked\n");
        return nullptr;
    }
    return drive;
}

u32 pattern_word(int mode, unsigned long sector, int i)
{
    return 0xA5000000u | u32(mode) << 20 | u32(sector & 0xffff) << 4 | u32(i & 15);
}

SELFTEST(ide_reads_known_sectors)
{
    ide_drive* drive = test_drive();
    if (!drive)
        return 0;
    int failures = 0;
    buffer_head* bhs[16];
    invalidate_buffers(HDA);
    failures += CHECK(read_blocks(HDA, 100, 16, bhs) == 16);
    for (int i = 0; i < 16; i++) {
        failures += CHECK(sector_holds(bhs[i]->b_data, 2 * (100 + i)));
        failures += CHECK(sector_holds(bhs[i]->b_data + 512, 2 * (100 + i) + 1));
    }
    release_blocks(bhs, 16);

    // Partitions read relative to their start.
    kdev_t hda1 = MKDEV(3, 1), hda5 = MKDEV(3, 5);
    failures += CHECK(read_blocks(hda1, 0, 2, bhs) == 2);
    failures += CHECK(sector_holds(bhs[0]->b_data, 2048));
    failures += CHECK(sector_holds(bhs[1]->b_data + 512, 2051));
    release_blocks(bhs, 2);
    failures += CHECK(read_blocks(hda5, 499, 1, bhs) == 1);
    failures += CHECK(sector_holds(bhs[0]->b_data, 6400 + 998));
    release_blocks(bhs, 1);
    return failures;
}

SELFTEST(ide_partitions_found)
{
    ide_drive* drive = test_drive();
    if (!drive)
        return 0;
    int failures = 0;
    failures += CHECK(drive->part[1].start_sect == 2048 && drive->part[1].nr_sects == 4096);
    failures += CHECK(drive->part[5].start_sect == 6400 && drive->part[5].nr_sects == 1000);
    failures += CHECK(drive->part[3].nr_sects == 0 && drive->part[6].nr_sects == 0);
    return failures;
}

// Writes one region in the given mode and reads it back from the disk.
int write_region(ide_drive* drive, int mode)
{
    int failures = 0;
    int first = WRITE_BASE + mode * WRITE_BLOCKS * 2;
    buffer_head* bhs[WRITE_BLOCKS];
    for (int i = 0; i < WRITE_BLOCKS; i++) {
        bhs[i] = getblk(HDA, first + i, 1024);
        u32* w = reinterpret_cast<u32*>(bhs[i]->b_data);
        for (int s = 0; s < 2; s++) {
            unsigned long sector = 2ul * unsigned(first + i) + unsigned(s);
            for (int k = 0; k < 128; k++)
                w[s * 128 + k] = pattern_word(mode, sector, k);
        }
        mark_buffer_uptodate(bhs[i], 1);
        mark_buffer_dirty(bhs[i], 0);
    }
    ll_rw_block(WRITE, WRITE_BLOCKS, bhs);
    for (int i = 0; i < WRITE_BLOCKS; i++) {
        wait_on_buffer(bhs[i]);
        failures += CHECK(buffer_uptodate(bhs[i]) && !buffer_dirty(bhs[i]));
    }
    release_blocks(bhs, WRITE_BLOCKS);
    invalidate_buffers(HDA);
    int good = read_blocks(HDA, first, WRITE_BLOCKS, bhs);
    failures += CHECK(good == WRITE_BLOCKS);
    for (int i = 0; i < WRITE_BLOCKS && good == WRITE_BLOCKS; i++) {
        const u32* w = reinterpret_cast<const u32*>(bhs[i]->b_data);
        bool same = true;
        for (int s = 0; s < 2; s++) {
            unsigned long sector = 2ul * unsigned(first + i) + unsigned(s);
            for (int k = 0; k < 128; k++)
                same &= w[s * 128 + k] == pattern_word(mode, sector, k);
        }
        failures += CHECK(same);
    }
    release_blocks(bhs, WRITE_BLOCKS);
    (void)drive;
    return failures;
}

int set_multcount(ide_drive* drive, int count)
{
    ide_setting* s = ide_find_setting_by_name(drive, "multcount");
    if (!s)
        return -1;
    return ide_write_setting(drive, s, count);
}

void set_lba(ide_drive* drive, bool on)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (on)
        drive->select |= 0x40;
    else
        drive->select &= u8(~0x40);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

// Modes 0-3: single-sector LBA, multiple LBA, single-sector CHS, multiple
// CHS. The guest test checks all four regions in the image.
SELFTEST(ide_writes_in_every_mode)
{
    ide_drive* drive = test_drive();
    if (!drive)
        return 0;
    int failures = 0;
    bool lba = drive->select & 0x40;
    failures += CHECK(lba);
    for (int mode = 0; mode < 4; mode++) {
        bool multiple = mode & 1;
        failures += CHECK(set_multcount(drive, multiple ? 16 : 0) == 0);
        failures += CHECK(drive->mult_count == (multiple ? 16 : 0));
        set_lba(drive, mode < 2);
        failures += write_region(drive, mode);
    }
    set_lba(drive, lba);
    failures += CHECK(set_multcount(drive, 0) == 0);
    return failures;
}

SELFTEST(ide_drive_commands)
{
    ide_drive* drive = test_drive();
    if (!drive)
        return 0;
    int failures = 0;
    // An empty drive command only waits for what was queued before it.
    request rq;
    memset(&rq, 0, sizeof(rq));
    ide_init_drive_cmd(&rq);
    failures += CHECK(ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT) == 0);

    u8* buf = static_cast<u8*>(kmalloc(4 + 512, GFP_KERNEL));
    failures += CHECK(buf != nullptr);
    if (!buf)
        return failures;
    failures += CHECK(ide_wait_cmd(drive, WIN_IDENTIFY, 0, 0, 1, buf) == 0);
    failures += CHECK((buf[0] & (READY_STAT | ERR_STAT | DRQ_STAT | BUSY_STAT)) == READY_STAT);
    hd_driveid* id = reinterpret_cast<hd_driveid*>(buf + 4);
    ide_fixstring(id->model, sizeof(id->model), 1);
    failures += CHECK(!strcmp(reinterpret_cast<char*>(id->model), "QEMU HARDDISK"));
    failures += CHECK(id->cyls == drive->id->cyls && id->lba_capacity == drive->id->lba_capacity);
    kfree(buf);

    // A command the drive refuses fails with an I/O error.
    failures += CHECK(ide_wait_cmd(drive, 0xFE, 0, 0, 0, nullptr) == -5);
    return failures;
}

SELFTEST(ide_injected_error_fails_the_read)
{
    int block = bad_block();
    if (block < 0 || !get_info_ptr(HDA))
        return 0;
    int failures = 0;
    invalidate_buffers(HDA);
    buffer_head* bh = bread(HDA, block, 1024);
    failures += CHECK(bh == nullptr);
    brelse(bh);
    // The drive serves again afterwards.
    bh = bread(HDA, block + 8, 1024);
    failures += CHECK(bh != nullptr);
    brelse(bh);

    // The block 16 further on cannot be written.
    bh = getblk(HDA, block + 16, 1024);
    memset(bh->b_data, 0x5a, 1024);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 0);
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    failures += CHECK(!buffer_uptodate(bh));
    bforget(bh);
    return failures;
}

}  // namespace

namespace {

inode ioctl_inode;

int ioctl_on(kdev_t dev, unsigned cmd, unsigned long arg)
{
    ioctl_inode.i_rdev = dev;
    return ide_ioctl(&ioctl_inode, nullptr, cmd, arg);
}

template <typename T>
unsigned long addr(T* p) { return reinterpret_cast<unsigned long>(p); }

// The ioctls with kernel buffers standing in for user memory.
SELFTEST(ide_ioctls)
{
    ide_drive* drive = test_drive();
    if (!drive)
        return 0;
    int failures = 0;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    kdev_t hda1 = MKDEV(3, 1), hda5 = MKDEV(3, 5);

    disk_geometry g;
    failures += CHECK(ioctl_on(HDA, HDIO_GETGEO, addr(&g)) == 0);
    failures += CHECK(g.heads == 16 && g.sectors == 63 && g.cylinders == 16 && g.start == 0);
    failures += CHECK(ioctl_on(hda1, HDIO_GETGEO, addr(&g)) == 0 && g.start == 2048);
    failures += CHECK(ioctl_on(hda1, HDIO_GETGEO, 0) == -22);

    long size = 0;
    failures += CHECK(ioctl_on(hda5, 0x1260, addr(&size)) == 0 && size == 1000);
    int bsize = 0;
    failures += CHECK(ioctl_on(hda5, 0x1268, addr(&bsize)) == 0 && bsize == 1024);

    u8* buf = static_cast<u8*>(kmalloc(4 + 512, GFP_KERNEL));
    if (buf) {
        failures += CHECK(ioctl_on(hda1, HDIO_GET_IDENTITY, addr(buf)) == -22);
        failures += CHECK(ioctl_on(HDA, HDIO_GET_IDENTITY, addr(buf)) == 0);
        failures += CHECK(!memcmp(buf, drive->id, 512));
        memset(buf, 0, 4 + 512);
        buf[0] = WIN_IDENTIFY;
        buf[3] = 1;
        failures += CHECK(ioctl_on(HDA, HDIO_DRIVE_CMD, addr(buf)) == 0);
        failures += CHECK((buf[0] & (BUSY_STAT | READY_STAT | ERR_STAT)) == READY_STAT && buf[3] == 1);
        hd_driveid* id = reinterpret_cast<hd_driveid*>(buf + 4);
        ide_fixstring(id->model, sizeof(id->model), 1);
        failures += CHECK(!strcmp(reinterpret_cast<char*>(id->model), "QEMU HARDDISK"));
        kfree(buf);
    }

    // Settings: only on the whole drive; reads keep working in 32-bit mode
    // and with the interrupt unmasked.
    long v = -1;
    failures += CHECK(ioctl_on(hda1, HDIO_SET_32BIT, 1) == -22);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_32BIT, 4) == -22);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_32BIT, 1) == 0);
    failures += CHECK(ioctl_on(HDA, HDIO_GET_32BIT, addr(&v)) == 0 && v == 1);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_UNMASKINTR, 1) == 0);
    buffer_head* bhs[4];
    invalidate_buffers(HDA);
    failures += CHECK(read_blocks(HDA, 300, 4, bhs) == 4);
    for (int i = 0; i < 4; i++)
        failures += CHECK(sector_holds(bhs[i]->b_data + 512, 2 * (300 + i) + 1));
    release_blocks(bhs, 4);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_32BIT, 0) == 0);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_UNMASKINTR, 0) == 0);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_MULTCOUNT, 8) == 0 && drive->mult_count == 8);
    failures += CHECK(ioctl_on(HDA, HDIO_GET_MULTCOUNT, addr(&v)) == 0 && v == 8);
    failures += CHECK(ioctl_on(HDA, HDIO_SET_MULTCOUNT, 0) == 0 && drive->mult_count == 0);

    // Re-reading the partition table finds the same partitions.
    failures += CHECK(ioctl_on(HDA, 0x125F, 0) == 0);
    failures += CHECK(drive->part[5].start_sect == 6400 && drive->part[5].nr_sects == 1000);
    set_fs(old_fs);
    return failures;
}

}  // namespace

namespace {

// The second channel (QEMU's DVD-ROM drive, never opened) taken out of
// service and brought back as a run-time registration would.
SELFTEST(ide_unregister_and_register_again)
{
    ide_hwif* hwif = &ide_hwifs[1];
    if (!hwif->present || hwif->io_ports[IDE_DATA_OFFSET] != 0x170)
        return 0;
    int failures = 0;
    ide_unregister(1);
    failures += CHECK(!hwif->present && !hwif->group && !blk_dev[22].request_fn);
    bool in_chain = false;
    for (gendisk* g = gendisk_head; g; g = g->next)
        in_chain |= g->major == 22;
    failures += CHECK(!in_chain);
    failures += CHECK(ide_register(0x170, 0, 15) == 1);
    failures += CHECK(hwif->present && hwif->group && hwif->drives[0].present);
    failures += CHECK(hwif->drives[0].media == ide_cdrom && blk_dev[22].request_fn);
    // The disks on the first channel are unaffected.
    buffer_head* bh = bread(HDA, 7, 1024);
    failures += CHECK(!test_drive() || (bh && sector_holds(bh->b_data, 14)));
    brelse(bh);
    return failures;
}

}  // namespace
