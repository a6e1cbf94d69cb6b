// Interface addresses over fake devices: class prefixes and broadcasts of
// the set-address ioctl, refused addresses and masks, primaries and
// secondaries, aliases and their up flag, relabelling on rename, address
// choice, and the forwarding switch.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include "addr_text.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/notifier.h>
#include <vemox/reboot.h>
#include <vemox/rtnetlink.h>
#include <uapi/netlink.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/netdev_ioctl.h>


namespace {
netdevice eth0;
char eth0_name[IFNAMSIZ] = "eth0";
std::vector<std::pair<unsigned long, u32>> addr_events;  // event, local address
unsigned last_flags;
}  // namespace

netdevice* dev_get(const char* name)
{
    return strcmp(name, eth0.name) == 0 ? &eth0 : nullptr;
}
netdevice* dev_get_by_index(int i) { return i == eth0.ifindex ? &eth0 : nullptr; }
int dev_change_flags(netdevice*, unsigned flags)
{
    last_flags = flags;
    return 0;
}

namespace {


int ioctl_addr(unsigned cmd, const char* name, const char* addr, u32* out = nullptr)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, name);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    sin->sin_family = 2;
    if (addr)
        sin->sin_addr = ip(addr);
    int ret = devinet_ioctl(cmd, &ifr);
    if (out)
        *out = sin->sin_addr;
    return ret;
}

int count_addrs()
{
    int n = 0;
    if (inetdev* in = in_dev_of(&eth0))
        for (inet_ifa* ifa = in->ifa_list; ifa; ifa = ifa->ifa_next)
            n++;
    return n;
}

int record_event(notifier_block*, unsigned long event, void* ptr)
{
    addr_events.push_back({event, static_cast<inet_ifa*>(ptr)->ifa_local});
    return NOTIFY_DONE;
}
notifier_block watcher = {record_event, nullptr, 0};

class Devinet : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        static bool started = (skb_init(), true);
        (void)started;
        fake::has_capability = true;
        memset(&eth0, 0, sizeof(eth0));
        eth0.name = eth0_name;
        strcpy(eth0_name, "eth0");
        eth0.ifindex = 2;
        eth0.mtu = 1500;
        eth0.flags = IFF_UP | IFF_BROADCAST;
        dev_base = &eth0;
        addr_events.clear();
        register_inetaddr_notifier(&watcher);
    }
    void TearDown() override
    {
        unregister_inetaddr_notifier(&watcher);
        if (inetdev* in = in_dev_of(&eth0))
            inetdev_destroy(in);
    }
};

TEST_F(Devinet, SetAddressTakesTheClassPrefixAndBroadcast)
{
    struct {
        const char* addr;
        const char* mask;
        const char* brd;
    } cases[] = {{"10.1.2.3", "255.0.0.0", "10.255.255.255"},
                 {"172.16.5.4", "255.255.0.0", "172.16.255.255"},
                 {"192.168.1.5", "255.255.255.0", "192.168.1.255"}};
    for (auto& c : cases) {
        ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", c.addr), 0) << c.addr;
        u32 v;
        EXPECT_EQ(ioctl_addr(IOC_IF_GET_ADDR, "eth0", nullptr, &v), 0);
        EXPECT_EQ(v, ip(c.addr));
        EXPECT_EQ(ioctl_addr(IOC_IF_GET_NETMASK, "eth0", nullptr, &v), 0);
        EXPECT_EQ(v, ip(c.mask)) << c.addr;
        EXPECT_EQ(ioctl_addr(IOC_IF_GET_BRDADDR, "eth0", nullptr, &v), 0);
        EXPECT_EQ(v, ip(c.brd)) << c.addr;
        EXPECT_EQ(count_addrs(), 1);
    }
    // Each change removed the old address and added the new one.
    ASSERT_EQ(addr_events.size(), 5u);
    EXPECT_EQ(addr_events[1], std::make_pair(NETDEV_INETADDR_DOWN, ip("10.1.2.3")));
}

TEST_F(Devinet, BadAddressesMasksAndRightsAreRefused)
{
    EXPECT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "224.0.0.1"), -EINVAL);
    EXPECT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "240.0.0.1"), -EINVAL);
    EXPECT_EQ(ioctl_addr(IOC_IF_GET_ADDR, "eth0", nullptr), -EADDRNOTAVAIL);
    EXPECT_EQ(ioctl_addr(IOC_IF_GET_ADDR, "eth9", nullptr), -ENODEV);
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "10.0.0.1"), 0);
    EXPECT_EQ(ioctl_addr(IOC_IF_SET_NETMASK, "eth0", "255.0.255.0"), -EINVAL);
    EXPECT_EQ(ioctl_addr(IOC_IF_SET_NETMASK, "eth0", "255.255.0.0"), 0);
    u32 v;
    ioctl_addr(IOC_IF_GET_NETMASK, "eth0", nullptr, &v);
    EXPECT_EQ(v, ip("255.255.0.0"));
    EXPECT_EQ(in_dev_of(&eth0)->ifa_list->ifa_prefixlen, 16);
    EXPECT_EQ(ioctl_addr(0x89FF, "eth0", nullptr), -EINVAL);
    fake::has_capability = false;
    EXPECT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "10.0.0.2"), -EACCES);
    EXPECT_EQ(ioctl_addr(IOC_IF_GET_ADDR, "eth0", nullptr, &v), 0);
}

TEST_F(Devinet, SecondariesFollowTheirPrimary)
{
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "192.168.1.5"), 0);
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0:1", "192.168.1.6"), 0);
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0:2", "10.0.0.1"), 0);
    inetdev* in = in_dev_of(&eth0);
    ASSERT_EQ(count_addrs(), 3);
    // Primaries first (in order of arrival for one scope), then the
    // secondary.
    EXPECT_EQ(in->ifa_list->ifa_local, ip("192.168.1.5"));
    EXPECT_FALSE(in->ifa_list->ifa_next->ifa_flags & IFA_F_SECONDARY);
    EXPECT_EQ(in->ifa_list->ifa_next->ifa_local, ip("10.0.0.1"));
    EXPECT_EQ(in->ifa_list->ifa_next->ifa_next->ifa_local, ip("192.168.1.6"));
    EXPECT_TRUE(in->ifa_list->ifa_next->ifa_next->ifa_flags & IFA_F_SECONDARY);
    EXPECT_STREQ(in->ifa_list->ifa_next->ifa_next->ifa_label, "eth0:1");

    // The same local address twice.
    inet_ifa* dup = inet_alloc_ifa();
    dup->ifa_local = dup->ifa_address = ip("192.168.1.5");
    dup->ifa_mask = ip("255.255.255.0");
    EXPECT_EQ(inet_insert_ifa(in, dup), -EEXIST);

    // Address choice: the primary of the destination's subnet, else the first.
    EXPECT_EQ(inet_select_addr(&eth0, ip("192.168.1.77"), RT_SCOPE_UNIVERSE), ip("192.168.1.5"));
    EXPECT_EQ(inet_select_addr(&eth0, ip("10.7.7.7"), RT_SCOPE_UNIVERSE), ip("10.0.0.1"));
    EXPECT_EQ(inet_select_addr(&eth0, ip("8.8.8.8"), RT_SCOPE_UNIVERSE), ip("192.168.1.5"));
    EXPECT_NE(inet_addr_onlink(in, ip("192.168.1.9"), 0), nullptr);
    EXPECT_EQ(inet_addr_onlink(in, ip("192.168.1.9"), ip("172.16.0.1")), nullptr);

    // Removing the primary takes the secondary with it.
    addr_events.clear();
    inet_del_ifa(in, &in->ifa_list, 1);
    EXPECT_EQ(count_addrs(), 1);
    ASSERT_EQ(addr_events.size(), 2u);
    EXPECT_EQ(addr_events[0].second, ip("192.168.1.6"));
    EXPECT_EQ(addr_events[1].second, ip("192.168.1.5"));
}

TEST_F(Devinet, TheUpFlagOfAnAliasDeletesItOnlyThere)
{
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "192.168.1.5"), 0);
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0:7", "10.0.0.1"), 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "eth0:7");
    ifr.ifr_flags = 0;
    EXPECT_EQ(devinet_ioctl(IOC_IF_SET_FLAGS, &ifr), 0);
    EXPECT_EQ(count_addrs(), 1);
    last_flags = 0xFFFF;
    strcpy(ifr.ifr_name, "eth0");
    EXPECT_EQ(devinet_ioctl(IOC_IF_SET_FLAGS, &ifr), 0);
    EXPECT_EQ(last_flags, 0u);
    EXPECT_EQ(count_addrs(), 1);
}

TEST_F(Devinet, ForwardingSwitchReachesEveryDevice)
{
    ASSERT_EQ(ioctl_addr(IOC_IF_SET_ADDR, "eth0", "192.168.1.5"), 0);
    ipv4_devconf.forwarding = 1;
    inet_forward_change();
    EXPECT_EQ(ipv4_devconf.accept_redirects, 0);
    EXPECT_EQ(ipv4_devconf_dflt.forwarding, 1);
    EXPECT_EQ(in_dev_of(&eth0)->cnf.forwarding, 1);
    EXPECT_EQ(ip_statistics.IpForwarding, 1u);
    ipv4_devconf.forwarding = 0;
    inet_forward_change();
    EXPECT_EQ(ipv4_devconf.accept_redirects, 1);
    EXPECT_EQ(in_dev_of(&eth0)->cnf.forwarding, 0);
    EXPECT_EQ(ip_statistics.IpForwarding, 2u);
}

// An address brings its routes, and takes them away with it.
TEST_F(Devinet, AddressesBringTheirRoutes)
{
    ip_fib_init();
    memset(fib_tables, 0, sizeof(fib_tables));
    auto add_addr = [](const char* local, int len, const char* brd, const char* label) {
        inet_ifa* ifa = inet_alloc_ifa();
        ifa->ifa_local = ifa->ifa_address = ip(local);
        ifa->ifa_prefixlen = u8(len);
        ifa->ifa_mask = len ? __builtin_bswap32(~0u << (32 - len)) : 0;
        ifa->ifa_broadcast = brd ? ip(brd) : 0;
        strcpy(ifa->ifa_label, label);
        return inet_set_ifa(&eth0, ifa);
    };
    ASSERT_EQ(add_addr("10.1.2.3", 24, "10.1.2.255", "eth0"), 0);
    EXPECT_EQ(inet_addr_type(ip("10.1.2.3")), unsigned(RTN_LOCAL));
    EXPECT_EQ(inet_addr_type(ip("10.1.2.255")), unsigned(RTN_BROADCAST));
    EXPECT_EQ(inet_addr_type(ip("10.1.2.0")), unsigned(RTN_BROADCAST));
    EXPECT_EQ(inet_addr_type(ip("10.1.2.77")), unsigned(RTN_UNICAST));
    EXPECT_EQ(ip_dev_find(ip("10.1.2.3")), &eth0);
    route_key key;
    memset(&key, 0, sizeof(key));
    key.dst = ip("10.1.2.77");
    fib_result res{};
    ASSERT_EQ(fib_lookup(&key, &res), 0);
    EXPECT_EQ(res.prefixlen, 24);
    EXPECT_EQ(res.fi->fib_prefsrc, ip("10.1.2.3"));

    // A /32 address: its local route only.
    ASSERT_EQ(add_addr("172.16.0.1", 32, nullptr, "eth0:1"), 0);
    EXPECT_EQ(inet_addr_type(ip("172.16.0.1")), unsigned(RTN_LOCAL));
    key.dst = ip("172.16.0.2");
    EXPECT_EQ(fib_lookup(&key, &res), -ENETUNREACH);

    // Two addresses sharing a broadcast: removing one keeps it.
    ASSERT_EQ(add_addr("10.1.2.4", 24, "10.1.2.255", "eth0:2"), 0);
    inetdev* in = in_dev_of(&eth0);
    inet_ifa** ifap = &in->ifa_list;
    while ((*ifap)->ifa_local != ip("10.1.2.4"))
        ifap = &(*ifap)->ifa_next;
    inet_del_ifa(in, ifap, 1);
    EXPECT_EQ(inet_addr_type(ip("10.1.2.255")), unsigned(RTN_BROADCAST));
    EXPECT_EQ(inet_addr_type(ip("10.1.2.4")), unsigned(RTN_UNICAST));
    EXPECT_EQ(inet_addr_type(ip("10.1.2.3")), unsigned(RTN_LOCAL));
}

// An address request: header, body and attributes laid out as received.
struct addr_request {
    alignas(4) u8 buf[256];
    rtattr* attrs[RTA_SLOTS] = {};
    int used;
    netlink_header* nlh() { return reinterpret_cast<netlink_header*>(buf); }
    addr_request(int index, int prefixlen)
    {
        memset(buf, 0, sizeof(buf));
        auto* m = static_cast<ifaddr_msg*>(netlink_data(nlh()));
        m->family = 2;
        m->prefixlen = u8(prefixlen);
        m->index = index;
        used = netlink_space(sizeof(ifaddr_msg));
    }
    void put(u16 type, const void* data, int len)
    {
        auto* a = reinterpret_cast<rtattr*>(buf + used);
        a->rta_type = type;
        a->rta_len = u16(rta_length(len));
        memcpy(rta_data(a), data, len);
        attrs[type - 1] = a;
        used += rta_space(len);
    }
    void put_addr(u16 type, const char* text)
    {
        u32 v = ip(text);
        put(type, &v, 4);
    }
};

TEST_F(Devinet, AddressRequestsAddAndRemove)
{
    addr_request add(2, 24);
    add.put_addr(IFA_LOCAL, "192.168.5.1");
    add.put_addr(IFA_BROADCAST, "192.168.5.255");
    add.put(IFA_LABEL, "eth0:net", 9);
    ASSERT_EQ(inet_rtm_newaddr(nullptr, add.nlh(), add.attrs), 0);
    inetdev* in = in_dev_of(&eth0);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->ifa_list, nullptr);
    EXPECT_EQ(in->ifa_list->ifa_local, ip("192.168.5.1"));
    EXPECT_EQ(in->ifa_list->ifa_address, ip("192.168.5.1"));
    EXPECT_EQ(in->ifa_list->ifa_mask, ip("255.255.255.0"));
    EXPECT_EQ(in->ifa_list->ifa_broadcast, ip("192.168.5.255"));
    EXPECT_STREQ(in->ifa_list->ifa_label, "eth0:net");
    EXPECT_EQ(inet_rtm_newaddr(nullptr, add.nlh(), add.attrs), -EEXIST);

    addr_request bad(2, 33);
    bad.put_addr(IFA_LOCAL, "192.168.5.2");
    EXPECT_EQ(inet_rtm_newaddr(nullptr, bad.nlh(), bad.attrs), -EINVAL);
    addr_request nolocal(2, 24);
    EXPECT_EQ(inet_rtm_newaddr(nullptr, nolocal.nlh(), nolocal.attrs), -EINVAL);
    addr_request nodev(9, 24);
    nodev.put_addr(IFA_LOCAL, "192.168.5.2");
    EXPECT_EQ(inet_rtm_newaddr(nullptr, nodev.nlh(), nodev.attrs), -ENODEV);

    // Removal by an address inside the subnet with the same prefix.
    addr_request other(2, 24);
    other.put_addr(IFA_ADDRESS, "192.168.6.0");
    EXPECT_EQ(inet_rtm_deladdr(nullptr, other.nlh(), other.attrs), -EADDRNOTAVAIL);
    addr_request del(2, 24);
    del.put_addr(IFA_ADDRESS, "192.168.5.77");
    EXPECT_EQ(inet_rtm_deladdr(nullptr, del.nlh(), del.attrs), 0);
    EXPECT_EQ(count_addrs(), 0);
}

}  // namespace
