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

// The transports are not built yet: their records have only a name, so
// IPv4 sockets can be made (and take the family's commands), while every
// call that needs the transport answers -95.
namespace {
constexpr prot named_record(const char (&name)[4])
{
    prot p{};
    p.max_header = 128;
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

// The automatic port range of the transports until TCP's settings exist.
extern "C" {
[[gnu::weak]] int sysctl_local_port_range[2] = {1024, 4999};
}

// IP-level options, control messages and error queues are not built yet:
// no options, control data refused, no error queue.
[[gnu::weak]] int ip_setsockopt(sock*, int, int, char*, int) { return -ENOPROTOOPT; }
[[gnu::weak]] int ip_getsockopt(sock*, int, int, char*, int*) { return -ENOPROTOOPT; }
[[gnu::weak]] void ip_cmsg_recv(msghdr*, sk_buff*) {}
[[gnu::weak]] int ip_cmsg_send(msghdr* msg, ip_send_params*) { return msg->msg_controllen < 12 ? 0 : -EINVAL; }
[[gnu::weak]] int ip_ra_control(sock*, unsigned char on, void (*)(sock*)) { return on ? -ENOPROTOOPT : -ENOBUFS; }
[[gnu::weak]] void ip_icmp_error(sock*, sk_buff*, int, u16, u32, u8*) {}
[[gnu::weak]] int ip_recv_error(sock*, msghdr*, int) { return -EAGAIN; }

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
