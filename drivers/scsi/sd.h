// The SCSI disk: its per-disk record, its tables, and the pieces of command
// building and completion that depend only on numbers.
#pragma once
#include <vemox/scsi.h>
#include <vemox/genhd.h>

// One disk. The geometry guess reads the capacity as the record's first
// word, so capacity stays first.
struct Disk {
    unsigned int capacity;     // 512-byte sectors; 0: not probed yet
    unsigned int sector_size;  // 256, 512, 1024, 2048 or 4096
    Scsi_Device* device;       // null: free slot
    u8 ready;
    u8 write_protected;
    unsigned use_10_byte : 1;
    unsigned partitions_read : 1;
};
static_assert(__builtin_offsetof(Disk, capacity) == 0);

constexpr int SCSI_DISK0_MAJOR = 8;
constexpr int SD_MAX_DISKS = 128;

constexpr bool sd_major(unsigned major) { return major == 8 || (major >= 65 && major <= 71); }
// The major of disk group g (index >> 4).
constexpr int sd_group_major(int g) { return g == 0 ? 8 : 64 + g; }
constexpr int sd_disk_index(kdev_t dev) { return int(((MAJOR(dev) & 7) << 4) | (MINOR(dev) >> 4)); }
constexpr int sd_part_index(kdev_t dev) { return int(((MAJOR(dev) & 7) << 8) | MINOR(dev)); }

extern "C" {
extern Disk* rscsi_disks;
extern int* sd_sizes;
extern int* sd_blocksizes;
extern int* sd_hardsizes;
extern hd_struct* sd;
extern gendisk* sd_gendisks;

// "sda" .. "sdz", "sdaa", ...; buffer of at least 4 bytes.
char* sd_devname(unsigned int disk, char* buffer);
void do_sd_request();
request** sd_get_queue(kdev_t dev);
void sd_geninit(gendisk* g);
void rw_intr(Scsi_Cmnd* c);
void sd_init_done(Scsi_Cmnd* c);
int revalidate_scsidisk(kdev_t dev, int maxusage);
Scsi_Cmnd* end_scsi_request(Scsi_Cmnd* c, int uptodate, int sectors);
// The same with the driver's own I/O error line (device name, sector).
Scsi_Cmnd* end_scsi_request_as(Scsi_Cmnd* c, int uptodate, int sectors, const char* error_text);
}

// Scales block and count from 512-byte units to the disk's sectors; false
// when they do not fall on whole sectors.
bool sd_scale(unsigned int sector_size, unsigned long& block, unsigned int& count);
// Fills a READ or WRITE command (6 or 10 bytes, whichever the numbers and
// use_10 allow) for the disk's own block and count; count is cut to what
// the command carries. Returns the command's length.
int sd_build_rw(u8* cmd, bool write, int lun, unsigned long block, unsigned int& count, bool use_10);
// Partial success of a medium error at the disk's sector failing: the
// sectors that completed before the failing run, and that run (b) in
// 512-byte sectors. first_buffer: the size of the request's first buffer
// in sectors (0 without buffers).
unsigned int sd_good_sectors(unsigned int sector_size, unsigned long failing, long start_sect,
                             unsigned long req_sector, unsigned int n, unsigned int first_buffer,
                             unsigned int* run);
