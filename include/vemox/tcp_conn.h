// The TCP connection record embedded in every sock, and the TCP part of a
// buffer's control block. See tcp.h for the rest of TCP.
#pragma once

#include <vemox/types.h>
#include <vemox/timer.h>
#include <vemox/skbuff.h>

struct tcp_af_ops;
struct open_request;

// ---------------------------------------------------------------------------
// The TCP part of a buffer's control block, after the IPv4 part.

struct tcp_seg_cb {
    u32 seq;
    u32 end_seq;      // seq + data + 1 for SYN + 1 for FIN
    u32 sent_time;    // last (re)transmission; also the TSval sent
    u8 flags;         // TCP_FLAG_*
    u8 sack_state;    // TCPCB_SACKED_*
    u16 urgent_ptr;   // host order
    u32 ack_seq;
};
static_assert(sizeof(tcp_seg_cb) == 20);

constexpr u8 TCPCB_SACKED_ACKED = 0x01;
constexpr u8 TCPCB_SACKED_RETRANS = 0x02;

// ---------------------------------------------------------------------------
// The connection record, embedded in sock.

struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

struct tcp_conn {
    s32 header_len;         // 20, or 32 with time stamps
    u32 prediction_word;    // header-prediction word; 0 disables the fast path
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 snd_una;
    u32 last_ack_time;
    u32 last_data_time;
    u32 srtt;               // ticks x 8; 0 = no sample yet
    u32 ack_timeout;        // delayed-ACK time-out; TCP_QUICKACK flag
    u32 snd_wl1;
    u32 snd_wl2;
    u32 snd_wnd;            // already scaled
    u32 max_snd_wnd;
    u32 pmtu_seen;
    u16 mss_cur;
    u16 mss_limit;          // 65535 = unlimited
    u16 ip_options_len;
    u8 pending_probe;       // 0, TIME_KEEPOPEN or TIME_PROBE0
    u8 rto_expiries;
    u32 last_ack_sent;
    u32 backoff_shift;
    u32 rttvar;             // ticks x 4
    u32 cwnd;               // segments
    u32 rto;
    u32 unacked_segments;
    u32 fack_count;
    u32 retrans_in_flight;
    u32 recovery_seq;       // 0 = not in fast recovery
    u32 ssthresh;
    u16 cwnd_counter;
    u8 dupack_count;
    u8 acks_owed;
    u16 user_mss_limit;     // 0 = none
    timer_list resend_timer;
    timer_list ack_delay_timer;
    skb_queue ofo_queue;
    const tcp_af_ops* af_ops;
    sk_buff* first_unsent;
    sk_buff* retrans_next;
    u32 rcv_wnd;
    u32 rcv_adv_base;
    u32 queued_end_seq;
    u32 read_seq;
    u8 ts_agreed;
    u8 wscale_agreed;
    u8 sack_agreed;
    u8 ts_seen;
    u8 snd_wind_scale;
    u8 rcv_wind_scale;
    u8 retrans_pass_done;
    u32 peer_ts_val;
    u32 peer_ts_ecr;
    u32 ts_recent;
    u32 ts_recent_time;
    s32 sack_count;
    tcp_sack_block sack_blocks[4];
    timer_list window_probe_timer;
    u32 window_clamp;
    u32 unanswered_probes;
    u32 irs;
    u32 peer_fin_seq;
    u32 urgent_seq;
    u32 urgent_state;
    u32 last_big_segment;
    u32 rcv_mss_estimate;
    s32 appenders;
    open_request* syn_queue_head;
    open_request** syn_queue_tail;   // the last link field
    s32 syn_queue_len;
};
static_assert(sizeof(tcp_conn) == 320 || sizeof(void*) != 4);

