// Stand-ins for the parts of the network that are not built yet, each
// declared through its real header and removed by the work that builds
// it: the IPv4 stack's hooks, the later families and link layers, netlink
// and routing netlink, the device layer's look-up and destination-cache
// uses.
#include <vemox/dst.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

// IPv4: registers nothing yet; no keepalive to switch; no reassembly.
[[gnu::weak]] void inet_proto_init(net_proto*) {}
[[gnu::weak]] void tcp_set_keepalive(sock*, int) {}
[[gnu::weak]] atomic_t ip_frag_mem;

// The later families and link layers register nothing yet.
[[gnu::weak]] void netlink_proto_init(net_proto*) {}
[[gnu::weak]] void packet_proto_init(net_proto*) {}
[[gnu::weak]] void p8022_proto_init(net_proto*) {}
[[gnu::weak]] void snap_proto_init(net_proto*) {}
[[gnu::weak]] void rif_init(net_proto*) {}

[[gnu::weak]] void rtnetlink_init() {}
[[gnu::weak]] void init_netlink() {}

// No devices exist yet.
[[gnu::weak]] netdevice* dev_get(const char*) { return nullptr; }

// No destination entries exist yet: every pointer is null.
[[gnu::weak]] void dst_hold(dst*) {}
[[gnu::weak]] void dst_release(dst*) {}
