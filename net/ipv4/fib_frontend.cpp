// The front end of the forwarding tables: address classes, the device of a
// local address, source validation for the routing cache, and the
// routing-netlink route requests and dump.
//
// Locking: the classifiers and source validation run in bottom halves
// without a lock; requests run under the configuration lock.
#include <vemox/config.h>
#include <vemox/inetdevice.h>
#include <vemox/ip_fib.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

namespace {

u8 first_octet(u32 addr) { return reinterpret_cast<const u8*>(&addr)[0]; }

route_key host_key(u32 dst)
{
    route_key key;
    memset(&key, 0, sizeof(key));
    key.dst = dst;
    return key;
}

// The address a next hop's route prefers as source.
u32 res_prefsrc(const fib_result& res)
{
    if (res.fi->fib_prefsrc)
        return res.fi->fib_prefsrc;
    const fib_nh& nh = FIB_RES_NH(res);
    return inet_select_addr(nh.nh_dev, nh.nh_gw, res.scope);
}

}  // namespace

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
        *spec_dst = res_prefsrc(res);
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
                *spec_dst = res_prefsrc(res);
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
