// Commands of fcntl and ioctl's descriptor commands, and the record-lock
// record, shared by the kernel and user programs.
#pragma once

#ifdef VEMOX_HOST_TEST
#define flock vemox_flock
#define flock64 vemox_flock64
#undef F_GETLK64
#undef F_SETLK64
#undef F_SETLKW64
#undef F_DUPFD
#undef F_GETFD
#undef F_SETFD
#undef F_GETFL
#undef F_SETFL
#undef F_GETLK
#undef F_SETLK
#undef F_SETLKW
#undef F_SETOWN
#undef F_GETOWN
#undef F_SETSIG
#undef F_GETSIG
#undef FD_CLOEXEC
#undef FIOCLEX
#undef FIONCLEX
#undef FIONBIO
#undef FIOASYNC
#undef FIONREAD
#undef FIBMAP
#undef FIGETBSZ
#endif

constexpr int F_DUPFD = 0;   // duplicate to the lowest free number >= argument
constexpr int F_GETFD = 1;   // close-on-exec flag
constexpr int F_SETFD = 2;
constexpr int F_GETFL = 3;   // status flags
constexpr int F_SETFL = 4;
constexpr int F_GETLK = 5;   // record locks
constexpr int F_SETLK = 6;
constexpr int F_SETLKW = 7;
constexpr int F_SETOWN = 8;  // owner of asynchronous notification
constexpr int F_GETOWN = 9;
constexpr int F_SETSIG = 10; // signal of asynchronous notification (0 = SIGIO)
constexpr int F_GETSIG = 11;
constexpr int F_GETLK64 = 12;  // record locks with the 64-bit record
constexpr int F_SETLK64 = 13;
constexpr int F_SETLKW64 = 14;
constexpr int FD_CLOEXEC = 1;

constexpr unsigned FIOCLEX = 0x5451;
constexpr unsigned FIONCLEX = 0x5450;
constexpr unsigned FIONBIO = 0x5421;
constexpr unsigned FIOASYNC = 0x5452;
constexpr unsigned FIONREAD = 0x541B;
constexpr unsigned FIBMAP = 1;
constexpr unsigned FIGETBSZ = 2;

// A record lock (F_GETLK, F_SETLK, F_SETLKW).
struct flock {
    short l_type;
    short l_whence;
    long l_start;
    long l_len;
    int l_pid;
};
static_assert(sizeof(flock) == 16);
static_assert(__builtin_offsetof(flock, l_start) == 4);

// The record of the 64-bit lock commands (12 to 14).
struct flock64 {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
} __attribute__((packed));
static_assert(sizeof(flock64) == 24);
static_assert(__builtin_offsetof(flock64, l_start) == 4 && __builtin_offsetof(flock64, l_len) == 12);
static_assert(__builtin_offsetof(flock64, l_pid) == 20);
static_assert(__builtin_offsetof(flock, l_len) == 8);
static_assert(__builtin_offsetof(flock, l_pid) == 12);
