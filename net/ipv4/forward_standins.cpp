// Stand-ins for what forwarding asks of parts not built yet, each declared
// through its real header and removed by the work that builds it: ICMP's
// transparent-proxy check.
#include <vemox/icmp.h>

// No transparent proxying for ICMP: no socket claims a foreign destination.
[[gnu::weak]] int icmp_chkaddr(sk_buff*) { return 0; }
