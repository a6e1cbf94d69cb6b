// Traffic-control requests for queueing disciplines and classes: the
// registry of discipline kinds (further kinds are modules "sch_" + kind),
// handles, shared rate tables, creating, changing, grafting and deleting
// disciplines, class requests, notifications and dumps, /proc/net/psched
// and the scheduler's start-up.
//
// Locking: requests run under the configuration lock (exclusive for
// changes); swapping a device's discipline holds bottom halves off and is
// bracketed by deactivation and activation.
#include "sch_internal.h"
#include <vemox/kernel.h>
#include <vemox/config.h>
#include <vemox/module.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/rtnetlink.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

extern "C" {
u32 psched_tick_per_us;
u32 psched_us_per_tick;
}

namespace {

qdisc_ops* qdisc_base;
qdisc_rate_table* qdisc_rtab_list;
u32 handle_counter = 0x80000000u;

}  // namespace

// ---------------------------------------------------------------------------
// Kinds.

bool tc_kind_names(const rtattr* kind, const char* id)
{
    size_t n = strnlen(id, 16);
    if (n >= 16 || rta_payload(kind) < int(n + 1))
        return false;
    return memcmp(rta_data(kind), id, n + 1) == 0;
}

bool tc_kind_module_name(const rtattr* kind, const char* prefix, char* name, size_t size)
{
    int len = rta_payload(kind);
    if (len > 16)
        len = 16;
    if (len <= 0)
        return false;
    const char* data = static_cast<const char*>(rta_data(kind));
    size_t n = strnlen(data, size_t(len));
    if (n == size_t(len) || n == 0)
        return false;  // not terminated within the attribute and 16 bytes
    snprintf(name, size, "%s%s", prefix, data);
    return true;
}

int register_qdisc(qdisc_ops* ops)
{
    qdisc_ops** qp;
    for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
        if (strcmp(ops->id, (*qp)->id) == 0)
            return -EEXIST;
    if (!ops->enqueue)
        ops->enqueue = noop_qdisc_ops.enqueue;
    if (!ops->requeue)
        ops->requeue = noop_qdisc_ops.requeue;
    if (!ops->dequeue)
        ops->dequeue = noop_qdisc_ops.dequeue;
    ops->next = nullptr;
    *qp = ops;
    return 0;
}

int unregister_qdisc(qdisc_ops* ops)
{
    for (qdisc_ops** qp = &qdisc_base; *qp; qp = &(*qp)->next) {
        if (*qp == ops) {
            *qp = ops->next;
            ops->next = nullptr;
            return 0;
        }
    }
    return -ENOENT;
}

qdisc_ops* qdisc_lookup_ops(const rtattr* kind)
{
    if (!kind)
        return nullptr;
    for (qdisc_ops* q = qdisc_base; q; q = q->next)
        if (tc_kind_names(kind, q->id))
            return q;
    return nullptr;
}

qdisc* qdisc_lookup(netdevice* dev, u32 handle)
{
    for (qdisc* q = dev->qdisc_list; q; q = q->next)
        if (q->handle == handle)
            return q;
    return nullptr;
}

qdisc* qdisc_leaf(qdisc* p, u32 classid)
{
    qdisc_class_ops* cops = p->ops->cl_ops;
    if (!cops)
        return nullptr;
    unsigned long cl = cops->get(p, classid);
    if (!cl)
        return nullptr;
    qdisc* leaf = cops->leaf(p, cl);
    cops->put(p, cl);
    return leaf;
}

// ---------------------------------------------------------------------------
// Rate tables.

qdisc_rate_table* qdisc_get_rtab(const tc_ratespec* r, const rtattr* tab)
{
    for (qdisc_rate_table* rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
        if (memcmp(&rtab->rate, r, sizeof(*r)) == 0) {
            rtab->refcnt++;
            return rtab;
        }
    }
    if (!tab || r->rate == 0 || r->cell_log == 0 || rta_payload(tab) != TC_RTAB_SIZE)
        return nullptr;
    auto* rtab = static_cast<qdisc_rate_table*>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
    if (!rtab)
        return nullptr;
    rtab->rate = *r;
    rtab->refcnt = 1;
    memcpy(rtab->data, rta_data(tab), TC_RTAB_SIZE);
    rtab->next = qdisc_rtab_list;
    qdisc_rtab_list = rtab;
    return rtab;
}

void qdisc_put_rtab(qdisc_rate_table* tab)
{
    if (!tab || --tab->refcnt)
        return;
    for (qdisc_rate_table** rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
        if (*rtabp == tab) {
            *rtabp = tab->next;
            kfree(tab);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Creating, changing and grafting.

u32 qdisc_alloc_handle(netdevice* dev)
{
    for (int i = 0; i < 0x10000; i++) {
        handle_counter += 0x10000;
        if (handle_counter == 0xFFFF0000u)
            handle_counter = 0x80000000u;
        if (!qdisc_lookup(dev, handle_counter))
            return handle_counter;
    }
    return 0;
}

namespace {

qdisc* qdisc_create(netdevice* dev, u32 handle, rtattr** tca, int* errp)
{
    rtattr* kind = tca[TC_ATTR_KIND - 1];
    qdisc_ops* ops = qdisc_lookup_ops(kind);
    char module_name[24];
    if (!ops && kind && tc_kind_module_name(kind, "sch_", module_name, sizeof(module_name))) {
        if constexpr (config::kmod)
            request_module(module_name);
        ops = qdisc_lookup_ops(kind);
    }
    if (!ops) {
        *errp = -EINVAL;
        return nullptr;
    }
    size_t size = QDISC_ALLOC_SIZE + size_t(ops->priv_size);
    auto* q = static_cast<qdisc*>(kmalloc(size, GFP_KERNEL));
    if (!q) {
        *errp = -ENOBUFS;
        return nullptr;
    }
    // The kind may have gone while the allocation slept.
    if (!qdisc_lookup_ops(kind)) {
        kfree(q);
        *errp = -EINVAL;
        return nullptr;
    }
    qdisc_setup(q, dev, ops);
    if (!handle) {
        handle = qdisc_alloc_handle(dev);
        if (!handle) {
            kfree(q);
            *errp = -ENOMEM;
            return nullptr;
        }
    }
    q->handle = handle;
    if (ops->init) {
        if (int err = ops->init(q, tca[TC_ATTR_OPTIONS - 1])) {
            kfree(q);
            *errp = err;
            return nullptr;
        }
    }
    q->next = dev->qdisc_list;
    dev->qdisc_list = q;
    if (tca[TC_ATTR_RATE - 1])
        qdisc_new_estimator(&q->stats, tca[TC_ATTR_RATE - 1]);
    return q;
}

int qdisc_change(qdisc* q, rtattr** tca)
{
    if (tca[TC_ATTR_OPTIONS - 1]) {
        if (!q->ops->change)
            return -EINVAL;
        if (int err = q->ops->change(q, tca[TC_ATTR_OPTIONS - 1]))
            return err;
    }
    if (tca[TC_ATTR_RATE - 1]) {
        qdisc_kill_estimator(&q->stats);
        qdisc_new_estimator(&q->stats, tca[TC_ATTR_RATE - 1]);
    }
    return 0;
}

int qdisc_graft(netdevice* dev, qdisc* parent, u32 classid, qdisc* q, qdisc** old)
{
    if (!parent) {
        *old = dev_graft_qdisc(dev, q);
        return 0;
    }
    qdisc_class_ops* cops = parent->ops->cl_ops;
    if (!cops)
        return -EINVAL;
    unsigned long cl = cops->get(parent, classid);
    if (!cl)
        return -EINVAL;
    int err = cops->graft(parent, cl, q, old);
    cops->put(parent, cl);
    return err;
}

struct check_loop_walker {
    qdisc_walker w;
    qdisc* parent;
    int depth;
};

int check_loop(qdisc* q, qdisc* p, int depth);

int check_loop_fn(qdisc* q, unsigned long cl, qdisc_walker* w)
{
    auto* arg = reinterpret_cast<check_loop_walker*>(w);
    qdisc* leaf = q->ops->cl_ops->leaf(q, cl);
    if (leaf) {
        if (leaf == arg->parent || arg->depth > 7)
            return -ELOOP;
        return check_loop(leaf, arg->parent, arg->depth + 1);
    }
    return 0;
}

int check_loop(qdisc* q, qdisc* p, int depth)
{
    qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return 0;
    check_loop_walker arg = {};
    arg.w.fn = check_loop_fn;
    arg.depth = depth;
    arg.parent = p;
    cops->walk(q, &arg.w);
    return arg.w.stop ? -ELOOP : 0;
}

// ---------------------------------------------------------------------------
// Discipline messages.

int tc_fill_qdisc(sk_buff* skb, qdisc* q, u32 clid, u32 port_id, u32 seq, u16 flags, u16 event)
{
    unsigned char* b = skb->tail;
    tc_msg* tcm = tc_msg_start(skb, port_id, seq, flags, event, q->dev, q->ops->id);
    if (!tcm)
        return -1;
    tcm->parent = clid;
    tcm->handle = q->handle;
    tcm->info = u32(atomic_read(&q->refcnt));
    bool ok = !q->ops->dump || q->ops->dump(q, skb) >= 0;
    if (ok) {
        q->stats.qlen = q->q.qlen;
        ok = rta_put(skb, TC_ATTR_STATS, sizeof(q->stats), &q->stats);
    }
    return tc_msg_end(skb, b, ok);
}

int qdisc_notify(sk_buff* oskb, netlink_header* n, u32 clid, qdisc* old, qdisc* q)
{
    return tc_notify(oskb, n, [&](sk_buff* skb, u32 port_id) {
        if (old && old->handle && tc_fill_qdisc(skb, old, clid, port_id, n->seq, 0, RTMSG_DEL_QDISC) < 0)
            return -1;
        u16 flags = old ? NETLINK_F_REPLACE : 0;
        if (q && tc_fill_qdisc(skb, q, clid, port_id, n->seq, flags, RTMSG_NEW_QDISC) < 0)
            return -1;
        return int(skb->len);
    });
}

// The device a discipline request names and, when it gives a parent, the
// discipline the parent value selects: the attached one for the root,
// else the child of the class of a discipline (*p gets that discipline).
// 0 or the error.
int request_qdisc(const tc_msg* tcm, netdevice** dev, qdisc** p, qdisc** q)
{
    *dev = dev_get_by_index(tcm->ifindex);
    if (!*dev)
        return -ENODEV;
    u32 clid = tcm->parent;
    if (!clid)
        return 0;
    *p = nullptr;
    if (clid == TC_HANDLE_ROOT) {
        *q = (*dev)->qdisc_attached;
        return 0;
    }
    *p = qdisc_lookup(*dev, tc_major(clid));
    if (!*p)
        return -ENOENT;
    *q = qdisc_leaf(*p, clid);
    return 0;
}

int tc_modify_qdisc(sk_buff* skb, netlink_header* n, rtattr** tca)
{
    auto* tcm = static_cast<tc_msg*>(netlink_data(n));
    rtattr* kind = tca[TC_ATTR_KIND - 1];
    u32 clid = tcm->parent;
    qdisc* q = nullptr;
    qdisc* p = nullptr;
    int err;
    netdevice* dev;
    if (int e = request_qdisc(tcm, &dev, &p, &q))
        return e;

    if (clid) {
        if (q && q->handle == 0)
            q = nullptr;
        if (!q || !tcm->handle || q->handle != tcm->handle) {
            if (tcm->handle) {
                if (q && !(n->flags & NETLINK_F_REPLACE))
                    return -EEXIST;
                if (tc_minor(tcm->handle))
                    return -EINVAL;
                q = qdisc_lookup(dev, tcm->handle);
                if (!q)
                    goto create_n_graft;
                if (n->flags & NETLINK_F_EXCL)
                    return -EEXIST;
                if (kind && !tc_kind_names(kind, q->ops->id))
                    return -EINVAL;
                if (q == p || (p && check_loop(q, p, 0)))
                    return -ELOOP;
                atomic_inc(&q->refcnt);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            if ((n->flags & NETLINK_F_CREATE) && (n->flags & NETLINK_F_REPLACE) &&
                ((n->flags & NETLINK_F_EXCL) || (kind && !tc_kind_names(kind, q->ops->id))))
                goto create_n_graft;
        }
    } else {
        if (!tcm->handle)
            return -EINVAL;
        q = qdisc_lookup(dev, tcm->handle);
    }

    // Change an existing discipline.
    if (!q)
        return -ENOENT;
    if (n->flags & NETLINK_F_EXCL)
        return -EEXIST;
    if (kind && !tc_kind_names(kind, q->ops->id))
        return -EINVAL;
    err = qdisc_change(q, tca);
    if (err == 0)
        qdisc_notify(skb, n, clid, nullptr, q);
    return err;

create_n_graft:
    if (!(n->flags & NETLINK_F_CREATE))
        return -ENOENT;
    q = qdisc_create(dev, tcm->handle, tca, &err);
    if (!q)
        return err;
graft: {
    qdisc* old = nullptr;
    err = qdisc_graft(dev, p, clid, q, &old);
    if (err) {
        qdisc_destroy(q);
        return err;
    }
    qdisc_notify(skb, n, clid, old, q);
    if (old)
        qdisc_destroy(old);
}
    return 0;
}

int tc_get_qdisc(sk_buff* skb, netlink_header* n, rtattr** tca)
{
    auto* tcm = static_cast<tc_msg*>(netlink_data(n));
    u32 clid = tcm->parent;
    qdisc* q = nullptr;
    qdisc* p = nullptr;
    netdevice* dev;
    if (int e = request_qdisc(tcm, &dev, &p, &q))
        return e;
    if (clid) {
        if (!q)
            return -ENOENT;
        if (tcm->handle && q->handle != tcm->handle)
            return -EINVAL;
    } else {
        q = qdisc_lookup(dev, tcm->handle);
        if (!q)
            return -ENOENT;
    }
    if (tca[TC_ATTR_KIND - 1] && !tc_kind_names(tca[TC_ATTR_KIND - 1], q->ops->id))
        return -EINVAL;
    if (n->type == RTMSG_DEL_QDISC) {
        if (!clid)
            return -EINVAL;
        if (q->handle == 0)
            return -ENOENT;
        if (int err = qdisc_graft(dev, p, clid, nullptr, &q))
            return err;
        if (q) {
            qdisc_notify(skb, n, clid, q, nullptr);
            qdisc_destroy(q);
        }
        return 0;
    }
    return qdisc_notify(skb, n, clid, nullptr, q);
}

int tc_dump_qdisc(sk_buff* skb, nl_dump_state* cb)
{
    long s_idx = cb->args[0];
    long s_q_idx = cb->args[1];
    long idx = 0;
    long q_idx = 0;
    netdevice* dev;
    for (dev = dev_base; dev; dev = dev->next, idx++) {
        if (idx < s_idx)
            continue;
        if (idx > s_idx)
            s_q_idx = 0;
        qdisc* q;
        for (q = dev->qdisc_list, q_idx = 0; q; q = q->next, q_idx++) {
            if (q_idx < s_q_idx)
                continue;
            if (tc_fill_qdisc(skb, q, 0, nl_cb(cb->skb)->src_port_id, cb->nlh->seq, NETLINK_F_MULTI,
                              RTMSG_NEW_QDISC) <= 0)
                goto done;
        }
    }
done:
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return int(skb->len);
}

// ---------------------------------------------------------------------------
// Classes.

int tc_fill_tclass(sk_buff* skb, qdisc* q, unsigned long cl, u32 port_id, u32 seq, u16 flags, u16 event)
{
    unsigned char* b = skb->tail;
    tc_msg* tcm = tc_msg_start(skb, port_id, seq, flags, event, q->dev, q->ops->id);
    if (!tcm)
        return -1;
    tcm->parent = q->handle;
    tcm->handle = q->handle;
    qdisc_class_ops* cops = q->ops->cl_ops;
    return tc_msg_end(skb, b, !cops->dump || cops->dump(q, cl, skb, tcm) >= 0);
}

int tclass_notify(sk_buff* oskb, netlink_header* n, qdisc* q, unsigned long cl, u16 event)
{
    return tc_notify(oskb, n, [&](sk_buff* skb, u32 port_id) {
        return tc_fill_tclass(skb, q, cl, port_id, n->seq, 0, event);
    });
}

int tc_ctl_tclass(sk_buff* skb, netlink_header* n, rtattr** tca)
{
    auto* tcm = static_cast<tc_msg*>(netlink_data(n));
    netdevice* dev = dev_get_by_index(tcm->ifindex);
    if (!dev)
        return -ENODEV;
    u32 pid = tcm->parent;
    u32 clid = tcm->handle;
    u32 qid = tc_major(clid);

    if (pid != TC_HANDLE_ROOT) {
        u32 qid1 = tc_major(pid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc_attached->handle;
        }
        if (pid)
            pid = tc_handle(qid, pid);
    } else if (qid == 0) {
        qid = dev->qdisc_attached->handle;
    }

    qdisc* q = qdisc_lookup(dev, qid);
    if (!q)
        return -ENOENT;
    qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;

    if (clid == 0) {
        if (pid == TC_HANDLE_ROOT)
            clid = qid;
    } else {
        clid = tc_handle(qid, clid);
    }
    unsigned long cl = clid ? cops->get(q, clid) : 0;
    int err;
    if (!cl) {
        err = -ENOENT;
        if (n->type != RTMSG_NEW_CLASS || !(n->flags & NETLINK_F_CREATE))
            goto out;
    } else {
        switch (n->type) {
        case RTMSG_NEW_CLASS:
            err = -EEXIST;
            if (n->flags & NETLINK_F_EXCL)
                goto out;
            break;
        case RTMSG_DEL_CLASS:
            err = cops->delete_class(q, cl);
            if (err == 0)
                tclass_notify(skb, n, q, cl, RTMSG_DEL_CLASS);
            goto out;
        case RTMSG_GET_CLASS:
            err = tclass_notify(skb, n, q, cl, RTMSG_NEW_CLASS);
            goto out;
        default:
            err = -EINVAL;
            goto out;
        }
    }
    {
        unsigned long newcl = cl;
        err = cops->change(q, clid, pid, tca, &newcl);
        if (err == 0)
            tclass_notify(skb, n, q, newcl, RTMSG_NEW_CLASS);
    }
out:
    if (cl)
        cops->put(q, cl);
    return err;
}

struct tclass_dump_walker {
    qdisc_walker w;
    sk_buff* skb;
    nl_dump_state* cb;
};

int tclass_dump_one(qdisc* q, unsigned long cl, qdisc_walker* arg)
{
    auto* a = reinterpret_cast<tclass_dump_walker*>(arg);
    return tc_fill_tclass(a->skb, q, cl, nl_cb(a->cb->skb)->src_port_id, a->cb->nlh->seq, NETLINK_F_MULTI,
                          RTMSG_NEW_CLASS);
}

int tc_dump_tclass(sk_buff* skb, nl_dump_state* cb)
{
    if (cb->nlh->length < netlink_space(sizeof(tc_msg)))
        return 0;
    auto* tcm = static_cast<tc_msg*>(netlink_data(cb->nlh));
    netdevice* dev = dev_get_by_index(tcm->ifindex);
    if (!dev)
        return 0;
    long s_t = cb->args[0];
    long t = 0;
    for (qdisc* q = dev->qdisc_list; q; q = q->next, t++) {
        if (t < s_t)
            continue;
        if (!q->ops->cl_ops)
            continue;
        if (tcm->parent && tc_major(tcm->parent) != q->handle)
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        tclass_dump_walker arg = {};
        arg.w.fn = tclass_dump_one;
        arg.skb = skb;
        arg.cb = cb;
        arg.w.skip = int(cb->args[1]);
        q->ops->cl_ops->walk(q, &arg.w);
        cb->args[1] = arg.w.count;
        if (arg.w.stop)
            break;
    }
    cb->args[0] = t;
    return int(skb->len);
}

int psched_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[32];
    w.add(line, sprintf(line, "%08x %08x\n", psched_tick_per_us, psched_us_per_tick));
    *eof = 1;
    return w.finish(start, eof);
}

}  // namespace

tc_msg* tc_msg_start(sk_buff* skb, u32 port_id, u32 seq, u16 flags, u16 event, netdevice* dev, const char* kind)
{
    unsigned char* b = skb->tail;
    netlink_header* nlh = netlink_put(skb, port_id, seq, event, sizeof(tc_msg));
    if (!nlh)
        return nullptr;
    nlh->flags = flags;
    auto* tcm = static_cast<tc_msg*>(netlink_data(nlh));
    tcm->ifindex = dev ? dev->ifindex : 0;
    if (!rta_put(skb, TC_ATTR_KIND, 16, kind)) {
        skb_trim(skb, unsigned(b - skb->data));
        return nullptr;
    }
    return tcm;
}

int tc_msg_end(sk_buff* skb, unsigned char* start, bool ok)
{
    if (!ok) {
        skb_trim(skb, unsigned(start - skb->data));
        return -1;
    }
    reinterpret_cast<netlink_header*>(start)->length = u32(skb->tail - start);
    return int(skb->len);
}

int tc_notify_send(sk_buff* skb, u32 port_id, netlink_header* n)
{
    return rtnetlink_send(skb, port_id, RTNL_GROUP_TC, n->flags & NETLINK_F_ECHO);
}

qdisc* dev_graft_qdisc(netdevice* dev, qdisc* q)
{
    bool up = dev->flags & IFF_UP;
    if (up)
        dev_deactivate(dev);
    qdisc* old;
    {
        bh_atomic_guard g;
        old = dev->qdisc_attached;
        if (old && atomic_read(&old->refcnt) <= 1)
            qdisc_reset(old);
        dev->qdisc_attached = q ? q : &noop_qdisc;
        dev->qdisc = &noop_qdisc;
    }
    if (up)
        dev_activate(dev);
    return old;
}

u64 psched_get_time() { return u64(jiffies) << PSCHED_JSCALE; }

int pktsched_init()
{
    psched_tick_per_us = HZ << PSCHED_JSCALE;
    psched_us_per_tick = 1000000;
    if (rtnetlink_link* link_p = rtnetlink_links[0]) {
        link_p[RTMSG_NEW_QDISC - RTMSG_BASE].doit = tc_modify_qdisc;
        link_p[RTMSG_DEL_QDISC - RTMSG_BASE].doit = tc_get_qdisc;
        link_p[RTMSG_GET_QDISC - RTMSG_BASE].doit = tc_get_qdisc;
        link_p[RTMSG_GET_QDISC - RTMSG_BASE].dumpit = tc_dump_qdisc;
        link_p[RTMSG_NEW_CLASS - RTMSG_BASE].doit = tc_ctl_tclass;
        link_p[RTMSG_DEL_CLASS - RTMSG_BASE].doit = tc_ctl_tclass;
        link_p[RTMSG_GET_CLASS - RTMSG_BASE].doit = tc_ctl_tclass;
        link_p[RTMSG_GET_CLASS - RTMSG_BASE].dumpit = tc_dump_tclass;
    }
    register_qdisc(&pfifo_qdisc_ops);
    register_qdisc(&bfifo_qdisc_ops);
    tc_filter_init();
    if (proc_entry* ent = create_proc_entry("net/psched", 0, nullptr))
        ent->read_proc = psched_read_proc;
    return 0;
}
