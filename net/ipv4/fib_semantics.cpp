// Route information: what a route type means, the shared fib_info records
// with their next hops, their creation from route requests (checks,
// sharing), matching against requests, device and address
// synchronisation, multipath choice and the route messages.
//
// Locking: the info list changes under the configuration lock; lookups
// read infos and next hops without a lock (power counters of multipath
// choice are advisory).
#include <vemox/config.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/neighbour.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

extern volatile unsigned long jiffies;

const fib_prop fib_props[RTN_MAX + 2] = {
    {0, RT_SCOPE_NOWHERE},        // unspecified
    {0, RT_SCOPE_UNIVERSE},       // unicast
    {0, RT_SCOPE_HOST},           // local
    {0, RT_SCOPE_LINK},           // broadcast
    {0, RT_SCOPE_LINK},           // anycast
    {0, RT_SCOPE_UNIVERSE},       // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE}, // black hole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE}, // prohibited
    {-EAGAIN, RT_SCOPE_UNIVERSE}, // throw
    {0, RT_SCOPE_HOST},           // address translation
    {-EINVAL, RT_SCOPE_NOWHERE},  // external resolution
    {0, 0},
};

extern "C" {
fib_info* fib_info_list;
}

namespace {

constexpr bool multipath = !config::install_build;

template <class T>
T attr_value(const fib_attrs& rta, int type)
{
    T v{};
    memcpy(&v, rta[type - 1], sizeof(T));
    return v;
}

bool has(const fib_attrs& rta, int type) { return rta[type - 1] != nullptr; }

// A walk over the next-hop records of a multipath attribute.
struct nexthop_cursor {
    const u8* p;
    int remaining;
    explicit nexthop_cursor(const rtattr* mp)
        : p(static_cast<const u8*>(rta_data(mp))), remaining(rta_payload(mp))
    {
    }
    // The next whole record, or null when the list ends or is malformed.
    const route_nexthop* next()
    {
        const auto* rnh = reinterpret_cast<const route_nexthop*>(p);
        if (remaining < int(sizeof(route_nexthop)) || rnh->len < sizeof(route_nexthop) || rnh->len > remaining)
            return nullptr;
        int step = rta_align(rnh->len);
        p += step;
        remaining -= step;
        return rnh;
    }
};

// The number of next-hop records, or 0 when the list is malformed.
int count_nexthops(const rtattr* mp)
{
    nexthop_cursor c(mp);
    int n = 0;
    while (c.remaining >= int(sizeof(route_nexthop))) {
        if (!c.next())
            return 0;
        n++;
    }
    return c.remaining > 0 ? 0 : n;
}

// Finds attribute type among the ones nested in a next-hop record.
const void* nexthop_attr(const route_nexthop* nh, int type)
{
    int remaining = nh->len - sizeof(route_nexthop);
    auto* a = reinterpret_cast<rtattr*>(const_cast<route_nexthop*>(nh) + 1);
    for (; rta_ok(a, remaining); a = rta_next(a, &remaining))
        if (a->rta_type == type)
            return rta_data(a);
    return nullptr;
}

u32 read_u32(const void* p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

int get_nexthops(fib_info* fi, const rtattr* mp)
{
    nexthop_cursor c(mp);
    for (int i = 0; i < fi->fib_nhs; i++) {
        const route_nexthop* rnh = c.next();
        if (!rnh)
            return -EINVAL;
        fib_nh& nh = fi->nh[i];
        nh.nh_flags = (fi->fib_flags & ~0xFFu) | rnh->flags;
        nh.nh_oif = rnh->ifindex;
        nh.nh_weight = rnh->hops + 1;
        if (const void* gw = nexthop_attr(rnh, RTA_GATEWAY))
            nh.nh_gw = read_u32(gw);
        if (const void* flow = nexthop_attr(rnh, RTA_FLOW))
            nh.nh_tclassid = read_u32(flow);
    }
    return 0;
}

int check_nh(const route_msg* r, fib_nh* nh)
{
    if (nh->nh_gw) {
        if (nh->nh_flags & RTNH_F_ONLINK) {
            if (r->scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            netdevice* dev = dev_get_by_index(nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            nh->nh_dev = dev;
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        route_key key;
        memset(&key, 0, sizeof(key));
        key.dst = nh->nh_gw;
        key.oif = nh->nh_oif;
        key.scope = u8(r->scope + 1);
        if (key.scope < RT_SCOPE_LINK)
            key.scope = RT_SCOPE_LINK;
        fib_result res;
        int err = fib_lookup(&key, &res);
        if (err)
            return err;
        nh->nh_scope = res.scope;
        nh->nh_oif = FIB_RES_NH(res).nh_oif;
        nh->nh_dev = FIB_RES_NH(res).nh_dev;
        return 0;
    }
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    netdevice* dev = dev_get_by_index(nh->nh_oif);
    if (!dev || !dev->ip_ptr)
        return -ENODEV;
    if (!(dev->flags & IFF_UP))
        return -ENETDOWN;
    nh->nh_dev = dev;
    nh->nh_scope = RT_SCOPE_HOST;
    return 0;
}

// An existing info with the same attributes (the lock metric aside).
fib_info* find_info(const fib_info* nfi)
{
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        if (fi->fib_nhs != nfi->fib_nhs || fi->fib_protocol != nfi->fib_protocol ||
            fi->fib_prefsrc != nfi->fib_prefsrc || fi->fib_priority != nfi->fib_priority ||
            memcmp(&fi->fib_metrics[1], &nfi->fib_metrics[1], sizeof(fi->fib_metrics) - sizeof(unsigned)) != 0 ||
            ((fi->fib_flags ^ nfi->fib_flags) & ~RTNH_F_DEAD))
            continue;
        bool same = true;
        for (int i = 0; i < fi->fib_nhs && same; i++) {
            const fib_nh& a = fi->nh[i];
            const fib_nh& b = nfi->nh[i];
            same = a.nh_oif == b.nh_oif && a.nh_gw == b.nh_gw && a.nh_scope == b.nh_scope &&
                   a.nh_weight == b.nh_weight && a.nh_tclassid == b.nh_tclassid &&
                   !((a.nh_flags ^ b.nh_flags) & ~RTNH_F_DEAD);
        }
        if (same)
            return fi;
    }
    return nullptr;
}

fib_info* link_info(fib_info* fi)
{
    if (fib_info* ofi = find_info(fi)) {
        kfree(fi);
        ofi->fib_refcnt++;
        return ofi;
    }
    fi->fib_refcnt = 1;
    fi->fib_next = fib_info_list;
    fi->fib_prev = nullptr;
    if (fib_info_list)
        fib_info_list->fib_prev = fi;
    fib_info_list = fi;
    return fi;
}

void free_info(fib_info* fi)
{
    if (fi->fib_prev)
        fi->fib_prev->fib_next = fi->fib_next;
    else if (fib_info_list == fi)
        fib_info_list = fi->fib_next;
    if (fi->fib_next)
        fi->fib_next->fib_prev = fi->fib_prev;
    kfree(fi);
}

}  // namespace

int fib_semantic_match(int type, fib_info* fi, const route_key* key, fib_result* res)
{
    if (type > RTN_MAX) {
        printk("<7>impossible 102\n");
        return -EINVAL;
    }
    int err = fib_props[type].error;
    if (err)
        return err;
    if (fi->fib_flags & RTNH_F_DEAD)
        return 1;
    res->fi = fi;
    switch (type) {
    case RTN_NAT:
        res->nh_sel = 0;
        return 0;
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        for (int i = 0; i < fi->fib_nhs; i++) {
            const fib_nh& nh = fi->nh[i];
            if (nh.nh_flags & RTNH_F_DEAD)
                continue;
            if (!key->oif || key->oif == nh.nh_oif) {
                res->nh_sel = u8(i);
                return 0;
            }
        }
        return 1;
    default:
        printk("<7>impossible 102\n");
        return -EINVAL;
    }
}

fib_info* fib_create_info(const route_msg* r, const fib_attrs& rta, const netlink_header* n, int* errp)
{
    (void)n;
    int err = -EINVAL;
    fib_info* fi = nullptr;
    int nhs = 1;

    if (r->type > RTN_MAX || fib_props[r->type].scope > r->scope)
        goto failure;
    if (has(rta, RTA_MULTIPATH)) {
        if constexpr (!multipath)
            goto failure;
        nhs = count_nexthops(static_cast<const rtattr*>(rta[RTA_MULTIPATH - 1]));
        if (nhs == 0)
            goto failure;
    }

    fi = static_cast<fib_info*>(kmalloc(sizeof(fib_info) + nhs * sizeof(fib_nh), GFP_KERNEL));
    if (!fi) {
        err = -ENOBUFS;
        goto failure;
    }
    memset(fi, 0, sizeof(fib_info) + nhs * sizeof(fib_nh));
    fi->fib_protocol = r->protocol;
    fi->fib_nhs = nhs;
    fi->fib_flags = r->flags;
    if (has(rta, RTA_PRIORITY))
        fi->fib_priority = attr_value<u32>(rta, RTA_PRIORITY);
    if (has(rta, RTA_METRICS)) {
        const auto* mx = static_cast<const rtattr*>(rta[RTA_METRICS - 1]);
        int remaining = rta_payload(mx);
        auto* a = static_cast<rtattr*>(const_cast<void*>(rta_data(mx)));
        for (; rta_ok(a, remaining); a = rta_next(a, &remaining)) {
            if (a->rta_type == 0)
                continue;
            if (a->rta_type > RTAX_MAX)
                goto failure;
            fi->fib_metrics[a->rta_type - 1] = read_u32(rta_data(a));
        }
    }
    if (has(rta, RTA_PREFSRC))
        fi->fib_prefsrc = attr_value<u32>(rta, RTA_PREFSRC);

    if (has(rta, RTA_MULTIPATH)) {
        if ((err = get_nexthops(fi, static_cast<const rtattr*>(rta[RTA_MULTIPATH - 1]))) != 0)
            goto failure;
        err = -EINVAL;
        const fib_nh& first = fi->nh[0];
        if (has(rta, RTA_OIF) && first.nh_oif != attr_value<int>(rta, RTA_OIF))
            goto failure;
        if (has(rta, RTA_GATEWAY) && first.nh_gw != attr_value<u32>(rta, RTA_GATEWAY))
            goto failure;
        if (has(rta, RTA_FLOW) && first.nh_tclassid != attr_value<u32>(rta, RTA_FLOW))
            goto failure;
    } else {
        fib_nh& nh = fi->nh[0];
        if (has(rta, RTA_OIF))
            nh.nh_oif = attr_value<int>(rta, RTA_OIF);
        if (has(rta, RTA_GATEWAY))
            nh.nh_gw = attr_value<u32>(rta, RTA_GATEWAY);
        if (has(rta, RTA_FLOW))
            nh.nh_tclassid = attr_value<u32>(rta, RTA_FLOW);
        nh.nh_flags = r->flags;
        nh.nh_weight = 1;
    }

    err = -EINVAL;
    if (r->type == RTN_NAT) {
        if (nhs != 1 || !fi->nh[0].nh_gw || fi->nh[0].nh_oif)
            goto failure;
        goto link_it;
    }
    if (fib_props[r->type].error) {
        if (has(rta, RTA_GATEWAY) || has(rta, RTA_OIF) || has(rta, RTA_MULTIPATH))
            goto failure;
        goto link_it;
    }
    if (r->scope == RT_SCOPE_NOWHERE)
        goto failure;
    if (r->scope == RT_SCOPE_HOST) {
        fib_nh& nh = fi->nh[0];
        if (nhs != 1 || nh.nh_gw)
            goto failure;
        nh.nh_scope = RT_SCOPE_NOWHERE;
        nh.nh_dev = dev_get_by_index(nh.nh_oif);
        err = -ENODEV;
        if (!nh.nh_dev)
            goto failure;
    } else {
        for (int i = 0; i < nhs; i++)
            if ((err = check_nh(r, &fi->nh[i])) != 0)
                goto failure;
    }
    err = -EINVAL;
    if (fi->fib_prefsrc) {
        bool is_dst = r->type == RTN_LOCAL && has(rta, RTA_DST) && attr_value<u32>(rta, RTA_DST) == fi->fib_prefsrc;
        if (!is_dst && inet_addr_type(fi->fib_prefsrc) != RTN_LOCAL)
            goto failure;
    }

link_it:
    return link_info(fi);

failure:
    *errp = err;
    kfree(fi);
    return nullptr;
}

void fib_release_info(fib_info* fi)
{
    if (fi && --fi->fib_refcnt == 0)
        free_info(fi);
}

int fib_nh_match(const route_msg* r, const netlink_header*, const fib_attrs& rta, const fib_info* fi)
{
    if (has(rta, RTA_PRIORITY) && attr_value<u32>(rta, RTA_PRIORITY) != fi->fib_priority)
        return 1;
    if (has(rta, RTA_OIF) || has(rta, RTA_GATEWAY)) {
        if ((!has(rta, RTA_OIF) || attr_value<int>(rta, RTA_OIF) == fi->nh[0].nh_oif) &&
            (!has(rta, RTA_GATEWAY) || attr_value<u32>(rta, RTA_GATEWAY) == fi->nh[0].nh_gw))
            return 0;
        return 1;
    }
    if (!has(rta, RTA_MULTIPATH))
        return 0;
    if constexpr (!multipath)
        return -EINVAL;
    (void)r;
    nexthop_cursor c(static_cast<const rtattr*>(rta[RTA_MULTIPATH - 1]));
    for (int i = 0; i < fi->fib_nhs; i++) {
        const route_nexthop* rnh = c.next();
        if (!rnh)
            return -EINVAL;
        const fib_nh& nh = fi->nh[i];
        if (rnh->ifindex && rnh->ifindex != nh.nh_oif)
            return 1;
        if (const void* gw = nexthop_attr(rnh, RTA_GATEWAY); gw && read_u32(gw) != nh.nh_gw)
            return 1;
        if (const void* flow = nexthop_attr(rnh, RTA_FLOW); flow && read_u32(flow) != nh.nh_tclassid)
            return 1;
    }
    return 0;
}

int fib_sync_down(u32 local, netdevice* dev, int force)
{
    int ret = 0;
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        if (local && fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        } else if (dev && fi->fib_nhs) {
            int dead = 0;
            for (int i = 0; i < fi->fib_nhs; i++) {
                fib_nh& nh = fi->nh[i];
                if (nh.nh_flags & RTNH_F_DEAD)
                    dead++;
                else if (nh.nh_dev == dev && nh.nh_scope != scope) {
                    nh.nh_flags |= RTNH_F_DEAD;
                    fi->fib_power -= nh.nh_power;
                    nh.nh_power = 0;
                    dead++;
                }
            }
            if (dead == fi->fib_nhs) {
                fi->fib_flags |= RTNH_F_DEAD;
                ret++;
            }
        }
    }
    return ret;
}

int fib_sync_up(netdevice* dev)
{
    if constexpr (!multipath)
        return 0;
    if (!(dev->flags & IFF_UP))
        return 0;
    int ret = 0;
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        int alive = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh& nh = fi->nh[i];
            if (!(nh.nh_flags & RTNH_F_DEAD)) {
                alive++;
                continue;
            }
            if (!nh.nh_dev || !(nh.nh_dev->flags & IFF_UP) || nh.nh_dev != dev || !dev->ip_ptr)
                continue;
            alive++;
            nh.nh_power = 0;
            nh.nh_flags &= ~RTNH_F_DEAD;
        }
        if (alive == fi->fib_nhs && (fi->fib_flags & RTNH_F_DEAD)) {
            fi->fib_flags &= ~RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

void fib_select_multipath(const route_key*, fib_result* res)
{
    fib_info* fi = res->fi;
    if (fi->fib_power <= 0) {
        int power = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh& nh = fi->nh[i];
            if (!(nh.nh_flags & RTNH_F_DEAD)) {
                power += nh.nh_weight;
                nh.nh_power = nh.nh_weight;
            }
        }
        fi->fib_power = power;
        if (power <= 0) {
            printk("<2>impossible 777\n");
            return;
        }
    }
    // A cheap stand-in for randomness: the tick counter.
    int w = int(jiffies % unsigned(fi->fib_power));
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh& nh = fi->nh[i];
        if (!(nh.nh_flags & RTNH_F_DEAD) && nh.nh_power) {
            if ((w -= nh.nh_power) <= 0) {
                nh.nh_power--;
                fi->fib_power--;
                res->nh_sel = u8(i);
                return;
            }
        }
    }
    printk("<2>impossible 888\n");
}

int ip_fib_check_default(u32 gw, netdevice* dev)
{
    for (fib_info* fi = fib_info_list; fi; fi = fi->fib_next) {
        if (fi->fib_flags & RTNH_F_DEAD)
            continue;
        for (int i = 0; i < fi->fib_nhs; i++) {
            const fib_nh& nh = fi->nh[i];
            if (nh.nh_dev == dev && nh.nh_gw == gw && !(nh.nh_flags & RTNH_F_DEAD))
                return 0;
        }
    }
    return -1;
}
