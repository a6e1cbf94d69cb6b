// Netlink as the network start-up sees it.
#pragma once

// Starts routing netlink; run once by sock_init.
void rtnetlink_init();
// Registers the netlink character device; run once by sock_init.
void init_netlink();

// The configuration lock: serialises network configuration (device
// registration, flag changes, routing-netlink requests).
void rtnl_lock();
void rtnl_unlock();
