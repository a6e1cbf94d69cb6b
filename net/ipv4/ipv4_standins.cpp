// Stand-ins for the parts of the IPv4 stack that are not built yet, each
// declared through its real header and removed by the work that builds it:
// masquerading, raw sockets, multicast routing and policy rules.
#include <vemox/arp.h>
#include <vemox/firewall.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <uapi/socket.h>
#include <vemox/ip_masq.h>
#include <vemox/mroute.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/ip.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>
#include <uapi/route.h>

extern "C" {
[[gnu::weak]] int sysctl_ip_always_defrag;
[[gnu::weak]] sock* raw_v4_htable[RAWV4_HTABLE_SIZE];
}

// No masquerading: nothing to undo.
[[gnu::weak]] int ip_fw_demasquerade(sk_buff**) { return 0; }

// No raw sockets: the chains stay empty.
[[gnu::weak]] sock* raw_v4_lookup(sock*, u16, u32, u32, int) { return nullptr; }
[[gnu::weak]] int raw_rcv(sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] bool raw_icmp_filtered(sock*, u8) { return false; }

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

// No error queues yet: local errors are only returned.
[[gnu::weak]] void ip_local_error(sock*, int, u32, u16, u32) {}

// Start-up of parts not built yet: no transports' control
// sockets, no firewall chains, masquerading or multicast
// routing to set up.
[[gnu::weak]] void ip_fw_init() {}
[[gnu::weak]] int ip_masq_init() { return 0; }
[[gnu::weak]] void ip_mr_init() {}

// No multicast routing cache: nothing to complete a route with.
[[gnu::weak]] int ipmr_get_route(sk_buff*, route_msg*, int) { return -ENODEV; }
