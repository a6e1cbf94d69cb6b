// Disk records of the partitioned block majors, device names of disks and
// partitions, and the partition scan.
//
// A driver describes each partitioned major with one gendisk and each minor
// (whole disk or partition) with one hd_struct. The scan (at start-up and
// on resetup_one_dev) fills start_sect/nr_sects of the partitions from the
// on-disk tables. Scans run in process context under the big kernel lock,
// which also guards current_minor; the statistics fields of hd_struct are
// changed only under io_request_lock by the block layer.
#pragma once
#include <vemox/types.h>

// One minor: the whole disk or a partition. All fields 32-bit.
struct hd_struct {
    long start_sect;  // first 512-byte sector; -1 before the scan: no table read
    long nr_sects;    // 0: no partition
    int part_type;    // 0x86 or 0xfd (RAID members), else 0
    int running;      // requests in flight
    unsigned int use;                // ticks with a request in flight
    unsigned int last_idle_change;   // jiffies of the last update of use
    unsigned int last_queue_change;  // jiffies of the last update of aveq
    unsigned int aveq;               // ticks x requests in flight
    unsigned int rio, rmerge, ruse, rsect;
    unsigned int wio, wmerge, wuse, wsect;
};
static_assert(sizeof(hd_struct) == 64);

// One partitioned major.
struct gendisk {
    int major;
    const char* major_name;  // "hd", "sd", "md", ...
    int minor_shift;         // minor = drive << minor_shift | partition
    int max_parts;           // minors per drive, whole disk included
    int max_drives;
    void (*init)(gendisk*);  // called once by device_setup before the scan
    hd_struct* part;         // max_drives x max_parts entries
    int* sizes;              // per minor, in KB; published as the major's blk_size
    int nr_drives;           // drives present: the scan covers 0..nr_drives-1
    void* private_data;      // the driver's
    gendisk* next;           // on gendisk_head
};

constexpr int MAX_BLKDEV = 255;

extern gendisk* gendisk_head;
// The records of the drivers that register one by major (IDE, RAID).
extern gendisk* major_gendisk[MAX_BLKDEV];

// What the partition scan uses of the buffer cache, of the block layer's
// per-major tables and of the IDE driver, as one record of operations. The
// kernel's record wraps bread/__brelse (a buffer's data pointer, and its
// state bits cleared on forget), the blksize_size, hardsect_size and
// blk_size tables, ide_xlate_1024 and disk_round_stats. Until it is
// installed in disk_scan no table is read. Host tests install one over disk
// images.
struct disk_scan_ops {
    // Reads block `block` of `size` bytes of dev (a partition minor reads
    // relative to its start). Returns the bytes and the buffer to give
    // back, or null when unreadable.
    const u8* (*bread)(kdev_t dev, int block, int size, void** buf);
    // Gives the buffer back; with forget set its state bits are cleared
    // first, so that the cache does not serve the block again as valid data.
    void (*brelse)(void* buf, int forget);
    // The device's blksize_size and hardsect_size entries; 0 when the
    // major has no such table.
    int (*blksize_size)(kdev_t dev);
    int (*hardsect_size)(kdev_t dev);
    // Publishes sizes as the major's blk_size table; null withdraws it.
    void (*set_blk_size)(int major, int* sizes);
    // Switches an IDE disk to a translated geometry; non-zero when it did.
    // Null when there is no IDE driver.
    int (*ide_xlate_1024)(kdev_t dev, int xparm, const char* msg);
    // Brings a minor's time sums up to date; may be null.
    void (*disk_round_stats)(hd_struct* hd);
};
extern const disk_scan_ops* disk_scan;

// Writes the device name of a minor ("hda2", "sdaa1", "md0", ...) into buf
// (32 bytes) and returns buf.
extern "C" char* disk_name(gendisk* hd, int minor, char* buf);
// Prints the drive's name and reads its partition table into part.
void check_partition(gendisk* hd, kdev_t dev);
// Re-reads one drive's table; the caller has cleared that drive's entries.
extern "C" void resetup_one_dev(gendisk* dev, int drive);
// The /proc/partitions text; returns its length (at most one page).
int get_partition_list(char* page);
// Fills a minor's entry and prints " name"; false when the partition starts
// at or past the end of the disk and is not registered. One that runs past
// the end is cut there. Either is reported in a line after the scan's.
// Start and size are the sums of the table's fields in 64 bits, so that no
// crafted field wraps a partition back over the disk's first sectors.
bool add_partition(gendisk* hd, int minor, u64 start, u64 size, int type);
// The block size partition tables are read with.
int get_ptable_blocksize(kdev_t dev);
