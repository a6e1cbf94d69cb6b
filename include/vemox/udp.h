// UDP as the rest of the IPv4 stack sees it.
#pragma once
#include <vemox/types.h>

struct sk_buff;
struct sock;

// The socket a datagram from raddr:rport to laddr:lport (ports as
// received) on device index dif is delivered to, or null.
sock* udp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif);
// Non-zero when a local socket claimed the datagram's destination for
// transparent proxying.
int udp_chkaddr(sk_buff* skb);

// UDP's SNMP counters, in the order they are printed.
struct udp_mib {
    u32 InDatagrams, NoPorts, InErrors, OutDatagrams;
};
static_assert(sizeof(udp_mib) == 4 * 4);
extern "C" udp_mib udp_statistics;
