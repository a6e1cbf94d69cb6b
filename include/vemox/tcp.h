// TCP as the rest of the IPv4 stack starts it.
#pragma once

struct family_ops;
struct sk_buff;

// Creates TCP's control socket for socketless resets and acknowledgements.
void tcp_v4_init(family_ops* ops);
// Sizes and allocates TCP's hash tables and caches.
void tcp_init();
// Non-zero when a local socket claimed the segment's destination for
// transparent proxying.
int tcp_chkaddr(sk_buff* skb);
