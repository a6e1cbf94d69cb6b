// Token Ring headers with source routing, and the cache of routes learnt
// from received frames (/proc/net/tr_rif).
//
// Locking: rif_lock with interrupts off around the cache, which the
// receive bottom half, header building and the expiry timer all touch.
#include <vemox/etherdevice.h>
#include <vemox/inet.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/spinlock.h>

namespace {
constexpr u8 AC = 0x10;
constexpr u8 LLC_FRAME = 0x40;
constexpr u16 TR_RII = 0x80;          // routing present, in the source's first byte
constexpr u16 TR_RCF_DIR_BIT = 0x0080;
constexpr u16 TR_RCF_LEN_MASK = 0x1f00;
constexpr u16 TR_RCF_BROADCAST_MASK = 0xc000;
constexpr u16 TR_RCF_LIMITED_BROADCAST = 0xc000;
constexpr u16 TR_RCF_FRAME2K = 0x0020;
constexpr int RIF_TABLE_SIZE = 32;
constexpr u8 functional_broadcast[TR_ALEN] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};

struct rif_cache {
    u8 addr[TR_ALEN];
    char iface[5];
    u16 rcf;  // network order
    u16 rseg[8];
    rif_cache* next;
    u32 last_used;
    u8 local_ring;
};
static_assert(sizeof(rif_cache) == 44 || sizeof(void*) != 4);

rif_cache* rif_table[RIF_TABLE_SIZE];
spinlock_t rif_lock = SPIN_LOCK_UNLOCKED;
timer_list rif_timer;

int rif_hash(const u8* a)
{
    int sum = 0;
    for (int i = 0; i < TR_ALEN; i++)
        sum += a[i];
    return sum & (RIF_TABLE_SIZE - 1);
}

rif_cache* rif_find(const u8* addr)
{
    for (rif_cache* e = rif_table[rif_hash(addr)]; e; e = e->next)
        if (memcmp(e->addr, addr, TR_ALEN) == 0)
            return e;
    return nullptr;
}

// Routing-field length in bytes (control word included).
int rif_len(u16 rcf_net) { return (ntohs(rcf_net) & TR_RCF_LEN_MASK) >> 8; }

// A routing field this cache can hold: a control word and up to 8 whole
// segments. Longer or odd lengths would move header bytes outside the
// buffer and print segments never stored.
bool rif_storable(u16 rcf_net)
{
    int len = rif_len(rcf_net);
    return len <= TR_MAXRIFLEN && (len & 1) == 0;
}

bool snap_typed(u16 type) { return type == ETH_P_IP || type == ETH_P_ARP; }
}  // namespace

int sysctl_tr_rif_timeout = 60 * 10 * HZ;

int tr_header(sk_buff* skb, netdevice* dev, u16 type, const void* daddr, const void* saddr, unsigned)
{
    int hl = snap_typed(type) ? TR_HLEN + 8 : TR_HLEN;
    auto* trh = reinterpret_cast<trh_hdr*>(skb_push(skb, unsigned(hl)));
    if (snap_typed(type)) {
        u8* snap = reinterpret_cast<u8*>(trh) + TR_HLEN;
        snap[0] = snap[1] = 0xaa;
        snap[2] = 0x03;
        snap[3] = snap[4] = snap[5] = 0;
        snap[6] = u8(type >> 8);
        snap[7] = u8(type);
    }
    trh->ac = AC;
    trh->fc = LLC_FRAME;
    memcpy(trh->saddr, saddr ? saddr : dev->hw_addr, TR_ALEN);
    if (!daddr)
        return -hl;
    memcpy(trh->daddr, daddr, TR_ALEN);
    tr_source_route(skb, trh, dev);
    return hl;
}

int tr_rebuild_header(sk_buff* skb)
{
    auto* trh = reinterpret_cast<trh_hdr*>(skb->data);
    const u8* snap = skb->data + TR_HLEN;
    u16 type = u16((snap[6] << 8) | snap[7]);
    if (type == ETH_P_IP) {
        if (arp_find(trh->daddr, skb))
            return 1;
        tr_source_route(skb, trh, skb->dev);
        return 0;
    }
    printk("tr_rebuild_header: Don't know how to resolve type %04X addresses ?\n", int(htons(type)));
    return 0;
}

void tr_source_route(sk_buff* skb, trh_hdr* trh, netdevice* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&rif_lock, flags);
    if (memcmp(trh->daddr, dev->broadcast, TR_ALEN) == 0 ||
        memcmp(trh->daddr, functional_broadcast, TR_ALEN) == 0) {
        trh->rcf = htons(TR_RCF_LIMITED_BROADCAST | (2 << 8) | TR_RCF_FRAME2K);
        trh->saddr[0] |= TR_RII;
    } else if (rif_cache* entry = rif_find(trh->daddr)) {
        if (!entry->local_ring && rif_len(entry->rcf) > 0) {
            trh->rcf = entry->rcf;
            memcpy(trh->rseg, entry->rseg, sizeof(trh->rseg));
            trh->rcf ^= htons(TR_RCF_DIR_BIT);
            trh->rcf &= htons(u16(~TR_RCF_BROADCAST_MASK));
            trh->saddr[0] |= TR_RII;
        }
        entry->last_used = u32(jiffies);
    } else {
        trh->rcf = htons(TR_RCF_LIMITED_BROADCAST | (2 << 8) | TR_RCF_FRAME2K);
        trh->saddr[0] |= TR_RII;
    }
    int slack = (trh->saddr[0] & TR_RII) ? TR_MAXRIFLEN - rif_len(trh->rcf) : TR_MAXRIFLEN;
    spin_unlock_irqrestore(&rif_lock, flags);
    skb_pull(skb, unsigned(slack));
    memmove(skb->data, trh, size_t(TR_HLEN - slack));
}

void tr_add_rif_info(trh_hdr* trh, netdevice* dev)
{
    unsigned long flags;
    spin_lock_irqsave(&rif_lock, flags);
    bool routed = false;
    if (trh->saddr[0] & TR_RII) {
        trh->saddr[0] &= u8(~TR_RII);
        routed = rif_len(trh->rcf) > 2 && rif_storable(trh->rcf);
    }
    rif_cache* entry = rif_find(trh->saddr);
    if (!entry) {
        entry = static_cast<rif_cache*>(kmalloc(sizeof(rif_cache), GFP_ATOMIC));
        if (!entry) {
            printk(KERN_DEBUG "tr: Couldn't malloc rif cache entry !\n");
            spin_unlock_irqrestore(&rif_lock, flags);
            return;
        }
        memset(entry, 0, sizeof(*entry));
        memcpy(entry->addr, trh->saddr, TR_ALEN);
        memcpy(entry->iface, dev->name, 5);
        int h = rif_hash(trh->saddr);
        entry->next = rif_table[h];
        rif_table[h] = entry;
        entry->last_used = u32(jiffies);
        if (routed) {
            entry->rcf = trh->rcf & htons(u16(~TR_RCF_BROADCAST_MASK));
            memcpy(entry->rseg, trh->rseg, sizeof(entry->rseg));
            entry->local_ring = 0;
            trh->saddr[0] |= TR_RII;
        } else {
            entry->local_ring = 1;
        }
    } else {
        u16 rcf = trh->rcf & htons(u16(~TR_RCF_BROADCAST_MASK));
        if (!entry->local_ring && !(trh->rcf & htons(TR_RCF_BROADCAST_MASK)) && rcf != entry->rcf &&
            rif_storable(trh->rcf)) {
            entry->rcf = rcf;
            memcpy(entry->rseg, trh->rseg, sizeof(entry->rseg));
        }
        entry->last_used = u32(jiffies);
    }
    spin_unlock_irqrestore(&rif_lock, flags);
}

u16 tr_type_trans(sk_buff* skb, netdevice* dev)
{
    auto* trh = reinterpret_cast<trh_hdr*>(skb->data);
    skb->link_hdr = skb->data;
    unsigned riflen = (trh->saddr[0] & TR_RII) ? unsigned(rif_len(trh->rcf)) : 0;
    skb_pull(skb, 14 + riflen);
    if (trh->daddr[0] & 0x80) {
        skb->pkt_type = memcmp(trh->daddr, dev->broadcast, TR_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    } else if ((dev->flags & IFF_PROMISC) && memcmp(trh->daddr, dev->hw_addr, TR_ALEN) != 0) {
        skb->pkt_type = PACKET_OTHERHOST;
    }
    if (skb->pkt_type != PACKET_BROADCAST && skb->pkt_type != PACKET_MULTICAST)
        tr_add_rif_info(trh, dev);
    const u8* snap = skb->data;
    if (skb->len >= 8 && snap[0] == 0xaa) {
        u16 type = u16((snap[6] << 8) | snap[7]);
        if (snap_typed(type)) {
            skb_pull(skb, 8);
            return htons(type);
        }
    }
    return htons(ETH_P_802_2);
}

void rif_check_expire(unsigned long)
{
    unsigned long flags;
    spin_lock_irqsave(&rif_lock, flags);
    for (auto& bucket : rif_table) {
        for (rif_cache** pp = &bucket; *pp;) {
            rif_cache* e = *pp;
            if (long(jiffies - e->last_used) > sysctl_tr_rif_timeout) {
                *pp = e->next;
                kfree(e);
            } else {
                pp = &e->next;
            }
        }
    }
    spin_unlock_irqrestore(&rif_lock, flags);
    mod_timer(&rif_timer, jiffies + unsigned(sysctl_tr_rif_timeout));
}

int rif_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    int len = sprintf(buffer, "if     TR address       TTL   rcf   routing segments\n");
    long pos = len, begin = 0;
    unsigned long flags;
    spin_lock_irqsave(&rif_lock, flags);
    for (auto* bucket : rif_table) {
        for (rif_cache* e = bucket; e && len < length + 200; e = e->next) {
            char name[6] = {};
            memcpy(name, e->iface, 5);
            len += sprintf(buffer + len, "%s %02X:%02X:%02X:%02X:%02X:%02X %7li ", name, e->addr[0],
                           e->addr[1], e->addr[2], e->addr[3], e->addr[4], e->addr[5],
                           long(sysctl_tr_rif_timeout) - long(jiffies - e->last_used));
            if (e->local_ring) {
                len += sprintf(buffer + len, "local\n");
            } else {
                len += sprintf(buffer + len, "%04X", int(ntohs(e->rcf)));
                int segs = (rif_len(e->rcf) - 2) / 2;
                if (segs > 8)
                    segs = 8;
                if (segs > 1) {
                    len += sprintf(buffer + len, "  %03X", ntohs(e->rseg[0]) >> 4);
                    for (int j = 1; j < segs; j++)
                        len += sprintf(buffer + len, "-%01X-%03X", ntohs(e->rseg[j - 1]) & 0xf,
                                       ntohs(e->rseg[j]) >> 4);
                }
                len += sprintf(buffer + len, "\n");
            }
            pos = begin + len;
            if (pos < offset) {
                len = 0;
                begin = pos;
            }
            if (pos > offset + length)
                break;
        }
    }
    spin_unlock_irqrestore(&rif_lock, flags);
    *start = buffer + (offset - begin);
    len -= int(offset - begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

void rif_init(net_proto*)
{
    init_timer(&rif_timer);
    rif_timer.expires = unsigned(sysctl_tr_rif_timeout);
    rif_timer.data = 0;
    rif_timer.function = rif_check_expire;
    add_timer(&rif_timer);
    if (proc_entry* e = create_proc_entry("tr_rif", 0, proc_net))
        e->get_info = rif_get_info;
}
