// The file-system statistics record of statfs and fstatfs (64 bytes),
// shared by the kernel and user programs.
#pragma once

// Filled by a super block's statfs.
struct kstatfs {
    long f_type;
    long f_bsize;
    long f_blocks;
    long f_bfree;
    long f_bavail;
    long f_files;
    long f_ffree;
    int f_fsid[2];
    long f_namelen;
    long f_spare[6];
};
static_assert(sizeof(kstatfs) == 64 || sizeof(long) != 4);
