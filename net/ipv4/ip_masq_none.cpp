// The installation image carries no masquerading: datagrams pass
// unchanged, its control option is unknown and its settings are inert.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/sysctl.h>
#include <uapi/errno.h>

int ip_fw_masquerade(sk_buff**, u32) { return 0; }
int ip_fw_demasquerade(sk_buff**) { return 0; }
int ip_fw_unmasq_icmp(sk_buff*) { return 0; }
int ip_masq_uctl(int, char*, int) { return -ENOPROTOOPT; }
int ip_masq_init() { return 0; }

extern "C" {
int sysctl_ip_masq_debug;
int sysctl_ip_masq_udp_dloose;
ctl_table ipv4_vs_table[1] = {};
}
