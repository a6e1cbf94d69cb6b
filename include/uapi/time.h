// Time records and constants of the time system calls, shared by the
// kernel and user programs.
#pragma once

#ifdef VEMOX_HOST_TEST
// Host unit tests: the host's C library has records and macros of these names.
#define timeval vemox_timeval
#define timespec vemox_timespec
#define itimerval vemox_itimerval
#define timex vemox_timex
#undef ITIMER_REAL
#define ITIMER_REAL vemox_ITIMER_REAL
#undef ITIMER_VIRTUAL
#define ITIMER_VIRTUAL vemox_ITIMER_VIRTUAL
#undef ITIMER_PROF
#define ITIMER_PROF vemox_ITIMER_PROF
#undef ADJ_OFFSET
#undef ADJ_FREQUENCY
#undef ADJ_MAXERROR
#undef ADJ_ESTERROR
#undef ADJ_STATUS
#undef ADJ_TIMECONST
#undef ADJ_TICK
#undef ADJ_OFFSET_SINGLESHOT
#undef TIME_ERROR
#endif

struct timeval {
    long tv_sec;
    long tv_usec;
};
static_assert(sizeof(timeval) == 8);

struct timespec {
    long tv_sec;
    long tv_nsec;
};
static_assert(sizeof(timespec) == 8);

// The time zone of gettimeofday and settimeofday.
struct time_zone {
    int tz_minuteswest;  // minutes west of Greenwich
    int tz_dsttime;      // daylight-saving type
};
static_assert(sizeof(time_zone) == 8);

constexpr int ITIMER_REAL = 0;     // real time, SIGALRM
constexpr int ITIMER_VIRTUAL = 1;  // user time of the process, SIGVTALRM
constexpr int ITIMER_PROF = 2;     // user and system time, SIGPROF

struct itimerval {
    timeval it_interval;  // reload value
    timeval it_value;     // time to the next expiry
};
static_assert(sizeof(itimerval) == 16);
static_assert(__builtin_offsetof(itimerval, it_value) == 8);

// The clock discipline record of adjtimex.
struct timex {
    unsigned int modes;
    long offset;     // microseconds
    long freq;       // ppm scaled by 2^16
    long maxerror;   // microseconds
    long esterror;   // microseconds
    int status;
    long constant;   // loop time constant
    long precision;  // read-only
    long tolerance;  // read-only
    timeval time;    // read-only
    long tick;       // microseconds per tick
    long ppsfreq;
    long jitter;
    int shift;
    long stabil;
    long jitcnt;
    long calcnt;
    long errcnt;
    long stbcnt;
    int reserved[12];
};
static_assert(sizeof(timex) == 128);
static_assert(__builtin_offsetof(timex, status) == 20);
static_assert(__builtin_offsetof(timex, precision) == 28);
static_assert(__builtin_offsetof(timex, time) == 36);
static_assert(__builtin_offsetof(timex, tick) == 44);
static_assert(__builtin_offsetof(timex, shift) == 56);
static_assert(__builtin_offsetof(timex, stbcnt) == 76);
static_assert(__builtin_offsetof(timex, reserved) == 80);

// Mode bits of timex.modes.
constexpr unsigned ADJ_OFFSET = 0x0001;
constexpr unsigned ADJ_FREQUENCY = 0x0002;
constexpr unsigned ADJ_MAXERROR = 0x0004;
constexpr unsigned ADJ_ESTERROR = 0x0008;
constexpr unsigned ADJ_STATUS = 0x0010;
constexpr unsigned ADJ_TIMECONST = 0x0020;
constexpr unsigned ADJ_TICK = 0x4000;
constexpr unsigned ADJ_OFFSET_SINGLESHOT = 0x8001;  // adjtime's one-shot adjustment

// Clock states adjtimex returns.
constexpr int TIME_ERROR = 5;
