// The file status records of the stat calls, shared by the kernel and user
// programs.
#pragma once

#ifdef VEMOX_HOST_TEST
#define stat vemox_stat
#define stat64 vemox_stat64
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

// Large-file record (stat64, lstat64, fstat64 of the large-memory build):
// 64-bit size. The inode number is kept twice, at offset 12 and in the
// 64-bit field at the end, which is where user libraries that know this
// record read it from.
struct stat64 {
    unsigned short st_dev;
    unsigned char __pad0[10];
    unsigned long __st_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned short st_rdev;
    unsigned char __pad3[10];
    long long st_size;
    unsigned long st_blksize;
    unsigned long st_blocks;
    unsigned long __pad4;
    unsigned long st_atime;
    unsigned long __pad5;
    unsigned long st_mtime;
    unsigned long __pad6;
    unsigned long st_ctime;
    unsigned long __pad7;
    unsigned long long st_ino;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(stat64) == 96);
static_assert(__builtin_offsetof(stat64, __st_ino) == 12);
static_assert(__builtin_offsetof(stat64, st_mode) == 16);
static_assert(__builtin_offsetof(stat64, st_uid) == 24);
static_assert(__builtin_offsetof(stat64, st_rdev) == 32);
static_assert(__builtin_offsetof(stat64, st_size) == 44);
static_assert(__builtin_offsetof(stat64, st_blksize) == 52);
static_assert(__builtin_offsetof(stat64, st_blocks) == 56);
static_assert(__builtin_offsetof(stat64, st_atime) == 64);
static_assert(__builtin_offsetof(stat64, st_mtime) == 72);
static_assert(__builtin_offsetof(stat64, st_ctime) == 80);
static_assert(__builtin_offsetof(stat64, st_ino) == 88);
