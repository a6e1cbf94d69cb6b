// What the routing cache tells users: entries as route messages (one on a
// get-route request, all of them in a dump), the /proc/net/rt_cache text,
// and the per-realm traffic counters of /proc/net/rt_acct.
//
// Locking: chains are walked with bottom halves off; a dump takes a
// reference on each entry while it is encoded.
#include <vemox/config.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/proc_fs.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/route.h>
#include "addr_class.h"

namespace {

// The cache information attribute.
struct route_cacheinfo {
    u32 clntref;
    u32 lastuse;
    s32 expires;
    u32 error;
    u32 used;
};
static_assert(sizeof(route_cacheinfo) == 20);

constexpr u32 RTM_F_CLONED = 0x200;

// Bytes a get-route reply keeps in front for a dummy link and IP header.
constexpr int GETROUTE_HEADROOM = 68;

bool put_u32(sk_buff* skb, int type, u32 v) { return rta_put(skb, type, 4, &v); }

// The metrics nest; an empty one is taken out again.
bool put_metrics(sk_buff* skb, const dst& d)
{
    unsigned char* mx = skb->tail;
    if (!rta_put(skb, RTA_METRICS, 0, nullptr))
        return false;
    const u32 metrics[RTAX_MAX] = {d.metrics_lock, d.path_mtu, d.window, d.rtt};
    for (int i = 0; i < RTAX_MAX; i++)
        if (metrics[i] && !put_u32(skb, i + 1, metrics[i]))
            return false;
    if (skb->tail - mx == int(sizeof(rtattr)))
        skb_trim(skb, skb->len - sizeof(rtattr));
    else
        reinterpret_cast<rtattr*>(mx)->rta_len = u16(skb->tail - mx);
    return true;
}

}  // namespace

int rt_fill_info(sk_buff* skb, u32 pid, u32 seq, int event, int nowait)
{
    if constexpr (config::install_build)
        return -1;
    rt_cache_entry* rt = skb_route(skb);
    u32 len_before = skb->len;
    unsigned char* start = skb->tail;
    netlink_header* nlh = netlink_put(skb, pid, seq, u16(event), sizeof(route_msg));
    if (!nlh)
        return -1;
    nlh->flags = (nowait && pid) ? NETLINK_F_MULTI : 0;
    auto* r = static_cast<route_msg*>(netlink_data(nlh));
    r->family = 2;
    r->dst_len = 32;
    r->src_len = rt->key.src ? 32 : 0;
    r->tos = rt->key.tos;
    r->table = RT_TABLE_MAIN;
    r->protocol = 0;
    r->scope = RT_SCOPE_UNIVERSE;
    r->type = u8(rt->rt_type);
    r->flags = (rt->rt_flags & 0xFFFF0000) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->flags |= RTM_F_NOTIFY;

    bool ok = put_u32(skb, RTA_DST, rt->rt_dst);
    if (ok && rt->key.src)
        ok = put_u32(skb, RTA_SRC, rt->rt_src);
    if (ok && rt->u.dev)
        ok = put_u32(skb, RTA_OIF, u32(rt->u.dev->ifindex));
    if (ok && rt->u.class_tag)
        ok = put_u32(skb, RTA_FLOW, rt->u.class_tag);
    if (ok && rt->key.iif)
        ok = put_u32(skb, RTA_PREFSRC, rt->rt_spec_dst);
    else if (ok && rt->rt_src != rt->key.src)
        ok = put_u32(skb, RTA_PREFSRC, rt->rt_src);
    if (ok && rt->rt_dst != rt->rt_gateway)
        ok = put_u32(skb, RTA_GATEWAY, rt->rt_gateway);
    ok = ok && put_metrics(skb, rt->u);

    route_cacheinfo ci{};
    u32 now = jiffies;
    ci.clntref = u32(atomic_read(&rt->u.use));
    ci.lastuse = now - rt->u.last_use;
    ci.expires = rt->u.expires ? s32(rt->u.expires - now) : 0;
    ci.error = u32(rt->u.error);
    ci.used = u32(atomic_read(&rt->u.refcnt));
    unsigned char* cip = skb->tail;
    ok = ok && rta_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);

    if (ok && rt->key.iif) {
        u32 dst_addr = rt->rt_dst;
        if (addr_class::is_multicast(dst_addr) && !addr_class::is_local_mcast(dst_addr) &&
            ipv4_devconf.mc_forwarding) {
            int err = ipmr_get_route(skb, r, nowait);
            if (err <= 0) {
                if (!nowait) {
                    if (err == 0)
                        return 0;
                    ok = false;
                } else if (err == -EMSGSIZE) {
                    ok = false;
                } else {
                    // The error goes into the cache information already written.
                    u32 e = u32(err);
                    memcpy(cip + sizeof(rtattr) + __builtin_offsetof(route_cacheinfo, error), &e, 4);
                }
            }
        } else {
            ok = put_u32(skb, RTA_IIF, u32(rt->key.iif));
        }
    }
    if (!ok) {
        skb_trim(skb, len_before);
        return -1;
    }
    nlh = reinterpret_cast<netlink_header*>(start);
    nlh->length = u32(skb->tail - start);
    return int(skb->len);
}

int inet_rtm_getroute(sk_buff* in_skb, netlink_header* nlh, rtattr** rta)
{
    if constexpr (config::install_build)
        return -EOPNOTSUPP;
    auto* rtm = static_cast<route_msg*>(netlink_data(nlh));
    sk_buff* skb = alloc_skb(NETLINK_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // Room for a dummy link and IP header, as input routing expects.
    skb_reserve(skb, GETROUTE_HEADROOM);
    skb->link_hdr = skb->data;
    skb->network_hdr = skb->data;

    auto attr_u32 = [&](int type) -> u32 {
        u32 v = 0;
        if (rtattr* a = rta[type - 1])
            memcpy(&v, a + 1, 4);
        return v;
    };
    u32 dst_addr = attr_u32(RTA_DST);
    u32 src_addr = attr_u32(RTA_SRC);
    int iif = int(attr_u32(RTA_IIF));
    int oif = int(attr_u32(RTA_OIF));

    int err;
    if (iif) {
        netdevice* dev = dev_get_by_index(iif);
        if (!dev) {
            kfree_skb(skb);
            return -ENODEV;
        }
        skb->protocol = htons(ETH_P_IP);
        skb->dev = dev;
        start_bh_atomic();
        err = ip_route_input(skb, dst_addr, src_addr, rtm->tos, dev);
        end_bh_atomic();
        if (err == 0 && skb_route(skb)->u.error)
            err = -skb_route(skb)->u.error;
    } else {
        rt_cache_entry* rt = nullptr;
        err = ip_route_output(&rt, dst_addr, src_addr, rtm->tos, oif);
        if (err == 0)
            skb->dst = &rt->u;
    }
    if (err) {
        kfree_skb(skb);
        return err;
    }
    if (rtm->flags & RTM_F_NOTIFY)
        skb_route(skb)->rt_flags |= RTCF_NOTIFY;

    u32 pid = nl_cb(in_skb)->src_port_id;
    nl_cb(skb)->dst_port_id = pid;
    err = rt_fill_info(skb, pid, nlh->seq, RTMSG_NEW_ROUTE, 0);
    if (err == 0)
        return 0;
    if (err < 0) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    err = netlink_unicast(rtnl, skb, pid, 1);
    return err < 0 ? err : 0;
}

int ip_rt_dump(sk_buff* skb, nl_dump_state* cb)
{
    if constexpr (config::install_build)
        return 0;
    int s_h = int(cb->args[0]);
    int s_idx = int(cb->args[1]);
    int h;
    for (h = 0; h < RT_HASH_SIZE; h++) {
        if (h < s_h)
            continue;
        if (h > s_h)
            s_idx = 0;
        start_bh_atomic();
        int idx = 0;
        for (rt_cache_entry* rt = rt_hash_table[h]; rt; rt = reinterpret_cast<rt_cache_entry*>(rt->u.next), idx++) {
            if (idx < s_idx)
                continue;
            dst* old = skb->dst;
            skb->dst = &rt->u;
            dst_hold(&rt->u);
            int n = rt_fill_info(skb, nl_cb(cb->skb)->src_port_id, cb->nlh->seq, RTMSG_NEW_ROUTE, 1);
            skb->dst = old;
            dst_release(&rt->u);
            if (n <= 0) {
                end_bh_atomic();
                cb->args[0] = h;
                cb->args[1] = idx;
                return int(skb->len);
            }
        }
        end_bh_atomic();
    }
    cb->args[0] = h;
    cb->args[1] = 0;
    return int(skb->len);
}

// ---------------------------------------------------------------------------
// /proc/net files.

extern "C" {
ip_rt_acct_entry* ip_rt_acct;
}

int rt_cache_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    proc_window w(buffer, offset, length);
    char line[160];
    char temp[128];
    sprintf(line, "%-127s\n",
            "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod"
            "\tSpecDst");
    bool more = w.add(line, 128);
    start_bh_atomic();
    for (int h = 0; more && h < RT_HASH_SIZE; h++) {
        for (rt_cache_entry* r = rt_hash_table[h]; more && r; r = reinterpret_cast<rt_cache_entry*>(r->u.next)) {
            hw_header_cache* hh = r->u.hh;
            snprintf(temp, sizeof(temp), "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
                     r->u.dev ? r->u.dev->name : "*", (unsigned long)r->rt_dst, (unsigned long)r->rt_gateway,
                     r->rt_flags, atomic_read(&r->u.use), unsigned(atomic_read(&r->u.refcnt)), 0,
                     (unsigned long)r->rt_src, int(r->u.path_mtu), r->u.window, r->u.rtt, r->key.tos,
                     hh ? atomic_read(&hh->hh_refcnt) : -1,
                     hh ? int(hh->hh_output == dev_queue_xmit) : 0, r->rt_spec_dst);
            sprintf(line, "%-127s\n", temp);
            more = w.add(line, 128);
        }
    }
    end_bh_atomic();
    int eof = 0;
    return w.finish(start, &eof);
}

int ip_rt_acct_read(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    constexpr off_t size = IP_RT_ACCT_REALMS * sizeof(ip_rt_acct_entry);
    *start = buffer;
    if (offset + length > size) {
        *eof = 1;
        length = offset < size ? int(size - offset) : 0;
    }
    if (length <= 0 || !ip_rt_acct)
        return 0;
    start_bh_atomic();
    memcpy(buffer, reinterpret_cast<const char*>(ip_rt_acct) + offset, size_t(length));
    end_bh_atomic();
    return length;
}

void rt_report_init()
{
    if (proc_entry* ent = create_proc_entry("net/rt_cache", 0, nullptr))
        ent->get_info = rt_cache_get_info;
    if constexpr (!config::install_build) {
        ip_rt_acct = static_cast<ip_rt_acct_entry*>(kmalloc(IP_RT_ACCT_REALMS * sizeof(ip_rt_acct_entry), GFP_KERNEL));
        if (ip_rt_acct)
            memset(ip_rt_acct, 0, IP_RT_ACCT_REALMS * sizeof(ip_rt_acct_entry));
        if (proc_entry* ent = create_proc_entry("net/rt_acct", 0, nullptr))
            ent->read_proc = ip_rt_acct_read;
    }
}
