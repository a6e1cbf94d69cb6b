// Chain and cache steps shared by the code that moves sockets and
// TIME-WAIT buckets in and out of TCP's tables. Callers hold bottom
// halves off.
#pragma once
#include <vemox/tcp.h>
#include <asm/checksum.h>
#include <asm/byteorder.h>

// Head insertion and removal on a chain linked through sock::next/pprev
// (TIME-WAIT buckets have the same links at the same place).
static inline void tcp_chain_insert(sock** head, sock* sk)
{
    sk->next = *head;
    if (*head)
        (*head)->pprev = &sk->next;
    *head = sk;
    sk->pprev = head;
}

static inline void tcp_chain_unlink(sock* sk)
{
    if (sk->next)
        sk->next->pprev = sk->pprev;
    *sk->pprev = sk->next;
    sk->next = nullptr;
    sk->pprev = nullptr;
}

// The cache slot of connections to a remote port (as received).
static inline sock** tcp_regs_slot(u16 rport) { return &tcp_regs[(rport ^ (rport >> 7)) & (TCP_REGS_SIZE - 1)]; }

// Forgets sk in the cache of recently found connections.
static inline void tcp_regs_forget(sock* sk)
{
    sock** slot = tcp_regs_slot(sk->dport);
    if (*slot == sk)
        *slot = nullptr;
}

// Frees a bind bucket that has no owners left.
void tcp_bucket_release(tcp_bind_bucket* tb);

// The bind bucket of a port, made when missing; null without memory.
tcp_bind_bucket* tcp_bucket_ensure(unsigned short port);

// The unfolded sum of the pseudo header (addresses, protocol, length) of a
// TCP segment of len bytes from saddr to daddr, added to base.
static inline u32 tcp_v4_pseudo_sum(unsigned len, u32 saddr, u32 daddr, u32 base)
{
    struct {
        u32 saddr, daddr;
        u8 zero, protocol;
        u16 len;
    } pseudo = {saddr, daddr, 0, 6, htons(u16(len))};
    static_assert(sizeof(pseudo) == 12);
    return csum_partial(&pseudo, sizeof(pseudo), base);
}

// The TCP checksum of len bytes whose own sum is base; 0 over a received
// segment means it is intact.
static inline u16 tcp_v4_check(unsigned len, u32 saddr, u32 daddr, u32 base)
{
    return csum_fold(tcp_v4_pseudo_sum(len, saddr, daddr, base));
}
