// The file status records of the stat calls, shared by the kernel and user
// programs.
#pragma once

#ifdef VEMOX_HOST_TEST
#define stat vemox_stat
#endif

// Old record (stat, lstat, fstat): 16-bit inode number.
struct __old_kernel_stat {
    unsigned short st_dev;
    unsigned short st_ino;
    unsigned short st_mode;
    unsigned short st_nlink;
    unsigned short st_uid;
    unsigned short st_gid;
    unsigned short st_rdev;
    unsigned short __pad;
    unsigned long st_size;
    unsigned long st_atime;
    unsigned long st_mtime;
    unsigned long st_ctime;
};
static_assert(sizeof(__old_kernel_stat) == 32);
static_assert(__builtin_offsetof(__old_kernel_stat, st_rdev) == 12);
static_assert(__builtin_offsetof(__old_kernel_stat, st_size) == 16);
static_assert(__builtin_offsetof(__old_kernel_stat, st_ctime) == 28);

// New record (newstat, newlstat, newfstat).
struct stat {
    unsigned short st_dev;
    unsigned short __pad1;
    unsigned long st_ino;
    unsigned short st_mode;
    unsigned short st_nlink;
    unsigned short st_uid;
    unsigned short st_gid;
    unsigned short st_rdev;
    unsigned short __pad2;
    unsigned long st_size;
    unsigned long st_blksize;
    unsigned long st_blocks;
    unsigned long st_atime;
    unsigned long __unused1;
    unsigned long st_mtime;
    unsigned long __unused2;
    unsigned long st_ctime;
    unsigned long __unused3;
    unsigned long __unused4;
    unsigned long __unused5;
};
static_assert(sizeof(stat) == 64);
static_assert(__builtin_offsetof(stat, st_ino) == 4);
static_assert(__builtin_offsetof(stat, st_mode) == 8);
static_assert(__builtin_offsetof(stat, st_rdev) == 16);
static_assert(__builtin_offsetof(stat, st_size) == 20);
static_assert(__builtin_offsetof(stat, st_blksize) == 24);
static_assert(__builtin_offsetof(stat, st_blocks) == 28);
static_assert(__builtin_offsetof(stat, st_atime) == 32);
static_assert(__builtin_offsetof(stat, st_mtime) == 40);
static_assert(__builtin_offsetof(stat, st_ctime) == 48);
