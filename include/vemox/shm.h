// System V shared memory as the memory manager sees it: reclaim asks it to
// swap out one of its pages, and swapoff asks it to take back a page whose
// slot is going away.
#pragma once

// Limits (sysctl kernel/shmmax, kernel/shmall): the largest segment in
// bytes and the pages of all segments together.
extern int shmmax;
extern int shmall;

extern "C" {
// Swaps out one shared-memory page: 1 when one was written, else 0.
int shm_swap(int priority, int gfp_mask);
// Every shared-memory page slot holding entry gets the page at page_addr.
void shm_unuse(unsigned long entry, unsigned long page_addr);
}
