// Masquerading as the rest of the IPv4 stack starts it.
#pragma once
#include <vemox/types.h>

// Sets up the masquerading tables, timers and control files.
int ip_masq_init();

struct sk_buff;
// Masquerades a forwarded datagram as from maddr (0: masquerading
// chooses): negative drop, positive when an ICMP error was translated.
int ip_fw_masquerade(sk_buff** pskb, u32 maddr);
