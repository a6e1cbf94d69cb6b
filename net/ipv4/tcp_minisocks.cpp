// TIME-WAIT buckets: a closing connection leaves behind a small record of
// its four-tuple and sequence state that answers late segments for about a
// minute, sits where the socket sat in the lookups, the port's owners and
// the protocol's list, and waits on an eight-slot death row served by the
// slow timer.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/mm.h>
#include <asm/softirq.h>
#include "tcp_tables.h"

tcp_tw_bucket* tcp_tw_death_row[TCP_TWKILL_SLOTS];
int tcp_tw_death_row_slot;

namespace {

sock* as_sock(tcp_tw_bucket* tw) { return reinterpret_cast<sock*>(tw); }

// The bucket takes sk's place among the owners of its port.
void take_bind_place(sock* sk, tcp_tw_bucket* tw)
{
    tcp_bind_bucket* tb = sk->bind_bucket;
    tw->tb = tb;
    if (!tb)
        return;
    sock* next = tcp_bind_next(sk);
    tw->bind_next = next;
    tw->bind_pprev = tcp_bind_pprev(sk);
    *tcp_bind_pprev(sk) = as_sock(tw);
    if (next)
        tcp_bind_pprev(next) = &tcp_bind_next(as_sock(tw));
    tcp_bind_next(sk) = nullptr;
    tcp_bind_pprev(sk) = nullptr;
    sk->bind_bucket = nullptr;
}

// And its place in the protocol's socket list (which then counts one
// socket fewer).
void take_list_place(sock* sk, tcp_tw_bucket* tw)
{
    prot* p = sk->prot;
    // Only a TCP sock has a place for a bucket: any other here is a record
    // freed and made again as another protocol's sock while TCP still used
    // it, and the bucket would land on that protocol's list.
    if (p != &tcp_prot) {
        printk(KERN_ERR "tcp_time_wait: sock %p is not TCP's (protocol %s): its list is left alone\n", (void*)sk,
               p ? p->name : "none");
        return;
    }
    auto next = static_cast<sock*>(sk->ipv4_links[0]);
    auto prev = static_cast<sock*>(sk->ipv4_links[1]);
    if (!prev && p->sklist_next != sk)
        return;
    tw->sklist_next = next;
    tw->sklist_prev = prev;
    if (prev)
        prev->ipv4_links[0] = tw;
    else
        p->sklist_next = as_sock(tw);
    if (next)
        next->ipv4_links[1] = tw;
    else
        p->sklist_prev = as_sock(tw);
    sk->ipv4_links[0] = sk->ipv4_links[1] = nullptr;
    p->inuse--;
}

void leave_list(tcp_tw_bucket* tw)
{
    prot* p = &tcp_prot;
    auto next = static_cast<sock*>(tw->sklist_next);
    auto prev = static_cast<sock*>(tw->sklist_prev);
    if (!prev && p->sklist_next != as_sock(tw))
        return;
    if (prev)
        prev->ipv4_links[0] = next;
    else
        p->sklist_next = next;
    if (next)
        next->ipv4_links[1] = prev;
    else
        p->sklist_prev = prev;
    tw->sklist_next = tw->sklist_prev = nullptr;
}

void death_row_insert(tcp_tw_bucket* tw)
{
    int slot = (tcp_tw_death_row_slot - 1) & (TCP_TWKILL_SLOTS - 1);
    tcp_tw_bucket** head = &tcp_tw_death_row[slot];
    tw->death_next = *head;
    if (*head)
        (*head)->death_pprev = &tw->death_next;
    *head = tw;
    tw->death_pprev = head;
    tw->death_slot = slot;
}

void death_row_unlink(tcp_tw_bucket* tw)
{
    if (!tw->death_pprev)
        return;
    if (tw->death_next)
        tw->death_next->death_pprev = tw->death_pprev;
    *tw->death_pprev = tw->death_next;
    tw->death_next = nullptr;
    tw->death_pprev = nullptr;
}

}  // namespace

void tcp_time_wait(sock* sk)
{
    auto tw = static_cast<tcp_tw_bucket*>(kmem_cache_alloc(tcp_timewait_cachep, GFP_ATOMIC));
    if (tw) {
        tcp_conn* tp = tcp_sk(sk);
        *tw = tcp_tw_bucket{};
        tw->daddr = sk->daddr;
        tw->rcv_saddr = sk->rcv_saddr;
        tw->dport = sk->dport;
        tw->local_port = sk->local_port;
        tw->bound_dev = sk->bound_dev;
        tw->state = TCP_TIME_WAIT;
        tw->sport = sk->sport;
        tw->family = sk->family;
        tw->reuse_addr = sk->reuse_addr;
        tw->rcv_nxt = tp->rcv_nxt;
        tw->snd_nxt = tp->snd_nxt;
        tw->tw_window = u16(tcp_select_window(sk) >> tp->rcv_wind_scale);
        tw->af_ops = tp->af_ops;
        {
            bh_atomic_guard guard;
            if (sk->pprev) {
                tcp_chain_unlink(sk);
                tcp_regs_forget(sk);
            }
            take_bind_place(sk, tw);
            take_list_place(sk, tw);
            tcp_chain_insert(&tcp_ehash[tcp_ehash_size / 2 + tcp_hash_slot(sk)], as_sock(tw));
        }
        tcp_tw_schedule(tw);
    }
    // Without a bucket the socket still closes and frees its port at once.
    tcp_enter_state(sk, TCP_CLOSE);
    sk->shutdown_mask = RCV_SHUTDOWN | SEND_SHUTDOWN;
    if (!sk->dead)
        sk->state_change(sk);
}

int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcphdr* th, unsigned len)
{
    tcp_seg_cb* cb = TCP_SKB_CB(skb);
    if ((th->flags & (TCP_FLAG_SYN | TCP_FLAG_RST)) == TCP_FLAG_SYN && after(cb->seq, tw->rcv_nxt)) {
        // A new incarnation: start far enough beyond what the old one sent
        // that its late segments cannot be taken for the new one's.
        u32 isn = tw->snd_nxt + TCP_TW_ISN_STEP;
        if (!isn)
            isn = 1;
        const tcp_af_ops* af = tw->af_ops;
        tcp_tw_deschedule(tw);
        tcp_timewait_kill(tw);
        sock* sk = af->get_sock(skb, th);
        if (sk && atomic_read(&sk->user_count) == 0) {
            skb_set_owner_r(skb, sk);
            if (af->conn_request(sk, skb, isn) < 0)
                return TCP_TW_RST;
        }
        return TCP_TW_DROP;
    }
    if (th->flags & TCP_FLAG_RST) {
        if (!sysctl_tcp_rfc1337) {
            tcp_tw_deschedule(tw);
            tcp_timewait_kill(tw);
        }
        return TCP_TW_DROP;
    }
    if (th->flags & TCP_FLAG_ACK)
        tcp_tw_reschedule(tw);
    bool carries = len > unsigned(tcp_doff(th) * 4) || (th->flags & TCP_FLAG_FIN);
    if (!after(cb->end_seq, tw->rcv_nxt) && carries)
        return TCP_TW_ACK;
    return TCP_TW_DROP;
}

void tcp_timewait_kill(tcp_tw_bucket* tw)
{
    bh_atomic_guard guard;
    if (tcp_bind_bucket* tb = tw->tb) {
        auto next = static_cast<sock*>(tw->bind_next);
        if (next)
            tcp_bind_pprev(next) = static_cast<sock**>(tw->bind_pprev);
        *static_cast<sock**>(tw->bind_pprev) = next;
        tw->tb = nullptr;
        if (!tb->owners)
            tcp_bucket_release(tb);
    }
    if (tw->pprev)
        tcp_chain_unlink(as_sock(tw));
    leave_list(tw);
    kmem_cache_free(tcp_timewait_cachep, tw);
}

void tcp_tw_schedule(tcp_tw_bucket* tw)
{
    death_row_insert(tw);
    tcp_slot_get(TCP_SLT_TWKILL);
}

void tcp_tw_reschedule(tcp_tw_bucket* tw)
{
    death_row_unlink(tw);
    death_row_insert(tw);
}

void tcp_tw_deschedule(tcp_tw_bucket* tw)
{
    death_row_unlink(tw);
    tcp_slot_put(TCP_SLT_TWKILL);
}

void tcp_twkill(unsigned long)
{
    tcp_tw_bucket* tw = tcp_tw_death_row[tcp_tw_death_row_slot];
    tcp_tw_death_row[tcp_tw_death_row_slot] = nullptr;
    int killed = 0;
    while (tw) {
        tcp_tw_bucket* next = tw->death_next;
        tw->death_pprev = nullptr;
        tcp_timewait_kill(tw);
        killed++;
        tw = next;
    }
    atomic_sub(killed, &tcp_slt_array[TCP_SLT_TWKILL].count);
    tcp_tw_death_row_slot = (tcp_tw_death_row_slot + 1) & (TCP_TWKILL_SLOTS - 1);
}
