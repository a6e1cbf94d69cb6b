// The mode word of files: type and permission bits, shared by the kernel and
// user programs.
#pragma once

// Host unit tests include the host's headers first; their macros of the
// same names would turn these constants into numbers.
#ifdef VEMOX_HOST_TEST
#undef S_IFMT
#undef S_IFSOCK
#undef S_IFLNK
#undef S_IFREG
#undef S_IFBLK
#undef S_IFDIR
#undef S_IFCHR
#undef S_IFIFO
#undef S_ISUID
#undef S_ISGID
#undef S_ISVTX
#undef S_IRWXUGO
#undef S_IALLUGO
#undef S_IXGRP
#undef S_ISLNK
#undef S_ISREG
#undef S_ISDIR
#undef S_ISCHR
#undef S_ISBLK
#undef S_ISFIFO
#undef S_ISSOCK
#endif

constexpr unsigned S_IFMT = 0xF000;
constexpr unsigned S_IFSOCK = 0xC000;
constexpr unsigned S_IFLNK = 0xA000;
constexpr unsigned S_IFREG = 0x8000;
constexpr unsigned S_IFBLK = 0x6000;
constexpr unsigned S_IFDIR = 0x4000;
constexpr unsigned S_IFCHR = 0x2000;
constexpr unsigned S_IFIFO = 0x1000;
constexpr unsigned S_ISUID = 0x800;
constexpr unsigned S_ISGID = 0x400;
constexpr unsigned S_ISVTX = 0x200;
constexpr unsigned S_IRWXUGO = 0x1FF;
constexpr unsigned S_IALLUGO = 0xFFF;
constexpr unsigned S_IXGRP = 0x008;
constexpr bool S_ISLNK(unsigned m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISREG(unsigned m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISDIR(unsigned m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISCHR(unsigned m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(unsigned m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(unsigned m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(unsigned m) { return (m & S_IFMT) == S_IFSOCK; }
