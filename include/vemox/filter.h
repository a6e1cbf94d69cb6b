// Socket filters as the socket core holds them: an attached program is
// charged to its socket's option memory (8 bytes per instruction plus 8)
// and reference counted.
#pragma once
#include <vemox/types.h>
#include <asm/atomic.h>

struct sock;
struct sk_buff;

struct sock_filter {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// The user's program descriptor of option 26.
struct sock_fprog {
    u16 len;
    sock_filter* filter;
};
static_assert(sizeof(sock_fprog) == 8 || sizeof(void*) != 4);

struct socket_filter {
    atomic_t refcnt;
    u32 len;
    sock_filter insns[];
};

// What the filter costs its socket's option memory.
static inline int sk_filter_size(const socket_filter* f) { return 8 * f->len + 8; }

int sk_attach_filter(sock_fprog* fprog, sock* sk);
int sk_run_filter(sk_buff* skb, sock_filter* filter, int flen);
