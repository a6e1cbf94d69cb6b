// The installation image set up by ioctls alone, as its installer does:
// the LANCE glue loaded as a module (booted with that card on the
// emulator's user network), an address and netmask on eth0, a default
// route, a static ARP entry, a published one and proxy ARP for the whole
// device, then pings to the emulated gateway 10.0.2.2.
#include "../sbin/modcalls.h"
#include "modload.h"
#include "eth0.h"
#include "inet_checksum.h"
#include "proc_files.h"
#include <uapi/arp.h>
#include <uapi/in.h>
#include <uapi/route.h>

namespace {

constexpr unsigned DONTWAIT = 0x40;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }
constexpr u32 ME = addr(10, 0, 2, 15);
constexpr u32 GATEWAY = addr(10, 0, 2, 2);

void put_sin(u8* sa, u32 a)
{
    sockaddr_in s = {};
    s.sin_family = 2;
    s.sin_addr = a;
    memcpy(sa, &s, 16);
}

int inet_ioctl(unsigned cmd, void* arg)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

int set_if_addr(unsigned cmd, u32 a)
{
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "eth0");
    put_sin(reinterpret_cast<u8*>(&ifr.ifr_hwaddr), a);
    return inet_ioctl(cmd, &ifr);
}

// Pings the gateway with `size` bytes of ICMP data; true when the whole
// reply came back with the same data and a valid checksum.
bool ping(int size, u16 seq)
{
    static u8 echo[8192], got[8192];
    int fd = socket(AF_INET, SOCK_RAW, 1);
    if (fd < 0)
        return false;
    memset(echo, 0, 8 + size);
    echo[0] = 8;
    echo[4] = 0x56;
    echo[6] = u8(seq >> 8);
    echo[7] = u8(seq);
    for (int i = 0; i < size; i++)
        echo[8 + i] = u8(i * 7 + seq);
    u16 sum = checksum(echo, 8 + size);
    memcpy(echo + 2, &sum, 2);
    sockaddr_in to = {};
    to.sin_family = 2;
    to.sin_addr = GATEWAY;
    bool ok = false;
    for (int round = 0; round < 30 && !ok; round++) {
        if (sendto(fd, echo, 8 + size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 8 + size)
            break;
        for (int wait = 0; wait < 20 && !ok; wait++) {
            timespec t = {0, 10 * 1000 * 1000};
            nanosleep(&t, nullptr);
            long n;
            while (!ok && (n = recv(fd, got, sizeof(got), DONTWAIT)) > 0) {
                int hl = (got[0] & 15) * 4;
                ok = n == hl + 8 + size && got[hl] == 0 && got[hl + 6] == echo[6] && got[hl + 7] == echo[7] &&
                     memcmp(got + hl + 8, echo + 8, size) == 0 && checksum(got + hl, 8 + size) == 0;
            }
        }
    }
    close(fd);
    return ok;
}

TEST(eth0_is_set_up_by_ioctls)
{
    REQUIRE(proc_files::proc_mounted());
    EXPECT_EQ(modload("/lib/modules/kernel-boot/pcnet.o"), 0);
    REQUIRE(eth0_set_up(true));
    EXPECT_EQ(set_if_addr(IOC_IF_SET_ADDR, ME), 0);
    EXPECT_EQ(set_if_addr(IOC_IF_SET_NETMASK, addr(255, 255, 255, 0)), 0);
    EXPECT_EQ(set_if_addr(IOC_IF_SET_BRDADDR, addr(10, 0, 2, 255)), 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "eth0");
    EXPECT_EQ(inet_ioctl(IOC_IF_GET_NETMASK, &ifr), 0);
    u32 mask;
    memcpy(&mask, reinterpret_cast<u8*>(&ifr.ifr_hwaddr) + 4, 4);
    EXPECT_EQ(mask, addr(255, 255, 255, 0));

    route_ioctl_entry r = {};
    put_sin(r.dst, 0);
    put_sin(r.genmask, 0);
    put_sin(r.gateway, GATEWAY);
    r.flags = RTF_UP | RTF_GATEWAY;
    EXPECT_EQ(inet_ioctl(IOC_ADD_ROUTE, &r), 0);
    static char text[4096];
    EXPECT_TRUE(proc_files::read_text("/proc/net/route", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, "eth0\t00000000\t0202000A\t0003") != nullptr);
    EXPECT_TRUE(strstr(text, "eth0\t0002000A\t00000000\t0001") != nullptr);
}

TEST(static_and_published_arp_entries)
{
    arp_ioctl_record a = {};
    put_sin(a.pa, addr(10, 0, 2, 99));
    a.ha[0] = 1;  // Ethernet
    const u8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    memcpy(a.ha + 2, mac, 6);
    a.flags = ATF_PERM | ATF_COM;
    strcpy(a.dev, "eth0");
    EXPECT_EQ(inet_ioctl(IOC_SET_ARP, &a), 0);
    arp_ioctl_record back = {};
    put_sin(back.pa, addr(10, 0, 2, 99));
    strcpy(back.dev, "eth0");
    EXPECT_EQ(inet_ioctl(IOC_GET_ARP, &back), 0);
    EXPECT_EQ(memcmp(back.ha + 2, mac, 6), 0);
    EXPECT_TRUE((back.flags & (ATF_PERM | ATF_COM)) == (ATF_PERM | ATF_COM));
    static char text[4096];
    EXPECT_TRUE(proc_files::read_text("/proc/net/arp", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, "10.0.2.99") != nullptr);

    // A published entry answers for another host; published entries sit
    // in the proxy table, where a second delete finds nothing.
    arp_ioctl_record p = {};
    put_sin(p.pa, addr(10, 0, 2, 77));
    p.ha[0] = 1;
    memcpy(p.ha + 2, mac, 6);
    p.flags = ATF_PERM | ATF_COM | ATF_PUBL;
    strcpy(p.dev, "eth0");
    EXPECT_EQ(inet_ioctl(IOC_SET_ARP, &p), 0);
    EXPECT_EQ(inet_ioctl(IOC_DEL_ARP, &p), 0);
    EXPECT_TRUE(inet_ioctl(IOC_DEL_ARP, &p) < 0);
    // Published with netmask 0: proxy ARP for the whole device.
    arp_ioctl_record all = p;
    all.flags = ATF_PUBL | ATF_NETMASK;
    put_sin(all.netmask, 0);
    EXPECT_EQ(inet_ioctl(IOC_SET_ARP, &all), 0);
    EXPECT_TRUE(proc_files::read_text("/proc/sys/net/ipv4/conf/eth0/proxy_arp", text, sizeof(text)) > 0);
    EXPECT_STREQ(text, "1\n");
    EXPECT_EQ(inet_ioctl(IOC_DEL_ARP, &all), 0);
    EXPECT_TRUE(proc_files::read_text("/proc/sys/net/ipv4/conf/eth0/proxy_arp", text, sizeof(text)) > 0);
    EXPECT_STREQ(text, "0\n");
    EXPECT_EQ(inet_ioctl(IOC_DEL_ARP, &back), 0);
}

// Only a small ping: the emulator's user network dies (host-side bus
// error) on the first fragment of a large one, so the fragment checks run
// against peers of the lab instead.
TEST(the_gateway_answers_a_ping)
{
    EXPECT_TRUE(ping(56, 1));
    EXPECT_TRUE(ping(1400, 2));  // one frame, near the MTU
}

}  // namespace

int main(int, char**, char**)
{
    int failed = run_tests();
    return failed ? 1 : 0;
}
