// Traffic-control requests for filters: the registry of filter kinds
// (modules "cls_" + kind), filter chains ordered by priority, creating,
// changing, deleting and dumping filters, and their notifications.
//
// Locking: requests run under the configuration lock; a chain entry is
// unlinked with bottom halves held off and freed after synchronize_bh.
#include "sch_internal.h"
#include <vemox/config.h>
#include <vemox/interrupt.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/rtnetlink.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

namespace {

tcf_proto_ops* tcf_proto_base;

u32 tc_prio(u32 info) { return info & 0xFFFF0000u; }
u16 tc_protocol(u32 info) { return u16(info & 0xFFFFu); }

int tcf_fill_node(sk_buff* skb, tcf_proto* tp, unsigned long fh, u32 port_id, u32 seq, u16 flags, u16 event)
{
    unsigned char* b = skb->tail;
    tc_msg* tcm = tc_msg_start(skb, port_id, seq, flags, event, tp->q->dev, tp->ops->kind);
    if (!tcm)
        return -1;
    tcm->parent = tp->classid;
    tcm->info = tp->prio | tp->protocol;
    return tc_msg_end(skb, b, !tp->ops->dump || tp->ops->dump(tp, fh, skb, tcm) >= 0);
}

int tfilter_notify(sk_buff* oskb, netlink_header* n, tcf_proto* tp, unsigned long fh, u16 event)
{
    return tc_notify(oskb, n, [&](sk_buff* skb, u32 port_id) {
        return tcf_fill_node(skb, tp, fh, port_id, n->seq, 0, event);
    });
}

void tcf_destroy(tcf_proto* tp)
{
    tp->ops->destroy(tp);
    kfree(tp);
}

int tc_ctl_tfilter(sk_buff* skb, netlink_header* n, rtattr** tca)
{
    auto* t = static_cast<tc_msg*>(netlink_data(n));
    rtattr* kind = tca[TC_ATTR_KIND - 1];
    u16 protocol = tc_protocol(t->info);
    u32 prio = tc_prio(t->info);
    bool nprio = prio != 0;
    u32 parent = t->parent;
    unsigned long cl = 0;
    unsigned long fh;
    int err;

    if (prio == 0) {
        // Only a creation may leave the priority to the system.
        if (n->type != RTMSG_NEW_FILTER || !(n->flags & NETLINK_F_CREATE))
            return -ENOENT;
        prio = 0x80000000u;
    }

    netdevice* dev = dev_get_by_index(t->ifindex);
    if (!dev)
        return -ENODEV;
    qdisc* q;
    if (!parent) {
        q = dev->qdisc_attached;
        parent = q->handle;
    } else {
        q = qdisc_lookup(dev, tc_major(parent));
        if (!q)
            return -EINVAL;
    }
    qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;
    if (tc_minor(parent)) {
        cl = cops->get(q, parent);
        if (!cl)
            return -ENOENT;
    }

    tcf_proto** chain = cops->tcf_chain ? cops->tcf_chain(q, cl) : nullptr;
    tcf_proto** back;
    tcf_proto* tp = nullptr;
    err = -EINVAL;
    if (!chain)
        goto errout;

    for (back = chain; (tp = *back) != nullptr; back = &tp->next) {
        if (tp->prio >= prio) {
            if (tp->prio == prio) {
                if (!nprio || (tp->protocol != protocol && protocol))
                    goto errout;
            } else {
                tp = nullptr;
            }
            break;
        }
    }

    if (!tp) {
        // A new chain entry.
        if (!kind || !protocol)
            goto errout;
        err = -ENOENT;
        if (n->type != RTMSG_NEW_FILTER || !(n->flags & NETLINK_F_CREATE))
            goto errout;
        err = -ENOBUFS;
        auto* ntp = static_cast<tcf_proto*>(kmalloc(sizeof(tcf_proto), GFP_KERNEL));
        if (!ntp)
            goto errout;
        tcf_proto_ops* tp_ops = tcf_proto_lookup_ops(kind);
        char module_name[24];
        if (!tp_ops && tc_kind_module_name(kind, "cls_", module_name, sizeof(module_name))) {
            if constexpr (config::kmod)
                request_module(module_name);
            tp_ops = tcf_proto_lookup_ops(kind);
        }
        err = -EINVAL;
        if (!tp_ops) {
            kfree(ntp);
            goto errout;
        }
        memset(ntp, 0, sizeof(*ntp));
        ntp->ops = tp_ops;
        ntp->protocol = protocol;
        ntp->prio = nprio ? prio : (*back ? (*back)->prio - 1 : 0xC0000000u);
        ntp->q = q;
        ntp->classify = tp_ops->classify;
        ntp->classid = parent;
        err = tp_ops->init(ntp);
        if (err) {
            kfree(ntp);
            goto errout;
        }
        ntp->next = *back;
        {
            bh_atomic_guard g;
            *back = ntp;
        }
        tp = ntp;
    } else if (kind && !tc_kind_names(kind, tp->ops->kind)) {
        err = -EINVAL;
        goto errout;
    }

    fh = tp->ops->get(tp, t->handle);
    if (fh == 0) {
        if (n->type == RTMSG_DEL_FILTER && t->handle == 0) {
            {
                bh_atomic_guard g;
                *back = tp->next;
            }
            synchronize_bh();
            tcf_destroy(tp);
            err = 0;
            goto errout;
        }
        err = -ENOENT;
        if (n->type != RTMSG_NEW_FILTER || !(n->flags & NETLINK_F_CREATE))
            goto errout;
    } else {
        switch (n->type) {
        case RTMSG_NEW_FILTER:
            err = -EEXIST;
            if (n->flags & NETLINK_F_EXCL)
                goto errout;
            break;
        case RTMSG_DEL_FILTER:
            err = tp->ops->delete_filter(tp, fh);
            goto errout;
        case RTMSG_GET_FILTER:
            err = tfilter_notify(skb, n, tp, fh, RTMSG_NEW_FILTER);
            goto errout;
        default:
            err = -EINVAL;
            goto errout;
        }
    }

    err = tp->ops->change(tp, cl, t->handle, tca, &fh);
    if (err == 0)
        tfilter_notify(skb, n, tp, fh, RTMSG_NEW_FILTER);

errout:
    if (cl)
        cops->put(q, cl);
    return err;
}

struct tcf_dump_walker {
    tcf_walker w;
    sk_buff* skb;
    nl_dump_state* cb;
};

int tcf_node_dump(tcf_proto* tp, unsigned long n, tcf_walker* arg)
{
    auto* a = reinterpret_cast<tcf_dump_walker*>(arg);
    return tcf_fill_node(a->skb, tp, n, nl_cb(a->cb->skb)->src_port_id, a->cb->nlh->seq, NETLINK_F_MULTI,
                         RTMSG_NEW_FILTER);
}

int tc_dump_tfilter(sk_buff* skb, nl_dump_state* cb)
{
    if (cb->nlh->length < netlink_space(sizeof(tc_msg)))
        return int(skb->len);
    auto* tcm = static_cast<tc_msg*>(netlink_data(cb->nlh));
    netdevice* dev = dev_get_by_index(tcm->ifindex);
    if (!dev)
        return int(skb->len);
    qdisc* q = tcm->parent ? qdisc_lookup(dev, tc_major(tcm->parent)) : dev->qdisc_attached;
    if (!q)
        return int(skb->len);
    qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return int(skb->len);
    unsigned long cl = 0;
    if (tc_minor(tcm->parent)) {
        cl = cops->get(q, tcm->parent);
        if (!cl)
            return int(skb->len);
    }
    tcf_proto** chain = cops->tcf_chain ? cops->tcf_chain(q, cl) : nullptr;
    if (chain) {
        long s_t = cb->args[0];
        long t = 0;
        for (tcf_proto* tp = *chain; tp; tp = tp->next, t++) {
            if (t < s_t)
                continue;
            if (tc_prio(tcm->info) && tc_prio(tcm->info) != tp->prio)
                continue;
            if (tc_protocol(tcm->info) && tc_protocol(tcm->info) != tp->protocol)
                continue;
            if (t > s_t)
                memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
            if (cb->args[1] == 0) {
                if (tcf_fill_node(skb, tp, 0, nl_cb(cb->skb)->src_port_id, cb->nlh->seq, NETLINK_F_MULTI,
                                  RTMSG_NEW_FILTER) <= 0)
                    break;
                cb->args[1] = 1;
            }
            if (!tp->ops->walk)
                continue;
            tcf_dump_walker arg = {};
            arg.w.fn = tcf_node_dump;
            arg.skb = skb;
            arg.cb = cb;
            arg.w.skip = int(cb->args[1]) - 1;
            tp->ops->walk(tp, &arg.w);
            cb->args[1] = arg.w.count + 1;
            if (arg.w.stop)
                break;
        }
        cb->args[0] = t;
    }
    if (cl)
        cops->put(q, cl);
    return int(skb->len);
}

}  // namespace

int register_tcf_proto_ops(tcf_proto_ops* ops)
{
    tcf_proto_ops** tp;
    for (tp = &tcf_proto_base; *tp; tp = &(*tp)->next)
        if (strcmp(ops->kind, (*tp)->kind) == 0)
            return -EEXIST;
    ops->next = nullptr;
    *tp = ops;
    return 0;
}

int unregister_tcf_proto_ops(tcf_proto_ops* ops)
{
    for (tcf_proto_ops** tp = &tcf_proto_base; *tp; tp = &(*tp)->next) {
        if (*tp == ops) {
            *tp = ops->next;
            return 0;
        }
    }
    return -ENOENT;
}

tcf_proto_ops* tcf_proto_lookup_ops(const rtattr* kind)
{
    if (!kind)
        return nullptr;
    for (tcf_proto_ops* t = tcf_proto_base; t; t = t->next)
        if (tc_kind_names(kind, t->kind))
            return t;
    return nullptr;
}

void tc_filter_init()
{
    if (rtnetlink_link* link_p = rtnetlink_links[0]) {
        link_p[RTMSG_NEW_FILTER - RTMSG_BASE].doit = tc_ctl_tfilter;
        link_p[RTMSG_DEL_FILTER - RTMSG_BASE].doit = tc_ctl_tfilter;
        link_p[RTMSG_GET_FILTER - RTMSG_BASE].doit = tc_ctl_tfilter;
        link_p[RTMSG_GET_FILTER - RTMSG_BASE].dumpit = tc_dump_tfilter;
    }
}
