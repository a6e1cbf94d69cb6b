// IPv4 header options as byte strings: received options parsed and filled
// in (or answered with a parameter problem at the faulty byte), users'
// option records, building, echoing, undoing, fragmenting, and source
// routes on reception and forwarding.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/route.h>
#include <uapi/errno.h>
#include <uapi/route.h>
#include <uapi/time.h>

using bytes = std::vector<u8>;

namespace {

struct icmp_record {
    int type, code;
    u32 info;
};
std::vector<icmp_record> icmp_sent;

// Addresses as stored: 10.0.0.x.
constexpr u32 addr(u8 x) { return 0x0000000A | (u32)x << 24; }
constexpr u32 LOCAL = addr(2);       // this host's address on the route
constexpr u32 OTHER_LOCAL = addr(3); // another of its addresses
constexpr u32 OUT = addr(9);         // the outgoing interface's address
constexpr u32 SENDER = addr(1);

// 3 days, 1 hour, 1 minute and 1.005 seconds: 3661005 ms after midnight.
constexpr long NOW_SEC = 3 * 86400 + 3661;
constexpr long NOW_USEC = 5000;

rt_cache_entry route;
std::vector<std::pair<u32, unsigned>> next_routes;  // asked destination -> type

bytes b32(u32 stored)
{
    const u8* p = reinterpret_cast<const u8*>(&stored);
    return bytes(p, p + 4);
}
bytes now_ms() { return {0x00, 0x37, 0xDC, 0xCD}; }  // 3661005

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

void icmp_send(sk_buff*, int type, int code, u32 info) { icmp_sent.push_back({type, code, info}); }

void do_gettimeofday(timeval* tv)
{
    tv->tv_sec = NOW_SEC;
    tv->tv_usec = NOW_USEC;
}

unsigned inet_addr_type(u32 a)
{
    if (a == LOCAL || a == OTHER_LOCAL)
        return RTN_LOCAL;
    return RTN_UNICAST;
}

void ip_rt_get_source(u8* where, rt_cache_entry*)
{
    u32 a = OUT;
    memcpy(where, &a, 4);
}

// Routing of the next source-route hop: the type the test set for it.
rt_cache_entry hop_routes[4];
int ip_route_input(sk_buff* skb, u32 daddr, u32, u8, netdevice*)
{
    for (size_t i = 0; i < next_routes.size(); i++)
        if (next_routes[i].first == daddr) {
            hop_routes[i].rt_type = next_routes[i].second;
            hop_routes[i].rt_dst = daddr;
            dst_hold(&hop_routes[i].u);
            skb->dst = &hop_routes[i].u;
            return 0;
        }
    return -EHOSTUNREACH;
}

namespace {

class IpOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::fresh();
        icmp_sent.clear();
        next_routes.clear();
        fake::has_capability = 0;
        memset(&route, 0, sizeof(route));
        route.rt_spec_dst = LOCAL;
        route.rt_type = RTN_LOCAL;
        route.rt_dst = LOCAL;
        atomic_set(&route.u.use, 1);
    }
    void TearDown() override
    {
        for (sk_buff* s : made)
            kfree_skb(s);
    }

    // A received datagram from SENDER to LOCAL with the given option bytes
    // (padded with end-of-list to a multiple of 4), routed by route.
    sk_buff* received(const bytes& options)
    {
        bytes o = options;
        while (o.size() & 3)
            o.push_back(0);
        sk_buff* skb = alloc_skb(16 + 20 + o.size() + 8, GFP_ATOMIC);
        skb_reserve(skb, 16);
        auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, 20 + o.size() + 8));
        memset(iph, 0, 20 + o.size() + 8);
        iph->version = 4;
        iph->ihl = (u8)(5 + o.size() / 4);
        iph->tot_len = htons((u16)(20 + o.size() + 8));
        iph->ttl = 64;
        iph->protocol = 17;
        iph->saddr = SENDER;
        iph->daddr = LOCAL;
        memcpy(iph + 1, o.data(), o.size());
        ip_send_check(iph);
        skb->network_hdr = skb->data;
        skb->pkt_type = PACKET_HOST;
        dst_hold(&route.u);
        skb->dst = &route.u;
        memset(IPCB(skb), 0, sizeof(ip_skb_cb));
        made.push_back(skb);
        return skb;
    }
    static bytes options_of(sk_buff* skb, size_t n)
    {
        return bytes(skb->network_hdr + 20, skb->network_hdr + 20 + n);
    }
    std::vector<sk_buff*> made;
};

}  // namespace

// Received options: what the parser writes and records, or the single
// parameter problem pointing at the first faulty byte (offsets count from
// the header start, options begin at 20).
TEST_F(IpOptions, ReceivedOptionsTable)
{
    bytes rr39 = cat({{7, 39, 4}, bytes(36, 0)});
    struct {
        const char* name;
        bytes in;
        int problem;  // offset of the faulty byte, -1 = accepted
        bytes out;    // the option bytes afterwards (when accepted)
        u8 rr, ts, srr, ra;
    } cases[] = {
        {"record route gets the specific destination", rr39, -1, cat({{7, 39, 8}, b32(LOCAL), bytes(32, 0), {0}}),
         20, 0, 0, 0},
        {"full record route passes unchanged", cat({{7, 7, 8}, b32(addr(5))}), -1,
         cat({{7, 7, 8}, b32(addr(5)), {0}}), 20, 0, 0, 0},
        {"record route pointer below 4", {7, 7, 3, 0, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"record route slot past its length", {7, 6, 4, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"record route shorter than 3", {1, 7, 2, 0}, 22, {}, 0, 0, 0, 0},
        {"two record routes", cat({{7, 3, 4, 7, 3, 4}}), 23, {}, 0, 0, 0, 0},
        {"length byte 1", {1, 7, 1, 0}, 21, {}, 0, 0, 0, 0},
        {"length past the options", {1, 1, 7, 9, 4, 0, 0, 0}, 22, {}, 0, 0, 0, 0},
        {"a type with no room for its length", {1, 1, 1, 7}, 23, {}, 0, 0, 0, 0},
        {"timestamp only gets the time", cat({{68, 12, 5, 0}, bytes(8, 0)}), -1,
         cat({{68, 12, 9, 0}, now_ms(), bytes(4, 0)}), 0, 20, 0, 0},
        {"timestamp with address", cat({{68, 12, 5, 1}, bytes(8, 0)}), -1,
         cat({{68, 12, 13, 1}, b32(LOCAL), now_ms()}), 0, 20, 0, 0},
        {"prespecified: our address gets a time", cat({{68, 12, 5, 3}, b32(OTHER_LOCAL), bytes(4, 0)}), -1,
         cat({{68, 12, 13, 3}, b32(OTHER_LOCAL), now_ms()}), 0, 20, 0, 0},
        {"prespecified: another host's turn", cat({{68, 12, 5, 3}, b32(addr(7)), bytes(4, 0)}), -1,
         cat({{68, 12, 5, 3}, b32(addr(7)), bytes(4, 0)}), 0, 20, 0, 0},
        {"full timestamp counts an overflow", cat({{68, 8, 9, 0xE0}, now_ms()}), -1,
         cat({{68, 8, 9, 0xF0}, now_ms()}), 0, 20, 0, 0},
        {"full timestamp with 15 overflows", cat({{68, 8, 9, 0xF0}, bytes(4, 0)}), 23, {}, 0, 0, 0, 0},
        {"timestamp pointer below 5", cat({{68, 8, 4, 0}, bytes(4, 0)}), 22, {}, 0, 0, 0, 0},
        {"timestamp shorter than 4", {1, 68, 3, 5}, 22, {}, 0, 0, 0, 0},
        {"timestamp with address without room", cat({{68, 8, 5, 1}, bytes(4, 0)}), 22, {}, 0, 0, 0, 0},
        {"received timestamp of unknown flag type", cat({{68, 8, 5, 2}, bytes(4, 0)}), -1,
         cat({{68, 8, 5, 2}, bytes(4, 0)}), 0, 0, 0, 0},
        {"strict source route recorded", cat({{137, 7, 4}, b32(addr(5))}), -1,
         cat({{137, 7, 4}, b32(addr(5)), {0}}), 0, 0, 20, 0},
        {"source route pointer below 4", cat({{131, 7, 3}, b32(addr(5))}), 22, {}, 0, 0, 0, 0},
        {"two source routes", cat({{131, 3, 4, 137, 3, 4}}), 23, {}, 0, 0, 0, 0},
        {"router alert 0 recorded", {148, 4, 0, 0}, -1, {148, 4, 0, 0}, 0, 0, 0, 20},
        {"router alert 1 ignored", {148, 4, 0, 1}, -1, {148, 4, 0, 1}, 0, 0, 0, 0},
        {"router alert shorter than 4", {1, 148, 3, 0}, 22, {}, 0, 0, 0, 0},
        {"unknown option skipped", {1, 30, 3, 9}, -1, {1, 30, 3, 9}, 0, 0, 0, 0},
        {"bytes after the end are cleared", {1, 0, 5, 6}, -1, {1, 0, 0, 0}, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        icmp_sent.clear();
        sk_buff* skb = received(c.in);
        int err = ip_options_compile(nullptr, skb);
        ip_options* opt = &IPCB(skb)->opt;
        if (c.problem >= 0) {
            EXPECT_EQ(err, -EINVAL);
            ASSERT_EQ(icmp_sent.size(), 1u);
            EXPECT_EQ(icmp_sent[0].type, ICMP_PARAMETERPROB);
            EXPECT_EQ(icmp_sent[0].code, 0);
            EXPECT_EQ(icmp_sent[0].info, htonl((u32)c.problem << 24));
            continue;
        }
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(icmp_sent.empty());
        EXPECT_EQ(options_of(skb, c.out.size()), c.out);
        EXPECT_EQ(opt->rr, c.rr);
        EXPECT_EQ(opt->ts, c.ts);
        EXPECT_EQ(opt->srr, c.srr);
        EXPECT_EQ(opt->router_alert, c.ra);
        EXPECT_EQ(opt->optlen, (c.in.size() + 3) & ~3u);
    }
}

// Users' option records: source routes move their first address to the
// first hop, bad shapes and privileged options are refused with -22.
TEST_F(IpOptions, UserRecords)
{
    ip_options* opt = nullptr;
    bytes lsrr = cat({{131, 11, 4}, b32(addr(5)), b32(addr(6))});
    ASSERT_EQ(ip_options_get(&opt, lsrr.data(), (int)lsrr.size(), false), 0);
    EXPECT_EQ(opt->faddr, addr(5));
    EXPECT_EQ(opt->optlen, 12);
    EXPECT_EQ(opt->flags & (IPOPT_USER | IPOPT_HELD | IPOPT_STRICT), IPOPT_USER | IPOPT_HELD);
    EXPECT_EQ(opt->srr, 20);
    EXPECT_EQ(bytes(opt->data, opt->data + 7), cat({{131, 11, 4}, b32(addr(6))}));
    EXPECT_EQ(opt->data[11], 0) << "padded with end of list";
    // Undone, the record holds what the user gave.
    ip_options_undo(opt);
    EXPECT_EQ(bytes(opt->data, opt->data + 11), lsrr);
    kfree(opt);

    struct {
        const char* name;
        bytes in;
        bool with_cap;
        int err;
    } cases[] = {
        {"source route of length 10", cat({{131, 10, 4}, b32(addr(5)), {0, 0, 0}}), false, -EINVAL},
        {"source route with a pointer past 4", cat({{131, 11, 8}, b32(addr(5)), b32(addr(6))}), false, -EINVAL},
        {"unknown option", {30, 4, 0, 0}, false, -EINVAL},
        {"unknown option, privileged", {30, 4, 0, 0}, true, 0},
        {"timestamp flag type 2", cat({{68, 8, 5, 2}, bytes(4, 0)}), false, -EINVAL},
        {"timestamp flag type 2, privileged", cat({{68, 8, 5, 2}, bytes(4, 0)}), true, 0},
        {"record route", cat({{7, 7, 4}, bytes(4, 0)}), false, 0},
        {"more than a header holds", bytes(41, 1), true, -EINVAL},
        {"empty", {}, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::has_capability = c.with_cap;
        int live = netfake::kmalloc_live;
        opt = nullptr;
        EXPECT_EQ(ip_options_get(&opt, c.in.data(), (int)c.in.size(), false), c.err);
        EXPECT_TRUE(icmp_sent.empty());
        if (c.err) {
            EXPECT_EQ(netfake::kmalloc_live, live) << "record freed";
        }
        kfree(opt);
    }

    // From user memory that faults.
    bytes rr = cat({{7, 7, 4}, bytes(4, 0)});
    fake::fault_begin = rr.data() + 4;
    fake::fault_end = rr.data() + 8;
    EXPECT_EQ(ip_options_get(&opt, rr.data(), (int)rr.size(), true), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
    ASSERT_EQ(ip_options_get(&opt, rr.data(), (int)rr.size(), true), 0);
    EXPECT_EQ(opt->data[2], 8) << "the slot is taken for the outgoing address";
    EXPECT_EQ(opt->flags & IPOPT_RR_NEEDADDR, IPOPT_RR_NEEDADDR);
    kfree(opt);
}

// Building a header from a user's record: the destination closes the
// source route, the outgoing address and time fill their slots; fragments
// after the first carry no record route or timestamp.
TEST_F(IpOptions, BuildFillsSlotsAndFragmentsDropNonCopied)
{
    ip_options* opt = nullptr;
    bytes o = cat({{131, 11, 4}, b32(addr(5)), b32(addr(6)), {7, 7, 4}, bytes(4, 0), {68, 12, 5, 1}, bytes(8, 0)});
    ASSERT_EQ(ip_options_get(&opt, o.data(), (int)o.size(), false), 0);
    ASSERT_EQ(opt->optlen, 32);

    for (int is_frag : {0, 1}) {
        SCOPED_TRACE(is_frag ? "later fragment" : "first fragment");
        sk_buff* skb = received(bytes(32, 0));
        ip_options_build(skb, opt, addr(8), &route, is_frag);
        bytes srr = cat({{131, 11, 4}, b32(addr(6)), b32(addr(8))});
        bytes expect = is_frag ? cat({srr, bytes(7 + 12, IPOPT_NOOP), {0, 0}})
                               : cat({srr, {7, 7, 8}, b32(OUT), {68, 12, 13, 1}, b32(OUT), now_ms(), {0, 0}});
        EXPECT_EQ(options_of(skb, 32), expect);
        EXPECT_EQ(IPCB(skb)->opt.flags & IPOPT_HELD, 0);
        EXPECT_EQ(IPCB(skb)->opt.rr, is_frag ? 0 : 31);
    }
    kfree(opt);

    // Cutting a received header down for the later fragments of a split.
    sk_buff* skb = received(cat({{7, 7, 4}, bytes(4, 0), {131, 7, 4}, b32(addr(5)), {148, 4, 0, 0}}));
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    ip_options_fragment(skb);
    EXPECT_EQ(options_of(skb, 20),
              cat({bytes(7, IPOPT_NOOP), {131, 7, 4}, b32(addr(5)), {148, 4, 0, 0}, {0, 0}}));
    EXPECT_EQ(IPCB(skb)->opt.rr, 0);
    EXPECT_EQ(IPCB(skb)->opt.flags & IPOPT_RR_NEEDADDR, 0);
    EXPECT_EQ(IPCB(skb)->opt.srr, 27);
}

// Replies: the record route and timestamp get room for this host, and a
// source route comes back reversed without the sender itself.
TEST_F(IpOptions, EchoReversesTheSourceRoute)
{
    struct {
        const char* name;
        bytes in;
        bytes out;
        u32 faddr;
    } cases[] = {
        {"three hops passed", cat({{131, 15, 16}, b32(addr(5)), b32(addr(6)), b32(addr(7))}),
         cat({{131, 15, 4}, b32(addr(6)), b32(addr(5)), b32(LOCAL), {0}}), addr(7)},
        {"the sender's own address left out", cat({{137, 15, 16}, b32(SENDER), b32(addr(6)), b32(addr(7))}),
         cat({{137, 11, 4}, b32(addr(6)), b32(LOCAL), {0}}), addr(7)},
        {"one hop passed", cat({{131, 11, 8}, b32(addr(5)), b32(addr(6))}), cat({{131, 7, 4}, b32(LOCAL), {0}}),
         addr(5)},
        {"one hop, the sender: no route", cat({{131, 11, 8}, b32(SENDER), b32(addr(6))}), {}, 0},
        {"nothing passed: no route", cat({{131, 7, 4}, b32(addr(5))}), {}, 0},
        {"record route gets room", cat({{7, 11, 4}, bytes(8, 0)}), cat({{7, 11, 12}, b32(LOCAL), bytes(4, 0), {0}}),
         0},
        {"timestamp with address gets room", cat({{68, 20, 5, 1}, bytes(16, 0)}),
         cat({{68, 20, 21, 1}, b32(LOCAL), now_ms(), bytes(8, 0)}), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = received(c.in);
        ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
        bytes before = options_of(skb, c.in.size());
        alignas(4) u8 room[sizeof(ip_options) + 40];
        auto* dopt = reinterpret_cast<ip_options*>(room);
        ASSERT_EQ(ip_options_echo(dopt, skb), 0);
        EXPECT_EQ(dopt->optlen, c.out.size());
        EXPECT_EQ(bytes(dopt->data, dopt->data + dopt->optlen), c.out);
        EXPECT_EQ(dopt->faddr, c.faddr);
        EXPECT_EQ(dopt->flags & IPOPT_HELD, IPOPT_HELD);
        EXPECT_EQ(options_of(skb, c.in.size()), before) << "the received datagram is left as it was";
    }

    sk_buff* plain = received({});
    alignas(4) u8 room[sizeof(ip_options) + 40];
    auto* dopt = reinterpret_cast<ip_options*>(room);
    ASSERT_EQ(ip_options_compile(nullptr, plain), 0);
    EXPECT_EQ(ip_options_echo(dopt, plain), 0);
    EXPECT_EQ(dopt->optlen, 0);
}

// Source routes on reception: strict ones through a forwarding route are
// refused at the destination byte; one that reaches us goes on to its
// next hop, consuming our own addresses, and is marked hit; forwarding
// then writes the outgoing address into the slot.
TEST_F(IpOptions, SourceRoutesOnReceptionAndForwarding)
{
    route.rt_type = RTN_UNICAST;
    sk_buff* skb = received(cat({{137, 7, 4}, b32(addr(5))}));
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    EXPECT_EQ(ip_options_rcv_srr(skb), -EINVAL);
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0].info, htonl(16u << 24));

    skb = received(cat({{131, 7, 4}, b32(addr(5))}));
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    EXPECT_EQ(ip_options_rcv_srr(skb), 0) << "a loose route may pass through";

    route.rt_type = RTN_LOCAL;
    skb = received(cat({{131, 11, 4}, b32(addr(5)), b32(addr(6))}));
    skb->pkt_type = PACKET_BROADCAST;
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    EXPECT_EQ(ip_options_rcv_srr(skb), -EINVAL);

    icmp_sent.clear();
    next_routes = {{OTHER_LOCAL, RTN_LOCAL}, {addr(6), RTN_UNICAST}};
    skb = received(cat({{131, 11, 4}, b32(OTHER_LOCAL), b32(addr(6))}));
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    ASSERT_EQ(ip_options_rcv_srr(skb), 0);
    EXPECT_EQ(skb->dst, &hop_routes[1].u);
    EXPECT_EQ(ip_hdr(skb)->daddr, OTHER_LOCAL) << "our own next address consumed";
    EXPECT_EQ(IPCB(skb)->opt.flags & IPOPT_SRR_HIT, IPOPT_SRR_HIT);
    EXPECT_TRUE(icmp_sent.empty());

    ip_forward_options(skb);
    EXPECT_EQ(options_of(skb, 11), cat({{131, 11, 12}, b32(OTHER_LOCAL), b32(OUT)}));
    EXPECT_EQ(ip_hdr(skb)->daddr, addr(6));
    EXPECT_EQ(ip_fast_csum(skb->network_hdr, ip_hdr(skb)->ihl), 0) << "checksum redone";
    EXPECT_EQ(IPCB(skb)->opt.flags & IPOPT_CHANGED, 0);

    // A next hop that does not route restores the old route.
    next_routes.clear();
    skb = received(cat({{131, 7, 4}, b32(addr(5))}));
    ASSERT_EQ(ip_options_compile(nullptr, skb), 0);
    EXPECT_EQ(ip_options_rcv_srr(skb), -EINVAL);
    EXPECT_EQ(skb->dst, &route.u);
}
