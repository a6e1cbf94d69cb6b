// The virtual server from user space: services and destinations made
// through the masquerading control option, the scheduler module loaded on
// request, the listing /proc/net/ip_masq/vs, the record checks, and the
// overload defence's modes under net.ipv4.vs.
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/ip_vs.h>

namespace {

constexpr u32 VIP = 0x0A01A8C0;  // 192.168.1.10 as stored
constexpr u32 RS1 = 0x0B00000A;  // 10.0.0.11
constexpr u32 RS2 = 0x0C00000A;  // 10.0.0.12
constexpr unsigned DROUTE = 0x400000;

u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }

ip_vs_ctl_record record(u32 cmd, u16 protocol = 6)
{
    ip_vs_ctl_record u;
    memset(&u, 0, sizeof(u));
    u.m_target = IP_VS_CTL_TARGET;
    u.m_cmd = cmd;
    strcpy(u.sched_name, "rr");
    u.protocol = protocol;
    u.vaddr = VIP;
    u.vport = net16(80);
    return u;
}

// 0 or -errno.
int control(const ip_vs_ctl_record& u, int len = sizeof(ip_vs_ctl_record))
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd >= 0);
    errno = 0;
    int r = setsockopt(fd, 0, IP_VS_CTL_OPTNAME, &u, len);
    close(fd);
    return r == 0 ? 0 : -errno;
}

const char* proc_text(const char* path)
{
    static char buf[8192];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

// Writes text to a /proc/sys file in one call: bytes written or -errno.
long write_sys(const char* path, const char* text)
{
    int fd = open(path, 1, 0);
    if (fd < 0)
        return -errno;
    long n = write(fd, text, strlen(text));
    long r = n < 0 ? -errno : n;
    close(fd);
    return r;
}

const char HEADER[] = "IP Virtual Server version 0.9.14 (size=4096)\n"
                      "Prot LocalAddress:Port Scheduler Flags\n"
                      "  -> RemoteAddress:Port Forward Weight ActiveConn InActConn\n";

}  // namespace

TEST(services_and_destinations_through_the_control)
{
    EXPECT_STREQ(proc_text("/proc/net/ip_masq/vs"), HEADER);
    EXPECT_EQ(control(record(IP_MASQ_CMD_ADD)), 0);
    ip_vs_ctl_record d = record(IP_MASQ_CMD_ADD_DEST);
    d.daddr = RS1;
    d.dport = net16(80);
    d.weight = 1;
    EXPECT_EQ(control(d), 0);
    d.daddr = RS2;
    d.masq_flags = DROUTE;
    d.weight = 2;
    EXPECT_EQ(control(d), 0);
    static char want[1024];
    snprintf(want, sizeof(want),
             "%s"
             "TCP  C0A8010A:0050 rr\n"
             "  -> 0A00000C:0050      Route   2      0          0         \n"
             "  -> 0A00000B:0050      Masq    1      0          0         \n",
             HEADER);
    EXPECT_STREQ(proc_text("/proc/net/ip_masq/vs"), want);
    // The scheduler came from its module, loaded on request.
    EXPECT_TRUE(strstr(proc_text("/proc/modules"), "ip_vs_rr") != nullptr);

    // The same destination twice, a negative weight, a missing service.
    EXPECT_EQ(control(d), -EEXIST);
    d.daddr = 0x0D00000A;
    d.weight = -1;
    EXPECT_EQ(control(d), -ERANGE);
    ip_vs_ctl_record other = record(IP_MASQ_CMD_DEL, 17);
    EXPECT_EQ(control(other), -ESRCH);

    EXPECT_EQ(control(record(IP_MASQ_CMD_FLUSH)), 0);
    EXPECT_STREQ(proc_text("/proc/net/ip_masq/vs"), HEADER);
}

TEST(malformed_records)
{
    EXPECT_EQ(control(record(IP_MASQ_CMD_ADD), 295), -EINVAL);
    EXPECT_EQ(control(record(IP_MASQ_CMD_ADD, 1)), -EFAULT);
    ip_vs_ctl_record u = record(IP_MASQ_CMD_ADD);
    strcpy(u.sched_name, "nosuch");
    EXPECT_EQ(control(u), -ENOENT);
    EXPECT_STREQ(proc_text("/proc/net/ip_masq/vs"), HEADER);
}

TEST(defence_modes_follow_memory)
{
    const char* const knobs[] = {"/proc/sys/net/ipv4/vs/drop_entry", "/proc/sys/net/ipv4/vs/drop_packet",
                                 "/proc/sys/net/ipv4/vs/secure_tcp"};
    EXPECT_STREQ(proc_text("/proc/sys/net/ipv4/vs/amemthresh"), "1024\n");
    EXPECT_STREQ(proc_text("/proc/sys/net/ipv4/vs/am_droprate"), "10\n");
    // A threshold above all memory: armed knobs see memory low at once.
    EXPECT_EQ(write_sys("/proc/sys/net/ipv4/vs/amemthresh", "1000000\n"), 8);
    for (const char* k : knobs) {
        EXPECT_STREQ(proc_text(k), "0\n");
        EXPECT_EQ(write_sys(k, "1\n"), 2);
        EXPECT_STREQ(proc_text(k), "2\n");
        // Out of range leaves the mode as it was.
        write_sys(k, "4\n");
        EXPECT_STREQ(proc_text(k), "2\n");
    }
    // Memory is plentiful again: the once-a-second check re-arms them.
    EXPECT_EQ(write_sys("/proc/sys/net/ipv4/vs/amemthresh", "1\n"), 2);
    timespec wait = {2, 500 * 1000 * 1000};
    nanosleep(&wait, nullptr);
    for (const char* k : knobs)
        EXPECT_STREQ(proc_text(k), "1\n");
    for (const char* k : knobs)
        write_sys(k, "0\n");
    write_sys("/proc/sys/net/ipv4/vs/amemthresh", "1024\n");
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("ipvs: /proc is not mounted\n");
    bring_up_loopback();
    return run_tests() ? 1 : 0;
}
