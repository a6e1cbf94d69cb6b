// IPv4 receive and local delivery over fake routes, raw sockets, ICMP and
// option parsing: header checks and their counters, trimming, the
// protocol table's clone rules, raw delivery with the ICMP filter,
// protocol-unreachable, source routes and the input filter's verdicts.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inetdevice.h>
#include <vemox/ip.h>
#include <vemox/netdevice.h>
#include <vemox/protocol.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <uapi/route.h>

// ---------------------------------------------------------------------------
// Fakes of the neighbours of IP input.

namespace {

struct event {
    std::string who;
    bool clone;
    unsigned len;
};
std::vector<event> events;
std::vector<std::pair<int, int>> icmp_sent;
int routes_asked;
int forwarded;
bool route_fails;

int forward_input(sk_buff* skb)
{
    forwarded++;
    kfree_skb(skb);
    return 0;
}

rt_cache_entry route;

// Raw sockets: a list of (sock, protocol, filter bits).
struct raw_entry {
    sock sk;
    u16 protocol;
    u32 filter;
    std::string name;
};
std::vector<raw_entry*> raws;

}  // namespace


int ip_route_input(sk_buff* skb, u32, u32, u8, netdevice*)
{
    routes_asked++;
    if (route_fails)
        return -22;
    dst_hold(&route.u);
    skb->dst = &route.u;
    return 0;
}

void icmp_send(sk_buff*, int type, int code, u32) { icmp_sent.push_back({type, code}); }

// The chain of the sockets' own links, from sk on.
sock* raw_v4_lookup(sock* sk, u16 num, u32, u32, int)
{
    for (; sk; sk = sk->next)
        for (raw_entry* r : raws)
            if (&r->sk == sk && r->protocol == num)
                return sk;
    return nullptr;
}

namespace {
// Links the sockets of raws in order into the chain of their protocol.
void link_raws()
{
    memset(raw_v4_htable, 0, sizeof(raw_v4_htable));
    for (size_t i = 0; i < raws.size(); i++) {
        raws[i]->sk.next = i + 1 < raws.size() ? &raws[i + 1]->sk : nullptr;
        if (i == 0)
            raw_v4_htable[raws[0]->protocol & 31] = &raws[0]->sk;
    }
}
}  // namespace

int raw_rcv(sock* sk, sk_buff* skb)
{
    for (raw_entry* r : raws)
        if (&r->sk == sk)
            events.push_back({r->name, skb->is_clone != 0, skb->len});
    kfree_skb(skb);
    return 0;
}

bool raw_icmp_filtered(sock* sk, u8 type)
{
    for (raw_entry* r : raws)
        if (&r->sk == sk)
            return (r->filter >> type) & 1;
    return false;
}

namespace {

template <int N>
struct handler_slot {
    static std::string name;
    static int handler(sk_buff* skb, unsigned short len)
    {
        events.push_back({name, skb->is_clone != 0, len});
        kfree_skb(skb);
        return 0;
    }
};
template <int N>
std::string handler_slot<N>::name;

inet_protocol make_proto(u8 number, int (*h)(sk_buff*, unsigned short))
{
    inet_protocol p{};
    p.handler = h;
    p.protocol = number;
    return p;
}

// Builds a received datagram: a 20-byte header (plus options), payload,
// then padding, behind 16 bytes of headroom.
sk_buff* datagram(u8 protocol, unsigned payload, unsigned padding = 0, std::vector<u8> options = {})
{
    unsigned hl = sizeof(iphdr) + options.size();
    sk_buff* skb = alloc_skb(16 + hl + payload + padding, GFP_ATOMIC);
    skb_reserve(skb, 16);
    u8* p = skb_put(skb, hl + payload + padding);
    memset(p, 0, hl + payload + padding);
    auto* iph = reinterpret_cast<iphdr*>(p);
    iph->version = 4;
    iph->ihl = hl / 4;
    iph->tot_len = __builtin_bswap16(u16(hl + payload));
    iph->ttl = 64;
    iph->protocol = protocol;
    iph->saddr = 0x0100000A;  // 10.0.0.1 as stored
    iph->daddr = 0x0200000A;
    memcpy(p + sizeof(iphdr), options.data(), options.size());
    ip_send_check(iph);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

netdevice dev;
inetdev in_dev;

class IpInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        static bool started = (skb_init(), true);
        (void)started;
        fwchain_init();
        events.clear();
        icmp_sent.clear();
        raws.clear();
        memset(raw_v4_htable, 0, sizeof(raw_v4_htable));
        routes_asked = forwarded = 0;
        route_fails = false;
        memset(&route, 0, sizeof(route));
        route.u.input = ip_local_deliver;
        memset(inet_protos, 0, sizeof(inet_protos));
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        memset(&dev, 0, sizeof(dev));
        dev.ifindex = 2;
        memset(&in_dev, 0, sizeof(in_dev));
        dev.ip_ptr = &in_dev;
        ipv4_devconf.accept_source_route = 0;
        ipv4_devconf.log_martians = 0;
        skbs_at_start = atomic_read(&net_skbcount);
    }
    void TearDown() override
    {
        // Every datagram taken in was freed exactly once.
        EXPECT_EQ(atomic_read(&net_skbcount), skbs_at_start);
    }
    int rcv(sk_buff* skb)
    {
        skb->dev = &dev;
        return ip_rcv(skb, &dev, nullptr);
    }
    int skbs_at_start = 0;
};

TEST_F(IpInput, BadHeadersAreCountedAndDropped)
{
    struct bad_case {
        const char* what;
        void (*spoil)(sk_buff* skb);
    } cases[] = {
        {"19 bytes", [](sk_buff* skb) { skb_trim(skb, 19); }},
        {"header length 4",
         [](sk_buff* skb) {
             ip_hdr(skb)->ihl = 4;
             ip_send_check(ip_hdr(skb));
         }},
        {"header longer than the buffer",
         [](sk_buff* skb) {
             ip_hdr(skb)->ihl = 15;
         }},
        {"version 6",
         [](sk_buff* skb) {
             ip_hdr(skb)->version = 6;
             ip_send_check(ip_hdr(skb));
         }},
        {"bad checksum", [](sk_buff* skb) { ip_hdr(skb)->check ^= 1; }},
        {"total length beyond the buffer",
         [](sk_buff* skb) {
             ip_hdr(skb)->tot_len = __builtin_bswap16(60);
             ip_send_check(ip_hdr(skb));
         }},
        {"total length below the header",
         [](sk_buff* skb) {
             ip_hdr(skb)->tot_len = __builtin_bswap16(16);
             ip_send_check(ip_hdr(skb));
         }},
    };
    handler_slot<0>::name = "udp";
    inet_protocol udp = make_proto(IPPROTO_UDP, handler_slot<0>::handler);
    inet_add_protocol(&udp);
    u32 n = 0;
    for (auto& c : cases) {
        sk_buff* skb = datagram(IPPROTO_UDP, 8);
        skb->network_hdr = skb->data;
        c.spoil(skb);
        EXPECT_EQ(rcv(skb), 0) << c.what;
        n++;
        EXPECT_EQ(ip_statistics.IpInReceives, n) << c.what;
        EXPECT_EQ(ip_statistics.IpInHdrErrors, n) << c.what;
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(routes_asked, 0);
}

TEST_F(IpInput, FramesForOtherHostsAndUnroutableOnesGoUncounted)
{
    sk_buff* skb = datagram(IPPROTO_UDP, 8);
    skb->pkt_type = PACKET_OTHERHOST;
    rcv(skb);
    EXPECT_EQ(ip_statistics.IpInReceives, 0u);

    route_fails = true;
    rcv(datagram(IPPROTO_UDP, 8));
    EXPECT_EQ(ip_statistics.IpInReceives, 1u);
    EXPECT_EQ(ip_statistics.IpInHdrErrors, 0u);
    EXPECT_TRUE(icmp_sent.empty());
}

TEST_F(IpInput, LinkPaddingIsTrimmedBeforeDelivery)
{
    handler_slot<0>::name = "udp";
    inet_protocol udp = make_proto(IPPROTO_UDP, handler_slot<0>::handler);
    inet_add_protocol(&udp);
    rcv(datagram(IPPROTO_UDP, 8, 10));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].len, 8u);
    EXPECT_FALSE(events[0].clone);
    EXPECT_EQ(ip_statistics.IpInHdrErrors, 0u);
}

TEST_F(IpInput, TwoHandlersOfOneProtocolShareByCloning)
{
    handler_slot<1>::name = "first";
    handler_slot<2>::name = "second";
    handler_slot<3>::name = "other";
    inet_protocol first = make_proto(47, handler_slot<1>::handler);
    inet_protocol other = make_proto(47 + 32, handler_slot<3>::handler);  // same bucket
    inet_protocol second = make_proto(47, handler_slot<2>::handler);
    inet_add_protocol(&first);
    inet_add_protocol(&other);
    inet_add_protocol(&second);
    EXPECT_EQ(second.copy, 1);
    EXPECT_EQ(other.copy, 0);
    EXPECT_EQ(first.copy, 0);

    rcv(datagram(47, 4));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].who, "second");
    EXPECT_TRUE(events[0].clone);
    EXPECT_EQ(events[1].who, "first");
    EXPECT_FALSE(events[1].clone);

    // Removing the later-added one: the remaining one gets the buffer.
    EXPECT_EQ(inet_del_protocol(&second), 0);
    EXPECT_EQ(inet_del_protocol(&second), -1);
    events.clear();
    rcv(datagram(47, 4));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].who, "first");
    EXPECT_FALSE(events[0].clone);

    // Removing the earlier-added one of a pair from the middle of a chain
    // clears the copy flag of the one before it.
    inet_add_protocol(&second);  // second, other, first
    EXPECT_EQ(second.copy, 1);
    EXPECT_EQ(inet_del_protocol(&first), 0);
    EXPECT_EQ(second.copy, 0);
    events.clear();
    rcv(datagram(47, 4));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].who, "second");
    EXPECT_FALSE(events[0].clone);
}

TEST_F(IpInput, UnknownProtocolIsRefusedUnlessARawSocketTakesIt)
{
    rcv(datagram(99, 4));
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0], std::make_pair(ICMP_DEST_UNREACH, ICMP_PROT_UNREACH));

    raw_entry r{};
    r.protocol = 99;
    r.name = "raw";
    raws.push_back(&r);
    link_raws();
    rcv(datagram(99, 4));
    EXPECT_EQ(icmp_sent.size(), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].who, "raw");
    EXPECT_FALSE(events[0].clone);
}

TEST_F(IpInput, RawSocketsAndHandlersShareAndTheIcmpFilterHides)
{
    handler_slot<4>::name = "icmp";
    inet_protocol icmp = make_proto(IPPROTO_ICMP, handler_slot<4>::handler);
    inet_add_protocol(&icmp);
    raw_entry a{}, b{};
    a.protocol = b.protocol = IPPROTO_ICMP;
    a.name = "a";
    b.name = "b";
    b.filter = 1u << ICMP_ECHO;
    raws = {&a, &b};
    link_raws();

    // An echo request: b filters it; a keeps the buffer, the handler a clone.
    sk_buff* skb = datagram(IPPROTO_ICMP, 8);
    skb->data[20] = ICMP_ECHO;
    rcv(skb);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].who, "icmp");
    EXPECT_TRUE(events[0].clone);
    EXPECT_EQ(events[1].who, "a");
    EXPECT_FALSE(events[1].clone);

    // An echo reply: both sockets see it, the earlier one a clone.
    events.clear();
    skb = datagram(IPPROTO_ICMP, 8);
    skb->data[20] = ICMP_ECHOREPLY;
    rcv(skb);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].who, "a");
    EXPECT_TRUE(events[0].clone);
    EXPECT_EQ(events[1].who, "icmp");
    EXPECT_TRUE(events[1].clone);
    EXPECT_EQ(events[2].who, "b");
    EXPECT_FALSE(events[2].clone);
    EXPECT_TRUE(icmp_sent.empty());
}

TEST_F(IpInput, SourceRoutesFollowTheDeviceSettings)
{
    handler_slot<0>::name = "udp";
    inet_protocol udp = make_proto(IPPROTO_UDP, handler_slot<0>::handler);
    inet_add_protocol(&udp);
    std::vector<u8> lsrr = {131, 3, 4, 0};
    route.rt_type = RTN_LOCAL;

    // Refused on the device, silently, then logged.
    in_dev.cnf.accept_source_route = 1;
    rcv(datagram(IPPROTO_UDP, 8, 0, lsrr));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(netfake::log, "");
    in_dev.cnf.log_martians = 1;
    rcv(datagram(IPPROTO_UDP, 8, 0, lsrr));
    EXPECT_EQ(netfake::log, "<6>source route option 10.0.0.1 -> 10.0.0.2\n");
    EXPECT_TRUE(events.empty());

    // Accepted in "all" and on the device: delivered.
    ipv4_devconf.accept_source_route = 1;
    rcv(datagram(IPPROTO_UDP, 8, 0, lsrr));
    ASSERT_EQ(events.size(), 1u);

    // A malformed option (length 1) counts as a header error.
    rcv(datagram(IPPROTO_UDP, 8, 0, {7, 1, 0, 0}));
    EXPECT_EQ(ip_statistics.IpInHdrErrors, 1u);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(IpInput, OptionsGetAPrivateCopyWithAlignedHeadroom)
{
    handler_slot<0>::name = "udp";
    inet_protocol udp = make_proto(IPPROTO_UDP, handler_slot<0>::handler);
    inet_add_protocol(&udp);
    static sk_buff* seen;
    static int headroom;
    struct grab {
        static int handler(sk_buff* skb, unsigned short)
        {
            seen = skb;
            headroom = skb->network_hdr - skb->head;
            kfree_skb(skb);
            return 0;
        }
    };
    udp.handler = grab::handler;
    sk_buff* skb = datagram(IPPROTO_UDP, 8, 0, {1, 1, 1, 0});
    skb_push(skb, 2);
    skb_pull(skb, 2);
    skb->data += 2;  // headroom 18
    skb->tail += 2;
    memmove(skb->data, skb->data - 2, skb->len);
    rcv(skb);
    EXPECT_NE(seen, skb);
    EXPECT_EQ(headroom % 16, 0);
}

namespace fwfake {
int verdict;
u16 port;
int input(firewall_ops*, int, netdevice*, void*, void* arg, sk_buff**)
{
    *static_cast<u16*>(arg) = port;
    return verdict;
}
firewall_ops ops = {nullptr, nullptr, input, nullptr, 2, 0};
}  // namespace fwfake

TEST_F(IpInput, FilterVerdictsDecideTheWay)
{
    ASSERT_EQ(register_firewall(2, &fwfake::ops), 0);
    handler_slot<0>::name = "udp";
    inet_protocol udp = make_proto(IPPROTO_UDP, handler_slot<0>::handler);
    inet_add_protocol(&udp);
    route.u.input = forward_input;

    struct verdict_case {
        int verdict;
        u16 port;
        int forwarded, delivered, icmp_port;
    } cases[] = {
        {FW_BLOCK, 0, 0, 0, 0},       // denied: nothing
        {1, 0, 0, 0, 0},              // other low verdicts: dropped too
        {FW_ACCEPT, 0, 1, 0, 0},      // the route decides
        {FW_REDIRECT, 0, 1, 0, 0},    // no port: the route decides
        {FW_REDIRECT, 8080, 0, 1, 0}, // a port: delivered here
        {FW_REJECT, 0, 0, 0, 1},      // refused with port unreachable
    };
    for (auto& c : cases) {
        fwfake::verdict = c.verdict;
        fwfake::port = c.port;
        forwarded = 0;
        events.clear();
        icmp_sent.clear();
        rcv(datagram(IPPROTO_UDP, 8));
        EXPECT_EQ(forwarded, c.forwarded) << c.verdict << "/" << c.port;
        EXPECT_EQ((int)events.size(), c.delivered) << c.verdict << "/" << c.port;
        EXPECT_EQ((int)icmp_sent.size(), c.icmp_port) << c.verdict;
        if (c.icmp_port) {
            EXPECT_EQ(icmp_sent[0], std::make_pair(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));
        }
    }
    unregister_firewall(2, &fwfake::ops);
}

TEST_F(IpInput, RouterAlertSocketsOfTheProtocolTakeTheDatagram)
{
    raw_entry a{}, b{}, c{};
    a.name = "a";
    b.name = "b";
    c.name = "c";
    raws = {&a, &b, &c};
    a.sk.local_port = b.sk.local_port = IPPROTO_IGMP;
    c.sk.local_port = IPPROTO_UDP;
    ip_ra_entry eb{nullptr, &b.sk, nullptr}, ec{&eb, &c.sk, nullptr}, ea{&ec, &a.sk, nullptr};
    ip_ra_chain = &ea;

    sk_buff* skb = datagram(IPPROTO_IGMP, 8);
    skb->network_hdr = skb->data;
    EXPECT_EQ(ip_call_ra_chain(skb), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].who, "a");
    EXPECT_TRUE(events[0].clone);
    EXPECT_EQ(events[1].who, "b");
    EXPECT_FALSE(events[1].clone);

    skb = datagram(IPPROTO_TCP, 8);
    skb->network_hdr = skb->data;
    EXPECT_EQ(ip_call_ra_chain(skb), 0);
    kfree_skb(skb);
    ip_ra_chain = nullptr;
}

}  // namespace
