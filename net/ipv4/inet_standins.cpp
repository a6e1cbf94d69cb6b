// Stand-ins for what ICMP and the socket family call of IPv4 parts that
// are built elsewhere or later, each declared through its real header and
// removed by the work that builds it: raw sockets' errors, masquerading's
// ICMP undo, the transports' lookups, records and state rule, and group
// memberships.
#include <vemox/ip.h>
#include <vemox/ip_masq.h>
#include <vemox/raw.h>
#include <vemox/route.h>
#include <vemox/tcp.h>
#include <vemox/udp.h>
#include <vemox/igmp.h>
#include <vemox/sock.h>
#include <vemox/transport.h>
#include <vemox/inet.h>
#include <uapi/errno.h>
#include <uapi/socket.h>

// No raw sockets, masquerading or transports: nobody to tell, nothing to
// undo, no socket found.
[[gnu::weak]] int ip_fw_unmasq_icmp(sk_buff*) { return 0; }
[[gnu::weak]] sock* tcp_v4_lookup(u32, u16, u32, u16, int) { return nullptr; }

// The transports are not built yet: their records have only a name and
// the IP-level options every transport passes on, so IPv4 sockets can be
// made (and take the family's commands and IP options), while every other
// call that needs the transport answers -95.
namespace {
constexpr prot named_record(const char (&name)[4])
{
    prot p{};
    p.max_header = 128;
    p.setsockopt = ip_setsockopt;
    p.getsockopt = ip_getsockopt;
    for (int i = 0; i < 4; i++)
        p.name[i] = name[i];
    return p;
}
}  // namespace
[[gnu::weak]] constinit prot tcp_prot = named_record("TCP");

// The transports' counters stay zero until they count.
extern "C" {
[[gnu::weak]] tcp_mib tcp_statistics;
[[gnu::weak]] net_mib net_statistics;
}

// TCP's settings at their start values until TCP keeps them.
extern "C" {
[[gnu::weak]] int sysctl_tcp_timestamps = 1;
[[gnu::weak]] int sysctl_tcp_window_scaling = 1;
[[gnu::weak]] int sysctl_tcp_sack = 1;
[[gnu::weak]] int sysctl_tcp_retrans_collapse = 1;
[[gnu::weak]] int sysctl_tcp_syn_retries = 10;
[[gnu::weak]] int sysctl_tcp_max_ka_probes = 5;
[[gnu::weak]] int sysctl_tcp_keepalive_time = 720000;
[[gnu::weak]] int sysctl_tcp_keepalive_probes = 9;
[[gnu::weak]] int sysctl_tcp_retries1 = 7;
[[gnu::weak]] int tcp_retr1_max = 255;
[[gnu::weak]] int sysctl_tcp_retries2 = 15;
[[gnu::weak]] int sysctl_tcp_fin_timeout = 18000;
[[gnu::weak]] int sysctl_tcp_syncookies;
[[gnu::weak]] int sysctl_tcp_stdurg;
[[gnu::weak]] int sysctl_tcp_rfc1337;
[[gnu::weak]] int sysctl_max_syn_backlog = 128;
[[gnu::weak]] int sysctl_local_port_range[2] = {1024, 4999};
}

// Without TCP nothing is queued or timed beyond the sock's own timer, and
// no listener has requests.
[[gnu::weak]] void tcp_proc_state_of(sock*, tcp_proc_state*) {}
[[gnu::weak]] void tcp_for_each_request(sock*, void (*)(void*, const tcp_proc_request&), void*) {}

// No group memberships to drop.
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}

// TCP's state rule without TCP: closing unhashes the sock and lets the
// done timer collect it.
[[gnu::weak]] void tcp_enter_state(sock* sk, int state)
{
    sk->state = (u8)state;
    if (state == TCP_CLOSE) {
        net_reset_timer(sk, TIME_DONE, 250);
        if (sk->prot->unhash)
            sk->prot->unhash(sk);
    }
}
