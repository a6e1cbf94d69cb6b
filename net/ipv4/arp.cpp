// ARP: the IPv4 neighbour table. Each entry decides at creation how it
// resolves (not at all for multicast, broadcast, loopback and no-ARP
// devices); requests are sent by the neighbour core's timer through
// arp_solicit; received requests for local and proxied addresses are
// answered and their senders learnt; replies update existing entries only.
//
// Locking: receive runs in the network bottom half; the neighbour core
// keeps its own discipline for the table.
#include <vemox/arp.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/netlink.h>
#include <vemox/proc_fs.h>
#include <vemox/etherdevice.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/arp.h>
#include <uapi/errno.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>
#include "addr_class.h"
#include <vemox/export.h>

using namespace addr_class;

namespace {

constexpr u16 ARPOP_REQUEST = 1;
constexpr u16 ARPOP_REPLY = 2;
constexpr u16 ARPHRD_IEEE802_TR = 6;
constexpr u16 ARPHRD_NETROM_LIKE = 15;  // senders' addresses replaced by broadcast

// The fixed part of an ARP packet; the addresses follow.
struct arphdr {
    u16 ar_hrd;
    u16 ar_pro;
    u8 ar_hln;
    u8 ar_pln;
    u16 ar_op;
};
static_assert(sizeof(arphdr) == 8);

void arp_solicit(neighbour* neigh, sk_buff* skb);
void arp_error_report(neighbour* neigh, sk_buff* skb);
int arp_constructor(neighbour* neigh);
void parp_redo(sk_buff* skb);

neigh_ops arp_generic_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_resolve_output,
                             neigh_connected_output, dev_queue_xmit, dev_queue_xmit};
neigh_ops arp_hh_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_resolve_output, neigh_resolve_output,
                        dev_queue_xmit, dev_queue_xmit};
neigh_ops arp_direct_ops = {2, nullptr, nullptr, nullptr, dev_queue_xmit, dev_queue_xmit, dev_queue_xmit,
                            dev_queue_xmit};

u32 key_of(const neighbour* n)
{
    u32 k;
    memcpy(&k, n->primary_key, 4);
    return k;
}

bool dev_hidden(const netdevice* dev)
{
    const inetdev* in_dev = in_dev_of(dev);
    return in_dev && in_dev_hidden(in_dev);
}

}  // namespace

extern "C" {
neigh_table arp_tbl;
}

neigh_ops arp_broken_ops = {2, nullptr, arp_solicit, arp_error_report, neigh_compat_output, neigh_compat_output,
                            dev_queue_xmit, dev_queue_xmit};

int arp_mc_map(u32 addr, u8* haddr, netdevice* dev, int use_bcast)
{
    const u8* a = reinterpret_cast<const u8*>(&addr);
    switch (dev->hw_type) {
    case ARPHRD_IEEE802_TR:
        if (dev->name[0] == 't' && dev->name[1] == 'r') {
            const u8 functional[6] = {0xC0, 0x00, 0x00, 0x04, 0x00, 0x00};
            memcpy(haddr, functional, 6);
            return 0;
        }
        [[fallthrough]];
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5E;
        haddr[3] = a[1] & 0x7F;
        haddr[4] = a[2];
        haddr[5] = a[3];
        return 0;
    default:
        if (use_bcast) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

namespace {

int arp_constructor(neighbour* neigh)
{
    u32 addr = key_of(neigh);
    netdevice* dev = neigh->dev;
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -EINVAL;
    neigh->type = u8(inet_addr_type(addr));
    if (in_dev->arp_parms)
        neigh->parms = in_dev->arp_parms;

    if (!dev->build_header) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh->ops->queue_xmit;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->hw_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = dev->header_cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

void arp_error_report(neighbour*, sk_buff* skb)
{
    if (skb->dst && skb->dst->ops && skb->dst->ops->link_failure)
        skb->dst->ops->link_failure(skb);
    kfree_skb(skb);
}

void arp_solicit(neighbour* neigh, sk_buff* skb)
{
    netdevice* dev = neigh->dev;
    u32 target = key_of(neigh);
    u32 saddr = 0;
    if (skb) {
        u32 src = ip_hdr(skb)->saddr;
        if (inet_addr_type(src) == RTN_LOCAL) {
            netdevice* owner = ip_dev_find(src);
            if (owner && owner->ip_ptr && !dev_hidden(owner))
                saddr = src;
        }
    }
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    int probes = neigh->probes - neigh->parms->ucast_solicit;
    const u8* dst_ha = nullptr;
    if (probes < 0) {
        if (!(neigh->nud_state & NUD_VALID))
            printk("<7>trying to ucast probe in NUD_INVALID\n");
        dst_ha = neigh->ha;
    } else if ((probes -= neigh->parms->app_solicit) < 0) {
        return;  // no resolver in user space
    }
    arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->hw_addr, nullptr);
}

}  // namespace

void arp_send(int type, int ptype, u32 dest_ip, netdevice* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw)
{
    if (dev->flags & IFF_NOARP)
        return;
    int len = 2 * (dev->addr_len + 4) + int(sizeof(arphdr));
    int room = (dev->header_len + 15) & ~15;
    sk_buff* skb = alloc_skb(len + room, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, room);
    skb->network_hdr = skb->data;
    auto* arp = reinterpret_cast<arphdr*>(skb_put(skb, len));
    skb->dev = dev;
    skb->protocol = htons(u16(ptype));
    if (!src_hw)
        src_hw = dev->hw_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (dev->build_header && dev->build_header(skb, dev, u16(ptype), dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return;
    }
    arp->ar_hrd = htons(dev->hw_type == ARPHRD_FDDI ? ARPHRD_ETHER : dev->hw_type);
    arp->ar_pro = htons(ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = htons(u16(type));
    u8* p = reinterpret_cast<u8*>(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (target_hw)
        memcpy(p, target_hw, dev->addr_len);
    else
        memset(p, 0, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &dest_ip, 4);
    dev_queue_xmit(skb);
}

int arp_rcv(sk_buff* skb, netdevice* dev, packet_type*)
{
    inetdev* in_dev = in_dev_of(dev);
    auto* arp = reinterpret_cast<arphdr*>(skb->data);
    unsigned need = sizeof(arphdr) + 2 * (dev->addr_len + 4u);
    if (!in_dev || skb->len < need || arp->ar_hln != dev->addr_len || (dev->flags & IFF_NOARP) ||
        skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK || arp->ar_pln != 4)
        goto out;
    {
        u16 hrd = htons(arp->ar_hrd);
        bool ether_like = dev->hw_type == ARPHRD_ETHER || dev->hw_type == ARPHRD_FDDI;
        if (ether_like) {
            if ((hrd != ARPHRD_ETHER && hrd != ARPHRD_IEEE802) || arp->ar_pro != htons(ETH_P_IP))
                goto out;
        } else if (hrd != dev->hw_type || arp->ar_pro != htons(ETH_P_IP)) {
            goto out;
        }
        u16 op = htons(arp->ar_op);
        if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
            goto out;

        u8* p = reinterpret_cast<u8*>(arp + 1);
        u8 sha[MAX_ADDR_LEN + 1];
        memcpy(sha, p, dev->addr_len);
        p += dev->addr_len;
        u32 sip, tip;
        memcpy(&sip, p, 4);
        p += 4 + dev->addr_len;
        memcpy(&tip, p, 4);

        if (is_loopback(tip) || is_multicast(tip))
            goto out;
        if (dev->hw_type == ARPHRD_NETROM_LIKE)
            memcpy(sha, dev->broadcast, dev->addr_len);

        // An address probe: answered only for our own addresses.
        if (sip == 0) {
            if (op == ARPOP_REQUEST && inet_addr_type(tip) == RTN_LOCAL) {
                netdevice* owner = ip_dev_find(tip);
                if (!(owner && owner != dev && dev_hidden(owner)))
                    arp_send(ARPOP_REPLY, ETH_P_ARP, tip, dev, tip, sha, dev->hw_addr, dev->hw_addr);
            }
            goto out;
        }

        if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
            auto* rt = skb_route(skb);
            if (rt->rt_type == RTN_LOCAL) {
                neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                if (n) {
                    bool silent = false;
                    if (ipv4_devconf.hidden && skb->pkt_type != PACKET_HOST) {
                        netdevice* owner = ip_dev_find(tip);
                        silent = owner && owner != dev && dev_hidden(owner);
                    }
                    if (!silent)
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                    neigh_release(n);
                }
                goto out;
            }
            if (in_dev_forward(in_dev)) {
                bool proxy = (rt->rt_flags & RTCF_DNAT) ||
                             (rt->rt_type == RTN_UNICAST && rt->u.dev != dev &&
                              (ipv4_devconf.proxy_arp || in_dev->cnf.proxy_arp ||
                               pneigh_lookup(&arp_tbl, &tip, dev, 0)));
                if (proxy) {
                    neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                    if (n)
                        neigh_release(n);
                    if (skb->stamp.tv_sec == 0 || skb->pkt_type == PACKET_HOST ||
                        in_dev->arp_parms->proxy_delay == 0) {
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->hw_addr, sha);
                    } else {
                        pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                        return 0;
                    }
                    goto out;
                }
            }
        }

        // Update only: an existing entry for the sender learns its address.
        if (neighbour* n = __neigh_lookup(&arp_tbl, &sip, dev, 0)) {
            u8 state = (op == ARPOP_REPLY && skb->pkt_type == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
            int override = long(jiffies - n->updated) >= n->parms->locktime;
            neigh_update(n, sha, state, override, 1);
            neigh_release(n);
        }
    }
out:
    kfree_skb(skb);
    return 0;
}

namespace {
// A delayed proxy answer comes back as not fresh.
void parp_redo(sk_buff* skb)
{
    skb->stamp.tv_sec = 0;
    arp_rcv(skb, skb->dev, nullptr);
}
}  // namespace

int arp_bind_neighbour(dst* d)
{
    netdevice* dev = d->dev;
    if (!dev)
        return 0;
    if (d->neighbour)
        return 1;
    auto* rt = reinterpret_cast<rt_cache_entry*>(d);
    u32 nexthop = rt->rt_gateway;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        nexthop = 0;
    d->neighbour = __neigh_lookup(&arp_tbl, &nexthop, dev, 1);
    return d->neighbour != nullptr;
}

int arp_find(unsigned char* haddr, sk_buff* skb)
{
    netdevice* dev = skb->dev;
    if (!skb->dst) {
        printk("<7>arp_find is called with dst==NULL\n");
        kfree_skb(skb);
        return 1;
    }
    auto* rt = skb_route(skb);
    u32 paddr = rt->rt_gateway;
    switch (inet_addr_type(paddr)) {
    case RTN_LOCAL:
        printk("<7>ARP: arp called for own IP address\n");
        memcpy(haddr, dev->hw_addr, dev->addr_len);
        return 0;
    case RTN_MULTICAST:
        arp_mc_map(paddr, haddr, dev, 1);
        return 0;
    case RTN_BROADCAST:
        memcpy(haddr, dev->broadcast, dev->addr_len);
        return 0;
    }
    start_bh_atomic();
    neighbour* n = __neigh_lookup(&arp_tbl, &paddr, dev, 1);
    if (n) {
        n->used = jiffies;
        if ((n->nud_state & NUD_VALID) || neigh_event_send(n, skb) == 0) {
            memcpy(haddr, n->ha, dev->addr_len);
            neigh_release(n);
            end_bh_atomic();
            return 0;
        }
        neigh_release(n);
    } else {
        kfree_skb(skb);
    }
    end_bh_atomic();
    return 1;
}

void arp_ifdown(netdevice* dev) { neigh_ifdown(&arp_tbl, dev); }

namespace {
packet_type arp_packet_type = {htons(ETH_P_ARP), nullptr, arp_rcv, nullptr, nullptr};
}

void arp_init()
{
    arp_tbl.family = 2;
    arp_tbl.entry_size = sizeof(neighbour) + 4;
    arp_tbl.key_len = 4;
    arp_tbl.constructor = arp_constructor;
    arp_tbl.proxy_redo = parp_redo;
    neigh_parms& p = arp_tbl.parms;
    p.tbl = &arp_tbl;
    p.base_reachable_time = 3000;
    p.retrans_time = 100;
    p.gc_stale_time = 6000;
    p.reachable_time = 3000;
    p.delay_first_probe_time = 500;
    p.unres_qlen = 3;
    p.ucast_solicit = 3;
    p.app_solicit = 0;
    p.mcast_solicit = 3;
    p.anycast_delay = 100;
    p.proxy_delay = 80;
    p.proxy_qlen = 64;
    p.locktime = 100;
    arp_tbl.gc_interval = 3000;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
    neigh_table_init(&arp_tbl);
    dev_add_pack(&arp_packet_type);
    if (proc_entry* ent = create_proc_entry("net/arp", 0, nullptr))
        ent->get_info = arp_get_info;
    char name[] = "ipv4";
    neigh_sysctl_register(nullptr, &arp_tbl.parms, 5, 17, name);
}

// ---------------------------------------------------------------------------
// The ioctls for static and proxy entries.

namespace {

u32 sa_in_addr(const u8* sa)
{
    u32 a;
    memcpy(&a, sa + 4, 4);
    return a;
}
u16 sa_family_of(const u8* sa)
{
    u16 f;
    memcpy(&f, sa, 2);
    return f;
}

int arp_flags_of(const neighbour* n)
{
    if (n->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (n->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

// Proxy answering for a whole network, on the device or (with none
// named) on every device.
int set_proxy_arp(netdevice* dev, int on)
{
    if (!dev) {
        ipv4_devconf.proxy_arp = on;
        return 0;
    }
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return -ENXIO;
    in_dev->cnf.proxy_arp = on;
    return 0;
}

// The device an entry for ip belongs on when the request names none: the
// one an on-link route to it goes out of.
int route_dev(u32 ip, netdevice** dev)
{
    rt_cache_entry* rt;
    int err = ip_route_output(&rt, ip, 0, 1 /* on-link */, 0);
    if (err)
        return err;
    *dev = rt->u.dev;
    dst_release(&rt->u);
    return *dev ? 0 : -EINVAL;
}

int arp_req_set(arp_ioctl_record* r, netdevice* dev)
{
    u32 ip = sa_in_addr(r->pa);
    u16 hw_type = sa_family_of(r->ha);
    if (r->flags & ATF_PUBL) {
        u32 mask = sa_in_addr(r->netmask);
        if (mask && mask != 0xFFFFFFFF)
            return -EINVAL;
        if (!dev && (r->flags & ATF_COM)) {
            dev = dev_getbyhwaddr(hw_type, reinterpret_cast<const u8*>(r->ha + 2));
            if (!dev)
                return -ENODEV;
        }
        if (mask) {
            if (!pneigh_lookup(&arp_tbl, &ip, dev, 1))
                return -ENOBUFS;
            return 0;
        }
        return set_proxy_arp(dev, 1);
    }
    if (r->flags & ATF_PERM)
        r->flags |= ATF_COM;
    if (!dev) {
        if (int err = route_dev(ip, &dev))
            return err;
    }
    if (hw_type != dev->hw_type)
        return -EINVAL;
    start_bh_atomic();
    neighbour* n = __neigh_lookup(&arp_tbl, &ip, dev, 1);
    int err = -ENOBUFS;
    if (n) {
        u8 state = (r->flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
        err = neigh_update(n, (r->flags & ATF_COM) ? reinterpret_cast<const u8*>(r->ha + 2) : nullptr, state, 1, 0);
        neigh_release(n);
    }
    end_bh_atomic();
    return err;
}

int arp_req_get(arp_ioctl_record* r, netdevice* dev)
{
    u32 ip = sa_in_addr(r->pa);
    start_bh_atomic();
    neighbour* n = __neigh_lookup(&arp_tbl, &ip, dev, 0);
    int err = -ENXIO;
    if (n) {
        memcpy(r->ha + 2, n->ha, dev->addr_len);
        u16 type = dev->hw_type;
        memcpy(r->ha, &type, 2);
        r->flags = arp_flags_of(n);
        neigh_release(n);
        err = 0;
    }
    end_bh_atomic();
    if (err == 0) {
        memset(r->dev, 0, sizeof(r->dev));
        memcpy(r->dev, dev->name, strlen(dev->name) < sizeof(r->dev) ? strlen(dev->name) : sizeof(r->dev) - 1);
    }
    return err;
}

int arp_req_delete(arp_ioctl_record* r, netdevice* dev)
{
    u32 ip = sa_in_addr(r->pa);
    if (r->flags & ATF_PUBL) {
        u32 mask = sa_in_addr(r->netmask);
        if (mask == 0xFFFFFFFF)
            return pneigh_delete(&arp_tbl, &ip, dev);
        if (mask != 0)
            return -EINVAL;
        return set_proxy_arp(dev, 0);
    }
    if (!dev) {
        if (int err = route_dev(ip, &dev))
            return err;
    }
    start_bh_atomic();
    neighbour* n = __neigh_lookup(&arp_tbl, &ip, dev, 0);
    int err = -ENXIO;
    if (n) {
        if (n->nud_state & ~NUD_NOARP)
            err = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
        neigh_release(n);
    }
    end_bh_atomic();
    return err;
}

}  // namespace

int arp_ioctl(unsigned int cmd, void* arg)
{
    switch (cmd) {
    case IOC_DEL_ARP:
    case IOC_SET_ARP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        break;
    case IOC_GET_ARP:
        break;
    default:
        return -EINVAL;
    }
    arp_ioctl_record r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    if (sa_family_of(r.pa) != 2)
        return -EPFNOSUPPORT;
    if (!(r.flags & ATF_PUBL) && (r.flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.flags & ATF_NETMASK)) {
        u32 all = 0xFFFFFFFF;
        memcpy(r.netmask + 4, &all, 4);
    }

    rtnl_lock();
    int err = 0;
    netdevice* dev = nullptr;
    if (r.dev[0]) {
        r.dev[sizeof(r.dev) - 1] = 0;
        dev = dev_get(r.dev);
        if (!dev)
            err = -ENODEV;
        else if (!sa_family_of(r.ha)) {
            u16 type = dev->hw_type;
            memcpy(r.ha, &type, 2);
        } else if ((r.flags & ATF_COM) && sa_family_of(r.ha) != dev->hw_type) {
            err = -EINVAL;
        }
    } else if (cmd == IOC_GET_ARP) {
        err = -ENODEV;
    }
    if (err == 0) {
        switch (cmd) {
        case IOC_DEL_ARP:
            err = arp_req_delete(&r, dev);
            break;
        case IOC_SET_ARP:
            err = arp_req_set(&r, dev);
            break;
        case IOC_GET_ARP:
            err = arp_req_get(&r, dev);
            if (err == 0 && copy_to_user(arg, &r, sizeof(r)))
                err = -EFAULT;
            break;
        }
    }
    rtnl_unlock();
    return err;
}

// ---------------------------------------------------------------------------
// /proc/net/arp.

namespace {

int format_hw(char* out, const u8* ha, int alen)
{
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (int i = 0; i < alen && i < 9; i++) {
        if (i)
            out[n++] = ':';
        out[n++] = hex[ha[i] >> 4];
        out[n++] = hex[ha[i] & 15];
    }
    out[n] = 0;
    return n;
}

}  // namespace

int arp_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    proc_window w(buffer, offset, length);
    char line[200];
    int n = sprintf(line, "IP address       HW type     Flags       HW address            Mask     Device\n");
    bool more = w.add(line, n);
    atomic_inc(&arp_tbl.lock);
    for (int i = 0; more && i <= NEIGH_HASHMASK; i++) {
        for (neighbour* nb = arp_tbl.hash_buckets[i]; more && nb; nb = nb->next) {
            if (!(nb->nud_state & ~NUD_NOARP))
                continue;
            netdevice* dev = nb->dev;
            char hw[40];
            format_hw(hw, nb->ha, dev->addr_len);
            const u8* a = nb->primary_key;
            char addr[20];
            sprintf(addr, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            n = sprintf(line, "%-17s0x%-10x0x%-10x%s", addr, dev->hw_type, arp_flags_of(nb), hw);
            n += sprintf(line + n, "     %-17s %s\n", "*", dev->name);
            more = w.add(line, n);
        }
    }
    for (int i = 0; more && i <= PNEIGH_HASHMASK; i++) {
        for (pneigh_entry* p = arp_tbl.phash_buckets[i]; more && p; p = p->next) {
            const u8* a = p->key;
            char addr[20];
            sprintf(addr, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            n = sprintf(line, "%-17s0x%-10x0x%-10x%s", addr, p->dev ? p->dev->hw_type : 0, ATF_PERM | ATF_PUBL,
                        "00:00:00:00:00:00");
            n += sprintf(line + n, "     %-17s %s\n", "*", p->dev ? p->dev->name : "*");
            more = w.add(line, n);
        }
    }
    atomic_dec(&arp_tbl.lock);
    return w.finish(start, nullptr);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(arp_broken_ops);
EXPORT_SYMBOL(arp_rcv);
EXPORT_SYMBOL(arp_send);
EXPORT_SYMBOL(arp_find);
}  // namespace
