// Until System V shared memory is built it owns no pages: reclaim finds
// nothing to swap out there and swapoff nothing to take back.
#include <vemox/shm.h>

extern "C" {
[[gnu::weak]] int shm_swap(int, int) { return 0; }
[[gnu::weak]] void shm_unuse(unsigned long, unsigned long) {}
}
