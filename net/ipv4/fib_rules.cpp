// Policy rules as users edit them: adding, deleting and dumping rules over
// routing netlink, binding rules to input devices by name as devices come
// and go, and the source and destination maps of translation rules that
// the routing cache and forwarding apply. The walk itself is fib_lookup's.
//
// Locking: changes run under the configuration lock; lookups walk the list
// from bottom halves without a lock, so a rule is linked only once whole,
// and a removed rule is freed only after synchronize_bh.
#include <vemox/config.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/netlink.h>
#include <uapi/route.h>

namespace {

constexpr u8 BAD_TOS_BITS = 0xE1;
constexpr u32 DEFAULT_USER_PREF = 32765;

// A 4-byte attribute: absent (false, *out untouched), valid (true) or too
// short (*bad set).
bool attr_u32(rtattr** attrs, int type, u32* out, bool* bad)
{
    rtattr* a = attrs[type - 1];
    if (!a)
        return false;
    if (rta_payload(a) < 4) {
        *bad = true;
        return false;
    }
    memcpy(out, rta_data(a), 4);
    return true;
}

// The lowest table id without a table, given a fresh table; null when all
// 255 are taken.
fib_table* fib_empty_table()
{
    for (int id = 1; id <= RT_TABLE_MAX; id++)
        if (!fib_tables[id])
            return __fib_new_table(id);
    return nullptr;
}

bool is_builtin(const fib_rule* r) { return r == &local_rule || r == &main_rule || r == &default_rule; }

}  // namespace

int inet_rtm_newrule(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    if (rtm->src_len > 32 || rtm->dst_len > 32 || (rtm->tos & BAD_TOS_BITS))
        return -EINVAL;
    rtattr* ifname = attrs[RULE_ATTR_IFNAME - 1];
    if (ifname && rta_payload(ifname) > IFNAMSIZ)
        return -EINVAL;
    bool bad = false;
    u32 src = 0, dst = 0, srcmap = 0, fwmark = 0, tclass = 0, pref = 0;
    attr_u32(attrs, RULE_ATTR_SRC, &src, &bad);
    attr_u32(attrs, RULE_ATTR_DST, &dst, &bad);
    attr_u32(attrs, RULE_ATTR_SRCMAP, &srcmap, &bad);
    attr_u32(attrs, RULE_ATTR_FWMARK, &fwmark, &bad);
    attr_u32(attrs, RULE_ATTR_CLASS, &tclass, &bad);
    bool pref_given = attr_u32(attrs, RULE_ATTR_PREF, &pref, &bad);
    if (bad)
        return -EINVAL;

    fib_table* table = nullptr;
    if (rtm->table == RT_TABLE_UNSPEC && (rtm->type == RTN_UNICAST || rtm->type == RTN_NAT)) {
        table = fib_empty_table();
        if (!table)
            return -ENOBUFS;
    }

    auto* r = static_cast<fib_rule*>(kmalloc(sizeof(fib_rule), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    memset(r, 0, sizeof(*r));
    r->r_src = src;
    r->r_dst = dst;
    r->r_srcmap = srcmap;
    r->r_src_len = rtm->src_len;
    r->r_srcmask = inet_make_mask(rtm->src_len);
    r->r_dst_len = rtm->dst_len;
    r->r_dstmask = inet_make_mask(rtm->dst_len);
    r->r_tos = rtm->tos;
    r->r_fwmark = fwmark;
    r->r_action = rtm->type;
    r->r_flags = u8(rtm->flags);
    r->r_preference = pref;
    r->r_table = table ? table->tb_id : rtm->table;
    r->r_tclassid = tclass;
    if (ifname) {
        rta_name(ifname, r->r_ifname);
        r->r_ifindex = -1;
        if (netdevice* dev = dev_get(r->r_ifname))
            r->r_ifindex = dev->ifindex;
    }

    // Without a preference the rule goes just before the second rule (the
    // main rule, with the built-in set): one below its preference.
    fib_rule** rp = &fib_rules;
    if (!pref_given && fib_rules && fib_rules->r_next) {
        rp = &fib_rules->r_next;
        if (fib_rules->r_next->r_preference)
            r->r_preference = fib_rules->r_next->r_preference - 1;
    }
    for (; *rp; rp = &(*rp)->r_next)
        if ((*rp)->r_preference > r->r_preference)
            break;
    r->r_next = *rp;
    __asm__ __volatile__("" ::: "memory");
    *rp = r;
    return 0;
}

int inet_rtm_delrule(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    bool bad = false;
    u32 src = 0, dst = 0, fwmark = 0, pref = 0;
    bool has_src = attr_u32(attrs, RULE_ATTR_SRC, &src, &bad);
    bool has_dst = attr_u32(attrs, RULE_ATTR_DST, &dst, &bad);
    bool has_fwmark = attr_u32(attrs, RULE_ATTR_FWMARK, &fwmark, &bad);
    bool has_pref = attr_u32(attrs, RULE_ATTR_PREF, &pref, &bad);
    if (bad)
        return -EINVAL;
    rtattr* ifname_attr = attrs[RULE_ATTR_IFNAME - 1];
    char ifname[IFNAMSIZ];
    if (ifname_attr)
        rta_name(ifname_attr, ifname);

    for (fib_rule** rp = &fib_rules; fib_rule* r = *rp; rp = &r->r_next) {
        if ((has_src && src != r->r_src) || (has_dst && dst != r->r_dst) || rtm->src_len != r->r_src_len ||
            rtm->dst_len != r->r_dst_len || rtm->tos != r->r_tos || (has_fwmark && fwmark != r->r_fwmark) ||
            (rtm->type && rtm->type != r->r_action) || (has_pref && pref != r->r_preference) ||
            (ifname_attr && strcmp(ifname, r->r_ifname)) || (rtm->table && rtm->table != r->r_table))
            continue;
        if (r == &local_rule)
            return -EPERM;
        *rp = r->r_next;
        synchronize_bh();
        if (!is_builtin(r))
            kfree(r);
        return 0;
    }
    return -ESRCH;
}

namespace {

// One rule as a type-32 message; false (nothing left behind) when it does
// not fit.
bool fib_fill_rule(sk_buff* skb, const fib_rule* r, u32 port_id, u32 seq)
{
    u32 len_before = skb->len;
    unsigned char* start = skb->tail;
    netlink_header* nlh = netlink_put(skb, port_id, seq, RTMSG_NEW_RULE, sizeof(route_msg));
    if (!nlh)
        return false;
    nlh->flags = 0;
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    rtm->family = 2;
    rtm->dst_len = r->r_dst_len;
    rtm->src_len = r->r_src_len;
    rtm->tos = r->r_tos;
    rtm->table = r->r_table;
    rtm->protocol = 0;
    rtm->scope = 0;
    rtm->type = r->r_action;
    rtm->flags = r->r_flags;
    bool ok = true;
    if (r->r_fwmark)
        ok = ok && rta_put(skb, RULE_ATTR_FWMARK, 4, &r->r_fwmark);
    if (r->r_dst_len)
        ok = ok && rta_put(skb, RULE_ATTR_DST, 4, &r->r_dst);
    if (r->r_src_len)
        ok = ok && rta_put(skb, RULE_ATTR_SRC, 4, &r->r_src);
    if (r->r_ifname[0])
        ok = ok && rta_put(skb, RULE_ATTR_IFNAME, IFNAMSIZ, r->r_ifname);
    if (r->r_preference)
        ok = ok && rta_put(skb, RULE_ATTR_PREF, 4, &r->r_preference);
    if (r->r_srcmap)
        ok = ok && rta_put(skb, RULE_ATTR_SRCMAP, 4, &r->r_srcmap);
    if (r->r_tclassid)
        ok = ok && rta_put(skb, RULE_ATTR_CLASS, 4, &r->r_tclassid);
    if (!ok) {
        skb_trim(skb, len_before);
        return false;
    }
    nlh->length = u32(skb->tail - start);
    return true;
}

}  // namespace

int inet_dump_rules(sk_buff* skb, nl_dump_state* cb)
{
    int start = int(cb->args[0]);
    const netlink_header* req = cb->nlh;
    int idx = 0;
    for (fib_rule* r = fib_rules; r; r = r->r_next, idx++) {
        if (idx < start)
            continue;
        if (!fib_fill_rule(skb, r, req ? req->port_id : 0, req ? req->seq : 0))
            break;
    }
    cb->args[0] = idx;
    return int(skb->len);
}

// ---------------------------------------------------------------------------
// Input devices by name.

namespace {

void fib_rules_detach(netdevice* dev)
{
    for (fib_rule* r = fib_rules; r; r = r->r_next)
        if (r->r_ifindex == dev->ifindex)
            r->r_ifindex = -1;
}

void fib_rules_attach(netdevice* dev)
{
    for (fib_rule* r = fib_rules; r; r = r->r_next)
        if (r->r_ifindex == -1 && !strcmp(dev->name, r->r_ifname))
            r->r_ifindex = dev->ifindex;
}

int fib_rules_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<netdevice*>(ptr);
    if (event == NETDEV_UNREGISTER)
        fib_rules_detach(dev);
    else if (event == NETDEV_REGISTER)
        fib_rules_attach(dev);
    return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {fib_rules_event, nullptr, 0};

}  // namespace

void fib_rules_init()
{
    if constexpr (!config::install_build)
        register_netdevice_notifier(&fib_rules_notifier);
}

// ---------------------------------------------------------------------------
// Translation maps.

u32 fib_rules_map_destination(u32 daddr, fib_result* res)
{
    u32 mask = inet_make_mask(res->prefixlen);
    return (daddr & ~mask) | res->fi->nh[0].nh_gw;
}

u32 fib_rules_policy(u32 saddr, fib_result* res, u32* flags)
{
    const fib_rule* r = res->r;
    if (!r || r->r_action != RTN_NAT)
        return saddr;
    // A zero map asks for the outgoing address; inet_addr_type would class
    // 0 as broadcast, so it is tested first.
    if (r->r_srcmap == 0) {
        *flags |= RTCF_MASQ;
        return 0;
    }
    switch (inet_addr_type(r->r_srcmap)) {
    case RTN_NAT:
        *flags |= RTCF_SNAT;
        return (saddr & ~r->r_srcmask) | r->r_srcmap;
    case RTN_LOCAL:
        *flags |= RTCF_MASQ;
        return r->r_srcmap;
    default:
        return saddr;
    }
}
