// The time system calls' kernel side: the time zone, the fast clock read,
// the clock discipline and the interval timers.
#pragma once
#include <vemox/timer.h>
#include <uapi/time.h>

struct task_struct;

extern time_zone sys_tz;

// A fast, possibly coarse reading of the wall clock (network time stamps).
void get_fast_time(timeval* tv);
void do_normal_gettime(timeval* tv);
extern void (*do_get_fast_time)(timeval*);

long do_sys_settimeofday(timeval* tv, time_zone* tz);
// Applies txc's modes and fills it with the discipline's state; the clock
// state (0..5) or a negative error.
long do_adjtimex(timex* txc);

// Rounded up; seconds beyond the tick counter's range give 0xffffffff.
unsigned long tvtojiffies(const timeval* value);
void jiffiestotv(unsigned long j, timeval* value);

int do_setitimer(int which, const itimerval* value, itimerval* ovalue);
int do_getitimer(int which, itimerval* value);
// Function of each task's real-time timer (data: the task).
void it_real_fn(unsigned long data);

extern "C" {
long sys_time(int* tloc);
long sys_stime(int* tptr);
long sys_gettimeofday(timeval* tv, time_zone* tz);
long sys_settimeofday(timeval* tv, time_zone* tz);
long sys_adjtimex(timex* txc_p);
long sys_setitimer(int which, itimerval* value, itimerval* ovalue);
long sys_getitimer(int which, itimerval* value);
}
