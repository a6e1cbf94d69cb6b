// Counting semaphores. count: 1 = free for a mutex, negative = the number of
// waiters. waking: wake-up tokens handed out by releases, guarded by
// semaphore_wake_lock. The wait queue's closing word is waking itself.
#pragma once
#include <vemox/wait.h>

struct semaphore {
    volatile int count;
    int waking;
    waitqueue* wait;
};
static_assert(__builtin_offsetof(semaphore, wait) - __builtin_offsetof(semaphore, waking) ==
              sizeof(void*));

#define MUTEX {1, 0, nullptr}
#define MUTEX_LOCKED {0, 0, nullptr}

static inline void sema_init(semaphore* sem, int val)
{
    sem->count = val;
    sem->waking = 0;
    sem->wait = nullptr;
}

extern "C" {
extern spinlock_t semaphore_wake_lock;
void __down(semaphore* sem);
int __down_interruptible(semaphore* sem);
int __down_trylock(semaphore* sem);
void __up(semaphore* sem);
}

#ifdef VEMOX_HOST_TEST
static inline int sem_dec(volatile int* c) { int v = *c - 1; *c = v; return v; }
static inline int sem_inc(volatile int* c) { int v = *c + 1; *c = v; return v; }
#else
// Locked decrement and increment; the sign and zero flags give the result's
// side of zero, which is all the callers need.
static inline int sem_dec(volatile int* c)
{
    unsigned char neg;
    asm volatile("lock; decl %1; sets %0" : "=q"(neg), "+m"(*c) : : "memory", "cc");
    return neg ? -1 : 0;
}
static inline int sem_inc(volatile int* c)
{
    unsigned char le;
    asm volatile("lock; incl %1; setle %0" : "=q"(le), "+m"(*c) : : "memory", "cc");
    return le ? 0 : 1;
}
#endif

static inline void down(semaphore* sem)
{
    if (sem_dec(&sem->count) < 0)
        __down(sem);
}
static inline int down_interruptible(semaphore* sem)
{
    if (sem_dec(&sem->count) < 0)
        return __down_interruptible(sem);
    return 0;
}
// 0 when obtained, 1 when not.
static inline int down_trylock(semaphore* sem)
{
    if (sem_dec(&sem->count) < 0)
        return __down_trylock(sem);
    return 0;
}
static inline void up(semaphore* sem)
{
    if (sem_inc(&sem->count) <= 0)
        __up(sem);
}
