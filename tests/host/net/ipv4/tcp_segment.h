// A received TCP segment for host tests: IPv4 and TCP headers in place,
// the control block filled as the receive path leaves it.
#pragma once
#include <cstring>
#include <vemox/mm.h>
#include <vemox/tcp.h>

inline sk_buff* tcp_test_segment(u32 saddr, u32 daddr, u16 sport, u16 dport, u8 flags, u32 seq, u32 ack)
{
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    auto iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->saddr = saddr;
    iph->daddr = daddr;
    skb->network_hdr = reinterpret_cast<unsigned char*>(iph);
    auto th = reinterpret_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr)));
    memset(th, 0, sizeof(*th));
    th->source = htons(sport);
    th->dest = htons(dport);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->flags = flags;
    th->window = htons(8192);
    tcp_set_doff(th, 5);
    skb->transport_hdr = reinterpret_cast<unsigned char*>(th);
    skb->dev = nullptr;
    skb->dst = nullptr;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + ((flags & TCP_FLAG_SYN) ? 1 : 0);
    TCP_SKB_CB(skb)->ack_seq = ack;
    return skb;
}
