// What the network core calls of the IPv4 stack.
#pragma once
#include <asm/atomic.h>

struct sock;
struct net_proto;
struct socket_ops;
struct socket;

// Registers the IPv4 family; run by sock_init.
void inet_proto_init(net_proto* pro);
// Switches TCP keepalive of a socket (option 9 on protocol 6).
void tcp_set_keepalive(sock* sk, int on);
// Bytes held by IPv4 reassembly.
extern atomic_t ip_frag_mem;

struct sk_buff;
// Fills the link-layer destination of an IPv4 frame from the ARP table:
// 0 = filled, send now; 1 = the buffer was taken over (queued or freed).
int arp_find(unsigned char* haddr, sk_buff* skb);

// The operations of IPv4 datagram sockets; packet sockets pass the route,
// address and ARP commands to its ioctl.
extern socket_ops inet_dgram_ops;
// The family's socket commands: owner, time stamp, routes, addresses, ARP
// and devices.
int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
// Set by the reverse-ARP and frame-relay modules while loaded: they serve
// commands 0x8960-0x8962 and 0x8980-0x8981 of inet_ioctl.
extern "C" int (*rarp_ioctl_hook)(unsigned int cmd, void* arg);
extern "C" int (*dlci_ioctl_hook)(unsigned int cmd, void* arg);

// Address text: "a.b.c.d" of the bytes in memory order, in one static
// buffer that the next call overwrites; and its reverse, which reads up to
// four dot-separated decimal parts without checking them (missing parts
// are 0) and returns the address in network order.
char* in_ntoa(u32 addr);
u32 in_aton(const char* str);

// The range automatic local ports are taken from (host order, inclusive).
extern "C" int sysctl_local_port_range[2];
