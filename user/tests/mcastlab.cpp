// The guest half of the two-wire lab (tests/guest/mcast_peers.py), started
// as the first program: "mcastlab IMAGE MODE COUNT". It loads the LANCE card
// module for two cards and gives eth0 10.78.1.2/24 and eth1 10.78.2.2/24.
//
// forward, pim: it then acts as the multicast routing daemon. Both cards
// become vifs 0 and 1; with pim, the register interface is vif 2 and PIM
// and asserts are on. Each no-cache upcall is answered with an entry whose
// parent is the upcall's slot, forwarding to slot 1 above TTL 3 (with pim,
// a pair first heard on slot 0 goes to the register slot instead). The
// daemon runs until COUNT datagrams of the first resolved pair have reached
// its entry, and a little longer to hear late upcalls.
//
// nat: it forwards between the cards, translating 10.78.1.1 to 10.78.9.1
// by a policy rule and back by a translation route.
//
// Each step prints one "mcastlab:" line; "mcastlab: done" ends the run.
#include "inet_addr.h"
#include "modload.h"
#include "mroute_ctl.h"
#include "proc_files.h"
#include "run_output.h"
#include <rtnl.h>
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/route.h>

namespace {

constexpr u32 ADDR_A = ip(10, 78, 1, 2);
constexpr u32 ADDR_B = ip(10, 78, 2, 2);
constexpr u16 FLAG_UP = 0x1;
constexpr unsigned DONTWAIT = 0x40;
constexpr u8 THRESHOLD = 3;  // forwarded on slot 1 only above this TTL
constexpr int REGISTER_SLOT = 2;
constexpr u8 VIFF_REGISTER = 4;

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

int if_ioctl(const char* name, unsigned cmd, ifreq* ifr)
{
    strcpy(ifr->ifr_name, name);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(ifr));
    close(fd);
    if (r != 0)
        printf("mcastlab: %s request %#x: errno %d\n", name, cmd, errno);
    return r;
}

// Up with its address and a /24 mask. No promiscuous mode: a vif opens
// the card's address filter to every group.
bool card_up(const char* name, u32 addr)
{
    ifreq ifr = {};
    if (if_ioctl(name, IOC_IF_GET_FLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = u16(ifr.ifr_flags | FLAG_UP);
    if (if_ioctl(name, IOC_IF_SET_FLAGS, &ifr) != 0)
        return false;
    const struct { unsigned cmd; u32 value; } settings[] = {{IOC_IF_SET_ADDR, addr},
                                                           {IOC_IF_SET_NETMASK, ip(255, 255, 255, 0)}};
    for (const auto& s : settings) {
        ifr = {};
        sockaddr_in a = at(s.value, 0);
        memcpy(&ifr.ifr_hwaddr, &a, sizeof(a));
        if (if_ioctl(name, s.cmd, &ifr) != 0)
            return false;
    }
    return true;
}

int add_vif(int fd, u16 slot, u32 local, u8 flags = 0)
{
    vifctl v = {slot, flags, 1, 0, local, 0};
    int r = setsockopt(fd, 0, 202, &v, sizeof(v));
    if (r != 0)
        printf("mcastlab: vif %d: errno %d\n", slot, errno);
    return r;
}

// An upcall's (source, group) and type, or false for a real IGMP message.
bool upcall(const u8* msg, long n, u32* source, u32* group, int* type)
{
    if (n < 20 || msg[9] != 0)
        return false;
    memcpy(source, msg + 12, 4);
    memcpy(group, msg + 16, 4);
    *type = msg[8];
    return true;
}

// A number of the cache line for the group (0 the incoming slot, 1 the
// packets, 2 the bytes, 3 the wrong-interface count), or -1.
long cache_field(u32 group, int which)
{
    static char text[4096];
    if (proc_files::read_text("/proc/net/ip_mr_cache", text, sizeof(text)) < 0)
        return -1;
    // The stored word, as the file prints it.
    char word[9];
    for (int i = 0; i < 8; i++)
        word[i] = "0123456789ABCDEF"[(group >> (28 - 4 * i)) & 15];
    word[8] = 0;
    const char* line = strstr(text, word);
    if (!line)
        return -1;
    // Group and origin come before the numbers.
    const char* p = line;
    for (int field = 0; field < 2 + which; field++) {
        while (*p && *p != ' ')
            p++;
        while (*p == ' ')
            p++;
    }
    return *p >= '0' && *p <= '9' ? strtol(p, nullptr, 10) : -1;
}

// The register interface's received packets, from /proc/net/dev.
long pimreg_rx_packets()
{
    static char text[4096];
    if (proc_files::read_text("/proc/net/dev", text, sizeof(text)) < 0)
        return -1;
    const char* p = strstr(text, "pimreg:");
    if (!p)
        return -1;
    // The library's number reader skips no blanks.
    p += 7;
    for (int field = 0; field < 2; field++) {
        while (*p == ' ')
            p++;
        if (field == 0)
            while (*p >= '0' && *p <= '9')  // bytes
                p++;
    }
    return strtol(p, nullptr, 10);
}

void print_pair(const char* what, int type, int vif, u32 source, u32 group, const char* tail)
{
    printf("mcastlab: %s type %d vif %d %d.%d.%d.%d -> %d.%d.%d.%d%s\n", what, type, vif, source & 255,
           (source >> 8) & 255, (source >> 16) & 255, source >> 24, group & 255, (group >> 8) & 255,
           (group >> 16) & 255, group >> 24, tail);
}

void route(bool pim, long count)
{
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    int one = 1;
    if (setsockopt(daemon, 0, 200, &one, sizeof(one)) != 0) {
        printf("mcastlab: claiming the routing socket: errno %d\n", errno);
        return;
    }
    if (pim && (setsockopt(daemon, 0, 208, &one, sizeof(one)) != 0 ||
                setsockopt(daemon, 0, 207, &one, sizeof(one)) != 0)) {
        printf("mcastlab: PIM and asserts: errno %d\n", errno);
        return;
    }
    if (add_vif(daemon, 0, ADDR_A) != 0 || add_vif(daemon, 1, ADDR_B) != 0 ||
        (pim && add_vif(daemon, 2, 0, VIFF_REGISTER) != 0))
        return;
    printf("mcastlab: ready\n");

    u8 msg[2048];
    int upcalls = 0;
    u32 watched = 0;
    long pkts = 0;
    // Every upcall is printed; no-cache ones are answered. After the
    // watched pair has counted COUNT datagrams, one more second of
    // listening catches the asserts they drew.
    for (int i = 0, linger = 10; i < 900 && linger > 0; i++) {
        long n;
        while ((n = recv(daemon, msg, sizeof(msg), DONTWAIT)) >= 0) {
            u32 source, group;
            int type;
            if (!upcall(msg, n, &source, &group, &type))
                continue;
            upcalls++;
            char tail[32];
            snprintf(tail, sizeof(tail), " length %ld", n);
            print_pair("upcall", type, msg[10], source, group, tail);
            if (type != 1)
                continue;
            mfcctl m = {};
            m.origin = source;
            m.group = group;
            m.parent = msg[10];
            m.ttls[pim && msg[10] == 0 ? REGISTER_SLOT : 1] = THRESHOLD;
            int r = setsockopt(daemon, 0, 204, &m, sizeof(m));
            snprintf(tail, sizeof(tail), ": %d", r == 0 ? 0 : -errno);
            print_pair("resolved", type, msg[10], source, group, tail);
            if (!watched)
                watched = group;
        }
        if (watched && pkts < count)
            pkts = cache_field(watched, 1);
        if (pkts >= count)
            linger--;
        sleep_ms(100);
    }
    printf("mcastlab: cache packets %ld\n", pkts);
    printf("mcastlab: cache wrong %ld\n", watched ? cache_field(watched, 3) : -1);
    if (pim)
        printf("mcastlab: pimreg received %ld\n", pimreg_rx_packets());
    printf("mcastlab: upcalls %d\n", upcalls);
    close(daemon);
}

// Forwarding with 10.78.1.1 seen as 10.78.9.1 beyond the guest: a policy
// rule maps the source, a translation route in the local table maps the
// destination of what comes back.
void translate()
{
    int fd = open("/proc/sys/net/ipv4/ip_forward", 1);  // write only
    if (fd < 0 || write(fd, "1\n", 2) != 2) {
        printf("mcastlab: ip_forward: errno %d\n", errno);
        return;
    }
    close(fd);
    static char out[256];
    const char* rule[] = {"/sbin/rtctl", "rule", "add", "from", "10.78.1.1", "nat", "map-to", "10.78.9.1",
                          "pref", "100", "table", "254", nullptr};
    if (run(rule, out, sizeof(out)) != 0) {
        printf("mcastlab: rule: %s", out);
        return;
    }
    int nl = rtnl::open_socket();
    route_msg body = {};
    body.family = 2;
    body.dst_len = 32;
    body.table = RT_TABLE_LOCAL;
    body.protocol = 4;
    body.scope = RT_SCOPE_HOST;
    body.type = RTN_NAT;
    rtnl::request rq(RTMSG_NEW_ROUTE, NETLINK_F_REQUEST | NETLINK_F_ACK | NETLINK_F_CREATE, &body, sizeof(body), 1);
    u32 mapped = ip(10, 78, 9, 1), real = ip(10, 78, 1, 1);
    rq.attr(RTA_DST, &mapped, 4);
    rq.attr(RTA_GATEWAY, &real, 4);
    int err = rq.send(nl) == 0 ? rtnl::wait_ack(nl, 1) : -errno;
    close(nl);
    if (err != 0) {
        printf("mcastlab: translation route: %d\n", err);
        return;
    }
    printf("mcastlab: translating\n");
}

}  // namespace

int main(int argc, char** argv, char**)
{
    char module[96];
    if (argc != 4) {
        printf("mcastlab: usage: mcastlab IMAGE forward|pim|nat COUNT\n");
    } else {
        snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", argv[1]);
        bool nat = !strcmp(argv[2], "nat");
        if (!proc_files::proc_mounted() || modload(module) != 0)
            printf("mcastlab: cannot load %s\n", module);
        else if (card_up("eth0", ADDR_A) && card_up("eth1", ADDR_B))
            nat ? translate() : route(!strcmp(argv[2], "pim"), strtol(argv[3], nullptr, 10));
    }
    printf("mcastlab: done\n");
    // The first program stays: the host stops the emulator.
    for (;;)
        sleep_ms(60000);
}
