// Netlink sockets as kernel services use them: the netlink area of a sock,
// the control block of netlink buffers, dumps, and the calls that deliver,
// broadcast, acknowledge and dump messages. The message records themselves
// are in uapi/netlink.h.
//
// Locking: deliveries walk the per-protocol socket lists without a lock;
// unlisting holds bottom halves off, and a release waits for sleeping
// broadcasts of its protocol and for every delivery holding the socket.
#pragma once
#include <vemox/skbuff.h>
#include <asm/atomic.h>
#include <uapi/netlink.h>
#include <uapi/socket.h>

struct sock;
struct nl_dump_state;

// The netlink area of a sock (sock::family_area).
struct netlink_opt {
    int port_id;      // 0 for kernel sockets and unbound user sockets
    u32 groups;       // groups the socket receives
    u32 dst_port_id;  // default destination (connect)
    u32 dst_groups;
    int (*handler)(int protocol, sk_buff* skb);  // kernel sockets of netlink_attach
    atomic_t lock_count;         // deliveries and a running dump holding the socket
    nl_dump_state* dump_state;   // the dump in progress, or null
};

// The control block of every netlink buffer.
struct netlink_cb {
    scm_creds creds;   // the sender's
    u32 src_port_id;
    u32 src_groups;
    u32 dst_port_id;
    u32 dst_groups;
    u32 src_caps;      // the sender's effective capabilities
};
static_assert(sizeof(netlink_cb) <= SKB_CONTROL_BLOCK);

static inline netlink_cb* nl_cb(sk_buff* skb) { return reinterpret_cast<netlink_cb*>(skb->control_block); }

// A dump in progress; `skb` (one reference), `nlh`, `dump` and `done` are
// set by netlink_dump_start, the rest starts at zero and is the dump
// function's.
struct nl_dump_state {
    sk_buff* skb;
    netlink_header* nlh;
    int (*dump)(sk_buff* skb, nl_dump_state* state);
    int (*done)(nl_dump_state* state);
    int family;
    long args[4];
};

// The reply buffer size of dumps and notifications.
constexpr unsigned NETLINK_GOODSIZE = 3920;

// ---------------------------------------------------------------------------
// Kernel side.

// A kernel socket of a protocol; `input` becomes its data-ready callback.
sock* netlink_kernel_create(int protocol, void (*input)(sock* sk, int len));
// Delivers to one port; always consumes the buffer. Length or error.
int netlink_unicast(sock* ssk, sk_buff* skb, u32 port_id, int nonblock);
// Delivers to every subscriber of the groups except `port_id`; consumes
// the buffer. `allocation` is the allocation mask (GFP_KERNEL may sleep).
void netlink_broadcast(sock* ssk, sk_buff* skb, u32 port_id, u32 groups, int allocation);
// Gives the same selection of sockets a pending error.
void netlink_set_err(sock* ssk, u32 port_id, u32 groups, int code);
int netlink_dump_start(sock* ssk, sk_buff* skb, netlink_header* nlh,
                       int (*dump)(sk_buff* skb, nl_dump_state* state), int (*done)(nl_dump_state* state));
// Answers a request with an error message (0 = acknowledgement).
void netlink_ack(sk_buff* in_skb, netlink_header* nlh, int err);
int netlink_attach(int protocol, int (*handler)(int protocol, sk_buff* skb));
void netlink_detach(int protocol);
int netlink_post(int protocol, sk_buff* skb);

// Appends a message header for `payload` bytes at the tail; null (nothing
// written) when the buffer has no room for it.
netlink_header* netlink_put(sk_buff* skb, u32 port_id, u32 seq, u16 type, u32 payload);

// Starts routing netlink; run once by sock_init.
void rtnetlink_init();
// Registers the netlink character device; run once by sock_init.
void init_netlink();

// The configuration lock: serialises network configuration (device
// registration, flag changes, routing-netlink requests). Its shared form
// and the routing-netlink calls are in vemox/rtnetlink.h.
void rtnl_lock();
void rtnl_unlock();
