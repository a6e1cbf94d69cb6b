// Socket filters: a small accumulator program a user attaches to a socket;
// every received packet runs through it and the result is how many of its
// bytes to keep (0 drops it). An attached program is charged to its
// socket's option memory (8 bytes per instruction plus 8) and reference
// counted, so it may outlive its socket while a bottom half still runs it.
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

constexpr int BPF_MAXINSNS = 4096;
constexpr int BPF_MEMWORDS = 16;

// Negative load offsets: the ancillary area at the top, below it the
// network-header-relative and below that the link-header-relative area.
constexpr int SKF_AD_OFF = -0x1000;
constexpr int SKF_AD_PROTOCOL = 0;
constexpr int SKF_AD_PKTTYPE = 4;
constexpr int SKF_AD_IFINDEX = 8;
constexpr int SKF_NET_OFF = -0x100000;
constexpr int SKF_LL_OFF = -0x200000;

// What the filter costs its socket's option memory.
static inline int sk_filter_size(const socket_filter* f) { return 8 * f->len + 8; }

int sk_attach_filter(sock_fprog* fprog, sock* sk);
int sk_run_filter(sk_buff* skb, sock_filter* filter, int flen);
int sk_chk_filter(sock_filter* filter, int flen);
// Uncharges a program unhooked from sk and drops the sock's reference.
// Bottom halves must no longer see it (or the sock must be gone).
void sk_filter_release(sock* sk, socket_filter* filter);
