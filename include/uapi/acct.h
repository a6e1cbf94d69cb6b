// The process accounting record (64 bytes, little-endian), appended to the
// accounting file at every process exit. Shared by the kernel, the user
// programs that read the file and the host tools.
#pragma once

typedef unsigned short comp_t;  // 13-bit mantissa, base-8 exponent in the top 3 bits

struct acct {
    char ac_flag;       // ACCT_* below
    char ac_pad0;
    unsigned short ac_uid;
    unsigned short ac_gid;
    unsigned short ac_tty;      // major << 8 | minor, 0 without a terminal
    unsigned int ac_btime;      // creation time, seconds since the epoch
    comp_t ac_utime;    // ticks
    comp_t ac_stime;
    comp_t ac_etime;
    comp_t ac_mem;      // KB of address space
    comp_t ac_io;
    comp_t ac_rw;
    comp_t ac_minflt;
    comp_t ac_majflt;
    comp_t ac_swaps;
    unsigned short ac_pad1;
    unsigned int ac_exitcode;
    char ac_comm[16];
    char ac_pad2[12];
};
static_assert(sizeof(struct acct) == 64);
static_assert(__builtin_offsetof(struct acct, ac_uid) == 2);
static_assert(__builtin_offsetof(struct acct, ac_tty) == 6);
static_assert(__builtin_offsetof(struct acct, ac_btime) == 8);
static_assert(__builtin_offsetof(struct acct, ac_utime) == 12);
static_assert(__builtin_offsetof(struct acct, ac_mem) == 18);
static_assert(__builtin_offsetof(struct acct, ac_minflt) == 24);
static_assert(__builtin_offsetof(struct acct, ac_swaps) == 28);
static_assert(__builtin_offsetof(struct acct, ac_exitcode) == 32);
static_assert(__builtin_offsetof(struct acct, ac_comm) == 36);
static_assert(__builtin_offsetof(struct acct, ac_pad2) == 52);

constexpr char ACCT_AFORK = 0x01;  // forked without executing
constexpr char ACCT_ASU = 0x02;    // used super-user privilege
constexpr char ACCT_ACORE = 0x08;  // dumped core
constexpr char ACCT_AXSIG = 0x10;  // killed by a signal

// The comp_t of a value: while it needs more than 13 bits it loses three,
// rounding up by the last bit lost below the kept ones.
constexpr comp_t encode_comp_t(unsigned long value)
{
    int exp = 0;
    int rnd = 0;
    while (value > 8191) {
        rnd = value & 4;
        value >>= 3;
        exp++;
    }
    if (rnd) {
        value++;
        if (value > 8191) {
            value >>= 3;
            exp++;
        }
    }
    return comp_t(exp * 8192 + value);
}
static_assert(encode_comp_t(8191) == 8191);
static_assert(encode_comp_t(8192) == 8192 + 1024);
static_assert(encode_comp_t(8196) == 8192 + 1025);
