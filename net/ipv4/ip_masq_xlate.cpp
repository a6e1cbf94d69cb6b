// Packet translation for masquerading: outbound datagrams leave under the
// masquerade address and port, inbound ones get the inside host's address
// and port back (or go to the virtual server), ICMP queries and errors
// about masqueraded flows are translated, and ICMP error generation can
// put back the header a sender wrote.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/icmp.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/route.h>
#include <vemox/dst.h>
#include <vemox/skbuff.h>
#include <vemox/mm.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <uapi/errno.h>

#define QUAD(a) ((const u8*)&(a))[0], ((const u8*)&(a))[1], ((const u8*)&(a))[2], ((const u8*)&(a))[3]

namespace {

constexpr u8 TH_SYN = 0x02, TH_RST = 0x04;

// A datagram's transport view: header, payload size and header length.
struct xview {
    iphdr* iph;
    u8* h;
    int size;   // IP payload bytes
    int doff;   // transport header bytes, -1 when malformed
    u16* ports() const { return (u16*)h; }
};

int proto_doff(unsigned proto, const u8* h, int size)
{
    switch (proto) {
    case IPPROTO_ICMP:
    case IPPROTO_UDP:
        return size >= 8 ? 8 : -1;
    case IPPROTO_TCP: {
        if (size < 20)
            return -1;
        int doff = (h[12] >> 4) * 4;
        return doff <= size ? doff : -1;
    }
    default:
        return 0;
    }
}

xview view_of(sk_buff* skb)
{
    xview v;
    v.iph = (iphdr*)skb->network_hdr;
    v.h = (u8*)v.iph + v.iph->ihl * 4;
    v.size = ntohs(v.iph->tot_len) - v.iph->ihl * 4;
    v.doff = v.size < 0 ? -1 : proto_doff(v.iph->protocol, v.h, v.size);
    return v;
}

u16* csum_field(const xview& v) { return (u16*)(v.h + (v.iph->protocol == IPPROTO_TCP ? 16 : 6)); }

// Verifies the TCP or UDP checksum by the buffer's checksum state; sets
// *payload_sum when it had to sum the payload.  UDP without a checksum passes.
bool csum_verify(sk_buff* skb, const xview& v, u32* payload_sum, bool* have_sum)
{
    *have_sum = false;
    if (v.iph->protocol == IPPROTO_UDP && !*csum_field(v))
        return true;
    switch (skb->csum_state) {
    case 0:
        *payload_sum = csum_partial(v.h + v.doff, v.size - v.doff, 0);
        *have_sum = true;
        skb->csum = csum_partial(v.h, v.doff, *payload_sum);
        break;
    case 1:
        break;
    default:
        return true;
    }
    return csum_tcpudp_magic(v.iph->saddr, v.iph->daddr, u16(v.size), v.iph->protocol, skb->csum) == 0;
}

// Recomputes the transport and IP checksums after a rewrite.
void csum_rewrite(sk_buff* skb, const xview& v, const u32* payload_sum)
{
    skb->csum = payload_sum ? *payload_sum : csum_partial(v.h + v.doff, v.size - v.doff, 0);
    u16* field = csum_field(v);
    *field = 0;
    u16 c = csum_tcpudp_magic(v.iph->saddr, v.iph->daddr, u16(v.size), v.iph->protocol,
                              csum_partial(v.h, v.doff, skb->csum));
    if (v.iph->protocol == IPPROTO_UDP && !c)
        c = 0xFFFF;
    *field = c;
    // The buffer now holds only the payload's sum; nothing after us may
    // take it for the whole segment's.
    skb->csum_state = 0;
    ip_send_check(v.iph);
}

u16 icmp_sum(const void* p, int len) { return csum_fold(csum_partial(p, len, 0)); }

void icmp_resum(icmphdr* icmph, int size)
{
    icmph->checksum = 0;
    icmph->checksum = icmp_sum(icmph, size);
}

// Rehashes an entry after changing what its keys are made of.
template <typename F>
void masq_rehash(ip_masq* ms, F change)
{
    write_lock(&__ip_masq_lock);
    ip_masq_unhash(ms);
    change(ms);
    ip_masq_hash(ms);
    write_unlock(&__ip_masq_lock);
}

void masq_dynaddr(ip_masq* ms, u32 maddr, const char* fmt)
{
    if (!sysctl_ip_dynaddr || !(ms->flags & IP_MASQ_F_NO_REPLY) || ms->maddr == maddr)
        return;
    if (sysctl_ip_dynaddr > 1)
        printk(fmt, QUAD(ms->maddr), QUAD(maddr));
    masq_rehash(ms, [&](ip_masq* m) { m->maddr = maddr; });
}

// Drops a lookup's reference taken under the lock (timer untouched).
void masq_unref(ip_masq* ms) { atomic_dec(&ms->refcnt); }

// The request type an ICMP reply answers, or 255.
int icmp_request_of(int type)
{
    switch (type) {
    case ICMP_ECHOREPLY: return ICMP_ECHO;
    case ICMP_TIMESTAMPREPLY: return ICMP_TIMESTAMP;
    case ICMP_INFO_REPLY: return ICMP_INFO_REQUEST;
    case ICMP_ADDRESSREPLY: return ICMP_ADDRESS;
    default: return 255;
    }
}

bool icmp_is_query(int t)
{
    return t == ICMP_ECHO || t == ICMP_TIMESTAMP || t == ICMP_INFO_REQUEST || t == ICMP_ADDRESS;
}
bool icmp_is_error(int t) { return t == ICMP_DEST_UNREACH || t == ICMP_SOURCE_QUENCH || t == ICMP_TIME_EXCEEDED; }

// The header quoted inside an ICMP error, when the error holds all of it
// and the first 8 bytes behind it.
iphdr* quoted_header(icmphdr* icmph, int size)
{
    if (size < int(sizeof(icmphdr) + sizeof(iphdr)))
        return nullptr;
    iphdr* ciph = (iphdr*)(icmph + 1);
    if (ciph->ihl < 5 || int(sizeof(icmphdr)) + ciph->ihl * 4 + 8 > size)
        return nullptr;
    return ciph;
}

// An ICMP error's quoted header and the first words behind it.
bool quoted_view(icmphdr* icmph, int size, iphdr** ciph, u16** cports)
{
    if (!icmp_is_error(icmph->type) || !(*ciph = quoted_header(icmph, size)))
        return false;
    *cports = (u16*)((u8*)*ciph + (*ciph)->ihl * 4);
    return true;
}

// The entry of a masqueraded flow, or else of a virtual server's
// connection, for the keys of the outgoing direction, looked up under the
// table lock; masq_unref() drops the reference.
ip_masq* out_get_locked(int proto, u32 saddr, u16 sport, u32 daddr, u16 dport)
{
    read_lock(&__ip_masq_lock);
    ip_masq* ms = __ip_masq_out_get(proto, saddr, sport, daddr, dport);
    if (!ms)
        ms = __ip_vs_out_get(proto, saddr, sport, daddr, dport);
    read_unlock(&__ip_masq_lock);
    return ms;
}

// Translates an ICMP query or reply of a masqueraded exchange: outgoing,
// to the masquerade address and identifier; incoming, back to the inside
// host's. The entry's reference is put.
int translate_query(const xview& v, icmphdr* icmph, ip_masq* ms, int dir)
{
    if (dir == MASQ_DIR_OUTPUT) {
        v.iph->saddr = ms->maddr;
        icmph->un.echo.id = ms->mport;
    } else {
        v.iph->daddr = ms->saddr;
        icmph->un.echo.id = ms->sport;
    }
    ip_send_check(v.iph);
    icmp_resum(icmph, v.size);
    masq_set_state(ms, dir, v.iph, icmph);
    ip_masq_put(ms);
    return 1;
}

// Translates an ICMP error about a masqueraded flow, the error's header
// and the header it quotes alike: outgoing, to the masquerade address and
// port; incoming, back to the inside host's. The lookup's reference is
// dropped.
int translate_quoted(const xview& v, icmphdr* icmph, iphdr* ciph, u16* cports, ip_masq* ms, int dir)
{
    bool out = dir == MASQ_DIR_OUTPUT;
    u32 addr = out ? ms->maddr : ms->saddr;
    u16 port = out ? ms->mport : ms->sport;
    if (out)
        v.iph->saddr = ciph->daddr = addr;
    else
        v.iph->daddr = ciph->saddr = addr;
    ip_send_check(v.iph);
    ip_send_check(ciph);
    if (ciph->protocol == IPPROTO_ICMP)
        ((icmphdr*)cports)->un.echo.id = port;
    else
        cports[out ? 1 : 0] = port;
    masq_unref(ms);
    icmp_resum(icmph, v.size);
    return 1;
}

} // namespace

sk_buff* masq_skb_cow(sk_buff** skb_p, iphdr** iph_p, unsigned char** t_p)
{
    sk_buff* skb = *skb_p;
    if (!skb_cloned(skb))
        return skb;
    sk_buff* n = skb_copy(skb, GFP_ATOMIC);
    if (!n)
        return nullptr;
    kfree_skb(skb);
    *skb_p = n;
    *iph_p = (iphdr*)n->network_hdr;
    *t_p = n->network_hdr + (*iph_p)->ihl * 4;
    return n;
}

int ip_masq_select_addr(sk_buff* skb, u32* maddr)
{
    const iphdr* iph = (const iphdr*)skb->network_hdr;
    int oif = skb->dst && skb->dst->dev ? skb->dst->dev->ifindex : 0;
    rt_cache_entry* rt;
    if (ip_route_output(&rt, iph->daddr, 0, (iph->tos & 0x1E) | 0x80000000u, oif))
        return -1;
    *maddr = rt->rt_src;
    dst_release(&rt->u);
    return 0;
}

int ip_fw_masq_icmp(sk_buff** skb_p, u32 maddr)
{
    xview v = view_of(*skb_p);
    icmphdr* icmph = (icmphdr*)v.h;
    if (icmp_is_query(icmph->type)) {
        u16 code_port = u16(icmph->type * 256 + icmph->code);
        ip_masq* ms = ip_masq_out_get(IPPROTO_ICMP, v.iph->saddr, icmph->un.echo.id, v.iph->daddr, code_port);
        if (!ms)
            ms = ip_masq_new(IPPROTO_ICMP, maddr, 0, v.iph->saddr, icmph->un.echo.id, v.iph->daddr, code_port, 0);
        if (!ms)
            return -1;
        masq_dynaddr(ms, maddr, "<6>IP_MASQ:ip_fw_masq_icmp(): change masq.addr %d.%d.%d.%d to %d.%d.%d.%d");
        return translate_query(v, icmph, ms, MASQ_DIR_OUTPUT);
    }
    iphdr* ciph;
    u16* cports;
    if (!quoted_view(icmph, v.size, &ciph, &cports))
        return 0;
    ip_masq* ms = nullptr;
    if (ciph->protocol == IPPROTO_ICMP) {
        icmphdr* cicmph = (icmphdr*)cports;
        read_lock(&__ip_masq_lock);
        ms = __ip_masq_out_get(IPPROTO_ICMP, ciph->daddr, cicmph->un.echo.id, ciph->saddr,
                               u16(icmp_request_of(cicmph->type) * 256 + cicmph->code));
        read_unlock(&__ip_masq_lock);
    } else if (ciph->protocol == IPPROTO_TCP || ciph->protocol == IPPROTO_UDP) {
        if (icmp_sum(icmph, v.size))
            return -1;
        ms = out_get_locked(ciph->protocol, ciph->daddr, cports[1], ciph->saddr, cports[0]);
        if (ms && (ms->flags & IP_MASQ_F_VS) && (ms->flags & IP_MASQ_F_VS_FWD_MASK))
            printk("<6>IPVS: shouldn't get here, because tun/dr is on the half connection\n");
    }
    if (!ms)
        return 0;
    return translate_quoted(v, icmph, ciph, cports, ms, MASQ_DIR_OUTPUT);
}

int ip_fw_masquerade(sk_buff** skb_p, u32 maddr)
{
    sk_buff* skb = *skb_p;
    xview v = view_of(skb);
    if (v.doff < 0)
        return -1;
    int proto = v.iph->protocol;
    if (proto == IPPROTO_ICMP) {
        if (!maddr && ip_masq_select_addr(skb, &maddr) < 0)
            return -1;
        return ip_fw_masq_icmp(skb_p, maddr);
    }
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP)
        return ip_masquerade_proto(proto, skb_p, maddr) == 1 ? 0 : -1;

    u32 psum;
    bool have_sum;
    if (!csum_verify(skb, v, &psum, &have_sum))
        return -1;

    ip_masq* ms = ip_masq_mod_out_get(skb, v.iph);
    if (ms == &ms_discard_pkt)
        return -1;
    u16* ports = v.ports();
    if (ms) {
        if (!maddr && ip_masq_select_addr(skb, &maddr) < 0) {
            masq_unref(ms);
            add_sltimer(&ms->timer);   // its previous expiry
            return -1;
        }
        masq_dynaddr(ms, maddr, "<6>IP_MASQ:ip_fw_masquerade(): change masq.addr from %d.%d.%d.%d to %d.%d.%d.%d\n");
        if (proto == IPPROTO_TCP && (ms->flags & IP_MASQ_F_NO_SPORT))
            masq_rehash(ms, [&](ip_masq* m) {
                m->sport = ports[0];
                m->flags &= ~IP_MASQ_F_NO_SPORT;
            });
        if (ms->flags & IP_MASQ_F_DLOOSE)
            masq_rehash(ms, [&](ip_masq* m) {
                m->daddr = v.iph->daddr;
                m->dport = ports[1];
            });
    } else {
        read_lock(&__ip_vs_lock);
        bool real_server = __ip_vs_lookup_real_service(u16(proto), v.iph->saddr, ports[0]) != nullptr;
        read_unlock(&__ip_vs_lock);
        if (real_server) {
            if (!(proto == IPPROTO_TCP && (v.h[13] & TH_RST)))
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
            return -1;
        }
        if (!maddr && ip_masq_select_addr(skb, &maddr) < 0)
            return -1;
        ms = ip_masq_mod_out_create(skb, v.iph, maddr);
        if (!ms)
            ms = ip_masq_new(proto, maddr, 0, v.iph->saddr, ports[0], v.iph->daddr, ports[1], 0);
        if (!ms)
            return -1;
    }
    ip_masq_mod_out_update(skb, v.iph, ms);
    v.iph->saddr = ms->maddr;
    ports[0] = ms->mport;
    if (ms->app) {
        ip_masq_app_pkt_out(ms, skb_p, maddr);
        skb = *skb_p;
        v = view_of(skb);
    }
    csum_rewrite(skb, v, nullptr);
    masq_set_state(ms, MASQ_DIR_OUTPUT, v.iph, v.h);
    ip_masq_put(ms);
    return 0;
}

// Hands a demasqueraded datagram on by the virtual server's method.
static int vs_forward(ip_masq* ms, sk_buff* skb)
{
    atomic_inc(&ms->in_pkts);
    switch (ms->flags & IP_MASQ_F_VS_FWD_MASK) {
    case IP_MASQ_F_VS_LOCALNODE:
        return 0;
    case IP_MASQ_F_VS_TUNNEL:
        ip_vs_tunnel_xmit(skb, ms->saddr);
        return -2;
    case IP_MASQ_F_VS_DROUTE:
        ip_vs_dr_xmit(skb, ms->saddr);
        return -2;
    default:
        return -1;
    }
}

int ip_fw_demasq_icmp(sk_buff** skb_p)
{
    xview v = view_of(*skb_p);
    icmphdr* icmph = (icmphdr*)v.h;
    int req = icmp_request_of(icmph->type);
    if (req != 255) {
        ip_masq* ms = ip_masq_in_get(IPPROTO_ICMP, v.iph->saddr, u16(req * 256 + icmph->code), v.iph->daddr,
                                     icmph->un.echo.id);
        if (!ms)
            return 0;
        ms->flags &= ~IP_MASQ_F_NO_REPLY;
        if (!masq_skb_cow(skb_p, &v.iph, &v.h)) {
            ip_masq_put(ms);
            return -1;
        }
        return translate_query(v, (icmphdr*)v.h, ms, MASQ_DIR_INPUT);
    }
    iphdr* ciph;
    u16* cports;
    if (!quoted_view(icmph, v.size, &ciph, &cports))
        return 0;
    ip_masq* ms;
    if (ciph->protocol == IPPROTO_ICMP) {
        icmphdr* cicmph = (icmphdr*)cports;
        read_lock(&__ip_masq_lock);
        ms = __ip_masq_in_get(IPPROTO_ICMP, ciph->daddr, u16(cicmph->type * 256 + cicmph->code), ciph->saddr,
                              cicmph->un.echo.id);
        read_unlock(&__ip_masq_lock);
        if (!ms)
            return 0;
    } else if (ciph->protocol == IPPROTO_TCP || ciph->protocol == IPPROTO_UDP) {
        if (icmp_sum(icmph, v.size)) {
            printk("<3>IP_MASQ:reverse ICMP: failed checksum from %d.%d.%d.%d!\n", QUAD(v.iph->saddr));
            return -1;
        }
        read_lock(&__ip_masq_lock);
        ms = __ip_vs_in_get(ciph->protocol, ciph->daddr, cports[1], ciph->saddr, cports[0]);
        if (!ms)
            ms = __ip_masq_in_get(ciph->protocol, ciph->daddr, cports[1], ciph->saddr, cports[0]);
        read_unlock(&__ip_masq_lock);
        if (!ms)
            return 0;
        if (ms->flags & IP_MASQ_F_VS_FWD_MASK) {
            int ret = vs_forward(ms, *skb_p);
            masq_unref(ms);
            return ret;
        }
    } else {
        return 0;
    }
    if (!masq_skb_cow(skb_p, &v.iph, &v.h)) {
        masq_unref(ms);
        return -1;
    }
    icmph = (icmphdr*)v.h;
    ciph = (iphdr*)(icmph + 1);
    cports = (u16*)((u8*)ciph + ciph->ihl * 4);
    return translate_quoted(v, icmph, ciph, cports, ms, MASQ_DIR_INPUT);
}

int ip_fw_demasquerade(sk_buff** skb_p)
{
    sk_buff* skb = *skb_p;
    if (skb->pkt_type != PACKET_HOST || skb->dev == &loopback_dev)
        return 0;
    xview v = view_of(skb);
    if (v.doff < 0)
        return -1;
    int proto = v.iph->protocol;
    if (proto == IPPROTO_ICMP)
        return ip_fw_demasq_icmp(skb_p);
    if (proto != IPPROTO_TCP && proto != IPPROTO_UDP)
        return ip_demasquerade_proto(proto, skb_p);

    u16* ports = v.ports();
    ip_vs_service* svc = ip_vs_lookup_service(skb->fw_mark, u16(proto), v.iph->daddr, ports[1]);
    if (!svc) {
        unsigned port = ntohs(ports[1]);
        bool masq_port = port >= PORT_MASQ_BEGIN && port <= PORT_MASQ_END;
        if (!masq_port && ip_masq_mod_in_rule(skb, v.iph) != 1 && !atomic_read(&mport_count))
            return 0;
    }
    u32 psum;
    bool have_sum;
    if (!csum_verify(skb, v, &psum, &have_sum))
        return -1;

    ip_masq* ms = ip_masq_mod_in_get(skb, v.iph);
    if (ms == &ms_discard_pkt)
        return -1;
    if (ms && ms->dest && !ip_vs_dest_available(ms->dest)) {
        masq_unref(ms);
        add_sltimer(&ms->timer);   // its previous expiry
        return -1;
    }
    if (!ms)
        ms = ip_masq_mod_in_create(skb, v.iph, v.iph->daddr);
    ip_masq_mod_in_update(skb, v.iph, ms);
    if (!ms) {
        if (!svc)
            return 0;
        bool tcp = proto == IPPROTO_TCP;
        if (!tcp || (v.h[13] & TH_SYN)) {
            if (ip_masq_drop_rate && --ip_masq_drop_counter <= 0) {
                ip_masq_drop_counter = ip_masq_drop_rate;
                return -1;
            }
            ms = ip_vs_schedule(svc, v.iph);
            if (!ms)
                return ip_vs_leave(svc, skb);
        } else {
            if (!(v.h[13] & TH_RST))
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
            return -1;
        }
    }

    ms->flags &= ~IP_MASQ_F_NO_REPLY;
    if (ms->flags & IP_MASQ_F_DLOOSE) {
        // The loose keys do not use the peer: no rehash.
        ms->dport = ports[0];
        ms->daddr = v.iph->saddr;
    } else {
        if (ms->flags & IP_MASQ_F_NO_DPORT)
            masq_rehash(ms, [&](ip_masq* m) {
                m->dport = ports[0];
                m->flags &= ~IP_MASQ_F_NO_DPORT;
            });
        if (ms->flags & IP_MASQ_F_NO_DADDR)
            masq_rehash(ms, [&](ip_masq* m) {
                m->daddr = v.iph->saddr;
                m->flags &= ~IP_MASQ_F_NO_DADDR;
            });
    }

    if (ms->flags & IP_MASQ_F_VS_FWD_MASK) {
        masq_set_state(ms, MASQ_DIR_INPUT, v.iph, v.h);
        int ret = vs_forward(ms, skb);
        ip_masq_put(ms);
        return ret;
    }

    if (!masq_skb_cow(skb_p, &v.iph, &v.h)) {
        ip_masq_put(ms);
        return -1;
    }
    skb = *skb_p;
    u32 orig_daddr = v.iph->daddr;
    v.iph->daddr = ms->saddr;
    v.ports()[1] = ms->sport;
    bool reuse = have_sum && !ms->app;
    if (ms->app) {
        ip_masq_app_pkt_in(ms, skb_p, orig_daddr);
        skb = *skb_p;
        v = view_of(skb);
    }
    csum_rewrite(skb, v, reuse ? &psum : nullptr);
    masq_set_state(ms, MASQ_DIR_INPUT, v.iph, v.h);
    ip_masq_put(ms);
    return 1;
}

int ip_fw_unmasq_icmp(sk_buff* skb)
{
    iphdr* iph = (iphdr*)skb->network_hdr;
    u16* ports = (u16*)((u8*)iph + iph->ihl * 4);
    int proto = iph->protocol;
    ip_masq* ms = out_get_locked(proto, iph->daddr, ports[1], iph->saddr, ports[0]);
    if (ms) {
        iph->daddr = ms->maddr;
        ports[1] = ms->mport;
    } else {
        read_lock(&__ip_masq_lock);
        ms = __ip_masq_in_get(proto, iph->daddr, ports[1], iph->saddr, ports[0]);
        if (!ms)
            ms = __ip_vs_in_get(proto, iph->daddr, ports[1], iph->saddr, ports[0]);
        read_unlock(&__ip_masq_lock);
        if (!ms)
            return 0;
        iph->saddr = ms->saddr;
        ports[0] = ms->sport;
    }
    masq_unref(ms);
    return 1;
}
