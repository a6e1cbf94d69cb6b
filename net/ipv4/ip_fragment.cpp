// IPv4 reassembly: fragments are queued per datagram until none is missing,
// then glued into one new buffer.
//
// Locking: reassembly runs in the network bottom half and from the queues'
// timers, which run as a bottom half too, so the two never overlap; a
// queue's timer is stopped while a fragment is added to it. The memory
// count is changed atomically because the buffer layer reads it.
#include <vemox/dst.h>
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>

atomic_t ip_frag_mem;

extern "C" {
int sysctl_ipfrag_high_thresh = 256 * 1024;
int sysctl_ipfrag_low_thresh = 192 * 1024;
int sysctl_ipfrag_time = IPFRAG_TIME_DEFAULT;
}

namespace {

// The saved header: the longest IP header and the first 8 payload bytes,
// what an ICMP error about the datagram quotes.
constexpr int SAVED_HDR = 72;
constexpr int IPQ_HASHSZ = 64;

struct ipfrag {
    int offset;            // payload bytes, from the datagram's payload start
    int end;
    int len;               // end - offset
    sk_buff* skb;
    unsigned char* ptr;    // first payload byte still in use
    ipfrag* next;
    ipfrag* prev;
};

struct ipq {
    iphdr* iph;            // the saved header area
    ipq* next;
    ipq** pprev;
    ipfrag* fragments;     // sorted by offset
    int len;               // end of the last fragment, 0 while unknown
    u16 ihlen;
    timer_list timer;
    netdevice* dev;
};

ipq* ipq_hash[IPQ_HASHSZ];

static inline unsigned ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
    return ((id >> 1) ^ saddr ^ daddr ^ prot) & (IPQ_HASHSZ - 1);
}

void frag_kfree_skb(sk_buff* skb)
{
    atomic_sub(skb->true_size, &ip_frag_mem);
    kfree_skb(skb);
}

void frag_kfree_s(void* p, int size)
{
    atomic_sub(size, &ip_frag_mem);
    kfree(p);
}

void* frag_kmalloc(int size)
{
    void* p = kmalloc(size, GFP_ATOMIC);
    if (p)
        atomic_add(size, &ip_frag_mem);
    return p;
}

ipfrag* ip_frag_create(int offset, int end, sk_buff* skb, unsigned char* ptr)
{
    auto* fp = static_cast<ipfrag*>(frag_kmalloc(sizeof(ipfrag)));
    if (!fp) {
        if (net_ratelimit())
            printk("<6>IP: frag_create: no memory left !\n");
        return nullptr;
    }
    fp->offset = offset;
    fp->end = end;
    fp->len = end - offset;
    fp->skb = skb;
    fp->ptr = ptr;
    fp->next = fp->prev = nullptr;
    atomic_add(skb->true_size, &ip_frag_mem);
    return fp;
}

void ip_free(ipq* qp)
{
    del_timer(&qp->timer);
    if (qp->next)
        qp->next->pprev = qp->pprev;
    *qp->pprev = qp->next;

    for (ipfrag* fp = qp->fragments; fp;) {
        ipfrag* next = fp->next;
        frag_kfree_skb(fp->skb);
        frag_kfree_s(fp, sizeof(ipfrag));
        fp = next;
    }
    frag_kfree_s(qp->iph, SAVED_HDR);
    frag_kfree_s(qp, sizeof(ipq));
}

void ip_expire(unsigned long arg)
{
    auto* qp = reinterpret_cast<ipq*>(arg);
    if (qp->fragments) {
        ip_statistics.IpReasmTimeout++;
        ip_statistics.IpReasmFails++;
        // ICMP itself stays silent unless this is the datagram's first
        // fragment.
        icmp_send(qp->fragments->skb, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
    }
    ip_free(qp);
}

void ip_restart_timer(ipq* qp)
{
    mod_timer(&qp->timer, jiffies + sysctl_ipfrag_time);
}

ipq* ip_create(sk_buff* skb, iphdr* iph)
{
    auto* qp = static_cast<ipq*>(frag_kmalloc(sizeof(ipq)));
    if (!qp)
        goto out_nomem;
    qp->iph = static_cast<iphdr*>(frag_kmalloc(SAVED_HDR));
    if (!qp->iph) {
        frag_kfree_s(qp, sizeof(ipq));
        goto out_nomem;
    }
    {
        // A first-arriving fragment may carry fewer than 8 payload bytes.
        unsigned ihlen = iph->ihl * 4u;
        unsigned have = skb->tail - skb->network_hdr;
        unsigned copy = ihlen + 8 < have ? ihlen + 8 : have;
        memset(qp->iph, 0, SAVED_HDR);
        memcpy(qp->iph, iph, copy);
        qp->ihlen = (u16)ihlen;
    }
    qp->len = 0;
    qp->fragments = nullptr;
    qp->dev = skb->dev;
    init_timer(&qp->timer);
    qp->timer.data = reinterpret_cast<unsigned long>(qp);
    qp->timer.function = ip_expire;
    qp->timer.expires = jiffies + sysctl_ipfrag_time;
    add_timer(&qp->timer);

    {
        unsigned h = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
        qp->next = ipq_hash[h];
        if (qp->next)
            qp->next->pprev = &qp->next;
        ipq_hash[h] = qp;
        qp->pprev = &ipq_hash[h];
    }
    return qp;

out_nomem:
    if (net_ratelimit())
        printk("<6>IP: create: no memory left !\n");
    return nullptr;
}

ipq* ip_find(const iphdr* iph)
{
    unsigned h = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    for (ipq* qp = ipq_hash[h]; qp; qp = qp->next)
        if (qp->iph->id == iph->id && qp->iph->saddr == iph->saddr && qp->iph->daddr == iph->daddr &&
            qp->iph->protocol == iph->protocol) {
            del_timer(&qp->timer);
            return qp;
        }
    return nullptr;
}

// Complete when the end is known and the fragments leave no gap.
bool ip_done(const ipq* qp)
{
    if (!qp->len)
        return false;
    int reached = 0;
    for (const ipfrag* fp = qp->fragments; fp; fp = fp->next) {
        if (fp->offset > reached)
            return false;
        if (fp->end > reached)
            reached = fp->end;
    }
    return true;
}

sk_buff* ip_glue(ipq* qp)
{
    const u8* src = reinterpret_cast<const u8*>(&qp->iph->saddr);
    int len = qp->ihlen + qp->len;
    if (len > 65535) {
        if (net_ratelimit())
            printk("<6>Oversized IP packet from %d.%d.%d.%d.\n", src[0], src[1], src[2], src[3]);
        ip_statistics.IpReasmFails++;
        return nullptr;
    }

    sk_buff* skb = alloc_skb(len + 16, GFP_ATOMIC);
    if (!skb) {
        if (net_ratelimit())
            printk("<6>IP: queue_glue: no memory for gluing queue %p\n", static_cast<void*>(qp));
        ip_statistics.IpReasmFails++;
        return nullptr;
    }
    skb_reserve(skb, 16);
    skb->link_hdr = skb->network_hdr = skb->data;
    unsigned char* ptr = skb_put(skb, len);

    memcpy(ptr, qp->iph, qp->ihlen);
    ptr += qp->ihlen;

    int count = 0;
    for (ipfrag* fp = qp->fragments; fp; fp = fp->next) {
        if (fp->len <= 0 || count + fp->len > qp->len) {
            if (net_ratelimit())
                printk("<6>Invalid fragment list: Fragment over size.\n");
            kfree_skb(skb);
            ip_statistics.IpReasmFails++;
            return nullptr;
        }
        memcpy(ptr + fp->offset, fp->ptr, fp->len);
        if (!count) {
            skb->dst = fp->skb->dst;
            dst_hold(skb->dst);
            skb->dev = fp->skb->dev;
        }
        count += fp->len;
    }

    sk_buff* first = qp->fragments->skb;
    skb->pkt_type = first->pkt_type;
    skb->protocol = first->protocol;
    skb->security = first->security;

    iphdr* iph = ip_hdr(skb);
    iph->frag_off = 0;
    iph->tot_len = htons((u16)(qp->ihlen + count));
    skb_trim(skb, qp->ihlen + count);
    ip_statistics.IpReasmOKs++;
    return skb;
}

}  // namespace

void ip_evictor()
{
    for (;;) {
        bool progress = false;
        for (int i = 0; i < IPQ_HASHSZ; i++) {
            if (atomic_read(&ip_frag_mem) <= sysctl_ipfrag_low_thresh)
                return;
            ipq* qp = ipq_hash[i];
            if (!qp)
                continue;
            while (qp->next)
                qp = qp->next;
            ip_free(qp);
            progress = true;
        }
        if (!progress)
            break;
    }
    // Nothing left to free yet still above the threshold: the count or the
    // threshold is wrong. Reassembly goes on regardless.
    printk("<3>ip_evictor: memcount\n");
}

sk_buff* ip_defrag(sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);

    ip_statistics.IpReasmReqds++;
    if (atomic_read(&ip_frag_mem) > sysctl_ipfrag_high_thresh)
        ip_evictor();

    ipq* qp = ip_find(iph);

    unsigned frag = ntohs(iph->frag_off);
    int offset = (frag & IP_OFFSET) * 8;
    unsigned flags = frag & ~IP_OFFSET;
    int ihl = iph->ihl * 4;

    if (qp) {
        if (offset == 0) {
            if (!(flags & IP_MF)) {
                // The whole datagram came after all.
                ip_free(qp);
                return skb;
            }
            unsigned have = skb->tail - skb->network_hdr;
            unsigned copy = ihl + 8u < have ? ihl + 8u : have;
            qp->ihlen = (u16)ihl;
            memcpy(qp->iph, iph, copy);
        }
    } else {
        if (offset == 0 && !(flags & IP_MF))
            return skb;
        qp = ip_create(skb, iph);
        if (!qp) {
            kfree_skb(skb);
            ip_statistics.IpReasmFails++;
            return nullptr;
        }
    }

    int tot_len = ntohs(iph->tot_len);
    if (offset + tot_len > 65535) {
        const u8* s = reinterpret_cast<const u8*>(&iph->saddr);
        if (net_ratelimit())
            printk("<6>Oversized packet received from %d.%d.%d.%d\n", s[0], s[1], s[2], s[3]);
        kfree_skb(skb);
        ip_statistics.IpReasmFails++;
        ip_restart_timer(qp);
        return nullptr;
    }

    int end = offset + tot_len - ihl;
    if (!(flags & IP_MF))
        qp->len = end;

    ipfrag* prev = nullptr;
    ipfrag* next = qp->fragments;
    for (; next; next = next->next) {
        if (next->offset >= offset)
            break;
        prev = next;
    }

    unsigned char* ptr = skb->network_hdr + ihl;
    // The earlier fragment keeps its tail; the new one starts after it.
    if (prev && offset < prev->end) {
        int i = prev->end - offset;
        offset += i;
        ptr += i;
    }

    // Later fragments lose what the new one covers.
    for (ipfrag* tmp = next; tmp && tmp->offset < end;) {
        int i = end - tmp->offset;
        tmp->len -= i;
        tmp->offset += i;
        tmp->ptr += i;
        ipfrag* after = tmp->next;
        if (tmp->len <= 0) {
            if (tmp->prev)
                tmp->prev->next = tmp->next;
            else
                qp->fragments = tmp->next;
            if (tmp->next)
                tmp->next->prev = tmp->prev;
            if (next == tmp)
                next = after;
            frag_kfree_skb(tmp->skb);
            frag_kfree_s(tmp, sizeof(ipfrag));
        }
        tmp = after;
    }

    ipfrag* tfp = ip_frag_create(offset, end, skb, ptr);
    if (!tfp) {
        kfree_skb(skb);
        ip_statistics.IpReasmFails++;
        ip_restart_timer(qp);
        return nullptr;
    }
    tfp->prev = prev;
    tfp->next = next;
    if (prev)
        prev->next = tfp;
    else
        qp->fragments = tfp;
    if (next)
        next->prev = tfp;

    if (ip_done(qp)) {
        sk_buff* whole = ip_glue(qp);
        ip_free(qp);
        return whole;
    }
    ip_restart_timer(qp);
    return nullptr;
}
