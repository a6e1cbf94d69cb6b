// Interface addresses: each IPv4 device's record with its address list
// (primaries first, then secondaries), the choice of a local address, the
// address notifier chain, the interface address ioctls and the device
// events.
//
// Locking: changes run in process context (ioctls under the configuration
// lock); bottom-half readers walk the lists without a lock, so addresses
// are unlinked, synchronize_bh waited for, and only then freed.
#include <vemox/arp.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/reboot.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/netlink.h>

extern "C" {
ipv4_devconf_t ipv4_devconf = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
ipv4_devconf_t ipv4_devconf_dflt = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, nullptr};
}


namespace {

notifier_block* inetaddr_chain;

constexpr int MIN_IPV4_MTU = 68;

u8 first_octet(u32 a) { return reinterpret_cast<const u8*>(&a)[0]; }
bool same_subnet(u32 a, u32 b, u32 mask) { return !((a ^ b) & mask); }

void rtmsg_ifa(int event, inet_ifa* ifa);

void free_ifa(inet_ifa* ifa) { kfree(ifa); }

void unlink_ifa(inetdev* in_dev, inet_ifa** ifap, inet_ifa* ifa)
{
    *ifap = ifa->ifa_next;
    synchronize_bh();
    rtmsg_ifa(RTMSG_DEL_ADDR, ifa);
    notifier_call_chain(&inetaddr_chain, NETDEV_INETADDR_DOWN, ifa);
    (void)in_dev;
}

}  // namespace

int register_inetaddr_notifier(notifier_block* nb) { return notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_block* nb) { return notifier_chain_unregister(&inetaddr_chain, nb); }

inetdev* inetdev_init(netdevice* dev)
{
    if (dev->mtu < unsigned(MIN_IPV4_MTU))
        return nullptr;
    auto* in_dev = static_cast<inetdev*>(kmalloc(sizeof(inetdev), GFP_KERNEL));
    if (!in_dev)
        return nullptr;
    memset(in_dev, 0, sizeof(*in_dev));
    in_dev->cnf = ipv4_devconf_dflt;
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        return nullptr;
    }
    char name[] = "ipv4";
    neigh_sysctl_register(dev, in_dev->arp_parms, 5, 17, name);
    dev->ip_ptr = in_dev;
    devinet_sysctl_register(in_dev, &in_dev->cnf);
    if (dev->flags & IFF_UP)
        ip_mc_up(in_dev);
    return in_dev;
}

void inetdev_destroy(inetdev* in_dev)
{
    ip_mc_destroy_dev(in_dev);
    while (inet_ifa* ifa = in_dev->ifa_list) {
        inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
        free_ifa(ifa);
    }
    devinet_sysctl_unregister(&in_dev->cnf);
    neigh_sysctl_unregister(in_dev->arp_parms);
    in_dev->dev->ip_ptr = nullptr;
    synchronize_bh();
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    kfree(in_dev);
}

inetdev* inetdev_by_index(int ifindex)
{
    netdevice* dev = dev_get_by_index(ifindex);
    return dev ? in_dev_of(dev) : nullptr;
}

inet_ifa* inet_alloc_ifa()
{
    auto* ifa = static_cast<inet_ifa*>(kmalloc(sizeof(inet_ifa), GFP_KERNEL));
    if (ifa)
        memset(ifa, 0, sizeof(*ifa));
    return ifa;
}

inet_ifa* inet_addr_onlink(inetdev* in_dev, u32 a, u32 b)
{
    for (inet_ifa* ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
        if (same_subnet(a, ifa->ifa_address, ifa->ifa_mask) && (!b || same_subnet(b, ifa->ifa_address, ifa->ifa_mask)))
            return ifa;
    }
    return nullptr;
}

inet_ifa* inet_ifa_byprefix(inetdev* in_dev, u32 prefix, u32 mask)
{
    for (inet_ifa* ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
        if (ifa->ifa_mask == mask && same_subnet(prefix, ifa->ifa_address, mask))
            return ifa;
    return nullptr;
}

int inet_insert_ifa(inetdev* in_dev, inet_ifa* ifa)
{
    if (ifa->ifa_local == 0) {
        free_ifa(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    inet_ifa** last_primary = &in_dev->ifa_list;
    inet_ifa** ifap = &in_dev->ifa_list;
    for (inet_ifa* i; (i = *ifap) != nullptr; ifap = &i->ifa_next) {
        if (!(i->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= i->ifa_scope)
            last_primary = &i->ifa_next;
        if (ifa->ifa_mask == i->ifa_mask && same_subnet(ifa->ifa_address, i->ifa_address, ifa->ifa_mask)) {
            if (i->ifa_local == ifa->ifa_local) {
                free_ifa(ifa);
                return -EEXIST;
            }
            if (i->ifa_scope != ifa->ifa_scope) {
                free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        net_srandom(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    __asm__ __volatile__("" ::: "memory");
    *ifap = ifa;
    rtmsg_ifa(RTMSG_NEW_ADDR, ifa);
    notifier_call_chain(&inetaddr_chain, NETDEV_INETADDR_UP, ifa);
    return 0;
}

int inet_set_ifa(netdevice* dev, inet_ifa* ifa)
{
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev && !(in_dev = inetdev_init(dev))) {
        free_ifa(ifa);
        return -ENOBUFS;
    }
    ifa->ifa_dev = in_dev;
    if (first_octet(ifa->ifa_local) == 127)
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(in_dev, ifa);
}

void inet_del_ifa(inetdev* in_dev, inet_ifa** ifap, int destroy)
{
    inet_ifa* ifa1 = *ifap;
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        // Its secondaries go first.
        for (inet_ifa** sp = &ifa1->ifa_next; inet_ifa* s = *sp;) {
            if ((s->ifa_flags & IFA_F_SECONDARY) && s->ifa_mask == ifa1->ifa_mask &&
                same_subnet(s->ifa_address, ifa1->ifa_address, ifa1->ifa_mask)) {
                unlink_ifa(in_dev, sp, s);
                free_ifa(s);
                continue;
            }
            sp = &s->ifa_next;
        }
    }
    unlink_ifa(in_dev, ifap, ifa1);
    if (destroy) {
        free_ifa(ifa1);
        if (!in_dev->ifa_list)
            inetdev_destroy(in_dev);
    }
}

u32 inet_select_addr(const netdevice* dev, u32 dst, int scope)
{
    u32 addr = 0;
    if (inetdev* in_dev = in_dev_of(dev)) {
        for (inet_ifa* ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
            if (ifa->ifa_scope > scope)
                continue;
            if (!dst || same_subnet(dst, ifa->ifa_address, ifa->ifa_mask))
                return ifa->ifa_local;
            if (!addr)
                addr = ifa->ifa_local;
        }
    }
    if (addr)
        return addr;
    // Any universe or host address of another device, not a hidden one.
    for (netdevice* d = dev_base; d; d = d->next) {
        inetdev* in_dev = in_dev_of(d);
        if (!in_dev || !in_dev->ifa_list || (in_dev->ifa_list->ifa_flags & IFA_F_SECONDARY))
            continue;
        if (in_dev_hidden(in_dev))
            continue;
        for (inet_ifa* ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
            if (ifa->ifa_scope <= scope && ifa->ifa_scope != RT_SCOPE_LINK)
                return ifa->ifa_local;
    }
    return 0;
}

int devinet_ioctl(unsigned int cmd, void* arg)
{
    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(ifr)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    char devname[IFNAMSIZ];
    memcpy(devname, ifr.ifr_name, IFNAMSIZ);
    char* colon = strchr(devname, ':');
    if (colon)
        *colon = 0;
    if constexpr (!config::install_build)
        dev_load(devname);

    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    bool set = false;
    switch (cmd) {
    case IOC_IF_GET_ADDR:
    case IOC_IF_GET_DSTADDR:
    case IOC_IF_GET_BRDADDR:
    case IOC_IF_GET_NETMASK:
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = 2;
        break;
    case IOC_IF_SET_FLAGS:
        if (!capable(CAP_NET_ADMIN))
            return -EACCES;
        set = true;
        break;
    case IOC_IF_SET_ADDR:
    case IOC_IF_SET_DSTADDR:
    case IOC_IF_SET_BRDADDR:
    case IOC_IF_SET_NETMASK:
        if (!capable(CAP_NET_ADMIN))
            return -EACCES;
        if (sin->sin_family != 2)
            return -EINVAL;
        set = true;
        break;
    default:
        return -EINVAL;
    }

    if (set)
        rtnl_lock();
    int ret = 0;
    netdevice* dev = dev_get(devname);
    inetdev* in_dev = nullptr;
    inet_ifa** ifap = nullptr;
    inet_ifa* ifa = nullptr;
    if (!dev) {
        ret = -ENODEV;
        goto done;
    }
    if (colon)
        *colon = ':';
    if ((in_dev = in_dev_of(dev)) != nullptr) {
        for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
            if (!strcmp(ifr.ifr_name, ifa->ifa_label))
                break;
    }
    if (!ifa && cmd != IOC_IF_SET_ADDR && cmd != IOC_IF_SET_FLAGS) {
        ret = -EADDRNOTAVAIL;
        goto done;
    }

    switch (cmd) {
    case IOC_IF_GET_ADDR:
        sin->sin_addr = ifa->ifa_local;
        goto reply;
    case IOC_IF_GET_BRDADDR:
        sin->sin_addr = ifa->ifa_broadcast;
        goto reply;
    case IOC_IF_GET_DSTADDR:
        sin->sin_addr = ifa->ifa_address;
        goto reply;
    case IOC_IF_GET_NETMASK:
        sin->sin_addr = ifa->ifa_mask;
        goto reply;
    case IOC_IF_SET_FLAGS:
        if (colon) {
            if (ifa && !(ifr.ifr_flags & IFF_UP))
                inet_del_ifa(in_dev, ifap, 1);
            break;
        }
        ret = dev_change_flags(dev, ifr.ifr_flags);
        break;
    case IOC_IF_SET_ADDR: {
        u32 addr = sin->sin_addr;
        if ((first_octet(addr) & 0xE0) == 0xE0) {
            ret = -EINVAL;
            break;
        }
        if (!ifa) {
            if (!(ifa = inet_alloc_ifa())) {
                ret = -ENOBUFS;
                break;
            }
            memcpy(ifa->ifa_label, colon ? ifr.ifr_name : dev->name, IFNAMSIZ);
            ifa->ifa_label[IFNAMSIZ - 1] = 0;
        } else {
            if (ifa->ifa_local == addr)
                break;
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_anycast = 0;
        }
        ifa->ifa_address = ifa->ifa_local = addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            u8 o = first_octet(addr);
            int len = o == 0 ? 0 : o < 128 ? 8 : o < 192 ? 16 : 24;
            ifa->ifa_prefixlen = u8(len);
            ifa->ifa_mask = inet_make_mask(len);
            if ((dev->flags & IFF_BROADCAST) && len < 31)
                ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        ret = inet_set_ifa(dev, ifa);
        break;
    }
    case IOC_IF_SET_BRDADDR:
        if (ifa->ifa_broadcast != sin->sin_addr) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_broadcast = sin->sin_addr;
            inet_insert_ifa(in_dev, ifa);
        }
        break;
    case IOC_IF_SET_DSTADDR:
        if (ifa->ifa_address != sin->sin_addr) {
            if ((first_octet(sin->sin_addr) & 0xE0) == 0xE0) {
                ret = -EINVAL;
                break;
            }
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_address = sin->sin_addr;
            inet_insert_ifa(in_dev, ifa);
        }
        break;
    case IOC_IF_SET_NETMASK: {
        int len = inet_mask_len(sin->sin_addr);
        if (len < 0) {
            ret = -EINVAL;
            break;
        }
        if (ifa->ifa_mask != sin->sin_addr) {
            inet_del_ifa(in_dev, ifap, 0);
            ifa->ifa_mask = sin->sin_addr;
            ifa->ifa_prefixlen = u8(len);
            inet_set_ifa(dev, ifa);
        }
        break;
    }
    }
    goto done;

reply:
    if (copy_to_user(arg, &ifr, sizeof(ifr)))
        ret = -EFAULT;
done:
    if (set)
        rtnl_unlock();
    return ret;
}

namespace {

int inet_gifconf(netdevice* dev, char* buf, int len)
{
    inetdev* in_dev = in_dev_of(dev);
    int done = 0;
    if (!in_dev)
        return 0;
    for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += sizeof(ifreq);
            continue;
        }
        if (len < int(sizeof(ifreq)))
            break;
        ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
        sin->sin_family = 2;
        sin->sin_addr = ifa->ifa_local;
        if (copy_to_user(buf, &ifr, sizeof(ifr)))
            return -EFAULT;
        buf += sizeof(ifreq);
        len -= sizeof(ifreq);
        done += sizeof(ifreq);
    }
    return done;
}

int inetdev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<netdevice*>(ptr);
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_REGISTER:
        printk("<7>inetdev_event: bug\n");
        dev->ip_ptr = nullptr;
        break;
    case NETDEV_UP:
        if (dev == &loopback_dev) {
            if (inet_ifa* ifa = inet_alloc_ifa()) {
                const u8 lo[4] = {127, 0, 0, 1};
                memcpy(&ifa->ifa_local, lo, 4);
                ifa->ifa_address = ifa->ifa_local;
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, strlen(dev->name) < IFNAMSIZ ? strlen(dev->name) + 1 : IFNAMSIZ);
                ifa->ifa_label[IFNAMSIZ - 1] = 0;
                inet_insert_ifa(in_dev, ifa);
            }
        }
        ip_mc_up(in_dev);
        break;
    case NETDEV_DOWN:
        ip_mc_down(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= unsigned(MIN_IPV4_MTU))
            break;
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
            memset(ifa->ifa_label, 0, IFNAMSIZ);
            memcpy(ifa->ifa_label, dev->name, strlen(dev->name) < IFNAMSIZ ? strlen(dev->name) : IFNAMSIZ - 1);
        }
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

}  // namespace

// One address as an address message; -1 (the partial message cut back)
// when it does not fit. Messages of a dump (with a port id) are marked
// multi-part.
int inet_fill_ifaddr(sk_buff* skb, inet_ifa* ifa, u32 port_id, u32 seq, int event)
{
    unsigned char* b = skb->tail;
    netlink_header* nlh = netlink_put(skb, port_id, seq, u16(event), sizeof(ifaddr_msg));
    if (!nlh)
        return -1;
    nlh->flags = port_id ? NETLINK_F_MULTI : 0;
    auto* m = static_cast<ifaddr_msg*>(netlink_data(nlh));
    m->family = 2;
    m->prefixlen = ifa->ifa_prefixlen;
    m->flags = u8(ifa->ifa_flags | IFA_F_PERMANENT);
    m->scope = ifa->ifa_scope;
    m->index = ifa->ifa_dev->dev->ifindex;
    bool ok = true;
    if (ifa->ifa_address)
        ok = ok && rta_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address);
    if (ifa->ifa_local)
        ok = ok && rta_put(skb, IFA_LOCAL, 4, &ifa->ifa_local);
    if (ifa->ifa_broadcast)
        ok = ok && rta_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast);
    if (ifa->ifa_anycast)
        ok = ok && rta_put(skb, IFA_ANYCAST, 4, &ifa->ifa_anycast);
    if (ifa->ifa_label[0])
        ok = ok && rta_put(skb, IFA_LABEL, IFNAMSIZ, ifa->ifa_label);
    if (!ok) {
        skb_trim(skb, unsigned(b - skb->data));
        return -1;
    }
    nlh->length = u32(skb->tail - b);
    return int(skb->len);
}

// Every address of every device, resuming at the device and address
// positions saved in the dump's first two words.
int inet_dump_ifaddr(sk_buff* skb, nl_dump_state* cb)
{
    int s_idx = int(cb->args[0]);
    int s_ip_idx = int(cb->args[1]);
    int idx = 0, ip_idx = 0;
    for (netdevice* dev = dev_base; dev; dev = dev->next, idx++) {
        if (idx < s_idx)
            continue;
        if (idx > s_idx)
            s_ip_idx = 0;
        inetdev* in_dev = in_dev_of(dev);
        if (!in_dev)
            continue;
        ip_idx = 0;
        for (inet_ifa* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
            if (ip_idx < s_ip_idx)
                continue;
            if (inet_fill_ifaddr(skb, ifa, nl_cb(cb->skb)->src_port_id, cb->nlh->seq, RTMSG_NEW_ADDR) < 0)
                goto done;
        }
    }
done:
    cb->args[0] = idx;
    cb->args[1] = ip_idx;
    return int(skb->len);
}

namespace {

// Address messages to routing netlink's address group.
void rtmsg_ifa(int event, inet_ifa* ifa)
{
    if constexpr (config::install_build)
        return;
    if (!rtnl)
        return;
    sk_buff* skb = alloc_skb(152, GFP_KERNEL);
    if (!skb) {
        netlink_set_err(rtnl, 0, RTNL_GROUP_IPV4_IFADDR, ENOBUFS);
        return;
    }
    if (inet_fill_ifaddr(skb, ifa, 0, 0, event) < 0) {
        kfree_skb(skb);
        netlink_set_err(rtnl, 0, RTNL_GROUP_IPV4_IFADDR, EINVAL);
        return;
    }
    nl_cb(skb)->dst_groups = RTNL_GROUP_IPV4_IFADDR;
    netlink_broadcast(rtnl, skb, 0, RTNL_GROUP_IPV4_IFADDR, GFP_KERNEL);
}

}  // namespace

void inet_forward_change()
{
    int on = ipv4_devconf.forwarding;
    ipv4_devconf.accept_redirects = !on;
    ipv4_devconf_dflt.forwarding = on;
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (inetdev* in_dev = in_dev_of(dev))
            in_dev->cnf.forwarding = on;
    rt_cache_flush(0);
    ip_statistics.IpForwarding = on ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Address requests over routing netlink.

namespace {

bool attr_u32(rtattr** attrs, int type, u32* out)
{
    rtattr* a = attrs[type - 1];
    if (!a || rta_payload(a) < 4)
        return false;
    memcpy(out, rta_data(a), 4);
    return true;
}

}  // namespace

int inet_rtm_newaddr(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    auto* m = static_cast<ifaddr_msg*>(netlink_data(nlh));
    u32 local;
    if (m->prefixlen > 32 || !attr_u32(attrs, IFA_LOCAL, &local))
        return -EINVAL;
    netdevice* dev = dev_get_by_index(m->index);
    if (!dev)
        return -ENODEV;
    inetdev* in_dev = in_dev_of(dev);
    if (!in_dev && !(in_dev = inetdev_init(dev)))
        return -ENOBUFS;
    inet_ifa* ifa = inet_alloc_ifa();
    if (!ifa)
        return -ENOBUFS;
    ifa->ifa_local = local;
    if (!attr_u32(attrs, IFA_ADDRESS, &ifa->ifa_address))
        ifa->ifa_address = local;
    ifa->ifa_prefixlen = m->prefixlen;
    ifa->ifa_mask = inet_make_mask(m->prefixlen);
    attr_u32(attrs, IFA_BROADCAST, &ifa->ifa_broadcast);
    attr_u32(attrs, IFA_ANYCAST, &ifa->ifa_anycast);
    ifa->ifa_flags = m->flags;
    ifa->ifa_scope = m->scope;
    ifa->ifa_dev = in_dev;
    if (attrs[IFA_LABEL - 1]) {
        rta_name(attrs[IFA_LABEL - 1], ifa->ifa_label);
    } else {
        size_t n = strlen(dev->name);
        memcpy(ifa->ifa_label, dev->name, n < IFNAMSIZ ? n : IFNAMSIZ - 1);
    }
    return inet_insert_ifa(in_dev, ifa);
}

int inet_rtm_deladdr(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    auto* m = static_cast<ifaddr_msg*>(netlink_data(nlh));
    inetdev* in_dev = inetdev_by_index(m->index);
    if (!in_dev)
        return -EADDRNOTAVAIL;
    u32 local, address;
    bool has_local = attr_u32(attrs, IFA_LOCAL, &local);
    bool has_address = attr_u32(attrs, IFA_ADDRESS, &address);
    char label[IFNAMSIZ];
    if (attrs[IFA_LABEL - 1])
        rta_name(attrs[IFA_LABEL - 1], label);
    for (inet_ifa** ifap = &in_dev->ifa_list; inet_ifa* ifa = *ifap; ifap = &ifa->ifa_next) {
        if (has_local && ifa->ifa_local != local)
            continue;
        if (attrs[IFA_LABEL - 1] && strcmp(label, ifa->ifa_label))
            continue;
        if (has_address && (m->prefixlen != ifa->ifa_prefixlen || ((address ^ ifa->ifa_address) & ifa->ifa_mask)))
            continue;
        inet_del_ifa(in_dev, ifap, 1);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

namespace {
// Routing-netlink handlers of the IPv4 family, by message type - 16.
rtnetlink_link inet_rtnetlink_table[RTMSG_NR_TYPES];
}  // namespace

void devinet_init()
{
    register_gifconf(2, inet_gifconf);
    register_netdevice_notifier(&ip_netdev_notifier);
    devinet_sysctl_register(nullptr, &ipv4_devconf);
    devinet_sysctl_register(nullptr, &ipv4_devconf_dflt);
    if constexpr (!config::install_build) {
        inet_rtnetlink_table[RTMSG_NEW_ADDR - RTMSG_BASE].doit = inet_rtm_newaddr;
        inet_rtnetlink_table[RTMSG_DEL_ADDR - RTMSG_BASE].doit = inet_rtm_deladdr;
        inet_rtnetlink_table[RTMSG_GET_ADDR - RTMSG_BASE].dumpit = inet_dump_ifaddr;
        inet_rtnetlink_table[RTMSG_NEW_ROUTE - RTMSG_BASE].doit = inet_rtm_newroute;
        inet_rtnetlink_table[RTMSG_DEL_ROUTE - RTMSG_BASE].doit = inet_rtm_delroute;
        inet_rtnetlink_table[RTMSG_GET_ROUTE - RTMSG_BASE].doit = inet_rtm_getroute;
        inet_rtnetlink_table[RTMSG_GET_ROUTE - RTMSG_BASE].dumpit = inet_dump_fib;
        inet_rtnetlink_table[RTMSG_NEW_RULE - RTMSG_BASE].doit = inet_rtm_newrule;
        inet_rtnetlink_table[RTMSG_DEL_RULE - RTMSG_BASE].doit = inet_rtm_delrule;
        inet_rtnetlink_table[RTMSG_GET_RULE - RTMSG_BASE].dumpit = inet_dump_rules;
        rtnetlink_links[2] = inet_rtnetlink_table;
    }
}
