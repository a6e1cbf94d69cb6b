// The quota file record (32 bytes, little-endian; also the record quotactl
// copies to and from programs), the statistics record and the quotactl
// commands. Shared by the kernel, user programs and host tools.
#pragma once

constexpr int USRQUOTA = 0;
constexpr int GRPQUOTA = 1;
constexpr int MAXQUOTAS = 2;

// quotactl: command = subcommand << 8 | type (QCMD).
constexpr int SUBCMDSHIFT = 8;
constexpr int Q_QUOTAON = 0x0100;
constexpr int Q_QUOTAOFF = 0x0200;
constexpr int Q_GETQUOTA = 0x0300;
constexpr int Q_SETQUOTA = 0x0400;   // limits and usage
constexpr int Q_SETUSE = 0x0500;     // usage
constexpr int Q_SYNC = 0x0600;
constexpr int Q_SETQLIM = 0x0700;    // limits
constexpr int Q_GETSTATS = 0x0800;
constexpr int Q_RSQUASH = 0x1000;
constexpr int QCMD(int cmd, int type) { return (cmd << SUBCMDSHIFT) | (type & 0xFF); }

// Record of id n at offset n * 32 of a quota file. In record 0 the two times
// are the grace periods of the file system, in seconds.
struct dqblk {
    unsigned int dqb_bhardlimit;
    unsigned int dqb_bsoftlimit;
    unsigned int dqb_curblocks;
    unsigned int dqb_ihardlimit;
    unsigned int dqb_isoftlimit;
    unsigned int dqb_curinodes;
    unsigned int dqb_btime;   // seconds since the epoch when the soft limit turns hard; 0 = not running
    unsigned int dqb_itime;
};
static_assert(sizeof(dqblk) == 32);
static_assert(__builtin_offsetof(dqblk, dqb_curblocks) == 8);
static_assert(__builtin_offsetof(dqblk, dqb_curinodes) == 20);
static_assert(__builtin_offsetof(dqblk, dqb_btime) == 24);
static_assert(__builtin_offsetof(dqblk, dqb_itime) == 28);

struct dqstats {
    unsigned int lookups;
    unsigned int drops;
    unsigned int reads;
    unsigned int writes;
    unsigned int cache_hits;
    unsigned int allocated_dquots;
    unsigned int free_dquots;
    unsigned int syncs;
};
static_assert(sizeof(dqstats) == 32);
static_assert(__builtin_offsetof(dqstats, allocated_dquots) == 20);
static_assert(__builtin_offsetof(dqstats, syncs) == 28);
