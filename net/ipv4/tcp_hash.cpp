// TCP's tables: the established hash (TIME-WAIT buckets in its upper
// half), the listening hash, the bind buckets of local ports and the cache
// of recently found connections; port allocation, hashing, the lookups of
// arriving segments, start-up, and the create and destroy steps of a sock.
//
// Locking: every change happens with bottom halves excluded, because the
// lookups run in the network bottom half and take no lock.
#include <vemox/tcp.h>
#include "tcp_tables.h"
#include <vemox/transport.h>
#include <vemox/inetdevice.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/in.h>

sock** tcp_ehash;
int tcp_ehash_size;
sock* tcp_listening_hash[TCP_LHTABLE_SIZE];
sock* tcp_regs[TCP_REGS_SIZE];
tcp_bind_bucket** tcp_bhash;
int tcp_bhash_size;
int tcp_port_rover = 1024 - 1;
kmem_cache* tcp_openreq_cachep;
kmem_cache* tcp_bucket_cachep;
kmem_cache* tcp_timewait_cachep;

namespace {

int sk_hashfn(sock* sk) { return tcp_hashfn(sk->rcv_saddr, sk->local_port, sk->daddr, sk->dport, tcp_ehash_size); }

tcp_bind_bucket* find_bucket(unsigned short port)
{
    for (tcp_bind_bucket* tb = tcp_bhash[tcp_bhashfn(port, tcp_bhash_size)]; tb; tb = tb->next)
        if (tb->port == port)
            return tb;
    return nullptr;
}

void add_owner(tcp_bind_bucket* tb, sock* sk)
{
    tcp_bind_next(sk) = tb->owners;
    if (tb->owners)
        tcp_bind_pprev(tb->owners) = &tcp_bind_next(sk);
    tb->owners = sk;
    tcp_bind_pprev(sk) = &tb->owners;
    sk->bind_bucket = tb;
}

// Another owner keeps sk off the port: same device binding, one of them
// unwilling to share (or listening), and addresses that overlap.
bool bind_conflict(tcp_bind_bucket* tb, sock* sk)
{
    for (sock* o = tb->owners; o; o = tcp_bind_next(o)) {
        if (o == sk || o->bound_dev != sk->bound_dev)
            continue;
        if (sk->reuse_addr && o->reuse_addr && o->state != TCP_LISTEN)
            continue;
        if (!o->rcv_saddr || !sk->rcv_saddr || o->rcv_saddr == sk->rcv_saddr)
            return true;
    }
    return false;
}

// Matches sockets and TIME-WAIT buckets alike (their leading fields agree).
bool conn_matches(const sock* s, u32 raddr, u16 rport, u32 laddr, u16 hnum, int dif)
{
    return s->daddr == raddr && s->rcv_saddr == laddr && s->dport == rport && s->local_port == hnum &&
           (!s->bound_dev || s->bound_dev == dif);
}

sock* full_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif)
{
    u16 hnum = ntohs(lport);
    sock** reg = tcp_regs_slot(rport);
    sock* sk = *reg;
    if (sk && conn_matches(sk, raddr, rport, laddr, hnum, dif))
        return sk;
    if (!tcp_ehash)
        return nullptr;
    int hash = tcp_hashfn(laddr, hnum, raddr, rport, tcp_ehash_size);
    for (sk = tcp_ehash[hash]; sk; sk = sk->next)
        if (conn_matches(sk, raddr, rport, laddr, hnum, dif)) {
            if (sk->state == TCP_ESTABLISHED)
                *reg = sk;
            return sk;
        }
    for (sk = tcp_ehash[hash + tcp_ehash_size / 2]; sk; sk = sk->next)
        if (conn_matches(sk, raddr, rport, laddr, hnum, dif))
            return sk;
    return tcp_v4_lookup_listener(laddr, hnum, dif);
}

// Pages of hash heads for a machine: one table page per 256 pages of
// memory, rounded up to a power of two.
unsigned long hash_goal_order()
{
    unsigned long goal = num_physpages >> 8;
    unsigned long order = 0;
    while ((1ul << order) < goal)
        order++;
    return order;
}

void* alloc_table(unsigned long& order, const char* fail)
{
    for (;;) {
        auto p = reinterpret_cast<void*>(__get_free_pages(GFP_ATOMIC, order));
        if (p) {
            memset(p, 0, PAGE_SIZE << order);
            return p;
        }
        if (order == 0)
            panic("%s", fail);
        order--;
    }
}

}  // namespace

void tcp_init()
{
    tcp_openreq_cachep = kmem_cache_create("tcp_open_request", sizeof(open_request), 0, SLAB_HWCACHE_ALIGN,
                                           nullptr, nullptr);
    if (!tcp_openreq_cachep)
        panic("tcp_init: Cannot alloc open_request cache.");
    tcp_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0, SLAB_HWCACHE_ALIGN,
                                          nullptr, nullptr);
    if (!tcp_bucket_cachep)
        panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
    tcp_timewait_cachep = kmem_cache_create("tcp_tw_bucket", sizeof(tcp_tw_bucket), 0, SLAB_HWCACHE_ALIGN,
                                            nullptr, nullptr);
    if (!tcp_timewait_cachep)
        panic("tcp_init: Cannot alloc tcp_tw_bucket cache.");

    unsigned long order = hash_goal_order();
    tcp_ehash = static_cast<sock**>(alloc_table(order, "Failed to allocate TCP established hash table\n"));
    tcp_ehash_size = int((PAGE_SIZE << order) / sizeof(sock*));
    if (tcp_ehash_size > 65536)
        order = 6;
    tcp_bhash = static_cast<tcp_bind_bucket**>(alloc_table(order, "Failed to allocate TCP bind hash table\n"));
    tcp_bhash_size = int((PAGE_SIZE << order) / sizeof(tcp_bind_bucket*));
    printk("TCP: Hash tables configured (ehash %d bhash %d)\n", tcp_ehash_size, tcp_bhash_size);
}

tcp_bind_bucket* tcp_bucket_create(unsigned short port)
{
    auto tb = static_cast<tcp_bind_bucket*>(kmem_cache_alloc(tcp_bucket_cachep, GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tcp_bind_bucket** head = &tcp_bhash[tcp_bhashfn(port, tcp_bhash_size)];
    tb->port = port;
    tb->fastreuse = 0;
    tb->owners = nullptr;
    tb->next = *head;
    if (*head)
        (*head)->pprev = &tb->next;
    *head = tb;
    tb->pprev = head;
    return tb;
}

int tcp_v4_get_port(sock* sk, unsigned short snum)
{
    bh_atomic_guard guard;
    tcp_bind_bucket* tb = nullptr;
    if (!snum) {
        // Only ports nobody holds at all are handed out, so the search never
        // looks at owners.
        int low = sysctl_local_port_range[0];
        int high = sysctl_local_port_range[1];
        int remaining = high - low + 1;
        int rover = tcp_port_rover;
        bool found = false;
        while (remaining > 0) {
            rover++;
            if (rover < low || rover > high)
                rover = low;
            if (!find_bucket((unsigned short)rover)) {
                found = true;
                break;
            }
            remaining--;
        }
        tcp_port_rover = rover;
        if (!found)
            return 1;
        snum = (unsigned short)rover;
    } else {
        tb = find_bucket(snum);
        if (tb && tb->owners) {
            if (tb->fastreuse && sk->reuse_addr)
                goto bound;
            if (bind_conflict(tb, sk))
                return 1;
        }
    }
    if (!tb && !(tb = tcp_bucket_create(snum)))
        return 1;
    if (!tb->owners)
        tb->fastreuse = sk->reuse_addr && sk->state != TCP_LISTEN;
    else if (tb->fastreuse && (!sk->reuse_addr || sk->state == TCP_LISTEN))
        tb->fastreuse = 0;
bound:
    sk->local_port = snum;
    add_owner(tb, sk);
    return 0;
}

void __tcp_put_port(sock* sk)
{
    tcp_bind_bucket* tb = sk->bind_bucket;
    if (!tb)
        return;
    sock* next = tcp_bind_next(sk);
    if (next)
        tcp_bind_pprev(next) = tcp_bind_pprev(sk);
    *tcp_bind_pprev(sk) = next;
    tcp_bind_next(sk) = nullptr;
    tcp_bind_pprev(sk) = nullptr;
    sk->bind_bucket = nullptr;
    if (!tb->owners)
        tcp_bucket_release(tb);
}

void tcp_bucket_release(tcp_bind_bucket* tb)
{
    if (tb->next)
        tb->next->pprev = tb->pprev;
    *tb->pprev = tb->next;
    kmem_cache_free(tcp_bucket_cachep, tb);
}

void tcp_put_port(sock* sk)
{
    bh_atomic_guard guard;
    __tcp_put_port(sk);
}

void tcp_inherit_port(sock* listener, sock* child)
{
    bh_atomic_guard guard;
    tcp_bind_bucket* tb = listener->bind_bucket;
    if (!tb || child->local_port != listener->local_port)
        tb = find_bucket(child->local_port);
    if (tb)
        add_owner(tb, child);
}

void tcp_v4_hash(sock* sk)
{
    if (sk->state == TCP_CLOSE)
        return;
    bh_atomic_guard guard;
    if (sk->state == TCP_LISTEN) {
        tcp_chain_insert(&tcp_listening_hash[tcp_lhashfn(sk->local_port)], sk);
        return;
    }
    tcp_hash_slot(sk) = sk_hashfn(sk);
    tcp_chain_insert(&tcp_ehash[tcp_hash_slot(sk)], sk);
}

void tcp_v4_unhash(sock* sk)
{
    bh_atomic_guard guard;
    if (sk->pprev) {
        tcp_chain_unlink(sk);
        tcp_regs_forget(sk);
    }
    __tcp_put_port(sk);
}

void __tcp_v4_rehash(sock* sk)
{
    tcp_hash_slot(sk) = sk_hashfn(sk);
    if (sk->pprev) {
        tcp_chain_unlink(sk);
        tcp_regs_forget(sk);
    }
    tcp_chain_insert(&tcp_ehash[tcp_hash_slot(sk)], sk);
}

sock* tcp_v4_lookup_listener(u32 laddr, unsigned short hnum, int dif)
{
    sock* best = nullptr;
    int best_score = 0;
    for (sock* sk = tcp_listening_hash[tcp_lhashfn(hnum)]; sk; sk = sk->next) {
        if (sk->local_port != hnum)
            continue;
        int score = 1;
        if (sk->rcv_saddr) {
            if (sk->rcv_saddr != laddr)
                continue;
            score = 2;
        }
        if (sk->bound_dev) {
            if (sk->bound_dev != dif)
                continue;
            score++;
        }
        if (score == 3)
            return sk;
        if (score > best_score) {
            best = sk;
            best_score = score;
        }
    }
    return best;
}

sock* tcp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif)
{
    return full_lookup(raddr, rport, laddr, lport, dif);
}

sock* tcp_v4_get_sock(sk_buff* skb, tcphdr* th)
{
    iphdr* iph = ip_hdr(skb);
    return full_lookup(iph->saddr, th->source, iph->daddr, th->dest, skb->dev ? skb->dev->ifindex : 0);
}

sock* tcp_v4_proxy_lookup(unsigned short num, u32 raddr, unsigned short rnum, u32 laddr, netdevice* dev,
                          unsigned short pnum, int dif)
{
    u32 paddr = 0;
    if (inetdev* in_dev = dev ? in_dev_of(dev) : nullptr)
        if (in_dev->ifa_list)
            paddr = in_dev->ifa_list->ifa_local;
    sock* best = nullptr;
    int best_score = 0;
    tcp_bind_bucket* tb = find_bucket(num);
    for (int pass = 0; pass < 2; pass++) {
        for (sock* s = tb ? tb->owners : nullptr; s; s = tcp_bind_next(s)) {
            int score = 0;
            if (s->rcv_saddr) {
                bool redirected = s->local_port == pnum && s->rcv_saddr == paddr;
                bool direct = s->local_port == num && s->rcv_saddr == laddr;
                if (!redirected && !direct)
                    continue;
                score++;
            }
            if (s->daddr) {
                if (s->daddr != raddr)
                    continue;
                score++;
            }
            if (s->dport) {
                if (s->dport != rnum)
                    continue;
                score++;
            }
            if (s->bound_dev) {
                if (s->bound_dev != dif)
                    continue;
                score++;
            }
            if (score == 4 && s->local_port == num)
                return s;
            if (score > best_score && (s->local_port == pnum || s->rcv_saddr)) {
                best = s;
                best_score = score;
            }
        }
        tb = find_bucket(pnum);
        if (!tb)
            break;
    }
    return best;
}

int tcp_v4_unique_address(sock* sk)
{
    bh_atomic_guard guard;
    tcp_bind_bucket* tb = find_bucket(sk->local_port);
    if (!tb || !tb->owners)
        return 1;
    sock* found = full_lookup(sk->daddr, sk->dport, sk->rcv_saddr, htons(sk->local_port), sk->bound_dev);
    return !found || found->state == TCP_LISTEN;
}

int tcp_v4_init_sock(sock* sk)
{
    tcp_conn* tp = tcp_sk(sk);
    memset(tp, 0, sizeof(*tp));
    skb_queue_head_init(&tp->ofo_queue);
    tcp_init_xmit_timers(sk);
    tp->rto = TCP_TIMEOUT_INIT;
    tp->rttvar = TCP_TIMEOUT_INIT;
    tp->mss_limit = 65535;
    tp->cwnd = 2;
    tp->ssthresh = 0x7fffffff;
    tp->rcv_mss_estimate = TCP_DEFAULT_MSS;
    tp->syn_queue_tail = &tp->syn_queue_head;
    tp->af_ops = &ipv4_specific;
    sk->state = TCP_CLOSE;
    sk->conn_limit = 128;
    sk->write_space = tcp_write_space;
    return 0;
}

int tcp_v4_destroy_sock(sock* sk)
{
    tcp_clear_xmit_timers(sk);
    if (sk->keepalive)
        tcp_slot_put(TCP_SLT_KEEPALIVE);
    skb_queue_purge(&sk->send_queue);
    skb_queue_purge(&tcp_sk(sk)->ofo_queue);
    if (sk->bind_bucket)
        tcp_put_port(sk);
    return 0;
}

void v4_addr2sockaddr(sock* sk, sockaddr* addr)
{
    auto sin = reinterpret_cast<sockaddr_in*>(addr);
    sin->sin_family = 2;
    sin->sin_port = sk->dport;
    sin->sin_addr = sk->daddr;
}

tcp_bind_bucket* tcp_bucket_ensure(unsigned short port)
{
    bh_atomic_guard guard;
    tcp_bind_bucket* tb = find_bucket(port);
    return tb ? tb : tcp_bucket_create(port);
}
