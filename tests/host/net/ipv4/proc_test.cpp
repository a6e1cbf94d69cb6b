// The IPv4 counter files: each block's header and value lines in order,
// the read window over the whole text, and sockstat's per-transport lines.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "../net_fakes.h"
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/udp.h>

icmp_mib icmp_statistics;

int socket_get_info(char* buffer, char** start, off_t, int)
{
    *start = buffer;
    return sprintf(buffer, "sockets: used %d\n", 7);
}

namespace {

std::string read_all(get_info_t* fn, off_t offset = 0, int length = 3072)
{
    static char page[4096];
    char* start = nullptr;
    int n = fn(page, &start, offset, length, 0);
    return std::string(start, size_t(n));
}

TEST(Ipv4Proc, SnmpPrintsEveryBlockInOrder)
{
    ip_statistics.IpInReceives = 1;
    ip_statistics.IpInHdrErrors = 1;
    icmp_statistics.IcmpOutMsgs = 3;
    tcp_statistics.OutRsts = 9;
    udp_statistics.OutDatagrams = 4;
    std::string text = read_all(snmp_get_info);
    EXPECT_EQ(text.find("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors"), 0u);
    EXPECT_NE(text.find("FragCreates\nIp: 2 64 1 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(text.find("OutAddrMaskReps\nIcmp: 0 0 0 0 0 0 0 0 0 0 0 0 0 3 0 0 0 0 0 0 0 0 0 0 0 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("InErrs OutRsts\nTcp: 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n"), std::string::npos);
    EXPECT_NE(text.find("Udp: InDatagrams NoPorts InErrors OutDatagrams\nUdp: 0 0 0 4\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // Windows over the whole text, and past its end.
    EXPECT_EQ(read_all(snmp_get_info, 4, 10), text.substr(4, 10));
    EXPECT_EQ(read_all(snmp_get_info, off_t(text.size()), 100), "");
    EXPECT_EQ(read_all(snmp_get_info, off_t(text.size()) - 3, 100), text.substr(text.size() - 3));
}

TEST(Ipv4Proc, NetstatAndSockstat)
{
    net_statistics.LockDroppedIcmps = 2;
    EXPECT_EQ(read_all(netstat_get_info),
              "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned OfoPruned "
              "OutOfWindowIcmps LockDroppedIcmps\nTcpExt: 0 0 0 0 0 0 0 0 2\n");
    udp_prot.inuse = 3;
    udp_prot.highestinuse = 5;
    std::string text = read_all(afinet_get_info);
    EXPECT_EQ(text, "sockets: used 7\nTCP: inuse 0 highest 0\nUDP: inuse 3 highest 5\nRAW: inuse 0 highest 0\n");
    EXPECT_EQ(read_all(afinet_get_info, 16, 22), "TCP: inuse 0 highest 0");
}

}  // namespace

namespace {

// Address text both ways; missing parts of a short text are zero.
TEST(Ipv4Proc, AddressText)
{
    const u8 bytes[4] = {192, 168, 0, 1};
    u32 a;
    memcpy(&a, bytes, 4);
    EXPECT_STREQ(in_ntoa(a), "192.168.0.1");
    struct {
        const char* text;
        u8 b[4];
    } cases[] = {{"10.1", {10, 1, 0, 0}}, {"192.168.0.1", {192, 168, 0, 1}}, {"", {0, 0, 0, 0}}, {"255.255.255.255", {255, 255, 255, 255}}};
    for (auto& c : cases) {
        u32 want;
        memcpy(&want, c.b, 4);
        EXPECT_EQ(in_aton(c.text), want) << c.text;
    }
}

}  // namespace
