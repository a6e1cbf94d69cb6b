// Waiting on many open files: the poll wait table that a file's poll
// operation registers the caller on, the poll bits, and the time-out
// arithmetic of select and poll.
//
// A poll operation returns a mask of poll bits and, when handed a table,
// registers the caller on the one wait queue that signals a change
// (poll_wait). The table is sized for one entry per polled file, so an
// operation registers on one queue only.
#pragma once
#include <vemox/types.h>
#include <vemox/wait.h>

struct file;

#ifdef VEMOX_HOST_TEST
// Host unit tests: the host's C library has a record and macros of these names.
#define pollfd vemox_pollfd
#undef POLLIN
#undef POLLPRI
#undef POLLOUT
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLWRNORM
#undef POLLWRBAND
#endif

constexpr unsigned POLLIN = 0x001;
constexpr unsigned POLLPRI = 0x002;
constexpr unsigned POLLOUT = 0x004;
constexpr unsigned POLLERR = 0x008;
constexpr unsigned POLLHUP = 0x010;
constexpr unsigned POLLNVAL = 0x020;
constexpr unsigned POLLRDNORM = 0x040;
constexpr unsigned POLLRDBAND = 0x080;
constexpr unsigned POLLWRNORM = 0x100;
constexpr unsigned POLLWRBAND = 0x200;

// A file without a poll operation is always ready both ways.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
static_assert(DEFAULT_POLLMASK == 0x145);
// How select reads a mask.
constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
static_assert(POLLIN_SET == 0xD9 && POLLOUT_SET == 0x30C);

// One registration: the file (a reference held), the caller's link and the
// queue it was added to.
struct poll_table_entry {
    file* filp;
    waitqueue wait;
    waitqueue** wait_address;
};
static_assert(sizeof(poll_table_entry) == 16 || sizeof(void*) != 4);

// The head of each page of the table; the entries follow it in the page.
struct poll_table_struct {
    poll_table_struct* next;
    unsigned int nr;
    poll_table_entry* entry;
};
typedef poll_table_struct poll_table;
static_assert(sizeof(poll_table_struct) == 12 || sizeof(void*) != 4);

constexpr unsigned POLL_TABLE_PAGE = 4096;
constexpr unsigned __MAX_POLL_TABLE_ENTRIES =
    (POLL_TABLE_PAGE - sizeof(poll_table_struct)) / sizeof(poll_table_entry);
static_assert(__MAX_POLL_TABLE_ENTRIES == 255 || sizeof(void*) != 4);

// Registers the current task on queue q for file f in table p. Caller
// holds the big kernel lock; never sleeps.
void __pollwait(file* f, waitqueue** q, poll_table_struct* p);

static inline void poll_wait(file* f, waitqueue** q, poll_table_struct* p)
{
    if (p && q)
        __pollwait(f, q, p);
}

// The user's poll request record.
struct pollfd {
    int fd;
    short events;
    short revents;
};
static_assert(sizeof(pollfd) == 8);
static_assert(__builtin_offsetof(pollfd, events) == 4 && __builtin_offsetof(pollfd, revents) == 6);

// ---------------------------------------------------------------------------
// Time-out arithmetic (ticks of 10 ms).

constexpr long POLL_HZ = 100;
constexpr long POLL_INFINITE = 0x7FFFFFFF;

constexpr unsigned long MAX_SELECT_SECONDS = POLL_INFINITE / POLL_HZ - 1;
static_assert(MAX_SELECT_SECONDS == 21474835);

// select's time-out record in ticks: 0 or -22 for a negative field or a
// sum that overflows. Seconds beyond what fits in a tick count give the
// endless wait.
static inline int select_timeout_ticks(long sec, long usec, long* ticks)
{
    if (sec < 0 || usec < 0)
        return -22;
    if (static_cast<unsigned long>(sec) >= MAX_SELECT_SECONDS) {
        *ticks = POLL_INFINITE;
        return 0;
    }
    // Done unsigned: a sum that does not fit shows as a negative long.
    unsigned long t = (static_cast<unsigned long>(usec) + (1000000 / POLL_HZ - 1)) / (1000000 / POLL_HZ);
    t += static_cast<unsigned long>(sec) * POLL_HZ;
    if (static_cast<long>(t) < 0)
        return -22;
    *ticks = static_cast<long>(t);
    return 0;
}

// The time left, as select writes it back.
static inline void select_timeout_left(long ticks, long* sec, long* usec)
{
    if (ticks <= 0) {
        *sec = 0;
        *usec = 0;
        return;
    }
    *sec = ticks / POLL_HZ;
    *usec = (ticks % POLL_HZ) * (1000000 / POLL_HZ);
}

// poll's time-out in milliseconds as ticks: 0 stays 0, larger values
// (compared unsigned, so negative ones too) wait without end.
static inline long poll_timeout_ticks(int ms)
{
    if (ms == 0)
        return 0;
    unsigned long u = static_cast<unsigned int>(ms);
    if (u < static_cast<unsigned long>(POLL_INFINITE) / POLL_HZ)
        return static_cast<long>((u + (1000 / POLL_HZ - 1)) / (1000 / POLL_HZ) + 1);
    return POLL_INFINITE;
}

struct timeval;
extern "C" {
long sys_select(int n, void* inp, void* outp, void* exp, timeval* tvp);
long sys_poll(pollfd* ufds, unsigned int nfds, long timeout);
}
