// Stand-ins for what forwarding asks of parts not built yet, each declared
// through its real header and removed by the work that builds it: the
// transports' and ICMP's transparent-proxy checks and masquerading.
#include <vemox/icmp.h>
#include <vemox/ip_masq.h>
#include <vemox/udp.h>

// No transparent proxying: no socket claims a foreign destination.
[[gnu::weak]] int icmp_chkaddr(sk_buff*) { return 0; }
[[gnu::weak]] int tcp_chkaddr(sk_buff*) { return 0; }

// No masquerading: datagrams go on unchanged.
[[gnu::weak]] int ip_fw_masquerade(sk_buff**, u32) { return 0; }
