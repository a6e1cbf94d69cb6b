// The virtual server's connections: its own table of connection entries
// (masquerading's entry record with flag 0x10000, filed under the client),
// the choice of a destination for a new client flow, persistence templates
// that keep a client network on one destination, and the per-destination
// counts of active and inactive connections.
//
// Locking: the table shares __ip_masq_lock with masquerading's tables;
// __ip_vs_lock is held for reading while a scheduler chooses and while the
// new entry is made, so that the destination cannot vanish meanwhile.
#include <vemox/ip_vs.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

constexpr u16 FTP_PORT = 21;

// Host order, so that the client's low address bits and port spread the
// entries.
unsigned vs_hashkey(unsigned proto, u32 addr, u16 port)
{
    u32 a = ntohl(addr);
    return (proto ^ a ^ (a >> IP_VS_TAB_BITS) ^ ntohs(port)) & IP_VS_TAB_MASK;
}

// The transport ports of a datagram: source, then destination.
const u16* ports_of(iphdr* iph) { return reinterpret_cast<const u16*>(reinterpret_cast<u8*>(iph) + iph->ihl * 4); }

void print_new_failed(const char* what) { printk("<3>IPVS: %s failed\n", what); }

} // namespace

// Caller holds __ip_masq_lock for writing.
int ip_vs_hash(ip_masq* ms)
{
    if (ms->flags & IP_MASQ_F_HASHED) {
        printk("<3>IPVS: ip_vs_hash(): request for already hashed, called from %p\n", __builtin_return_address(0));
        return 0;
    }
    list_add(&ms->m_list, &ip_vs_table[vs_hashkey(ms->protocol, ms->daddr, ms->dport)]);
    // The table's references: the entry stays while it is findable.
    atomic_add(3, &ms->refcnt);
    ms->flags |= IP_MASQ_F_HASHED;
    return 1;
}

// Caller holds __ip_masq_lock for writing.
int ip_vs_unhash(ip_masq* ms)
{
    if (!(ms->flags & IP_MASQ_F_HASHED)) {
        printk("<3>IPVS: ip_vs_unhash(): request for unhash flagged, called from %p\n", __builtin_return_address(0));
        return 0;
    }
    list_del_init(&ms->m_list);
    atomic_sub(3, &ms->refcnt);
    ms->flags &= ~IP_MASQ_F_HASHED;
    return 1;
}

// Caller holds __ip_masq_lock.
ip_masq* __ip_vs_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    list_head* h = &ip_vs_table[vs_hashkey(protocol, s_addr, s_port)];
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_masq* ms = list_entry(l, ip_masq, m_list);
        if (ms->daddr == s_addr && ms->dport == s_port && ms->mport == d_port && ms->maddr == d_addr &&
            ms->protocol == protocol) {
            atomic_inc(&ms->refcnt);
            return ms;
        }
    }
    return nullptr;
}

// Caller holds __ip_masq_lock.
ip_masq* __ip_vs_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    list_head* h = &ip_vs_table[vs_hashkey(protocol, d_addr, d_port)];
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_masq* ms = list_entry(l, ip_masq, m_list);
        if (ms->daddr == d_addr && ms->dport == d_port && ms->sport == s_port && ms->saddr == s_addr &&
            ms->protocol == protocol) {
            atomic_inc(&ms->refcnt);
            return ms;
        }
    }
    return nullptr;
}

void ip_vs_bind_masq(ip_masq* ms, ip_vs_dest* dest)
{
    ms->flags |= dest->masq_flags;
    ms->dest = dest;
    atomic_inc(&dest->refcnt);
}

void ip_vs_unbind_masq(ip_masq* ms)
{
    ip_vs_dest* dest = ms->dest;
    if (!dest)
        return;
    // Templates (client port 0) are not connections: they were never counted.
    if (ms->dport != 0) {
        if (ms->flags & IP_MASQ_F_VS_INACTIVE)
            atomic_dec(&dest->inactconns);
        else
            atomic_dec(&dest->activeconns);
    }
    ms->dest = nullptr;
    if (atomic_dec_and_test(&dest->refcnt))
        kfree(dest);
}

void ip_vs_set_state(ip_masq* ms, int new_state)
{
    ip_vs_dest* dest = ms->dest;
    if (!dest || !(ms->flags & IP_MASQ_F_VS) || ms->state == new_state)
        return;
    if (ms->flags & IP_MASQ_F_VS_INACTIVE) {
        if (new_state == IP_MASQ_S_ESTABLISHED) {
            atomic_inc(&dest->activeconns);
            atomic_dec(&dest->inactconns);
            ms->flags &= ~IP_MASQ_F_VS_INACTIVE;
        }
    } else if (new_state != IP_MASQ_S_ESTABLISHED) {
        atomic_dec(&dest->activeconns);
        atomic_inc(&dest->inactconns);
        ms->flags |= IP_MASQ_F_VS_INACTIVE;
    }
}

int ip_vs_check_template(ip_masq* ct)
{
    ip_vs_dest* dest = ct->dest;
    if (dest && (dest->flags & IP_VS_DEST_F_AVAILABLE))
        return 1;
    // Its destination is gone: no client may find it again; it expires on
    // its own once the connections it controls have gone.
    write_lock(&__ip_masq_lock);
    ip_vs_unhash(ct);
    ct->sport = 0xFFFF;
    ct->mport = 0xFFFF;
    ct->dport = 0;
    ip_vs_hash(ct);
    write_unlock(&__ip_masq_lock);
    ip_masq_put(ct);
    return 0;
}

namespace {

// A valid template of this client network, with a reference and its timer
// stopped, or null.
ip_masq* find_template(int protocol, u32 snet, u32 vaddr, u16 vport)
{
    read_lock(&__ip_masq_lock);
    ip_masq* ct = __ip_vs_in_get(protocol, snet, 0, vaddr, vport);
    read_unlock(&__ip_masq_lock);
    if (!ct || !ip_vs_check_template(ct))
        return nullptr;
    __ip_masq_set_expire(ct, 0);
    return ct;
}

// Caller holds __ip_vs_lock for reading.
ip_vs_dest* choose_locked(ip_vs_service* svc, iphdr* iph)
{
    ip_vs_scheduler* sched = svc->scheduler;
    return sched && sched->schedule ? sched->schedule(svc, iph) : nullptr;
}

} // namespace

ip_masq* ip_vs_sched_persist(ip_vs_service* svc, iphdr* iph)
{
    const u16* ports = ports_of(iph);
    u16 sport = ports[0], dport = ports[1];
    u32 snet = iph->saddr & svc->netmask;
    bool ftp = svc->port == htons(FTP_PORT);
    // Port-21 and port-0 services keep one template per client network for
    // every port of the virtual address.
    u16 tport = (ftp || dport != svc->port) ? 0 : svc->port;

    read_lock(&__ip_vs_lock);
    ip_masq* ct = find_template(iph->protocol, snet, iph->daddr, tport);
    ip_vs_dest* dest = ct ? ct->dest : nullptr;
    if (!ct) {
        if (dport != svc->port && svc->port != 0) {
            read_unlock(&__ip_vs_lock);
            return nullptr;
        }
        dest = choose_locked(svc, iph);
        if (!dest) {
            read_unlock(&__ip_vs_lock);
            return nullptr;
        }
        ct = ip_masq_new_vs(iph->protocol, iph->daddr, tport, dest->addr, tport ? dest->port : 0, snet, 0, 0);
        if (!ct) {
            read_unlock(&__ip_vs_lock);
            print_new_failed("ip_masq_new_vs template");
            return nullptr;
        }
        ip_vs_bind_masq(ct, dest);
        ct->timeout = svc->timeout;
    }
    // A destination on port 0 serves on the port the client asked for.
    u16 rport = (dport == svc->port && dest->port) ? dest->port : dport;
    ip_masq* ms = ip_masq_new_vs(iph->protocol, iph->daddr, dport, dest->addr, rport, iph->saddr, sport, 0);
    if (ms) {
        ip_vs_bind_masq(ms, dest);
        atomic_inc(&dest->inactconns);
        ip_masq_control_add(ms, ct);
    } else {
        print_new_failed("ip_masq_new_vs");
    }
    read_unlock(&__ip_vs_lock);
    ip_masq_put(ct);
    return ms;
}

ip_masq* ip_vs_schedule(ip_vs_service* svc, iphdr* iph)
{
    if (svc->flags & IP_VS_SVC_F_PERSISTENT)
        return ip_vs_sched_persist(svc, iph);
    const u16* ports = ports_of(iph);
    u16 sport = ports[0], dport = ports[1];
    if (!svc->fwmark && svc->port != dport) {
        if (svc->port == 0)
            printk("<3>IPVS: Schedule: port zero only supported in persistent services, check your ipvs "
                   "configuration\n");
        return nullptr;
    }
    read_lock(&__ip_vs_lock);
    ip_vs_dest* dest = choose_locked(svc, iph);
    ip_masq* ms = nullptr;
    if (dest) {
        ms = ip_masq_new_vs(iph->protocol, iph->daddr, dport, dest->addr, dest->port ? dest->port : dport,
                            iph->saddr, sport, 0);
        if (ms) {
            ip_vs_bind_masq(ms, dest);
            atomic_inc(&dest->inactconns);
        } else {
            print_new_failed("Schedule: ip_masq_new_vs");
        }
    }
    read_unlock(&__ip_vs_lock);
    return ms;
}

int ip_vs_leave(ip_vs_service* svc, sk_buff* skb)
{
    iphdr* iph = ip_hdr(skb);
    // FTP data to other ports of the address is this host's own business.
    if (svc->port == htons(FTP_PORT) && ports_of(iph)[1] != htons(FTP_PORT))
        return 0;
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return -ENOENT;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ip_vs_bind_masq);
EXPORT_SYMBOL(ip_vs_unbind_masq);
}  // namespace
