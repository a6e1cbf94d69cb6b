// UDP over the real output path with a recording route: automatic and
// explicit ports, the lookup's scores, what receive accepts, counts and
// answers, broadcast delivery, and the checksum of sent datagrams.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include "recording_route.h"
#include <vemox/firewall.h>
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/sock.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <uapi/in.h>

namespace {

constexpr u32 PEER = 0x0200000A;   // 10.0.0.2 as stored
constexpr u32 LOCAL = 0x0100000A;  // 10.0.0.1
constexpr u32 OTHER = 0x0300000A;  // 10.0.0.3, also ours

std::vector<std::pair<int, int>> icmp_sent;

// A datagram as received: IPv4 header, UDP header with the given length
// field and sum (sum true: computed), payload.
std::vector<u8> datagram(u16 sport, u16 dport, const std::vector<u8>& payload, int ulen = -1, bool sum = true,
                         u32 saddr = PEER, u32 daddr = LOCAL)
{
    std::vector<u8> d(28 + payload.size());
    d[0] = 0x45;
    d[2] = (u8)(d.size() >> 8);
    d[3] = (u8)d.size();
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    memcpy(&d[12], &saddr, 4);
    memcpy(&d[16], &daddr, 4);
    auto* uh = reinterpret_cast<udphdr*>(&d[20]);
    uh->source = htons(sport);
    uh->dest = htons(dport);
    uh->len = htons((u16)(ulen < 0 ? 8 + payload.size() : ulen));
    memcpy(&d[28], payload.data(), payload.size());
    if (sum) {
        u16 len = (u16)(8 + payload.size());
        uh->check = csum_tcpudp_magic(saddr, daddr, len, IPPROTO_UDP, csum_partial(uh, len, 0));
        if (!uh->check)
            uh->check = 0xFFFF;
    }
    return d;
}

class Udp : public ::testing::Test {
protected:
    netdevice dev{};
    rt_cache_entry in_rt{};
    std::vector<socket*> sockets;

    void SetUp() override
    {
        static bool started = (skb_init(), sk_init(), fwchain_init(), true);
        (void)started;
        netfake::reset();
        sent.clear();
        icmp_sent.clear();
        memset(udp_hash, 0, sizeof(udp_hash));
        memset(&udp_statistics, 0, sizeof(udp_statistics));
        memset(&ip_statistics, 0, sizeof(ip_statistics));
        udp_port_rover = 0;
        sysctl_local_port_range[0] = 1024;
        sysctl_local_port_range[1] = 4999;
        set_routes(dev, in_rt, LOCAL, PEER);
    }
    void TearDown() override
    {
        for (socket* s : sockets) {
            sock* sk = s->sock;
            udp_v4_unhash(sk);
            skb_queue_purge(&sk->recv_queue);
            sk_free(sk);
            delete s;
        }
    }

    // A UDP sock with a port, hashed, optionally bound and connected.
    sock* udp_sock(u16 port, u32 bound = 0, u32 peer = 0, u16 peer_port = 0, int dev_index = 0)
    {
        auto* s = new socket{};
        s->type = 2;
        sock* sk = sk_alloc(AF_INET, GFP_KERNEL, 1);
        sock_init_data(s, sk);
        sk->family = AF_INET;
        sk->prot = &udp_prot;
        sk->rcv_saddr = sk->saddr = bound;
        sk->daddr = peer;
        sk->dport = htons(peer_port);
        sk->bound_dev = dev_index;
        sk->ip.ttl = 64;
        if (port) {
            sk->local_port = port;
            sk->sport = htons(port);
            udp_v4_hash(sk);
        }
        sockets.push_back(s);
        return sk;
    }

    void receive(const std::vector<u8>& d, u32 flags = RTCF_LOCAL, u8 csum_state = 0)
    {
        sk_buff* skb = alloc_skb((unsigned)d.size() + 32, GFP_KERNEL);
        skb_reserve(skb, 16);
        memcpy(skb_put(skb, (unsigned)d.size()), d.data(), d.size());
        skb->network_hdr = skb->data;
        skb->transport_hdr = skb->data + 20;
        in_rt.rt_flags = flags;
        skb->dst = &in_rt.u;
        atomic_inc(&in_rt.u.use);
        skb->dev = &dev;
        skb->csum_state = csum_state;
        udp_rcv(skb, (unsigned short)(d.size() - 20));
    }

    static int queued(sock* sk) { return (int)skb_queue_len(&sk->recv_queue); }
};

}  // namespace

void icmp_send(sk_buff*, int type, int code, u32) { icmp_sent.push_back({type, code}); }

int ip_route_output(rt_cache_entry** rp, u32, u32, u32, int)
{
    atomic_inc(&out_rt.u.use);
    *rp = &out_rt;
    return 0;
}

void destroy_sock(sock*) {}
extern "C" {
icmp_mib icmp_statistics;
const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {};
}

TEST_F(Udp, AutomaticPortsPreferEmptyThenShortChains)
{
    // A rover outside the range starts again at its low end.
    udp_port_rover = 6000;
    sock* a = udp_sock(0);
    ASSERT_EQ(udp_v4_get_port(a, 0), 0);
    EXPECT_EQ(a->local_port, 1024);
    EXPECT_EQ(udp_port_rover, 1024);

    // Every chain from the rover on holds two sockets except one with a
    // single socket: its class gives the port, the used one skipped.
    memset(udp_hash, 0, sizeof(udp_hash));
    for (int c = 0; c < UDP_HTABLE_SIZE; c++) {
        udp_sock((u16)(1024 + c));
        if (c != 37)
            udp_sock((u16)(1024 + 128 + c));
    }
    udp_port_rover = 1024;
    sock* b = udp_sock(0);
    ASSERT_EQ(udp_v4_get_port(b, 0), 0);
    EXPECT_EQ(b->local_port, 1024 + 128 + 37);
}

TEST_F(Udp, AFullClassFailsAfterOnePass)
{
    // 256 ports: two of each class, all taken.
    sysctl_local_port_range[1] = 1024 + 255;
    for (int p = 1024; p < 1024 + 256; p++)
        udp_sock((u16)p);
    sock* sk = udp_sock(0);
    EXPECT_EQ(udp_v4_get_port(sk, 0), 1);
    EXPECT_EQ(sk->local_port, 0);
}

TEST_F(Udp, ExplicitPortsConflictOnOverlappingAddresses)
{
    struct {
        const char* what;
        u32 first_addr, second_addr;
        int first_dev, second_dev;
        bool reuse;
        int result;
    } cases[] = {
        {"both any address", 0, 0, 0, 0, false, 1},
        {"one any address", LOCAL, 0, 0, 0, false, 1},
        {"different addresses", LOCAL, OTHER, 0, 0, false, 0},
        {"same address", LOCAL, LOCAL, 0, 0, false, 1},
        {"both reuse", 0, 0, 0, 0, true, 0},
        {"different devices", 0, 0, 2, 3, false, 0},
        {"one device, one none", 0, 0, 2, 0, false, 0},
    };
    for (auto& c : cases) {
        memset(udp_hash, 0, sizeof(udp_hash));
        sock* a = udp_sock(0, c.first_addr, 0, 0, c.first_dev);
        a->reuse_addr = c.reuse;
        ASSERT_EQ(udp_v4_get_port(a, 5000), 0) << c.what;
        udp_v4_hash(a);
        sock* b = udp_sock(0, c.second_addr, 0, 0, c.second_dev);
        b->reuse_addr = c.reuse;
        EXPECT_EQ(udp_v4_get_port(b, 5000), c.result) << c.what;
    }
}

TEST_F(Udp, LookupTakesTheBestScoreAndSkipsMismatches)
{
    sock* any = udp_sock(53);
    sock* bound = udp_sock(53, LOCAL);
    sock* connected = udp_sock(53, LOCAL, PEER, 1000);
    udp_sock(53, OTHER, 0, 0, 7);  // another device: never for device 2
    udp_sock(54);

    EXPECT_EQ(udp_v4_lookup_longway(PEER, htons(1000), LOCAL, htons(53), 2), connected);
    EXPECT_EQ(udp_v4_lookup_longway(PEER, htons(1001), LOCAL, htons(53), 2), bound);
    EXPECT_EQ(udp_v4_lookup_longway(PEER, htons(1000), OTHER, htons(53), 2), any);
    EXPECT_EQ(udp_v4_lookup_longway(PEER, htons(1000), LOCAL, htons(55), 2), nullptr);
    // A dead and closed socket is passed over.
    connected->dead = 1;
    connected->state = TCP_CLOSE;
    EXPECT_EQ(udp_v4_lookup_longway(PEER, htons(1000), LOCAL, htons(53), 2), bound);

    // The cache serves device 0 only, and forgets on unhash.
    EXPECT_EQ(udp_v4_lookup(PEER, htons(1001), LOCAL, htons(53), 0), bound);
    udp_v4_unhash(bound);
    EXPECT_EQ(udp_v4_lookup(PEER, htons(1001), LOCAL, htons(53), 0), any);
}

TEST_F(Udp, ReceiveChecksLengthAndSum)
{
    sock* sk = udp_sock(7);
    std::vector<u8> payload = {1, 2, 3, 4, 5};

    receive(datagram(1000, 7, payload));
    EXPECT_EQ(queued(sk), 1);
    receive(datagram(1000, 7, payload, -1, false));
    EXPECT_EQ(queued(sk), 2) << "checksum 0 is not verified";
    std::vector<u8> bad = datagram(1000, 7, payload);
    bad[27] ^= 0x40;
    receive(bad);
    EXPECT_EQ(queued(sk), 2);
    receive(bad, RTCF_LOCAL, 2);
    EXPECT_EQ(queued(sk), 3) << "the driver vouched for it";
    receive(datagram(1000, 7, payload, 8 + 6, false));
    receive(datagram(1000, 7, payload, 7, false));
    EXPECT_EQ(queued(sk), 3);
    EXPECT_EQ(udp_statistics.InErrors, 3u);
    EXPECT_EQ(udp_statistics.InDatagrams, 3u);

    // A shorter length trims the payload.
    receive(datagram(1000, 7, payload, 8 + 2, false));
    ASSERT_EQ(queued(sk), 4);
    EXPECT_EQ(sk->recv_queue.prev->len, 8u + 2);
    EXPECT_TRUE(icmp_sent.empty());
}

TEST_F(Udp, UnboundPortsAreAnsweredUnlessBroadcast)
{
    receive(datagram(1000, 9, {1}));
    EXPECT_EQ(udp_statistics.NoPorts, 1u);
    ASSERT_EQ(icmp_sent.size(), 1u);
    EXPECT_EQ(icmp_sent[0], std::make_pair(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH));

    receive(datagram(1000, 9, {1}), RTCF_LOCAL | RTCF_BROADCAST);
    EXPECT_EQ(icmp_sent.size(), 1u) << "a broadcast nobody wants is dropped quietly";

    sock* a = udp_sock(9);
    sock* b = udp_sock(9);
    sock* c = udp_sock(9, 0, PEER, 1000);
    sock* elsewhere = udp_sock(9, 0, OTHER, 0);
    receive(datagram(1000, 9, {1}), RTCF_LOCAL | RTCF_BROADCAST);
    EXPECT_EQ(queued(a), 1);
    EXPECT_EQ(queued(b), 1);
    EXPECT_EQ(queued(c), 1);
    EXPECT_EQ(queued(elsewhere), 0);
}

TEST_F(Udp, SentDatagramsCarryAValidSumNeverZero)
{
    sock* sk = udp_sock(1234, LOCAL);
    auto send = [&](std::vector<u8> data, u16 dport) {
        iovec iov = {data.data(), long(data.size())};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = PEER;
        to.sin_port = htons(dport);
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        return udp_sendmsg(sk, &m, (int)data.size());
    };
    ASSERT_EQ(send({'h', 'i', '!', 0}, 7), 4);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<u8>& d = sent[0];
    ASSERT_EQ(d.size(), 20u + 8 + 4);
    auto* uh = reinterpret_cast<udphdr*>(&d[20]);
    EXPECT_EQ(ntohs(uh->len), 12);
    EXPECT_EQ(csum_tcpudp_magic(LOCAL, PEER, 12, IPPROTO_UDP, csum_partial(uh, 12, 0)), 0);
    EXPECT_EQ(udp_statistics.OutDatagrams, 1u);

    // Find a payload word that makes the sum come out 0: it goes as 0xFFFF.
    std::vector<u8> zero_sum = {0, 0};
    {
        udphdr h{htons(1234), htons(7), htons(10), 0};
        u16 rest = csum_tcpudp_magic(LOCAL, PEER, 10, IPPROTO_UDP, csum_partial(&h, 8, 0));
        // Adding the complement of the folded sum as data makes it 0xFFFF,
        // whose complement is 0.
        memcpy(zero_sum.data(), &rest, 2);
    }
    ASSERT_EQ(send(zero_sum, 7), 2);
    ASSERT_EQ(sent.size(), 2u);
    auto* uh2 = reinterpret_cast<udphdr*>(&sent[1][20]);
    EXPECT_EQ(uh2->check, 0xFFFF);

    // Ports and data whose words carry out of every addition, odd lengths
    // and a length near the largest: each sum verifies at the receiver.
    for (u16 dport : {u16(0xFFFF), u16(0xFFFE), u16(0x8001)})
        for (size_t n : {size_t(1), size_t(3), size_t(8), size_t(1472), size_t(65507)}) {
            std::vector<u8> ones(n, 0xFF);
            ASSERT_EQ(send(ones, dport), int(n)) << dport << " " << n;
            std::vector<u8>& last = sent.back();
            // A 65507-byte datagram leaves in fragments: check the first
            // one's header against the whole datagram's bytes.
            std::vector<u8> whole(last.begin() + 20, last.end());
            if (n > 1472) {
                whole.resize(8 + n);
                std::fill(whole.begin() + 8, whole.end(), 0xFF);
            }
            auto* h = reinterpret_cast<udphdr*>(whole.data());
            EXPECT_EQ(csum_tcpudp_magic(LOCAL, PEER, u16(8 + n), IPPROTO_UDP, csum_partial(h, int(8 + n), 0)), 0)
                << dport << " " << n;
        }
    sent.resize(2);

    sk->no_checksum = 1;
    ASSERT_EQ(send({1, 2}, 7), 2);
    EXPECT_EQ(reinterpret_cast<udphdr*>(&sent[2][20])->check, 0);

    EXPECT_EQ(send({1}, 0), -EINVAL) << "port 0";
    std::vector<u8> big(70000);
    EXPECT_EQ(send(big, 7), -EMSGSIZE);
}
