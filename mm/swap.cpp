// The tunables of reclaim and swapping (the "vm" settings besides the
// allocator's freepages): the limit of asynchronous swap writes in flight,
// the minimum shares of the buffer and page caches that the clock scan
// leaves alone, and the swap read-ahead cluster (set by swap_setup).
#include <vemox/swap.h>

extern "C" {
int pager_daemon[3] = {512, 32, 32};
int buffer_mem[3] = {2, 10, 60};
int page_cache[3] = {2, 15, 75};
int page_cluster = 4;
}
