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

// No masquerading: nothing to undo.
[[gnu::weak]] int ip_fw_unmasq_icmp(sk_buff*) { return 0; }

// TCP's socket calls are not built yet: its record has only a name and
// the IP-level options every transport passes on, so stream sockets can be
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

// Without TCP nothing is queued or timed beyond the sock's own timer, and
// no listener has requests.
[[gnu::weak]] void tcp_proc_state_of(sock*, tcp_proc_state*) {}
[[gnu::weak]] void tcp_for_each_request(sock*, void (*)(void*, const tcp_proc_request&), void*) {}

// No group memberships to drop.
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}
