// Multicast routing as the rest of the IPv4 stack starts it.
#pragma once

// Sets up the multicast routing tables and their files.
void ip_mr_init();

// The multicast-routing socket options (200 to 210): 0 or a negative error.
struct sock;
int ip_mroute_setsockopt(sock* sk, int optname, char* optval, int optlen);
int ip_mroute_getsockopt(sock* sk, int optname, char* optval, int* optlen);

struct sk_buff;
struct route_msg;
// Completes a route message for a multicast input route: > 0 done, 0 the
// answer comes later, < 0 an error.
int ipmr_get_route(sk_buff* skb, route_msg* rtm, int nowait);

struct sock;
// The multicast routing commands of raw sockets; -515 for others.
int ipmr_ioctl(sock* sk, int cmd, unsigned long arg);
