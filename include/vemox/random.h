// The entropy pool: event timings mixed in by drivers, hashed output for
// the kernel (get_random_bytes), /dev/random, /dev/urandom and the TCP
// sequence numbers and SYN cookies.
#pragma once
#include <vemox/types.h>
#include <vemox/fs.h>

constexpr int POOLWORDS = 128;  // 4096 bits
constexpr int POOLBITS = POOLWORDS * 32;

struct random_state {
    u32 add_ptr;        // word pair written next; even, 0-126
    u32 entropy_count;  // bits, 0-4096
    u32 input_rotate;   // 0-31
    u32 pool[POOLWORDS];
};
static_assert(sizeof(random_state) == 12 + 4 * POOLWORDS);

// Per event source: the last time and differences, and the flag word.
struct timer_rand_state {
    u32 last_time;
    s32 last_delta;
    s32 last_delta2;
    u32 flags;  // bit 0: never credit entropy
};
static_assert(sizeof(timer_rand_state) == 16);
constexpr u32 RANDOM_NO_CREDIT = 1;

// Pool ioctls.
constexpr unsigned RNDGETENTCNT = 0x80045200;
constexpr unsigned RNDADDTOENTCNT = 0x40045201;
constexpr unsigned RNDGETPOOL = 0x80085202;
constexpr unsigned RNDADDENTROPY = 0x40085203;
constexpr unsigned RNDZAPENTCNT = 0x5204;
constexpr unsigned RNDCLEARPOOL = 0x5206;

extern file_operations random_fops, urandom_fops;

void rand_initialize();
// Called by the interrupt layer, also from assembly-facing code: C linkage.
extern "C" void rand_initialize_irq(int irq);
void rand_initialize_blkdev(int major, int mode);
void add_keyboard_randomness(unsigned char scancode);
void add_mouse_randomness(u32 mouse_data);
extern "C" void add_interrupt_randomness(int irq);
void add_blkdev_randomness(int major);
void get_random_bytes(void* buf, int nbytes);

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count,
                          u32 data);
u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq,
                         u32 count, u32 maxcount);

// The building blocks, for the pool's own checks.
// The SHA-1 compression of one 16-word block into the 5-word state, with
// an 80-word work area.
void SHATransform(u32 digest[5], const u32 data[16], u32 work[80]);
u32 halfMD4Transform(const u32 buf[4], const u32 in[8]);
void add_entropy_words(random_state* r, u32 x, u32 y);
// Mixes (value, time) and credits what the timing is worth: the event
// source's time stamp is given by the caller.
void add_timer_randomness_at(random_state* r, timer_rand_state* state, u32 num, u32 time);
extern random_state* const random_pool;
