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


// Netlink sockets and routing netlink: no kernel socket exists yet, so
// nothing is delivered.
#include <vemox/rtnetlink.h>
extern "C" {
[[gnu::weak]] rtnetlink_link* rtnetlink_links[32];
[[gnu::weak]] sock* rtnl;
}
[[gnu::weak]] sock* netlink_kernel_create(int, void (*)(sock*, int)) { return nullptr; }
[[gnu::weak]] int netlink_unicast(sock*, sk_buff* skb, u32, int)
{
    kfree_skb(skb);
    return -ECONNREFUSED;
}
[[gnu::weak]] void netlink_broadcast(sock*, sk_buff* skb, u32, u32, int) { kfree_skb(skb); }
[[gnu::weak]] void netlink_set_err(sock*, u32, u32, int) {}
[[gnu::weak]] int netlink_dump_start(sock*, sk_buff*, netlink_header*, int (*)(sk_buff*, nl_dump_state*),
                                     int (*)(nl_dump_state*))
{
    return -EOPNOTSUPP;
}
[[gnu::weak]] void netlink_ack(sk_buff*, netlink_header*, int) {}
[[gnu::weak]] netlink_header* netlink_put(sk_buff*, u32, u32, u16, u32) { return nullptr; }
[[gnu::weak]] void rtnl_shlock() {}
[[gnu::weak]] void rtnl_shunlock() {}
[[gnu::weak]] int rtattr_parse(rtattr** tb, int max, rtattr*, int)
{
    for (int i = 0; i < max; i++)
        tb[i] = nullptr;
    return 0;
}
[[gnu::weak]] void __rta_fill(sk_buff*, int, int, const void*) {}
[[gnu::weak]] bool rta_put(sk_buff*, int, int, const void*) { return false; }
[[gnu::weak]] int rtnetlink_send(sk_buff* skb, u32, u32, int)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] void rtmsg_ifinfo(int, netdevice*) {}
