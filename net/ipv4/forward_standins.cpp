// Stand-ins for what forwarding asks of parts not built yet, each declared
// through its real header and removed by the work that builds it: ICMP's
// transparent-proxy check and masquerading.
#include <vemox/icmp.h>
#include <vemox/ip_masq.h>

// No transparent proxying for ICMP: no socket claims a foreign destination.
[[gnu::weak]] int icmp_chkaddr(sk_buff*) { return 0; }

// No masquerading: datagrams go on unchanged.
[[gnu::weak]] int ip_fw_masquerade(sk_buff**, u32) { return 0; }
