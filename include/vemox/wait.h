// Wait queues. A queue is one pointer word q holding the newest entry; the
// entries form a ring closed through the word 4 bytes in front of q, which
// plays the part of an entry whose next field is q itself. Reaching the
// address q - 4 ends a walk. A q of 0 is empty and becomes the closed ring
// on the first add.
//
// Locking: every queue under waitqueue_lock (reader-writer; written with
// local interrupts off).
#pragma once
#include <vemox/config.h>
#include <vemox/types.h>
#include <asm/spinlock.h>

struct task_struct;

struct waitqueue {
    task_struct* task;
    waitqueue* next;
};
typedef waitqueue wait_queue;

extern "C" rwlock_t waitqueue_lock;

// The ring's end marker: the address 4 bytes in front of the head word.
// Computed as a number: the marker lies outside the head word's object.
static inline waitqueue* WAIT_QUEUE_HEAD(waitqueue** q)
{
    return reinterpret_cast<waitqueue*>(reinterpret_cast<unsigned long>(q) - sizeof(void*));
}

static inline void init_waitqueue(waitqueue** q) { *q = WAIT_QUEUE_HEAD(q); }

// Caller holds waitqueue_lock for writing.
static inline void __add_wait_queue(waitqueue** p, waitqueue* wait)
{
    waitqueue* head = *p;
    waitqueue* next = WAIT_QUEUE_HEAD(p);
    if (head)
        next = head;
    *p = wait;
    wait->next = next;
}

// Caller holds waitqueue_lock for writing; the entry is on the ring.
static inline void __remove_wait_queue(waitqueue** p, waitqueue* wait)
{
    waitqueue* next = wait->next;
    waitqueue* head = next;
    for (;;) {
        waitqueue* nextlist = head->next;
        if (nextlist == wait)
            break;
        head = nextlist;
    }
    head->next = next;
    (void)p;
}

void add_wait_queue(waitqueue** p, waitqueue* wait);
void remove_wait_queue(waitqueue** p, waitqueue* wait);

// Wakes every task on the queue whose state has a bit of mode (1
// interruptible, 2 uninterruptible, 3 both), newest first.
extern "C" void __wake_up(waitqueue** q, unsigned int mode);
static inline void wake_up(waitqueue** q) { __wake_up(q, 3); }
static inline void wake_up_interruptible(waitqueue** q) { __wake_up(q, 1); }

// A queue has sleepers: neither never used (null) nor back to its empty
// sentinel.
static inline bool waitqueue_active(waitqueue** q) { return *q && *q != WAIT_QUEUE_HEAD(q); }

// Comes before a waker's unlocked look at a queue: orders the waker's
// earlier stores (the data or space it announces) before the look. A
// sleeper joins the queue under a locked instruction before it tests its
// condition, so one of the two always sees the other.
static inline void wake_fence()
{
    if constexpr (config::smp)
        asm volatile("lock; addl $0,0(%%esp)" : : : "memory", "cc");
}

// Wakes q's interruptible sleepers, without the call when nobody waits.
static inline void wake_up_interruptible_sleepers(waitqueue** q)
{
    wake_fence();
    if (waitqueue_active(q))
        wake_up_interruptible(q);
}

// Sleep until woken; the interruptible forms also end on a signal. The
// timeout forms return the ticks left. Caller holds no spin lock.
extern "C" {
void sleep_on(waitqueue** q);
long sleep_on_timeout(waitqueue** q, long timeout);
void interruptible_sleep_on(waitqueue** q);
long interruptible_sleep_on_timeout(waitqueue** q, long timeout);
}
