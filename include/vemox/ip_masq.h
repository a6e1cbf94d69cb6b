// Masquerading as the rest of the IPv4 stack starts it.
#pragma once
#include <vemox/types.h>

struct sk_buff;

// Sets up the masquerading tables, timers and control files.
int ip_masq_init();
// The masquerading control command (socket option 76) with its value in
// user memory: 0, bytes to copy back, or a negative error.
int ip_masq_uctl(int optname, char* optval, int optlen);

struct ctl_table;
extern "C" {
// Masquerading's settings: its debug level and loose UDP matching.
extern int sysctl_ip_masq_debug;
extern int sysctl_ip_masq_udp_dloose;
// The virtual server's sysctl directory (net.ipv4.vs).
extern ctl_table ipv4_vs_table[];
}

struct sk_buff;
// Masquerades a forwarded datagram as from maddr (0: masquerading
// chooses): negative drop, positive when an ICMP error was translated.
int ip_fw_masquerade(sk_buff** pskb, u32 maddr);
// Restores the original addresses of a masqueraded datagram that is about
// to be quoted in an ICMP error: 0 or positive done, negative to send no
// error.
int ip_fw_unmasq_icmp(sk_buff* skb);
// Sets the TCP, TCP FIN and UDP timeouts from a 12-byte record (firewall
// option 72): 0 or a positive error number.
int ip_fw_masq_timeouts(void* record, int length);
