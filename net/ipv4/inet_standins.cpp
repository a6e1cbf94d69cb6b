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

// No raw sockets, masquerading or transports: nobody to tell, nothing to
// undo, no socket found.
[[gnu::weak]] void raw_err(sock*, sk_buff*) {}
[[gnu::weak]] int ip_fw_unmasq_icmp(sk_buff*) { return 0; }
[[gnu::weak]] sock* udp_v4_lookup(u32, u16, u32, u16, int) { return nullptr; }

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
[[gnu::weak]] constinit prot udp_prot = named_record("UDP");
[[gnu::weak]] constinit prot raw_prot = named_record("RAW");

// The transports' counters stay zero until they count.
extern "C" {
[[gnu::weak]] udp_mib udp_statistics;
}

// No group memberships to drop.
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}
