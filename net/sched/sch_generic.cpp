// The packet scheduler core: the hand-over from a device's queueing
// discipline to its driver, the run list of disciplines that still hold
// frames for busy drivers, the transmit watchdog, activation and shutdown
// of a device's discipline, and the built-in disciplines "noop",
// "noqueue" and "pfifo_fast".
//
// Locking: every discipline operation runs with bottom halves held off,
// inside net_bh or in the watchdog timer, so one processor at a time works
// on disciplines; queues inside disciplines take no lock of their own
// except when purged.
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/pkt_sched.h>
#include "sch_internal.h"
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/softirq.h>

extern "C" {
qdisc* qdisc_head = reinterpret_cast<qdisc*>(&qdisc_head);
}

namespace {

constexpr u32 TX_TIMEOUT = 500;  // watchdog period and hand-over age limit, ticks

timer_list dev_watchdog;

// ---------------------------------------------------------------------------
// "noop" and "noqueue".

int noop_enqueue(sk_buff* skb, qdisc*)
{
    kfree_skb(skb);
    return 0;
}

sk_buff* noop_dequeue(qdisc*) { return nullptr; }

int noop_requeue(sk_buff* skb, qdisc* q)
{
    if (net_ratelimit())
        printk(KERN_DEBUG "%s deferred output. It is buggy.\n", q->dev->name);
    kfree_skb(skb);
    return 0;
}

// ---------------------------------------------------------------------------
// "pfifo_fast": three bands served in order 0, 1, 2.

constexpr int PFIFO_FAST_BANDS = 3;
constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

skb_queue* pfifo_fast_bands(qdisc* q) { return static_cast<skb_queue*>(qdisc_priv(q)); }

int pfifo_fast_enqueue(sk_buff* skb, qdisc* q)
{
    skb_queue* list = pfifo_fast_bands(q) + prio2band[skb->priority & 15];
    if (list->qlen <= q->dev->tx_queue_len) {
        __skb_queue_tail(list, skb);
        q->q.qlen++;
        return 1;
    }
    q->stats.drops++;
    kfree_skb(skb);
    return 0;
}

sk_buff* pfifo_fast_dequeue(qdisc* q)
{
    skb_queue* bands = pfifo_fast_bands(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        if (sk_buff* skb = __skb_dequeue(bands + band)) {
            q->q.qlen--;
            return skb;
        }
    }
    return nullptr;
}

int pfifo_fast_requeue(sk_buff* skb, qdisc* q)
{
    __skb_queue_head(pfifo_fast_bands(q) + prio2band[skb->priority & 15], skb);
    q->q.qlen++;
    return 1;
}

void pfifo_fast_reset(qdisc* q)
{
    skb_queue* bands = pfifo_fast_bands(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        skb_queue_purge(bands + band);
    q->q.qlen = 0;
}

int pfifo_fast_init(qdisc* q, rtattr*)
{
    skb_queue* bands = pfifo_fast_bands(q);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        skb_queue_head_init(bands + band);
    return 0;
}

bool on_run_list(qdisc* q) { return q->run_next != nullptr; }

void remove_from_run_list(qdisc* q)
{
    for (qdisc** qp = &qdisc_head; *qp != reinterpret_cast<qdisc*>(&qdisc_head); qp = &(*qp)->run_next) {
        if (*qp == q) {
            *qp = q->run_next;
            q->run_next = nullptr;
            return;
        }
    }
}

void dev_do_watchdog(unsigned long)
{
    {
        bh_atomic_guard g;
        for (qdisc* q = qdisc_head; q != reinterpret_cast<qdisc*>(&qdisc_head); q = q->run_next) {
            netdevice* dev = q->dev;
            if (dev->tbusy && long(jiffies - q->tx_last) > long(q->tx_timeout))
                qdisc_restart(dev);
        }
    }
    mod_timer(&dev_watchdog, jiffies + TX_TIMEOUT);
}

void dev_watchdog_init(netdevice*)
{
    if (!dev_watchdog.function) {
        init_timer(&dev_watchdog);
        dev_watchdog.function = dev_do_watchdog;
    }
    if (!timer_pending(&dev_watchdog)) {
        dev_watchdog.expires = jiffies + TX_TIMEOUT;
        add_timer(&dev_watchdog);
    }
}

}  // namespace

extern "C" {
qdisc_ops noop_qdisc_ops = {
    nullptr, nullptr, "noop", 0, noop_enqueue, noop_dequeue, noop_requeue, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The shared instances name only the fields they set; the rest is zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
qdisc noop_qdisc = {
    .enqueue = noop_enqueue, .dequeue = noop_dequeue, .flags = TCQ_F_BUILTIN, .ops = &noop_qdisc_ops,
};

qdisc_ops noqueue_qdisc_ops = {
    nullptr, nullptr, "noqueue", 0, noop_enqueue, noop_dequeue, noop_requeue, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

qdisc noqueue_qdisc = {
    .dequeue = noop_dequeue, .flags = TCQ_F_BUILTIN, .ops = &noqueue_qdisc_ops,
};
#pragma GCC diagnostic pop

qdisc_ops pfifo_fast_ops = {
    nullptr,
    nullptr,
    "pfifo_fast",
    PFIFO_FAST_BANDS * sizeof(skb_queue),
    pfifo_fast_enqueue,
    pfifo_fast_dequeue,
    pfifo_fast_requeue,
    nullptr,
    pfifo_fast_init,
    pfifo_fast_reset,
    nullptr,
    nullptr,
    nullptr,
};
}
static_assert(PFIFO_FAST_BANDS * sizeof(skb_queue) == 36 || sizeof(void*) != 4);

// ---------------------------------------------------------------------------
// Hand-over and the run list.

int qdisc_restart(netdevice* dev)
{
    qdisc* q = dev->qdisc;
    sk_buff* skb = q->dequeue(q);
    if (!skb)
        return int(q->q.qlen);
    if (netdev_nit)
        dev_queue_xmit_nit(skb, dev);
    if (dev->start_xmit(skb, dev) == 0) {
        q->tx_last = u32(jiffies);
        return -1;
    }
    // A busy driver loses nothing: the frame goes back to the head.
    q->ops->requeue(skb, q);
    return -1;
}

void qdisc_run_queues()
{
    bh_atomic_guard g;
    qdisc** prev = &qdisc_head;
    qdisc* q = qdisc_head;
    while (q != reinterpret_cast<qdisc*>(&qdisc_head)) {
        netdevice* dev = q->dev;
        int res = -1;
        while (!dev->tbusy && (res = qdisc_restart(dev)) < 0)
            ;
        if (res == 0 && *prev == q) {
            *prev = q->run_next;
            q->run_next = nullptr;
            q = *prev;
            continue;
        }
        prev = &q->run_next;
        q = q->run_next;
    }
}

// ---------------------------------------------------------------------------
// Creation and destruction.

void qdisc_setup(qdisc* q, netdevice* dev, qdisc_ops* ops)
{
    memset(q, 0, QDISC_ALLOC_SIZE + size_t(ops->priv_size));
    skb_queue_head_init(&q->q);
    q->ops = ops;
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->dev = dev;
    atomic_set(&q->refcnt, 1);
}

qdisc* qdisc_create_dflt(netdevice* dev, qdisc_ops* ops)
{
    size_t size = QDISC_ALLOC_SIZE + size_t(ops->priv_size);
    auto* q = static_cast<qdisc*>(kmalloc(size, GFP_KERNEL));
    if (!q)
        return nullptr;
    qdisc_setup(q, dev, ops);
    if (ops->init && ops->init(q, nullptr)) {
        kfree(q);
        return nullptr;
    }
    return q;
}

void qdisc_reset(qdisc* q)
{
    bh_atomic_guard g;
    if (q->ops->reset)
        q->ops->reset(q);
}

void qdisc_destroy(qdisc* q)
{
    if (!atomic_dec_and_test(&q->refcnt))
        return;
    if (netdevice* dev = q->dev) {
        for (qdisc** qp = &dev->qdisc_list; *qp; qp = &(*qp)->next) {
            if (*qp == q) {
                *qp = q->next;
                q->next = nullptr;
                break;
            }
        }
    }
    qdisc_kill_estimator(&q->stats);
    {
        bh_atomic_guard g;
        if (q->ops->reset)
            q->ops->reset(q);
        if (q->ops->destroy)
            q->ops->destroy(q);
    }
    if (!(q->flags & TCQ_F_BUILTIN))
        kfree(q);
}

// ---------------------------------------------------------------------------
// A device's disciplines.

void dev_init_scheduler(netdevice* dev)
{
    dev->qdisc = &noop_qdisc;
    dev->qdisc_attached = &noop_qdisc;
    dev->qdisc_list = nullptr;
}

void dev_activate(netdevice* dev)
{
    if (dev->qdisc_attached == &noop_qdisc) {
        if (dev->tx_queue_len) {
            qdisc* q = qdisc_create_dflt(dev, &pfifo_fast_ops);
            if (!q) {
                printk(KERN_INFO "%s: activation failed\n", dev->name);
                return;
            }
            dev->qdisc_attached = q;
        } else {
            dev->qdisc_attached = &noqueue_qdisc;
        }
    }
    bh_atomic_guard g;
    dev->qdisc = dev->qdisc_attached;
    if (dev->qdisc != &noqueue_qdisc) {
        dev->qdisc->tx_timeout = TX_TIMEOUT;
        dev->qdisc->tx_last = u32(jiffies - TX_TIMEOUT);
        dev_watchdog_init(dev);
    }
}

void dev_deactivate(netdevice* dev)
{
    bh_atomic_guard g;
    qdisc* q = dev->qdisc;
    dev->qdisc = &noop_qdisc;
    if (q->ops->reset)
        q->ops->reset(q);
    if (on_run_list(q))
        remove_from_run_list(q);
}

void dev_shutdown(netdevice* dev)
{
    bh_atomic_guard g;
    qdisc* q = dev->qdisc_attached;
    dev->qdisc = &noop_qdisc;
    dev->qdisc_attached = &noop_qdisc;
    qdisc_destroy(q);
    if (dev->qdisc_list) {
        printk("Assertion (dev->qdisc_list == NULL) failed at sch_generic(%d):dev_shutdown\n", 447);
        dev->qdisc_list = nullptr;
    }
}
