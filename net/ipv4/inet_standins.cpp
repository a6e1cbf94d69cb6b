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


// No group memberships to drop.
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}
