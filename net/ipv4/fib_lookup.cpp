// The lookup over the policy rules and the tables, the tables themselves,
// the whole-table flush and the route messages of the forwarding tables.
// The three built-in rules send every lookup to the local, main and
// default tables in that order.
//
// Locking: lookups read rules and tables without a lock; tables are made
// under the configuration lock and never freed.
#include <vemox/config.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netlink.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

extern "C" {
fib_table* fib_tables[RT_TABLE_MAX + 1];
}

fib_rule default_rule = {nullptr, 32767, RT_TABLE_DEFAULT, RTN_UNICAST, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
fib_rule main_rule = {&default_rule, 32766, RT_TABLE_MAIN, RTN_UNICAST, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
fib_rule local_rule = {&main_rule, 0, RT_TABLE_LOCAL, RTN_UNICAST, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};

namespace {

bool rule_matches(const fib_rule* r, const route_key* key)
{
    return !((key->src ^ r->r_src) & r->r_srcmask) && !((key->dst ^ r->r_dst) & r->r_dstmask) &&
           (!r->r_tos || r->r_tos == key->tos) && (!r->r_fwmark || r->r_fwmark == key->fwmark) &&
           (!r->r_ifindex || r->r_ifindex == key->iif);
}

}  // namespace

extern "C" {
fib_rule* fib_rules = &local_rule;
}

fib_table* __fib_new_table(int id)
{
    fib_table* tb = fib_hash_init(id);
    if (!tb)
        return nullptr;
    fib_tables[id] = tb;
    return tb;
}

int fib_lookup(const route_key* key, fib_result* res)
{
    if constexpr (config::install_build) {
        // Two tables, no rules: local, then main.
        constexpr int ids[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN};
        for (int id : ids) {
            fib_table* tb = fib_tables[id];
            if (!tb)
                continue;
            res->r = nullptr;
            int err = tb->tb_lookup(tb, key, res);
            if (err <= 0)
                return err;
        }
        return -ENETUNREACH;
    }
    for (fib_rule* r = fib_rules; r; r = r->r_next) {
        if (!rule_matches(r, key))
            continue;
        switch (r->r_action) {
        case RTN_UNICAST:
        case RTN_NAT:
            break;
        case RTN_UNREACHABLE:
            return -ENETUNREACH;
        case RTN_PROHIBIT:
            return -EACCES;
        default:
            return -EINVAL;
        }
        fib_table* tb = fib_get_table(r->r_table);
        if (!tb)
            continue;
        int err = tb->tb_lookup(tb, key, res);
        if (err == 0) {
            res->r = r;
            return 0;
        }
        if (err < 0 && err != -EAGAIN)
            return err;
    }
    return -ENETUNREACH;
}

void fib_select_default(const route_key* key, fib_result* res)
{
    if constexpr (config::install_build) {
        if (FIB_RES_NH(*res).nh_gw && FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK) {
            fib_table* tb = fib_tables[RT_TABLE_MAIN];
            if (tb)
                tb->tb_select_default(tb, key, res);
        }
        return;
    }
    if (res->r && res->r->r_action == RTN_UNICAST && FIB_RES_NH(*res).nh_gw &&
        FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK) {
        fib_table* tb = fib_get_table(res->r->r_table);
        if (tb)
            tb->tb_select_default(tb, key, res);
    }
}

u32 fib_rules_tclass(const fib_result* res) { return res->r ? res->r->r_tclassid : 0; }

void fib_flush()
{
    int flushed = 0;
    for (int id = RT_TABLE_MAX; id > 0; id--) {
        fib_table* tb = fib_tables[id];
        if (tb)
            flushed += tb->tb_flush(tb);
    }
    if (flushed)
        rt_cache_flush(-1);
}

// ---------------------------------------------------------------------------
// Route messages.

int fib_dump_info(sk_buff* skb, u32 port_id, u32 seq, int event, u8 tb_id, u8 type, u8 scope, const u32* dst,
                  int dst_len, u8 tos, const fib_info* fi)
{
    unsigned char* start = skb->tail;
    u32 len_before = skb->len;
    netlink_header* nlh = netlink_put(skb, port_id, seq, u16(event), sizeof(route_msg));
    if (!nlh)
        return -1;
    nlh->flags = 0;
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    rtm->family = 2;
    rtm->dst_len = u8(dst_len);
    rtm->src_len = 0;
    rtm->tos = tos;
    rtm->table = tb_id;
    rtm->type = type;
    rtm->flags = fi->fib_flags;
    rtm->scope = scope;
    rtm->protocol = u8(fi->fib_protocol);

    bool ok = true;
    if (dst_len)
        ok = ok && rta_put(skb, RTA_DST, 4, dst);
    if (fi->fib_priority)
        ok = ok && rta_put(skb, RTA_PRIORITY, 4, &fi->fib_priority);
    if (fi->nh[0].nh_tclassid)
        ok = ok && rta_put(skb, RTA_FLOW, 4, &fi->nh[0].nh_tclassid);
    if (ok && (fi->fib_metrics[RTAX_MTU - 1] || fi->fib_metrics[RTAX_WINDOW - 1] || fi->fib_metrics[RTAX_RTT - 1])) {
        unsigned char* mx = skb->tail;
        ok = rta_put(skb, RTA_METRICS, 0, nullptr);
        for (int i = 0; ok && i < RTAX_MAX; i++)
            if (fi->fib_metrics[i])
                ok = rta_put(skb, i + 1, 4, &fi->fib_metrics[i]);
        if (ok)
            reinterpret_cast<rtattr*>(mx)->rta_len = u16(skb->tail - mx);
    }
    if (fi->fib_prefsrc)
        ok = ok && rta_put(skb, RTA_PREFSRC, 4, &fi->fib_prefsrc);
    if (fi->fib_nhs == 1) {
        if (fi->nh[0].nh_gw)
            ok = ok && rta_put(skb, RTA_GATEWAY, 4, &fi->nh[0].nh_gw);
        if (fi->nh[0].nh_oif)
            ok = ok && rta_put(skb, RTA_OIF, 4, &fi->nh[0].nh_oif);
    } else if (ok) {
        unsigned char* mp = skb->tail;
        ok = rta_put(skb, RTA_MULTIPATH, 0, nullptr);
        for (int i = 0; ok && i < fi->fib_nhs; i++) {
            const fib_nh& nh = fi->nh[i];
            if (skb_tailroom(skb) < int(sizeof(route_nexthop))) {
                ok = false;
                break;
            }
            auto* rnh = reinterpret_cast<route_nexthop*>(skb_put(skb, sizeof(route_nexthop)));
            rnh->flags = u8(nh.nh_flags);
            rnh->hops = u8(nh.nh_weight - 1);
            rnh->ifindex = nh.nh_oif;
            if (nh.nh_gw)
                ok = rta_put(skb, RTA_GATEWAY, 4, &nh.nh_gw);
            rnh->len = u16(skb->tail - reinterpret_cast<unsigned char*>(rnh));
        }
        if (ok)
            reinterpret_cast<rtattr*>(mp)->rta_len = u16(skb->tail - mp);
    }
    if (!ok) {
        skb_trim(skb, len_before);
        return -1;
    }
    nlh->length = u32(skb->tail - start);
    return int(skb->len);
}

void rtmsg_fib(int event, u32 key, int z, u8 tb_id, u8 type, u8 scope, u8 tos, const fib_info* fi,
               const netlink_header* n, u32 req_port)
{
    if constexpr (config::install_build)
        return;
    sk_buff* skb = alloc_skb(284, GFP_KERNEL);
    if (!skb)
        return;
    if (fib_dump_info(skb, req_port, n ? n->seq : 0, event, tb_id, type, scope, &key, z, tos, fi) < 0) {
        kfree_skb(skb);
        return;
    }
    rtnetlink_send(skb, req_port, RTNL_GROUP_IPV4_ROUTE, n && (n->flags & NETLINK_F_ECHO));
}
