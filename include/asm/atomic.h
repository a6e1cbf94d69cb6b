// Counters changed with locked instructions, for values that interrupt
// handlers and bottom halves change beside process context (socket buffer
// and socket memory counts). Only lock-prefixed add, inc and dec are used,
// so a 386 can run them.
#pragma once

struct atomic_t {
    volatile int counter;
};
static_assert(sizeof(atomic_t) == 4);

static inline int atomic_read(const atomic_t* v) { return v->counter; }
static inline void atomic_set(atomic_t* v, int i) { v->counter = i; }
static inline void atomic_add(int i, atomic_t* v)
{
    asm volatile("lock; addl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}
static inline void atomic_sub(int i, atomic_t* v)
{
    asm volatile("lock; subl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory", "cc");
}
static inline void atomic_inc(atomic_t* v) { asm volatile("lock; incl %0" : "+m"(v->counter) : : "memory", "cc"); }
static inline void atomic_dec(atomic_t* v) { asm volatile("lock; decl %0" : "+m"(v->counter) : : "memory", "cc"); }
// True when the decrement reached zero.
static inline bool atomic_dec_and_test(atomic_t* v)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(v->counter), "=qm"(zero) : : "memory", "cc");
    return zero != 0;
}
