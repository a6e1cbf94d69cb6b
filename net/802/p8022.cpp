// IEEE 802.2 (LLC) clients by service access point, SNAP clients by their
// 5-byte identifier over the SAP 0xAA client, and the raw 802.3 and
// Ethernet II client records.
//
// Locking: the client lists change under datalink_lock with interrupts off
// and are read by the receive bottom half.
#include <vemox/datalink.h>
#include <vemox/etherdevice.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/spinlock.h>

namespace {
datalink_proto* p8022_list;
datalink_proto* snap_list;
datalink_proto* snap_dl;
spinlock_t datalink_lock = SPIN_LOCK_UNLOCKED;

datalink_proto* find_client(datalink_proto* list, const u8* type, int len)
{
    for (; list; list = list->next)
        if (memcmp(list->type, type, size_t(len)) == 0)
            return list;
    return nullptr;
}

datalink_proto* new_client(const char* name, u16 header_length,
                           void (*header)(datalink_proto*, sk_buff*, const u8*))
{
    auto* dl = static_cast<datalink_proto*>(kmalloc(sizeof(datalink_proto), GFP_ATOMIC));
    if (!dl)
        return nullptr;
    memset(dl, 0, sizeof(*dl));
    dl->string_name = name;
    dl->header_length = header_length;
    dl->datalink_header = header;
    return dl;
}

datalink_proto* add_client(datalink_proto** list, const u8* type, int len, const char* name,
                           u16 header_length, void (*header)(datalink_proto*, sk_buff*, const u8*),
                           datalink_rcv rcv)
{
    irq_spin_guard g(datalink_lock);
    if (find_client(*list, type, len))
        return nullptr;
    datalink_proto* dl = new_client(name, header_length, header);
    if (!dl)
        return nullptr;
    memcpy(dl->type, type, size_t(len));
    dl->type_len = u16(len);
    dl->rcvfunc = rcv;
    dl->next = *list;
    *list = dl;
    return dl;
}

void remove_client(datalink_proto** list, const u8* type, int len)
{
    irq_spin_guard g(datalink_lock);
    for (; *list; list = &(*list)->next) {
        datalink_proto* dl = *list;
        if (memcmp(dl->type, type, size_t(len)) == 0) {
            *list = dl->next;
            kfree(dl);
            return;
        }
    }
}

// Hands a frame to the client whose identifier (`match` bytes) starts the
// transport header, past `len` header bytes; no client frees it.
int dispatch(datalink_proto* list, sk_buff* skb, netdevice* dev, packet_type* pt, int match, int len)
{
    datalink_proto* dl = find_client(list, skb->transport_hdr, match);
    if (!dl) {
        skb->sk = nullptr;
        kfree_skb(skb);
        return 0;
    }
    skb->transport_hdr += len;
    skb->network_hdr += len;
    if (skb->len >= unsigned(len))
        skb_pull(skb, unsigned(len));
    return dl->rcvfunc(skb, dev, pt);
}

void p8022_datalink_header(datalink_proto* dl, sk_buff* skb, const u8* dest)
{
    netdevice* dev = skb->dev;
    u8* p = skb_push(skb, 3);
    p[0] = p[1] = dl->type[0];
    p[2] = 0x03;
    dev->build_header(skb, dev, ETH_P_802_3, dest, nullptr, skb->len);
}

void snap_datalink_header(datalink_proto* dl, sk_buff* skb, const u8* dest)
{
    memcpy(skb_push(skb, 5), dl->type, 5);
    snap_dl->datalink_header(snap_dl, skb, dest);
}

void p8023_datalink_header(datalink_proto*, sk_buff* skb, const u8* dest)
{
    netdevice* dev = skb->dev;
    dev->build_header(skb, dev, ETH_P_802_3, dest, nullptr, skb->len);
}

void pEII_datalink_header(datalink_proto*, sk_buff* skb, const u8* dest)
{
    netdevice* dev = skb->dev;
    skb->protocol = htons(ETH_P_IPX);
    if (dev->build_header)
        dev->build_header(skb, dev, ETH_P_IPX, dest, nullptr, skb->len);
}

packet_type p8022_packet_type = {htons(ETH_P_802_2), nullptr, p8022_rcv, nullptr, nullptr};
packet_type snap_packet_type = {htons(ETH_P_SNAP), nullptr, nullptr, nullptr, nullptr};

int snap_rcv(sk_buff* skb, netdevice* dev, packet_type*)
{
    return dispatch(snap_list, skb, dev, &snap_packet_type, 5, 5);
}
}  // namespace

int p8022_rcv(sk_buff* skb, netdevice* dev, packet_type* pt) { return dispatch(p8022_list, skb, dev, pt, 1, 3); }

datalink_proto* register_8022_client(u8 type, datalink_rcv rcvfunc)
{
    return add_client(&p8022_list, &type, 1, "802.2", 3, p8022_datalink_header, rcvfunc);
}

void unregister_8022_client(u8 type) { remove_client(&p8022_list, &type, 1); }

datalink_proto* register_snap_client(const u8* desc, datalink_rcv rcvfunc)
{
    return add_client(&snap_list, desc, 5, "SNAP", u16(snap_dl ? snap_dl->header_length + 5 : 8),
                      snap_datalink_header, rcvfunc);
}

void unregister_snap_client(const u8* desc) { remove_client(&snap_list, desc, 5); }

datalink_proto* make_8023_client() { return new_client("802.3", 0, p8023_datalink_header); }
void destroy_8023_client(datalink_proto* dl) { kfree(dl); }
datalink_proto* make_EII_client() { return new_client("EtherII", 0, pEII_datalink_header); }
void destroy_EII_client(datalink_proto* dl) { kfree(dl); }

void p8022_proto_init(net_proto*) { dev_add_pack(&p8022_packet_type); }

void snap_proto_init(net_proto*)
{
    snap_dl = register_8022_client(0xaa, snap_rcv);
    if (!snap_dl)
        printk("SNAP - unable to register with 802.2\n");
}
