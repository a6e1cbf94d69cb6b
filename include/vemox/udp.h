// UDP as the rest of the IPv4 stack uses it.
#pragma once

struct sk_buff;

// Non-zero when a local socket claimed the datagram's destination for
// transparent proxying.
int udp_chkaddr(sk_buff* skb);
