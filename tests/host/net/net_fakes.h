// Fakes of what the network core calls in other subsystems: the slab and
// general allocators (with counters and a failure switch), the kernel log,
// panic, timers, bottom halves, the current task, and a small descriptor
// table of files for control messages.
#pragma once
#include <string>
#include <vector>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/slab.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>

namespace netfake {

extern std::string log;        // everything printk wrote
extern int kmalloc_live;       // blocks from kmalloc not yet freed
extern int kmalloc_fail;       // next kmalloc calls fail while non-zero
extern int kmalloc_last_mask;
// Runs at each kmalloc that may sleep, before it allocates: what other
// tasks do while the caller sleeps. Cleared by reset().
extern void (*on_sleeping_kmalloc)();
extern std::vector<int> cache_alloc_masks;  // of every kmem_cache_alloc, in order
extern int timers_added;
extern timer_list* last_timer;
extern int wake_asyncs;        // sock_wake_async calls
extern task_struct task;

// A panic becomes an exception of this type with the message.
struct panic_error {
    std::string message;
};

// Files for descriptors 0..NFILES-1 of the fake table; an open slot holds
// a file whose f_count the tests read.
constexpr int NFILES = 300;
extern file files[NFILES];
extern file* fd_table[NFILES];
extern int fds_reserved;  // get_unused_fd gives back up to this many

void reset();
// reset(), the buffer caches made first when no test has made them yet.
inline void fresh()
{
    static bool made = (skb_init(), true);
    (void)made;
    reset();
}
int count(const std::string& text);  // occurrences in the log

// A sock set up as a family would, with its socket.
struct fake_socket {
    socket sock{};
    struct sock* sk;
    fake_socket();
    ~fake_socket();
};

}  // namespace netfake
