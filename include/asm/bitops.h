// Bit operations on 32-bit word arrays. The set/clear/change forms are
// atomic (lock prefix); the find forms are plain reads.
#pragma once

static inline void set_bit(int nr, volatile void* addr)
{
    asm volatile("lock; btsl %1,%0" : "+m"(*static_cast<volatile long*>(addr)) : "Ir"(nr) : "memory", "cc");
}
static inline void clear_bit(int nr, volatile void* addr)
{
    asm volatile("lock; btrl %1,%0" : "+m"(*static_cast<volatile long*>(addr)) : "Ir"(nr) : "memory", "cc");
}
static inline int test_and_set_bit(int nr, volatile void* addr)
{
    unsigned char old;
    asm volatile("lock; btsl %2,%1; setc %0"
                 : "=q"(old), "+m"(*static_cast<volatile long*>(addr))
                 : "Ir"(nr)
                 : "memory", "cc");
    return old;
}
static inline int test_and_clear_bit(int nr, volatile void* addr)
{
    unsigned char old;
    asm volatile("lock; btrl %2,%1; setc %0"
                 : "=q"(old), "+m"(*static_cast<volatile long*>(addr))
                 : "Ir"(nr)
                 : "memory", "cc");
    return old;
}
static inline int test_bit(int nr, const volatile void* addr)
{
    return (static_cast<const volatile unsigned long*>(addr)[nr >> 5] >> (nr & 31)) & 1;
}

// Plain (non-atomic) forms for records no other processor touches.
static inline void __set_bit(int nr, void* addr) { static_cast<unsigned long*>(addr)[nr >> 5] |= 1ul << (nr & 31); }
static inline void __clear_bit(int nr, void* addr) { static_cast<unsigned long*>(addr)[nr >> 5] &= ~(1ul << (nr & 31)); }

// First clear bit at or after offset, below size; size when there is none.
static inline int find_next_zero_bit(const void* addr, int size, int offset)
{
    const unsigned long* p = static_cast<const unsigned long*>(addr);
    for (int i = offset; i < size; i++) {
        if ((i & 31) == 0) {
            while (i + 32 <= size && p[i >> 5] == ~0ul)
                i += 32;
            if (i >= size)
                break;
        }
        if (!((p[i >> 5] >> (i & 31)) & 1))
            return i;
    }
    return size;
}
static inline int find_first_zero_bit(const void* addr, int size) { return find_next_zero_bit(addr, size, 0); }

// Exchanges *p with v, atomically; returns the old value.
template <class T>
static inline T* xchg_ptr(T** p, T* v)
{
    asm volatile("xchgl %0,%1" : "+r"(v), "+m"(*p) : : "memory");
    return v;
}
