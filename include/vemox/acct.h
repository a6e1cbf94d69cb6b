// Process accounting.
#pragma once
#include <vemox/types.h>
#include <uapi/acct.h>

// Free-space thresholds of the accounting file system and the check
// interval: resume at this percentage of free blocks, pause at that one,
// check every so many seconds (sysctl kernel/acct).
extern int acct_parm[3];

// Writes the exiting task's record to the accounting file (if any). Called
// by do_exit under the big kernel lock; may sleep.
int acct_process(long exitcode);
// Switches accounting off when its file lies on dev (unmount, remount
// read-only).
void acct_auto_close(kdev_t dev);
