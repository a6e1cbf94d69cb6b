// Neighbour entries and IPv4 addresses over routing netlink, through the
// routing client, checked against /proc/net/arp and the interface ioctls,
// on eth0 of the emulator's PCI LANCE card (its glue loaded as a module of
// the image named by IMAGE) on the emulator's user network. The raw
// address dump is printed in hexadecimal for the host to decode.
#include "eth0.h"
#include "modload.h"
#include "proc_files.h"
#include "run_output.h"
#include <rtnl.h>
#include <uapi/route.h>

namespace {

char out[4096];

// A whole /proc text.
const char* proc_text(const char* path)
{
    static char buf[4096];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

template <typename... A>
int rtctl(A... args)
{
    const char* argv[] = {"/sbin/rtctl", args..., nullptr};
    return run(argv, out, sizeof(out));
}

void format_ip(char* buf, u32 a)
{
    const u8* b = reinterpret_cast<const u8*>(&a);
    snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// An address the interface ioctls give for a name (0x8915 address,
// 0x8919 broadcast, 0x891B netmask); 0 when there is none.
u32 inet_ioctl(const char* name, unsigned cmd)
{
    ifreq ifr = {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strcpy(ifr.ifr_name, name);
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(&ifr));
    close(fd);
    return r == 0 ? reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr)->sin_addr : 0;
}

int prefix_of(u32 mask)
{
    int n = 0;
    for (u32 m = __builtin_bswap32(mask); m & 0x80000000u; m <<= 1)
        n++;
    return n;
}

// The line the client prints for a name's address, as the ioctls see it.
void expected_addr_line(char* line, int size, const char* dev, const char* label, int index, u8 scope)
{
    char a[16], b[16];
    format_ip(a, inet_ioctl(label, 0x8915));
    u32 brd = inet_ioctl(label, 0x8919);
    format_ip(b, brd);
    int n = snprintf(line, size, "%d: %s inet %s/%d", index, dev, a, prefix_of(inet_ioctl(label, 0x891B)));
    if (brd)
        n += snprintf(line + n, size - n, " brd %s", b);
    snprintf(line + n, size - n, " scope %s %s\n", scope == 254 ? "host" : "global", label);
}

int ifindex(const char* name)
{
    ifreq ifr = {};
    return iface_ioctl(name, IOC_IF_GET_INDEX, &ifr) == 0 ? ifr.ifr_ivalue : -1;
}

// The next blank-separated word of a line into w; the rest of the line.
const char* word(const char* p, char* w, int size)
{
    while (*p == ' ')
        p++;
    int n = 0;
    while (*p && *p != ' ' && *p != '\n') {
        if (n < size - 1)
            w[n++] = *p;
        p++;
    }
    w[n] = 0;
    return p;
}

// Each row of /proc/net/arp (address, flags, hardware address, device) is
// a line of "rtctl neigh show"; returns the rows compared.
int compare_arp_with_client()
{
    static char arp[4096];
    if (proc_files::read_text("/proc/net/arp", arp, sizeof(arp)) <= 0)
        return -1;
    EXPECT_EQ(rtctl("neigh", "show"), 0);
    int rows = 0;
    for (const char* line = strchr(arp, '\n'); line && line[1]; line = strchr(line, '\n')) {
        line++;
        char addr[20], type[12], flags[12], hw[40], mask[8], dev[16];
        const char* p = word(line, addr, sizeof(addr));
        p = word(p, type, sizeof(type));
        p = word(p, flags, sizeof(flags));
        p = word(p, hw, sizeof(hw));
        p = word(p, mask, sizeof(mask));
        word(p, dev, sizeof(dev));
        long f = strtol(flags, nullptr, 0);
        char want[128];
        // A complete entry shows its link-layer address and, when
        // permanent, that state; an incomplete or failed one neither.
        if (f & 0x2)
            snprintf(want, sizeof(want), "%s dev %s lladdr %s%s", addr, dev, hw, (f & 0x4) ? " permanent" : " ");
        else
            snprintf(want, sizeof(want), "%s dev %s ", addr, dev);
        const char* at = strstr(out, want);
        EXPECT_TRUE(at != nullptr);
        if (!at)
            printf("  not listed: [%s] in\n%s", want, out);
        if (!(f & 0x2) && at)
            EXPECT_TRUE(strncmp(at + strlen(want), "lladdr", 6) != 0);
        rows++;
    }
    return rows;
}

// A neighbour request straight over netlink: the acknowledged error.
int neigh_request(u16 type, u16 flags, int index, u8 family, u32 key, u16 key_len)
{
    int fd = rtnl::open_socket();
    neigh_msg m = {};
    m.family = family;
    m.ifindex = index;
    m.state = 0x80;
    rtnl::request r(type, u16(NETLINK_F_REQUEST | NETLINK_F_ACK | flags), &m, sizeof(m), 9);
    r.attr(NEIGH_ATTR_DST, &key, key_len);
    const u8 ll[6] = {2, 0, 0, 0, 0, 0x42};
    r.attr(NEIGH_ATTR_LLADDR, ll, 6);
    int err = r.send(fd) < 0 ? -errno : rtnl::wait_ack(fd, 9);
    close(fd);
    return err;
}

bool eth0_ready()
{
    static int state = 0;
    if (state)
        return state > 0;
    const char* image = getenv("IMAGE");
    char path[80];
    snprintf(path, sizeof(path), "/lib/modules/%s/pcnet.o", image ? image : "kernel-smp");
    // lo is up with its loopback address.
    ifreq ifr = {};
    bool lo_up = iface_ioctl("lo", IOC_IF_GET_FLAGS, &ifr) == 0;
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    lo_up = lo_up && iface_ioctl("lo", IOC_IF_SET_FLAGS, &ifr) == 0;
    if (lo_up && !inet_ioctl("lo", 0x8915)) {
        ifreq a = {};
        sockaddr_in in = at(ip(127, 0, 0, 1), 0);
        memcpy(&a.ifr_hwaddr, &in, sizeof(in));
        lo_up = iface_ioctl("lo", IOC_IF_SET_ADDR, &a) == 0;
    }
    state = lo_up && modload(path) == 0 && iface_up_24("neighaddr", "eth0", ip(10, 0, 2, 15)) ? 1 : -1;
    return state > 0;
}

}  // namespace

TEST(neighbour_entries_added_listed_and_deleted_by_the_client)
{
    REQUIRE(proc_files::proc_mounted());
    REQUIRE(eth0_ready());
    // Traffic for the gateway makes the ARP layer learn it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in gw = at(ip(10, 0, 2, 2), 9);
    for (int i = 0; i < 20 && !strstr(proc_text("/proc/net/arp"), "10.0.2.2 "); i++) {
        sendto(fd, "x", 1, 0, sa(&gw), sizeof(gw));
        timespec t = {0, 100000000};
        nanosleep(&t, nullptr);
    }
    close(fd);

    EXPECT_EQ(rtctl("neigh", "add", "10.0.2.99", "lladdr", "02:00:00:00:00:99", "dev", "eth0"), 0);
    EXPECT_STREQ(out, "ok\n");
    const char* arp = proc_text("/proc/net/arp");
    EXPECT_TRUE(strstr(arp, "10.0.2.99        0x1         0x6         02:00:00:00:00:99     *                 eth0\n") !=
                nullptr);
    EXPECT_TRUE(strstr(proc_text("/proc/net/arp"), "10.0.2.2 ") != nullptr);
    EXPECT_TRUE(compare_arp_with_client() >= 2);
    EXPECT_TRUE(strstr(out, "10.0.2.99 dev eth0 lladdr 02:00:00:00:00:99 permanent") != nullptr);
    EXPECT_TRUE(strstr(out, "10.0.2.2 dev eth0 lladdr 52:55:0A:00:02:02 ") != nullptr);

    // Deleting marks the entry failed: it keeps no address.
    EXPECT_EQ(rtctl("neigh", "del", "10.0.2.99", "dev", "eth0"), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/arp"), "10.0.2.99        0x1         0x0 ") != nullptr);
    EXPECT_TRUE(compare_arp_with_client() >= 2);
    EXPECT_TRUE(strstr(out, "10.0.2.99 dev eth0 failed") != nullptr);

    // A proxy entry shows in /proc/net/arp as published.
    EXPECT_EQ(rtctl("neigh", "add", "10.0.2.77", "dev", "eth0", "proxy"), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/arp"), "10.0.2.77        0x1         0xc ") != nullptr);
    EXPECT_EQ(rtctl("neigh", "del", "10.0.2.77", "dev", "eth0", "proxy"), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/arp"), "10.0.2.77 ") == nullptr);
}

TEST(neighbour_requests_are_checked)
{
    REQUIRE(eth0_ready());
    int eth0 = ifindex("eth0");
    u32 key = ip(10, 0, 2, 98);
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, 0, eth0, 2, key, 4), -2);  // no create flag
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE, eth0, 2, key, 4), 0);
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE | NETLINK_F_EXCL, eth0, 2, key, 4), -17);
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE, eth0, 2, key, 2), -22);  // short key
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE, 0, 2, key, 4), -22);     // no device
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE, 999, 2, key, 4), -19);
    EXPECT_EQ(neigh_request(RTMSG_NEW_NEIGH, NETLINK_F_CREATE, eth0, 7, key, 4), -99);  // no such table
    EXPECT_EQ(neigh_request(RTMSG_DEL_NEIGH, 0, eth0, 2, key, 4), 0);
    EXPECT_EQ(neigh_request(RTMSG_DEL_NEIGH, 0, eth0, 2, ip(10, 0, 2, 97), 4), 0);  // absent: 0
}

TEST(the_address_dump_agrees_with_the_interface_ioctls)
{
    REQUIRE(eth0_ready());
    const char* image = getenv("IMAGE");
    if (image && !strcmp(image, "kernel-boot")) {
        // The installation image has no address messages: the dump is empty.
        EXPECT_EQ(rtctl("addr", "show"), 0);
        EXPECT_STREQ(out, "");
        return;
    }
    int lo = ifindex("lo"), eth0 = ifindex("eth0");
    char want[160];
    EXPECT_EQ(rtctl("addr", "show"), 0);
    expected_addr_line(want, sizeof(want), "lo", "lo", lo, 254);
    EXPECT_TRUE(strstr(out, want) != nullptr);
    expected_addr_line(want, sizeof(want), "eth0", "eth0", eth0, 0);
    EXPECT_TRUE(strstr(out, want) != nullptr);
    if (!strstr(out, want))
        printf("  wanted [%s] in\n%s", want, out);

    // An alias added over netlink is what the ioctls see under its label,
    // and goes again with its deletion.
    EXPECT_EQ(rtctl("addr", "add", "10.0.3.1/24", "dev", "eth0", "brd", "10.0.3.255", "label", "eth0:1"), 0);
    EXPECT_EQ(inet_ioctl("eth0:1", 0x8915), ip(10, 0, 3, 1));
    EXPECT_EQ(inet_ioctl("eth0:1", 0x891B), ip(255, 255, 255, 0));
    EXPECT_EQ(rtctl("addr", "show"), 0);
    expected_addr_line(want, sizeof(want), "eth0", "eth0:1", eth0, 0);
    EXPECT_TRUE(strstr(out, want) != nullptr);
    EXPECT_EQ(rtctl("addr", "add", "10.0.3.1/24", "dev", "eth0", "label", "eth0:1"), 1 << 8);
    EXPECT_TRUE(strstr(out, "error -17") != nullptr);
    EXPECT_EQ(rtctl("addr", "del", "10.0.3.1/24", "dev", "eth0"), 0);
    EXPECT_EQ(inet_ioctl("eth0:1", 0x8915), 0u);
    EXPECT_EQ(rtctl("addr", "show"), 0);
    EXPECT_TRUE(strstr(out, "10.0.3.1") == nullptr);

    // The raw dump for the host's decoder, one message per line.
    int fd = rtnl::open_socket();
    ifaddr_msg body = {};
    body.family = 2;
    int messages = 0;
    rtnl::dump(fd, RTMSG_GET_ADDR, &body, sizeof(body), 77, [&](netlink_header* h) {
        printf("addr-dump:");
        const u8* b = reinterpret_cast<const u8*>(h);
        for (u32 i = 0; i < h->length; i++)
            printf("%02x", b[i]);
        printf("\n");
        messages++;
    });
    close(fd);
    printf("addr-dump: end %d\n", messages);
    const char* names[] = {"lo", "eth0"};
    for (const char* name : names) {
        char a[16], m[16];
        format_ip(a, inet_ioctl(name, 0x8915));
        format_ip(m, inet_ioctl(name, 0x891B));
        printf("addr-ioctl: %d %s %s %s\n", ifindex(name), name, a, m);
    }
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
