// The IPv4 socket address. Shared by the kernel, the user runtime and the
// tests.
#pragma once
#include <vemox/types.h>

struct sockaddr_in {
    u16 sin_family;  // 2
    u16 sin_port;    // network order
    u32 sin_addr;    // network order
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// Level of the IP socket options and control messages.
constexpr int SOL_IP = 0;

// IP-level socket options; the control messages of received and sent
// datagrams use the numbers of the options that ask for them.
constexpr int IP_TOS = 1;
constexpr int IP_TTL = 2;
constexpr int IP_HDRINCL = 3;
constexpr int IP_OPTIONS = 4;
constexpr int IP_ROUTER_ALERT = 5;
constexpr int IP_RECVOPTS = 6;
constexpr int IP_RETOPTS = 7;
constexpr int IP_PKTINFO = 8;
constexpr int IP_PKTOPTIONS = 9;
constexpr int IP_MTU_DISCOVER = 10;
constexpr int IP_RECVERR = 11;
constexpr int IP_RECVTTL = 12;
constexpr int IP_RECVTOS = 13;
constexpr int IP_MTU = 14;
constexpr int IP_MULTICAST_IF = 32;
constexpr int IP_MULTICAST_TTL = 33;
constexpr int IP_MULTICAST_LOOP = 34;
constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;

// Packet information: on receipt the input interface, the local address
// the route chose and the header's destination; on sending the output
// interface and the source to route from (the third word is unused).
struct in_pktinfo {
    int ipi_ifindex;
    u32 ipi_spec_dst;
    u32 ipi_addr;
};
static_assert(sizeof(in_pktinfo) == 12);

// A group request: the group, the interface's address and its index (the
// 8-byte form stops before the index).
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// An error taken from the error queue (control message IP_RECVERR, followed
// there by the offender's 16-byte address).
struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);
static_assert(__builtin_offsetof(sock_extended_err, ee_info) == 8);

constexpr u8 SO_EE_ORIGIN_NONE = 0;
constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
constexpr u8 SO_EE_ORIGIN_ICMP = 2;
