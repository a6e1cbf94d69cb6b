// Routing netlink: the configuration lock with its shared and exclusive
// forms, attribute encoding, the per-family dispatch of message types 16
// to 47 arriving on the kernel socket of netlink protocol 0, the link
// messages (dump and announcements of device changes) and the dump over
// all families.
//
// Locking: requests run under the shared form of the lock and take the
// exclusive form without sleeping; when it is held elsewhere they stay
// queued on the kernel socket and run when the last holder leaves.
#include <vemox/capability.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/pkt_sched.h>
#include <vemox/rtnetlink.h>
#include <vemox/sched.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/bitops.h>
#include <uapi/errno.h>

extern "C" {
rtnetlink_link* rtnetlink_links[32];
rtnetlink_link link_rtnetlink_table[RTMSG_NR_TYPES];
sock* rtnl;
atomic_t rtnl_rlockct;
unsigned long rtnl_wlockct;
waitqueue* rtnl_wait;
}

namespace {

// Per family of messages: the shortest message (header included) and the
// highest attribute type accepted.
constexpr u8 rtm_min[RTMSG_NR_FAMILIES] = {32, 24, 28, 28, 28, 36, 36, 36};
constexpr u8 rta_max[RTMSG_NR_FAMILIES] = {7, 6, 12, 3, 12, 5, 5, 5};

bool exclusively_held() { return rtnl_wlockct & 1; }

// Sleeps until cond() holds; the caller's wakers use rtnl_wait.
template <typename Cond>
void rtnl_wait_for(Cond cond)
{
    if (cond())
        return;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&rtnl_wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (cond())
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&rtnl_wait, &wait);
}

// The shared form without sleeping: false while an exclusive holder exists.
bool rtnl_shlock_nowait()
{
    atomic_inc(&rtnl_rlockct);
    if (!exclusively_held())
        return true;
    atomic_dec(&rtnl_rlockct);
    wake_up(&rtnl_wait);
    return false;
}

// The exclusive form for a shared holder, without sleeping.
bool rtnl_exlock_nowait() { return atomic_read(&rtnl_rlockct) == 1 && !test_and_set_bit(0, &rtnl_wlockct); }

void rtnl_exunlock()
{
    clear_bit(0, &rtnl_wlockct);
    wake_up(&rtnl_wait);
}

int rtnetlink_done(nl_dump_state* state)
{
    if ((nl_cb(state->skb)->src_caps & (1u << CAP_NET_ADMIN)) && (state->nlh->flags & NETLINK_F_ATOMIC))
        rtnl_shunlock();
    return 0;
}

enum class verdict { next, defer, dump_started };

verdict rtnetlink_rcv_msg(sk_buff* skb, netlink_header* nlh, int* errp)
{
    *errp = 0;
    if (!(nlh->flags & NETLINK_F_REQUEST) || nlh->type < RTMSG_BASE || nlh->length <= sizeof(netlink_header))
        return verdict::next;
    if (nlh->type > RTMSG_MAX) {
        *errp = -EINVAL;
        return verdict::next;
    }
    int type = nlh->type - RTMSG_BASE;
    int kind = type & 3;
    int group = type >> 2;
    int family = *static_cast<u8*>(netlink_data(nlh));
    if (family >= NPROTO) {
        *errp = -EAFNOSUPPORT;
        return verdict::next;
    }
    rtnetlink_link* table = rtnetlink_links[family] ? rtnetlink_links[family] : rtnetlink_links[0];
    rtnetlink_link* dflt = rtnetlink_links[0];
    bool admin = nl_cb(skb)->src_caps & (1u << CAP_NET_ADMIN);
    if (kind != 2 && !admin) {
        *errp = -EPERM;
        return verdict::next;
    }

    if (kind == 2 && (nlh->flags & NETLINK_F_DUMP)) {
        auto dumpit = table[type].dumpit ? table[type].dumpit : (dflt ? dflt[type].dumpit : nullptr);
        if (!dumpit) {
            *errp = -EINVAL;
            return verdict::next;
        }
        bool atomic = admin && (nlh->flags & NETLINK_F_ATOMIC);
        if (atomic)
            atomic_inc(&rtnl_rlockct);
        *errp = netlink_dump_start(rtnl, skb, nlh, dumpit, rtnetlink_done);
        if (*errp) {
            if (atomic)
                atomic_dec(&rtnl_rlockct);
            return verdict::next;
        }
        return verdict::dump_started;
    }

    bool exclusive = kind != 2;
    if (exclusive && !rtnl_exlock_nowait())
        return verdict::defer;

    rtattr* attrs[RTA_SLOTS] = {};
    int err = -EINVAL;
    u32 min_len = rtm_min[group];
    if (nlh->length >= min_len) {
        err = 0;
        int len = int(nlh->length) - int(netlink_align(min_len));
        if (len > 0) {
            auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nlh) + netlink_align(min_len));
            for (; rta_ok(a, len); a = rta_next(a, &len)) {
                if (!a->rta_type)
                    continue;
                if (a->rta_type > rta_max[group]) {
                    err = -EINVAL;
                    break;
                }
                attrs[a->rta_type - 1] = a;
            }
        }
        if (!err) {
            auto doit = table[type].doit ? table[type].doit : (dflt ? dflt[type].doit : nullptr);
            err = doit ? doit(skb, nlh, attrs) : -EINVAL;
        }
    }
    if (exclusive)
        rtnl_exunlock();
    *errp = err;
    return verdict::next;
}

// Runs the messages of one buffer; true when processing of the queue has
// to stop (the buffer's rest goes back to the head of the queue).
bool rtnetlink_rcv_skb(sk_buff* skb)
{
    while (skb->len >= sizeof(netlink_header)) {
        auto* nlh = reinterpret_cast<netlink_header*>(skb->data);
        if (nlh->length < sizeof(netlink_header) || skb->len < nlh->length)
            return false;
        int err;
        verdict v = rtnetlink_rcv_msg(skb, nlh, &err);
        if (v == verdict::defer)
            return true;
        if (err || (nlh->flags & NETLINK_F_ACK))
            netlink_ack(skb, nlh, err);
        u32 rlen = netlink_align(nlh->length);
        if (rlen > skb->len)
            rlen = skb->len;
        skb_pull(skb, rlen);
        if (v == verdict::dump_started)
            return true;
    }
    return false;
}

void rtnetlink_rcv(sock* sk, int)
{
    if (!rtnl_shlock_nowait())
        return;
    while (sk_buff* skb = skb_dequeue(&sk->recv_queue)) {
        if (rtnetlink_rcv_skb(skb)) {
            if (skb->len)
                skb_queue_head(&sk->recv_queue, skb);
            else
                kfree_skb(skb);
            break;
        }
        kfree_skb(skb);
    }
    rtnl_shunlock();
}

int rtnetlink_event(notifier_block*, unsigned long event, void* ptr)
{
    rtmsg_ifinfo(event == NETDEV_UNREGISTER ? RTMSG_DEL_LINK : RTMSG_NEW_LINK, static_cast<netdevice*>(ptr));
    return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {rtnetlink_event, nullptr, 0};

}  // namespace

// ---------------------------------------------------------------------------
// The configuration lock.

void rtnl_shlock()
{
    atomic_inc(&rtnl_rlockct);
    while (exclusively_held()) {
        atomic_dec(&rtnl_rlockct);
        wake_up(&rtnl_wait);
        rtnl_wait_for([] { return !exclusively_held(); });
        atomic_inc(&rtnl_rlockct);
    }
}

// Requests left queued by a holder run once nobody holds the lock at all:
// running them while another holder remains would only defer them again.
void rtnl_shunlock()
{
    atomic_dec(&rtnl_rlockct);
    if (atomic_read(&rtnl_rlockct) <= 1)
        wake_up(&rtnl_wait);
    if (atomic_read(&rtnl_rlockct) == 0 && rtnl && !skb_queue_empty(&rtnl->recv_queue))
        rtnl->data_ready(rtnl, 0);
}

void rtnl_lock()
{
    rtnl_shlock();
    rtnl_wait_for([] { return atomic_read(&rtnl_rlockct) <= 1 && !test_and_set_bit(0, &rtnl_wlockct); });
}

void rtnl_unlock()
{
    rtnl_exunlock();
    rtnl_shunlock();
}

// ---------------------------------------------------------------------------
// Attributes.

int rtattr_parse(rtattr** tb, int max, rtattr* rta, int len)
{
    for (int i = 0; i < max; i++)
        tb[i] = nullptr;
    for (; rta_ok(rta, len); rta = rta_next(rta, &len)) {
        unsigned type = rta->rta_type;
        if (type && type <= unsigned(max))
            tb[type - 1] = rta;
    }
    return 0;
}

void __rta_fill(sk_buff* skb, int type, int len, const void* data)
{
    int size = int(rta_length(u32(len)));
    auto* rta = reinterpret_cast<rtattr*>(skb_put(skb, rta_align(u32(size))));
    rta->rta_type = u16(type);
    rta->rta_len = u16(size);
    memcpy(rta_data(rta), data, size_t(len));
    memset(reinterpret_cast<char*>(rta) + size, 0, rta_align(u32(size)) - u32(size));
}

bool rta_put(sk_buff* skb, int type, int len, const void* data)
{
    if (skb_tailroom(skb) < int(rta_space(u32(len))))
        return false;
    __rta_fill(skb, type, len, data);
    return true;
}

int rtnetlink_send(sk_buff* skb, u32 port_id, u32 groups, int echo)
{
    int err = 0;
    nl_cb(skb)->dst_groups = groups;
    if (echo)
        atomic_inc(&skb->users);
    netlink_broadcast(rtnl, skb, port_id, groups, GFP_KERNEL);
    if (echo)
        err = netlink_unicast(rtnl, skb, port_id, MSG_NOWAIT);
    return err;
}

// ---------------------------------------------------------------------------
// Link messages.

int rtnetlink_fill_ifinfo(sk_buff* skb, netdevice* dev, int type, u32 port_id, u32 seq, u32 change)
{
    unsigned char* b = skb->tail;
    netlink_header* nlh = netlink_put(skb, port_id, seq, u16(type), sizeof(link_msg));
    if (!nlh)
        return -1;
    nlh->flags = port_id ? NETLINK_F_MULTI : 0;
    auto* r = static_cast<link_msg*>(netlink_data(nlh));
    r->family = 0;
    r->pad = 0;
    r->type = dev->hw_type;
    r->index = dev->ifindex;
    r->flags = dev->flags;
    r->change = change;

    bool ok = rta_put(skb, LINK_ATTR_NAME, int(strlen(dev->name)) + 1, dev->name);
    if (ok && dev->addr_len)
        ok = rta_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->hw_addr) &&
             rta_put(skb, LINK_ATTR_BROADCAST, dev->addr_len, dev->broadcast);
    if (ok) {
        u32 mtu = dev->mtu;
        ok = rta_put(skb, LINK_ATTR_MTU, sizeof(mtu), &mtu);
    }
    if (ok && dev->iflink != dev->ifindex) {
        int link = dev->iflink;
        ok = rta_put(skb, LINK_ATTR_LINK, sizeof(link), &link);
    }
    if (ok && dev->qdisc)
        ok = rta_put(skb, LINK_ATTR_QDISC, int(strlen(dev->qdisc->ops->id)) + 1, dev->qdisc->ops->id);
    if (ok && dev->get_stats) {
        if (netdevice_stats* stats = dev->get_stats(dev)) {
            ok = skb_tailroom(skb) >= 96;
            if (ok)
                __rta_fill(skb, LINK_ATTR_STATS, sizeof(*stats), stats);
        }
    }
    if (!ok) {
        skb_trim(skb, unsigned(b - skb->data));
        return -1;
    }
    nlh->length = u32(skb->tail - b);
    return int(skb->len);
}

int rtnetlink_dump_ifinfo(sk_buff* skb, nl_dump_state* state)
{
    long s_idx = state->args[0];
    long idx = 0;
    for (netdevice* dev = dev_base; dev; dev = dev->next, idx++) {
        if (idx < s_idx)
            continue;
        if (rtnetlink_fill_ifinfo(skb, dev, RTMSG_NEW_LINK, nl_cb(state->skb)->src_port_id, state->nlh->seq, 0) <= 0)
            break;
    }
    state->args[0] = idx;
    return int(skb->len);
}

int rtnetlink_dump_all(sk_buff* skb, nl_dump_state* state)
{
    int s_idx = state->family ? state->family : 1;
    int type = state->nlh->type - RTMSG_BASE;
    int idx;
    for (idx = 1; idx < NPROTO; idx++) {
        if (idx < s_idx || idx == AF_PACKET)
            continue;
        rtnetlink_link* table = rtnetlink_links[idx];
        if (!table || !table[type].dumpit)
            continue;
        if (idx > s_idx)
            memset(state->args, 0, sizeof(state->args));
        if (table[type].dumpit(skb, state) && skb_tailroom(skb) < 256)
            break;
    }
    state->family = idx;
    return int(skb->len);
}

void rtmsg_ifinfo(int type, netdevice* dev)
{
    if (!rtnl)
        return;
    sk_buff* skb = alloc_skb(NETLINK_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return;
    if (rtnetlink_fill_ifinfo(skb, dev, type, 0, 0, ~0u) < 0) {
        kfree_skb(skb);
        return;
    }
    nl_cb(skb)->dst_groups = RTNL_GROUP_LINK;
    netlink_broadcast(rtnl, skb, 0, RTNL_GROUP_LINK, GFP_KERNEL);
}

void rtnetlink_init()
{
    printk("Initializing RT netlink socket\n");
    rtnl = netlink_kernel_create(NETLINK_ROUTE, rtnetlink_rcv);
    if (!rtnl)
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    register_netdevice_notifier(&rtnetlink_dev_notifier);
    link_rtnetlink_table[RTMSG_GET_LINK - RTMSG_BASE].dumpit = rtnetlink_dump_ifinfo;
    link_rtnetlink_table[RTMSG_GET_ADDR - RTMSG_BASE].dumpit = rtnetlink_dump_all;
    link_rtnetlink_table[RTMSG_GET_ROUTE - RTMSG_BASE].dumpit = rtnetlink_dump_all;
    link_rtnetlink_table[RTMSG_NEW_NEIGH - RTMSG_BASE].doit = neigh_add;
    link_rtnetlink_table[RTMSG_DEL_NEIGH - RTMSG_BASE].doit = neigh_delete;
    link_rtnetlink_table[RTMSG_GET_NEIGH - RTMSG_BASE].dumpit = neigh_dump_info;
    rtnetlink_links[0] = link_rtnetlink_table;
    rtnetlink_links[AF_PACKET] = link_rtnetlink_table;
}
