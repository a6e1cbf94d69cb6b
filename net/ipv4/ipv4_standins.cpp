// Stand-ins for the parts of the IPv4 stack that are not built yet, each
// declared through its real header and removed by the work that builds it:
// raw sockets, multicast routing and policy rules.
#include <vemox/arp.h>
#include <vemox/firewall.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <uapi/socket.h>
#include <vemox/mroute.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>
#include <vemox/icmp.h>
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/ip.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/sysctl.h>
#include <uapi/errno.h>
#include <uapi/route.h>

extern "C" {
[[gnu::weak]] int sysctl_ip_always_defrag;
}

// No multicast routing: raw sockets' commands go to the device layer.
[[gnu::weak]] int ipmr_ioctl(sock*, int, unsigned long) { return -ENOIOCTLCMD; }

// The multicast router's input, not built yet: its datagrams are dropped.
[[gnu::weak]] int ip_mr_input(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}


// No policy rules beyond the built-in ones: no source or destination map.
[[gnu::weak]] u32 fib_rules_policy(u32 saddr, fib_result*, u32*) { return saddr; }
[[gnu::weak]] u32 fib_rules_map_destination(u32 daddr, fib_result*) { return daddr; }

// No address records or group lists yet.
[[gnu::weak]] int ip_check_mc(inetdev*, u32) { return 0; }

// No group memberships yet.
[[gnu::weak]] void ip_mc_up(inetdev*) {}
[[gnu::weak]] void ip_mc_down(inetdev*) {}
[[gnu::weak]] void ip_mc_destroy_dev(inetdev*) {}

// No multicast routing, group lists or firewall chains
// yet: their socket options are unknown, and no group was joined.
[[gnu::weak]] int ip_mroute_setsockopt(sock*, int, char*, int) { return -ENOPROTOOPT; }
[[gnu::weak]] int ip_mroute_getsockopt(sock*, int, char*, int*) { return -ENOPROTOOPT; }
[[gnu::weak]] int ip_mc_join_group(sock*, ip_mreqn*) { return -ENOPROTOOPT; }
[[gnu::weak]] int ip_mc_leave_group(sock*, ip_mreqn*) { return -EADDRNOTAVAIL; }
[[gnu::weak]] int ip_fw_ctl(int, void*, int) { return ENOPROTOOPT; }

// Settings and sysctl directories of parts not built yet:
// group lists and the routing cache's tunables.
extern "C" {
[[gnu::weak]] int sysctl_igmp_max_memberships = 20;
[[gnu::weak]] ctl_table ipv4_route_table[1] = {};
}


// Start-up of parts not built yet: no transports' control
// sockets, no firewall chains or multicast
// routing to set up.
[[gnu::weak]] void ip_fw_init() {}
[[gnu::weak]] void ip_mr_init() {}

// No multicast routing cache: nothing to complete a route with.
[[gnu::weak]] int ipmr_get_route(sk_buff*, route_msg*, int) { return -ENODEV; }
