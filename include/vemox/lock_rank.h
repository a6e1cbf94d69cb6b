// The order in which the kernel takes its locks, first to last. A lock may
// be taken while only locks of a lower rank are held on the processor; the
// big kernel lock comes first, since its holder sleeps and it is dropped
// and retaken around schedule, and the spin locks follow in the order the
// code nests them under it. Per-object locks (a task's sigmask_lock, an
// inode's semaphore) have no rank and are not checked.
//
// With the build switch VEMOX_LOCK_ORDER_CHECK, the guards of
// <vemox/guards.h> report every take of a ranked lock that comes after a
// lock of a higher rank on the same processor, and every sleep on a
// semaphore under a spin lock, with one line naming both. Without it they
// are exactly the lock calls.
#pragma once

// X(rank, lock): the ranked locks in order. The lock is the name of the
// kernel's global lock record.
//
// The task list is read while signals are sent and wake-ups run (the signal
// calls, exit's notices), so it ranks before the wait queues and the run
// queue that a wake-up takes; a wake-up holds the wait queue while it takes
// the run queue. Exit wakes a parent with the task list held for writing,
// so the task list is never waited for under the run queue: the scheduler's
// time-slice refill gives the run queue back before it reads the list. A
// semaphore's release wakes its waiters under the semaphores' token lock,
// so that lock comes before both.
#define VEMOX_LOCK_RANKS(X)                                                     \
    X(kernel, kernel_flag)             /* the big kernel lock */              \
    X(tasklist, tasklist_lock)         /* the task list, read or written */   \
    X(taskslot, taskslot_lock)         /* free task slots */                  \
    X(inode, inode_lock)               /* inode lists and counts */           \
    X(semaphore_wake, semaphore_wake_lock) /* held by a release's wake-up */  \
    X(waitqueue, waitqueue_lock)       /* wait queues, held by wake-ups */    \
    X(runqueue, runqueue_lock)         /* taken by wake-ups under the above */ \
    X(io_request, io_request_lock)     /* block requests, from interrupts */  \
    X(skb_queue, skb_queue_lock)       /* socket buffer queues */             \
    X(page_alloc, page_alloc_lock)     /* free pages, from anywhere */        \
    X(i386_bh, i386_bh_lock)           /* bottom-half masks */                \
    X(irq_controller, irq_controller_lock)                                    \
    X(console, console_lock)           /* printk may run under any lock */

enum class lock_rank : unsigned char {
#define VEMOX_LOCK_RANK_ENUM(rank, lock) rank,
    VEMOX_LOCK_RANKS(VEMOX_LOCK_RANK_ENUM)
#undef VEMOX_LOCK_RANK_ENUM
    count
};
static_assert(static_cast<unsigned>(lock_rank::kernel) == 0, "the big kernel lock ranks first");
static_assert(static_cast<unsigned>(lock_rank::count) <= 31, "the checker keeps one bit per rank and one for sleeps");

#ifndef VEMOX_LOCK_ORDER_CHECK
#define VEMOX_LOCK_ORDER_CHECK 0
#endif

#if VEMOX_LOCK_ORDER_CHECK
struct semaphore;
// Called by the guards before a lock is taken and after it is given back;
// lock is the lock record's address (an unranked one is ignored).
void lock_order_take(const void* lock);
void lock_order_drop(const void* lock);
// Before the big kernel lock is taken: a report if the caller does not hold
// it yet and holds a ranked spin lock.
void lock_order_take_kernel();
// Before down: a report if a ranked spin lock is held, since down may sleep.
void lock_order_sleep(const semaphore* sem);
#else
static inline void lock_order_take(const void*) {}
static inline void lock_order_drop(const void*) {}
static inline void lock_order_take_kernel() {}
struct semaphore;
static inline void lock_order_sleep(const semaphore*) {}
#endif
