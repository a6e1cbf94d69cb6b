// The routes the transport tests hand the IPv4 paths: out_rt records what
// is sent through it in sent, in_rt delivers here, both on an eth0 of MTU
// 1500. Each test file has its own (the names are the file's).
#pragma once
#include <vector>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/skbuff.h>

namespace {

std::vector<std::vector<u8>> sent;  // what went out through out_rt, in order
rt_cache_entry out_rt;

int record_output(sk_buff* skb)
{
    sent.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return 0;
}

// dev as eth0, in_rt a local route in on it and out_rt the recording one
// from local to peer.
void set_routes(netdevice& dev, rt_cache_entry& in_rt, u32 local, u32 peer)
{
    dev.name = const_cast<char*>("eth0");
    dev.mtu = 1500;
    dev.ifindex = 2;
    in_rt = {};
    in_rt.u.dev = &dev;
    in_rt.rt_flags = RTCF_LOCAL;
    atomic_set(&in_rt.u.use, 1);
    out_rt = {};
    out_rt.u.dev = &dev;
    out_rt.u.path_mtu = 1500;
    out_rt.u.output = record_output;
    out_rt.rt_src = local;
    out_rt.rt_dst = peer;
    atomic_set(&out_rt.u.use, 1);
}

}  // namespace
