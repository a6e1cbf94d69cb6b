// Stand-ins for the parts of the IPv4 stack that are not built yet, each
// declared through its real header and removed by the work that builds it:
// masquerading and policy rules.
#include <vemox/arp.h>
#include <vemox/firewall.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <uapi/socket.h>
#include <vemox/ip_masq.h>
#include <vemox/protocol.h>
#include <vemox/tcp.h>
#include <vemox/icmp.h>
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

// No masquerading: nothing to undo.
[[gnu::weak]] int ip_fw_demasquerade(sk_buff**) { return 0; }

// No policy rules beyond the built-in ones: no source or destination map.
[[gnu::weak]] u32 fib_rules_policy(u32 saddr, fib_result*, u32*) { return saddr; }
[[gnu::weak]] u32 fib_rules_map_destination(u32 daddr, fib_result*) { return daddr; }

// No firewall chains or masquerading yet: their socket options are
// unknown.
[[gnu::weak]] int ip_fw_ctl(int, void*, int) { return ENOPROTOOPT; }
[[gnu::weak]] int ip_masq_uctl(int, char*, int) { return -ENOPROTOOPT; }

// Settings and sysctl directories of parts not built yet: masquerading,
// the routing cache's tunables and the virtual server.
extern "C" {
[[gnu::weak]] int sysctl_ip_masq_debug;
[[gnu::weak]] int sysctl_ip_masq_udp_dloose;
[[gnu::weak]] ctl_table ipv4_route_table[1] = {};
[[gnu::weak]] ctl_table ipv4_vs_table[1] = {};
}

// Start-up of parts not built yet: no transports' control
// sockets, no firewall chains or masquerading to set up.
[[gnu::weak]] void ip_fw_init() {}
[[gnu::weak]] int ip_masq_init() { return 0; }
