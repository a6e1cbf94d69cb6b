// The floor under time-of-day readings lives with the clock interrupt;
// programs that set the clock without it have no floor to reset, and
// their seconds are the tick's own.
#include <vemox/timer.h>

void time_was_set() {}
long current_seconds() { return xtime.tv_sec; }
