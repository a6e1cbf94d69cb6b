// Stand-ins for the data path of TCP (input and acknowledgements, output,
// timers, receive queueing) until it is built. Each is declared through
// tcp.h; whoever builds one removes it here.
#include <vemox/tcp.h>

extern "C" {
[[gnu::weak]] int sysctl_tcp_timestamps = 1;
[[gnu::weak]] int sysctl_tcp_window_scaling = 1;
[[gnu::weak]] int sysctl_tcp_sack = 1;
[[gnu::weak]] int sysctl_tcp_retrans_collapse = 1;
[[gnu::weak]] int sysctl_tcp_syn_retries = 10;
[[gnu::weak]] int sysctl_tcp_max_ka_probes = 5;
[[gnu::weak]] int sysctl_tcp_keepalive_time = 720000;
[[gnu::weak]] int sysctl_tcp_keepalive_probes = 9;
[[gnu::weak]] int sysctl_tcp_retries1 = 7;
[[gnu::weak]] int sysctl_tcp_retries2 = 15;
[[gnu::weak]] int tcp_retr1_max = 255;
}

[[gnu::weak]] tcp_sl_timer tcp_slt_array[TCP_SLT_MAX];
[[gnu::weak]] timer_list tcp_slow_timer;
[[gnu::weak]] void __tcp_inc_slow_timer(tcp_sl_timer*) {}

[[gnu::weak]] int tcp_rcv_established(sock*, sk_buff* skb, tcphdr*, unsigned)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int tcp_rcv_state_process(sock*, sk_buff* skb, tcphdr*, unsigned)
{
    kfree_skb(skb);
    return 0;
}
[[gnu::weak]] int tcp_ack(sock*, tcphdr*, u32, u32, unsigned) { return 0; }
[[gnu::weak]] void tcp_parse_options(sock*, tcphdr*, tcp_conn*, int) {}
[[gnu::weak]] void tcp_reset(sock*) {}
[[gnu::weak]] void tcp_delack_estimator(tcp_conn*) {}

[[gnu::weak]] void tcp_transmit_skb(sock*, sk_buff* skb)
{
    if (skb)
        kfree_skb(skb);
}
[[gnu::weak]] void tcp_send_skb(sock*, sk_buff* skb, int) { kfree_skb(skb); }
[[gnu::weak]] void tcp_write_xmit(sock*) {}
[[gnu::weak]] int tcp_fragment(sock*, sk_buff*, u32) { return -1; }
[[gnu::weak]] int tcp_sync_mss(sock* sk, u32) { return tcp_sk(sk)->mss_cur; }
[[gnu::weak]] int tcp_effective_mss(sock* sk) { return tcp_sk(sk)->mss_cur; }
[[gnu::weak]] u32 __tcp_select_window(sock*) { return 0; }
[[gnu::weak]] int tcp_retransmit_skb(sock*, sk_buff*) { return 1; }
[[gnu::weak]] void tcp_simple_retransmit(sock*) {}
[[gnu::weak]] void tcp_xmit_retransmit_queue(sock*) {}
[[gnu::weak]] void tcp_fack_retransmit(sock*) {}
[[gnu::weak]] void tcp_push_queued(sock*) {}
[[gnu::weak]] void tcp_send_fin(sock*) {}
[[gnu::weak]] void tcp_send_active_reset(sock*) {}
[[gnu::weak]] int tcp_send_synack(sock*) { return -12; }
[[gnu::weak]] sk_buff* tcp_make_synack(sock*, dst*, open_request*, int) { return nullptr; }
[[gnu::weak]] void tcp_connect(sock*, sk_buff* buff, int) { kfree_skb(buff); }
[[gnu::weak]] void tcp_send_ack(sock*) {}
[[gnu::weak]] void tcp_send_delayed_ack(tcp_conn*, int) {}
[[gnu::weak]] void tcp_write_wakeup(sock*) {}
[[gnu::weak]] void tcp_send_probe0(sock*) {}
[[gnu::weak]] void tcp_initial_window(u32, u32, u32* rcv_wnd, u32* window_clamp, int, u8* rcv_wscale)
{
    *rcv_wnd = 0;
    *window_clamp = 0;
    *rcv_wscale = 0;
}

[[gnu::weak]] void tcp_init_xmit_timers(sock*) {}
[[gnu::weak]] void tcp_reset_xmit_timer(sock*, int, unsigned long) {}
[[gnu::weak]] void tcp_clear_xmit_timers(sock*) {}
[[gnu::weak]] void tcp_retransmit_timer(unsigned long) {}
[[gnu::weak]] void tcp_delack_timer(unsigned long) {}
[[gnu::weak]] void tcp_probe_timer(unsigned long) {}
[[gnu::weak]] void tcp_sltimer_handler(unsigned long) {}
[[gnu::weak]] void tcp_syn_recv_timer(unsigned long) {}
[[gnu::weak]] void tcp_keepalive(unsigned long) {}
[[gnu::weak]] int tcp_write_err(sock*, int) { return 0; }

[[gnu::weak]] int tcp_data(sk_buff*, sock*, unsigned) { return 0; }
[[gnu::weak]] void tcp_data_queue(sock*, sk_buff* skb) { kfree_skb(skb); }
[[gnu::weak]] void tcp_ofo_queue(sock*) {}
[[gnu::weak]] void tcp_check_urg(sock*, tcphdr*) {}
[[gnu::weak]] void tcp_fin(sk_buff*, sock*, tcphdr*) {}
[[gnu::weak]] int prune_queue(sock*) { return 0; }
[[gnu::weak]] void tcp_ack_decision(sock*) {}
