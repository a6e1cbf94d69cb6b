// Netlink, routing netlink, interface ioctls, the network /proc files,
// packet sockets and traffic control, proven on the loopback device from
// user space: as root, and as an ordinary user in a child process.
#include "../sbin/modcalls.h"
#include "proc_files.h"
#include "run_output.h"
#include "test.h"
#include <rtnl.h>
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/packet.h>

namespace {

constexpr u16 TEST_PROTO = 0x88B5;  // a local experimental type
constexpr int SYSLOG_READ_ALL = 3;
constexpr int MSG_DONTWAIT = 0x40;

u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }

// Runs fn in a child as user 1000; the child's failures count as this
// case's through its exit status.
template <typename Fn>
void as_user(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (__syscall(NR_sys_setuid, 1000) != 0)
            _exit(100);
        if (fn())
            _exit(0);
        printf("  (as user 1000: errno %d)\n", errno);
        _exit(1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

// A socket for interface ioctls.
int ioctl_socket() { return socket(AF_PACKET, SOCK_RAW, 0); }

int if_ioctl(unsigned cmd, const char* name, ifreq* ifr)
{
    int fd = ioctl_socket();
    memset(ifr->ifr_name, 0, IFNAMSIZ);
    strcpy(ifr->ifr_name, name);
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(ifr));
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

bool set_up(const char* name, bool up)
{
    ifreq ifr = {};
    if (if_ioctl(IOC_IF_GET_FLAGS, name, &ifr) < 0)
        return false;
    ifr.ifr_flags = u16(up ? (ifr.ifr_flags | 1) : (ifr.ifr_flags & ~1));
    return if_ioctl(IOC_IF_SET_FLAGS, name, &ifr) == 0;
}

int lo_index()
{
    ifreq ifr = {};
    return if_ioctl(IOC_IF_GET_INDEX, "lo", &ifr) < 0 ? -1 : ifr.ifr_ivalue;
}

u32 port_of(int fd)
{
    netlink_addr a = {};
    int len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.port_id;
}

// One link of a dump.
struct link_info {
    int index;
    u32 flags;
    char name[16];
    u32 mtu;
    char qdisc[16];
    bool stats;
};

bool find_link(int fd, const char* name, link_info* out)
{
    static u32 seq = 1000;
    bool found = false;
    link_msg body = {};
    int end = rtnl::dump(fd, RTMSG_GET_LINK, &body, sizeof(body), seq++, [&](netlink_header* h) {
        rtattr* tb[LINK_ATTR_MAX];
        rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
        if (!tb[LINK_ATTR_NAME - 1] || strcmp(static_cast<char*>(rta_data(tb[LINK_ATTR_NAME - 1])), name))
            return;
        found = true;
        auto* m = static_cast<link_msg*>(netlink_data(h));
        out->index = m->index;
        out->flags = m->flags;
        strcpy(out->name, name);
        out->mtu = tb[LINK_ATTR_MTU - 1] ? *static_cast<u32*>(rta_data(tb[LINK_ATTR_MTU - 1])) : 0;
        out->qdisc[0] = 0;
        if (tb[LINK_ATTR_QDISC - 1])
            strcpy(out->qdisc, static_cast<char*>(rta_data(tb[LINK_ATTR_QDISC - 1])));
        out->stats = tb[LINK_ATTR_STATS - 1] && rta_payload(tb[LINK_ATTR_STATS - 1]) == 92;
    });
    return end == 0 && found;
}

// Sends one request and returns its acknowledgement's error (1: none).
int request_ack(int fd, u16 type, u16 flags, const void* body, u32 len, u32 seq)
{
    rtnl::request r(type, u16(flags | NETLINK_F_ACK), body, len, seq);
    if (r.send(fd) < 0)
        return -errno;
    return rtnl::wait_ack(fd, seq);
}

// Whether a message is waiting (without blocking).
bool pending(int fd)
{
    char buf[64];
    long n = recv(fd, buf, sizeof(buf), MSG_NOWAIT | MSG_PEEK);
    return n >= 0;
}

// Reads the next link event; its type, or 0 when none is waiting.
int next_event(int fd, link_info* out)
{
    static char buf[4096];
    long n = recv(fd, buf, sizeof(buf), MSG_NOWAIT);
    if (n <= 0)
        return 0;
    auto* h = reinterpret_cast<netlink_header*>(buf);
    rtattr* tb[LINK_ATTR_MAX];
    rtnl::parse(h, sizeof(link_msg), tb, LINK_ATTR_MAX);
    out->flags = static_cast<link_msg*>(netlink_data(h))->flags;
    out->name[0] = 0;
    if (tb[LINK_ATTR_NAME - 1])
        strcpy(out->name, static_cast<char*>(rta_data(tb[LINK_ATTR_NAME - 1])));
    return h->type;
}

void drain(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof(buf), MSG_NOWAIT) > 0) {
    }
}

// A whole /proc text.
const char* proc_text(const char* path)
{
    static char buf[8192];
    if (read_file_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

int count_in(const char* text, const char* what)
{
    int n = 0;
    for (const char* p = text; (p = strstr(p, what)); p += strlen(what))
        n++;
    return n;
}

// A packet socket of a type on lo for the test protocol.
int packet_socket(int type, u16 proto = TEST_PROTO)
{
    int fd = socket(AF_PACKET, type, net16(proto));
    if (fd < 0)
        return -1;
    if (proto) {
        link_addr a = {};
        a.family = AF_PACKET;
        a.protocol = net16(proto);
        a.ifindex = lo_index();
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
            return -1;
    }
    return fd;
}

// Sends a frame of len bytes (Ethernet header with the test type, then a
// counting pattern) through a raw socket on lo.
long send_frame(int fd, int len)
{
    static u8 frame[1500];
    memset(frame, 0, 12);
    frame[12] = TEST_PROTO >> 8;
    frame[13] = TEST_PROTO & 0xff;
    for (int i = 14; i < len; i++)
        frame[i] = u8(i);
    link_addr to = {};
    to.family = AF_PACKET;
    to.protocol = net16(TEST_PROTO);
    to.ifindex = lo_index();
    return sendto(fd, frame, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

// ---------------------------------------------------------------------------
// Netlink sockets.

TEST(netlink_ports_default_to_the_pid_then_count_down_from_minus_4097)
{
    int a = rtnl::open_socket(0, 3), b = rtnl::open_socket(0, 3), c = rtnl::open_socket(0, 3);
    EXPECT_EQ(port_of(a), u32(getpid()));
    EXPECT_EQ(port_of(b), u32(-4097));
    EXPECT_EQ(port_of(c), u32(-4098));
    close(a);
    close(b);
    close(c);
}

TEST(a_port_is_bound_once_per_protocol)
{
    int a = socket(AF_NETLINK, SOCK_DGRAM, 4), b = socket(AF_NETLINK, SOCK_DGRAM, 4);
    int other = socket(AF_NETLINK, SOCK_DGRAM, 6);
    netlink_addr five = {AF_NETLINK, 0, 5, 0};
    EXPECT_EQ(bind(a, reinterpret_cast<sockaddr*>(&five), sizeof(five)), 0);
    EXPECT_ERRNO(bind(b, reinterpret_cast<sockaddr*>(&five), sizeof(five)), EADDRINUSE);
    EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&five), sizeof(five)), 0);
    // A bound socket may only repeat its own port.
    netlink_addr six = {AF_NETLINK, 0, 6, 0};
    EXPECT_ERRNO(bind(a, reinterpret_cast<sockaddr*>(&six), sizeof(six)), EINVAL);
    // Delivery by port: a unicast reaches port 5, a missing port refuses.
    EXPECT_EQ(sendto(b, "hello", 5, 0, reinterpret_cast<sockaddr*>(&five), sizeof(five)), 5);
    char buf[16];
    netlink_addr from = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(a, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 5);
    EXPECT_EQ(from.port_id, port_of(b));
    netlink_addr missing = {AF_NETLINK, 0, 12345, 0};
    EXPECT_ERRNO(sendto(b, "x", 1, 0, reinterpret_cast<sockaddr*>(&missing), sizeof(missing)), ECONNREFUSED);
    close(a);
    close(b);
    close(other);
}

// A length no buffer can hold fails the send like any allocation that
// finds no memory, without a kernel message a user could repeat at will.
TEST(a_send_longer_than_any_buffer_is_refused_quietly)
{
    static char log[65537];
    static char payload[16];  // low in the address space, so the length passes the range check
    int n = syslog(SYSLOG_READ_ALL, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    int before = count_in(log, "too large");
    int s = socket(AF_NETLINK, SOCK_DGRAM, 4);
    netlink_addr to = {AF_NETLINK, 0, 0, 0};
    static const unsigned long lengths[] = {0x20000000ul, 131057};
    for (unsigned long len : lengths)
        EXPECT_ERRNO(sendto(s, payload, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), ENOBUFS);
    n = syslog(SYSLOG_READ_ALL, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    EXPECT_EQ(count_in(log, "too large"), before);
    close(s);
}

TEST(a_kernel_socket_that_reads_nothing_drops_what_is_sent_to_it)
{
    // The firewall's socket only sends (the image without a firewall has
    // none, and refuses): 200 KB sent to it are never kept, so its queue
    // never fills and refuses a sender.
    struct stat st;
    bool firewall = stat("/proc/net/ip_fwchains", &st) == 0;
    int fd = socket(AF_NETLINK, SOCK_RAW, 3);
    netlink_addr kernel = {AF_NETLINK, 0, 0, 0};
    static char message[1024];
    int sent = 0, refused = 0;
    for (int k = 0; k < 200; k++) {
        long n = sendto(fd, message, sizeof(message), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof(kernel));
        sent += n == long(sizeof(message));
        refused += n < 0 && errno == ECONNREFUSED;
    }
    EXPECT_EQ(sent, firewall ? 200 : 0);
    EXPECT_EQ(refused, firewall ? 0 : 200);
    close(fd);
}

TEST(netlink_sockets_refuse_other_types_and_protocols)
{
    EXPECT_ERRNO(socket(AF_NETLINK, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
    EXPECT_ERRNO(socket(AF_NETLINK, SOCK_RAW, 32), EPROTONOSUPPORT);
    // Groups need the administration capability.
    as_user([] {
        int fd = socket(AF_NETLINK, SOCK_RAW, 0);
        netlink_addr a = {AF_NETLINK, 0, 0, RTNL_GROUP_LINK};
        errno = 0;
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == -1 && errno == EPERM;
    });
}

TEST(the_netlink_device_opens_for_root_only_and_once)
{
    unlink("/tmp/nl3");
    EXPECT_EQ(mknod("/tmp/nl3", 020666, (36 << 8) | 3), 0);
    int fd = open("/tmp/nl3", vfs::O_RDWR);
    EXPECT_TRUE(fd >= 0);
    EXPECT_ERRNO(open("/tmp/nl3", vfs::O_RDWR), EBUSY);
    close(fd);
    // Readable by everyone (the creation mask may take the write bits):
    // the device itself refuses.
    as_user([] {
        errno = 0;
        return open("/tmp/nl3", vfs::O_RDONLY) == -1 && errno == EPERM;
    });
    // The failed open left the minor closed.
    fd = open("/tmp/nl3", vfs::O_RDWR);
    EXPECT_TRUE(fd >= 0);
    close(fd);
    unlink("/tmp/nl3");
}

// ---------------------------------------------------------------------------
// Routing netlink.

TEST(the_link_dump_shows_lo_with_its_mtu_discipline_and_counters)
{
    EXPECT_TRUE(set_up("lo", true));
    int fd = rtnl::open_socket();
    link_info lo = {};
    EXPECT_TRUE(find_link(fd, "lo", &lo));
    EXPECT_EQ(lo.index, lo_index());
    EXPECT_EQ(lo.mtu, 3924u);
    EXPECT_STREQ(lo.qdisc, "noqueue");
    EXPECT_TRUE(lo.flags & 1);
    EXPECT_TRUE(lo.stats);
    close(fd);
}

TEST(link_changes_arrive_on_group_1)
{
    int mon = rtnl::open_socket(RTNL_GROUP_LINK);
    drain(mon);
    link_info ev = {};
    EXPECT_TRUE(set_up("lo", false));
    EXPECT_EQ(next_event(mon, &ev), RTMSG_NEW_LINK);
    EXPECT_EQ(ev.flags & 1, 0u);
    drain(mon);

    // Renames reach the device through the IPv4 datagram ioctl (packet
    // sockets do not pass them on).
    int inet = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    EXPECT_TRUE(inet >= 0);
    if (inet >= 0) {
        strcpy(ifr.ifr_name, "lo");
        strcpy(reinterpret_cast<char*>(&ifr) + IFNAMSIZ, "lotest");
        EXPECT_EQ(ioctl(inet, IOC_IF_SET_NAME, reinterpret_cast<unsigned long>(&ifr)), 0);
        EXPECT_EQ(next_event(mon, &ev), RTMSG_NEW_LINK);
        EXPECT_STREQ(ev.name, "lotest");
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, "lotest");
        strcpy(reinterpret_cast<char*>(&ifr) + IFNAMSIZ, "lo");
        EXPECT_EQ(ioctl(inet, IOC_IF_SET_NAME, reinterpret_cast<unsigned long>(&ifr)), 0);
        drain(mon);
    }

    EXPECT_TRUE(set_up("lo", true));
    EXPECT_EQ(next_event(mon, &ev), RTMSG_NEW_LINK);
    EXPECT_TRUE(ev.flags & 1);
    drain(mon);

    // A rename while up, MTU 0 and the same MTU again change nothing.
    if (inet >= 0) {
        memset(&ifr, 0, sizeof(ifr));
        strcpy(ifr.ifr_name, "lo");
        strcpy(reinterpret_cast<char*>(&ifr) + IFNAMSIZ, "lotest");
        EXPECT_ERRNO(ioctl(inet, IOC_IF_SET_NAME, reinterpret_cast<unsigned long>(&ifr)), EBUSY);
        close(inet);
    }
    // Packet sockets refuse the command.
    EXPECT_ERRNO(if_ioctl(IOC_IF_SET_NAME, "lo", &ifr), EOPNOTSUPP);
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_ivalue = 0;
    EXPECT_ERRNO(if_ioctl(IOC_IF_SET_MTU, "lo", &ifr), EINVAL);
    ifr.ifr_ivalue = 3924;
    EXPECT_EQ(if_ioctl(IOC_IF_SET_MTU, "lo", &ifr), 0);
    EXPECT_TRUE(!pending(mon));
    close(mon);
}

TEST(an_alias_suffix_names_the_device_and_comes_back)
{
    ifreq ifr = {};
    EXPECT_EQ(if_ioctl(IOC_IF_GET_MTU, "lo:1", &ifr), 0);
    EXPECT_EQ(ifr.ifr_ivalue, 3924);
    EXPECT_STREQ(ifr.ifr_name, "lo:1");
    EXPECT_ERRNO(if_ioctl(IOC_IF_GET_MTU, "nosuch0", &ifr), ENODEV);
    EXPECT_ERRNO(if_ioctl(IOC_IF_SET_LINK, "lo", &ifr), EINVAL);
    // Changes need the administration capability, reads do not: the
    // socket is made by root and used by an ordinary user.
    static int fd;
    fd = ioctl_socket();
    as_user([] {
        ifreq r = {};
        strcpy(r.ifr_name, "lo");
        r.ifr_ivalue = 1500;
        errno = 0;
        bool refused = ioctl(fd, IOC_IF_SET_MTU, reinterpret_cast<unsigned long>(&r)) == -1 && errno == EPERM;
        bool read = ioctl(fd, IOC_IF_GET_MTU, reinterpret_cast<unsigned long>(&r)) == 0 && r.ifr_ivalue == 3924;
        return refused && read;
    });
    close(fd);
}

TEST(requests_are_checked_for_privilege_family_and_request_flag)
{
    int fd = rtnl::open_socket();
    link_msg body = {};
    // Family 32 is out of range; no handler serves type 16.
    body.family = 32;
    EXPECT_EQ(request_ack(fd, RTMSG_GET_LINK, NETLINK_F_REQUEST, &body, sizeof(body), 1), -EAFNOSUPPORT);
    body.family = 0;
    EXPECT_EQ(request_ack(fd, RTMSG_NEW_LINK, NETLINK_F_REQUEST, &body, sizeof(body), 2), -EINVAL);
    // Without the request flag nothing answers, unless an ack is asked.
    rtnl::request quiet(RTMSG_GET_LINK, 0, &body, sizeof(body), 3);
    EXPECT_EQ(quiet.send(fd), 0);
    EXPECT_TRUE(!pending(fd));
    EXPECT_EQ(request_ack(fd, RTMSG_GET_LINK, 0, &body, sizeof(body), 4), 0);
    close(fd);

    as_user([] {
        int s = rtnl::open_socket();
        link_msg b = {};
        bool denied = request_ack(s, RTMSG_NEW_LINK, NETLINK_F_REQUEST, &b, sizeof(b), 5) == -EPERM;
        link_info lo = {};
        bool served = find_link(s, "lo", &lo) && lo.mtu == 3924;
        return denied && served;
    });
}

TEST(the_client_lists_links)
{
    static char out[2048];
    const char* argv[] = {"/sbin/rtctl", "link", nullptr};
    EXPECT_EQ(run(argv, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, ": lo mtu 3924 qdisc noqueue") != nullptr);
}

// ---------------------------------------------------------------------------
// /proc/net.

TEST(proc_net_files_describe_devices_and_sockets)
{
    const char* dev = proc_text("/proc/net/dev");
    EXPECT_TRUE(strncmp(dev, "Inter-|   Receive", 17) == 0);
    EXPECT_TRUE(strstr(dev, "\n    lo:") != nullptr);
    const char* stat = proc_text("/proc/net/dev_stat");
    EXPECT_EQ(int(strlen(stat)), 45);
    EXPECT_TRUE(strstr(stat, " 00000000 00000000 00000000 00000000\n") != nullptr);
    int fd = rtnl::open_socket(0, 7);
    const char* nl = proc_text("/proc/net/netlink");
    EXPECT_TRUE(strncmp(nl, "sk       Eth Pid    Groups   Rmem", 33) == 0);
    char line[32];
    snprintf(line, sizeof(line), " 7   %-6d ", getpid());
    EXPECT_TRUE(strstr(nl, line) != nullptr);
    close(fd);
    EXPECT_STREQ(proc_text("/proc/net/psched"), "000c8000 000f4240\n");
    EXPECT_TRUE(read_file_text("/proc/net/dev_mcast", line, sizeof(line)) >= 0);
}

TEST(an_address_given_to_lo_reads_back_and_routes_locally)
{
    EXPECT_TRUE(set_up("lo", true));
    ifreq ifr = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    a->sin_family = 2;
    a->sin_addr = 0x0100007F;  // 127.0.0.1 as stored
    EXPECT_EQ(if_ioctl(0x8916, "lo", &ifr), 0);
    ifreq back = {};
    EXPECT_EQ(if_ioctl(0x8915, "lo", &back), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&back.ifr_hwaddr)->sin_addr, 0x0100007Fu);
    // A loopback prefix is a local route: the main table stays empty.
    const char* route = proc_text("/proc/net/route");
    EXPECT_TRUE(strncmp(route, "Iface\tDestination", 17) == 0);
    EXPECT_TRUE(strstr(route, "lo\t") == nullptr);
}

// ---------------------------------------------------------------------------
// Packet sockets.

TEST(packet_sockets_need_the_raw_capability)
{
    as_user([] {
        errno = 0;
        return socket(AF_PACKET, SOCK_RAW, net16(TEST_PROTO)) == -1 && errno == EPERM;
    });
    EXPECT_ERRNO(socket(AF_PACKET, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
}

TEST(raw_and_cooked_sockets_each_get_a_frame_once)
{
    EXPECT_TRUE(set_up("lo", true));
    int raw = packet_socket(SOCK_RAW), cooked = packet_socket(SOCK_DGRAM);
    EXPECT_EQ(send_frame(raw, 60), 60);
    static u8 buf[256];
    EXPECT_EQ(recv(raw, buf, sizeof(buf), 0), 60);
    EXPECT_EQ(buf[12], TEST_PROTO >> 8);
    EXPECT_EQ(buf[20], 20);
    link_addr from = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(cooked, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 46);
    EXPECT_EQ(buf[0], 14);
    EXPECT_EQ(fromlen, 20);
    EXPECT_EQ(from.family, AF_PACKET);
    EXPECT_EQ(from.protocol, net16(TEST_PROTO));
    EXPECT_EQ(from.ifindex, lo_index());
    EXPECT_TRUE(!pending(raw));
    EXPECT_TRUE(!pending(cooked));
    close(raw);
    close(cooked);
}

TEST(device_named_sockets_send_and_receive_whole_frames)
{
    int s = socket(AF_PACKET, SOCK_PACKET, net16(TEST_PROTO));
    EXPECT_TRUE(s >= 0);
    sockaddr name = {};
    name.sa_family = AF_PACKET;
    // Fourteen name bytes without a terminating zero name no device.
    memcpy(name.sa_data, "abcdefghijklmn", 14);
    EXPECT_ERRNO(bind(s, &name, sizeof(name)), ENODEV);
    memset(name.sa_data, 0, sizeof(name.sa_data));
    strcpy(name.sa_data, "lo");
    EXPECT_EQ(bind(s, &name, sizeof(name)), 0);
    EXPECT_ERRNO(bind(s, &name, sizeof(name) - 1), EINVAL);

    static u8 frame[60];
    frame[12] = TEST_PROTO >> 8;
    frame[13] = TEST_PROTO & 0xff;
    frame[20] = 0x5a;
    packet_addr to = {};
    to.family = AF_PACKET;
    strcpy(to.device, "lo");
    to.protocol = net16(TEST_PROTO);
    EXPECT_EQ(sendto(s, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 60);
    static u8 buf[128];
    packet_addr from = {};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 60);
    EXPECT_EQ(buf[20], 0x5a);
    EXPECT_EQ(fromlen, 18);
    EXPECT_EQ(from.family, 772);  // the loopback hardware type
    EXPECT_STREQ(from.device, "lo");
    EXPECT_EQ(from.protocol, net16(TEST_PROTO));
    // Without a name there is nowhere to send.
    EXPECT_ERRNO(send(s, frame, sizeof(frame), 0), ENOTCONN);
    close(s);
}

TEST(a_short_read_truncates_and_can_report_the_whole_length)
{
    int raw = packet_socket(SOCK_RAW);
    static u8 buf[64];
    iovec iov = {buf, 10};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    EXPECT_EQ(send_frame(raw, 60), 60);
    EXPECT_EQ(recvmsg(raw, &msg, 0), 10);
    EXPECT_TRUE(msg.msg_flags & MSG_TRUNC);
    EXPECT_EQ(send_frame(raw, 60), 60);
    msg.msg_flags = 0;
    EXPECT_EQ(recvmsg(raw, &msg, MSG_TRUNC), 60);
    close(raw);
}

TEST(a_filter_keeps_a_prefix_or_drops)
{
    struct insn {
        u16 code;
        u8 jt, jf;
        u32 k;
    };
    struct prog {
        u16 len;
        insn* insns;
    };
    int raw = packet_socket(SOCK_RAW);
    static insn keep96[1] = {{0x06, 0, 0, 96}};
    prog p = {1, keep96};
    EXPECT_EQ(setsockopt(raw, SOL_SOCKET, SO_FILTERATTACH, &p, sizeof(p)), 0);
    static u8 buf[512];
    EXPECT_EQ(send_frame(raw, 200), 200);
    EXPECT_EQ(recv(raw, buf, sizeof(buf), 0), 96);
    static insn drop[1] = {{0x06, 0, 0, 0}};
    p.insns = drop;
    EXPECT_EQ(setsockopt(raw, SOL_SOCKET, SO_FILTERATTACH, &p, sizeof(p)), 0);
    EXPECT_EQ(send_frame(raw, 200), 200);
    EXPECT_TRUE(!pending(raw));
    close(raw);
}

TEST(the_time_stamp_exists_after_a_frame)
{
    int raw = packet_socket(SOCK_RAW);
    long stamp[2] = {};
    EXPECT_ERRNO(ioctl(raw, IOC_GET_STAMP, reinterpret_cast<unsigned long>(stamp)), ENOENT);
    static u8 buf[128];
    EXPECT_EQ(send_frame(raw, 60), 60);
    EXPECT_EQ(recv(raw, buf, sizeof(buf), 0), 60);
    EXPECT_EQ(ioctl(raw, IOC_GET_STAMP, reinterpret_cast<unsigned long>(stamp)), 0);
    EXPECT_TRUE(stamp[0] > 0);
    close(raw);
}

TEST(protocol_0_receives_nothing_until_bound)
{
    int idle = socket(AF_PACKET, SOCK_RAW, 0);
    int sender = packet_socket(SOCK_RAW);
    static u8 buf[128];
    EXPECT_EQ(send_frame(sender, 60), 60);
    EXPECT_TRUE(!pending(idle));
    link_addr a = {};
    a.family = AF_PACKET;
    a.protocol = net16(TEST_PROTO);
    a.ifindex = lo_index();
    EXPECT_EQ(bind(idle, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(send_frame(sender, 60), 60);
    EXPECT_EQ(recv(idle, buf, sizeof(buf), 0), 60);
    close(idle);
    close(sender);
}

TEST(a_socket_bound_to_a_down_device_reports_it_and_flows_once_up)
{
    EXPECT_TRUE(set_up("lo", false));
    int raw = packet_socket(SOCK_RAW);
    int err = 0;
    int len = sizeof(err);
    EXPECT_EQ(getsockopt(raw, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ENETDOWN);
    EXPECT_ERRNO(send_frame(raw, 60), ENETDOWN);
    EXPECT_TRUE(set_up("lo", true));
    static u8 buf[128];
    EXPECT_EQ(send_frame(raw, 60), 60);
    EXPECT_EQ(recv(raw, buf, sizeof(buf), 0), 60);
    close(raw);
}

TEST(memberships_are_counted_and_withdrawn_once)
{
    int raw = packet_socket(SOCK_RAW);
    packet_member_req mr = {};
    mr.ifindex = lo_index();
    mr.type = PACKET_MR_MULTICAST;
    mr.alen = 6;
    const u8 group[6] = {0x01, 0x00, 0x5e, 0x12, 0x34, 0x56};
    memcpy(mr.address, group, 6);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(count_in(proc_text("/proc/net/dev_mcast"), "01005e123456"), 1);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(count_in(proc_text("/proc/net/dev_mcast"), "01005e123456"), 1);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(count_in(proc_text("/proc/net/dev_mcast"), "01005e123456"), 0);
    EXPECT_ERRNO(setsockopt(raw, SOL_PACKETSOCK, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), EADDRNOTAVAIL);
    // Closing withdraws what the socket still holds.
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    close(raw);
    EXPECT_EQ(count_in(proc_text("/proc/net/dev_mcast"), "01005e123456"), 0);
}

TEST(a_shared_promiscuous_membership_enters_and_leaves_once)
{
    static char log[65537];
    int n = syslog(SYSLOG_READ_ALL, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    int before = count_in(log, "device lo entered promiscuous");
    int left_before = count_in(log, "device lo left promiscuous");
    int raw = packet_socket(SOCK_RAW);
    packet_member_req mr = {};
    mr.ifindex = lo_index();
    mr.type = PACKET_MR_PROMISC;
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
    EXPECT_EQ(setsockopt(raw, SOL_PACKETSOCK, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
    n = syslog(SYSLOG_READ_ALL, log, sizeof(log) - 1);
    EXPECT_TRUE(n > 0);
    log[n > 0 ? n : 0] = 0;
    EXPECT_EQ(count_in(log, "device lo entered promiscuous") - before, 1);
    EXPECT_EQ(count_in(log, "device lo left promiscuous") - left_before, 1);
    close(raw);
}

// ---------------------------------------------------------------------------
// Traffic control through the client.

TEST(fifo_disciplines_are_created_dumped_changed_and_deleted)
{
    static char out[2048];
    const char* add[] = {"/sbin/rtctl", "qdisc", "add", "lo", "root", "handle", "1:", "pfifo", "limit", "10", nullptr};
    EXPECT_EQ(run(add, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ok\n");
    const char* show[] = {"/sbin/rtctl", "qdisc", "show", "lo", nullptr};
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "qdisc pfifo 1:0 parent 0:0 info 1 limit 10\n") != nullptr);
    int fd = rtnl::open_socket();
    link_info lo = {};
    EXPECT_TRUE(find_link(fd, "lo", &lo));
    EXPECT_STREQ(lo.qdisc, "pfifo");

    const char* change[] = {"/sbin/rtctl", "qdisc", "change", "lo", "handle", "1:", "pfifo", "limit", "20", nullptr};
    EXPECT_EQ(run(change, out, sizeof(out)), 0);
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "limit 20\n") != nullptr);
    // Another kind for the same handle is refused; a second add exists.
    const char* wrong[] = {"/sbin/rtctl", "qdisc", "change", "lo", "handle", "1:", "bfifo", nullptr};
    EXPECT_EQ(run(wrong, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -22") != nullptr);
    EXPECT_EQ(run(add, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -17") != nullptr);

    const char* replace[] = {"/sbin/rtctl", "qdisc", "replace", "lo", "root", "handle", "2:", "bfifo", "limit", "3000", nullptr};
    EXPECT_EQ(run(replace, out, sizeof(out)), 0);
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "qdisc bfifo 2:0 parent 0:0 info 1 limit 3000\n") != nullptr);
    EXPECT_TRUE(strstr(out, "pfifo") == nullptr);

    const char* del[] = {"/sbin/rtctl", "qdisc", "del", "lo", "root", nullptr};
    EXPECT_EQ(run(del, out, sizeof(out)), 0);
    EXPECT_TRUE(find_link(fd, "lo", &lo));
    EXPECT_STREQ(lo.qdisc, "noqueue");
    EXPECT_EQ(run(del, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -2") != nullptr);
    close(fd);
}

// Automatic handles count up from 8001:0 (the exact values on a fresh
// counter are the host tests'); a suite run again in one boot continues.
TEST(disciplines_without_a_handle_get_consecutive_majors_from_8001)
{
    static char out[2048];
    const char* show[] = {"/sbin/rtctl", "qdisc", "show", "lo", nullptr};
    const char* add[] = {"/sbin/rtctl", "qdisc", "add", "lo", "root", "pfifo", nullptr};
    EXPECT_EQ(run(add, out, sizeof(out)), 0);
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    const char* at = strstr(out, "qdisc pfifo ");
    EXPECT_TRUE(at != nullptr);
    long major = at ? strtol(at + 12, nullptr, 16) : 0;
    EXPECT_TRUE(major >= 0x8001 && major < 0xffff);
    const char* replace[] = {"/sbin/rtctl", "qdisc", "replace", "lo", "root", "bfifo", nullptr};
    EXPECT_EQ(run(replace, out, sizeof(out)), 0);
    EXPECT_EQ(run(show, out, sizeof(out)), 0);
    char expect[32];
    snprintf(expect, sizeof(expect), "qdisc bfifo %lx:0 ", major + 1);
    EXPECT_TRUE(strstr(out, expect) != nullptr);
    const char* del[] = {"/sbin/rtctl", "qdisc", "del", "lo", "root", nullptr};
    EXPECT_EQ(run(del, out, sizeof(out)), 0);
}

TEST(an_unknown_kind_asks_for_its_module_once)
{
    unlink("/tmp/modprobe.log");
    static char out[2048];
    const char* add[] = {"/sbin/rtctl", "qdisc", "add", "lo", "root", "handle", "5:", "xyz", nullptr};
    EXPECT_EQ(run(add, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -22") != nullptr);
    static char log[4096];
    long n = read_file_text("/tmp/modprobe.log", log, sizeof(log));
    if (!kernel_has_kmod()) {
        EXPECT_TRUE(n < 0);
        return;
    }
    EXPECT_EQ(count_in(log, "sch_xyz"), 1);
    unlink("/tmp/modprobe.log");
}

TEST(filters_need_a_created_priority)
{
    int fd = rtnl::open_socket();
    tc_msg t = {};
    t.ifindex = lo_index();
    t.info = net16(0x0003);
    EXPECT_EQ(request_ack(fd, RTMSG_NEW_FILTER, NETLINK_F_REQUEST, &t, sizeof(t), 50), -ENOENT);
    // The default discipline has no classes to hang filters on.
    EXPECT_EQ(request_ack(fd, RTMSG_NEW_FILTER, NETLINK_F_REQUEST | NETLINK_F_CREATE, &t, sizeof(t), 51), -EINVAL);
    close(fd);
}

// Classes and filters exist only with kinds from modules: the test
// discipline "testq" and the test classifier "testf", loaded on request.
TEST(classes_and_filters_of_module_kinds)
{
    static char out[2048];
    if (!kernel_has_kmod()) {
        // Without requests from the kernel the loader program is run here.
        const char* q[] = {"/sbin/modprobe", "sch_testq", nullptr};
        const char* f[] = {"/sbin/modprobe", "cls_testf", nullptr};
        EXPECT_EQ(run(q, out, sizeof(out)), 0);
        EXPECT_EQ(run(f, out, sizeof(out)), 0);
    }
    const char* add[] = {"/sbin/rtctl", "qdisc", "add", "lo", "root", "handle", "1:", "testq", nullptr};
    EXPECT_EQ(run(add, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ok\n");
    const char* add_class[] = {"/sbin/rtctl", "class", "add", "lo", "parent", "1:", "classid", "1:1", "testq", nullptr};
    EXPECT_EQ(run(add_class, out, sizeof(out)), 0);
    EXPECT_EQ(run(add_class, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -17") != nullptr);
    const char* show_class[] = {"/sbin/rtctl", "class", "show", "lo", nullptr};
    EXPECT_EQ(run(show_class, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "class testq 1:1 parent ffff:ffff") != nullptr);

    // A child under the class; the discipline under its own class loops.
    const char* child[] = {"/sbin/rtctl", "qdisc", "add", "lo", "parent", "1:1", "handle", "10:", "pfifo", nullptr};
    EXPECT_EQ(run(child, out, sizeof(out)), 0);
    const char* own[] = {"/sbin/rtctl", "qdisc", "replace", "lo", "parent", "1:1", "handle", "1:", "testq", nullptr};
    EXPECT_EQ(run(own, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -40") != nullptr);

    const char* add_filter[] = {"/sbin/rtctl", "filter", "add", "lo", "parent", "1:", "prio", "1",
                                "protocol", "3", "handle", "5", "testf", nullptr};
    EXPECT_EQ(run(add_filter, out, sizeof(out)), 0);
    const char* show_filter[] = {"/sbin/rtctl", "filter", "show", "lo", "parent", "1:", nullptr};
    EXPECT_EQ(run(show_filter, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "filter testf 0:0 parent 1:0 info 66304\n") != nullptr);
    EXPECT_TRUE(strstr(out, "filter testf 0:5 parent 1:0 info 66304\n") != nullptr);
    const char* del_filter[] = {"/sbin/rtctl", "filter", "del", "lo", "parent", "1:", "prio", "1",
                                "protocol", "3", "handle", "5", nullptr};
    EXPECT_EQ(run(del_filter, out, sizeof(out)), 0);
    EXPECT_EQ(run(show_filter, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "0:5") == nullptr);

    const char* del_class[] = {"/sbin/rtctl", "class", "del", "lo", "classid", "1:1", nullptr};
    EXPECT_EQ(run(del_class, out, sizeof(out)), 0);
    EXPECT_EQ(run(show_class, out, sizeof(out)), 0);
    EXPECT_TRUE(strstr(out, "1:1") == nullptr);
    const char* del[] = {"/sbin/rtctl", "qdisc", "del", "lo", "root", nullptr};
    EXPECT_EQ(run(del, out, sizeof(out)), 0);
    // Nothing uses the kinds any more: the modules go, and later suites
    // find no module loaded.
    EXPECT_EQ(mod_delete("sch_testq"), 0);
    EXPECT_EQ(mod_delete("cls_testf"), 0);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("netlink: /proc is not mounted\n");
    return run_tests() ? 1 : 0;
}
