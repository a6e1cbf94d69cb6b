// Masquerading's connection table: entries, their three hash tables, the
// masquerade ports, reference counts, expiry, control links, the listing
// /proc/net/ip_masquerade and the start-up of the whole family.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/proc_fs.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

list_head ip_masq_m_table[IP_MASQ_TAB_SIZE];
list_head ip_masq_s_table[IP_MASQ_TAB_SIZE];
list_head ip_masq_d_table[IP_MASQ_TAB_SIZE];
rwlock_t __ip_masq_lock = RW_LOCK_UNLOCKED;
atomic_t ip_masq_free_ports[IP_MASQ_NPROTOS] = {
    {PORT_MASQ_MUL * 4096}, {PORT_MASQ_MUL * 4096}, {PORT_MASQ_MUL * 4096},
    {PORT_MASQ_MUL * 4096}, {PORT_MASQ_MUL * 4096}};
atomic_t mport_count;
spinlock_t masq_port_lock;
u16 masq_port = PORT_MASQ_BEGIN;

static proc_entry* proc_net_ip_masq;

extern "C" {
int sysctl_ip_masq_debug;
int sysctl_ip_masq_udp_dloose;
}

#define QUAD(a) ((const u8*)&(a))[0], ((const u8*)&(a))[1], ((const u8*)&(a))[2], ((const u8*)&(a))[3]

int masq_proto_num(unsigned proto)
{
    switch (proto) {
    case IPPROTO_UDP: return 0;
    case IPPROTO_TCP: return 1;
    case IPPROTO_ICMP: return 2;
    case 47: return 3;   // GRE
    case 50: return 4;   // ESP
    default: return -1;
    }
}

const char* masq_proto_name(unsigned proto)
{
    static const char* const names[] = {"UDP", "TCP", "ICMP", "GRE", "ESP"};
    static char buf[20];
    int n = masq_proto_num(proto);
    if (n >= 0)
        return names[n];
    sprintf(buf, "IP_%d", proto);
    return buf;
}

unsigned ip_masq_hash_key(unsigned proto, u32 addr, u16 port)
{
    return (proto ^ ntohl(addr) ^ ntohs(port)) & (IP_MASQ_TAB_SIZE - 1);
}

static unsigned m_key(const ip_masq* ms)
{
    if (ms->flags & IP_MASQ_F_M_SIMPLE)
        return ip_masq_hash_key(ms->protocol, ms->maddr, ms->mport);
    return ip_masq_hash_key(ms->protocol, ms->maddr ^ ms->daddr, ms->mport ^ ms->dport);
}

static unsigned s_key(const ip_masq* ms)
{
    if (ms->flags & IP_MASQ_F_S_SIMPLE)
        return ip_masq_hash_key(ms->protocol, ms->saddr, ms->sport);
    return ip_masq_hash_key(ms->protocol, ms->saddr ^ ms->daddr, ms->sport ^ ms->dport);
}

// Caller holds __ip_masq_lock for writing.
int ip_masq_hash(ip_masq* ms)
{
    if (ms->flags & IP_MASQ_F_HASHED) {
        printk("<3>IP_MASQ:ip_masq_hash(): request for already hashed, called from %p\n",
               __builtin_return_address(0));
        return 0;
    }
    list_add(&ms->m_list, &ip_masq_m_table[m_key(ms)]);
    list_add(&ms->s_list, &ip_masq_s_table[s_key(ms)]);
    list_add(&ms->d_list, &ip_masq_d_table[ip_masq_hash_key(ms->protocol, ms->daddr, ms->dport)]);
    atomic_add(3, &ms->refcnt);
    ms->flags |= IP_MASQ_F_HASHED;
    return 1;
}

int ip_masq_unhash(ip_masq* ms)
{
    if (!(ms->flags & IP_MASQ_F_HASHED)) {
        printk("<3>IP_MASQ:ip_masq_unhash(): request for unhash flagged, called from %p\n",
               __builtin_return_address(0));
        return 0;
    }
    list_del(&ms->m_list);
    list_del(&ms->s_list);
    list_del(&ms->d_list);
    INIT_LIST_HEAD(&ms->m_list);
    INIT_LIST_HEAD(&ms->s_list);
    INIT_LIST_HEAD(&ms->d_list);
    atomic_sub(3, &ms->refcnt);
    ms->flags &= ~IP_MASQ_F_HASHED;
    return 1;
}

// Inbound: from remote (s_addr, s_port) to the masquerade (d_addr, d_port).
ip_masq* __ip_masq_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    list_head* head = &ip_masq_m_table[ip_masq_hash_key(protocol, d_addr ^ s_addr, d_port ^ s_port)];
    for (list_head* l = head->next; l != head; l = l->next) {
        ip_masq* ms = list_entry(l, ip_masq, m_list);
        if (ms->dport == s_port && ms->daddr == s_addr && ms->mport == d_port && ms->protocol == protocol &&
            ms->maddr == d_addr && !(ms->flags & (IP_MASQ_F_NO_DADDR | IP_MASQ_F_NO_DPORT | IP_MASQ_F_DLOOSE))) {
            atomic_inc(&ms->refcnt);
            return ms;
        }
    }
    head = &ip_masq_m_table[ip_masq_hash_key(protocol, d_addr, d_port)];
    for (list_head* l = head->next; l != head; l = l->next) {
        ip_masq* ms = list_entry(l, ip_masq, m_list);
        if (ms->protocol == protocol && ms->maddr == d_addr && ms->mport == d_port &&
            (ms->daddr == s_addr || (ms->flags & (IP_MASQ_F_NO_DADDR | IP_MASQ_F_DLOOSE))) &&
            (ms->dport == s_port || (ms->flags & (IP_MASQ_F_NO_DPORT | IP_MASQ_F_DLOOSE)))) {
            atomic_inc(&ms->refcnt);
            return ms;
        }
    }
    return nullptr;
}

static bool out_loose_match(const ip_masq* ms, u32 d_addr, u16 d_port)
{
    return (ms->daddr == d_addr || (ms->flags & (IP_MASQ_F_NO_DADDR | IP_MASQ_F_DLOOSE))) &&
           (ms->dport == d_port || (ms->flags & (IP_MASQ_F_NO_DPORT | IP_MASQ_F_DLOOSE)));
}

// Outbound: from the inside host (s_addr, s_port) to the remote (d_addr, d_port).
ip_masq* __ip_masq_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    auto scan = [&](unsigned key, auto match) -> ip_masq* {
        list_head* head = &ip_masq_s_table[key];
        for (list_head* l = head->next; l != head; l = l->next) {
            ip_masq* ms = list_entry(l, ip_masq, s_list);
            if (ms->protocol == protocol && ms->saddr == s_addr && match(ms)) {
                atomic_inc(&ms->refcnt);
                return ms;
            }
        }
        return nullptr;
    };
    ip_masq* ms = scan(ip_masq_hash_key(protocol, s_addr ^ d_addr, s_port ^ d_port), [&](const ip_masq* m) {
        return m->sport == s_port && m->dport == d_port && m->daddr == d_addr && !(m->flags & 0x1F);
    });
    if (!ms)
        ms = scan(ip_masq_hash_key(protocol, s_addr, s_port),
                  [&](const ip_masq* m) { return m->sport == s_port && out_loose_match(m, d_addr, d_port); });
    if (!ms)
        ms = scan(ip_masq_hash_key(protocol, s_addr, 0), [&](const ip_masq* m) {
            return (m->flags & IP_MASQ_F_NO_SPORT) && out_loose_match(m, d_addr, d_port);
        });
    return ms;
}

// Lookups for users: the virtual server's table first, and the entry's
// timer is stopped while it is held.
using masq_lookup = ip_masq* (*)(int, u32, u16, u32, u16);
static ip_masq* held_lookup(masq_lookup vs, masq_lookup masq, int protocol, u32 s_addr, u16 s_port,
                            u32 d_addr, u16 d_port)
{
    read_lock(&__ip_masq_lock);
    ip_masq* ms = vs(protocol, s_addr, s_port, d_addr, d_port);
    if (!ms)
        ms = masq(protocol, s_addr, s_port, d_addr, d_port);
    read_unlock(&__ip_masq_lock);
    if (ms)
        __ip_masq_set_expire(ms, 0);
    return ms;
}

ip_masq* ip_masq_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    return held_lookup(__ip_vs_in_get, __ip_masq_in_get, protocol, s_addr, s_port, d_addr, d_port);
}

ip_masq* ip_masq_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port)
{
    return held_lookup(__ip_vs_out_get, __ip_masq_out_get, protocol, s_addr, s_port, d_addr, d_port);
}

void __ip_masq_set_expire(ip_masq* ms, unsigned long tout)
{
    if (tout) {
        ms->timer.expires = jiffies + tout;
        add_sltimer(&ms->timer);
    } else {
        del_sltimer(&ms->timer);
    }
}

// Reassembly before routing stays on while any entry exists.
static atomic_t* defrag_count() { return reinterpret_cast<atomic_t*>(&sysctl_ip_always_defrag); }
static_assert(sizeof(atomic_t) == sizeof(int));

static void ip_masq_free(ip_masq* ms)
{
    if (ms->timeout_table)
        atomic_dec(&ms->timeout_table->refcnt);
    kfree(ms);
    atomic_dec(defrag_count());
}

void ip_masq_put(ip_masq* ms)
{
    if (atomic_dec_and_test(&ms->refcnt))
        ip_masq_free(ms);   // unhashed while it was held: the last user frees it
    else if (atomic_read(&ms->refcnt) == 3)
        __ip_masq_set_expire(ms, ms->timeout);
}

void masq_expire(unsigned long data)
{
    ip_masq* ms = (ip_masq*)data;
    ip_masq_timeout_table* tt = ms->timeout_table ? ms->timeout_table : &masq_timeout_table;
    ms->timeout = tt->timeout[IP_MASQ_S_TIME_WAIT];

    atomic_inc(&ms->refcnt);
    write_lock(&__ip_masq_lock);
    if (atomic_read(&ms->n_control)) {
        write_unlock(&__ip_masq_lock);
        ip_masq_put(ms);
        return;
    }
    if (ms->control)
        ip_masq_control_del(ms);
    if (ms->flags & IP_MASQ_F_VS) {
        if (ip_vs_unhash(ms)) {
            ip_vs_unbind_masq(ms);
            ip_masq_unbind_app(ms);
        }
    } else if (ip_masq_unhash(ms)) {
        if (ms->flags & IP_MASQ_F_MPORT) {
            atomic_dec(&mport_count);
        } else {
            int n = masq_proto_num(ms->protocol);
            if (n >= 0)
                atomic_inc(&ip_masq_free_ports[n]);
        }
        ip_masq_unbind_app(ms);
    }
    if (atomic_read(&ms->refcnt) == 1)
        ip_masq_free(ms);
    else
        atomic_dec(&ms->refcnt);
    write_unlock(&__ip_masq_lock);
}

// Next dynamic masquerade port, network order; 61000-65095 in turn.
static u16 get_next_mport()
{
    unsigned long flags;
    spin_lock_irqsave(&masq_port_lock, flags);
    u16 port = htons(masq_port);
    if (++masq_port == PORT_MASQ_END)
        masq_port = PORT_MASQ_BEGIN;
    spin_unlock_irqrestore(&masq_port_lock, flags);
    return port;
}

// A run of failures prints at most four messages; a success re-arms.
// (Only messages depend on it: a lost update between processors is harmless.)
struct fail_limiter {
    int count;
    bool next() { return ++count <= 4; }
    void reset() { count = 0; }
};
static fail_limiter masq_new_fails, masq_new_vs_fails;

static ip_masq* masq_alloc(int proto, u32 maddr, u16 mport, u32 saddr, u16 sport, u32 daddr, u16 dport,
                           unsigned mflags)
{
    ip_masq* ms = (ip_masq*)kmalloc(sizeof(ip_masq), (mflags & IP_MASQ_F_USER) ? GFP_KERNEL : GFP_ATOMIC);
    if (!ms)
        return nullptr;
    atomic_inc(defrag_count());
    memset(ms, 0, sizeof(*ms));
    INIT_LIST_HEAD(&ms->m_list);
    INIT_LIST_HEAD(&ms->s_list);
    INIT_LIST_HEAD(&ms->d_list);
    init_timer(&ms->timer);
    ms->timer.data = (unsigned long)ms;
    ms->timer.function = masq_expire;
    ms->protocol = (u16)proto;
    ms->saddr = saddr;
    ms->sport = sport;
    ms->daddr = daddr;
    ms->dport = dport;
    ms->maddr = maddr;
    ms->mport = mport;
    ms->flags = mflags;
    return ms;
}

static void masq_lock(unsigned mflags)
{
    if (mflags & IP_MASQ_F_USER)
        start_bh_atomic();
    write_lock(&__ip_masq_lock);
}

static void masq_unlock(unsigned mflags)
{
    write_unlock(&__ip_masq_lock);
    if (mflags & IP_MASQ_F_USER)
        end_bh_atomic();
}

ip_masq* ip_masq_new(int proto, u32 maddr, u16 mport, u32 saddr, u16 sport, u32 daddr, u16 dport,
                     unsigned mflags)
{
    int prot = masq_proto_num(proto);
    if (prot >= 0 && !mport && atomic_read(&ip_masq_free_ports[prot]) <= 0) {
        if (masq_new_fails.next())
            printk("<3>IP_MASQ:ip_masq_new(proto=%s): no free ports.\n", masq_proto_name(proto));
        return nullptr;
    }
    ip_masq* ms = masq_alloc(proto, maddr, mport, saddr, sport, daddr, dport, mflags);
    if (!ms) {
        if (masq_new_fails.next())
            printk("<3>IP_MASQ:ip_masq_new(proto=%s): no memory available.\n", masq_proto_name(proto));
        return nullptr;
    }
    if (proto == IPPROTO_UDP && !mport) {
        switch (sysctl_ip_masq_udp_dloose) {
        case 1:
            ms->flags |= ntohs(sport) > 1023 ? IP_MASQ_F_DLOOSE : IP_MASQ_F_NO_DADDR;
            break;
        case 2:
            ms->flags |= IP_MASQ_F_DLOOSE;
            break;
        default:
            ms->flags |= IP_MASQ_F_NO_DADDR;
            break;
        }
    }
    ms->flags |= IP_MASQ_F_NO_REPLY;

    bool searched = false;
    if (prot < 0 || mport) {
        masq_lock(mflags);
        ip_masq* other = __ip_masq_in_get(proto, daddr, dport, maddr, mport);
        if (other) {
            atomic_dec(&other->refcnt);
            if (!(mflags & IP_MASQ_F_DUP_OK)) {
                masq_unlock(mflags);
                printk("<3>IP_MASQ:Already used connection: %s, %d.%d.%d.%d:%d => %d.%d.%d.%d:%d, called from %p\n",
                       masq_proto_name(proto), QUAD(maddr), ntohs(mport), QUAD(daddr), ntohs(dport),
                       __builtin_return_address(0));
                goto fail;
            }
        }
        ms->flags |= IP_MASQ_F_MPORT;
        atomic_inc(&mport_count);
        ip_masq_hash(ms);
        masq_unlock(mflags);
    } else {
        atomic_t* free_ports = &ip_masq_free_ports[prot];
        bool found = false;
        for (int tried = 0; atomic_read(free_ports) > 0 && tried <= 4096; tried++) {
            ms->mport = get_next_mport();
            masq_lock(mflags);
            ip_masq* other = __ip_masq_in_get(proto, daddr, dport, maddr, ms->mport);
            if (!other) {
                if (atomic_read(free_ports) > 0) {
                    atomic_dec(free_ports);
                    ip_masq_hash(ms);
                    found = true;
                }
                masq_unlock(mflags);
                break;
            }
            masq_unlock(mflags);
            atomic_dec(&other->refcnt);
        }
        if (!found) {
            if (masq_new_fails.next())
                printk("<3>IP_MASQ:ip_masq_new(proto=%s): could not get free masq entry (free=%d).\n",
                       masq_proto_name(proto), atomic_read(free_ports));
            goto fail;
        }
        searched = true;
    }
    ip_masq_bind_app(ms);
    atomic_inc(&ms->refcnt);
    masq_set_state_timeout(ms, IP_MASQ_S_NONE);
    if (searched)
        masq_new_fails.reset();
    return ms;
fail:
    kfree(ms);
    atomic_dec(defrag_count());
    return nullptr;
}

ip_masq* ip_masq_new_vs(int proto, u32 maddr, u16 mport, u32 saddr, u16 sport, u32 daddr, u16 dport,
                        unsigned mflags)
{
    ip_masq* ms = masq_alloc(proto, maddr, mport, saddr, sport, daddr, dport, mflags);
    if (!ms) {
        if (masq_new_vs_fails.next())
            printk("<3>IPVS: ip_masq_new_vs(proto=%s): no memory available.\n", masq_proto_name(proto));
        return nullptr;
    }
    masq_new_vs_fails.reset();
    ip_masq_timeout_table* tt = ip_vs_timeout_table;
    atomic_inc(&tt->refcnt);
    ms->timeout_table = tt;
    masq_lock(mflags);
    ip_vs_hash(ms);
    masq_unlock(mflags);
    ip_masq_bind_app(ms);
    atomic_inc(&ms->refcnt);
    masq_set_state_timeout(ms, IP_MASQ_S_NONE);
    return ms;
}

int ip_masq_control_add(ip_masq* ms, ip_masq* ctl_ms)
{
    if (ms->control) {
        printk("<3>IP_MASQ:request control ADD for already controlled: %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\n",
               QUAD(ms->saddr), ntohs(ms->sport), QUAD(ms->daddr), ntohs(ms->dport));
        ip_masq_control_del(ms);
    }
    ms->control = ctl_ms;
    atomic_inc(&ctl_ms->n_control);
    return 0;
}

int ip_masq_control_del(ip_masq* ms)
{
    ip_masq* ctl_ms = ms->control;
    if (!ctl_ms) {
        printk("<3>IP_MASQ:request control DEL for uncontrolled: %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\n",
               QUAD(ms->saddr), ntohs(ms->sport), QUAD(ms->daddr), ntohs(ms->dport));
        return -EINVAL;
    }
    ms->control = nullptr;
    if (atomic_read(&ctl_ms->n_control) == 0) {
        printk("<3>IP_MASQ:BUG control DEL with n=0 : %d.%d.%d.%d:%d to %d.%d.%d.%d:%d\n",
               QUAD(ms->saddr), ntohs(ms->sport), QUAD(ms->daddr), ntohs(ms->dport));
        return -EINVAL;
    }
    atomic_dec(&ctl_ms->n_control);
    return 0;
}

int ip_masq_control_get(ip_masq* ms) { return atomic_read(&ms->n_control); }

int ip_masq_get_debug_level() { return sysctl_ip_masq_debug; }
int ip_masq_get_dynaddr() { return sysctl_ip_dynaddr; }

// One listing line of an entry, padded to the fixed width.
static int masq_line(char* buf, const ip_masq* ms)
{
    char temp[129];
    unsigned long left = timer_pending(&ms->timer) ? ms->timer.expires - jiffies : 0;
    sprintf(temp, "%s %08X:%04X %08X:%04X %04X %08X %6d %6d %7lu", masq_proto_name(ms->protocol),
            ntohl(ms->saddr), ntohs(ms->sport), ntohl(ms->daddr), ntohs(ms->dport), ntohs(ms->mport),
            ms->out_seq.init_seq, ms->out_seq.delta, ms->out_seq.previous_delta, left);
    return sprintf(buf, "%-127s\n", temp);
}

static int ip_msqhst_procinfo(char* buffer, char** start, off_t offset, int length, int)
{
    constexpr int LINE = 128;
    off_t pos = LINE;
    int len = 0;
    if (offset < LINE) {
        char temp[129];
        sprintf(temp, "Prc FromIP   FPrt ToIP     TPrt Masq Init-seq  Delta PDelta Expires (free=%d,%d,%d)",
                atomic_read(&ip_masq_free_ports[0]), atomic_read(&ip_masq_free_ports[1]),
                atomic_read(&ip_masq_free_ports[2]));
        len = sprintf(buffer, "%-127s\n", temp);
    }
    // The m table first, then the virtual server's connections.
    struct { list_head* tab; int size; } tables[] = {{ip_masq_m_table, IP_MASQ_TAB_SIZE},
                                                     {ip_vs_table, ip_vs_table ? IP_VS_TAB_SIZE : 0}};
    for (auto& t : tables) {
        for (int idx = 0; idx < t.size; idx++) {
            read_lock(&__ip_masq_lock);
            for (list_head* l = t.tab[idx].next; l != &t.tab[idx]; l = l->next) {
                pos += LINE;
                if (pos <= offset)
                    continue;
                len += masq_line(buffer + len, list_entry(l, ip_masq, m_list));
                if (len >= length) {
                    read_unlock(&__ip_masq_lock);
                    goto done;
                }
            }
            read_unlock(&__ip_masq_lock);
        }
    }
done:
    return ip_masq_proc_window(buffer, start, offset, length, pos, len);
}

int ip_masq_proc_window(char* buffer, char** start, off_t offset, int length, off_t pos, int len)
{
    int begin = len - int(pos - offset);
    *start = buffer + begin;
    len -= begin;
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

int ip_masq_proc_register(proc_entry* ent)
{
    if (!proc_net_ip_masq)
        return -1;
    return proc_register(proc_net_ip_masq, ent);
}

void ip_masq_proc_unregister(proc_entry* ent)
{
    if (proc_net_ip_masq && ent)
        proc_unregister(proc_net_ip_masq, ent->low_ino);
}

static void masq_proc_init()
{
    if (proc_net_ip_masq)
        return;
    proc_net_ip_masq = create_proc_entry("ip_masq", S_IFDIR, proc_net);
    if (!proc_net_ip_masq)
        printk("<3>IP_MASQ:Could not create \"/proc/net/ip_masq\" entry\n");
}

int ip_masq_init()
{
    for (int i = 0; i < IP_MASQ_TAB_SIZE; i++) {
        INIT_LIST_HEAD(&ip_masq_m_table[i]);
        INIT_LIST_HEAD(&ip_masq_s_table[i]);
        INIT_LIST_HEAD(&ip_masq_d_table[i]);
    }
    if (proc_entry* ent = create_proc_entry("ip_masquerade", 0444, proc_net))
        ent->get_info = ip_msqhst_procinfo;
    masq_proc_init();
    static const struct { const char* name; unsigned long proto; } files[] = {
        {"tcp", IPPROTO_TCP}, {"udp", IPPROTO_UDP}, {"icmp", IPPROTO_ICMP}};
    if (proc_net_ip_masq)
        for (auto& f : files)
            if (proc_entry* ent = create_proc_entry(f.name, 0444, proc_net_ip_masq)) {
                ent->read_proc = ip_masq_user_info;
                ent->data = (void*)f.proto;
            }
    sltimer_init();
    ip_vs_init();
    if (!timer_pending(&slow_timer)) {
        slow_timer.expires = jiffies + HZ;
        add_timer(&slow_timer);
    }
    ip_masq_app_init();
    ip_masq_mod_init();
    return 0;
}
