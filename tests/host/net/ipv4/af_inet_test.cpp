// The IPv4 socket family over the stand-in transport records and a test
// record with a port allocator: what socket creation gives for each type,
// protocol and capability, the checks of bind and listen, shutdown and
// sending after it, the names, and deferred destruction.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include "../../fakes/kernel_fakes.h"
#include <vemox/capability.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/net.h>
#include <vemox/transport.h>
#include <asm/byteorder.h>
#include <uapi/in.h>
#include <uapi/route.h>
#include <uapi/signal.h>

namespace {

std::vector<unsigned long> signals;

// A transport that has a port allocator and a list: free ports are
// handed out from 4000.
unsigned short next_port;
int test_get_port(sock* sk, unsigned short snum)
{
    sk->local_port = snum ? snum : next_port++;
    return 0;
}
prot test_prot;

struct inet_socket {
    socket sock{};
    int err;
    inet_socket(int type, int protocol)
    {
        sock.type = (short)type;
        sock.state = SS_UNCONNECTED;
        err = inet_create(&sock, protocol);
    }
    ~inet_socket()
    {
        if (sock.ops)
            sock.ops->release(&sock, nullptr);
    }
    struct sock* sk() { return sock.sock; }
};

sockaddr_in addr(u32 a, unsigned short port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr = a;
    s.sin_port = htons(port);
    return s;
}

int bind_to(inet_socket& s, u32 a, unsigned short port, int len = sizeof(sockaddr_in))
{
    sockaddr_in sa = addr(a, port);
    return inet_bind(&s.sock, reinterpret_cast<sockaddr*>(&sa), len);
}

class InetSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started = (skb_init(), sk_init(), ip_fib_init(), fib_new_table(RT_TABLE_LOCAL), true);
        (void)started;
        netfake::reset();
        fake::has_capability = 1;
        signals.clear();
        next_port = 4000;
        test_prot = {};
        test_prot.get_port = test_get_port;
        strcpy(test_prot.name, "TEST");
    }
};

}  // namespace

int sock_register(family_ops*) { return 0; }
int dev_queue_xmit(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
void do_gettimeofday(timeval* tv) { *tv = {}; }
int send_sig(unsigned long sig, task_struct*, int)
{
    signals.push_back(sig);
    return 0;
}

TEST_F(InetSocket, CreationByTypeProtocolAndCapability)
{
    struct {
        int type, protocol;
        int caps;
        int err;
        socket_ops* ops;
        prot* record;
    } cases[] = {
        {SOCK_STREAM, 0, 1, 0, &inet_stream_ops, &tcp_prot},
        {SOCK_STREAM, IPPROTO_TCP, 1, 0, &inet_stream_ops, &tcp_prot},
        {SOCK_STREAM, IPPROTO_UDP, 1, -EPROTONOSUPPORT, nullptr, nullptr},
        {SOCK_DGRAM, 0, 1, 0, &inet_dgram_ops, &udp_prot},
        {SOCK_DGRAM, IPPROTO_TCP, 1, -EPROTONOSUPPORT, nullptr, nullptr},
        {SOCK_RAW, 0, 1, -EPROTONOSUPPORT, nullptr, nullptr},
        {SOCK_RAW, IPPROTO_ICMP, 0, -EPERM, nullptr, nullptr},
        {SOCK_RAW, IPPROTO_ICMP, 1, 0, &inet_dgram_ops, &raw_prot},
        {5, 0, 1, -ESOCKTNOSUPPORT, nullptr, nullptr},
        {SOCK_PACKET, 0, 1, -ESOCKTNOSUPPORT, nullptr, nullptr},
    };
    for (auto& c : cases) {
        fake::has_capability = c.caps;
        inet_socket s(c.type, c.protocol);
        SCOPED_TRACE(testing::Message() << "type " << c.type << " protocol " << c.protocol);
        EXPECT_EQ(s.err, c.err);
        EXPECT_EQ(s.sock.ops, c.ops);
        if (c.err) {
            EXPECT_EQ(s.sk(), nullptr);
            continue;
        }
        ASSERT_NE(s.sk(), nullptr);
        EXPECT_EQ(s.sk()->prot, c.record);
        EXPECT_EQ(s.sk()->family, AF_INET);
        EXPECT_EQ(s.sk()->ip.ttl, ip_statistics.IpDefaultTTL);
        EXPECT_EQ(s.sk()->ip.mc_ttl, 1);
        EXPECT_EQ(s.sk()->ip.mc_loop, 1);
        EXPECT_EQ(s.sk()->timer.function, net_timer);
    }
    EXPECT_EQ(tcp_prot.inuse, 0) << "stream sockets join the list only once bound";
}

TEST_F(InetSocket, RawSocketsAreBoundToTheirProtocol)
{
    {
        inet_socket s(SOCK_RAW, IPPROTO_RAW);
        ASSERT_EQ(s.err, 0);
        EXPECT_EQ(s.sk()->local_port, 255);
        EXPECT_EQ(s.sk()->sport, htons(255));
        EXPECT_EQ(s.sk()->ip.hdrincl, 1);
        EXPECT_EQ(s.sk()->reuse_addr, 1);
        EXPECT_EQ(raw_prot.inuse, 1);
        EXPECT_EQ(raw_prot.sklist_next, s.sk());
    }
    EXPECT_EQ(raw_prot.inuse, 0) << "release without a transport close destroys the sock";
    EXPECT_EQ(raw_prot.sklist_next, nullptr);
    EXPECT_EQ(raw_prot.highestinuse, 1);
}

TEST_F(InetSocket, BindChecks)
{
    constexpr u32 FOREIGN = 0x0505A8C0;  // 192.168.5.5, not ours
    constexpr u32 GROUP = 0x010000E0;    // 224.0.0.1
    struct {
        const char* what;
        u32 address;
        unsigned short port;
        int caps;
        int err;
    } cases[] = {
        {"any address, free port", 0, 5000, 0, 0},
        {"first masquerading port", 0, 61000, 0, -EADDRINUSE},
        {"last masquerading port", 0, 65096, 0, -EADDRINUSE},
        {"just above them", 0, 65097, 0, 0},
        {"a service port without the capability", 0, 80, 0, -EACCES},
        {"a service port with it", 0, 80, 1, 0},
        {"a foreign address", FOREIGN, 5000, 0, -EADDRNOTAVAIL},
        {"a foreign address by the administrator", FOREIGN, 5000, 1, 0},
        {"a group", GROUP, 5000, 0, 0},
    };
    for (auto& c : cases) {
        inet_socket s(SOCK_DGRAM, 0);
        s.sk()->prot = &test_prot;
        fake::has_capability = c.caps;
        EXPECT_EQ(bind_to(s, c.address, c.port), c.err) << c.what;
        if (c.err) {
            EXPECT_EQ(s.sk()->local_port, 0) << c.what;
            EXPECT_EQ(s.sk()->rcv_saddr, 0u) << c.what;
            continue;
        }
        EXPECT_EQ(s.sk()->local_port, c.port) << c.what;
        EXPECT_EQ(s.sk()->sport, htons(c.port)) << c.what;
        EXPECT_EQ(s.sk()->rcv_saddr, c.address) << c.what;
        EXPECT_EQ(s.sk()->saddr, c.address == GROUP ? 0u : c.address) << c.what;
        EXPECT_EQ(test_prot.inuse, 1) << c.what;
        s.sock.ops->release(&s.sock, nullptr);
        s.sock.ops = nullptr;
        EXPECT_EQ(test_prot.inuse, 0) << c.what;
    }

    inet_socket s(SOCK_DGRAM, 0);
    s.sk()->prot = &test_prot;
    EXPECT_EQ(bind_to(s, 0, 5000, 15), -EINVAL) << "short address";
    EXPECT_EQ(bind_to(s, 0, 5000), 0);
    EXPECT_EQ(bind_to(s, 0, 5001), -EINVAL) << "bound already";
}

// A sock on the list already is not appended again (which cut off the socks
// behind its place), and taking one off twice changes nothing.
TEST_F(InetSocket, TheProtocolListHoldsASockOnce)
{
    inet_socket a(SOCK_DGRAM, 0), b(SOCK_DGRAM, 0);
    a.sk()->prot = b.sk()->prot = &test_prot;
    ASSERT_EQ(bind_to(a, 0, 5000), 0);
    ASSERT_EQ(bind_to(b, 0, 5001), 0);
    add_to_prot_sklist(a.sk());
    EXPECT_EQ(test_prot.inuse, 2);
    EXPECT_EQ(test_prot.sklist_next, a.sk());
    EXPECT_EQ(a.sk()->ipv4_links[0], b.sk()) << "b stays behind a";
    EXPECT_EQ(test_prot.sklist_prev, b.sk());
    del_from_prot_sklist(a.sk());
    del_from_prot_sklist(a.sk());
    EXPECT_EQ(test_prot.inuse, 1);
    EXPECT_EQ(test_prot.sklist_next, b.sk());
    EXPECT_EQ(test_prot.sklist_prev, b.sk());
}

TEST_F(InetSocket, ListenClampsTheBacklogAndTakesAPort)
{
    inet_socket s(SOCK_STREAM, 0);
    s.sk()->prot = &test_prot;
    EXPECT_EQ(inet_listen(&s.sock, 0), 0);
    EXPECT_EQ(s.sk()->conn_limit, 1);
    EXPECT_EQ(s.sk()->state, TCP_LISTEN);
    EXPECT_TRUE(s.sock.flags & SO_ACCEPTCON);
    EXPECT_EQ(s.sk()->local_port, 4000);
    EXPECT_EQ(test_prot.inuse, 1);
    EXPECT_EQ(inet_listen(&s.sock, 1000), 0);
    EXPECT_EQ(s.sk()->conn_limit, 128);
    EXPECT_EQ(inet_listen(&s.sock, -1), 0) << "compared unsigned";
    EXPECT_EQ(s.sk()->conn_limit, 128);
    EXPECT_EQ(s.sk()->local_port, 4000) << "a second listen only changes the backlog";
    EXPECT_EQ(test_prot.inuse, 1);

    inet_socket d(SOCK_DGRAM, 0);
    EXPECT_EQ(inet_listen(&d.sock, 5), -EINVAL);
    // Without a port allocator no port can be had.
    prot portless{};
    inet_socket t(SOCK_STREAM, 0);
    t.sk()->prot = &portless;
    EXPECT_EQ(inet_listen(&t.sock, 5), -EAGAIN);
    EXPECT_EQ(t.sk()->state, TCP_CLOSE);

    // An unconnected socket whose sock still holds a connection (a
    // non-blocking accept's, or one a failed connect left) stays as it is.
    for (u8 state : {TCP_ESTABLISHED, TCP_SYN_SENT, TCP_SYN_RECV, TCP_CLOSE_WAIT}) {
        inet_socket c(SOCK_STREAM, 0);
        c.sk()->prot = &test_prot;
        c.sk()->state = state;
        EXPECT_EQ(inet_listen(&c.sock, 5), -EINVAL) << int(state);
        EXPECT_EQ(c.sk()->state, state);
        EXPECT_FALSE(c.sock.flags & SO_ACCEPTCON);
        c.sk()->state = TCP_CLOSE;
    }
}

TEST_F(InetSocket, SendAfterShutdownRaisesSigpipe)
{
    inet_socket s(SOCK_DGRAM, 0);
    EXPECT_EQ(inet_shutdown(&s.sock, 1), -ENOTCONN);
    EXPECT_EQ(inet_shutdown(&s.sock, 3), -EINVAL);
    EXPECT_EQ(inet_shutdown(&s.sock, -2), -EINVAL);
    s.sk()->state = TCP_ESTABLISHED;
    EXPECT_EQ(inet_shutdown(&s.sock, 1), 0);
    EXPECT_EQ(s.sk()->shutdown_mask, SEND_SHUTDOWN);

    msghdr m{};
    EXPECT_EQ(inet_sendmsg(&s.sock, &m, 1, nullptr), -EPIPE);
    EXPECT_EQ(signals, std::vector<unsigned long>{SIGPIPE});
    m.msg_flags = MSG_NOSIGNAL;
    EXPECT_EQ(inet_sendmsg(&s.sock, &m, 1, nullptr), -EPIPE);
    EXPECT_EQ(signals.size(), 1u);
}

TEST_F(InetSocket, CallsWithoutATransportAreNotSupported)
{
    inet_socket s(SOCK_DGRAM, 0);
    s.sk()->prot = &test_prot;
    msghdr m{};
    sockaddr_in sa = addr(0x0100007F, 7);
    EXPECT_EQ(inet_sendmsg(&s.sock, &m, 1, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(inet_recvmsg(&s.sock, &m, 1, 0, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(inet_dgram_connect(&s.sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0), -EOPNOTSUPP);
    // IP-level options are the one thing every transport passes on.
    test_prot.setsockopt = ip_setsockopt;
    int tos = 0x10;
    EXPECT_EQ(inet_setsockopt(&s.sock, 0, 1, reinterpret_cast<char*>(&tos), 4), 0);
    EXPECT_EQ(s.sk()->ip.tos, 0x10);
    EXPECT_EQ(inet_poll(nullptr, &s.sock, nullptr), 0u);
    prot bare{};
    inet_socket t(SOCK_STREAM, 0);
    t.sk()->prot = &bare;
    EXPECT_EQ(inet_stream_connect(&t.sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0), -EOPNOTSUPP);
    t.sock.state = SS_CONNECTED;
    EXPECT_EQ(inet_stream_connect(&t.sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa), 0), -EISCONN);
}

TEST_F(InetSocket, Names)
{
    inet_socket s(SOCK_DGRAM, 0);
    s.sk()->prot = &test_prot;
    ASSERT_EQ(bind_to(s, 0, 5000), 0);
    s.sk()->saddr = 0x0100000A;
    sockaddr_in sa;
    int len = 0;
    ASSERT_EQ(inet_getname(&s.sock, reinterpret_cast<sockaddr*>(&sa), &len, 0), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(sa.sin_port, htons(5000));
    EXPECT_EQ(sa.sin_addr, 0x0100000Au) << "the source when bound to any address";
    EXPECT_EQ(inet_getname(&s.sock, reinterpret_cast<sockaddr*>(&sa), &len, 1), -ENOTCONN);
    s.sk()->state = TCP_ESTABLISHED;
    s.sk()->daddr = 0x0200000A;
    s.sk()->dport = htons(7);
    ASSERT_EQ(inet_getname(&s.sock, reinterpret_cast<sockaddr*>(&sa), &len, 1), 0);
    EXPECT_EQ(sa.sin_addr, 0x0200000Au);
    EXPECT_EQ(sa.sin_port, htons(7));
}

TEST_F(InetSocket, DestructionWaitsForBuffersInFlight)
{
    inet_socket s(SOCK_DGRAM, 0);
    s.sk()->prot = &test_prot;
    ASSERT_EQ(bind_to(s, 0, 5000), 0);
    struct sock* sk = s.sk();
    atomic_set(&sk->send_alloc, 300);
    s.sock.ops->release(&s.sock, nullptr);
    s.sock.ops = nullptr;
    EXPECT_EQ(test_prot.inuse, 1) << "still charged: kept";
    EXPECT_EQ(netfake::last_timer, &sk->timer);
    EXPECT_EQ(sk->timer_reason, TIME_DESTROY);
    EXPECT_EQ(sk->timer.expires, jiffies + 1000);

    // Ten seconds later it is still charged: another ten.
    net_timer(sk->timer.data);
    EXPECT_EQ(test_prot.inuse, 1);
    atomic_set(&sk->send_alloc, 0);
    net_timer(sk->timer.data);
    EXPECT_EQ(test_prot.inuse, 0) << "freed once the buffers are gone";
}

TEST_F(InetSocket, TimerRetriesWhileTheSockIsHeld)
{
    inet_socket s(SOCK_DGRAM, 0);
    struct sock* sk = s.sk();
    net_reset_timer(sk, TIME_DONE, 250);
    atomic_set(&sk->user_count, 1);
    unsigned long now = jiffies;
    net_timer(sk->timer.data);
    EXPECT_EQ(sk->timer.expires, now + 5);
    EXPECT_EQ(sk->timer_reason, TIME_DONE);
    atomic_set(&sk->user_count, 0);
    // Still owned by its socket: done waits.
    net_timer(sk->timer.data);
    EXPECT_EQ(sk->timer.expires, now + 250);
    net_reset_timer(sk, 9, 1);
    net_timer(sk->timer.data);
    EXPECT_EQ(netfake::count("net_timer: timer expired - reason 9 is unknown"), 1);
    net_delete_timer(sk);
    EXPECT_EQ(sk->timer_reason, 0);
}

namespace {
unsigned int hooked_cmd;
int test_hook(unsigned int cmd, void*)
{
    hooked_cmd = cmd;
    return 7;
}
}  // namespace

// Reverse ARP and frame relay are served by their modules through hooks;
// without them the commands fall back as the family always did.
TEST_F(InetSocket, ReverseArpAndFrameRelayGoThroughTheirHooks)
{
    inet_socket s(SOCK_DGRAM, 0);
    char req[32] = "nodev0";
    EXPECT_EQ(inet_ioctl(&s.sock, 0x8980, reinterpret_cast<unsigned long>(req)), -ENOPKG);
    EXPECT_EQ(inet_ioctl(&s.sock, 0x8961, reinterpret_cast<unsigned long>(req)), -EINVAL);
    rarp_ioctl_hook = test_hook;
    dlci_ioctl_hook = test_hook;
    for (unsigned int cmd : {0x8960u, 0x8961u, 0x8962u, 0x8980u, 0x8981u}) {
        hooked_cmd = 0;
        EXPECT_EQ(inet_ioctl(&s.sock, cmd, reinterpret_cast<unsigned long>(req)), 7);
        EXPECT_EQ(hooked_cmd, cmd);
    }
    rarp_ioctl_hook = nullptr;
    dlci_ioctl_hook = nullptr;
}
