// Kernel timers, the tick counter, the wall clock and its NTP state.
//
// Locking: the wheel under timerlist_lock, xtime and the NTP variables under
// xtime_lock (both always with interrupts off). Timer functions run in the
// timer bottom half with interrupts on and no lock held: they must not sleep.
#pragma once
#include <vemox/types.h>
#include <asm/spinlock.h>
#include <uapi/time.h>

#ifdef VEMOX_HOST_TEST
// The host's C library has records and macros of these names.
#define timeval vemox_timeval
#define timespec vemox_timespec
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef TIME_OK
#undef TIME_INS
#undef TIME_DEL
#undef TIME_OOP
#undef TIME_WAIT
#undef MAXPHASE
#undef MAXFREQ
#undef MAXTC
#undef SHIFT_HZ
#undef SHIFT_SCALE
#undef SHIFT_USEC
#undef SHIFT_KG
#undef HZ
#endif

// A dynamic timer, the caller's record.
struct timer_list {
    timer_list* next;   // next timer in the same wheel slot
    timer_list** prev;  // the link pointing here; null = not pending
    unsigned long expires;
    unsigned long data;
    void (*function)(unsigned long);
};
static_assert(sizeof(timer_list) == 20);

constexpr int HZ = 100;

static inline void init_timer(timer_list* t)
{
    t->next = nullptr;
    t->prev = nullptr;
}
static inline int timer_pending(const timer_list* t) { return t->prev != nullptr; }

void add_timer(timer_list* timer);
// Sets a new expiry and arms the timer, pending or not.
void mod_timer(timer_list* timer, unsigned long expires);
// 1 when the timer was pending, else 0.
int del_timer(timer_list* timer);

// Sleeps in the state the caller set until woken or the time-out passes;
// returns the ticks left. MAX_SCHEDULE_TIMEOUT sleeps without a time-out.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;
long schedule_timeout(long timeout);

// The old fixed table of 32 timers: drivers set an entry and its bit.
struct timer_struct {
    unsigned long expires;
    void (*fn)();
};
extern "C" {
extern timer_struct timer_table[32];
extern unsigned long timer_active;
}
constexpr int BLANK_TIMER = 0;
constexpr int RS_TIMER = 2;
constexpr int COPRO_TIMER = 31;


extern "C" {
extern volatile unsigned long jiffies;
extern timeval xtime;
extern unsigned long avenrun[3];
}
extern rwlock_t xtime_lock;
extern spinlock_t timerlist_lock;
extern unsigned long lost_ticks;
extern unsigned long lost_ticks_system;

// Fixed-point load averages: 11 fraction bits.
constexpr int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long LOAD_FREQ = 5 * HZ;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;

// NTP state and status bits.
extern long tick, tickadj;
extern int time_state, time_status;
extern long time_offset, time_constant, time_tolerance, time_precision, time_maxerror,
    time_esterror, time_phase, time_freq, time_adj, time_reftime, time_adjust, time_adjust_step;
extern long pps_valid, pps_jitter, pps_stabil, pps_freq;

constexpr int STA_FLL = 0x08;
constexpr int STA_INS = 0x10;
constexpr int STA_DEL = 0x20;
constexpr int STA_UNSYNC = 0x40;
constexpr int STA_PPSSIGNAL = 0x100, STA_PPSJITTER = 0x200, STA_PPSWANDER = 0x400,
              STA_PPSERROR = 0x800;
enum { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4 };
constexpr long MAXPHASE = 512000;
constexpr long MAXFREQ = 512l << 16;  // frequency tolerance, scaled ppm
constexpr long NTP_PHASE_LIMIT = 16384000;
constexpr int SHIFT_HZ = 7;          // log2 of the tick rate the NTP units assume
constexpr int SHIFT_SCALE = 22;
constexpr int SHIFT_USEC = 16;
constexpr int SHIFT_KG = 6;
constexpr long MAXTC = 6;
constexpr long PPS_VALID = 120;

// The tick: called by the clock interrupt with the interrupted frame's
// privilege (non-zero CS low bits or virtual-8086 mode = user).
struct register_frame;
void do_timer(register_frame* regs);
void timer_bh();
// Runs every wheel timer due up to jiffies (the last step of timer_bh).
void run_timer_list();
void tqueue_bh();
void immediate_bh();

void update_wall_time(unsigned long ticks);
void update_wall_time_one_tick();
void second_overflow();
unsigned long count_active_tasks();
void calc_load(unsigned long ticks);

struct task_struct;
void update_one_process(task_struct* p, unsigned long ticks, unsigned long user,
                        unsigned long system, int cpu);
void update_process_times(unsigned long ticks, unsigned long system);
void process_timeout(unsigned long data);

// The time of day: the tick's time plus the time since the tick.
void do_gettimeofday(timeval* tv);
// Called with xtime_lock held for writing after xtime is stepped: readings
// may go back to the new time.
void time_was_set();
// The seconds of the time of day, read without locking: never below those
// of a time of day already handed out.
long current_seconds();
// Sets the time of day (the caller's record gets the tick's time).
void do_settimeofday(timeval* tv);
// Microseconds since the last tick.
extern unsigned long (*do_gettimeoffset)();
extern unsigned long cpu_khz;  // processor clock, when the time-stamp counter is used
extern int use_tsc;

extern "C" {
long sys_nanosleep(timespec* rqtp, timespec* rmtp);
}
