// Multicast group membership: each interface's reference-counted list of
// groups with their link-layer filters, the groups sockets joined, and
// (outside the installation build) IGMP versions 1 and 2 on the host
// side: reports after random delays, answers to queries, suppression when
// another member reports first, leaves, and /proc/net/igmp.
//
// Locking: lists change in process context; receive and the report timers
// run in bottom halves, so unlinking waits for them before freeing and
// timers start and stop with bottom halves held off. Joins hold the shared
// configuration lock so that the interface cannot vanish meanwhile.
#include "addr_class.h"
#include <vemox/arp.h>
#include <vemox/config.h>
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mroute.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/protocol.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <vemox/export.h>

extern "C" {
int sysctl_igmp_max_memberships = 20;
}

namespace {

constexpr u32 all_hosts = htonl(IGMP_ALL_HOSTS);

using addr_class::is_multicast;

// Whether a version-1 querier still counts as present on the interface.
bool v1_querier_present(const inetdev* in_dev)
{
    return in_dev->mr_v1_seen && long(in_dev->mr_v1_seen - jiffies) > 0;
}

void ip_mc_filter_add(inetdev* in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    netdevice* dev = in_dev->dev;
    if (arp_mc_map(addr, buf, dev, 0) == 0)
        dev_mc_add(dev, buf, dev->addr_len, 0);
}

void ip_mc_filter_del(inetdev* in_dev, u32 addr)
{
    u8 buf[MAX_ADDR_LEN];
    netdevice* dev = in_dev->dev;
    if (arp_mc_map(addr, buf, dev, 0) == 0)
        dev_mc_delete(dev, buf, dev->addr_len, 0);
}

// Timers: only outside the installation build, which sends no reports.
void igmp_stop_timer(igmp_group* im)
{
    if (im->tm_running) {
        del_timer(&im->timer);
        im->tm_running = 0;
    }
}

void igmp_start_timer(igmp_group* im, unsigned long max_delay)
{
    if (im->tm_running)
        return;
    unsigned long tv = max_delay ? net_random() % max_delay : 0;
    im->timer.expires = jiffies + tv + 2;
    im->tm_running = 1;
    add_timer(&im->timer);
}

void igmp_group_dropped(igmp_group* im)
{
    if (im->loaded) {
        im->loaded = 0;
        ip_mc_filter_del(im->interface, im->multiaddr);
    }
    if constexpr (!config::install_build) {
        if (im->multiaddr == all_hosts)
            return;
        start_bh_atomic();
        igmp_stop_timer(im);
        end_bh_atomic();
        if (im->reporter && !v1_querier_present(im->interface))
            igmp_send_report(im->interface->dev, im->multiaddr, IGMP_HOST_LEAVE_MESSAGE);
    }
}

void igmp_group_added(igmp_group* im)
{
    if (!im->loaded) {
        im->loaded = 1;
        ip_mc_filter_add(im->interface, im->multiaddr);
    }
    if constexpr (!config::install_build) {
        if (im->multiaddr == all_hosts)
            return;
        start_bh_atomic();
        igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
        end_bh_atomic();
    }
}

bool dev_is_up(const inetdev* in_dev) { return in_dev->dev->flags & IFF_UP; }

// The interface a join request names: by index, by local address, or by
// the route to the group.
inetdev* ip_mc_find_dev(ip_mreqn* imr)
{
    if (imr->imr_ifindex)
        return inetdev_by_index(imr->imr_ifindex);
    netdevice* dev = nullptr;
    if (imr->imr_address) {
        dev = ip_dev_find(imr->imr_address);
    } else {
        rt_cache_entry* rt;
        if (ip_route_output(&rt, imr->imr_multiaddr, 0, 0, 0) == 0) {
            dev = rt->u.dev;
            dst_release(&rt->u);
        }
    }
    if (!dev)
        return nullptr;
    imr->imr_ifindex = dev->ifindex;
    return in_dev_of(dev);
}

igmp_membership*& socket_list(sock* sk) { return reinterpret_cast<igmp_membership*&>(sk->ip.mc_list); }

// Unlinks a membership (at *link) and gives its interface back a user.
void drop_membership(sock* sk, igmp_membership** link)
{
    igmp_membership* iml = *link;
    *link = iml->next;
    synchronize_bh();
    if (inetdev* in_dev = inetdev_by_index(iml->multi.imr_ifindex))
        ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
    sock_kfree_s(sk, iml, sizeof(*iml));
}

}  // namespace

int ip_check_mc(inetdev* in_dev, u32 group)
{
    for (igmp_group* im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == group)
            return 1;
    return 0;
}

int ip_mc_inc_group(inetdev* in_dev, u32 addr)
{
    auto* fresh = static_cast<igmp_group*>(kmalloc(sizeof(igmp_group), GFP_KERNEL));
    for (igmp_group* im = in_dev->mc_list; im; im = im->next) {
        if (im->multiaddr == addr) {
            im->users++;
            kfree(fresh);
            return 0;
        }
    }
    if (!fresh)
        return 0;
    memset(fresh, 0, sizeof(*fresh));
    fresh->interface = in_dev;
    fresh->multiaddr = addr;
    fresh->users = 1;
    fresh->unsolicit_count = 2;
    init_timer(&fresh->timer);
    fresh->timer.data = reinterpret_cast<unsigned long>(fresh);
    if constexpr (!config::install_build)
        fresh->timer.function = igmp_timer_expire;
    fresh->next = in_dev->mc_list;
    in_dev->mc_list = fresh;
    igmp_group_added(fresh);
    if (dev_is_up(in_dev))
        ip_rt_multicast_event(in_dev);
    return 0;
}

int ip_mc_dec_group(inetdev* in_dev, u32 addr)
{
    for (igmp_group** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next) {
        igmp_group* im = *ip;
        if (im->multiaddr != addr)
            continue;
        if (--im->users == 0) {
            *ip = im->next;
            synchronize_bh();
            igmp_group_dropped(im);
            if (dev_is_up(in_dev))
                ip_rt_multicast_event(in_dev);
            kfree(im);
        }
        return 0;
    }
    return -ESRCH;
}

void ip_mc_down(inetdev* in_dev)
{
    for (igmp_group* im = in_dev->mc_list; im; im = im->next)
        igmp_group_dropped(im);
    ip_mc_dec_group(in_dev, all_hosts);
}

void ip_mc_up(inetdev* in_dev)
{
    ip_mc_inc_group(in_dev, all_hosts);
    for (igmp_group* im = in_dev->mc_list; im; im = im->next)
        igmp_group_added(im);
}

void ip_mc_destroy_dev(inetdev* in_dev)
{
    while (igmp_group* im = in_dev->mc_list) {
        in_dev->mc_list = im->next;
        synchronize_bh();
        igmp_group_dropped(im);
        kfree(im);
    }
}

int ip_mc_join_group(sock* sk, ip_mreqn* imr)
{
    if (!is_multicast(imr->imr_multiaddr))
        return -EINVAL;
    rtnl_shlock();
    int err = 0;
    inetdev* in_dev = ip_mc_find_dev(imr);
    igmp_membership* iml = nullptr;
    int count = 0;
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    for (igmp_membership* i = socket_list(sk); i; i = i->next, count++) {
        if (memcmp(&i->multi, imr, sizeof(*imr)) == 0) {
            if (imr->imr_address)
                err = -EADDRINUSE;
            else
                i->count++;
            goto done;
        }
    }
    if (count >= sysctl_igmp_max_memberships ||
        !(iml = static_cast<igmp_membership*>(sock_kmalloc(sk, sizeof(igmp_membership), GFP_KERNEL)))) {
        err = -ENOBUFS;
        goto done;
    }
    iml->multi = *imr;
    iml->count = 1;
    iml->next = socket_list(sk);
    socket_list(sk) = iml;
    ip_mc_inc_group(in_dev, imr->imr_multiaddr);
done:
    rtnl_shunlock();
    return err;
}

int ip_mc_leave_group(sock* sk, ip_mreqn* imr)
{
    for (igmp_membership** link = &socket_list(sk); *link; link = &(*link)->next) {
        igmp_membership* iml = *link;
        if (iml->multi.imr_multiaddr != imr->imr_multiaddr || iml->multi.imr_address != imr->imr_address)
            continue;
        if (imr->imr_ifindex && iml->multi.imr_ifindex != imr->imr_ifindex)
            continue;
        if (--iml->count == 0)
            drop_membership(sk, link);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

void ip_mc_drop_socket(sock* sk)
{
    while (socket_list(sk))
        drop_membership(sk, &socket_list(sk));
}

// IGMP messages: none in the installation build.
#if !CONFIG_INSTALL_BUILD

int igmp_send_report(netdevice* dev, u32 group, int type)
{
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
    rt_cache_entry* rt;
    if (ip_route_output(&rt, dst, 0, 0, dev->ifindex))
        return -1;
    if (rt->rt_src == 0) {
        dst_release(&rt->u);
        return -1;
    }
    sk_buff* skb = alloc_skb(dev->header_len + 47, GFP_ATOMIC);
    if (!skb) {
        dst_release(&rt->u);
        return -1;
    }
    skb->dst = &rt->u;
    skb_reserve(skb, (dev->header_len + 15) & ~15u);

    auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 4));
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    iph->version = 4;
    iph->ihl = (sizeof(iphdr) + 4) / 4;
    iph->tos = 0;
    iph->tot_len = htons(sizeof(iphdr) + 4 + sizeof(igmphdr));
    iph->id = htons(ip_id_count++);
    iph->frag_off = 0;
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = rt->rt_src;
    iph->daddr = dst;
    // Router alert, so that routers look at the report.
    u8* opt = reinterpret_cast<u8*>(iph + 1);
    opt[0] = IPOPT_RA;
    opt[1] = 4;
    opt[2] = 0;
    opt[3] = 0;
    ip_send_check(iph);

    auto* ih = reinterpret_cast<igmphdr*>(skb_put(skb, sizeof(igmphdr)));
    skb->transport_hdr = reinterpret_cast<unsigned char*>(ih);
    ih->type = u8(type);
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = csum_fold(csum_partial(ih, sizeof(igmphdr), 0));

    return rt->u.output(skb);
}

void igmp_timer_expire(unsigned long data)
{
    auto* im = reinterpret_cast<igmp_group*>(data);
    inetdev* in_dev = im->interface;
    im->tm_running = 0;
    int type = v1_querier_present(in_dev) ? IGMP_HOST_MEMBERSHIP_REPORT : IGMP_HOST_NEW_MEMBERSHIP_REPORT;
    if (igmp_send_report(in_dev->dev, im->multiaddr, type) < 0) {
        igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
        return;
    }
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
    }
    im->reporter = 1;
}

void igmp_heard_query(inetdev* in_dev, unsigned char max_resp_time, u32 group)
{
    unsigned long max_delay;
    if (max_resp_time == 0) {
        in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
        max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
        group = 0;
    } else {
        max_delay = unsigned(max_resp_time) * (HZ / 10);
    }
    for (igmp_group* im = in_dev->mc_list; im; im = im->next) {
        if (group && group != im->multiaddr)
            continue;
        if (im->multiaddr == all_hosts)
            continue;
        im->unsolicit_count = 0;
        if (im->tm_running && long(im->timer.expires - jiffies) > long(max_delay))
            igmp_stop_timer(im);
        igmp_start_timer(im, max_delay);
    }
}

void igmp_heard_report(inetdev* in_dev, u32 group)
{
    if (group == all_hosts)
        return;
    for (igmp_group* im = in_dev->mc_list; im; im = im->next) {
        if (im->multiaddr == group) {
            igmp_stop_timer(im);
            im->reporter = 0;
            im->unsolicit_count = 0;
            return;
        }
    }
}

int igmp_rcv(sk_buff* skb, unsigned short len)
{
    inetdev* in_dev = skb->dev ? in_dev_of(skb->dev) : nullptr;
    auto* ih = reinterpret_cast<igmphdr*>(skb->transport_hdr);
    if (len < sizeof(igmphdr) || csum_fold(csum_partial(ih, len, 0)) || !in_dev) {
        kfree_skb(skb);
        return 0;
    }
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        igmp_heard_query(in_dev, ih->code, ih->group);
        break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMP_HOST_NEW_MEMBERSHIP_REPORT:
        // Our own reports looped back must not silence our timers.
        if (skb_route(skb)->key.iif == 0)
            break;
        igmp_heard_report(in_dev, ih->group);
        break;
    case IGMP_PIM:
        return pim_rcv_v1(skb, len);
    default:
        break;
    }
    kfree_skb(skb);
    return 0;
}

inet_protocol igmp_protocol = {igmp_rcv, nullptr, nullptr, IPPROTO_IGMP, 0, nullptr, "IGMP"};

int ip_mc_procinfo(char* buffer, char** start, off_t offset, int length, int)
{
    proc_window w{buffer, offset, length};
    char line[128];
    int n = sprintf(line, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    bool more = w.add(line, n);
    for (netdevice* dev = dev_base; dev && more; dev = dev->next) {
        inetdev* in_dev = in_dev_of(dev);
        if (!in_dev)
            continue;
        n = sprintf(line, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, dev->mc_count,
                    v1_querier_present(in_dev) ? "V1" : "V2");
        more = w.add(line, n);
        for (igmp_group* im = in_dev->mc_list; im && more; im = im->next) {
            n = sprintf(line, "\t\t\t\t%08lX %5d %d:%08lX\t\t%d\n", (unsigned long)im->multiaddr, im->users,
                        im->tm_running, im->timer.expires - jiffies, im->reporter);
            more = w.add(line, n);
        }
    }
    int eof = 0;
    return w.finish(start, &eof);
}

#endif

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ip_mc_inc_group);
EXPORT_SYMBOL(ip_mc_dec_group);
}  // namespace
