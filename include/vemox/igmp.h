// Multicast group memberships: the groups each interface belongs to (with
// their link-layer filters and IGMP report timers) and the groups each
// socket joined.
//
// Locking: group lists change in process context (socket options, device
// events) and are walked by IGMP receive and the timers in bottom halves;
// unlinking waits for bottom halves before a record is freed, and timers
// are started and stopped with bottom halves held off.
#pragma once
#include <vemox/timer.h>
#include <vemox/types.h>
#include <uapi/in.h>

struct sock;
struct inetdev;
struct netdevice;
struct sk_buff;

// IGMP message types.
constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMP_PIM = 0x14;
constexpr u8 IGMP_HOST_NEW_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;

// Well-known groups, host order.
constexpr u32 IGMP_ALL_HOSTS = 0xE0000001;
constexpr u32 IGMP_ALL_ROUTER = 0xE0000002;

// Times in ticks.
constexpr unsigned long IGMP_INITIAL_REPORT_DELAY = 100;
constexpr unsigned long IGMP_UNSOLICITED_REPORT_INTERVAL = 1000;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 1000;
constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 40000;

struct igmphdr {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
};
static_assert(sizeof(igmphdr) == 8);

// One group on one interface.
struct igmp_group {
    inetdev* interface;
    u32 multiaddr;          // network order
    igmp_group* next;
    timer_list timer;
    int users;
    u8 tm_running;
    u8 reporter;            // this host sent the last report
    u8 unsolicit_count;     // unsolicited reports still to send
    u8 loaded;              // the link-layer filter is in the device
};

// One group a socket joined.
struct igmp_membership {
    igmp_membership* next;
    int count;
    ip_mreqn multi;         // the join request it was made from
};

// Joins or leaves a group for the socket (the found interface's index is
// written back into the request): 0 or a negative error.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
// The most groups one socket may join.
extern "C" int sysctl_igmp_max_memberships;

// Leaves every group the socket joined; run when it is released.
void ip_mc_drop_socket(sock* sk);

// Users of a group on an interface: 0, or -3 when dropping one it lacks.
int ip_mc_inc_group(inetdev* in_dev, u32 addr);
int ip_mc_dec_group(inetdev* in_dev, u32 addr);

// IGMP itself (absent from the installation build).
int igmp_rcv(sk_buff* skb, unsigned short len);
int igmp_send_report(netdevice* dev, u32 group, int type);
void igmp_timer_expire(unsigned long data);
void igmp_heard_query(inetdev* in_dev, unsigned char max_resp_time, u32 group);
void igmp_heard_report(inetdev* in_dev, u32 group);
// The IGMP record of the upper-protocol table.
struct inet_protocol;
extern inet_protocol igmp_protocol;
// /proc/net/igmp.
int ip_mc_procinfo(char* buffer, char** start, off_t offset, int length, int dummy);
