// The pty file system's own records and the pieces of it that stand alone
// (names, mount options, listing), shared by its files and its tests.
#pragma once
#include <vemox/fs.h>
#include <vemox/devpts_fs.h>

constexpr u32 DEVPTS_SBI_MAGIC = 0x1DA1D02;
constexpr unsigned DEVPTS_NR_PTYS = 256;
constexpr unsigned long DEVPTS_ROOT_INO = 1;
// Slave index i is inode i + 2.
constexpr unsigned long DEVPTS_FIRST_INO = 2;

// One mounted instance, reached through the super block's private word.
struct devpts_sb_part {
    u32 magic;
    super_block* next;        // the next instance, newest first
    super_block** back;       // the previous element's next field
    u32 setuid;
    u32 setgid;
    u16 uid;
    u16 gid;
    u16 mode;                 // permission bits only
    u32 max_ptys;
    inode** inodes;           // one slot per slave; null: no node
};

static inline devpts_sb_part* devpts_sbi(super_block* sb)
{
    return static_cast<devpts_sb_part*>(sb->u.generic_sbp);
}

// The slave index a name stands for: the single digit 0, or a decimal
// number without leading zero below limit; -1 for anything else.
int devpts_name_index(const unsigned char* name, unsigned len, unsigned limit);

// Parses "uid=N,gid=N,mode=OOO" into the record: 0, or 1 for bogus options
// (the record is then left as it was). Null text gives the defaults.
int devpts_parse_options(char* text, devpts_sb_part* sbi);

// Lists the directory from *pos: "." and ".." at positions 0 and 1, then
// each filled slot p - 2 at position p, named by its index.
int devpts_fill_dir(const devpts_sb_part* sbi, unsigned long root_ino, s64* pos, void* cookie,
                    filldir_t filldir);
