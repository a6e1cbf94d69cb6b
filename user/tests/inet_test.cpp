// UDP and raw IPv4 sockets proven over the loopback device from user
// space: echo both ways, port-unreachable errors, malformed datagrams
// counted, a ping through a raw socket, caller-built headers and the ICMP
// type filter.
#include "inet_addr.h"
#include "inet_checksum.h"
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;  // 127.0.0.1 as stored
constexpr int FIONREAD = 0x541B;
constexpr unsigned DONTWAIT = 0x40;

u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }

int udp_bound(u16 port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(LOOPBACK, port);
    EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    return fd;
}

// A whole /proc text.
const char* proc_text(const char* path)
{
    static char buf[8192];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

// The Udp counters of /proc/net/snmp: InDatagrams NoPorts InErrors
// OutDatagrams.
void udp_counters(unsigned c[4])
{
    char text[2048];
    c[0] = c[1] = c[2] = c[3] = ~0u;
    if (proc_files::read_text("/proc/net/snmp", text, sizeof(text)) <= 0)
        return;
    const char* line = strstr(text, "\nUdp: ");
    if (line)
        line = strstr(line + 1, "\nUdp: ");
    if (!line)
        return;
    line += 6;
    for (int i = 0; i < 4; i++) {
        unsigned v = 0;
        while (*line >= '0' && *line <= '9')
            v = v * 10 + unsigned(*line++ - '0');
        c[i] = v;
        while (*line == ' ')
            line++;
    }
}

// A datagram 127.0.0.1:sport -> 127.0.0.1:dport with a caller-built
// header; ulen and check as given.
int build_udp(u8* buf, u16 sport, u16 dport, const char* payload, int plen, u16 ulen, bool sum)
{
    memset(buf, 0, 28);
    buf[0] = 0x45;
    buf[8] = 64;
    buf[9] = 17;
    memcpy(buf + 12, &LOOPBACK, 4);
    memcpy(buf + 16, &LOOPBACK, 4);
    u16* uh = reinterpret_cast<u16*>(buf + 20);
    uh[0] = net16(sport);
    uh[1] = net16(dport);
    uh[2] = net16(ulen);
    memcpy(buf + 28, payload, size_t(plen));
    if (sum) {
        u8 pseudo[12 + 1500];
        memcpy(pseudo, buf + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 17;
        u16 l = net16(u16(8 + plen));
        memcpy(pseudo + 10, &l, 2);
        memcpy(pseudo + 12, buf + 20, size_t(8 + plen));
        uh[3] = checksum(pseudo, 12 + 8 + plen);
    }
    return 28 + plen;
}

}  // namespace

TEST(lo_is_up_with_its_address)
{
    bring_up_loopback();
}

TEST(udp_echoes_both_ways_with_the_sender_named)
{
    int server = udp_bound(7001);
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = at(LOOPBACK, 7001);
    EXPECT_EQ(sendto(client, "ping", 4, 0, sa(&to), sizeof(to)), 4);

    int avail = -1;
    EXPECT_EQ(ioctl(server, FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0);
    EXPECT_EQ(avail, 4);
    char buf[64];
    sockaddr_in from = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(server, buf, sizeof(buf), 0, sa(&from), &fromlen), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    EXPECT_EQ(fromlen, 16);
    EXPECT_EQ(from.sin_addr, LOOPBACK);
    // The client was given a port of the automatic range.
    EXPECT_TRUE(net16(from.sin_port) >= 1024 && net16(from.sin_port) <= 4999);
    EXPECT_EQ(ioctl(server, FIONREAD, reinterpret_cast<unsigned long>(&avail)), 0);
    EXPECT_EQ(avail, 0);

    EXPECT_EQ(sendto(server, "pong!", 5, 0, sa(&from), sizeof(from)), 5);
    EXPECT_EQ(recv(client, buf, 3, 0), 3);  // truncated
    EXPECT_EQ(memcmp(buf, "pon", 3), 0);
    close(server);
    close(client);
}

TEST(a_broadcast_reaches_every_socket_of_its_port)
{
    constexpr u32 LO_BROADCAST = 0xFFFFFF7F;  // 127.255.255.255
    int one = 1;
    int rx[3];
    for (int& fd : rx) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(setsockopt(fd, 1, 2, &one, sizeof(one)), 0);  // reuse
        sockaddr_in a = at(0, 7020);
        EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    }
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = at(LO_BROADCAST, 7020);
    EXPECT_ERRNO(sendto(tx, "all", 3, 0, sa(&to), sizeof(to)), EACCES);
    EXPECT_EQ(setsockopt(tx, 1, 6, &one, sizeof(one)), 0);  // broadcast
    EXPECT_EQ(sendto(tx, "all", 3, 0, sa(&to), sizeof(to)), 3);
    char buf[8];
    for (int fd : rx) {
        EXPECT_EQ(recv(fd, buf, sizeof(buf), DONTWAIT), 3);
        close(fd);
    }
    // Nobody on the port: no error comes back.
    to = at(LO_BROADCAST, 7021);
    EXPECT_EQ(sendto(tx, "none", 4, 0, sa(&to), sizeof(to)), 4);
    EXPECT_ERRNO(recv(tx, buf, sizeof(buf), DONTWAIT), EAGAIN);
    close(tx);
}

TEST(sends_are_checked_before_anything_leaves)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = at(LOOPBACK, 0);
    EXPECT_ERRNO(sendto(fd, "x", 1, 0, sa(&to), sizeof(to)), EINVAL);  // port 0
    EXPECT_ERRNO(send(fd, "x", 1, 0), ENOTCONN);
    to = at(LOOPBACK, 7002);
    EXPECT_ERRNO(sendto(fd, "x", 1, 0x01, sa(&to), sizeof(to)), EOPNOTSUPP);
    EXPECT_ERRNO(sendto(fd, "x", 1, 0x100, sa(&to), sizeof(to)), EINVAL);
    EXPECT_ERRNO(sendto(fd, "x", 1, 0, sa(&to), 8), EINVAL);
    close(fd);
}

TEST(a_port_is_bound_once_unless_both_reuse_it)
{
    int a = udp_bound(7003);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = at(LOOPBACK, 7003);
    EXPECT_ERRNO(bind(b, sa(&addr), sizeof(addr)), EADDRINUSE);
    close(a);
    EXPECT_EQ(bind(b, sa(&addr), sizeof(addr)), 0);
    close(b);
}

TEST(masquerading_ports_cannot_be_bound)
{
    // The installation image, which has no masquerading (nor realm
    // counters), keeps no ports for it.
    char probe[64];
    bool install_image = proc_files::read_text("/proc/net/rt_acct", probe, sizeof(probe)) < 0;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(0, 65096);
    if (install_image) {
        EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    } else {
        EXPECT_ERRNO(bind(fd, sa(&a), sizeof(a)), EADDRINUSE);
        a = at(0, 65097);
        EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    }
    close(fd);
}

TEST(routes_are_added_and_deleted_through_a_udp_socket)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    route_ioctl_entry r = {};
    sockaddr_in dst = at(0x0000090A, 0);  // 10.9.0.0
    sockaddr_in mask = at(0x0000FFFF, 0);  // 255.255.0.0
    memcpy(r.dst, &dst, 16);
    memcpy(r.genmask, &mask, 16);
    r.flags = 1;  // up
    char lo[] = "lo";
    r.dev = u32(reinterpret_cast<unsigned long>(lo));
    EXPECT_EQ(ioctl(fd, 0x890B, reinterpret_cast<unsigned long>(&r)), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/route"), "lo\t0000090A\t00000000\t0001") != nullptr);
    EXPECT_EQ(ioctl(fd, 0x890C, reinterpret_cast<unsigned long>(&r)), 0);
    EXPECT_ERRNO(ioctl(fd, 0x890C, reinterpret_cast<unsigned long>(&r)), ESRCH);
    close(fd);
}

TEST(a_connected_socket_hears_port_unreachable_as_refused)
{
    unsigned before[4], after[4];
    udp_counters(before);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = at(LOOPBACK, 7009);  // nobody listens
    EXPECT_EQ(connect(fd, sa(&to), sizeof(to)), 0);
    sockaddr_in peer = {};
    int len = sizeof(peer);
    EXPECT_EQ(getpeername(fd, sa(&peer), &len), 0);
    EXPECT_EQ(net16(peer.sin_port), 7009);
    EXPECT_EQ(send(fd, "x", 1, 0), 1);
    char buf[8];
    EXPECT_ERRNO(recv(fd, buf, sizeof(buf), DONTWAIT), ECONNREFUSED);
    udp_counters(after);
    EXPECT_EQ(after[1], before[1] + 1);  // NoPorts
    // Dissolved with family 0, it may send anywhere again.
    sockaddr_in none = {};
    EXPECT_EQ(connect(fd, sa(&none), sizeof(none)), 0);
    EXPECT_ERRNO(send(fd, "x", 1, 0), ENOTCONN);
    close(fd);
}

TEST(malformed_datagrams_are_counted_and_checksum_0_is_taken)
{
    int rx = udp_bound(7004);
    int raw = socket(AF_INET, SOCK_RAW, 255);
    EXPECT_TRUE(raw >= 0);
    sockaddr_in to = at(LOOPBACK, 7004);
    u8 buf[128];
    unsigned before[4], after[4];
    char got[32];

    // No checksum: accepted unverified.
    int n = build_udp(buf, 7005, 7004, "nosum", 5, 13, false);
    EXPECT_EQ(sendto(raw, buf, size_t(n), 0, sa(&to), sizeof(to)), n);
    EXPECT_EQ(recv(rx, got, sizeof(got), DONTWAIT), 5);

    // A length above the payload is an error. (lo marks its datagrams
    // verified: a wrong sum is a host test's matter.)
    udp_counters(before);
    n = build_udp(buf, 7005, 7004, "long", 4, 40, false);
    EXPECT_EQ(sendto(raw, buf, size_t(n), 0, sa(&to), sizeof(to)), n);
    udp_counters(after);
    EXPECT_EQ(after[2], before[2] + 1);
    EXPECT_ERRNO(recv(rx, got, sizeof(got), DONTWAIT), EAGAIN);

    // A length below the payload trims it.
    // (the sum covers what the length names)
    build_udp(buf, 7005, 7004, "short", 5, 13, true);
    memcpy(buf + 28, "shortened", 9);
    n = 28 + 9;
    EXPECT_EQ(sendto(raw, buf, size_t(n), 0, sa(&to), sizeof(to)), n);
    EXPECT_EQ(recv(rx, got, sizeof(got), DONTWAIT), 5);
    EXPECT_EQ(memcmp(got, "short", 5), 0);
    close(raw);
    close(rx);
}

TEST(caller_built_headers_are_completed_and_checked)
{
    int raw = socket(AF_INET, SOCK_RAW, 255);
    int spy = socket(AF_INET, SOCK_RAW, 17);
    int rx = udp_bound(7006);
    sockaddr_in to = at(LOOPBACK, 7006);
    u8 buf[128];
    int n = build_udp(buf, 7007, 7006, "hdr", 3, 11, false);
    memset(buf + 12, 0, 4);  // source 0, identification 0, checksum 0
    EXPECT_EQ(sendto(raw, buf, size_t(n), 0, sa(&to), sizeof(to)), n);

    // The protocol-17 socket sees the datagram with its header, besides
    // the UDP socket.
    u8 got[128];
    sockaddr_in from = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(spy, got, sizeof(got), DONTWAIT, sa(&from), &fromlen), n);
    EXPECT_EQ(from.sin_addr, LOOPBACK);
    EXPECT_EQ(from.sin_port, 0);
    EXPECT_EQ(memcmp(got + 12, &LOOPBACK, 4), 0);
    EXPECT_TRUE(got[4] || got[5]);
    EXPECT_EQ(checksum(got, 20), 0);
    EXPECT_EQ(memcmp(got + 28, "hdr", 3), 0);
    char payload[8];
    EXPECT_EQ(recv(rx, payload, sizeof(payload), DONTWAIT), 3);

    // A header length below 5 words, or above what is given, is refused.
    buf[0] = 0x44;
    EXPECT_ERRNO(sendto(raw, buf, size_t(n), 0, sa(&to), sizeof(to)), EINVAL);
    buf[0] = 0x46;
    EXPECT_ERRNO(sendto(raw, buf, 23, 0, sa(&to), sizeof(to)), EINVAL);
    buf[0] = 0x45;
    EXPECT_ERRNO(sendto(raw, buf, 19, 0, sa(&to), sizeof(to)), EINVAL);
    // Without a name an unconnected raw socket has nowhere to send.
    EXPECT_ERRNO(send(raw, buf, size_t(n), 0), EINVAL);
    close(rx);
    close(spy);
    close(raw);
}

TEST(a_raw_socket_pings_and_filters_icmp_types)
{
    int fd = socket(AF_INET, SOCK_RAW, 1);
    EXPECT_TRUE(fd >= 0);
    // Hide echo requests (type 8): only the reply comes back.
    u32 filter = 1u << 8;
    EXPECT_EQ(setsockopt(fd, 255, 1, &filter, 4), 0);
    u32 back = 0;
    int len = 100;
    EXPECT_EQ(getsockopt(fd, 255, 1, &back, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(back, filter);
    EXPECT_ERRNO(setsockopt(fd, 255, 2, &filter, 4), ENOPROTOOPT);

    u8 echo[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'e', 'm', 'o', 'x', '!', '!', '!'};
    u16 sum = checksum(echo, sizeof(echo));
    memcpy(echo + 2, &sum, 2);
    sockaddr_in to = at(LOOPBACK, 0);
    EXPECT_EQ(sendto(fd, echo, sizeof(echo), 0, sa(&to), sizeof(to)), 16);
    u8 got[128];
    long n = recv(fd, got, sizeof(got), DONTWAIT);
    EXPECT_EQ(n, 20 + 16);
    if (n == 36) {
        EXPECT_EQ(got[9], 1);
        EXPECT_EQ(got[20], 0);  // echo reply
        EXPECT_EQ(memcmp(got + 24, echo + 4, 12), 0);
        EXPECT_EQ(checksum(got + 20, 16), 0);
    }
    EXPECT_ERRNO(recv(fd, got, sizeof(got), DONTWAIT), EAGAIN);
    close(fd);

    // The filter exists on ICMP sockets only.
    int tcp = socket(AF_INET, SOCK_RAW, 6);
    EXPECT_ERRNO(setsockopt(tcp, 255, 1, &filter, 4), EOPNOTSUPP);
    close(tcp);
}

TEST(a_connected_raw_socket_hears_port_unreachable)
{
    int fd = socket(AF_INET, SOCK_RAW, 17);
    sockaddr_in local = at(LOOPBACK, 0);
    EXPECT_EQ(bind(fd, sa(&local), sizeof(local)), 0);
    sockaddr_in peer = at(LOOPBACK, 0);
    EXPECT_EQ(connect(fd, sa(&peer), sizeof(peer)), 0);
    // A UDP header of the caller's, to a port nobody has.
    u16 udp[4] = {net16(7010), net16(7011), net16(8), 0};
    EXPECT_EQ(send(fd, udp, sizeof(udp), 0), 8);
    u8 got[128];
    EXPECT_ERRNO(recv(fd, got, sizeof(got), DONTWAIT), ECONNREFUSED);
    close(fd);
}

TEST(raw_sockets_need_the_raw_capability)
{
    int pid = fork();
    if (pid == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(100);
        errno = 0;
        _exit(socket(AF_INET, SOCK_RAW, 1) == -1 && errno == EPERM ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("inet: /proc is not mounted\n");
    return run_tests() ? 1 : 0;
}
