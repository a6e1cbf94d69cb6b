// FDDI and Fibre Channel headers: IPv4 and ARP frames carry a SNAP header
// with their type after the addresses.
#include <vemox/etherdevice.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>

namespace {
bool snap_typed(u16 type) { return type == ETH_P_IP || type == ETH_P_ARP; }

void put_snap(u8* p, u16 type)
{
    p[0] = 0xaa;
    p[1] = 0xaa;
    p[2] = 0x03;
    p[3] = p[4] = p[5] = 0;
    p[6] = u8(type >> 8);
    p[7] = u8(type);
}

// Pushes `addrs_at` bytes of media header plus the addresses, and the SNAP
// header for typed frames; fills the addresses.
int push_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
                int addrs_at, u8** hdr)
{
    int hl = addrs_at + 2 * ETH_ALEN + (snap_typed(type) ? 8 : 0);
    u8* p = skb_push(skb, unsigned(hl));
    *hdr = p;
    if (snap_typed(type))
        put_snap(p + addrs_at + 2 * ETH_ALEN, type);
    memcpy(p + addrs_at + ETH_ALEN, saddr ? saddr : dev->hw_addr, dev->addr_len);
    if (!daddr)
        return -hl;
    memcpy(p + addrs_at, daddr, dev->addr_len);
    return hl;
}

u16 frame_type(const u8* p) { return u16((p[0] << 8) | p[1]); }

int rebuild(sk_buff* skb, int addrs_at, const char* fmt, bool name)
{
    u8* p = skb->data;
    int hl = addrs_at + 2 * ETH_ALEN;
    u16 type = frame_type(p + hl + 6);
    if (p[hl] == 0xaa && type == ETH_P_IP)
        return arp_find(p + addrs_at, skb);
    if (name)
        printk(fmt, skb->dev->name, int(type));
    else
        printk(fmt, int(type));
    return 0;
}
}  // namespace

int fddi_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr,
                unsigned)
{
    u8* p;
    int r = push_header(skb, dev, type, daddr, saddr, 1, &p);
    p[0] = 0x54;
    return r;
}

int fddi_rebuild_header(sk_buff* skb)
{
    return rebuild(skb, 1, "%s: Don't know how to resolve type %02X addresses.\n", true);
}

u16 fddi_type_trans(sk_buff* skb, netdevice* dev)
{
    skb->link_hdr = skb->data;
    u8* p = skb->data;
    u16 type;
    if (p[13] == 0xe0) {
        if (skb->len > 13)
            skb_pull(skb, 13);
        type = htons(ETH_P_802_2);
    } else {
        if (skb->len > 21)
            skb_pull(skb, 21);
        type = htons(frame_type(p + 19));
    }
    const u8* dest = p + 1;
    if (dest[0] & 0x01) {
        skb->pkt_type = memcmp(dest, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if ((dev->flags & IFF_PROMISC) && memcmp(dest, dev->hw_addr, ETH_ALEN) != 0) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    return type;
}

int fc_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr, unsigned)
{
    u8* p;
    return push_header(skb, dev, type, daddr, saddr, 0, &p);
}

int fc_rebuild_header(sk_buff* skb)
{
    return rebuild(skb, 0, "fc_rebuild_header: Don't know how to resolve type %04X addresses ?\n", false);
}
