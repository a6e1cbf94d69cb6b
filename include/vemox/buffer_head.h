// What the block layer uses of the buffer cache's record, and atomic
// operations on its state bits. The buffer cache owns the record; until its
// header exists the layout is given here.
#pragma once
#include <vemox/types.h>

#if __has_include(<vemox/fs.h>)
#include <vemox/fs.h>
#else
struct waitqueue;

// One cached block (fields as the buffer cache lays them out).
struct buffer_head {
    buffer_head* hash_next;
    unsigned long block;   // in units of size
    unsigned long size;    // bytes
    kdev_t dev;            // 0xffff: free
    kdev_t rdev;           // real device, set by the block layer
    unsigned long rsector; // real sector, set by the block layer
    buffer_head* page_next;
    unsigned long state;
    buffer_head* next_free;
    unsigned int count;
    char* data;
    unsigned int list;     // 0 CLEAN, 1 LOCKED, 2 DIRTY
    unsigned long flush_time;
    waitqueue* wait;
    buffer_head** hash_pprev;
    buffer_head* prev_free;
    buffer_head* req_next;  // chains the buffers of one request
    void (*end_io)(buffer_head* bh, int uptodate);
    void* dev_id;
};

constexpr int BH_Uptodate = 0;
constexpr int BH_Dirty = 1;
constexpr int BH_Lock = 2;
constexpr int BH_Req = 3;
constexpr int BH_Protected = 6;
constexpr int BH_LowPrio = 7;
constexpr unsigned BUF_DIRTY = 2;

extern "C" {
void __wait_on_buffer(buffer_head* bh);
void refile_buffer(buffer_head* bh);
}
#endif

// Atomic bit operations on a buffer's state word.
static inline int buffer_test_and_set_bit(int nr, buffer_head* bh)
{
#ifdef VEMOX_HOST_TEST
    int old = (bh->state >> nr) & 1;
    bh->state |= 1ul << nr;
    return old;
#else
    unsigned char old;
    asm volatile("lock; btsl %2,%1; setc %0" : "=q"(old), "+m"(bh->state) : "Ir"(nr) : "memory", "cc");
    return old;
#endif
}

static inline int buffer_test_and_clear_bit(int nr, buffer_head* bh)
{
#ifdef VEMOX_HOST_TEST
    int old = (bh->state >> nr) & 1;
    bh->state &= ~(1ul << nr);
    return old;
#else
    unsigned char old;
    asm volatile("lock; btrl %2,%1; setc %0" : "=q"(old), "+m"(bh->state) : "Ir"(nr) : "memory", "cc");
    return old;
#endif
}

static inline void buffer_set_bit(int nr, buffer_head* bh) { buffer_test_and_set_bit(nr, bh); }
static inline void buffer_clear_bit(int nr, buffer_head* bh) { buffer_test_and_clear_bit(nr, bh); }
static inline int buffer_bit(int nr, const buffer_head* bh) { return (bh->state >> nr) & 1; }
