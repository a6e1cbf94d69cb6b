// The guest half of the two-wire multicast lab (tests/guest/mcast_peers.py),
// started as the first program: "mcastlab IMAGE COUNT". It loads the LANCE
// card module for two cards, gives eth0 10.78.1.2/24 and eth1 10.78.2.2/24
// and then acts as the multicast routing daemon: both cards become vifs,
// the first upcall for an unresolved (source, group) pair is answered with
// a cache entry forwarding from slot 0 to slot 1 above TTL 3, and the
// daemon keeps counting upcalls until COUNT datagrams of the pair have
// reached the entry. Each step prints one "mcastlab:" line; "mcastlab:
// done" ends the run.
#include "inet_addr.h"
#include "modload.h"
#include "mroute_ctl.h"
#include "proc_files.h"
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>

namespace {

constexpr u32 ADDR_A = ip(10, 78, 1, 2);
constexpr u32 ADDR_B = ip(10, 78, 2, 2);
constexpr u16 FLAG_UP = 0x1;
constexpr u16 FLAG_PROMISC = 0x100;
constexpr unsigned DONTWAIT = 0x40;
constexpr u8 THRESHOLD = 3;  // forwarded on slot 1 only above this TTL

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

// Up with its address and a /24 mask. The card's address filter is never
// programmed, so the card that hears the senders listens promiscuously to
// see their group's frames.
bool card_up(const char* name, u32 addr, bool promisc)
{
    ifreq ifr = {};
    if (if_ioctl(name, IOC_IF_GET_FLAGS, &ifr) != 0)
        return false;
    ifr.ifr_flags = u16(ifr.ifr_flags | FLAG_UP | (promisc ? FLAG_PROMISC : 0));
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

int add_vif(int fd, u16 slot, u32 local)
{
    vifctl v = {slot, 0, 1, 0, local, 0};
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

// The packet count of the cache line for the group, or -1.
long cache_packets(u32 group)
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
    // Group, origin and incoming slot come before the count.
    const char* p = line;
    for (int field = 0; field < 3; field++) {
        while (*p && *p != ' ')
            p++;
        while (*p == ' ')
            p++;
    }
    if (*p < '0' || *p > '9')
        return -1;
    long pkts = 0;
    while (*p >= '0' && *p <= '9')
        pkts = pkts * 10 + (*p++ - '0');
    return pkts;
}

void route(long count)
{
    int daemon = socket(AF_INET, SOCK_RAW, 2);
    int one = 1;
    if (setsockopt(daemon, 0, 200, &one, sizeof(one)) != 0) {
        printf("mcastlab: claiming the routing socket: errno %d\n", errno);
        return;
    }
    if (add_vif(daemon, 0, ADDR_A) != 0 || add_vif(daemon, 1, ADDR_B) != 0)
        return;
    printf("mcastlab: ready\n");

    u8 msg[2048];
    int upcalls = 0;
    u32 source = 0, group = 0;
    int type = 0;
    for (;;) {
        long n = recv(daemon, msg, sizeof(msg), 0);
        if (n < 0) {
            printf("mcastlab: recv: errno %d\n", errno);
            return;
        }
        if (upcall(msg, n, &source, &group, &type)) {
            upcalls++;
            break;
        }
    }
    mfcctl m = {};
    m.origin = source;
    m.group = group;
    m.parent = msg[10];
    m.ttls[1] = THRESHOLD;
    int r = setsockopt(daemon, 0, 204, &m, sizeof(m));
    printf("mcastlab: resolved type %d vif %d %d.%d.%d.%d -> %d.%d.%d.%d: %d\n", type, msg[10], source & 255,
           (source >> 8) & 255, (source >> 16) & 255, source >> 24, group & 255, (group >> 8) & 255,
           (group >> 16) & 255, group >> 24, r == 0 ? 0 : -errno);

    // Later datagrams of the pair find the entry: no more upcalls for it.
    long pkts = 0;
    for (int i = 0; i < 600 && pkts < count; i++) {
        u32 s, g;
        int t;
        long n;
        while ((n = recv(daemon, msg, sizeof(msg), DONTWAIT)) >= 0)
            if (upcall(msg, n, &s, &g, &t))
                upcalls++;
        pkts = cache_packets(group);
        if (pkts < count)
            sleep_ms(100);
    }
    printf("mcastlab: cache packets %ld\n", pkts);
    printf("mcastlab: upcalls %d\n", upcalls);
    close(daemon);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    char module[96];
    if (argc != 3) {
        printf("mcastlab: usage: mcastlab IMAGE COUNT\n");
    } else {
        snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", argv[1]);
        if (!proc_files::proc_mounted() || modload(module) != 0)
            printf("mcastlab: cannot load %s\n", module);
        else if (card_up("eth0", ADDR_A, true) && card_up("eth1", ADDR_B, false))
            route(strtol(argv[2], nullptr, 10));
    }
    printf("mcastlab: done\n");
    // The first program stays: the host stops the emulator.
    for (;;)
        sleep_ms(60000);
}
