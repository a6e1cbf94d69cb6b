// ARP: the IPv4 neighbour table and what the rest of the stack asks of it.
#pragma once
#include <vemox/neighbour.h>

extern "C" neigh_table arp_tbl;
