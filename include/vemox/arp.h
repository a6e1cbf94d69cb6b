// ARP: the IPv4 neighbour table and what the rest of the stack asks of it.
#pragma once
#include <vemox/neighbour.h>

extern "C" neigh_table arp_tbl;

struct dst;
// Binds a route to the neighbour entry of its next hop: 1 when it has one.
int arp_bind_neighbour(dst* d);
struct netdevice;
// Drops the device's ARP entries.
void arp_ifdown(netdevice* dev);

struct sk_buff;
struct packet_type;
extern neigh_ops arp_broken_ops;
void arp_init();
int arp_rcv(sk_buff* skb, netdevice* dev, packet_type* pt);
void arp_send(int type, int ptype, u32 dest_ip, netdevice* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw);
// The link-layer address of a multicast group on the device: 0, or -22.
int arp_mc_map(u32 addr, u8* haddr, netdevice* dev, int use_bcast);
// Static and proxy entries from user records (0x8953 delete, 0x8954 get,
// 0x8955 set), and /proc/net/arp.
int arp_ioctl(unsigned int cmd, void* arg);
int arp_get_info(char* buffer, char** start, off_t offset, int length, int rw);
