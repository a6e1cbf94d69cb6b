// Stand-ins for what ICMP and the socket family call of IPv4 parts that
// are built later, each declared through its real header and removed by
// the work that builds it: group memberships.
#include <vemox/igmp.h>
#include <vemox/sock.h>

// No group memberships to drop.
[[gnu::weak]] void ip_mc_drop_socket(sock*) {}
