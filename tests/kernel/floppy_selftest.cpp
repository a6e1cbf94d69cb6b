// Self-tests of the floppy driver on images the guest test made on the
// host: fd0 a 1.44 MB image and fd1 a 720 KB one, in both of which every
// 512-byte sector s holds the 32-bit word 0xf1000000 | drive << 16 | s,
// 128 times. The writes leave patterns the guest test checks in the image
// file afterwards; the time-out tests only read. "selftest_floppy=ro" says
// fd0 is write-protected.
// Without a floppy controller, or with other images, nothing is checked.
#include "selftest.h"
#include "../../drivers/block/floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fd.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/tqueue.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr kdev_t FD0 = MKDEV(2, 0);
constexpr kdev_t FD1 = MKDEV(2, 1);
constexpr kdev_t FD0_H1440 = MKDEV(2, 28);
// Blocks fd0's self-test writes (the guest test checks them).
constexpr int WRITE_BLOCK = 700;
constexpr int WRITE_BLOCKS = 4;

u32 pattern(int drive, unsigned sector) { return 0xf1000000u | u32(drive) << 16 | sector; }
u32 written(unsigned sector, int i) { return 0xa5000000u | (sector & 0xffff) << 8 | u32(i & 0xff); }

bool option(const char* text)
{
    return strstr(saved_command_line, text) != nullptr;
}

struct open_dev {
    inode* node = nullptr;
    file filp = {};
    int err = -1;

    open_dev(kdev_t dev, int mode, unsigned flags = 0)
    {
        node = get_empty_inode();
        if (!node)
            return;
        node->i_rdev = dev;
        filp.f_mode = u16(mode);
        filp.f_flags = flags;
        err = blkdev_open(node, &filp);
    }
    ~open_dev()
    {
        if (!err && filp.f_op && filp.f_op->release)
            filp.f_op->release(node, &filp);
        if (node)
            iput(node);
    }
    int ioctl(unsigned cmd, const void* arg)
    {
        return filp.f_op->ioctl(node, &filp, cmd, reinterpret_cast<unsigned long>(arg));
    }
};

bool block_holds(kdev_t dev, int block, int drive)
{
    buffer_head* bh = bread(dev, block, 1024);
    if (!bh)
        return false;
    bool ok = true;
    const u32* w = reinterpret_cast<const u32*>(bh->b_data);
    for (int s = 0; s < 2 && ok; s++) {
        for (int i = 0; i < 128; i++) {
            if (w[s * 128 + i] != pattern(drive, unsigned(block * 2 + s))) {
                ok = false;
                break;
            }
        }
    }
    brelse(bh);
    return ok;
}

// Set when fd0 is there but cannot be read: every test then fails.
bool floppy_broken;

// Is a floppy image of ours there? Prints why not.
bool have_images()
{
    if (!blk_dev[2].request_fn) {
        printk("floppy selftest: no floppy controller, nothing checked\n");
        return false;
    }
    open_dev d(FD0, 1);
    if (d.err) {
        printk("floppy selftest: fd0 does not open (%d), nothing checked\n", d.err);
        return false;
    }
    buffer_head* bh = bread(FD0, 0, 1024);
    if (!bh) {
        printk("floppy selftest: fd0 cannot be read\n");
        floppy_broken = true;
        return false;
    }
    brelse(bh);
    if (!block_holds(FD0, 0, 0)) {
        printk("floppy selftest: no pattern image in fd0, nothing checked\n");
        return false;
    }
    return true;
}

// A floppy test's checks run only with our images in the drives: without
// them nothing is checked, and a drive that is there but cannot be read is
// one failure.
int with_images(int (*checks)())
{
    if (!have_images())
        return floppy_broken ? 1 : 0;
    return checks();
}

int reads_detected_formats()
{
    int failures = 0;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    {
        open_dev d(FD0, 1);
        failures += CHECK(d.err == 0);
        // Blocks across both sides and the last track.
        static const int blocks[] = {1, 8, 9, 17, 18, 100, 719, 1439};
        for (int block : blocks)
            failures += CHECK(block_holds(FD0, block, 0));
        floppy_format g = {};
        failures += CHECK(d.ioctl(FDGETPRM, &g) == 0);
        failures += CHECK(g.total_sectors == 2880 && g.sectors == 18 && g.sides == 2 && g.tracks == 80);
        char name[16] = {};
        failures += CHECK(d.ioctl(FDGETDRVTYP, name) == 0 && strcmp(name, "H1440") == 0);
        long size = 0;
        failures += CHECK(d.ioctl(0x1260, &size) == 0 && size == 2880);
        failures += CHECK(blk_size[2][0] == 1440);
        // Another minor of the same drive while it is open.
        open_dev other(FD0_H1440, 1);
        failures += CHECK(other.err == -EBUSY);
    }
    invalidate_buffers(FD0);
    {
        // The fixed-format minor reads the same bytes.
        open_dev d(FD0_H1440, 1);
        failures += CHECK(d.err == 0);
        failures += CHECK(block_holds(FD0_H1440, 3, 0) && block_holds(FD0_H1440, 1000, 0));
        // Exclusive opens.
        open_dev excl(FD0_H1440, 1, O_EXCL);
        failures += CHECK(excl.err == -EBUSY);
    }
    invalidate_buffers(FD0_H1440);
    {
        // A 720 KB disk in the second drive is found by detection.
        open_dev d(FD1, 1);
        if (d.err)
            printk("floppy selftest: fd1 open gives %d\n", d.err);
        failures += CHECK(d.err == 0);
        failures += CHECK(block_holds(FD1, 0, 1) && block_holds(FD1, 9, 1) && block_holds(FD1, 719, 1));
        floppy_format g = {};
        failures += CHECK(d.ioctl(FDGETPRM, &g) == 0);
        failures += CHECK(g.total_sectors == 1440 && g.sectors == 9 && g.sides == 2 && g.tracks == 80);
        failures += CHECK(blk_size[2][1] == 720);
    }
    invalidate_buffers(FD1);
    set_fs(old_fs);
    return failures;
}

int parameter_ioctls()
{
    int failures = 0;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    open_dev d(FD0, 1);
    failures += CHECK(d.err == 0);

    floppy_drive_params p = {};
    failures += CHECK(d.ioctl(FDGETDRVPRM, &p) == 0);
    failures += CHECK(p.cmos_type == 4 && p.native_type == 7 && p.probe_list[0] == 7 && p.max_tracks == 83);
    // Entries outside the format table are refused.
    floppy_drive_params bad = p;
    bad.probe_list[1] = 40;
    failures += CHECK(d.ioctl(FDSETDRVPRM, &bad) == -EINVAL);
    bad = p;
    bad.native_type = 32;
    failures += CHECK(d.ioctl(FDSETDRVPRM, &bad) == -EINVAL);
    floppy_drive_params changed = p;
    changed.check_interval = 77;
    failures += CHECK(d.ioctl(FDSETDRVPRM, &changed) == 0);
    floppy_drive_params back = {};
    failures += CHECK(d.ioctl(FDGETDRVPRM, &back) == 0 && back.check_interval == 77);
    failures += CHECK(d.ioctl(FDSETDRVPRM, &p) == 0);

    // A format set on the auto-detecting minor; an impossible one refused.
    floppy_format g = {};
    failures += CHECK(d.ioctl(FDGETPRM, &g) == 0);
    floppy_format zero = g;
    zero.sides = 0;
    failures += CHECK(d.ioctl(FDSETPRM, &zero) == -EINVAL);
    floppy_format stretched = g;
    stretched.step_flags = 1;
    stretched.tracks = 42;
    failures += CHECK(d.ioctl(FDSETPRM, &stretched) == -EINVAL);
    failures += CHECK(d.ioctl(FDSETPRM, &g) == 0);
    floppy_format got = {};
    failures += CHECK(d.ioctl(FDGETPRM, &got) == 0 && got.total_sectors == 2880 && got.sectors == 18);
    failures += CHECK(block_holds(FD0, 50, 0));

    floppy_drive_struct st = {};
    failures += CHECK(d.ioctl(FDPOLLDRVSTAT, &st) == 0);
    failures += CHECK(st.open_count == 1 && st.open_minor == 0 && st.keep_format == 1);
    floppy_fdc_state fs = {};
    failures += CHECK(d.ioctl(FDGETFDCSTAT, &fs) == 0 && fs.version == 0x62 && fs.base_port == 0x3f0);

    // A raw command: sense drive status, no data.
    floppy_raw_cmd raw = {};
    raw.flags = 0;
    raw.command_count = 2;
    raw.command[0] = 0x04;
    raw.command[1] = 0;
    failures += CHECK(d.ioctl(FDRAWCMD, &raw) == 0 && raw.reply_count == 1);
    raw.command_count = 34;
    failures += CHECK(d.ioctl(FDRAWCMD, &raw) == -EINVAL);
    raw.command_count = 9;
    raw.flags = FD_RAW_READ;
    raw.byte_count = 0;
    failures += CHECK(d.ioctl(FDRAWCMD, &raw) == -EINVAL);

    // Eject with sole use: marks the disk changed and says -22.
    failures += CHECK(d.ioctl(FDEJECT, nullptr) == -EINVAL);
    set_fs(old_fs);
    invalidate_buffers(FD0);
    return failures;
}

int writes_reach_the_disk()
{
    int failures = 0;
    bool ro = option("selftest_floppy=ro");
    {
        open_dev w(FD0, 3);
        if (ro) {
            failures += CHECK(w.err == -EROFS);
            return failures;
        }
        failures += CHECK(w.err == 0);
        if (w.err)
            return failures;
        for (int b = WRITE_BLOCK; b < WRITE_BLOCK + WRITE_BLOCKS; b++) {
            buffer_head* bh = getblk(FD0, b, 1024);
            u32* words = reinterpret_cast<u32*>(bh->b_data);
            for (int s = 0; s < 2; s++) {
                for (int i = 0; i < 128; i++)
                    words[s * 128 + i] = written(unsigned(b * 2 + s), i);
            }
            mark_buffer_uptodate(bh, 1);
            mark_buffer_dirty(bh, 0);
            brelse(bh);
        }
        failures += CHECK(fsync_dev(FD0) == 0);
    }
    invalidate_buffers(FD0);
    {
        // Read back from the disk, not the cache.
        open_dev r(FD0, 1);
        buffer_head* bh = bread(FD0, WRITE_BLOCK + 1, 1024);
        failures += CHECK(bh != nullptr);
        if (bh) {
            const u32* words = reinterpret_cast<const u32*>(bh->b_data);
            failures += CHECK(words[0] == written(unsigned(WRITE_BLOCK + 1) * 2, 0));
            failures += CHECK(words[255] == written(unsigned(WRITE_BLOCK + 1) * 2 + 1, 127));
            brelse(bh);
        }
        failures += CHECK(block_holds(FD0, WRITE_BLOCK - 1, 0) && block_holds(FD0, WRITE_BLOCK + WRITE_BLOCKS, 0));
    }
    invalidate_buffers(FD0);
    return failures;
}

// Formats cylinder 79, side 1 of fd0 through the three format ioctls. The
// guest test checks the FORMAT TRACK command bytes in the controller's port
// trace; on a write-protected disk the first ioctl refuses.
int formats_a_track()
{
    int failures = 0;
    if (option("selftest_floppy=ro")) {
        open_dev d(FD0, 1);
        failures += CHECK(d.err == 0);
        if (!d.err)
            failures += CHECK(d.ioctl(FDFMTBEG, nullptr) == -EROFS);
        return failures;
    }
    open_dev d(FD0, 3);
    failures += CHECK(d.err == 0);
    if (d.err)
        return failures;
    format_descr track = {0, 1, 79}, beyond = {0, 1, 80};
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    failures += CHECK(d.ioctl(FDFMTBEG, nullptr) == 0);
    failures += CHECK(d.ioctl(FDFMTTRK, &track) == 0);
    failures += CHECK(d.ioctl(FDFMTTRK, &beyond) == -EINVAL);
    failures += CHECK(d.ioctl(FDFMTEND, nullptr) == 0);
    set_fs(old_fs);
    printk("floppy selftest: formatted cylinder 79 side 1\n");
    return failures;
}

void spin_ticks(int n)
{
    unsigned long until = jiffies + unsigned(n);
    while (long(jiffies - until) < 0) {
    }
}

// Waits up to five seconds for a buffer's I/O; true when it ended.
bool io_ends(buffer_head* bh)
{
    for (int i = 0; i < 5 * HZ && buffer_locked(bh); i++) {
        run_task_queue(&tq_disk);
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(1);
    }
    return !buffer_locked(bh);
}

// Reads a block of fd0 that is not cached, and waits for it with a limit;
// true when it arrived and holds its pattern.
bool reads_in_time(int block)
{
    buffer_head* bh = getblk(FD0_H1440, block, 1024);
    if (!bh)
        return false;
    ll_rw_block(READ, 1, &bh);
    bool ok = io_ends(bh) && buffer_uptodate(bh);
    brelse(bh);
    return ok && block_holds(FD0_H1440, block, 0);
}

// An operation on fd1 whose time-out expires just as its holder hands the
// controller to the request queue, while a read of fd0 waits for its turn
// (held back by the queue's plug, or queued). The timer's bottom half runs
// before the deferred routine that would serve the queue: the time-out
// belongs to the operation before, and neither the plug nor the read, which
// nobody has tried yet, is ended for it. The read then arrives, and so do
// the next ones.
int timeout_at_handover(bool plugged)
{
    using namespace floppy;
    int failures = 0;
    invalidate_buffers(FD0_H1440);
    open_dev d(FD0_H1440, 1);
    failures += CHECK(d.err == 0);
    if (d.err)
        return failures;
    int block = plugged ? 1200 : 1300;
    buffer_head* bh = getblk(FD0_H1440, block, 1024);
    failures += CHECK(lock_fdc(1, false) == 0);
    u32 saved_timeout = drive_params[1].timeout_ticks;
    drive_params[1].timeout_ticks = 2;
    {
        bh_atomic_guard no_bottom_halves;
        ll_rw_block(READ, 1, &bh);
        if (!plugged)
            run_task_queue(&tq_disk);
        // The operation's last step arms the drive's time-out.
        reschedule_timeout(1, "selftest", 0);
        process_fd_request();
        spin_ticks(4);
    }
    // The bottom halves run at the next interrupts, before anything
    // unplugs the queue.
    spin_ticks(2);
    drive_params[1].timeout_ticks = saved_timeout;
    failures += CHECK(io_ends(bh) && buffer_uptodate(bh));
    brelse(bh);
    failures += CHECK(block_holds(FD0_H1440, block, 0));
    failures += CHECK(reads_in_time(block + 1) && reads_in_time(block + 3));
    invalidate_buffers(FD0_H1440);
    return failures;
}

int timeouts_at_handover() { return timeout_at_handover(true) + timeout_at_handover(false); }

// The lock's time-out expiring while its holder is between two operations
// in process context (no continuation): the lock stays with the holder. A
// read queued meanwhile waits until the holder hands the controller over,
// and is then served.
int timeout_between_operations()
{
    using namespace floppy;
    int failures = 0;
    invalidate_buffers(FD0_H1440);
    open_dev d(FD0_H1440, 1);
    failures += CHECK(d.err == 0);
    if (d.err)
        return failures;
    int block = 1400;
    failures += CHECK(lock_fdc(1, false) == 0);
    u32 saved_timeout = drive_params[1].timeout_ticks;
    drive_params[1].timeout_ticks = 2;
    reschedule_timeout(1, "selftest", 0);
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(5);
    drive_params[1].timeout_ticks = saved_timeout;
    buffer_head* bh = getblk(FD0_H1440, block, 1024);
    ll_rw_block(READ, 1, &bh);
    run_task_queue(&tq_disk);
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(HZ / 5);
    failures += CHECK(buffer_locked(bh));
    process_fd_request();
    failures += CHECK(io_ends(bh) && buffer_uptodate(bh));
    brelse(bh);
    failures += CHECK(block_holds(FD0_H1440, block, 0) && reads_in_time(block + 1));
    invalidate_buffers(FD0_H1440);
    return failures;
}

}  // namespace

SELFTEST(floppy_timeout_between_operations) { return with_images(timeout_between_operations); }
SELFTEST(floppy_timeout_at_handover) { return with_images(timeouts_at_handover); }
SELFTEST(floppy_reads_detected_formats) { return with_images(reads_detected_formats); }
SELFTEST(floppy_parameter_ioctls) { return with_images(parameter_ioctls); }
SELFTEST(floppy_writes_reach_the_disk) { return with_images(writes_reach_the_disk); }
SELFTEST(floppy_formats_a_track) { return with_images(formats_a_track); }
