// The IPv4 packet filter's walk: matching a datagram against the rules of a
// chain, jumping into user chains and returning from them, the side effects
// of a match (counters, log line, TOS and mark, netlink copy) and the three
// checks the network core calls.
#include <vemox/firewall.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/hardirq.h>
#include <asm/smp.h>

rwlock_t ip_fw_lock = RW_LOCK_UNLOCKED;
ip_chain* ip_fw_chains;
int ip_fw_nslots = 2;
// The kernel netlink socket of unit 3 that matching datagrams are copied to.
sock* ipfwsk;

namespace {

constexpr int NETLINK_FIREWALL = 3;

struct fw_copy_head {
    u32 len;
    u32 mark;
    char ifname[16];
};
static_assert(sizeof(fw_copy_head) == 24);

// Clears the back pointers of this slot from chain up to the top of the
// path, printing the path when asked.
void cleanup(ip_chain* chain, bool verbose, int slot)
{
    if (verbose)
        printk("<3>Chain backtrace: ");
    while (chain) {
        ip_chain* back = chain->reent[slot].prevchain;
        if (verbose)
            printk(back ? "%s<-" : "%s\n", chain->label);
        chain->reent[slot].prevchain = nullptr;
        chain = back;
    }
}

// The side effects of a match; false when the netlink copy could not be
// made and the datagram must be dropped.
bool do_match(ip_fwkernel* f, iphdr* ip, const char* rif, const char* label, sk_buff* skb, int slot,
              u16 src_port, u16 dst_port, unsigned count, bool tcpsyn)
{
    u16 tot = ntohs(ip->tot_len);
    f->counters[slot].pcnt++;
    f->counters[slot].bcnt += tot;
    if (f->ipfw.fw_flg & IP_FW_F_PRN)
        dump_packet(ip, rif, f, label, src_port, dst_port, count, tcpsyn);
    ip->tos = u8((ip->tos & f->ipfw.fw_tosand) ^ f->ipfw.fw_tosxor);
    if (skb) {
        if (f->ipfw.fw_flg & IP_FW_F_MARKABS)
            skb->fw_mark = f->ipfw.fw_mark;
        else
            skb->fw_mark += f->ipfw.fw_mark;
    }
    if (f->ipfw.fw_flg & IP_FW_F_NETLINK) {
        unsigned n = f->ipfw.fw_outputsize < tot ? f->ipfw.fw_outputsize : tot;
        sk_buff* out = alloc_skb(sizeof(fw_copy_head) + n, GFP_ATOMIC);
        if (!out) {
            if (net_ratelimit())
                printk("<4>ip_fw: packet drop due to netlink failure\n");
            return false;
        }
        auto* head = reinterpret_cast<fw_copy_head*>(skb_put(out, sizeof(fw_copy_head)));
        head->len = sizeof(fw_copy_head) + n;
        head->mark = skb ? skb->fw_mark : 0;
        memset(head->ifname, 0, sizeof(head->ifname));
        strncpy(head->ifname, rif, sizeof(head->ifname) - 1);
        memcpy(skb_put(out, n), ip, n);
        netlink_broadcast(ipfwsk, out, 0, ~0u, GFP_ATOMIC);
    }
    return true;
}

// A datagram the walk refuses before any rule, with its log line.
int suspect(const char* what, iphdr* ip, const char* rif, int testing)
{
    if (!testing && net_ratelimit()) {
        printk("%s", what);
        dump_packet(ip, rif, nullptr, nullptr, 0, 0, 0, false);
    }
    return FW_DENY;
}

bool in_range(u16 port, const u16 range[2]) { return port >= range[0] && port <= range[1]; }
bool full_range(const u16 range[2]) { return range[0] == 0 && range[1] == 0xFFFF; }

}  // namespace

int ip_fw_slot()
{
    int cpu = smp_processor_id();
    int base = 2 * cpu_number_map(cpu);
    return (local_irq_count[cpu] + local_bh_count[cpu]) ? base : base + 1;
}

const char* branchname(ip_chain* branch, int simplebranch)
{
    if (branch)
        return branch->label;
    switch (simplebranch) {
    case FW_REJECT:
        return "REJECT";
    case FW_DENY:
        return "DENY";
    case FW_ACCEPT:
        return "ACCEPT";
    case FW_REDIRECT:
        return "REDIRECT";
    case FW_MASQUERADE:
        return "MASQ";
    case FW_SKIP:
        return "-";
    case FW_RETURN:
        return "RETURN";
    default:
        return "UNKNOWN";
    }
}

int check_label(const char* label) { return memchr(label, 0, sizeof(ip_chainlabel)) != nullptr; }

ip_chain* find_label(const char* label)
{
    for (ip_chain* c = ip_fw_chains; c; c = c->next)
        if (strcmp(c->label, label) == 0)
            return c;
    return nullptr;
}

ip_chain* ip_init_chain(const char* label, int refcount, int policy, int gfp)
{
    unsigned size = sizeof(ip_chain) + ip_fw_nslots * sizeof(ip_reent);
    auto* c = static_cast<ip_chain*>(kmalloc(size, gfp));
    if (!c)
        return nullptr;
    memset(c, 0, size);
    strncpy(c->label, label, IP_FW_MAX_LABEL_LENGTH);
    c->refcount = refcount;
    c->policy = policy;
    return c;
}

void dump_packet(const iphdr* ip, const char* rif, ip_fwkernel* f, const char* chainlabel, u16 src_port,
                 u16 dst_port, unsigned count, bool syn)
{
    char line[512];
    int n = 0;
    auto add = [&](const char* fmt, auto... args) {
        if (n < int(sizeof(line)))
            n += snprintf(line + n, sizeof(line) - n, fmt, args...);
    };
    u32 s = ntohl(ip->saddr), d = ntohl(ip->daddr);
    if (f) {
        add("<6>Packet log: %s ", chainlabel);
        add("%s ", branchname(f->branch, f->simplebranch));
        if (!f->branch && f->simplebranch == FW_REDIRECT)
            add("%d ", f->ipfw.fw_redirpt);
    }
    add("%s PROTO=%d %d.%d.%d.%d:%hu %d.%d.%d.%d:%hu L=%hu S=0x%2.2hX I=%hu F=0x%4.4hX T=%hu", rif,
        ip->protocol, s >> 24, (s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF, src_port, d >> 24, (d >> 16) & 0xFF,
        (d >> 8) & 0xFF, d & 0xFF, dst_port, ntohs(ip->tot_len), u16(ip->tos), ntohs(ip->id), ntohs(ip->frag_off),
        u16(ip->ttl));
    const u32* opt = reinterpret_cast<const u32*>(ip + 1);
    for (int i = 0; i < ip->ihl - 5; i++)
        add(" O=0x%8.8X", opt[i]);
    add(" %s(#%d)\n", syn ? "SYN " : "", int(count));
    printk("%s", line);
}

namespace {

// The interface test: the whole name, or with a prefix rule its first
// characters (an empty prefix matches every interface).
[[gnu::always_inline]] inline bool via_matches(const ip_fw& r, const char* ifname)
{
    const char* want = r.fw_vianame;
    bool prefix = r.fw_flg & IP_FW_F_WILDIF;
    for (unsigned i = 0; i < sizeof(r.fw_vianame); i++) {
        if (prefix && !want[i])
            return true;
        if (ifname[i] != want[i])
            return false;
        if (!want[i])
            return true;
    }
    return true;
}

// Every test must pass, so their order does not change the answer: the
// ones that most often tell rules apart, and cost least, come first, as the
// walk runs them for every rule it passes.
[[gnu::always_inline]] inline bool rule_matches(const ip_fw& r, const char* ifname, const iphdr* ip, bool tcpsyn,
                                                u16 src_port, u16 dst_port, bool isfrag)
{
    u16 inv = r.fw_invflg;
    if (r.fw_proto && (ip->protocol == r.fw_proto) == bool(inv & IP_FW_INV_PROTO))
        return false;
    if (((ip->saddr & r.fw_smsk) == r.fw_src) == bool(inv & IP_FW_INV_SRCIP))
        return false;
    if (((ip->daddr & r.fw_dmsk) == r.fw_dst) == bool(inv & IP_FW_INV_DSTIP))
        return false;
    u16 flg = r.fw_flg;
    if ((flg & (IP_FW_F_FRAG | IP_FW_F_TCPSYN)) || (inv & (IP_FW_INV_FRAG | IP_FW_INV_SYN))) {
        bool frag_ok = !(flg & IP_FW_F_FRAG) || isfrag;
        if (frag_ok == bool(inv & IP_FW_INV_FRAG))
            return false;
        bool syn_ok = !(flg & IP_FW_F_TCPSYN) || tcpsyn;
        if (syn_ok == bool(inv & IP_FW_INV_SYN))
            return false;
        // A fragment is never a connection request, nor proved not to be one.
        if (isfrag && (flg & IP_FW_F_TCPSYN))
            return false;
    }
    if (via_matches(r, ifname) == bool(inv & IP_FW_INV_VIA))
        return false;
    if (!r.fw_proto)
        return true;
    if (isfrag)
        return full_range(r.fw_spts) && full_range(r.fw_dpts);
    if (in_range(src_port, r.fw_spts) == bool(inv & IP_FW_INV_SRCPT))
        return false;
    if (in_range(dst_port, r.fw_dpts) == bool(inv & IP_FW_INV_DSTPT))
        return false;
    return true;
}

}  // namespace

int ip_rule_match(ip_fwkernel* f, const char* ifname, iphdr* ip, bool tcpsyn, u16 src_port, u16 dst_port,
                  bool isfrag)
{
    return rule_matches(f->ipfw, ifname, ip, tcpsyn, src_port, dst_port, isfrag);
}

int ip_fw_check(iphdr* ip, const char* rif, u16* redirport, ip_chain* chain, sk_buff* skb, int slot,
                int testing)
{
    u16 frag_field = ntohs(ip->frag_off);
    u16 offset = frag_field & IP_OFFSET;
    u16 tot = ntohs(ip->tot_len);
    u16 src_port = 0xFFFF, dst_port = 0xFFFF;
    bool tcpsyn = false;
    bool isfrag = offset != 0;

    if (offset == 1 && ip->protocol == IPPROTO_TCP)
        return suspect("Suspect TCP fragment.\n", ip, rif, testing);
    if (offset == 0) {
        unsigned size = ip->ihl * 4u;
        if (ip->protocol == IPPROTO_ICMP || ip->protocol == IPPROTO_UDP)
            size += 8;
        else if (ip->protocol == IPPROTO_TCP)
            size += 16;
        if (tot < size) {
            isfrag = true;
            if (frag_field & IP_MF)
                return suspect("Suspect short first fragment.\n", ip, rif, testing);
        }
    }
    u8 oldtos = ip->tos;
    if (!testing)
        read_lock(&ip_fw_lock);

    // An empty chain reads no ports: its policy is the answer (the rules
    // are read under the lock).
    if (!isfrag && chain->chain) {
        const u8* th = reinterpret_cast<const u8*>(ip) + ip->ihl * 4;
        switch (ip->protocol) {
        case IPPROTO_TCP:
            tcpsyn = (th[13] & 0x16) == 0x02;
            [[fallthrough]];
        case IPPROTO_UDP:
            src_port = u16(th[0] << 8 | th[1]);
            dst_port = u16(th[2] << 8 | th[3]);
            break;
        case IPPROTO_ICMP:
            src_port = th[0];
            dst_port = th[1];
            break;
        }
    }

    ip_chain* c = chain;
    ip_fwkernel* f = c->chain;
    ip_fwkernel* matched = nullptr;
    int count = 0;
    int ret;
    for (;;) {
        for (; f; f = f->next) {
            count++;
            if (rule_matches(f->ipfw, rif, ip, tcpsyn, src_port, dst_port, isfrag))
                break;
        }
        if (f) {
            if (!testing && !do_match(f, ip, rif, c->label, skb, slot, src_port, dst_port, count, tcpsyn)) {
                cleanup(c, false, slot);
                ret = FW_DENY;
                break;
            }
            if (ip_chain* target = f->branch) {
                ip_reent& r = target->reent[slot];
                if (r.prevchain) {
                    if (testing) {
                        cleanup(c, false, slot);
                        ret = FW_RETURN;
                    } else {
                        printk("<3>IP firewall: Loop detected at `%s'.\n", target->label);
                        cleanup(c, true, slot);
                        ret = FW_DENY;
                    }
                    break;
                }
                r.prevchain = c;
                r.prevrule = f->next;
                r.prevrule_no = count;
                c = target;
                f = target->chain;
                count = 0;
                continue;
            }
            if (f->simplebranch == FW_SKIP) {
                f = f->next;
                continue;
            }
            if (f->simplebranch != FW_RETURN) {
                ret = f->simplebranch;
                matched = f;
                cleanup(c, false, slot);
                break;
            }
        }
        // The end of the chain, or RETURN: back to the caller, or the policy.
        ip_reent& r = c->reent[slot];
        if (r.prevchain) {
            ip_chain* back = r.prevchain;
            f = r.prevrule;
            count = r.prevrule_no;
            r.prevchain = nullptr;
            c = back;
            continue;
        }
        ret = c->policy;
        if (!testing) {
            r.pcnt++;
            r.bcnt += tot;
        }
        break;
    }

    if (!testing)
        read_unlock(&ip_fw_lock);
    if (!testing && ip->tos != oldtos && ret != FW_REJECT && ret != FW_DENY)
        ip_send_check(ip);
    if (ret == FW_REDIRECT && redirport && matched)
        *redirport = htons(matched->ipfw.fw_redirpt ? matched->ipfw.fw_redirpt : dst_port);
    return ret;
}

namespace {

// Whether the walk's checks before any rule pass a datagram: a whole one
// (no offset) that holds the transport header the rules would read. Others
// go the whole way, where a suspect one is refused and logged.
[[gnu::always_inline]] inline bool plain_datagram(const iphdr* ip, u16 tot)
{
    if (ip->frag_off & htons(IP_OFFSET))
        return false;
    unsigned size = ip->ihl * 4u;
    if (ip->protocol == IPPROTO_ICMP || ip->protocol == IPPROTO_UDP)
        size += 8;
    else if (ip->protocol == IPPROTO_TCP)
        size += 16;
    return tot >= size;
}

// Most systems keep the built-in chains empty: then the answer is the
// chain's policy, counted as the walk counts it, without the walk.
[[gnu::always_inline]] inline int check_at(ip_chain* chain, netdevice* dev, void* phdr, void* arg,
                                           sk_buff** pskb)
{
    auto* ip = static_cast<iphdr*>(phdr);
    int slot = ip_fw_slot();
    u16 tot = ntohs(ip->tot_len);
    if (plain_datagram(ip, tot)) {
        read_lock(&ip_fw_lock);
        if (!chain->chain) {
            ip_reent& r = chain->reent[slot];
            int ret = chain->policy;
            r.pcnt++;
            r.bcnt += tot;
            read_unlock(&ip_fw_lock);
            return ret;
        }
        read_unlock(&ip_fw_lock);
    }
    return ip_fw_check(ip, dev ? dev->name : "", static_cast<u16*>(arg), chain, pskb ? *pskb : nullptr, slot, 0);
}

}  // namespace

int ipfw_input_check(firewall_ops*, int, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    return check_at(ip_fw_chains, dev, phdr, arg, pskb);
}

int ipfw_forward_check(firewall_ops*, int, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    return check_at(ip_fw_chains->next, dev, phdr, arg, pskb);
}

int ipfw_output_check(firewall_ops*, int, netdevice* dev, void* phdr, void* arg, sk_buff** pskb)
{
    auto* ip = static_cast<iphdr*>(phdr);
    if (ip->ihl * 4 < int(sizeof(iphdr)) || (pskb && *pskb && (*pskb)->len < sizeof(iphdr)))
        return FW_ACCEPT;
    return check_at(ip_fw_chains->next->next, dev, phdr, arg, pskb);
}

firewall_ops ipfw_ops = {nullptr, ipfw_forward_check, ipfw_input_check, ipfw_output_check, 2, 0};
