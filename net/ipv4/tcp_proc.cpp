// What /proc/net/tcp shows of TCP's sockets and of a listener's pending
// requests beyond the sock record itself.
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/timer.h>

void tcp_proc_state_of(sock* sk, tcp_proc_state* st)
{
    if (sk->state == TCP_TIME_WAIT) {
        // The bucket's slot is emptied when the death row comes round to it.
        auto* tw = reinterpret_cast<tcp_tw_bucket*>(sk);
        st->tw_slots = ((tw->death_slot - tcp_tw_death_row_slot) & int(TCP_TWKILL_SLOTS - 1)) + 1;
        return;
    }
    tcp_conn* tp = tcp_sk(sk);
    if (sk->state == TCP_LISTEN)
        return;
    st->tx_queue = tp->queued_end_seq - tp->snd_una;
    st->rx_queue = tp->rcv_nxt - tp->read_seq;
    st->retransmits = int(tp->rto_expiries);
    st->retransmit_timer = &tp->resend_timer;
    st->probe_timer = &tp->window_probe_timer;
}

void tcp_for_each_request(sock* listener, void (*fn)(void* arg, const tcp_proc_request& req), void* arg)
{
    for (open_request* req = tcp_sk(listener)->syn_queue_head; req; req = req->next) {
        tcp_proc_request r{};
        r.has_child = req->child != nullptr;
        r.local_addr = req->local_addr;
        r.remote_addr = req->remote_addr;
        r.remote_port = req->remote_port;
        r.expires = req->resend_at;
        r.retrans = req->synack_resends;
        fn(arg, r);
    }
}
