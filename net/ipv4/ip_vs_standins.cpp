// Stand-ins for the virtual server, which is not built yet, declared
// through its real header and removed by the work that builds it: no
// services, so no connections of its own.
#include <vemox/ip_masq.h>
#include <uapi/errno.h>

[[gnu::weak]] list_head* ip_vs_table;
[[gnu::weak]] ip_masq* __ip_vs_in_get(int, u32, u16, u32, u16) { return nullptr; }
[[gnu::weak]] ip_masq* __ip_vs_out_get(int, u32, u16, u32, u16) { return nullptr; }
[[gnu::weak]] int ip_vs_hash(ip_masq*) { return 0; }
[[gnu::weak]] int ip_vs_unhash(ip_masq*) { return 0; }
[[gnu::weak]] void ip_vs_unbind_masq(ip_masq*) {}
[[gnu::weak]] void ip_vs_set_state(ip_masq*, int) {}
[[gnu::weak]] int ip_vs_init() { return 0; }
[[gnu::weak]] int ip_vs_ctl(int, ip_masq_ctl*, int) { return -ENOPROTOOPT; }
[[gnu::weak]] rwlock_t __ip_vs_lock;
[[gnu::weak]] ip_vs_service* ip_vs_lookup_service(u32, u16, u32, u16) { return nullptr; }
[[gnu::weak]] ip_vs_dest* __ip_vs_lookup_real_service(u16, u32, u16) { return nullptr; }
[[gnu::weak]] ip_masq* ip_vs_schedule(ip_vs_service*, iphdr*) { return nullptr; }
[[gnu::weak]] int ip_vs_leave(ip_vs_service*, sk_buff*) { return 0; }
[[gnu::weak]] int ip_vs_tunnel_xmit(sk_buff*, u32) { return -1; }
[[gnu::weak]] int ip_vs_dr_xmit(sk_buff*, u32) { return -1; }
[[gnu::weak]] bool ip_vs_dest_available(const ip_vs_dest*) { return true; }
