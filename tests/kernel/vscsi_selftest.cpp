// Self-tests of the SCSI disk on the emulator's paravirtual SCSI controller,
// on a disk image the guest test made on the host: every 512-byte unit u of
// it holds the 32-bit word u, 128 times, whatever the disk's sector size.
// They run only when the command line names the disk's sector size with
// "selftest_vscsi=N"; otherwise they pass without checking anything.
//
// "selftest_vscsi_bad=U" names a 512-byte unit the host made unreadable
// (a medium error); with "selftest_vscsi_once" only its first read fails.
// With "selftest_vscsi_odd" (a 1024-byte disk) a read at an odd 512-byte
// unit is tried.
// "selftest_vscsi_geo=H,S" gives the heads and sectors the host read from
// the end fields of the disk's partition table. With "selftest_vscsi_door"
// the disk is removable: its door is locked and unlocked in steps of 2 s
// while the guest test watches the emulator's lock state.
// With "selftest_vscsi_fs" the root is an ext2 file system the host made
// on sda1: the host's file is read and the guest's files are written.
// The writes leave a pattern the guest test checks in the image afterwards.
#include "selftest.h"
#include "../../drivers/scsi/sd.h"
#include <vemox/fs.h>
#include <vemox/hdreg.h>
#include <vemox/init.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/kernel_syscalls.h>
#include <asm/uaccess.h>

namespace {

constexpr kdev_t SDA = MKDEV(8, 0);
// The write region, in 512-byte units, and its words.
constexpr unsigned long WRITE_FIRST = 8192;
constexpr unsigned long WRITE_UNITS = 64;

u32 written_word(unsigned long unit, int i) { return 0x5C000000u | u32(unit & 0xfffff) << 4 | u32(i & 15); }

// The number after key on the command line, or -1.
long option(const char* key)
{
    const char* p = strstr(saved_command_line, key);
    if (!p)
        return -1;
    p += strlen(key);
    long n = 0;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    return n;
}

bool has_word(const char* word) { return strstr(saved_command_line, word) != nullptr; }

// The first disk, when it is on the paravirtual adapter and the guest test
// asked for the checks.
Disk* test_disk()
{
    if (option("selftest_vscsi=") < 0)
        return nullptr;
    if (!rscsi_disks || !rscsi_disks[0].device ||
        strcmp(rscsi_disks[0].device->host->hostt->name, "virtio_scsi") != 0) {
        printk("vscsi selftest: no paravirtual disk as sda, nothing checked\n");
        return nullptr;
    }
    return &rscsi_disks[0];
}

bool unit_holds(const char* data, unsigned long unit)
{
    const u32* w = reinterpret_cast<const u32*>(data);
    for (int i = 0; i < 128; i++)
        if (w[i] != unit)
            return false;
    return true;
}

// Reads block b of the whole disk at its soft block size and checks every
// 512-byte unit in it.
bool block_holds_pattern(int b, int bs)
{
    buffer_head* bh = bread(SDA, b, bs);
    if (!bh)
        return false;
    bool ok = true;
    unsigned long first = (unsigned long)b * (bs / 512);
    for (int u = 0; u < bs / 512; u++)
        ok = ok && unit_holds(bh->b_data + 512 * u, first + u);
    brelse(bh);
    return ok;
}

SELFTEST(vscsi_disk_reads_writes_and_answers)
{
    // The medium-error and file-system runs check only those.
    Disk* disk = test_disk();
    if (!disk || option("selftest_vscsi_bad=") >= 0 || has_word("selftest_vscsi_fs"))
        return 0;
    int failures = 0;
    long want_size = option("selftest_vscsi=");
    failures += CHECK(disk->sector_size == unsigned(want_size));
    int bs = blksize_size[8] && blksize_size[8][0] ? blksize_size[8][0] : 1024;
    failures += CHECK(bs % disk->sector_size == 0);
    unsigned long blocks = disk->capacity / (bs / 512);
    failures += CHECK(blocks > 64);
    invalidate_buffers(SDA);
    // Sector 0 may hold a partition table: blocks from 1 on.
    const unsigned long probes[] = {1, 2, 7, 33, blocks / 2, blocks - 1};
    for (unsigned long b : probes)
        failures += CHECK(block_holds_pattern(int(b), bs));

    // A run of blocks read in one call merges into one request.
    constexpr int RUN = 16;
    buffer_head* bhs[RUN];
    int first = 40;
    for (int i = 0; i < RUN; i++)
        bhs[i] = getblk(SDA, first + i, bs);
    ll_rw_block(READ, RUN, bhs);
    for (int i = 0; i < RUN; i++) {
        wait_on_buffer(bhs[i]);
        bool ok = buffer_uptodate(bhs[i]);
        for (int u = 0; ok && u < bs / 512; u++)
            ok = unit_holds(bhs[i]->b_data + 512 * u, (unsigned long)(first + i) * (bs / 512) + u);
        failures += CHECK(ok);
        brelse(bhs[i]);
    }

    // The write region, in one call; the host checks it in the image.
    int wfirst = int(WRITE_FIRST / (bs / 512)), wn = int(WRITE_UNITS / (bs / 512));
    for (int i = 0; i < wn; i++) {
        bhs[0] = getblk(SDA, wfirst + i, bs);
        u32* w = reinterpret_cast<u32*>(bhs[0]->b_data);
        for (int k = 0; k < bs / 4; k++)
            w[k] = written_word((unsigned long)(wfirst + i) * (bs / 512) + k / 128, k);
        mark_buffer_uptodate(bhs[0], 1);
        mark_buffer_dirty(bhs[0], 0);
        ll_rw_block(WRITE, 1, bhs);
        wait_on_buffer(bhs[0]);
        failures += CHECK(buffer_uptodate(bhs[0]));
        brelse(bhs[0]);
    }
    // Read back past the cache.
    invalidate_buffers(SDA);
    buffer_head* bh = bread(SDA, wfirst + wn - 1, bs);
    failures += CHECK(bh && reinterpret_cast<u32*>(bh->b_data)[1] ==
                                written_word((unsigned long)(wfirst + wn - 1) * (bs / 512), 1));
    brelse(bh);

    // INQUIRY through the send-command ioctl gives the vendor the
    // emulator was told, as does /proc/scsi/scsi.
    Scsi_Device* d = disk->device;
    u8* io = static_cast<u8*>(kmalloc(8 + 96, GFP_KERNEL));
    failures += CHECK(io != nullptr);
    if (io) {
        memset(io, 0, 8 + 96);
        reinterpret_cast<unsigned*>(io)[0] = 0;
        reinterpret_cast<unsigned*>(io)[1] = 96;
        const u8 inquiry[6] = {INQUIRY, 0, 0, 0, 96, 0};
        memcpy(io + 8, inquiry, sizeof(inquiry));
        failures += CHECK(kernel_scsi_ioctl(d, SCSI_IOCTL_SEND_COMMAND, io) == 0);
        failures += CHECK(memcmp(io + 8 + 8, "VEMOXTST", 8) == 0);
        failures += CHECK(memcmp(io + 8 + 16, "PATTERN ", 8) == 0);
        kfree(io);
    }
    char* text = static_cast<char*>(kmalloc(512, GFP_KERNEL));
    if (text) {
        int size = 0;
        proc_print_scsidevice(d, text, &size, 0);
        text[size] = 0;
        failures += CHECK(strstr(text, "Vendor: VEMOXTST Model: PATTERN") != nullptr);
        kfree(text);
    }

    // A 1 KB read at an odd 512-byte unit (two 512-byte blocks merged into
    // one request) cannot be turned into whole sectors of a 1024-byte
    // disk: refused, not rounded.
    if (has_word("selftest_vscsi_odd")) {
        failures += CHECK(disk->sector_size == 1024);
        set_blocksize(SDA, 512);
        buffer_head* odd[2] = {getblk(SDA, 1, 512), getblk(SDA, 2, 512)};
        ll_rw_block(READ, 2, odd);
        for (buffer_head* b : odd) {
            wait_on_buffer(b);
            failures += CHECK(!buffer_uptodate(b));
            bforget(b);
        }
        set_blocksize(SDA, bs);
        // The disk serves on.
        failures += CHECK(block_holds_pattern(3, bs));
    }
    return failures;
}

// A medium error on one unit: retried to the right data when it happens
// once; when it stays, the read fails and recovery takes the unit offline.
SELFTEST(vscsi_medium_error)
{
    Disk* disk = test_disk();
    long bad = option("selftest_vscsi_bad=");
    if (!disk || bad < 0)
        return 0;
    int failures = 0;
    int bs = blksize_size[8] && blksize_size[8][0] ? blksize_size[8][0] : 1024;
    int b = int(bad / (bs / 512));
    invalidate_buffers(SDA);
    if (has_word("selftest_vscsi_once")) {
        failures += CHECK(block_holds_pattern(b, bs));
        failures += CHECK(disk->device->online);
    } else {
        buffer_head* bh = bread(SDA, b, bs);
        failures += CHECK(bh == nullptr);
        brelse(bh);
        failures += CHECK(!disk->device->online);
        // Nothing more reaches the unit.
        bh = bread(SDA, b + 8, bs);
        failures += CHECK(bh == nullptr);
        brelse(bh);
    }
    return failures;
}

// The system calls the root tests need, made from the kernel as init
// makes its own: negative results are error numbers.
enum : long { NR_read = 3, NR_write = 4, NR_sync = 36, NR_mkdir = 39 };
long sys(long nr, long a = 0, long b = 0, long c = 0) { return kernel_syscall::call(nr, a, b, c); }
template <typename T>
long arg(T* p) { return reinterpret_cast<long>(p); }

constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_CREAT_ = 0100, O_TRUNC_ = 01000;
constexpr int GUEST_FILE_BYTES = 20000;

// The guest's big file: byte i holds (i * 7 + i / 256) & 0xff; the guest
// test computes the same on the host.
char guest_byte(int i) { return char((i * 7 + i / 256) & 0xff); }

SELFTEST(vscsi_ext2_root_read_and_written)
{
    if (!has_word("selftest_vscsi_fs") || !test_disk())
        return 0;
    int failures = 0;
    char buf[64] = {};
    int fd = open("/host.txt", O_RDONLY_, 0);
    failures += CHECK(fd >= 0);
    if (fd >= 0) {
        long n = sys(NR_read, fd, arg(buf), sizeof(buf) - 1);
        failures += CHECK(n == 17 && memcmp(buf, "made on the host\n", 17) == 0);
        close(fd);
    }
    failures += CHECK(sys(NR_mkdir, arg("/guest"), 0755) == 0);
    fd = open("/guest/hello.txt", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644);
    failures += CHECK(fd >= 0);
    if (fd >= 0) {
        failures += CHECK(sys(NR_write, fd, arg("written in the guest\n"), 21) == 21);
        close(fd);
    }
    char* big = static_cast<char*>(kmalloc(GUEST_FILE_BYTES, GFP_KERNEL));
    failures += CHECK(big != nullptr);
    if (big) {
        for (int i = 0; i < GUEST_FILE_BYTES; i++)
            big[i] = guest_byte(i);
        fd = open("/guest/pattern", O_WRONLY_ | O_CREAT_ | O_TRUNC_, 0644);
        failures += CHECK(fd >= 0);
        if (fd >= 0) {
            // In uneven pieces, so that writes cross block boundaries.
            int done = 0;
            while (done < GUEST_FILE_BYTES) {
                int piece = GUEST_FILE_BYTES - done < 3000 ? GUEST_FILE_BYTES - done : 3000;
                long n = sys(NR_write, fd, arg(big + done), piece);
                failures += CHECK(n == piece);
                if (n != piece)
                    break;
                done += piece;
            }
            close(fd);
        }
        kfree(big);
    }
    sys(NR_sync);
    // Read back through the page cache.
    fd = open("/guest/pattern", O_RDONLY_, 0);
    failures += CHECK(fd >= 0);
    if (fd >= 0) {
        char piece[512];
        bool same = true;
        for (int at = 0; at < GUEST_FILE_BYTES; at += 512) {
            int want = GUEST_FILE_BYTES - at < 512 ? GUEST_FILE_BYTES - at : 512;
            if (sys(NR_read, fd, arg(piece), want) != want) {
                same = false;
                break;
            }
            for (int k = 0; k < want; k++)
                same = same && piece[k] == guest_byte(at + k);
        }
        failures += CHECK(same);
        close(fd);
    }
    return failures;
}

inode disk_inode;

int disk_op(unsigned cmd, unsigned long arg)
{
    disk_inode.i_rdev = SDA;
    return get_blkfops(8)->ioctl(&disk_inode, nullptr, cmd, arg);
}

SELFTEST(vscsi_geometry_from_table)
{
    long heads = option("selftest_vscsi_geo=");
    if (!test_disk() || heads < 0)
        return 0;
    const char* p = strstr(saved_command_line, "selftest_vscsi_geo=");
    p = strchr(p, ',');
    long sectors = p ? simple_strtoul(p + 1, nullptr, 10) : -1;
    int failures = 0;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    disk_geometry g = {};
    failures += CHECK(disk_op(HDIO_GETGEO, reinterpret_cast<unsigned long>(&g)) == 0);
    set_fs(old_fs);
    if (g.heads != heads || g.sectors != sectors)
        printk("vscsi geometry: %d heads, %d sectors, %d cylinders\n", g.heads, g.sectors, g.cylinders);
    failures += CHECK(g.heads == heads && g.sectors == sectors && g.start == 0);
    failures += CHECK(g.cylinders > 0);
    return failures;
}

// Sleeps with the mid layer's own sleep, which expects io_request_lock.
void hold(int ticks)
{
    spin_lock_irq(&io_request_lock);
    scsi_sleep(ticks);
    spin_unlock_irq(&io_request_lock);
}

// First open locks the door, the two ioctls unlock and lock it again, the
// last release unlocks it; each state is held 2 s for the watcher.
SELFTEST(vscsi_removable_door)
{
    Disk* disk = test_disk();
    if (!disk || !has_word("selftest_vscsi_door"))
        return 0;
    int failures = 0;
    failures += CHECK(disk->device->removable);
    file_operations* fops = get_blkfops(8);
    disk_inode.i_rdev = SDA;
    failures += CHECK(fops->open(&disk_inode, nullptr) == 0);
    printk("vscsi door: opened\n");
    hold(200);
    failures += CHECK(disk_op(SCSI_IOCTL_DOORUNLOCK, 0) == 0);
    printk("vscsi door: unlocked by ioctl\n");
    hold(200);
    failures += CHECK(disk_op(SCSI_IOCTL_DOORLOCK, 0) == 0);
    printk("vscsi door: locked by ioctl\n");
    hold(200);
    fops->release(&disk_inode, nullptr);
    printk("vscsi door: released\n");
    hold(200);
    return failures;
}

}  // namespace
