// Process accounting.
#pragma once

// Free-space thresholds of the accounting file system and the check
// interval: resume at this percentage of free blocks, pause at that one,
// check every so many seconds (sysctl kernel/acct).
extern int acct_parm[3];
