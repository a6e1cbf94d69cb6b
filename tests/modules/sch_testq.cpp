// A classful test discipline, "testq": one frame queue of its own and up
// to four classes (minors 1 to 4), each able to hold a child discipline,
// with one filter chain. The module loader program loads it when the
// kernel asks for "sch_testq".
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/pkt_sched.h>
#include <vemox/rtnetlink.h>
#include <vemox/slab.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(kfree);
VERSIONED(kfree_skb);
VERSIONED(register_qdisc);
VERSIONED(unregister_qdisc);
VERSIONED(qdisc_destroy);
VERSIONED(rta_put);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr int CLASSES = 4;
constexpr u32 LIMIT = 100;

struct testq_class {
    bool exists;
    qdisc* leaf;
};

struct testq_priv {
    testq_class classes[CLASSES + 1];
    tcf_proto* filters;
};

testq_priv* priv(qdisc* q) { return static_cast<testq_priv*>(qdisc_priv(q)); }

int testq_enqueue(sk_buff* skb, qdisc* q)
{
    if (q->q.qlen >= LIMIT) {
        q->stats.drops++;
        kfree_skb(skb);
        return 0;
    }
    __skb_queue_tail(&q->q, skb);
    q->stats.packets++;
    return 1;
}

sk_buff* testq_dequeue(qdisc* q) { return __skb_dequeue(&q->q); }

int testq_requeue(sk_buff* skb, qdisc* q)
{
    __skb_queue_head(&q->q, skb);
    return 1;
}

void testq_reset(qdisc* q)
{
    while (sk_buff* skb = __skb_dequeue(&q->q))
        kfree_skb(skb);
}

void testq_destroy(qdisc* q)
{
    testq_priv* p = priv(q);
    for (auto& c : p->classes)
        if (c.leaf)
            qdisc_destroy(c.leaf);
    while (tcf_proto* tp = p->filters) {
        p->filters = tp->next;
        tp->ops->destroy(tp);
        kfree(tp);
    }
}

unsigned long testq_get(qdisc* q, u32 classid)
{
    u32 minor = tc_minor(classid);
    if (tc_major(classid) != q->handle || minor < 1 || minor > CLASSES || !priv(q)->classes[minor].exists)
        return 0;
    return minor;
}

void testq_put(qdisc*, unsigned long) {}

qdisc* testq_leaf(qdisc* q, unsigned long cl) { return priv(q)->classes[cl].leaf; }

int testq_graft(qdisc* q, unsigned long cl, qdisc* child, qdisc** old)
{
    *old = priv(q)->classes[cl].leaf;
    priv(q)->classes[cl].leaf = child;
    return 0;
}

int testq_change(qdisc* q, u32 classid, u32, rtattr**, unsigned long* cl)
{
    u32 minor = tc_minor(classid);
    if (tc_major(classid) != q->handle || minor < 1 || minor > CLASSES)
        return -22;
    priv(q)->classes[minor].exists = true;
    *cl = minor;
    return 0;
}

int testq_delete(qdisc* q, unsigned long cl)
{
    testq_class& c = priv(q)->classes[cl];
    if (c.leaf)
        qdisc_destroy(c.leaf);
    c.leaf = nullptr;
    c.exists = false;
    return 0;
}

void testq_walk(qdisc* q, qdisc_walker* w)
{
    for (unsigned long cl = 1; cl <= CLASSES && !w->stop; cl++) {
        if (!priv(q)->classes[cl].exists)
            continue;
        if (w->count < w->skip) {
            w->count++;
            continue;
        }
        if (w->fn(q, cl, w) < 0) {
            w->stop = 1;
            break;
        }
        w->count++;
    }
}

tcf_proto** testq_chain(qdisc* q, unsigned long) { return &priv(q)->filters; }

unsigned long testq_bind(qdisc* q, unsigned long, u32 classid) { return testq_get(q, classid); }

void testq_unbind(qdisc*, unsigned long) {}

int testq_dump_class(qdisc* q, unsigned long cl, sk_buff* skb, tc_msg* tcm)
{
    tcm->handle = q->handle | u32(cl);
    tcm->parent = TC_HANDLE_ROOT;
    tcm->info = priv(q)->classes[cl].leaf ? priv(q)->classes[cl].leaf->handle : 0;
    return int(skb->len);
}

qdisc_class_ops testq_class_ops = {
    testq_graft, testq_leaf, testq_get,  testq_put,  testq_change,     testq_delete,
    testq_walk,  testq_chain, testq_bind, testq_unbind, testq_dump_class,
};

qdisc_ops testq_ops = {
    nullptr,      &testq_class_ops, "testq",       sizeof(testq_priv), testq_enqueue,
    testq_dequeue, testq_requeue,   nullptr,       nullptr,            testq_reset,
    testq_destroy, nullptr,         nullptr,
};

}  // namespace

int vemox_module_init()
{
    if (register_qdisc(&testq_ops))
        return -1;
    printk(KERN_INFO "sch_testq: loaded\n");
    return 0;
}

void vemox_module_cleanup() { unregister_qdisc(&testq_ops); }
