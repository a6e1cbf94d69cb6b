// The glue for the emulator's PCI LANCE card loaded as a module on the
// installation image (booted with that card on the emulator's user
// network): it becomes eth0, an ARP request for the emulated gateway
// 10.0.2.2 sent through a packet socket draws the gateway's answer, and
// the module stays while the device is up and leaves nothing behind once
// removed.
#include "../sbin/modcalls.h"
#include "modload.h"
#include "eth0.h"
#include "proc_files.h"
#include <uapi/fcntl.h>

namespace {

constexpr u16 ETH_P_ARP = 0x0806;

// An ARP request from 10.0.2.15 for 10.0.2.2.
int arp_request(u8* f, const u8* me)
{
    static const u8 tail[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    memset(f, 0xff, 6);
    memcpy(f + 6, me, 6);
    f[12] = ETH_P_ARP >> 8;
    f[13] = ETH_P_ARP & 0xff;
    memcpy(f + 14, tail, sizeof(tail));
    memcpy(f + 22, me, 6);
    const u8 spa[4] = {10, 0, 2, 15}, tpa[4] = {10, 0, 2, 2};
    memcpy(f + 28, spa, 4);
    memset(f + 32, 0, 6);
    memcpy(f + 38, tpa, 4);
    return 42;
}

}  // namespace

TEST(pcnet_module_reaches_the_gateway)
{
    REQUIRE(proc_files::proc_mounted());
    EXPECT_EQ(modload("/lib/modules/kernel-boot/pcnet.o"), 0);
    REQUIRE(eth0_set_up(true));
    u8 me[6];
    int ifindex = eth0_index_and_address(me);

    link_addr a;
    int fd = bound_packet_socket(ETH_P_ARP, ifindex, &a);
    bool answered = false;
    for (int round = 0; round < 50 && !answered; round++) {
        u8 f[60];
        int n = arp_request(f, me);
        if (round % 10 == 0)
            EXPECT_EQ(sendto(fd, f, size_t(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), n);
        u8 got[1600];
        long r;
        while ((r = recv(fd, got, sizeof(got), 0)) > 0) {
            // A reply (operation 2) from 10.0.2.2 to this station.
            if (r >= 42 && memcmp(got, me, 6) == 0 && got[20] == 0 && got[21] == 2 && got[28] == 10 &&
                got[29] == 0 && got[30] == 2 && got[31] == 2)
                answered = true;
        }
        timespec t = {0, 100000000};
        nanosleep(&t, nullptr);
    }
    close(fd);
    EXPECT_TRUE(answered);
    printf("pcnet module: %s\n", answered ? "the gateway answered" : "no answer");

    EXPECT_EQ(mod_delete("pcnet"), -16);
    EXPECT_TRUE(eth0_set_up(false));
    EXPECT_EQ(mod_delete("pcnet"), 0);
    static char text[8192];
    EXPECT_TRUE(proc_files::read_text("/proc/ioports", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, "pcnet") == nullptr);
    ifreq gone = {};
    EXPECT_TRUE(eth0_ioctl(IOC_IF_GET_FLAGS, &gone) < 0);
}

int main(int, char**, char**)
{
    int failed = run_tests();
    return failed ? 1 : 0;
}
