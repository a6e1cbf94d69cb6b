// What the netlink socket layer shares with its character device.
#pragma once
#include <vemox/netlink.h>
#include <vemox/sock.h>

static inline netlink_opt* nl_sk(sock* sk) { return &sk->family_area.af_netlink; }

// One step of the dump in progress on sk.
int netlink_dump(sock* sk);
// Frees a dump state and its request buffer reference.
void netlink_destroy_state(nl_dump_state* state);
