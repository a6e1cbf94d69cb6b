// UDP as the rest of the IPv4 stack sees it: the header, the port hash
// (read by the /proc/net "udp" table), the lookups ICMP and forwarding
// use, and the protocol's handlers.
//
// Locking: the hash chains are read without a lock in the network bottom
// half and changed with bottom halves excluded.
#pragma once
#include <vemox/types.h>

struct sk_buff;
struct sock;
struct msghdr;
struct sockaddr;
struct inet_protocol;

struct udphdr {
    u16 source;  // network order
    u16 dest;
    u16 len;     // header included
    u16 check;   // 0 = not summed
};
static_assert(sizeof(udphdr) == 8);

// Sockets by local port (host order) & 127, linked through sock::next.
constexpr int UDP_HTABLE_SIZE = 128;
extern "C" sock* udp_hash[UDP_HTABLE_SIZE];
// The port automatic choice handed out last.
extern "C" u16 udp_port_rover;

// The socket a datagram from raddr:rport to laddr:lport (ports as
// received) on device index dif is delivered to, or null. The first goes
// through the one-entry cache (device index 0 only).
sock* udp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif);
sock* udp_v4_lookup_longway(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif);
// Non-zero when a local socket claimed the datagram's destination for
// transparent proxying.
int udp_chkaddr(sk_buff* skb);

// The port hash: 0 with the port the sock's, 1 when it is taken (or, for
// port 0, when no port of the local range is free).
int udp_v4_get_port(sock* sk, unsigned short snum);
void udp_v4_hash(sock* sk);
void udp_v4_unhash(sock* sk);

int udp_rcv(sk_buff* skb, unsigned short len);
void udp_err(sk_buff* skb, u32 info);
int udp_queue_rcv_skb(sock* sk, sk_buff* skb);
int udp_sendmsg(sock* sk, msghdr* msg, int len);
int udp_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len);
int udp_connect(sock* sk, sockaddr* uaddr, int addr_len);
int udp_ioctl(sock* sk, int cmd, unsigned long arg);
void udp_close(sock* sk, long timeout);

// UDP's record in the upper-protocol table.
extern inet_protocol udp_protocol;

// UDP's SNMP counters, in the order they are printed.
struct udp_mib {
    u32 InDatagrams, NoPorts, InErrors, OutDatagrams;
};
static_assert(sizeof(udp_mib) == 4 * 4);
extern "C" udp_mib udp_statistics;
