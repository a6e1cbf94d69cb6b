// The floor under time-of-day readings lives with the clock interrupt;
// programs that set the clock without it have no floor to reset.
#include <vemox/timer.h>

void time_was_set() {}
