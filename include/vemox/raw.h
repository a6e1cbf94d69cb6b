// Raw IPv4 sockets as IP input and ICMP see them.
//
// Locking: the chains are read without a lock in the network bottom half.
#pragma once
#include <vemox/types.h>

struct sock;
struct sk_buff;

constexpr int RAWV4_HTABLE_SIZE = 32;

extern "C" sock* raw_v4_htable[RAWV4_HTABLE_SIZE];

// The next raw socket from sk on (inclusive) bound to protocol num that
// accepts a datagram raddr -> laddr received on device index dif.
sock* raw_v4_lookup(sock* sk, u16 num, u32 raddr, u32 laddr, int dif);
// Queues a datagram on the socket; consumes the buffer.
int raw_rcv(sock* sk, sk_buff* skb);
// Whether the socket's ICMP type filter hides an ICMP message of type.
bool raw_icmp_filtered(sock* sk, u8 type);
// Reports an ICMP error (skb holds the ICMP message) to the socket.
void raw_err(sock* sk, sk_buff* skb);
