// IP-level socket options, control messages and the error queue, on bare
// socks: the option table's rules and results, the lengths of integer
// results, the router-alert list, control messages both ways, and errors
// queued by ICMP and by output and read back with their address records.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/dst.h>
#include <vemox/ip.h>
#include <vemox/route.h>
#include <asm/byteorder.h>
#include <uapi/in.h>
#include <uapi/socket.h>

// The counters live with the /proc files; only the default TTL is read.
ip_mib ip_statistics = [] {
    ip_mib m{};
    m.IpForwarding = 2;
    m.IpDefaultTTL = 64;
    return m;
}();

namespace {

u32 ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

bool start_once()
{
    static bool started = (skb_init(), sk_init(), true);
    return started;
}

class IpSockopt : public ::testing::Test {
protected:
    bool started = start_once();
    netfake::fake_socket fs;
    sock* sk = fs.sk;
    void SetUp() override
    {
        netfake::reset();
        fake::has_capability = 1;
        fake::fault_begin = fake::fault_end = nullptr;
        sk->family = AF_INET;
        sk->ip.ttl = 64;
        sk->ip.mc_ttl = 1;
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->error_queue);
        kfree(sk->ip.opt);
        sk->ip.opt = nullptr;
        while (ip_ra_chain) {
            ip_ra_entry* ra = ip_ra_chain;
            ip_ra_chain = ra->next;
            kfree(ra);
        }
    }
    int set(int opt, int val, int len = 4, int level = SOL_IP)
    {
        return ip_setsockopt(sk, level, opt, reinterpret_cast<char*>(&val), len);
    }
    // The integer result and the length written back.
    int get(int opt, int* len_out = nullptr, int len = 4)
    {
        int val = 0;
        int r = ip_getsockopt(sk, SOL_IP, opt, reinterpret_cast<char*>(&val), &len);
        if (len_out)
            *len_out = len;
        return r ? r : val;
    }
};

TEST_F(IpSockopt, SettingsFollowTheOptionRules)
{
    struct row {
        const char* what;
        int type;
        int opt, val, len;
        bool admin;
        int result;
        int reads;  // what getsockopt reads after, when the call succeeded
    };
    const row rows[] = {
        {"tos", SOCK_DGRAM, IP_TOS, 0x10, 4, false, 0, 0x10},
        {"tos with bit 0", SOCK_DGRAM, IP_TOS, 0x11, 4, true, -EINVAL, 0},
        {"tos above a byte", SOCK_DGRAM, IP_TOS, 0x110, 4, true, -EINVAL, 0},
        {"critical precedence, user", SOCK_DGRAM, IP_TOS, 0xC0, 4, false, -EPERM, 0},
        {"critical precedence, admin", SOCK_DGRAM, IP_TOS, 0xC0, 4, true, 0, 0xC0},
        {"flash override, user", SOCK_DGRAM, IP_TOS, 0x80, 4, false, 0, 0x80},
        {"ttl", SOCK_DGRAM, IP_TTL, 200, 4, false, 0, 200},
        {"ttl as one byte", SOCK_DGRAM, IP_TTL, 7, 1, false, 0, 7},
        {"ttl default", SOCK_DGRAM, IP_TTL, -1, 4, false, 0, 64},
        {"ttl 0", SOCK_DGRAM, IP_TTL, 0, 4, false, -EINVAL, 0},
        {"ttl 256", SOCK_DGRAM, IP_TTL, 256, 4, false, -EINVAL, 0},
        {"ttl without value", SOCK_DGRAM, IP_TTL, 5, 0, false, -EINVAL, 0},
        {"header included, datagram", SOCK_DGRAM, IP_HDRINCL, 1, 4, false, -ENOPROTOOPT, 0},
        {"header included, raw", SOCK_RAW, IP_HDRINCL, 9, 4, false, 0, 1},
        {"discovery do", SOCK_DGRAM, IP_MTU_DISCOVER, 2, 4, false, 0, 2},
        {"discovery 3", SOCK_DGRAM, IP_MTU_DISCOVER, 3, 4, false, -EINVAL, 0},
        {"discovery -1", SOCK_DGRAM, IP_MTU_DISCOVER, -1, 4, false, -EINVAL, 0},
        {"error queue", SOCK_DGRAM, IP_RECVERR, 5, 4, false, 0, 1},
        {"multicast ttl", SOCK_DGRAM, IP_MULTICAST_TTL, 32, 4, false, 0, 32},
        {"multicast ttl default", SOCK_DGRAM, IP_MULTICAST_TTL, -1, 4, false, 0, 1},
        {"multicast ttl 256", SOCK_DGRAM, IP_MULTICAST_TTL, 256, 4, false, -EINVAL, 0},
        {"multicast ttl -2", SOCK_DGRAM, IP_MULTICAST_TTL, -2, 4, false, -EINVAL, 0},
        {"multicast loop off", SOCK_DGRAM, IP_MULTICAST_LOOP, 0, 1, false, 0, 0},
        {"multicast loop without value", SOCK_DGRAM, IP_MULTICAST_LOOP, 0, 0, false, -EINVAL, 0},
        {"membership too short", SOCK_DGRAM, IP_ADD_MEMBERSHIP, 0, 4, false, -EINVAL, 0},
        {"unknown option", SOCK_DGRAM, 99, 1, 4, false, -ENOPROTOOPT, 0},
        {"firewall, user", SOCK_DGRAM, 64, 1, 4, false, -EACCES, 0},
        {"masquerading, user", SOCK_DGRAM, 76, 1, 4, false, -EPERM, 0},
        {"masquerading, no value", SOCK_DGRAM, 76, 1, 0, true, -EINVAL, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sk->type = u16(r.type);
        sk->ip.mc_loop = 1;
        fake::has_capability = r.admin;
        EXPECT_EQ(set(r.opt, r.val, r.len), r.result);
        if (r.result == 0) {
            EXPECT_EQ(get(r.opt), r.reads);
        }
    }
    EXPECT_EQ(set(IP_TTL, 5, 4, SOL_SOCKET), -ENOPROTOOPT);
    EXPECT_EQ(get(IP_TTL), 64);  // the last good TTL stands
}

TEST_F(IpSockopt, TosSetsPriorityAndDropsTheRoute)
{
    auto* d = static_cast<dst*>(calloc(1, sizeof(rt_cache_entry)));
    atomic_set(&d->use, 2);
    sk->dst_cache = d;
    EXPECT_EQ(set(IP_TOS, 0x10), 0);
    EXPECT_EQ(sk->priority, u32(ip_tos2prio[8]));
    EXPECT_EQ(sk->dst_cache, nullptr);
    EXPECT_EQ(atomic_read(&d->use), 1);
    free(d);
}

TEST_F(IpSockopt, IntegerResultsTakeTheCallersLength)
{
    sk->ip.ttl = 200;
    int len;
    // One byte for a short length and a value below 255.
    u8 bytes[8];
    memset(bytes, 0xEE, sizeof(bytes));
    len = 1;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_TTL, reinterpret_cast<char*>(bytes), &len), 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(bytes[0], 200);
    EXPECT_EQ(bytes[1], 0xEE);
    // A long length gets 4 bytes, and 4 is written back.
    memset(bytes, 0xEE, sizeof(bytes));
    len = 8;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_TTL, reinterpret_cast<char*>(bytes), &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(bytes[0], 200);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(bytes[4], 0xEE);
    // A negative length is a huge one, not a small one.
    len = -1;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_TTL, reinterpret_cast<char*>(bytes), &len), 0);
    EXPECT_EQ(len, 4);
    // Level and option errors; a faulting length.
    EXPECT_EQ(ip_getsockopt(sk, SOL_SOCKET, IP_TTL, reinterpret_cast<char*>(bytes), &len), -EOPNOTSUPP);
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_ROUTER_ALERT, reinterpret_cast<char*>(bytes), &len), -ENOPROTOOPT);
    fake::fault_begin = &len;
    fake::fault_end = &len + 1;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_TTL, reinterpret_cast<char*>(bytes), &len), -EFAULT);
    int v = 9;
    fake::fault_begin = &v;
    fake::fault_end = &v + 1;
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_TTL, reinterpret_cast<char*>(&v), 4), -EFAULT);
    EXPECT_EQ(sk->ip.ttl, 200);
}

TEST_F(IpSockopt, ControlFlagsAndTheErrorQueueSwitch)
{
    const int opts[] = {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_RETOPTS};
    u8 want = 0;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(set(opts[i], 1), 0);
        want |= u8(1 << i);
        EXPECT_EQ(sk->ip.cmsg_flags, want);
        EXPECT_EQ(get(opts[i]), 1);
    }
    EXPECT_EQ(set(IP_RECVTTL, 0), 0);
    EXPECT_EQ(sk->ip.cmsg_flags, 0x1D);
    EXPECT_EQ(get(IP_RECVTTL), 0);

    EXPECT_EQ(set(IP_RECVERR, 1), 0);
    ip_local_error(sk, EMSGSIZE, ip(10, 0, 0, 1), htons(53), 1400);
    ip_local_error(sk, EMSGSIZE, ip(10, 0, 0, 1), htons(53), 1400);
    EXPECT_EQ(skb_queue_len(&sk->error_queue), 2u);
    // Turning the queue off empties it; errors are no longer kept.
    EXPECT_EQ(set(IP_RECVERR, 0), 0);
    EXPECT_EQ(skb_queue_len(&sk->error_queue), 0u);
    ip_local_error(sk, EMSGSIZE, ip(10, 0, 0, 1), htons(53), 1400);
    EXPECT_EQ(skb_queue_len(&sk->error_queue), 0u);
    EXPECT_EQ(atomic_read(&sk->recv_alloc), 0);
}

TEST_F(IpSockopt, OptionsReadBackAsGiven)
{
    // Record route with room for two addresses, then a no-op and the end.
    const u8 rr[12] = {IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END};
    ASSERT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, (char*)rr, 12), 0);
    ASSERT_NE(sk->ip.opt, nullptr);
    EXPECT_EQ(sk->ip.opt->rr, 20);

    u8 out[40];
    int len = 40;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_OPTIONS, (char*)out, &len), 0);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(memcmp(out, rr, 12), 0);
    len = 3;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_OPTIONS, (char*)out, &len), 0);
    EXPECT_EQ(len, 3);

    // Too long, and malformed: the old options stay.
    u8 big[44] = {};
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, (char*)big, 44), -EINVAL);
    const u8 bad[4] = {IPOPT_RR, 2, 4, 0};
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, (char*)bad, 4), -EINVAL);
    EXPECT_EQ(sk->ip.opt->optlen, 12);

    // No bytes clear them: the length reads back as 0.
    int live = netfake::kmalloc_live;
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_OPTIONS, nullptr, 0), 0);
    EXPECT_EQ(netfake::kmalloc_live, live);  // the old record was freed
    len = 40;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_OPTIONS, (char*)out, &len), 0);
    EXPECT_EQ(len, 0);
}

TEST_F(IpSockopt, MtuAndMulticastInterface)
{
    EXPECT_EQ(get(IP_MTU), -ENOTCONN);
    auto* d = static_cast<dst*>(calloc(1, sizeof(rt_cache_entry)));
    d->path_mtu = 1500;
    sk->dst_cache = d;
    EXPECT_EQ(get(IP_MTU), 1500);
    d->path_mtu = 0;
    EXPECT_EQ(get(IP_MTU), -ENOTCONN);
    sk->dst_cache = nullptr;
    free(d);

    // An unknown interface, by index or by address.
    ip_mreqn m{0, 0, 77};
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_MULTICAST_IF, (char*)&m, 12), -EADDRNOTAVAIL);
    u32 a = ip(10, 9, 9, 9);
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_MULTICAST_IF, (char*)&a, 4), -EADDRNOTAVAIL);
    // Nothing given clears the setting.
    sk->ip.mc_index = 3;
    sk->ip.mc_addr = a;
    EXPECT_EQ(ip_setsockopt(sk, SOL_IP, IP_MULTICAST_IF, nullptr, 0), 0);
    EXPECT_EQ(sk->ip.mc_index, 0);
    EXPECT_EQ(sk->ip.mc_addr, 0u);

    sk->ip.mc_index = 3;
    sk->ip.mc_addr = a;
    ip_mreqn out;
    memset(&out, 0xEE, sizeof(out));
    int len = 20;
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_MULTICAST_IF, (char*)&out, &len), 0);
    EXPECT_EQ(len, 12);
    EXPECT_EQ(out.imr_multiaddr, 0u);
    EXPECT_EQ(out.imr_address, a);
    EXPECT_EQ(out.imr_ifindex, 3);
    len = 4;
    memset(&out, 0xEE, sizeof(out));
    EXPECT_EQ(ip_getsockopt(sk, SOL_IP, IP_MULTICAST_IF, (char*)&out, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(out.imr_address, 0xEEEEEEEEu);
}

int destructed;
void count_destruct(sock*) { destructed++; }

TEST_F(IpSockopt, RouterAlertList)
{
    sk->type = SOCK_DGRAM;
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), -EINVAL);
    sk->type = SOCK_RAW;
    sk->protocol = IPPROTO_RAW;
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), -EINVAL);

    sk->protocol = IPPROTO_UDP;
    netfake::fake_socket other;
    other.sk->type = SOCK_RAW;
    other.sk->protocol = 89;
    EXPECT_EQ(ip_ra_control(other.sk, 1, nullptr), 0);
    int live = netfake::kmalloc_live;
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), 0);
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), -EADDRINUSE);
    EXPECT_EQ(netfake::kmalloc_live, live + 1);  // the second entry was not kept
    // Appended at the end.
    ASSERT_NE(ip_ra_chain, nullptr);
    EXPECT_EQ(ip_ra_chain->sk, other.sk);
    ASSERT_NE(ip_ra_chain->next, nullptr);
    EXPECT_EQ(ip_ra_chain->next->sk, sk);

    EXPECT_EQ(set(IP_ROUTER_ALERT, 0), 0);
    EXPECT_EQ(set(IP_ROUTER_ALERT, 0), -ENOBUFS);
    EXPECT_EQ(netfake::kmalloc_live, live);
    // No memory for the entry.
    netfake::kmalloc_fail = 1;
    EXPECT_EQ(set(IP_ROUTER_ALERT, 1), -ENOBUFS);
    netfake::kmalloc_fail = 0;

    destructed = 0;
    EXPECT_EQ(ip_ra_control(sk, 1, count_destruct), 0);
    EXPECT_EQ(ip_ra_control(sk, 0, nullptr), 0);
    EXPECT_EQ(destructed, 1);
    EXPECT_EQ(ip_ra_control(other.sk, 0, nullptr), 0);
    EXPECT_EQ(ip_ra_chain, nullptr);
}

// ---------------------------------------------------------------------------
// Control messages.

struct cmsg_area {
    alignas(4) u8 buf[256] = {};
    unsigned len = 0;
    void add(int level, int type, const void* data, unsigned n)
    {
        cmsghdr h{unsigned(CMSG_LEN(n)), level, type};
        memcpy(buf + len, &h, sizeof(h));
        memcpy(buf + len + sizeof(h), data, n);
        len += CMSG_SPACE(n);
    }
    msghdr msg()
    {
        msghdr m{};
        m.msg_control = buf;
        m.msg_controllen = len;
        return m;
    }
};

TEST_F(IpSockopt, SentControlMessages)
{
    ip_send_params ipc{ip(1, 2, 3, 4), 0, nullptr};

    // Too short an area is no control data.
    cmsg_area small;
    small.len = 11;
    msghdr m = small.msg();
    EXPECT_EQ(ip_cmsg_send(&m, &ipc), 0);

    // Packet information of the right size sets interface and source;
    // other levels are skipped.
    cmsg_area a;
    int creds[3] = {1, 2, 3};
    a.add(SOL_SOCKET, 2, creds, sizeof(creds));
    in_pktinfo info{4, ip(10, 0, 0, 2), ip(9, 9, 9, 9)};
    a.add(SOL_IP, IP_PKTINFO, &info, sizeof(info));
    const u8 rr[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
    a.add(SOL_IP, IP_RETOPTS, rr, sizeof(rr));
    m = a.msg();
    EXPECT_EQ(ip_cmsg_send(&m, &ipc), 0);
    EXPECT_EQ(ipc.oif, 4);
    EXPECT_EQ(ipc.addr, ip(10, 0, 0, 2));
    ASSERT_NE(ipc.opt, nullptr);
    EXPECT_EQ(ipc.opt->optlen, 8);
    EXPECT_EQ(ipc.opt->rr, 20);
    kfree(ipc.opt);

    struct bad {
        const char* what;
        cmsg_area area;
    };
    std::vector<bad> bads(4);
    bads[0].what = "packet information of 20 bytes";
    bads[0].area.add(SOL_IP, IP_PKTINFO, &info, 8);
    bads[1].what = "unknown type";
    bads[1].area.add(SOL_IP, IP_TTL, creds, 4);
    bads[2].what = "a message past the area";
    bads[2].area.add(SOL_IP, IP_PKTINFO, &info, sizeof(info));
    bads[2].area.len -= 4;
    bads[3].what = "a length shorter than a header";
    bads[3].area.add(SOL_IP, IP_PKTINFO, &info, sizeof(info));
    bads[3].area.buf[0] = 8;
    for (bad& b : bads) {
        SCOPED_TRACE(b.what);
        ip_send_params p{0, 0, nullptr};
        m = b.area.msg();
        EXPECT_EQ(ip_cmsg_send(&m, &p), -EINVAL);
    }
}

// A received datagram 10.0.0.9 -> 10.0.0.5 with TTL 33, TOS 0x10 and a
// record-route option, on an input route from device 2.
struct received {
    sk_buff* skb;
    rt_cache_entry rt{};
    explicit received(sock* owner)
    {
        skb = alloc_skb(128, GFP_KERNEL);
        static const u8 opts[8] = {IPOPT_RR, 7, 8, 10, 0, 0, 7, IPOPT_END};
        auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 8));
        memset(iph, 0, sizeof(*iph));
        iph->version = 4;
        iph->ihl = 7;
        iph->ttl = 33;
        iph->tos = 0x10;
        iph->saddr = ip(10, 0, 0, 9);
        iph->daddr = ip(10, 0, 0, 5);
        memcpy(iph + 1, opts, 8);
        skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
        ip_skb_cb* cb = IPCB(skb);
        memset(cb, 0, sizeof(*cb));
        cb->opt.optlen = 8;
        cb->opt.rr = 20;
        rt.rt_iif = 2;
        rt.rt_spec_dst = ip(10, 0, 0, 5);
        atomic_set(&rt.u.use, 1);
        skb->dst = &rt.u;
        skb->sk = owner;
    }
    ~received()
    {
        skb->dst = nullptr;
        skb->sk = nullptr;
        kfree_skb(skb);
    }
};

// The control messages of a receive area, as (type, data) in order.
std::vector<std::pair<int, std::vector<u8>>> parse(const u8* buf, unsigned len)
{
    std::vector<std::pair<int, std::vector<u8>>> out;
    for (unsigned off = 0; off + sizeof(cmsghdr) <= len;) {
        cmsghdr h;
        memcpy(&h, buf + off, sizeof(h));
        EXPECT_EQ(h.cmsg_level, SOL_IP);
        const u8* d = buf + off + sizeof(h);
        out.push_back({h.cmsg_type, std::vector<u8>(d, d + h.cmsg_len - sizeof(h))});
        off += CMSG_ALIGN(h.cmsg_len);
    }
    return out;
}

TEST_F(IpSockopt, ReceivedControlMessagesInOrder)
{
    received r(sk);
    u8 area[256];
    msghdr m{};
    m.msg_control = area;
    m.msg_controllen = sizeof(area);
    sk->ip.cmsg_flags = 0x1F;
    ip_cmsg_recv(&m, r.skb);
    auto msgs = parse(area, unsigned(sizeof(area) - m.msg_controllen));
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0].first, IP_PKTINFO);
    in_pktinfo info;
    ASSERT_EQ(msgs[0].second.size(), 12u);
    memcpy(&info, msgs[0].second.data(), 12);
    EXPECT_EQ(info.ipi_ifindex, 2);
    EXPECT_EQ(info.ipi_spec_dst, ip(10, 0, 0, 5));
    EXPECT_EQ(info.ipi_addr, ip(10, 0, 0, 5));
    EXPECT_EQ(msgs[1].first, IP_TTL);
    EXPECT_EQ(msgs[1].second, (std::vector<u8>{33, 0, 0, 0}));
    EXPECT_EQ(msgs[2].first, IP_TOS);
    EXPECT_EQ(msgs[2].second, (std::vector<u8>{0x10}));
    EXPECT_EQ(msgs[3].first, IP_RECVOPTS);
    EXPECT_EQ(msgs[3].second, (std::vector<u8>{IPOPT_RR, 7, 8, 10, 0, 0, 7, IPOPT_END}));
    // The reply's options: the recorded addresses, as a user gives them.
    EXPECT_EQ(msgs[4].first, IP_RETOPTS);
    EXPECT_EQ(msgs[4].second.size(), 8u);
    EXPECT_EQ(msgs[4].second[0], IPOPT_RR);
    EXPECT_EQ(m.msg_flags & MSG_CTRUNC, 0u);

    // Without a route the interface and local address are 0; without
    // options there is no options message; only what was asked for.
    r.skb->dst = nullptr;
    IPCB(r.skb)->opt.optlen = 0;
    sk->ip.cmsg_flags = 1 | 8;
    m.msg_control = area;
    m.msg_controllen = sizeof(area);
    ip_cmsg_recv(&m, r.skb);
    msgs = parse(area, unsigned(sizeof(area) - m.msg_controllen));
    ASSERT_EQ(msgs.size(), 1u);
    memcpy(&info, msgs[0].second.data(), 12);
    EXPECT_EQ(info.ipi_ifindex, 0);
    EXPECT_EQ(info.ipi_spec_dst, 0u);
    EXPECT_EQ(info.ipi_addr, ip(10, 0, 0, 5));
}

// ---------------------------------------------------------------------------
// The error queue.

struct error_read {
    int result;
    sockaddr_in name{};
    std::vector<u8> data;
    sock_extended_err ee{};
    sockaddr_in offender{};
    int types = 0;
    unsigned flags;
};

error_read read_error(sock* sk, int len)
{
    error_read e{};
    u8 data[64];
    iovec iov{data, len};
    u8 area[128];
    msghdr m{};
    m.msg_name = &e.name;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = area;
    m.msg_controllen = sizeof(area);
    e.result = ip_recv_error(sk, &m, len);
    e.flags = m.msg_flags;
    if (e.result >= 0)
        e.data.assign(data, data + e.result);
    for (auto& [type, bytes] : parse(area, unsigned(sizeof(area) - m.msg_controllen))) {
        e.types++;
        if (type == IP_RECVERR && bytes.size() == 32) {
            memcpy(&e.ee, bytes.data(), 16);
            memcpy(&e.offender, bytes.data() + 16, 16);
        }
    }
    return e;
}

TEST_F(IpSockopt, LocalErrorsQueueAndReadBack)
{
    EXPECT_EQ(read_error(sk, 10).result, -EAGAIN);
    sk->ip.recverr = 1;
    ip_local_error(sk, EMSGSIZE, ip(10, 0, 0, 1), htons(53), 1400);
    ip_local_error(sk, EHOSTUNREACH, ip(10, 0, 0, 2), htons(54), 0);
    error_read e = read_error(sk, 10);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.name.sin_family, AF_INET);
    EXPECT_EQ(e.name.sin_addr, ip(10, 0, 0, 1));
    EXPECT_EQ(e.name.sin_port, htons(53));
    EXPECT_EQ(e.ee.ee_errno, u32(EMSGSIZE));
    EXPECT_EQ(e.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(e.ee.ee_type, 0);
    EXPECT_EQ(e.ee.ee_info, 1400u);
    EXPECT_EQ(e.offender.sin_family, 0);
    EXPECT_EQ(e.offender.sin_addr, 0u);
    EXPECT_EQ(e.flags & MSG_ERRQUEUE, MSG_ERRQUEUE);
    // The pending error is the next one's.
    EXPECT_EQ(sk->err, EHOSTUNREACH);
    e = read_error(sk, 10);
    EXPECT_EQ(e.name.sin_addr, ip(10, 0, 0, 2));
    EXPECT_EQ(sk->err, 0);
    EXPECT_EQ(atomic_read(&sk->recv_alloc), 0);

    // A full receive space drops the error.
    sk->recv_buf = 1;
    ip_local_error(sk, EMSGSIZE, ip(10, 0, 0, 1), htons(53), 1400);
    EXPECT_EQ(skb_queue_len(&sk->error_queue), 0u);
}

// An ICMP port unreachable from 10.0.0.9 about a UDP datagram
// 10.0.0.5:1024 -> 10.0.0.7:53 that carried "hello!".
sk_buff* port_unreachable(u8** payload)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    auto* outer = reinterpret_cast<iphdr*>(skb_put(skb, 20));
    memset(outer, 0, 20);
    outer->version = 4;
    outer->ihl = 5;
    outer->saddr = ip(10, 0, 0, 9);
    outer->daddr = ip(10, 0, 0, 5);
    skb->network_hdr = reinterpret_cast<unsigned char*>(outer);
    u8* icmp = skb_put(skb, 8);
    memset(icmp, 0, 8);
    icmp[0] = 3;
    icmp[1] = 3;
    skb->transport_hdr = icmp;
    auto* quoted = reinterpret_cast<iphdr*>(skb_put(skb, 20));
    memset(quoted, 0, 20);
    quoted->version = 4;
    quoted->ihl = 5;
    quoted->saddr = ip(10, 0, 0, 5);
    quoted->daddr = ip(10, 0, 0, 7);
    u8* udp = skb_put(skb, 8);
    memset(udp, 0, 8);
    *payload = skb_put(skb, 6);
    memcpy(*payload, "hello!", 6);
    skb_pull(skb, 20);  // as ICMP sees it: data at the ICMP header
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    return skb;
}

TEST_F(IpSockopt, IcmpErrorsCarryTheOffenderAndPayload)
{
    u8* payload;
    sk_buff* skb = port_unreachable(&payload);
    ip_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, payload);
    EXPECT_EQ(skb_queue_len(&sk->error_queue), 0u);  // the queue is off

    sk->ip.recverr = 1;
    sk->ip.cmsg_flags = 2;  // the carried datagram's TTL comes first
    ip_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, payload);
    ip_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, payload);
    kfree_skb(skb);
    ASSERT_EQ(skb_queue_len(&sk->error_queue), 2u);

    error_read e = read_error(sk, 64);
    EXPECT_EQ(e.result, 6);
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "hello!");
    EXPECT_EQ(e.name.sin_addr, ip(10, 0, 0, 7));
    EXPECT_EQ(e.name.sin_port, htons(53));
    EXPECT_EQ(e.ee.ee_errno, u32(ECONNREFUSED));
    EXPECT_EQ(e.ee.ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(e.ee.ee_type, 3);
    EXPECT_EQ(e.ee.ee_code, 3);
    EXPECT_EQ(e.offender.sin_family, AF_INET);
    EXPECT_EQ(e.offender.sin_addr, ip(10, 0, 0, 9));
    EXPECT_EQ(e.types, 2);
    EXPECT_EQ(e.flags & MSG_TRUNC, 0u);

    // A short read is flagged truncated.
    e = read_error(sk, 2);
    EXPECT_EQ(e.result, 2);
    EXPECT_EQ(std::string(e.data.begin(), e.data.end()), "he");
    EXPECT_EQ(e.flags & MSG_TRUNC, MSG_TRUNC);
    EXPECT_EQ(atomic_read(&sk->recv_alloc), 0);
}

}  // namespace
