// The guest half of tests/guest/ipv4_peers.py, started as the first
// program: "ipv4lab IMAGE". It loads the image's LANCE card module and
// gives eth0 10.77.0.2/24: the multiprocessor image over routing netlink
// (an address message), the installation image by interface ioctls, as its
// installer does. Then it takes commands, one UDP datagram each, on port
// 7000 and prints one "ipv4lab:" line per step:
//   snmp        the Ip lines of /proc/net/snmp
//   join A      joins group A on eth0 (the membership stays with the socket)
//   leave A     leaves it
//   show F      the lines of /proc/net file F
// The rest of the checks need nothing of the program: the kernel answers
// pings, ARP and bad input by itself. Incomplete datagrams are given up
// after REASSEMBLY_SECONDS (ipfrag_time) instead of the default 30, so
// that the host sees the reassembly time out in a few seconds; the value
// in force is printed with "ready".
#include "inet_addr.h"
#include "eth0.h"
#include "modload.h"
#include "proc_files.h"
#include <rtnl.h>
#include <uapi/in.h>
#include <uapi/route.h>

namespace {

constexpr u32 ME = ip(10, 77, 0, 2);
constexpr const char* IPFRAG_TIME = "/proc/sys/net/ipv4/ipfrag_time";
constexpr const char* REASSEMBLY_SECONDS = "5\n";

int eth0_index()
{
    ifreq ifr = {};
    return eth0_ioctl(IOC_IF_GET_INDEX, &ifr) == 0 ? ifr.ifr_ivalue : -1;
}

// 10.77.0.2/24 with broadcast 10.77.0.255 in one address message.
bool netlink_address(int index)
{
    int fd = rtnl::open_socket();
    if (fd < 0) {
        printf("ipv4lab: routing socket: errno %d\n", errno);
        return false;
    }
    ifaddr_msg m = {};
    m.family = AF_INET;
    m.prefixlen = 24;
    m.index = index;
    rtnl::request r(RTMSG_NEW_ADDR, NETLINK_F_REQUEST | NETLINK_F_ACK | NETLINK_F_CREATE | NETLINK_F_EXCL, &m,
                    sizeof(m), 1);
    u32 local = ME, brd = ip(10, 77, 0, 255);
    r.attr(IFA_LOCAL, &local, 4);
    r.attr(IFA_ADDRESS, &local, 4);
    r.attr(IFA_BROADCAST, &brd, 4);
    int err = r.send(fd) == 0 ? rtnl::wait_ack(fd, 1) : -errno;
    close(fd);
    if (err != 0)
        printf("ipv4lab: address message: %d\n", err);
    return err == 0;
}

bool bring_up(const char* image)
{
    char module[96];
    snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", image);
    if (!proc_files::proc_mounted() || modload(module) != 0) {
        printf("ipv4lab: cannot load %s\n", module);
        return false;
    }
    if (!eth0_set_up(true))
        return false;
    // No promiscuous mode: the card's address filter follows the groups
    // the stack joins (224.0.0.1 among them), so the lab's queries arrive.
    if (strcmp(image, "kernel-boot") == 0)
        return eth0_set_inet(IOC_IF_SET_ADDR, ME) && eth0_set_inet(IOC_IF_SET_NETMASK, ip(255, 255, 255, 0)) &&
               eth0_set_inet(IOC_IF_SET_BRDADDR, ip(10, 77, 0, 255));
    int index = eth0_index();
    return index > 0 && netlink_address(index);
}

void show(const char* path)
{
    static char text[4096];
    if (strncmp(path, "/proc/net/", 10) != 0 || strstr(path, "..")) {
        printf("ipv4lab: show: not a /proc/net file\n");
        return;
    }
    proc_files::read_text(path, text, sizeof(text));
    for (const char* p = text; *p;) {
        const char* e = strchr(p, '\n');
        int len = e ? int(e - p) : int(strlen(p));
        printf("ipv4lab: %s %.*s\n", path, len, p);
        p += len + (e ? 1 : 0);
    }
}

void print_snmp()
{
    static char text[4096];
    proc_files::read_text("/proc/net/snmp", text, sizeof(text));
    for (const char* p = text; *p;) {
        const char* e = strchr(p, '\n');
        int len = e ? int(e - p) : int(strlen(p));
        if (strncmp(p, "Ip:", 3) == 0)
            printf("ipv4lab: snmp %.*s\n", len, p);
        p += len + (e ? 1 : 0);
    }
    printf("ipv4lab: snmp done\n");
}

// "a.b.c.d" as a stored address; 0 when it is not one.
u32 parse_addr(const char* s)
{
    u32 a = 0;
    for (int i = 0; i < 4; i++) {
        int v = 0, digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4)
            v = v * 10 + (*s++ - '0'), digits++;
        if (!digits || v > 255 || (i < 3 && *s++ != '.'))
            return 0;
        a |= u32(v) << (8 * i);
    }
    return *s ? 0 : a;
}

void membership(int fd, int option, const char* group, int index)
{
    ip_mreqn m = {parse_addr(group), 0, index};
    int r = setsockopt(fd, SOL_IP, option, &m, sizeof(m));
    printf("ipv4lab: %s %s %d\n", option == IP_ADD_MEMBERSHIP ? "join" : "leave", group, r == 0 ? 0 : -errno);
}

void serve()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(0, 7000);
    if (bind(fd, sa(&a), sizeof(a)) != 0) {
        printf("ipv4lab: bind: errno %d\n", errno);
        return;
    }
    int index = eth0_index();
    static char seconds[32];
    if (!proc_files::write_text(IPFRAG_TIME, REASSEMBLY_SECONDS) ||
        proc_files::read_text(IPFRAG_TIME, seconds, sizeof(seconds)) <= 0)
        printf("ipv4lab: cannot set %s\n", IPFRAG_TIME);
    printf("ipv4lab: ipfrag_time %d\n", atoi(seconds));
    printf("ipv4lab: ready\n");
    static char buf[256];
    for (;;) {
        long n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = 0;
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = 0;
        if (strcmp(buf, "snmp") == 0)
            print_snmp();
        else if (strncmp(buf, "show ", 5) == 0)
            show(buf + 5);
        else if (strncmp(buf, "join ", 5) == 0)
            membership(fd, IP_ADD_MEMBERSHIP, buf + 5, index);
        else if (strncmp(buf, "leave ", 6) == 0)
            membership(fd, IP_DROP_MEMBERSHIP, buf + 6, index);
        else
            printf("ipv4lab: unknown command \"%s\"\n", buf);
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc != 2)
        printf("ipv4lab: usage: ipv4lab IMAGE\n");
    else if (bring_up(argv[1]))
        serve();
    printf("ipv4lab: done\n");
    // The first program stays: the host stops the emulator.
    for (;;) {
        timespec t = {60, 0};
        nanosleep(&t, nullptr);
    }
}
