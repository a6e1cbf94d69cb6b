// Controls of the SCSI host-test fakes: a clock the tests move, a page
// allocator from the C library that can be told to fail, and counts of
// what the mid layer asked of the timers and the bottom half.
#pragma once

namespace scsifake {
extern int timers_added;
extern int timers_deleted;
extern int bh_marked;
extern int pages_left;  // -1: unlimited
extern int pages_out;
extern int proc_registered;
extern unsigned long udelay_calls;
void reset();
}  // namespace scsifake
