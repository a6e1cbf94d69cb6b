// Stand-ins for the parts of the network that are not built yet, each
// declared through its real header and removed by the work that builds
// it: the IPv4 stack's hooks and ARP resolution, the later families,
// netlink and routing netlink with the configuration lock, and the
// packet scheduler.
#include <vemox/dst.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/pkt_sched.h>
#include <asm/semaphore.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

// IPv4: registers nothing yet; no keepalive to switch; no reassembly.
[[gnu::weak]] void inet_proto_init(net_proto*) {}
[[gnu::weak]] void tcp_set_keepalive(sock*, int) {}
[[gnu::weak]] atomic_t ip_frag_mem;

// The later families register nothing yet.
[[gnu::weak]] void netlink_proto_init(net_proto*) {}
[[gnu::weak]] void packet_proto_init(net_proto*) {}

[[gnu::weak]] void rtnetlink_init() {}
[[gnu::weak]] void init_netlink() {}

// IPv4: no ARP table; an IPv4 frame needing resolution is dropped.
[[gnu::weak]] int arp_find(unsigned char*, sk_buff* skb)
{
    kfree_skb(skb);
    return 1;
}

// Routing netlink: the configuration lock alone.
namespace {
semaphore rtnl_sem = MUTEX;
}
[[gnu::weak]] void rtnl_lock() { down(&rtnl_sem); }
[[gnu::weak]] void rtnl_unlock() { up(&rtnl_sem); }

// Packet scheduler: every device is without queue while up ("noqueue":
// the device layer hands frames straight to the driver) and drops frames
// while down ("noop").
namespace {
int noop_enqueue(sk_buff* skb, qdisc*)
{
    kfree_skb(skb);
    return 0;
}
}  // namespace
[[gnu::weak]] qdisc noop_qdisc;
[[gnu::weak]] qdisc noqueue_qdisc;
[[gnu::weak]] qdisc* qdisc_head;
[[gnu::weak]] int pktsched_init()
{
    qdisc_head = reinterpret_cast<qdisc*>(&qdisc_head);
    noop_qdisc.enqueue = noop_enqueue;
    return 0;
}
[[gnu::weak]] void dev_init_scheduler(netdevice* dev) { dev->qdisc = &noop_qdisc; }
[[gnu::weak]] void dev_activate(netdevice* dev) { dev->qdisc = &noqueue_qdisc; }
[[gnu::weak]] void dev_deactivate(netdevice* dev) { dev->qdisc = &noop_qdisc; }
[[gnu::weak]] void dev_shutdown(netdevice* dev) { dev->qdisc = &noop_qdisc; }
[[gnu::weak]] int qdisc_restart(netdevice*) { return 0; }
[[gnu::weak]] void qdisc_run_queues() {}

