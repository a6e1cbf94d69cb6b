// The "pfifo" (frame limit) and "bfifo" (byte limit) disciplines.
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

namespace {

u32& fifo_limit(qdisc* q) { return *static_cast<u32*>(qdisc_priv(q)); }

// A refused frame goes to a parent's reshaper when one is set.
int fifo_refuse(sk_buff* skb, qdisc* q)
{
    q->stats.drops++;
    if (!q->reshape_fail || q->reshape_fail(skb, q))
        kfree_skb(skb);
    return 0;
}

void fifo_accept(sk_buff* skb, qdisc* q)
{
    __skb_queue_tail(&q->q, skb);
    q->stats.bytes += skb->len;
    q->stats.packets++;
}

int bfifo_enqueue(sk_buff* skb, qdisc* q)
{
    if (q->stats.backlog > fifo_limit(q))
        return fifo_refuse(skb, q);
    fifo_accept(skb, q);
    q->stats.backlog += skb->len;
    return 1;
}

int pfifo_enqueue(sk_buff* skb, qdisc* q)
{
    if (q->q.qlen > fifo_limit(q))
        return fifo_refuse(skb, q);
    fifo_accept(skb, q);
    return 1;
}

sk_buff* bfifo_dequeue(qdisc* q)
{
    sk_buff* skb = __skb_dequeue(&q->q);
    if (skb)
        q->stats.backlog -= skb->len;
    return skb;
}

sk_buff* pfifo_dequeue(qdisc* q) { return __skb_dequeue(&q->q); }

int bfifo_requeue(sk_buff* skb, qdisc* q)
{
    __skb_queue_head(&q->q, skb);
    q->stats.backlog += skb->len;
    return 1;
}

int pfifo_requeue(sk_buff* skb, qdisc* q)
{
    __skb_queue_head(&q->q, skb);
    return 1;
}

int fifo_drop(qdisc* q)
{
    if (skb_queue_empty(&q->q))
        return 0;
    sk_buff* skb = q->q.prev;
    __skb_unlink(skb, &q->q);
    q->stats.backlog -= skb->len;
    kfree_skb(skb);
    return 1;
}

void fifo_reset(qdisc* q)
{
    skb_queue_purge(&q->q);
    q->stats.backlog = 0;
}

int fifo_init(qdisc* q, rtattr* opt)
{
    if (!opt) {
        u32 limit = q->dev->tx_queue_len;
        if (q->ops == &bfifo_qdisc_ops)
            limit *= q->dev->mtu;
        fifo_limit(q) = limit;
        return 0;
    }
    if (rta_payload(opt) < int(sizeof(tc_fifo_options)))
        return -EINVAL;
    fifo_limit(q) = static_cast<tc_fifo_options*>(rta_data(opt))->limit;
    return 0;
}

int fifo_dump(qdisc* q, sk_buff* skb)
{
    tc_fifo_options opt = {fifo_limit(q)};
    if (!rta_put(skb, TC_ATTR_OPTIONS, sizeof(opt), &opt))
        return -1;
    return int(skb->len);
}

}  // namespace

extern "C" {
qdisc_ops pfifo_qdisc_ops = {
    nullptr,   nullptr,    "pfifo",    sizeof(u32), pfifo_enqueue, pfifo_dequeue, pfifo_requeue,
    fifo_drop, fifo_init,  fifo_reset, nullptr,     fifo_init,     fifo_dump,
};

qdisc_ops bfifo_qdisc_ops = {
    nullptr,   nullptr,    "bfifo",    sizeof(u32), bfifo_enqueue, bfifo_dequeue, bfifo_requeue,
    fifo_drop, fifo_init,  fifo_reset, nullptr,     fifo_init,     fifo_dump,
};
}
