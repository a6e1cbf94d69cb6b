// Identity and resource records exchanged with user space whole.
#pragma once

#ifdef VEMOX_HOST_TEST
// The host's C library has records of these names.
#define rusage vemox_rusage
#define tms vemox_tms
#undef PRIO_PROCESS
#define PRIO_PROCESS vemox_PRIO_PROCESS
#undef PRIO_PGRP
#define PRIO_PGRP vemox_PRIO_PGRP
#undef PRIO_USER
#define PRIO_USER vemox_PRIO_USER
#undef PR_SET_PDEATHSIG
#define PR_SET_PDEATHSIG vemox_PR_SET_PDEATHSIG
#endif

// A resource limit (getrlimit, setrlimit); 0x7fffffff means unlimited.
struct rlimit_record {
    long rlim_cur;
    long rlim_max;
};
static_assert(sizeof(rlimit_record) == 8 || sizeof(long) != 4);

constexpr int RLIM_NLIMITS_USER = 10;
constexpr int RLIMIT_NOFILE_INDEX = 7;
constexpr long NR_OPEN_MAX = 1024 * 1024;

// Process times in ticks (times).
struct tms {
    long tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(tms) == 16 || sizeof(long) != 4);

struct timeval32 {
    long tv_sec;
    long tv_usec;
};

// Resource usage (getrusage): 18 words.
struct rusage {
    timeval32 ru_utime;
    timeval32 ru_stime;
    long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
    long ru_minflt, ru_majflt, ru_nswap;
    long ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72 || sizeof(long) != 4);
static_assert(__builtin_offsetof(rusage, ru_minflt) == 32 || sizeof(long) != 4);

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;

// System statistics (sysinfo): 64 bytes.
struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram;
    unsigned long totalswap, freeswap;
    unsigned short procs;
    char _pad[22];
};
static_assert(sizeof(sysinfo) == 64 || sizeof(long) != 4);

// The host identification (uname): six NUL-terminated 65-byte fields.
struct new_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
    char domainname[65];
};
static_assert(sizeof(new_utsname) == 390);

// The old uname record (call 109): the first five fields.
struct old_utsname {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};
static_assert(sizeof(old_utsname) == 325);

// The oldest uname record (call 59): the first 8 characters of five fields,
// each closed by a NUL.
struct oldold_utsname {
    char sysname[9];
    char nodename[9];
    char release[9];
    char version[9];
    char machine[9];
};
static_assert(sizeof(oldold_utsname) == 45);

// capget and capset.
constexpr unsigned CAP_VERSION = 0x19980330;
struct cap_user_header {
    unsigned version;
    int pid;
};
struct cap_user_data {
    unsigned effective;
    unsigned permitted;
    unsigned inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);

// prctl options.
constexpr int PR_SET_PDEATHSIG = 1;

// getpriority and setpriority selections.
constexpr int PRIO_PROCESS = 0;
constexpr int PRIO_PGRP = 1;
constexpr int PRIO_USER = 2;
