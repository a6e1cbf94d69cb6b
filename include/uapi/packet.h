// Packet sockets as user programs see them: the two address forms, the
// membership request and the option numbers. Shared by the kernel, the
// user runtime and the tests.
#pragma once
#include <vemox/types.h>

// The address of datagram (2) and raw (3) packet sockets, also written
// for every received frame.
struct link_addr {
    u16 family;     // 17
    u16 protocol;   // network order
    int ifindex;
    u16 hw_type;
    u8 pkt_type;
    u8 halen;
    u8 addr[8];
};
static_assert(sizeof(link_addr) == 20);

// The address of the obsolete type-10 sockets: a device name.
struct packet_addr {
    u16 family;       // 17; in received frames the device's hardware type
    char device[14];  // zero-padded, not always terminated
    u16 protocol;     // network order
};
static_assert(sizeof(packet_addr) == 18);

constexpr int SOL_PACKETSOCK = 263;
constexpr int PACKET_ADD_MEMBERSHIP = 1;
constexpr int PACKET_DROP_MEMBERSHIP = 2;

// Membership kinds.
constexpr u16 PACKET_MR_MULTICAST = 0;
constexpr u16 PACKET_MR_PROMISC = 1;
constexpr u16 PACKET_MR_ALLMULTI = 2;

struct packet_member_req {
    int ifindex;
    u16 type;
    u16 alen;
    u8 address[8];
};
static_assert(sizeof(packet_member_req) == 16);
