// The guest half of the two-wire lab (tests/guest/nat_peers.py), started as
// the first program: "natlab IMAGE". It loads the LANCE card module, which
// claims both cards: eth0 faces the "inside" network 10.78.1.0/24, eth1
// the "outside" network 10.78.2.0/24. The guest forwards between them and
// masquerades what comes from inside; the filter rules the host's peers
// run into:
//   input   udp to port 7001: DENY; udp to port 7002: REJECT
//   forward udp to 10.78.2.1 port 7003: REJECT (before the masquerading)
// A virtual UDP service on the guest's outside address, port 7100, goes by
// direct routing to the inside peer. Masqueraded UDP entries expire after
// 6 s. Then, once the system has been up for 3 s, "natlab: ready", and every
// change of /proc/net/ip_masquerade is printed as "natlab: masq" lines
// followed by "natlab: masq end", until the host stops the emulator.
#include "inet_addr.h"
#include "eth0.h"
#include "modload.h"
#include "proc_files.h"
#include "run_output.h"
#include <uapi/in.h>
#include <uapi/ip_vs.h>

namespace {

bool write_setting(const char* path, const char* value)
{
    bool ok = proc_files::write_text(path, value);
    if (!ok)
        printf("natlab: cannot set %s\n", path);
    return ok;
}

// One rule through the rule tool; false (and its output shown) on failure.
bool rule(const char* const* argv)
{
    static char out[512];
    int status = run(argv, out, sizeof(out));
    if (status != 0)
        printf("natlab: rule tool %s %s: status %d: %s\n", argv[1], argv[2], status, out);
    return status == 0;
}

// One virtual server command; false (and its error shown) on failure.
bool vs_command(u32 cmd, u32 daddr)
{
    constexpr unsigned DROUTE = 0x400000;
    ip_vs_ctl_record u;
    memset(&u, 0, sizeof(u));
    u.m_target = IP_VS_CTL_TARGET;
    u.m_cmd = cmd;
    strcpy(u.sched_name, "rr");
    u.protocol = 17;
    u.vaddr = ip(10, 78, 2, 2);
    u.vport = net16(7100);
    u.daddr = daddr;
    u.dport = net16(7100);
    u.weight = 1;
    u.masq_flags = daddr ? DROUTE : 0;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = setsockopt(fd, 0, IP_VS_CTL_OPTNAME, &u, sizeof(u));
    close(fd);
    if (r != 0)
        printf("natlab: virtual server command %u: errno %d\n", cmd, errno);
    return r == 0;
}

bool virtual_service()
{
    return vs_command(IP_MASQ_CMD_ADD, 0) && vs_command(IP_MASQ_CMD_ADD_DEST, ip(10, 78, 1, 1));
}

bool set_up(const char* image)
{
    char module[96];
    snprintf(module, sizeof(module), "/lib/modules/%s/pcnet.o", image);
    if (!proc_files::proc_mounted() || modload(module) != 0) {
        printf("natlab: cannot load %s\n", module);
        return false;
    }
    if (!iface_up_24("natlab", "eth0", ip(10, 78, 1, 2)) || !iface_up_24("natlab", "eth1", ip(10, 78, 2, 2)) ||
        !write_setting("/proc/sys/net/ipv4/ip_forward", "1\n"))
        return false;
    const char* const rules[][16] = {
        {"/sbin/fwrule", "-A", "input", "-p", "udp", "--dport", "7001", "-j", "DENY", nullptr},
        {"/sbin/fwrule", "-A", "input", "-p", "udp", "--dport", "7002", "-j", "REJECT", nullptr},
        {"/sbin/fwrule", "-A", "forward", "-p", "udp", "-d", "10.78.2.1", "--dport", "7003", "-j", "REJECT",
         nullptr},
        {"/sbin/fwrule", "-A", "forward", "-s", "10.78.1.0/24", "-j", "MASQ", nullptr},
    };
    for (auto& r : rules)
        if (!rule(r))
            return false;
    // Established TCP and FIN-WAIT keep their times; UDP goes after 6 s.
    u32 timeouts[3] = {0, 0, 6 * 100};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int r = setsockopt(fd, 0, 72, timeouts, sizeof(timeouts));
    close(fd);
    if (r != 0) {
        printf("natlab: masquerading timeouts: errno %d\n", errno);
        return false;
    }
    return virtual_service();
}

void sleep_ms(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Prints the table each time it changes; the time left column changes
// every tick, so only the entries (the columns before it) are compared.
void watch_table()
{
    static char text[16384], shown[16384];
    for (;;) {
        proc_files::read_text("/proc/net/ip_masquerade", text, sizeof(text));
        // Cut every line at its last column.
        static char entries[16384];
        int n = 0;
        for (const char* p = text; *p && n < int(sizeof(entries)) - 130;) {
            const char* e = strchr(p, '\n');
            int len = e ? int(e - p) : int(strlen(p));
            int keep = len > 60 ? 60 : len;
            memcpy(entries + n, p, size_t(keep));
            n += keep;
            entries[n++] = '\n';
            p += len + (e ? 1 : 0);
        }
        entries[n] = 0;
        if (strcmp(entries, shown) != 0) {
            strcpy(shown, entries);
            for (const char* p = text; *p;) {
                const char* e = strchr(p, '\n');
                int len = e ? int(e - p) : int(strlen(p));
                printf("natlab: masq %.*s\n", len, p);
                p += len + (e ? 1 : 0);
            }
            printf("natlab: masq end\n");
        }
        sleep_ms(250);
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc != 2)
        printf("natlab: usage: natlab IMAGE\n");
    else if (!set_up(argv[1]))
        printf("natlab: set-up failed\n");
    else {
        // Each peer's check draws one ICMP error, which the bucket filling
        // from boot must hold.
        proc_files::wait_for_uptime(3);
        printf("natlab: ready\n");
        watch_table();
    }
    // The first program stays: the host stops the emulator.
    for (;;)
        sleep_ms(60000);
}
