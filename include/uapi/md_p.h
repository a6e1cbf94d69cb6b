// The persistent superblock of a software-RAID member (format 0.90.0): 4096
// bytes, little-endian 32-bit words, near the end of every member. It
// describes the whole array and, in its last descriptor, the member it was
// written to. Shared by the kernel, the host tools and the test programs.
#pragma once
#include <stdint.h>

constexpr uint32_t MD_SB_MAGIC = 0xa92b4efc;
constexpr int MD_MAJOR_VERSION = 0;
constexpr int MD_MINOR_VERSION = 90;
constexpr int MD_PATCHLEVEL_VERSION = 0;

constexpr int MD_SB_BYTES = 4096;
constexpr int MD_SB_WORDS = MD_SB_BYTES / 4;
constexpr int MD_RESERVED_BYTES = 64 * 1024;      // the last 64 KB region holds it
constexpr int MD_RESERVED_BLOCKS = MD_RESERVED_BYTES / 1024;
constexpr int MD_DESCRIPTOR_WORDS = 32;
constexpr int MD_SB_DISKS_WORDS = 27 * MD_DESCRIPTOR_WORDS;
constexpr int MD_SB_DESCRIPTORS = 27;             // room in the table
constexpr int MD_SB_DISKS = 12;                   // descriptors actually used

// Offset of a member's superblock in KB, for a member of size KB.
constexpr unsigned long MD_NEW_SIZE_BLOCKS(unsigned long size)
{
    return (size & ~(unsigned long)(MD_RESERVED_BLOCKS - 1)) - MD_RESERVED_BLOCKS;
}

// Disk descriptor state bits.
constexpr int MD_DISK_FAULTY = 0;
constexpr int MD_DISK_ACTIVE = 1;
constexpr int MD_DISK_SYNC = 2;
constexpr int MD_DISK_REMOVED = 3;

// Superblock state bits: the array counts as clean only when the word is 1.
constexpr int MD_SB_CLEAN = 0;
constexpr int MD_SB_ERRORS = 1;

struct mdp_disk_t {
    uint32_t number;      // descriptor index
    uint32_t major;       // device of the member; 0/0 is an empty slot
    uint32_t minor;
    uint32_t raid_disk;   // role in the array
    uint32_t state;       // MD_DISK_* bits
    uint32_t reserved[MD_DESCRIPTOR_WORDS - 5];
};
static_assert(sizeof(mdp_disk_t) == 128);
static_assert(__builtin_offsetof(mdp_disk_t, state) == 16);

static inline bool disk_faulty(const mdp_disk_t* d) { return d->state & (1u << MD_DISK_FAULTY); }
static inline bool disk_active(const mdp_disk_t* d) { return d->state & (1u << MD_DISK_ACTIVE); }
static inline bool disk_sync(const mdp_disk_t* d) { return d->state & (1u << MD_DISK_SYNC); }
static inline bool disk_removed(const mdp_disk_t* d) { return d->state & (1u << MD_DISK_REMOVED); }
static inline bool disk_spare(const mdp_disk_t* d)
{
    return !disk_sync(d) && !disk_active(d) && !disk_faulty(d);
}

struct mdp_super_t {
    // Constant array information.
    uint32_t md_magic;
    uint32_t major_version;
    uint32_t minor_version;
    uint32_t patch_version;
    uint32_t gvalid_words;    // not used, written as 0
    uint32_t set_uuid0;
    uint32_t ctime;
    int32_t level;            // -3, -2, -1 (linear), 0, 1, 4, 5
    uint32_t size;            // usable size of each member in KB
    uint32_t nr_disks;
    uint32_t raid_disks;
    uint32_t md_minor;
    uint32_t not_persistent;
    uint32_t set_uuid1;
    uint32_t set_uuid2;
    uint32_t set_uuid3;
    uint32_t gstate_creserved[16];

    // Generic state information.
    uint32_t utime;
    uint32_t state;
    uint32_t active_disks;
    uint32_t working_disks;
    uint32_t failed_disks;
    uint32_t spare_disks;
    uint32_t sb_csum;
    uint32_t events_lo;       // the 64-bit update counter, low word first
    uint32_t events_hi;
    uint32_t gstate_sreserved[23];

    // Personality information.
    uint32_t layout;
    uint32_t chunk_size;      // bytes
    uint32_t pstate_reserved[62];

    mdp_disk_t disks[MD_SB_DESCRIPTORS];
    uint32_t reserved[MD_SB_WORDS - 128 - MD_SB_DISKS_WORDS - MD_DESCRIPTOR_WORDS];
    mdp_disk_t this_disk;
};
static_assert(sizeof(mdp_super_t) == MD_SB_BYTES);
static_assert(__builtin_offsetof(mdp_super_t, set_uuid1) == 52);
static_assert(__builtin_offsetof(mdp_super_t, utime) == 128);
static_assert(__builtin_offsetof(mdp_super_t, sb_csum) == 152);
static_assert(__builtin_offsetof(mdp_super_t, events_lo) == 156);
static_assert(__builtin_offsetof(mdp_super_t, layout) == 256);
static_assert(__builtin_offsetof(mdp_super_t, chunk_size) == 260);
static_assert(__builtin_offsetof(mdp_super_t, disks) == 512);
static_assert(__builtin_offsetof(mdp_super_t, this_disk) == 3968);

static inline uint64_t md_event(const mdp_super_t* sb)
{
    return (uint64_t)sb->events_hi << 32 | sb->events_lo;
}
static inline void md_set_event(mdp_super_t* sb, uint64_t ev)
{
    sb->events_lo = (uint32_t)ev;
    sb->events_hi = (uint32_t)(ev >> 32);
}
