// Socket calls at their edges, as the first program: addresses given as a
// null pointer with a length, an accepted TCP connection of a listener with
// multicast memberships, the bytes an ICMP error hands back from the error
// queue, and a listener's hold on its port against later binds that ask to
// reuse it.
#include "inet_addr.h"
#include "loopback.h"
#include "vfs_common.h"
#include <uapi/in.h>
#include <uapi/netlink.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int EADDRINUSE_NUMBER = 98;

using vfs::nap;

}  // namespace

TEST(lo_is_up_with_its_address)
{
    bring_up_loopback();
}

// sendto keeps the length given with a null address: the family must take
// the null pointer as no address at all, and send to the connected peer or
// default destination.
TEST(a_null_address_with_a_length_is_no_address)
{
    // A netlink message the routing side answers with an error: type 0 is
    // below every request type.
    netlink_header h = {};
    h.length = 32;
    h.flags = NETLINK_F_REQUEST;
    unsigned char msg[32] = {};
    memcpy(msg, &h, sizeof(h));
    netlink_addr kernel = {};
    kernel.family = AF_NETLINK;

    int dgram[2], stream[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram) == 0);
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, stream) == 0);
    int nl = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    REQUIRE(nl >= 0);
    struct {
        const char* what;
        int fd;
        const void* to;
        int len;
        long want;  // bytes sent, or minus the error
    } cases[] = {
        {"netlink, null address, length 12", nl, nullptr, 12, 32},
        {"netlink, null address, length 0", nl, nullptr, 0, 32},
        {"netlink, the kernel's address", nl, &kernel, int(sizeof(kernel)), 32},
        {"netlink, an address cut short", nl, &kernel, 4, -EINVAL},
        {"unix datagram, null address, length 12", dgram[0], nullptr, 12, 32},
        {"unix stream, null address, length 12", stream[0], nullptr, 12, 32},
    };
    for (auto& c : cases) {
        errno = 0;
        long r = sendto(c.fd, msg, sizeof(msg), 0, static_cast<const sockaddr*>(c.to), c.len);
        long got = r < 0 ? -errno : r;
        if (got != c.want)
            printf("  %s: %ld\n", c.what, got);
        EXPECT_EQ(got, c.want);
    }
    unsigned char in[64];
    EXPECT_EQ(recv(dgram[1], in, sizeof(in), MSG_NOWAIT), 32);
    EXPECT_EQ(recv(stream[1], in, sizeof(in), MSG_NOWAIT), 32);
    close(nl);
    int pairs[] = {dgram[0], dgram[1], stream[0], stream[1]};
    for (int fd : pairs)
        close(fd);
}

// The accepted connection is the listener's copy, but the group list
// stays the listener's: closing both frees it once.
TEST(an_accepted_connection_leaves_the_listeners_groups_alone)
{
    for (int round = 0; round < 2; round++) {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = at(LOOPBACK, 7210);
        int on = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        REQUIRE(bind(l, sa(&a), sizeof(a)) == 0);
        ip_mreqn m = {ip(224, 0, 0, 1), LOOPBACK, 0};
        REQUIRE(setsockopt(l, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0);
        REQUIRE(listen(l, 5) == 0);
        int c = socket(AF_INET, SOCK_STREAM, 0);
        REQUIRE(connect(c, sa(&a), sizeof(a)) == 0);
        int s = accept(l, nullptr, nullptr);
        EXPECT_TRUE(s >= 0);
        EXPECT_EQ(send(c, "ping", 4, 0), 4);
        char buf[8];
        EXPECT_EQ(recv(s, buf, sizeof(buf), 0), 4);
        close(s);
        close(c);
        close(l);
    }
    // The group is still there to join and leave.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreqn m = {ip(224, 0, 0, 1), LOOPBACK, 0};
    EXPECT_EQ(setsockopt(u, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
    close(u);
}

// An ICMP error about "hello" gives back the five bytes sent, nothing of
// what lies past the message.
TEST(the_error_queue_gives_back_the_bytes_sent)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    REQUIRE(setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0);
    sockaddr_in closed = at(LOOPBACK, 7299);
    REQUIRE(connect(fd, sa(&closed), sizeof(closed)) == 0);
    EXPECT_EQ(send(fd, "hello", 5, 0), 5);
    nap(100);
    char data[64];
    memset(data, 0x5a, sizeof(data));
    unsigned char control[128];
    iovec v = {data, long(sizeof(data))};
    msghdr m = {};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    EXPECT_EQ(recvmsg(fd, &m, MSG_ERRQUEUE), 5);
    EXPECT_TRUE(memcmp(data, "hello", 5) == 0);
    EXPECT_EQ(data[5], 0x5a);
    EXPECT_TRUE((m.msg_flags & MSG_ERRQUEUE) != 0);
    auto* c = reinterpret_cast<cmsghdr*>(control);
    sock_extended_err ee = {};
    EXPECT_TRUE(c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
    memcpy(&ee, control + sizeof(cmsghdr), sizeof(ee));
    EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(ee.ee_type, 3);
    EXPECT_EQ(ee.ee_code, 3);
    close(fd);
}

// Once a socket of the port listens, no other bind of that port passes,
// even when both ask to reuse it.
TEST(a_listener_holds_its_port_against_reusing_binds)
{
    int on = 1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any = at(0, 7220);
    REQUIRE(bind(l, sa(&any), sizeof(any)) == 0);
    // Before the listen, a second reusing bind beside it is fine.
    int early = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(early, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in lo = at(LOOPBACK, 7220);
    EXPECT_EQ(bind(early, sa(&lo), sizeof(lo)), 0);
    close(early);
    REQUIRE(listen(l, 5) == 0);
    u32 addresses[] = {LOOPBACK, 0};
    for (u32 addr : addresses) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = at(addr, 7220);
        EXPECT_ERRNO(bind(s, sa(&a), sizeof(a)), EADDRINUSE_NUMBER);
        close(s);
    }
    close(l);
}

int main(int, char**, char**)
{
    alarm(60);
    return run_tests() ? 1 : 0;
}
