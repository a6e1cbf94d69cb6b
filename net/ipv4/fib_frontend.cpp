// The front end of the forwarding tables: address classes, the device of a
// local address, source validation for the routing cache, and the
// routing-netlink route requests and dump.
//
// Locking: the classifiers and source validation run in bottom halves
// without a lock; requests run under the configuration lock.
#include <vemox/arp.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/kernel.h>
#include <vemox/notifier.h>
#include <vemox/proc_fs.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/netlink.h>
#include <vemox/route.h>
#include <uapi/route.h>
#include <vemox/export.h>

namespace {

u8 first_octet(u32 addr) { return reinterpret_cast<const u8*>(&addr)[0]; }

route_key host_key(u32 dst)
{
    route_key key;
    memset(&key, 0, sizeof(key));
    key.dst = dst;
    return key;
}

}  // namespace

u32 fib_res_prefsrc(const fib_result& res)
{
    if (res.fi->fib_prefsrc)
        return res.fi->fib_prefsrc;
    const fib_nh& nh = FIB_RES_NH(res);
    return inet_select_addr(nh.nh_dev, nh.nh_gw, res.scope);
}

unsigned inet_addr_type(u32 addr)
{
    u8 o = first_octet(addr);
    if (o == 0 || o >= 240)
        return RTN_BROADCAST;
    if (o >= 224)
        return RTN_MULTICAST;
    fib_table* local = fib_tables[RT_TABLE_LOCAL];
    if (!local)
        return RTN_BROADCAST;
    route_key key = host_key(addr);
    fib_result res;
    if (local->tb_lookup(local, &key, &res) == 0)
        return res.type;
    return RTN_UNICAST;
}

netdevice* ip_dev_find(u32 addr)
{
    fib_table* local = fib_tables[RT_TABLE_LOCAL];
    if (!local)
        return nullptr;
    route_key key = host_key(addr);
    fib_result res;
    if (local->tb_lookup(local, &key, &res) == 0 && res.type == RTN_LOCAL)
        return FIB_RES_NH(res).nh_dev;
    return nullptr;
}

int fib_validate_source(u32 src, u32 dst, u8 tos, int oif, netdevice* dev, u32* spec_dst, u32* itag)
{
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    route_key key;
    memset(&key, 0, sizeof(key));
    key.dst = src;
    key.src = dst;
    key.tos = tos;
    key.iif = oif;
    key.scope = RT_SCOPE_UNIVERSE;
    fib_result res;

    if (fib_lookup(&key, &res) == 0) {
        if (res.type != RTN_UNICAST)
            return -EINVAL;
        *spec_dst = fib_res_prefsrc(res);
        if constexpr (!config::install_build) {
            u32 nh_tag = FIB_RES_NH(res).nh_tclassid;
            u32 rule_tag = fib_rules_tclass(&res);
            *itag = ((nh_tag ? nh_tag : rule_tag) << 16) | (rule_tag >> 16);
        } else {
            *itag = 0;
        }
        if (FIB_RES_NH(res).nh_dev == dev || res.fi->fib_nhs > 1)
            return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
        if (in_dev->ifa_list) {
            if (in_dev_rpfilter(in_dev))
                return -EINVAL;
            key.oif = dev->ifindex;
            int ret = 0;
            if (fib_lookup(&key, &res) == 0 && res.type == RTN_UNICAST) {
                *spec_dst = fib_res_prefsrc(res);
                ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
            }
            return ret;
        }
    }
    // No route back, or a device without addresses.
    if (in_dev_rpfilter(in_dev))
        return -EINVAL;
    *spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
    *itag = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// The routes that follow interface addresses.

namespace {

// Adds or deletes one kernel route of an address.
void fib_magic(int event, u8 type, u32 dst, int dst_len, inet_ifa* ifa)
{
    fib_table* tb = type == RTN_UNICAST ? fib_new_table(RT_TABLE_MAIN) : fib_new_table(RT_TABLE_LOCAL);
    if (!tb)
        return;
    netlink_header nlh;
    memset(&nlh, 0, sizeof(nlh));
    nlh.length = sizeof(netlink_header) + sizeof(route_msg);
    nlh.type = u16(event);
    nlh.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE | NETLINK_F_APPEND;
    route_msg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.family = 2;
    rtm.dst_len = u8(dst_len);
    rtm.table = tb->tb_id;
    rtm.protocol = 2;  // kernel
    rtm.scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    rtm.type = type;
    fib_attrs rta = {};
    int oif = ifa->ifa_dev->dev->ifindex;
    rta[RTA_DST - 1] = &dst;
    rta[RTA_PREFSRC - 1] = &ifa->ifa_local;
    rta[RTA_OIF - 1] = &oif;
    if (event == RTMSG_NEW_ROUTE)
        tb->tb_insert(tb, &rtm, rta, &nlh, 0);
    else
        tb->tb_delete(tb, &rtm, rta, &nlh, 0);
}

inet_ifa* primary_of(inet_ifa* ifa)
{
    if (!(ifa->ifa_flags & IFA_F_SECONDARY))
        return ifa;
    return inet_ifa_byprefix(ifa->ifa_dev, ifa->ifa_address & ifa->ifa_mask, ifa->ifa_mask);
}

}  // namespace

void fib_add_ifaddr(inet_ifa* ifa)
{
    inetdev* in_dev = ifa->ifa_dev;
    netdevice* dev = in_dev->dev;
    u32 mask = ifa->ifa_mask;
    u32 addr = ifa->ifa_local;
    u32 prefix = ifa->ifa_address & mask;
    inet_ifa* prim = primary_of(ifa);
    if (!prim) {
        printk("<7>fib_add_ifaddr: bug: prim == NULL\n");
        return;
    }
    fib_magic(RTMSG_NEW_ROUTE, RTN_LOCAL, addr, 32, prim);
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xFFFFFFFF)
        fib_magic(RTMSG_NEW_ROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix || ifa->ifa_prefixlen) &&
        (prefix != addr || ifa->ifa_prefixlen < 32) && reinterpret_cast<const u8*>(&prefix)[0] != 0) {
        fib_magic(RTMSG_NEW_ROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                  ifa->ifa_prefixlen, prim);
        if (ifa->ifa_prefixlen < 31) {
            fib_magic(RTMSG_NEW_ROUTE, RTN_BROADCAST, prefix, 32, prim);
            fib_magic(RTMSG_NEW_ROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
        }
    }
}

void fib_del_ifaddr(inet_ifa* ifa)
{
    inetdev* in_dev = ifa->ifa_dev;
    netdevice* dev = in_dev->dev;
    u32 mask = ifa->ifa_mask;
    u32 prefix = ifa->ifa_address & mask;
    inet_ifa* prim = ifa;
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        fib_magic(RTMSG_DEL_ROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                  ifa);
    } else if (!(prim = inet_ifa_byprefix(in_dev, prefix, mask))) {
        printk("<7>fib_del_ifaddr: bug: prim == NULL\n");
        return;
    }
    // Routes another remaining address still needs stay.
    constexpr int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    u32 brd0 = prefix, brd1 = prefix | ~mask;
    int ok = 0;
    for (inet_ifa* i = in_dev->ifa_list; i; i = i->ifa_next) {
        if (i == ifa)
            continue;
        if (i->ifa_local == ifa->ifa_local)
            ok |= LOCAL_OK;
        if (i->ifa_broadcast == ifa->ifa_broadcast)
            ok |= BRD_OK;
        if (i->ifa_broadcast == brd0)
            ok |= BRD0_OK;
        if (i->ifa_broadcast == brd1)
            ok |= BRD1_OK;
    }
    if (!(ok & BRD_OK))
        fib_magic(RTMSG_DEL_ROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
    if (!(ok & BRD1_OK))
        fib_magic(RTMSG_DEL_ROUTE, RTN_BROADCAST, brd1, 32, prim);
    if (!(ok & BRD0_OK))
        fib_magic(RTMSG_DEL_ROUTE, RTN_BROADCAST, brd0, 32, prim);
    if (!(ok & LOCAL_OK)) {
        fib_magic(RTMSG_DEL_ROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
        // Still some local address elsewhere? Otherwise routes preferring
        // it as source die.
        if (inet_addr_type(ifa->ifa_local) != RTN_LOCAL && fib_sync_down(ifa->ifa_local, nullptr, 0))
            fib_flush();
    }
}

namespace {

void fib_disable_ip(netdevice* dev, int force)
{
    if (fib_sync_down(0, dev, force))
        fib_flush();
    rt_cache_flush(0);
    arp_ifdown(dev);
}

int fib_inetaddr_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* ifa = static_cast<inet_ifa*>(ptr);
    switch (event) {
    case NETDEV_INETADDR_UP:
        fib_add_ifaddr(ifa);
        rt_cache_flush(-1);
        break;
    case NETDEV_INETADDR_DOWN:
        if (ifa->ifa_dev && ifa->ifa_dev->ifa_list == nullptr) {
            fib_disable_ip(ifa->ifa_dev->dev, 1);
        } else {
            fib_del_ifaddr(ifa);
            rt_cache_flush(-1);
        }
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<netdevice*>(ptr);
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
        if constexpr (!config::install_build)
            fib_sync_up(dev);
        rt_cache_flush(-1);
        break;
    case NETDEV_DOWN:
        fib_disable_ip(dev, 0);
        break;
    case NETDEV_UNREGISTER:
        fib_disable_ip(dev, 1);
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGE:
        rt_cache_flush(0);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// Every present attribute carries at least 4 bytes; all but the metrics
// and multipath ones are handed on as their values.
int inet_check_attr(rtattr** attrs, fib_attrs& rta)
{
    for (int i = 0; i < RTA_MAX; i++) {
        rtattr* a = attrs[i];
        rta[i] = nullptr;
        if (!a)
            continue;
        if (rta_payload(a) < 4)
            return -EINVAL;
        rta[i] = (i + 1 == RTA_METRICS || i + 1 == RTA_MULTIPATH) ? static_cast<const void*>(a) : rta_data(a);
    }
    return 0;
}

}  // namespace

int inet_rtm_delroute(sk_buff* skb, netlink_header* nlh, rtattr** attrs)
{
    auto* r = static_cast<route_msg*>(netlink_data(nlh));
    fib_attrs rta;
    if (inet_check_attr(attrs, rta))
        return -EINVAL;
    fib_table* tb = fib_get_table(r->table);
    if (!tb)
        return -ESRCH;
    return tb->tb_delete(tb, r, rta, nlh, nl_cb(skb)->src_port_id);
}

int inet_rtm_newroute(sk_buff* skb, netlink_header* nlh, rtattr** attrs)
{
    auto* r = static_cast<route_msg*>(netlink_data(nlh));
    fib_attrs rta;
    if (inet_check_attr(attrs, rta))
        return -EINVAL;
    fib_table* tb = fib_new_table(r->table);
    if (!tb)
        return -ENOBUFS;
    return tb->tb_insert(tb, r, rta, nlh, nl_cb(skb)->src_port_id);
}

int inet_dump_fib(sk_buff* skb, nl_dump_state* cb)
{
    // A full route message asking for cloned entries dumps the cache.
    if constexpr (!config::install_build) {
        netlink_header* req = cb->nlh;
        if (req && req->length >= netlink_space(sizeof(route_msg)) &&
            (static_cast<route_msg*>(netlink_data(req))->flags & 0x200))
            return ip_rt_dump(skb, cb);
    }
    int first = int(cb->args[0]) ? int(cb->args[0]) : 1;
    int t;
    for (t = first; t <= RT_TABLE_MAX; t++) {
        if (t > first)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        fib_table* tb = fib_tables[t];
        if (!tb)
            continue;
        if (tb->tb_dump(tb, skb, cb) < 0)
            break;
    }
    cb->args[0] = t;
    return int(skb->len);
}

// ---------------------------------------------------------------------------
// The route ioctls.

namespace {

struct rt_ioctl_request {
    netlink_header nlh;
    route_msg rtm;
    fib_attrs rta;
    u32 dst, gw, prefsrc, priority;
    int oif;
    rtattr* metrics;  // allocated here, freed by the caller
};

u16 sa_family(const u8* sa)
{
    u16 f;
    memcpy(&f, sa, 2);
    return f;
}
u32 sa_addr(const u8* sa)
{
    u32 a;
    memcpy(&a, sa + 4, 4);
    return a;
}

void put_metric(rtattr* mx, u16 type, u32 value)
{
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(mx) + mx->rta_len);
    a->rta_type = type;
    a->rta_len = u16(rta_length(4));
    memcpy(rta_data(a), &value, 4);
    mx->rta_len = u16(mx->rta_len + rta_space(4));
}

int fib_convert_rtentry(unsigned cmd, rt_ioctl_request* q, const route_ioctl_entry* r)
{
    memset(q, 0, sizeof(*q));
    if (sa_family(r->dst) != 2)
        return -EAFNOSUPPORT;
    int plen = 32;
    u32 dst = sa_addr(r->dst);
    if (!(r->flags & RTF_HOST)) {
        u32 mask = sa_addr(r->genmask);
        if (sa_family(r->genmask) != 2 && !(sa_family(r->genmask) == 0 && mask == 0))
            return -EAFNOSUPPORT;
        if (dst & ~mask)
            return -EINVAL;
        plen = inet_mask_len(mask);
        if (plen < 0)
            return -EINVAL;
    }
    q->nlh.length = sizeof(netlink_header) + sizeof(route_msg);
    q->rtm.family = 2;
    q->rtm.dst_len = u8(plen);
    if (cmd == IOC_DEL_ROUTE) {
        q->nlh.type = RTMSG_DEL_ROUTE;
    } else {
        q->nlh.type = RTMSG_NEW_ROUTE;
        q->nlh.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
        q->rtm.protocol = 3;  // boot
    }
    q->dst = dst;
    q->rta[RTA_DST - 1] = &q->dst;
    if (r->metric) {
        q->priority = u32(r->metric - 1);
        q->rta[RTA_PRIORITY - 1] = &q->priority;
    }
    if (r->flags & RTF_REJECT) {
        q->rtm.type = RTN_UNREACHABLE;
        q->rtm.scope = RT_SCOPE_HOST;
        return 0;
    }
    q->rtm.type = RTN_UNICAST;
    q->rtm.scope = RT_SCOPE_NOWHERE;

    if (r->dev) {
        char name[IFNAMSIZ];
        memset(name, 0, sizeof(name));
        if (strncpy_from_user(name, reinterpret_cast<const char*>(uintptr_t(r->dev)), IFNAMSIZ - 1) < 0)
            return -EFAULT;
        name[IFNAMSIZ - 1] = 0;
        char* colon = strchr(name, ':');
        if (colon)
            *colon = 0;
        netdevice* dev = dev_get(name);
        if (!dev)
            return -ENODEV;
        q->oif = dev->ifindex;
        q->rta[RTA_OIF - 1] = &q->oif;
        if (colon) {
            *colon = ':';
            inetdev* in_dev = in_dev_of(dev);
            if (!in_dev)
                return -ENODEV;
            inet_ifa* ifa = in_dev->ifa_list;
            for (; ifa; ifa = ifa->ifa_next)
                if (!strcmp(ifa->ifa_label, name))
                    break;
            if (!ifa)
                return -ENODEV;
            q->prefsrc = ifa->ifa_local;
            q->rta[RTA_PREFSRC - 1] = &q->prefsrc;
        }
    }
    u32 gw = sa_addr(r->gateway);
    if (sa_family(r->gateway) == 2 && gw) {
        q->gw = gw;
        q->rta[RTA_GATEWAY - 1] = &q->gw;
        if ((r->flags & RTF_GATEWAY) && inet_addr_type(gw) == RTN_UNICAST)
            q->rtm.scope = RT_SCOPE_UNIVERSE;
    }
    if (cmd == IOC_DEL_ROUTE)
        return 0;
    if ((r->flags & RTF_GATEWAY) && !q->rta[RTA_GATEWAY - 1])
        return -EINVAL;
    if (q->rtm.scope == RT_SCOPE_NOWHERE)
        q->rtm.scope = RT_SCOPE_LINK;
    if (r->flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        q->metrics = static_cast<rtattr*>(kmalloc(rta_space(3 * rta_space(4)), GFP_KERNEL));
        if (!q->metrics)
            return -ENOMEM;
        q->metrics->rta_type = RTA_METRICS;
        q->metrics->rta_len = u16(rta_length(0));
        if (r->flags & RTF_MTU)
            put_metric(q->metrics, RTAX_MTU, r->mtu);
        if (r->flags & RTF_WINDOW)
            put_metric(q->metrics, RTAX_WINDOW, r->window);
        if (r->flags & RTF_IRTT)
            put_metric(q->metrics, RTAX_RTT, r->irtt);
        q->rta[RTA_METRICS - 1] = q->metrics;
    }
    return 0;
}

}  // namespace

int ip_rt_ioctl(unsigned int cmd, void* arg)
{
    if (cmd != IOC_ADD_ROUTE && cmd != IOC_DEL_ROUTE)
        return -EINVAL;
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    route_ioctl_entry r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    rt_ioctl_request q;
    rtnl_lock();
    int err = fib_convert_rtentry(cmd, &q, &r);
    if (err == 0) {
        if (cmd == IOC_DEL_ROUTE) {
            fib_table* tb = fib_get_table(q.rtm.table);
            err = tb ? tb->tb_delete(tb, &q.rtm, q.rta, &q.nlh, 0) : -ESRCH;
        } else {
            fib_table* tb = fib_new_table(q.rtm.table);
            err = tb ? tb->tb_insert(tb, &q.rtm, q.rta, &q.nlh, 0) : -ENOBUFS;
        }
    }
    kfree(q.metrics);
    rtnl_unlock();
    return err;
}

int fib_get_procinfo(char* buffer, char** start, off_t offset, int length, int)
{
    int first = int(offset / 128);
    int count = (length + 127) / 128;
    char* ptr = buffer;
    *start = buffer + offset % 128;
    // Line 0 is the header; routes follow.
    if (first == 0) {
        sprintf(buffer, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
        ptr += 128;
        count--;
    } else {
        first--;
    }
    fib_table* main_table = fib_tables[RT_TABLE_MAIN];
    if (main_table && count > 0) {
        int n = main_table->tb_get_info(main_table, ptr, first, count);
        if (n < 0)
            return n;
        ptr += n * 128;
    }
    int len = int(ptr - *start);
    if (len >= length)
        return length;
    return len > 0 ? len : 0;
}

void ip_fib_init()
{
    if (proc_entry* ent = create_proc_entry("net/route", 0, nullptr))
        ent->get_info = fib_get_procinfo;
    if constexpr (config::install_build) {
        fib_new_table(RT_TABLE_LOCAL);
        fib_new_table(RT_TABLE_MAIN);
    }
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
    if constexpr (!config::install_build)
        fib_rules_init();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(inet_addr_type);
EXPORT_SYMBOL(ip_rt_ioctl);
}  // namespace
