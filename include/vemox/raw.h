// Raw IPv4 sockets: the chains by protocol number (read by the /proc/net
// "raw" table), what IP input and ICMP call, and the protocol's handlers.
//
// Locking: the chains are read without a lock in the network bottom half
// and changed with bottom halves excluded.
#pragma once
#include <vemox/types.h>

struct sock;
struct sk_buff;
struct msghdr;
struct sockaddr;

constexpr int RAWV4_HTABLE_SIZE = 32;

// Raw sockets by protocol number & 31, linked through sock::next.
extern "C" sock* raw_v4_htable[RAWV4_HTABLE_SIZE];

// The next raw socket from sk on (inclusive) bound to protocol num that
// accepts a datagram raddr -> laddr received on device index dif.
sock* raw_v4_lookup(sock* sk, u16 num, u32 raddr, u32 laddr, int dif);
// Queues a datagram on the socket; consumes the buffer.
int raw_rcv(sock* sk, sk_buff* skb);
int raw_rcv_skb(sock* sk, sk_buff* skb);
// Whether the socket's ICMP type filter hides an ICMP message of type.
bool raw_icmp_filtered(sock* sk, u8 type);
// Reports an ICMP error (skb holds the ICMP message) to the socket.
void raw_err(sock* sk, sk_buff* skb);

void raw_v4_hash(sock* sk);
void raw_v4_unhash(sock* sk);
int raw_sendmsg(sock* sk, msghdr* msg, int len);
int raw_recvmsg(sock* sk, msghdr* msg, int len, int noblock, int flags, int* addr_len);
int raw_bind(sock* sk, sockaddr* uaddr, int addr_len);
void raw_close(sock* sk, long timeout);
int raw_init(sock* sk);
int raw_setsockopt(sock* sk, int level, int optname, char* optval, int optlen);
int raw_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);

// Socket option level of raw sockets and its one option.
constexpr int SOL_RAW = 255;
constexpr int ICMP_FILTER = 1;
