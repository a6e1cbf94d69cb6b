// ICMP as the rest of the IPv4 stack uses it: the message header, the
// counters, the settings, the error conversion table, and the calls that
// report a problem with a received datagram.
//
// Locking: receive and most sends run in the network bottom half; sends
// also come from process context. Counters and the per-route token counts
// are updated without a lock.
#pragma once
#include <vemox/types.h>

struct sk_buff;
struct family_ops;
struct dst;
struct socket;

constexpr int ICMP_ECHOREPLY = 0;
constexpr int ICMP_DEST_UNREACH = 3;
constexpr int ICMP_SOURCE_QUENCH = 4;
constexpr int ICMP_REDIRECT = 5;
constexpr int ICMP_ECHO = 8;
constexpr int ICMP_TIME_EXCEEDED = 11;
constexpr int ICMP_PARAMETERPROB = 12;
constexpr int ICMP_TIMESTAMP = 13;
constexpr int ICMP_TIMESTAMPREPLY = 14;
constexpr int ICMP_INFO_REQUEST = 15;
constexpr int ICMP_INFO_REPLY = 16;
constexpr int ICMP_ADDRESS = 17;
constexpr int ICMP_ADDRESSREPLY = 18;
constexpr int NR_ICMP_TYPES = 18;

// Destination-unreachable codes.
constexpr int ICMP_NET_UNREACH = 0;
constexpr int ICMP_HOST_UNREACH = 1;
constexpr int ICMP_PROT_UNREACH = 2;
constexpr int ICMP_PORT_UNREACH = 3;
constexpr int ICMP_FRAG_NEEDED = 4;
constexpr int ICMP_SR_FAILED = 5;
constexpr int NR_ICMP_UNREACH = 15;

// Time-exceeded codes.
constexpr int ICMP_EXC_TTL = 0;
constexpr int ICMP_EXC_FRAGTIME = 1;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;       // network order
        } frag;
    } un;
};
static_assert(sizeof(icmphdr) == 8);

// The counters, in the order they are listed.
struct icmp_mib {
    u32 IcmpInMsgs;
    u32 IcmpInErrors;
    u32 IcmpInDestUnreachs;
    u32 IcmpInTimeExcds;
    u32 IcmpInParmProbs;
    u32 IcmpInSrcQuenchs;
    u32 IcmpInRedirects;
    u32 IcmpInEchos;
    u32 IcmpInEchoReps;
    u32 IcmpInTimestamps;
    u32 IcmpInTimestampReps;
    u32 IcmpInAddrMasks;
    u32 IcmpInAddrMaskReps;
    u32 IcmpOutMsgs;
    u32 IcmpOutErrors;
    u32 IcmpOutDestUnreachs;
    u32 IcmpOutTimeExcds;
    u32 IcmpOutParmProbs;
    u32 IcmpOutSrcQuenchs;
    u32 IcmpOutRedirects;
    u32 IcmpOutEchos;
    u32 IcmpOutEchoReps;
    u32 IcmpOutTimestamps;
    u32 IcmpOutTimestampReps;
    u32 IcmpOutAddrMasks;
    u32 IcmpOutAddrMaskReps;
};
static_assert(sizeof(icmp_mib) == 26 * 4);

// A destination-unreachable code as a socket error; fatal errors end a
// connection, the others are only reported.
struct icmp_err {
    int errno_value;
    unsigned fatal : 1;
};

extern "C" {
extern icmp_mib icmp_statistics;
extern const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1];
// Settings; the rate limits are in ticks.
extern int sysctl_icmp_echo_ignore_all;
extern int sysctl_icmp_echo_ignore_broadcasts;
extern int sysctl_icmp_ignore_bogus_error_responses;
extern int sysctl_icmp_destunreach_time;
extern int sysctl_icmp_timeexceed_time;
extern int sysctl_icmp_paramprob_time;
extern int sysctl_icmp_echoreply_time;
}

// The receive handler of the upper-protocol table; always frees skb.
int icmp_rcv(sk_buff* skb, unsigned short len);
// Reports an error or other message about the received datagram skb
// (which stays the caller's). info is the 32-bit rest of the header as
// sent: for fragmentation needed the next-hop MTU in its low half, in
// network order (hton32(mtu)); for parameter problems the pointer in the
// top byte. Never fails visibly: what cannot be sent is dropped.
void icmp_send(sk_buff* skb, int type, int code, u32 info);
// 1 when an ICMP error in skb concerns a local TCP or UDP socket.
int icmp_chkaddr(sk_buff* skb);
// Counts one sent message of type.
void icmp_out_count(int type);
// Token bucket of a route: 1 when a message may go now, 0 to suppress.
int xrlim_allow(dst* d, int timeout);
// Creates ICMP's control socket for the replies and errors it sends.
void icmp_init(family_ops* ops);

struct inet_protocol;
// ICMP's record in the upper-protocol table.
extern inet_protocol icmp_protocol;
