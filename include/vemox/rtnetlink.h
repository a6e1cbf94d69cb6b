// Routing netlink: the configuration lock with its shared form, the
// per-family dispatch tables of message types 16 to 47, attributes, and
// the link messages. Protocol families install their tables in
// rtnetlink_links.
//
// Locking: requests run under the shared form and take the exclusive form
// without sleeping, deferring themselves to the holder's unlock.
#pragma once
#include <vemox/netlink.h>
#include <vemox/wait.h>

struct netdevice;
struct sock;

// One row of a family's dispatch table.
struct rtnetlink_link {
    int (*doit)(sk_buff* skb, netlink_header* nlh, rtattr** attrs);
    int (*dumpit)(sk_buff* skb, nl_dump_state* state);
};

constexpr int RTA_SLOTS = 12;  // attribute slots handed to doit

extern "C" {
// One table of RTMSG_NR_TYPES rows per protocol family, or null.
extern rtnetlink_link* rtnetlink_links[32];
extern rtnetlink_link link_rtnetlink_table[RTMSG_NR_TYPES];
extern sock* rtnl;
extern atomic_t rtnl_rlockct;
extern unsigned long rtnl_wlockct;
extern waitqueue* rtnl_wait;
}

// The shared form of the configuration lock: taking it sleeps while an
// exclusive holder exists; releasing it lets deferred requests run.
void rtnl_shlock();
void rtnl_shunlock();

// Clears `max` slots and stores each attribute of type 1..max in slot
// type-1. Returns 0.
int rtattr_parse(rtattr** tb, int max, rtattr* rta, int len);
// A name attribute (a device name, an address label) as a terminated name
// of at most 15 characters in a 16-byte buffer.
static inline void rta_name(const rtattr* a, char* name)
{
    int n = rta_payload(a);
    if (n > 15)
        n = 15;
    __builtin_memset(name, 0, 16);
    if (n > 0)
        __builtin_memcpy(name, rta_data(a), n);
}

// Appends one attribute; the caller checks the tail room first.
void __rta_fill(sk_buff* skb, int type, int len, const void* data);
// Appends one attribute when it fits; false (nothing written) otherwise.
bool rta_put(sk_buff* skb, int type, int len, const void* data);

// Broadcasts to `groups` and, with echo, also to the sender's port.
int rtnetlink_send(sk_buff* skb, u32 port_id, u32 groups, int echo);

int rtnetlink_fill_ifinfo(sk_buff* skb, netdevice* dev, int type, u32 port_id, u32 seq, u32 change);
int rtnetlink_dump_ifinfo(sk_buff* skb, nl_dump_state* state);
int rtnetlink_dump_all(sk_buff* skb, nl_dump_state* state);
// Announces a link to group 1.
void rtmsg_ifinfo(int type, netdevice* dev);
