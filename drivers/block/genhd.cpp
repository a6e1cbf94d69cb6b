// Start-up of the devices, the disk records, their device names, the
// partition scan of every drive and the /proc/partitions text.
#include <vemox/blkdev.h>
#include <vemox/genhd.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include "partitions/check.h"
#include <vemox/export.h>

gendisk* gendisk_head;
gendisk* major_gendisk[MAX_BLKDEV];
const disk_scan_ops* disk_scan;
int current_minor;

namespace {

// A /proc producer writes at most one page.
constexpr int PAGE_BYTES = 4096;

// Set until the first scan has printed its header line.
int first_time = 1;

// A table can name partitions past the end of the disk (a damaged or
// foreign label, a disk copied to a smaller one): every read of such a
// partition would reach the drive and fail there, retried and reset each
// time. The scan registers none that starts at or past the end and cuts
// one that runs past it, and says so, one line for each, once the drive's
// scan line is complete.
enum class clip_kind : u8 { dropped, cut, link };
struct clip_note {
    clip_kind kind;
    int minor;
    u64 start, size;  // as the table's fields sum, past 32 bits too
};
// Each note takes a minor of the drive, or ends an extended chain.
constexpr int MAX_CLIP_NOTES = 64 + 8;
clip_note clip_notes[MAX_CLIP_NOTES];
int nr_clip_notes;

void note_clip(clip_kind kind, int minor, u64 start, u64 size)
{
    if (nr_clip_notes < MAX_CLIP_NOTES)
        clip_notes[nr_clip_notes++] = {kind, minor, start, size};
}

// A sector number in decimal into buf (at least 21 bytes): printk converts
// 64-bit numbers only in the images built for large memory.
const char* sector_text(u64 n, char* buf)
{
    char* p = buf + 20;
    *p = 0;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    return p;
}

void print_clip_notes(gendisk* hd, kdev_t dev)
{
    char part[32], whole[32], start[21], size[21];
    disk_name(hd, MINOR(dev), whole);
    u64 end = disk_end(hd, MINOR(dev));
    auto end_text = static_cast<unsigned long>(end);
    for (int i = 0; i < nr_clip_notes; i++) {
        const clip_note& n = clip_notes[i];
        switch (n.kind) {
        case clip_kind::dropped:
            printk("%s: starts at sector %s, past the end of %s (%lu sectors): not registered\n",
                   disk_name(hd, n.minor, part), sector_text(n.start, start), whole, end_text);
            break;
        case clip_kind::cut:
            printk("%s: runs past the end of %s (%lu sectors): cut from %s to %lu sectors\n",
                   disk_name(hd, n.minor, part), whole, end_text, sector_text(n.size, size),
                   static_cast<unsigned long>(end - n.start));
            break;
        case clip_kind::link:
            printk("%s: extended table at sector %s is past the end of the disk (%lu sectors): not read\n",
                   whole, sector_text(n.start, start), end_text);
            break;
        }
    }
    nr_clip_notes = 0;
}

int is_ide_major(int major, int* letter_base)
{
    static const int majors[] = {3, 22, 33, 34, 56, 57};
    for (int i = 0; i < 6; i++) {
        if (majors[i] == major) {
            *letter_base = 2 * i;
            return 1;
        }
    }
    return 0;
}

// Clamps a driver's drive count to what its record can describe.
int drives_of(const gendisk* hd)
{
    return hd->nr_drives < hd->max_drives ? hd->nr_drives : hd->max_drives;
}

void set_blk_size(int major, int* sizes)
{
    if (disk_scan && disk_scan->set_blk_size)
        disk_scan->set_blk_size(major, sizes);
}

// Reads the tables of every drive of one record, at start-up.
void setup_dev(gendisk* dev)
{
    int end_minor = dev->max_drives * dev->max_parts;

    set_blk_size(dev->major, nullptr);
    for (int i = 0; i < end_minor; i++) {
        dev->part[i].start_sect = 0;
        dev->part[i].nr_sects = 0;
    }
    dev->init(dev);
    for (int drive = 0; drive < drives_of(dev); drive++) {
        int first_minor = drive << dev->minor_shift;
        current_minor = first_minor + 1;
        check_partition(dev, MKDEV(dev->major, first_minor));
    }
    if (dev->sizes) {
        for (int i = 0; i < end_minor; i++)
            dev->sizes[i] = int(dev->part[i].nr_sects >> 1);
        set_blk_size(dev->major, dev->sizes);
    }
}

}  // namespace

char* devno_text(kdev_t dev, char* buf)
{
    sprintf(buf, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buf;
}

bool read_ptable_block(kdev_t dev, int block, int size, ptable_block* b)
{
    b->data = nullptr;
    b->buf = nullptr;
    if (!disk_scan)
        return false;
    b->data = disk_scan->bread(dev, block, size, &b->buf);
    return b->data != nullptr;
}

void release_ptable_block(ptable_block* b, bool forget)
{
    if (b->data)
        disk_scan->brelse(b->buf, forget);
    b->data = nullptr;
    b->buf = nullptr;
}

extern "C" char* disk_name(gendisk* hd, int minor, char* buf)
{
    const char* maj = hd->major_name;
    int unit = minor >> hd->minor_shift;
    int part = minor & partition_mask(hd);
    int base;

    if (is_ide_major(hd->major, &base)) {
        maj = "hd";
        unit += base;
    } else if (hd->major == 9) {
        if (part)
            sprintf(buf, "%s%c%d", maj, '0' + unit, part);
        else
            sprintf(buf, "%s%c", maj, '0' + unit);
        return buf;
    } else if (hd->major >= 65 && hd->major <= 71) {
        int letter = 'a' + unit + 16 * (hd->major - 64);
        if (letter > 'z') {
            int n = letter - 'z' - 1;
            if (part)
                sprintf(buf, "sd%c%c%d", 'a' + n / 26, 'a' + n % 26, part);
            else
                sprintf(buf, "sd%c%c", 'a' + n / 26, 'a' + n % 26);
            return buf;
        }
        unit = letter - 'a';
    } else if ((hd->major >= 48 && hd->major <= 55) || (hd->major >= 72 && hd->major <= 79) ||
               (hd->major >= 104 && hd->major <= 111)) {
        int ctlr = hd->major - (hd->major >= 104 ? 104 : hd->major >= 72 ? 72 : 48);
        if (part)
            sprintf(buf, "%s/c%dd%dp%d", maj, ctlr, unit, part);
        else
            sprintf(buf, "%s/c%dd%d", maj, ctlr, unit);
        return buf;
    }
    if (part)
        sprintf(buf, "%s%c%d", maj, 'a' + unit, part);
    else
        sprintf(buf, "%s%c", maj, 'a' + unit);
    return buf;
}

u64 disk_end(const gendisk* hd, int minor)
{
    const hd_struct* whole = &hd->part[minor & ~partition_mask(hd)];
    return u64(u32(whole->start_sect)) + u32(whole->nr_sects);
}

void note_link_past_end(u64 start) { note_clip(clip_kind::link, 0, start, 0); }

bool add_partition(gendisk* hd, int minor, u64 start, u64 size, int type)
{
    // The readers stay within the drive; this keeps any slip inside the
    // record's array.
    if (minor < 0 || minor >= hd->max_drives * hd->max_parts)
        return false;
    u64 first = start, count = size, end = disk_end(hd, minor);
    if (first >= end) {
        // The minor may hold an extended link's area: nothing is left there.
        hd->part[minor].start_sect = 0;
        hd->part[minor].nr_sects = 0;
        note_clip(clip_kind::dropped, minor, first, count);
        return false;
    }
    if (first + count > end) {
        note_clip(clip_kind::cut, minor, first, count);
        count = end - first;
    }
    char buf[32];
    hd->part[minor].start_sect = long(first);
    hd->part[minor].nr_sects = long(count);
    hd->part[minor].part_type = (type == 0x86 || type == 0xfd) ? type : 0;
    printk(" %s", disk_name(hd, minor, buf));
    return true;
}

int get_ptable_blocksize(kdev_t dev)
{
    int size = disk_scan && disk_scan->blksize_size ? disk_scan->blksize_size(dev) : 0;
    switch (size) {
    case 0:
    case 256:
    case 512:
    case 1024:
        return 1024;
    case 2048:
    case 4096:
    case 8192:
        return size;
    }
    panic("Strange blocksize for partition table\n");
}

void check_partition(gendisk* hd, kdev_t dev)
{
    char buf[32];
    if (first_time)
        printk("Partition check:\n");
    first_time = 0;

    hd_struct* whole = &hd->part[MINOR(dev)];
    if (whole->start_sect == -1) {  // the driver asked for no table
        whole->start_sect = 0;
        return;
    }
    printk(" %s:", disk_name(hd, MINOR(dev), buf));
    unsigned long first_sector = whole->start_sect;
    nr_clip_notes = 0;
    if (!msdos_partition(hd, dev, first_sector) && !sun_partition(hd, dev, first_sector) &&
        !mac_partition(hd, dev, first_sector))
        printk(" unknown partition table\n");
    print_clip_notes(hd, dev);
}

extern "C" void resetup_one_dev(gendisk* dev, int drive)
{
    if (drive < 0 || drive >= dev->max_drives)
        return;
    int first = drive << dev->minor_shift;
    int end = first + dev->max_parts;

    set_blk_size(dev->major, nullptr);
    current_minor = first + 1;
    check_partition(dev, MKDEV(dev->major, first));
    if (dev->sizes) {
        for (int i = first; i < end; i++)
            dev->sizes[i] = int(dev->part[i].nr_sects >> 1);
        set_blk_size(dev->major, dev->sizes);
    }
}

int get_partition_list(char* page)
{
    char buf[32];
    int len = sprintf(page, "major minor  #blocks  name     rio rmerge rsect ruse wio wmerge "
                            "wsect wuse running use aveq\n\n");
    for (gendisk* p = gendisk_head; p; p = p->next) {
        int minors = drives_of(p) << p->minor_shift;
        for (int n = 0; n < minors && len <= 4015; n++) {
            hd_struct* hd = &p->part[n];
            if (!hd->nr_sects)
                continue;
            if (disk_scan && disk_scan->disk_round_stats)
                disk_scan->disk_round_stats(hd);
            // Large counters make a line up to about 200 bytes: one that
            // would not fit the page with its NUL ends the text.
            char line[256];
            int n_line = snprintf(line, sizeof(line),
                                  "%4d  %4d %10d %-8s %d %d %d %d %d %d %d %d %d %d %d\n",
                                  p->major, n, p->sizes ? p->sizes[n] : 0, disk_name(p, n, buf),
                                  hd->rio, hd->rmerge, hd->rsect, hd->ruse * 10, hd->wio,
                                  hd->wmerge, hd->wsect, hd->wuse * 10, hd->running,
                                  hd->use * 10, hd->aveq * 10);
            if (n_line >= int(sizeof(line)) || len + n_line >= PAGE_BYTES)
                return len;
            memcpy(page + len, line, size_t(n_line) + 1);
            len += n_line;
        }
    }
    return len;
}

// The character devices, the network devices and the SCSI layer.
int chr_dev_init();
int net_dev_init();
extern "C" int scsi_dev_init();
#if CONFIG_SELFTEST
// The test image's SCSI adapter; it joins after the SCSI start-up, as an
// adapter module would.
int virtio_scsi_register();
#endif

void device_setup()
{
    // The character devices start first, then the block drivers, then the
    // SCSI layer, then the network devices; the console maps join when
    // they arrive. Then every disk record's drives are scanned and the RAM-disk
    // image is loaded.
    chr_dev_init();
    blk_dev_init();
    __global_sti();
    scsi_dev_init();
    net_dev_init();
    if (disk_scan) {
        for (gendisk* p = gendisk_head; p; p = p->next)
            setup_dev(p);
    }
#if CONFIG_SELFTEST
    // After the scan: the disk driver reads the adapter's disks itself.
    virtio_scsi_register();
#endif
    if (initrd_start && mount_initrd)
        initrd_load();
    else
        rd_load();
    autodetect_raid();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(disk_name);
EXPORT_SYMBOL(resetup_one_dev);
}  // namespace
