// Task queues: lists of deferred callbacks. tq_timer runs in bottom half 2
// after each tick, tq_immediate in bottom half 11, tq_scheduler at the start
// of every schedule, tq_disk when the block layer waits.
//
// Locking: every queue under tqueue_lock (interrupts off). An entry's sync
// bit 0 is set while it is queued, so queueing a queued entry does nothing.
#pragma once
#include <vemox/types.h>
#include <asm/spinlock.h>

struct tqueue_entry {
    tqueue_entry* next;
    unsigned long sync;  // bit 0 set while queued
    void (*routine)(void*);
    void* data;
};
static_assert(sizeof(tqueue_entry) == 16);

typedef tqueue_entry* task_queue;

extern "C" {
extern task_queue tq_timer, tq_immediate, tq_scheduler, tq_disk;
extern spinlock_t tqueue_lock;
}

// Links the entry at the head of the queue unless it is queued already.
// Returns 1 when it was queued now.
static inline int queue_task(tqueue_entry* bh_pointer, task_queue* bh_list)
{
    unsigned char was;
#ifdef VEMOX_HOST_TEST
    was = bh_pointer->sync & 1;
    bh_pointer->sync |= 1;
#else
    asm volatile("lock; btsl $0,%1; setc %0" : "=q"(was), "+m"(bh_pointer->sync) : : "memory", "cc");
#endif
    if (was)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&tqueue_lock, flags);
    bh_pointer->next = *bh_list;
    *bh_list = bh_pointer;
    spin_unlock_irqrestore(&tqueue_lock, flags);
    return 1;
}

// Takes the whole list and runs it, newest entry first. An entry's sync word
// is cleared just before its routine runs, so the routine may queue it again.
static inline void run_task_queue(task_queue* list)
{
    if (!*list)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tqueue_lock, flags);
    tqueue_entry* p = *list;
    *list = nullptr;
    spin_unlock_irqrestore(&tqueue_lock, flags);
    while (p) {
        void (*f)(void*) = p->routine;
        void* arg = p->data;
        tqueue_entry* save_p = p->next;
        asm volatile("" : : : "memory");
        p->sync = 0;
        if (f)
            f(arg);
        p = save_p;
    }
}
