// Stand-ins for the parts of the network that are not built yet, each
// declared through its real header and removed by the work that builds
// it: the IPv4 stack's hooks and ARP resolution, packet sockets, and the
// traffic-control requests.
#include <vemox/dst.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

// IPv4: registers nothing yet; no keepalive to switch; no reassembly.
[[gnu::weak]] void inet_proto_init(net_proto*) {}
[[gnu::weak]] void tcp_set_keepalive(sock*, int) {}
[[gnu::weak]] atomic_t ip_frag_mem;

// Packet sockets register nothing yet.
[[gnu::weak]] void packet_proto_init(net_proto*) {}

// IPv4: no ARP table; an IPv4 frame needing resolution is dropped.
[[gnu::weak]] int arp_find(unsigned char*, sk_buff* skb)
{
    kfree_skb(skb);
    return 1;
}

// Traffic control: no requests are served.
[[gnu::weak]] int pktsched_init() { return 0; }
