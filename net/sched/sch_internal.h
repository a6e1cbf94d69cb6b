// What the discipline and filter requests share.
#pragma once
#include <vemox/mm.h>
#include <vemox/netlink.h>
#include <vemox/pkt_sched.h>
#include <vemox/skbuff.h>
#include <uapi/errno.h>

struct netdevice;

// True when `id` with its terminating zero begins the kind attribute's
// data, within the attribute.
bool tc_kind_names(const rtattr* kind, const char* id);
// The module name prefix + kind, when the kind is terminated within the
// attribute and holds at most 15 characters.
bool tc_kind_module_name(const rtattr* kind, const char* prefix, char* name, size_t size);

// A free automatic handle of the device (majors from 8001 on), or 0.
u32 qdisc_alloc_handle(netdevice* dev);

// Sets up a discipline record of a kind for a device: zeroed with its
// private area, empty queue, one reference.
void qdisc_setup(qdisc* q, netdevice* dev, qdisc_ops* ops);

// Starts a traffic-control message at the tail: header, body (family 0,
// the device's index) and the kind's 16-byte name. Null, with nothing
// left behind, when it does not fit.
tc_msg* tc_msg_start(sk_buff* skb, u32 port_id, u32 seq, u16 flags, u16 event, netdevice* dev, const char* kind);
// Ends the message that starts at `start`: the buffer length, or, when
// !ok, the message removed and -1.
int tc_msg_end(sk_buff* skb, unsigned char* start, bool ok);
// Sends a notification to the traffic-control group, and back to the
// requester when its request has the echo flag.
int tc_notify_send(sk_buff* skb, u32 port_id, netlink_header* n);

// Builds a notification with fill(buffer, port id), which returns
// negative when the buffer is short and 0 when there is nothing to say,
// and sends it.
template <typename Fill>
int tc_notify(sk_buff* oskb, netlink_header* n, Fill fill)
{
    u32 port_id = oskb ? nl_cb(oskb)->src_port_id : 0;
    sk_buff* skb = alloc_skb(NETLINK_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    int res = fill(skb, port_id);
    if (res <= 0) {
        kfree_skb(skb);
        return res < 0 ? -EINVAL : 0;
    }
    return tc_notify_send(skb, port_id, n);
}
