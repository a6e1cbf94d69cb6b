// Stand-ins for what ICMP and the socket family call of IPv4 parts that
// are built later, each declared through its real header and removed by
// the work that builds it: masquerading's ICMP undo.
#include <vemox/ip_masq.h>
#include <vemox/sock.h>

// No masquerading: nothing to undo.
[[gnu::weak]] int ip_fw_unmasq_icmp(sk_buff*) { return 0; }
