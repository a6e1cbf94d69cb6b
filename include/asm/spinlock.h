// Spin locks. Real on multiprocessor builds from the first line of code;
// the uniprocessor build compiles them away (interrupt control stays).
// Only lock-prefixed bit operations are used, so a 386 can run them.
// Host unit tests link fakes from tests/host/fakes instead. The scoped
// holders over these calls are in <vemox/guards.h>.
#pragma once
#include <asm/system.h>

struct spinlock_t {
    volatile unsigned int lock;
};
#define SPIN_LOCK_UNLOCKED {0}

#ifdef VEMOX_HOST_TEST
extern "C" {
void spin_lock(spinlock_t* l);
void spin_unlock(spinlock_t* l);
int spin_trylock(spinlock_t* l);
}
#elif CONFIG_SMP
static inline int spin_trylock(spinlock_t* l)
{
    unsigned char old;
    asm volatile("lock; btsl $0,%1; setc %0" : "=q"(old), "+m"(l->lock) : : "memory", "cc");
    return !old;
}
static inline void spin_lock(spinlock_t* l)
{
    while (!spin_trylock(l)) {
        while (l->lock)
            asm volatile("rep; nop" : : : "memory");  // pause where the processor knows it
    }
}
static inline void spin_unlock(spinlock_t* l)
{
    asm volatile("lock; btrl $0,%0" : "+m"(l->lock) : : "memory", "cc");
}
#else
static inline int spin_trylock(spinlock_t*) { return 1; }
static inline void spin_lock(spinlock_t*) {}
static inline void spin_unlock(spinlock_t*) {}
#endif

// Reader-writer spin lock: bits 0-30 count readers, bit 31 is the writer.
struct rwlock_t {
    volatile unsigned int lock;
};
#define RW_LOCK_UNLOCKED {0}

#ifdef VEMOX_HOST_TEST
extern "C" {
void read_lock(rwlock_t* l);
void read_unlock(rwlock_t* l);
void write_lock(rwlock_t* l);
void write_unlock(rwlock_t* l);
}
#elif CONFIG_SMP
static inline void read_lock(rwlock_t* l)
{
    for (;;) {
        unsigned char neg;
        asm volatile("lock; incl %1; sets %0" : "=q"(neg), "+m"(l->lock) : : "memory", "cc");
        if (!neg)
            return;
        asm volatile("lock; decl %0" : "+m"(l->lock) : : "memory", "cc");
        while ((int)l->lock < 0)
            asm volatile("rep; nop" : : : "memory");
    }
}
static inline void read_unlock(rwlock_t* l)
{
    asm volatile("lock; decl %0" : "+m"(l->lock) : : "memory", "cc");
}
static inline void write_lock(rwlock_t* l)
{
    for (;;) {
        unsigned char was;
        asm volatile("lock; btsl $31,%1; setc %0" : "=q"(was), "+m"(l->lock) : : "memory", "cc");
        if (!was) {
            if ((l->lock & 0x7fffffff) == 0)
                return;
            asm volatile("lock; btrl $31,%0" : "+m"(l->lock) : : "memory", "cc");
        }
        while (l->lock)
            asm volatile("rep; nop" : : : "memory");
    }
}
static inline void write_unlock(rwlock_t* l)
{
    asm volatile("lock; btrl $31,%0" : "+m"(l->lock) : : "memory", "cc");
}
#else
static inline void read_lock(rwlock_t*) {}
static inline void read_unlock(rwlock_t*) {}
static inline void write_lock(rwlock_t*) {}
static inline void write_unlock(rwlock_t*) {}
#endif

#define read_lock_irq(l) do { __cli(); read_lock(l); } while (0)
#define read_unlock_irq(l) do { read_unlock(l); __sti(); } while (0)
#define write_lock_irq(l) do { __cli(); write_lock(l); } while (0)
#define write_unlock_irq(l) do { write_unlock(l); __sti(); } while (0)
#define read_lock_irqsave(l, flags) do { local_irq_save(flags); read_lock(l); } while (0)
#define read_unlock_irqrestore(l, flags) do { read_unlock(l); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(l, flags) do { local_irq_save(flags); write_lock(l); } while (0)
#define write_unlock_irqrestore(l, flags) do { write_unlock(l); local_irq_restore(flags); } while (0)

#define spin_lock_init(l) ((l)->lock = 0)
#define spin_lock_irqsave(l, flags) do { local_irq_save(flags); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { spin_unlock(l); local_irq_restore(flags); } while (0)
#define spin_lock_irq(l) do { __cli(); spin_lock(l); } while (0)
#define spin_unlock_irq(l) do { spin_unlock(l); __sti(); } while (0)
