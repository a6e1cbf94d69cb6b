// The IPv4 counter files: each block's header and value lines in order,
// the read window over the whole text, and sockstat's per-transport lines.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../net_fakes.h"
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include <vemox/timer.h>
#include <vemox/fs.h>
#include <asm/byteorder.h>

icmp_mib icmp_statistics;

int socket_get_info(char* buffer, char** start, off_t, int)
{
    *start = buffer;
    return sprintf(buffer, "sockets: used %d\n", 7);
}

namespace {

std::string read_all(get_info_t* fn, off_t offset = 0, int length = 3072)
{
    static char page[4096];
    char* start = nullptr;
    int n = fn(page, &start, offset, length, 0);
    return std::string(start, size_t(n));
}

TEST(Ipv4Proc, SnmpPrintsEveryBlockInOrder)
{
    ip_statistics.IpInReceives = 1;
    ip_statistics.IpInHdrErrors = 1;
    icmp_statistics.IcmpOutMsgs = 3;
    tcp_statistics.OutRsts = 9;
    udp_statistics.OutDatagrams = 4;
    std::string text = read_all(snmp_get_info);
    EXPECT_EQ(text.find("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors"), 0u);
    EXPECT_NE(text.find("FragCreates\nIp: 2 64 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(text.find("OutAddrMaskReps\nIcmp: 0 0 0 0 0 0 0 0 0 0 0 0 0 3 0 0 0 0 0 0 0 0 0 0 0 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("InErrs OutRsts\nTcp: 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n"), std::string::npos);
    EXPECT_NE(text.find("Udp: InDatagrams NoPorts InErrors OutDatagrams\nUdp: 0 0 0 4\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // Windows over the whole text, and past its end.
    EXPECT_EQ(read_all(snmp_get_info, 4, 10), text.substr(4, 10));
    EXPECT_EQ(read_all(snmp_get_info, off_t(text.size()), 100), "");
    EXPECT_EQ(read_all(snmp_get_info, off_t(text.size()) - 3, 100), text.substr(text.size() - 3));
}

TEST(Ipv4Proc, NetstatAndSockstat)
{
    net_statistics.LockDroppedIcmps = 2;
    EXPECT_EQ(read_all(netstat_get_info),
              "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned OfoPruned "
              "OutOfWindowIcmps LockDroppedIcmps\nTcpExt: 0 0 0 0 0 0 0 0 2\n");
    udp_prot.inuse = 3;
    udp_prot.highestinuse = 5;
    std::string text = read_all(afinet_get_info);
    EXPECT_EQ(text, "sockets: used 7\nTCP: inuse 0 highest 0\nUDP: inuse 3 highest 5\nRAW: inuse 0 highest 0\n");
    EXPECT_EQ(read_all(afinet_get_info, 16, 22), "TCP: inuse 0 highest 0");
}

}  // namespace

namespace {

// Address text both ways; missing parts of a short text are zero.
TEST(Ipv4Proc, AddressText)
{
    const u8 bytes[4] = {192, 168, 0, 1};
    u32 a;
    memcpy(&a, bytes, 4);
    EXPECT_STREQ(in_ntoa(a), "192.168.0.1");
    struct {
        const char* text;
        u8 b[4];
    } cases[] = {{"10.1", {10, 1, 0, 0}}, {"192.168.0.1", {192, 168, 0, 1}}, {"", {0, 0, 0, 0}}, {"255.255.255.255", {255, 255, 255, 255}}};
    for (auto& c : cases) {
        u32 want;
        memcpy(&want, c.b, 4);
        EXPECT_EQ(in_aton(c.text), want) << c.text;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The socket tables, over hand-made socket lists and a recording TCP.

namespace {

struct fake_tcp {
    std::vector<tcp_proc_request> requests;  // of the listener
    tcp_proc_state state{};
    int tw_slots = 0;
} tcp_fake;

}  // namespace

void tcp_proc_state_of(sock* sk, tcp_proc_state* st)
{
    *st = tcp_fake.state;
    if (sk->state == TCP_TIME_WAIT)
        st->tw_slots = tcp_fake.tw_slots;
}

void tcp_for_each_request(sock*, void (*fn)(void*, const tcp_proc_request&), void* arg)
{
    for (auto& r : tcp_fake.requests)
        fn(arg, r);
}

namespace {

u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

// Socks linked on a transport's list the way the family links them.
struct sock_list {
    std::vector<sock*> socks;
    prot* p;
    explicit sock_list(prot* pr) : p(pr) {}
    sock* add(u32 local, u16 lport, u32 remote, u16 rport, u8 state)
    {
        auto* sk = static_cast<sock*>(calloc(1, sizeof(sock)));
        sk->rcv_saddr = local;
        sk->sport = htons(lport);
        sk->daddr = remote;
        sk->dport = htons(rport);
        sk->state = state;
        if (!socks.empty())
            socks.back()->ipv4_links[0] = sk;
        else
            p->sklist_next = sk;
        socks.push_back(sk);
        return sk;
    }
    ~sock_list()
    {
        p->sklist_next = nullptr;
        for (sock* sk : socks)
            free(sk);
    }
};

const std::string header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

std::string padded(const std::string& line) { return line + std::string(127 - line.size(), ' ') + "\n"; }

TEST(Ipv4Proc, UdpTableLinesAndWindows)
{
    jiffies = 1000;
    sock_list l(&udp_prot);
    sock* a = l.add(addr(10, 0, 0, 5), 53, 0, 0, TCP_CLOSE);
    atomic_set(&a->send_alloc, 0x200);
    atomic_set(&a->recv_alloc, 0x1A0);
    socket so{};
    inode ino{};
    ino.i_uid = 500;
    ino.i_ino = 4321;
    so.inode = &ino;
    a->socket = &so;
    sock* b = l.add(addr(127, 0, 0, 1), 1024, addr(127, 0, 0, 1), 7, TCP_ESTABLISHED);
    b->timer.prev = &b->timer.next;  // pending
    b->timer.expires = 1300;
    b->timer_reason = 4;

    std::string text = read_all(udp_get_info, 0, 3072);
    ASSERT_EQ(text.size(), 3u * 128);
    EXPECT_EQ(text.substr(0, 128), padded(header));
    EXPECT_EQ(text.substr(128, 128),
              padded("   0: 0500000A:0035 00000000:0000 07 00000200:000001A0 00:00000000 00000000   500        0 4321"));
    EXPECT_EQ(text.substr(256, 128),
              padded("   1: 0100007F:0400 0100007F:0007 01 00000000:00000000 02:0000012C 00000000     0        4 0"));

    // Whole lines from the offset; a window may start inside a line.
    EXPECT_EQ(read_all(udp_get_info, 128, 128), text.substr(128, 128));
    EXPECT_EQ(read_all(udp_get_info, 256, 128), text.substr(256, 128));
    EXPECT_EQ(read_all(udp_get_info, 0, 128), text.substr(0, 128));
    // Inside a line the window starts exactly at the offset (a short read
    // is fine: the reader comes back for the rest).
    std::string mid = read_all(udp_get_info, 200, 100);
    EXPECT_FALSE(mid.empty());
    EXPECT_EQ(mid, text.substr(200, mid.size()));
    EXPECT_EQ(read_all(udp_get_info, 384, 128), "");
    // The raw table has only its header.
    EXPECT_EQ(read_all(raw_get_info), padded(header));
}

TEST(Ipv4Proc, TcpListenersRequestsAndTimers)
{
    jiffies = 5000;
    sock_list l(&tcp_prot);
    sock* listener = l.add(0, 80, 0, 0, TCP_LISTEN);
    tcp_fake.requests = {
        {false, addr(10, 0, 0, 5), addr(10, 0, 0, 9), htons(40000), 5300, 1},
        {true, addr(10, 0, 0, 5), addr(10, 0, 0, 9), htons(40001), 5400, 0},  // counted, not shown
        {false, addr(10, 0, 0, 5), addr(10, 0, 0, 8), htons(40002), 5600, 2},
    };
    // The earliest pending timer wins: the probe timer before the general.
    timer_list retransmit{}, probe{};
    probe.prev = &probe.next;
    probe.expires = 5100;
    listener->timer.prev = &listener->timer.next;
    listener->timer.expires = 5200;
    listener->timer_reason = 4;
    tcp_fake.state = {3, 4, 2, &retransmit, &probe, 0};
    l.add(addr(10, 0, 0, 5), 80, addr(10, 0, 0, 7), 33000, TCP_TIME_WAIT);
    tcp_fake.tw_slots = 3;

    std::string text = read_all(tcp_get_info, 0, 3072);
    ASSERT_EQ(text.size(), 5u * 128) << text;
    EXPECT_EQ(text.substr(128, 128),
              padded("   0: 0500000A:0050 0900000A:9C40 03 00000000:00000000 01:0000012C 00000001     0        0 0"));
    EXPECT_EQ(text.substr(256, 128),
              padded("   2: 0500000A:0050 0800000A:9C42 03 00000000:00000000 01:00000258 00000002     0        0 0"));
    EXPECT_EQ(text.substr(384, 128),
              padded("   3: 00000000:0050 00000000:0000 0A 00000003:00000004 04:00000064 00000002     0        4 0"));
    EXPECT_EQ(text.substr(512, 128),
              padded("   4: 0500000A:0050 0700000A:80E8 06 00000000:00000000 03:000008CA 00000000     0        0 0"));
    EXPECT_EQ(read_all(tcp_get_info, 128, 128), text.substr(128, 128));
    EXPECT_EQ(read_all(tcp_get_info, 384, 256), text.substr(384, 256));
    tcp_fake = {};
}

}  // namespace
