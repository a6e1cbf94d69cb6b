// The packet filter from user space over the loopback device: rules added,
// listed and deleted through the socket options, ACCEPT, DENY, REJECT and
// REDIRECT seen by real UDP sockets, counters in /proc/net/ip_fwchains, log
// lines in the kernel log and the test command.
#include "loopback.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/ip_fw.h>

namespace {

constexpr u32 LOOPBACK = 0x0100007F;
constexpr unsigned DONTWAIT = 0x40;
constexpr int SOL_IP = 0;

u16 net16(u16 v) { return u16((v >> 8) | (v << 8)); }

sockaddr_in at(u16 port)
{
    sockaddr_in a = {};
    a.sin_family = 2;
    a.sin_port = net16(port);
    a.sin_addr = LOOPBACK;
    return a;
}

sockaddr* sa(sockaddr_in* a) { return reinterpret_cast<sockaddr*>(a); }

int control_fd()
{
    static int fd = -1;
    if (fd < 0)
        fd = socket(AF_INET, SOCK_DGRAM, 0);
    return fd;
}

// A command: 0 or the error number.
int command(int cmd, const void* rec, int len)
{
    return setsockopt(control_fd(), SOL_IP, cmd, rec, len) == 0 ? 0 : errno;
}

ip_fwuser udp_rule(u16 dport, const char* target)
{
    ip_fwuser u = {};
    u.ipfw.fw_proto = 17;
    u.ipfw.fw_spts[1] = 0xFFFF;
    u.ipfw.fw_dpts[0] = u.ipfw.fw_dpts[1] = dport;
    u.ipfw.fw_tosand = 0xFF;
    u.ipfw.fw_flg = IP_FW_F_PRN;
    strcpy(u.label, target);
    return u;
}

int append(const char* chain, const ip_fwuser& u)
{
    ip_fwchange c = {};
    c.fwc_rule = u;
    strcpy(c.fwc_label, chain);
    return command(IP_FW_APPEND, &c, sizeof(c));
}

int flush(const char* chain)
{
    ip_chainlabel l = {};
    strcpy(l, chain);
    return command(IP_FW_FLUSH, l, sizeof(l));
}

int udp_bound(u16 port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(port);
    EXPECT_EQ(bind(fd, sa(&a), sizeof(a)), 0);
    return fd;
}

// Sends a datagram to port; the send call's result.
int send_to(int fd, u16 port, const char* text)
{
    sockaddr_in a = at(port);
    return int(sendto(fd, text, strlen(text), 0, sa(&a), sizeof(a)));
}

// A datagram or an error, waiting up to half a second for the loopback
// device's delivery (or the ICMP answer) to arrive.
int receive(int fd, char* buf, int len)
{
    int n = -1;
    for (int tries = 0; tries < 50; tries++) {
        n = int(recvfrom(fd, buf, len - 1, DONTWAIT, nullptr, nullptr));
        if (n >= 0 || errno != EAGAIN)
            break;
        timespec ten_ms = {0, 10000000};
        nanosleep(&ten_ms, nullptr);
    }
    if (n >= 0)
        buf[n] = 0;
    return n;
}

const char* proc_text(const char* path)
{
    static char buf[8192];
    if (proc_files::read_text(path, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

const char* kernel_log()
{
    static char log[16384];
    int n = syslog(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    return log;
}

// The listing line of the rule with this destination port range.
const char* rule_line(const char* ports)
{
    static char line[256];
    line[0] = 0;
    const char* text = proc_text("/proc/net/ip_fwchains");
    const char* p = strstr(text, ports);
    if (!p)
        return line;
    while (p > text && p[-1] != '\n')
        p--;
    int n = 0;
    while (p[n] && p[n] != '\n' && n < 255) {
        line[n] = p[n];
        n++;
    }
    line[n] = 0;
    return line;
}

// The installation image has no packet filter.
bool install_image()
{
    return strstr(proc_text("/proc/version"), "(kernel-boot,") != nullptr;
}

void reset()
{
    EXPECT_EQ(flush("input"), 0);
    EXPECT_EQ(flush("output"), 0);
    syslog(5, nullptr, 0);
}

TEST(installation_image_has_no_filter)
{
    bring_up_loopback();
    if (!install_image())
        return;
    char rec[84] = {};
    for (int cmd = 64; cmd <= 76; cmd++)
        EXPECT_EQ(command(cmd, rec, cmd == 76 ? 60 : 9), ENOPROTOOPT);
    EXPECT_EQ(open("/proc/net/ip_fwchains", 0), -1);
    EXPECT_EQ(open("/proc/net/ip_fwnames", 0), -1);
}

TEST(start_up_chains_are_listed)
{
    if (install_image())
        return;
    const char* names = proc_text("/proc/net/ip_fwnames");
    EXPECT_TRUE(strstr(names, "input ACCEPT 1 ") == names);
    EXPECT_TRUE(strstr(names, "\nforward ACCEPT 1 ") != nullptr);
    EXPECT_TRUE(strstr(names, "\noutput ACCEPT 1 ") != nullptr);
}

TEST(accept_counts_and_deny_drops_with_a_log_line)
{
    if (install_image())
        return;
    reset();
    int rx = udp_bound(5101);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(append("output", udp_rule(5101, "ACCEPT")), 0);
    EXPECT_EQ(append("output", udp_rule(5102, "DENY")), 0);
    char buf[64];
    EXPECT_EQ(send_to(tx, 5101, "hello"), 5);
    EXPECT_EQ(receive(rx, buf, sizeof(buf)), 5);
    // One datagram of 20 + 8 + 5 bytes on the accepting rule.
    const char* line = rule_line(" 5101-5101 ");
    EXPECT_TRUE(strstr(line, "output ") != nullptr);
    EXPECT_TRUE(strstr(line, " 17 0         1         0         33        0-65535 5101-5101 ") != nullptr);
    EXPECT_TRUE(strstr(line, "   ACCEPT") != nullptr);

    int rx2 = udp_bound(5102);
    EXPECT_ERRNO(send_to(tx, 5102, "dropped"), EPERM);
    EXPECT_EQ(receive(rx2, buf, sizeof(buf)), -1);
    const char* log = kernel_log();
    EXPECT_TRUE(strstr(log, "Packet log: output DENY lo PROTO=17 127.0.0.1:") != nullptr);
    EXPECT_TRUE(strstr(log, " 127.0.0.1:5102 L=35 S=0x00 ") != nullptr);
    close(rx);
    close(rx2);
    close(tx);
}

TEST(reject_on_input_refuses_the_connected_sender)
{
    if (install_image())
        return;
    reset();
    int rx = udp_bound(5103);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = at(5103);
    EXPECT_EQ(connect(tx, sa(&a), sizeof(a)), 0);
    EXPECT_EQ(append("input", udp_rule(5103, "REJECT")), 0);
    EXPECT_EQ(int(send(tx, "x", 1, 0)), 1);
    char buf[16];
    EXPECT_EQ(receive(rx, buf, sizeof(buf)), -1);
    EXPECT_ERRNO(receive(tx, buf, sizeof(buf)), ECONNREFUSED);
    close(rx);
    close(tx);
}

TEST(redirect_delivers_to_the_rule_port)
{
    if (install_image())
        return;
    reset();
    int proxy = udp_bound(5105);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ip_fwuser r = udp_rule(5104, "REDIRECT");
    r.ipfw.fw_redirpt = 5105;
    EXPECT_EQ(append("input", r), 0);
    EXPECT_EQ(send_to(tx, 5104, "to proxy"), 8);
    char buf[32];
    EXPECT_EQ(receive(proxy, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "to proxy");
    close(proxy);
    close(tx);
}

TEST(redirected_connection_reaches_the_local_proxy)
{
    if (install_image())
        return;
    reset();
    int proxy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in p = at(5107);
    EXPECT_EQ(bind(proxy, sa(&p), sizeof(p)), 0);
    EXPECT_EQ(listen(proxy, 2), 0);
    ip_fwuser r = udp_rule(5106, "REDIRECT");
    r.ipfw.fw_proto = 6;
    r.ipfw.fw_redirpt = 5107;
    EXPECT_EQ(append("input", r), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = at(5106);
    EXPECT_EQ(connect(client, sa(&to), sizeof(to)), 0);
    int conn = accept(proxy, nullptr, nullptr);
    EXPECT_TRUE(conn >= 0);
    EXPECT_EQ(int(send(client, "via proxy", 9, 0)), 9);
    char buf[16] = {};
    EXPECT_EQ(int(recvfrom(conn, buf, sizeof(buf) - 1, 0, nullptr, nullptr)), 9);
    EXPECT_STREQ(buf, "via proxy");
    EXPECT_EQ(flush("input"), 0);
    close(conn);
    close(client);
    close(proxy);
}

TEST(rules_are_deleted_by_number_and_by_value)
{
    if (install_image())
        return;
    reset();
    ip_fwuser a = udp_rule(5110, "ACCEPT"), b = udp_rule(5111, "DENY");
    EXPECT_EQ(append("input", a), 0);
    EXPECT_EQ(append("input", b), 0);
    ip_fwnew ins = {};
    ins.fwn_rulenum = 4;
    ins.fwn_rule = a;
    strcpy(ins.fwn_label, "input");
    EXPECT_EQ(command(IP_FW_INSERT, &ins, sizeof(ins)), EINVAL);
    ip_fwdelnum del = {};
    del.fwd_rulenum = 1;
    strcpy(del.fwd_label, "input");
    EXPECT_EQ(command(IP_FW_DELETE_NUM, &del, sizeof(del)), 0);
    EXPECT_STREQ(rule_line(" 5110-5110 "), "");
    b.ipfw.fw_mark = 42;  // not compared
    ip_fwchange c = {};
    c.fwc_rule = b;
    strcpy(c.fwc_label, "input");
    EXPECT_EQ(command(IP_FW_DELETE, &c, sizeof(c)), 0);
    EXPECT_EQ(command(IP_FW_DELETE, &c, sizeof(c)), EINVAL);
    EXPECT_STREQ(rule_line(" 5111-5111 "), "");
}

TEST(user_chains_and_the_test_command)
{
    if (install_image())
        return;
    reset();
    ip_chainlabel user = "udpin";
    EXPECT_EQ(command(IP_FW_CREATECHAIN, user, sizeof(user)), 0);
    EXPECT_EQ(command(IP_FW_CREATECHAIN, user, sizeof(user)), EEXIST);
    ip_fwuser jump = udp_rule(5120, "udpin");
    jump.ipfw.fw_flg = 0;
    EXPECT_EQ(append("input", jump), 0);
    EXPECT_EQ(append("udpin", udp_rule(5120, "REJECT")), 0);

    ip_fwtest t = {};
    u8* p = t.fwt_packet;
    p[0] = 0x45;
    p[3] = 28;   // total length
    p[8] = 64;   // TTL
    p[9] = 17;
    memcpy(p + 12, &LOOPBACK, 4);
    memcpy(p + 16, &LOOPBACK, 4);
    p[22] = 5120 >> 8;
    p[23] = 5120 & 0xFF;
    strcpy(t.fwt_vianame, "lo");
    strcpy(t.fwt_label, "input");
    EXPECT_EQ(command(IP_FW_CHECK, &t, sizeof(t)), ECONNREFUSED);
    strcpy(t.fwt_label, "udpin");
    p[23] = 1;
    EXPECT_EQ(command(IP_FW_CHECK, &t, sizeof(t)), ENFILE);

    EXPECT_EQ(command(IP_FW_DELETECHAIN, user, sizeof(user)), EBUSY);
    EXPECT_EQ(flush("input"), 0);
    EXPECT_EQ(command(IP_FW_DELETECHAIN, user, sizeof(user)), ENOTEMPTY);
    EXPECT_EQ(flush("udpin"), 0);
    EXPECT_EQ(command(IP_FW_DELETECHAIN, user, sizeof(user)), 0);
    EXPECT_TRUE(strstr(proc_text("/proc/net/ip_fwnames"), "udpin") == nullptr);
}

// Runs the rule tool with these arguments; its output and exit status.
int run_tool(const char* const* args, char* out, int outlen)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        char* argv[16];
        int n = 0;
        argv[n++] = const_cast<char*>("fwrule");
        for (; args[n - 1] && n < 15; n++)
            argv[n] = const_cast<char*>(args[n - 1]);
        argv[n] = nullptr;
        char* envp[] = {nullptr};
        execve("/sbin/fwrule", argv, envp);
        _exit(127);
    }
    close(fds[1]);
    int got = 0;
    for (ssize_t n; got < outlen - 1 && (n = read(fds[0], out + got, size_t(outlen - 1 - got))) > 0;)
        got += int(n);
    out[got] = 0;
    close(fds[0]);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(the_rule_tool_adds_tests_and_deletes)
{
    if (install_image())
        return;
    reset();
    char out[512];
    const char* add[] = {"-A", "output", "-p", "udp", "-d", "127.0.0.1/32", "--dport", "5130", "-j", "DENY", "-l", nullptr};
    EXPECT_EQ(run_tool(add, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ok\n");
    EXPECT_TRUE(strstr(rule_line(" 5130-5130 "), "   output 00000000/00000000->7F000001/FFFFFFFF - 11 0 17 ") != nullptr);
    const char* check[] = {"-C", "output", "udp", "127.0.0.1:1", "127.0.0.1:5130", "lo", nullptr};
    EXPECT_EQ(run_tool(check, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "DENY\n");
    // The listing: every chain with its policy, the rule in words.
    static char listing[4096];
    const char* list[] = {"-L", nullptr};
    EXPECT_EQ(run_tool(list, listing, sizeof(listing)), 0);
    EXPECT_TRUE(strstr(listing, "Chain input (policy ACCEPT: ") != nullptr);
    EXPECT_TRUE(strstr(listing, "Chain forward (policy ") != nullptr);
    EXPECT_TRUE(strstr(listing, "Chain output (policy ACCEPT: ") != nullptr);
    EXPECT_TRUE(strstr(listing, "\nDENY      udp   0.0.0.0/0           127.0.0.1/32        all         5130"
                                "        any       ") != nullptr);
    EXPECT_TRUE(strstr(listing, "  -l\n") != nullptr);
    const char* del[] = {"-D", "output", "1", nullptr};
    EXPECT_EQ(run_tool(del, out, sizeof(out)), 0);
    // A failure names the program and the chain.
    EXPECT_EQ(run_tool(del, out, sizeof(out)), 1 << 8);
    EXPECT_TRUE(strncmp(out, "fwrule: output: ", 16) == 0);
    EXPECT_STREQ(rule_line(" 5130-5130 "), "");
    // A range whose first port is above its last is refused, not added.
    const char* backwards[] = {"-A", "input", "-p", "tcp", "--dport", "90:80", "-j", "DENY", nullptr};
    EXPECT_EQ(run_tool(backwards, out, sizeof(out)), 2 << 8);
    EXPECT_TRUE(strstr(out, "fwrule: --dport 90:80: ") != nullptr);
    EXPECT_STREQ(rule_line(" 90-80 "), "");
}

}  // namespace

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("fw: /proc is not mounted\n");
    return run_tests() ? 1 : 0;
}
