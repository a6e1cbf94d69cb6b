// What the partition-table readers share. Every reader takes its bytes from
// a block it read and reads only inside that block: the on-disk offsets of
// each format are checked against the block size below, and whatever the
// disk says about further positions is bound-checked before use.
#pragma once
#include <vemox/genhd.h>

// The next minor to give to a partition of the drive being scanned.
extern int current_minor;

// Partition-table blocks are at least this large (get_ptable_blocksize).
constexpr int PTABLE_MIN_BLOCK = 1024;

// A block of the device held by a reader.
struct ptable_block {
    const u8* data = nullptr;
    void* buf = nullptr;
};

// Reads a block through disk_scan; false when unreadable.
bool read_ptable_block(kdev_t dev, int block, int size, ptable_block* b);
// Gives it back (forget: see disk_scan_ops::brelse); no-op when not held.
void release_ptable_block(ptable_block* b, bool forget = false);

inline u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }
inline u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

// Bits of a minor that number partitions within a drive.
inline int partition_mask(const gendisk* hd) { return (1 << hd->minor_shift) - 1; }
// True while current_minor is still one of the drive's partition minors.
inline bool minors_left(const gendisk* hd) { return (current_minor & partition_mask(hd)) != 0; }

// The first sector past the end of the disk a minor belongs to.
u64 disk_end(const gendisk* hd, int minor);
// Reports, after the scan's line, an extended table at sector start that
// lies at or past the end of the disk and is not read.
void note_link_past_end(u64 start);

// "%02x:%02x" of the device number, into buf (at least 6 bytes).
char* devno_text(kdev_t dev, char* buf);

int msdos_partition(gendisk* hd, kdev_t dev, unsigned long first_sector);
int sun_partition(gendisk* hd, kdev_t dev, unsigned long first_sector);
int mac_partition(gendisk* hd, kdev_t dev, unsigned long first_sector);
