// ARP: the IPv4 neighbour table and what the rest of the stack asks of it.
#pragma once
#include <vemox/neighbour.h>

extern "C" neigh_table arp_tbl;

struct dst;
// Binds a route to the neighbour of its next hop: 0, or -105 when the
// table is full.
int arp_bind_neighbour(dst* d);
struct netdevice;
// Drops the device's ARP entries.
void arp_ifdown(netdevice* dev);
