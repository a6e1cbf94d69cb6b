// The frame paths: the transmit entry with its taps, the one receive
// backlog shared by all devices, the network bottom half that hands each
// received frame to the taps and to its protocol's handler, and the device
// layer's start-up.
//
// Locking: the backlog under skb_queue_lock with interrupts off (netif_rx
// runs in interrupt handlers); the transmit path holds bottom halves off,
// so disciplines and handler lists are touched by one of them at a time.
#include <vemox/guards.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include <vemox/skbuff.h>
#include <vemox/time.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>

extern "C" {
int netdev_max_backlog = 300;
int netdev_dropping;
u32 netdev_rx_dropped;
}

namespace {
// Set up by net_dev_init, before any device exists.
skb_queue backlog;

void stamp(sk_buff* skb)
{
    timeval tv;
    get_fast_time(&tv);
    skb->stamp.tv_sec = tv.tv_sec;
    skb->stamp.tv_usec = tv.tv_usec;
}

void drop(sk_buff* skb)
{
    __atomic_add_fetch(&netdev_rx_dropped, 1, __ATOMIC_SEQ_CST);
    kfree_skb(skb);
}

// Delivery keeps one receiver pending so that the last one gets the buffer
// itself and every earlier one a clone.
struct delivery {
    sk_buff* skb;
    packet_type* pending = nullptr;

    void take(packet_type* pt)
    {
        if (pending) {
            if (sk_buff* clone = skb_clone(skb, GFP_ATOMIC))
                pending->func(clone, skb->dev, pending);
        }
        pending = pt;
    }
    void finish()
    {
        if (pending)
            pending->func(skb, skb->dev, pending);
        else
            kfree_skb(skb);
    }
};

void deliver(sk_buff* skb)
{
    delivery d{skb};
    for (packet_type* pt = ptype_all; pt; pt = pt->next)
        if (!pt->dev || pt->dev == skb->dev)
            d.take(pt);
    for (packet_type* pt = ptype_base[ntohs(skb->protocol) & 15]; pt; pt = pt->next)
        if (pt->type == skb->protocol && (!pt->dev || pt->dev == skb->dev))
            d.take(pt);
    d.finish();
}
}  // namespace

// ---------------------------------------------------------------------------
// Transmit.

void dev_queue_xmit_nit(sk_buff* skb, netdevice* dev)
{
    stamp(skb);
    for (packet_type* pt = ptype_all; pt; pt = pt->next) {
        if ((pt->dev && pt->dev != dev) || pt->data == skb->sk)
            continue;
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        if (!clone)
            break;
        clone->link_hdr = clone->data;
        if (clone->network_hdr < clone->data || clone->network_hdr >= clone->tail) {
            if (net_ratelimit())
                printk(KERN_DEBUG "protocol %04x is buggy, dev %s\n", clone->protocol, dev->name);
            clone->network_hdr = clone->data;
            if (dev->build_header)
                clone->network_hdr += dev->header_len;
        }
        clone->transport_hdr = clone->network_hdr;
        clone->pkt_type = PACKET_OUTGOING;
        pt->func(clone, skb->dev, pt);
    }
}

int dev_queue_xmit(sk_buff* skb)
{
    netdevice* dev = skb->dev;
    bh_atomic_guard g;
    qdisc* q = dev->qdisc;
    if (q && q->enqueue) {
        q->enqueue(skb, q);
        if (!dev->tbusy && qdisc_restart(dev) && !q->run_next) {
            q->run_next = qdisc_head;
            qdisc_head = q;
        }
        return 0;
    }
    if (dev->flags & IFF_UP) {
        if (netdev_nit)
            dev_queue_xmit_nit(skb, dev);
        if (dev->start_xmit(skb, dev) == 0)
            return 0;
        if (net_ratelimit())
            printk(KERN_DEBUG "Virtual device %s asks to queue packet!\n", dev->name);
    }
    kfree_skb(skb);
    return 0;
}

void dev_loopback_xmit(sk_buff* skb)
{
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return;
    clone->link_hdr = clone->data;
    if (clone->network_hdr >= clone->data && clone->network_hdr <= clone->data + clone->len)
        skb_pull(clone, unsigned(clone->network_hdr - clone->data));
    clone->pkt_type = PACKET_LOOPBACK;
    clone->csum_state = 2;
    if (!clone->dst)
        printk(KERN_DEBUG "BUG: packet without dst looped back 1\n");
    netif_rx(clone);
}

// ---------------------------------------------------------------------------
// Receive.

void netif_rx(sk_buff* skb)
{
    if (skb->stamp.tv_sec == 0)
        stamp(skb);
    u32 n = skb_queue_len(&backlog);
    if (n > u32(netdev_max_backlog)) {
        netdev_dropping = 1;
        drop(skb);
        return;
    }
    if (n == 0) {
        netdev_dropping = 0;
        netdevice* dev = skb->dev;
        if ((dev->flags & IFF_SLAVE) && dev->master)
            skb->dev = dev->master;
    } else if (netdev_dropping) {
        drop(skb);
        return;
    }
    skb_queue_tail(&backlog, skb);
    mark_bh(NET_BH);
}

void net_bh()
{
    unsigned long start = jiffies;
    if (!qdisc_run_list_empty())
        qdisc_run_queues();

    while (!skb_queue_empty(&backlog)) {
        if (jiffies - start > 1) {
            mark_bh(NET_BH);
            return;
        }
        sk_buff* skb = skb_dequeue(&backlog);
        if (!skb)
            break;
        skb->network_hdr = skb->transport_hdr = skb->data;
        if (skb->link_hdr < skb->head || skb->link_hdr > skb->data) {
            printk(KERN_CRIT "%s: wrong mac.raw ptr, proto=%04x\n", skb->dev->name, skb->protocol);
            kfree_skb(skb);
            continue;
        }
        deliver(skb);
    }
    if (!qdisc_run_list_empty())
        qdisc_run_queues();
    netdev_dropping = 0;
}

void dev_clear_backlog(netdevice* dev)
{
    if (skb_queue_empty(&backlog))
        return;
    for (;;) {
        sk_buff* found = nullptr;
        {
            irq_spin_guard g(skb_queue_lock);
            for (sk_buff* skb = backlog.next; skb != skb_queue_end(&backlog); skb = skb->next) {
                if (skb->dev == dev) {
                    __skb_unlink(skb, &backlog);
                    found = skb;
                    break;
                }
            }
        }
        if (!found)
            break;
        kfree_skb(found);
    }
    netdev_dropping = 0;
}

// ---------------------------------------------------------------------------
// Start-up: probes the built-in devices, removes those that no driver
// claimed, and ends the boot phase. No events are sent for these devices.

int net_dev_init()
{
    pktsched_init();
    skb_queue_head_init(&backlog);
    for (netdevice** dp = &dev_base; netdevice* dev = *dp;) {
        dev->iflink = -1;
        if (dev->init && dev->init(dev)) {
            *dp = dev->next;
            synchronize_bh();
            continue;
        }
        dev->ifindex = dev_new_index();
        if (dev->iflink == -1)
            dev->iflink = dev->ifindex;
        dev_init_scheduler(dev);
        dp = &dev->next;
    }
    dev_proc_init();
    init_bh(NET_BH, net_bh);
    dev_boot_phase = 0;
    return 0;
}
