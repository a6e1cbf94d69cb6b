// Fixed-width types shared by the whole kernel. Only the compiler's own
// freestanding headers are used.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// 16-bit device number: major in the high byte, minor in the low byte.
typedef u16 kdev_t;
constexpr unsigned MAJOR(kdev_t dev) { return dev >> 8; }
constexpr unsigned MINOR(kdev_t dev) { return dev & 0xff; }
constexpr kdev_t MKDEV(unsigned major, unsigned minor) { return kdev_t((major << 8) | minor); }

// Host unit tests see these beside the host's own, which differ in width:
// there the kernel's get other names (see vemox/host_names.h).
#ifdef VEMOX_HOST_TEST
#define ssize_t vemox_ssize_t
#define off_t vemox_off_t
#define pid_t vemox_pid_t
#define uid_t vemox_uid_t
#define gid_t vemox_gid_t
#define mode_t vemox_mode_t
#endif

typedef long ssize_t;
typedef long off_t;
// File sizes (signed) and positions in a file as the page cache, read-ahead
// and mappings see them (unsigned). Where large files exist they are 64-bit;
// elsewhere they stay one word, which keeps the small builds' records and
// arithmetic as they were.
#if CONFIG_BIGMEM
typedef s64 fsize_t;
typedef u64 foff_t;
#else
typedef long fsize_t;
typedef unsigned long foff_t;
#endif
typedef int pid_t;
typedef unsigned short uid_t;
typedef unsigned short gid_t;
typedef unsigned short mode_t;
