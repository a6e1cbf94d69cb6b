// The directory records the getdents calls write, shared by the kernel and
// user programs.
#pragma once

// Old record (readdir): one entry per call.
struct old_dirent_record {
    unsigned long d_ino;
    unsigned long d_offset;
    unsigned short d_namlen;
    char d_name[1];
};
static_assert(__builtin_offsetof(old_dirent_record, d_name) == 10 || sizeof(long) != 4);

// New record (getdents): as many entries as fit, each padded to 4 bytes.
struct dirent_record {
    unsigned long d_ino;
    unsigned long d_off;
    unsigned short d_reclen;
    char d_name[1];
};
static_assert(__builtin_offsetof(dirent_record, d_name) == 10 || sizeof(long) != 4);
