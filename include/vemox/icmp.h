// ICMP as the rest of the IPv4 stack uses it.
#pragma once
#include <vemox/types.h>

struct sk_buff;
struct family_ops;

constexpr int ICMP_ECHOREPLY = 0;
constexpr int ICMP_DEST_UNREACH = 3;
constexpr int ICMP_REDIRECT = 5;
constexpr int ICMP_ECHO = 8;
constexpr int ICMP_TIME_EXCEEDED = 11;
constexpr int ICMP_PARAMETERPROB = 12;

// Destination-unreachable codes.
constexpr int ICMP_NET_UNREACH = 0;
constexpr int ICMP_HOST_UNREACH = 1;
constexpr int ICMP_PROT_UNREACH = 2;
constexpr int ICMP_PORT_UNREACH = 3;
constexpr int ICMP_FRAG_NEEDED = 4;

// Time-exceeded codes.
constexpr int ICMP_EXC_TTL = 0;
constexpr int ICMP_EXC_FRAGTIME = 1;

// Reports an error about the received datagram skb (which stays the
// caller's).
void icmp_send(sk_buff* skb, int type, int code, u32 info);

// Non-zero when a local socket claimed the destination of the ICMP
// datagram for transparent proxying.
int icmp_chkaddr(sk_buff* skb);

// Creates ICMP's control socket for the replies and errors it sends.
void icmp_init(family_ops* ops);
