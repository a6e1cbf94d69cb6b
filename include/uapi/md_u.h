// The records and commands of the RAID control interface (ioctls on the
// array devices, major 9). Shared by the kernel and the programs that set
// arrays up. The command numbers carry the record sizes.
#pragma once
#include <stdint.h>

struct mdu_version_t {
    int major;
    int minor;
    int patchlevel;
};
static_assert(sizeof(mdu_version_t) == 12);

struct mdu_array_info_t {
    int major_version;
    int minor_version;
    int patch_version;
    int ctime;
    int level;
    int size;
    int nr_disks;
    int raid_disks;
    int md_minor;
    int not_persistent;
    int utime;
    int state;
    int active_disks;
    int working_disks;
    int failed_disks;
    int spare_disks;
    int layout;
    int chunk_size;
};
static_assert(sizeof(mdu_array_info_t) == 72);

struct mdu_disk_info_t {
    int number;
    int major;
    int minor;
    int raid_disk;
    int state;
};
static_assert(sizeof(mdu_disk_info_t) == 20);

// Commands that need no array.
constexpr unsigned RAID_VERSION = 0x800c0910;
constexpr unsigned PRINT_RAID_DEBUG = 0x913;
constexpr unsigned MD_BLKGETSIZE = 0x1260;
constexpr unsigned MD_BLKFLSBUF = 0x1261;
constexpr unsigned MD_BLKRASET = 0x1262;
constexpr unsigned MD_BLKRAGET = 0x1263;
// Commands that create an array.
constexpr unsigned START_ARRAY = 0x931;
constexpr unsigned SET_ARRAY_INFO = 0x40480923;
// Commands on an existing array.
constexpr unsigned GET_ARRAY_INFO = 0x80480911;
constexpr unsigned GET_DISK_INFO = 0x80140912;
constexpr unsigned RESTART_ARRAY_RW = 0x934;
constexpr unsigned STOP_ARRAY = 0x932;
constexpr unsigned STOP_ARRAY_RO = 0x933;
constexpr unsigned MD_HDIO_GETGEO = 0x301;
// Commands refused on a read-only array.
constexpr unsigned CLEAR_ARRAY = 0x920;
constexpr unsigned ADD_NEW_DISK = 0x40140921;
constexpr unsigned HOT_REMOVE_DISK = 0x922;
constexpr unsigned SET_DISK_INFO = 0x924;
constexpr unsigned WRITE_RAID_INFO = 0x925;
constexpr unsigned UNPROTECT_ARRAY = 0x926;
constexpr unsigned PROTECT_ARRAY = 0x927;
constexpr unsigned HOT_ADD_DISK = 0x928;
constexpr unsigned SET_DISK_FAULTY = 0x929;
constexpr unsigned RUN_ARRAY = 0x400c0930;
