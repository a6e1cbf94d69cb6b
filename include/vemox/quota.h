// Disk quotas: the counts of the quota entry cache.
#pragma once

// Entries made and entries free: read as one pair (sysctl fs/dquot-nr), so
// they are kept together in this order. The limit of entries made
// (sysctl fs/dquot-max).
extern int nr_dquots[2];
extern int max_dquots;
