// TCP: the connection record inside sock, the per-segment control block,
// the request and TIME-WAIT records, the tables that find sockets, and every
// entry point of the protocol.
//
// Times are in jiffies (100 per second). Sequence numbers are compared
// modulo 2^32 (before/after below).
//
// Locking: a connection's record changes under its user lock (process
// context) or from the network bottom half while that lock is free; the
// hash tables, bind buckets and the lookup cache change only with bottom
// halves excluded, because lookups run in the bottom half without locks.
#pragma once

#include <vemox/types.h>
#include <vemox/timer.h>
#include <vemox/skbuff.h>
#include <vemox/sock.h>
#include <vemox/ip.h>
#include <vemox/tcp_conn.h>
#include <asm/atomic.h>
#include <uapi/socket.h>

struct family_ops;
struct sk_buff;
struct sock;
struct socket;
struct dst;
struct file;
struct poll_table_struct;
struct ip_options;
struct iphdr;
struct kmem_cache;
struct rt_cache_entry;
struct tcp_bind_bucket;
struct tcp_af_ops;
struct open_request;
struct tcp_tw_bucket;
struct netdevice;

// ---------------------------------------------------------------------------
// Wire header.

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 doff_res;     // data offset in 32-bit words in the high 4 bits
    u8 flags;        // TCP_FLAG_*
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);

static inline int tcp_doff(const tcphdr* th) { return th->doff_res >> 4; }
static inline void tcp_set_doff(tcphdr* th, int words) { th->doff_res = (u8)(words << 4); }

constexpr u8 TCP_FLAG_FIN = 0x01;
constexpr u8 TCP_FLAG_SYN = 0x02;
constexpr u8 TCP_FLAG_RST = 0x04;
constexpr u8 TCP_FLAG_PSH = 0x08;
constexpr u8 TCP_FLAG_ACK = 0x10;
constexpr u8 TCP_FLAG_URG = 0x20;

// Option kinds.
constexpr u8 TCPOPT_EOL = 0;
constexpr u8 TCPOPT_NOP = 1;
constexpr u8 TCPOPT_MSS = 2;
constexpr u8 TCPOPT_WINDOW = 3;
constexpr u8 TCPOPT_SACK_PERM = 4;
constexpr u8 TCPOPT_SACK = 5;
constexpr u8 TCPOPT_TIMESTAMP = 8;

// ---------------------------------------------------------------------------
// States (the state byte of sock). ESTABLISHED, SYN-SENT, CLOSED and LISTEN
// are in sock.h; SYN-RECEIVED, FIN-WAIT-1/2 and CLOSE-WAIT in transport.h.

constexpr u8 TCP_TIME_WAIT = 6;
constexpr u8 TCP_LAST_ACK = 9;
constexpr u8 TCP_CLOSING = 11;

constexpr u32 TCPF_STATE(int s) { return 1u << s; }
// Masks over (1 << state).
constexpr u32 TCPF_CONNECTED_WRITE = (1u << 1) | (1u << 8);
constexpr u32 TCPF_SYNCHRONISING = (1u << 2) | (1u << 3);
constexpr u32 TCPF_KEEPALIVE_OK = (1u << 1) | (1u << 5) | (1u << 8);
constexpr u32 TCPF_TW_ON_ERROR = (1u << 4) | (1u << 5) | (1u << 11);
constexpr u32 TCPF_CLOSING_WAIT = (1u << 4) | (1u << 9) | (1u << 11);
constexpr u32 TCPF_SEND_OK = (1u << 1) | (1u << 4) | (1u << 8) | (1u << 9) | (1u << 11);
constexpr u32 TCPF_SHUTDOWN_OK = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 8);

// Close table entry: low 4 bits the next state, this bit a FIN to send.
constexpr u8 TCP_ACTION_FIN = 0x80;

// Codes of the per-socket timers (tcp_reset_xmit_timer) and of probing.
// The general socket timer's codes (TIME_CLOSE, TIME_DONE) are in
// transport.h.
constexpr int TIME_WRITE = 1;
constexpr int TIME_RETRANS = 2;
constexpr int TIME_DACK = 3;
constexpr int TIME_KEEPOPEN = 5;
constexpr int TIME_PROBE0 = 8;

// Limits.
constexpr u32 TCP_RTO_MIN = 20;
constexpr u32 TCP_RTO_MAX = 12000;
constexpr u32 TCP_TIMEOUT_INIT = 300;
constexpr u32 TCP_DELACK_MAX = 50;
constexpr u32 TCP_SYNACK_PERIOD = 50;
constexpr u32 TCP_KEEPALIVE_PERIOD = 1875;
constexpr u32 TCP_TWKILL_PERIOD = 750;
constexpr u32 TCP_TWKILL_SLOTS = 8;
constexpr u32 TCP_TIMEWAIT_LEN = TCP_TWKILL_PERIOD * TCP_TWKILL_SLOTS;
constexpr u32 TCP_SYNQ_INTERVAL = 300;   // first SYN-ACK retransmission
constexpr u16 TCP_DEFAULT_MSS = 536;
constexpr u32 TCP_QUICKACK = 0x80000000u;  // flag bit of ack_timeout
constexpr int TCP_LHTABLE_SIZE = 32;
constexpr int TCP_REGS_SIZE = 32;
constexpr int TCP_MAX_HEADER = 128;
constexpr int TCP_HEADROOM = TCP_MAX_HEADER + 48;
constexpr u32 TCP_TW_ISN_STEP = 128000;

// urgent_state.
constexpr u32 URG_VALID = 0x100;
constexpr u32 URG_NOTYET = 0x200;
constexpr u32 URG_READ = 0x400;

// Socket options (level 6).
constexpr int SOL_TCP = 6;
constexpr int TCP_NODELAY = 1;
constexpr int TCP_MAXSEG = 2;
constexpr int TCP_CORK = 3;

// ---------------------------------------------------------------------------
// Sequence arithmetic.

static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool after(u32 a, u32 b) { return before(b, a); }
// a <= b <= c, modulo 2^32.
static inline bool between(u32 a, u32 b, u32 c) { return c - a >= b - a; }

// ---------------------------------------------------------------------------
// Where TCP keeps its state in sock and in a buffer.

static inline tcp_conn* tcp_sk(sock* sk) { return &sk->tp_pinfo; }
static inline tcp_seg_cb* TCP_SKB_CB(sk_buff* skb)
{
    return reinterpret_cast<tcp_seg_cb*>(skb->control_block + sizeof(ip_skb_cb));
}
static_assert(sizeof(ip_skb_cb) + sizeof(tcp_seg_cb) <= SKB_CONTROL_BLOCK);
// The bind links of a sock (owners of its tcp_bind_bucket).
static inline sock*& tcp_bind_next(sock* sk) { return reinterpret_cast<sock*&>(sk->ipv4_links[2]); }
static inline sock**& tcp_bind_pprev(sock* sk) { return reinterpret_cast<sock**&>(sk->ipv4_links[3]); }
// The hash slot of the established table the sock is on.
static inline int& tcp_hash_slot(sock* sk) { return sk->hashent; }

// ---------------------------------------------------------------------------
// Address-family operations of a TCP socket (ipv4_specific).

struct tcp_af_ops {
    void (*queue_xmit)(sk_buff* skb);
    void (*send_check)(sock* sk, tcphdr* th, int len, sk_buff* skb);
    int (*rebuild_header)(sock* sk);
    int (*conn_request)(sock* sk, sk_buff* skb, u32 isn);
    sock* (*syn_recv_sock)(sock* sk, sk_buff* skb, open_request* req, dst* route);
    sock* (*get_sock)(sk_buff* skb, tcphdr* th);
    u16 net_header_len;
    int (*setsockopt)(sock* sk, int level, int optname, char* optval, int optlen);
    int (*getsockopt)(sock* sk, int level, int optname, char* optval, int* optlen);
    void (*addr2sockaddr)(sock* sk, sockaddr* addr);
    int sockaddr_len;
};

// ---------------------------------------------------------------------------
// Connection requests of a listener.

struct open_request_ops {
    void (*rtx_syn_ack)(sock* sk, open_request* req);
    void (*destructor)(open_request* req);
    void (*send_reset)(sk_buff* skb);
};

// opt_bits.
constexpr u8 OR_TSTAMP_OK = 0x01;
constexpr u8 OR_SACK_OK = 0x02;
constexpr u8 OR_WSCALE_OK = 0x04;

struct open_request {
    open_request* next;
    u32 peer_isn;
    u32 our_isn;
    u16 remote_port;         // network order
    u16 mss;
    u8 synack_resends;
    u8 wscale_bits;          // low 4: the peer's shift; high 4: ours
    u8 opt_bits;             // OR_*
    u8 pad;
    u32 window_clamp;
    u32 rcv_wnd;             // 0 = not yet computed
    u32 ts_recent;
    u32 resend_at;           // 0 once a child exists
    const open_request_ops* ops;
    sock* child;
    u32 local_addr;
    u32 remote_addr;
    ip_options* reply_options;
    u16 local_port_net;
    u16 pad2;
};
static_assert(sizeof(open_request) == 60 || sizeof(void*) != 4);

static inline int req_snd_wscale(const open_request* req) { return req->wscale_bits & 0xf; }
static inline int req_rcv_wscale(const open_request* req) { return req->wscale_bits >> 4; }

// ---------------------------------------------------------------------------
// Bind buckets: the owners of one local port.

struct tcp_bind_bucket {
    u16 port;                // host order
    u16 fastreuse;
    tcp_bind_bucket* next;
    sock* owners;            // through the owners' bind links
    tcp_bind_bucket** pprev;
};
static_assert(sizeof(tcp_bind_bucket) == 16 || sizeof(void*) != 4);

// ---------------------------------------------------------------------------
// TIME-WAIT buckets. The leading fields lie exactly as in sock (checked in
// tcp_sock.h), so chains and lookups treat both alike.

struct tcp_tw_bucket {
    void* sklist_next;       // protocol socket list
    void* sklist_prev;
    void* bind_next;         // owners of the bind bucket
    void* bind_pprev;
    u32 daddr;
    u32 rcv_saddr;
    u16 dport;               // network order
    u16 local_port;          // host order
    int bound_dev;
    void* next;              // TIME-WAIT half of tcp_ehash
    void* pprev;
    u8 state;                // always TCP_TIME_WAIT
    u8 pad1;
    u16 sport;               // local port, network order
    u16 family;
    u8 reuse_addr;
    u8 pad2;
    u32 rcv_nxt;
    u32 snd_nxt;
    u16 tw_window;           // already shifted by rcv_wind_scale
    u16 pad3;
    const tcp_af_ops* af_ops;
    tcp_bind_bucket* tb;
    tcp_tw_bucket* death_next;
    tcp_tw_bucket** death_pprev;
    s32 death_slot;
};
static_assert(sizeof(tcp_tw_bucket) == 80 || sizeof(void*) != 4);
#define TCP_TW_SAME(f, g) static_assert(__builtin_offsetof(tcp_tw_bucket, f) == __builtin_offsetof(sock, g))
TCP_TW_SAME(sklist_next, ipv4_links);
TCP_TW_SAME(daddr, daddr);
TCP_TW_SAME(rcv_saddr, rcv_saddr);
TCP_TW_SAME(dport, dport);
TCP_TW_SAME(local_port, local_port);
TCP_TW_SAME(bound_dev, bound_dev);
TCP_TW_SAME(next, next);
TCP_TW_SAME(pprev, pprev);
TCP_TW_SAME(state, state);
TCP_TW_SAME(sport, sport);
TCP_TW_SAME(family, family);
TCP_TW_SAME(reuse_addr, reuse_addr);
#undef TCP_TW_SAME

// ---------------------------------------------------------------------------
// The shared slow timer.

struct tcp_sl_timer {
    atomic_t count;
    unsigned long period;
    unsigned long last;
    void (*handler)(unsigned long data);
};
constexpr int TCP_SLT_SYNACK = 0;
constexpr int TCP_SLT_KEEPALIVE = 1;
constexpr int TCP_SLT_TWKILL = 2;
constexpr int TCP_SLT_MAX = 3;

extern tcp_sl_timer tcp_slt_array[TCP_SLT_MAX];
extern timer_list tcp_slow_timer;

void __tcp_inc_slow_timer(tcp_sl_timer* slt);

// Adds a user of a slow-timer slot (starting the timer for the first).
static inline void tcp_slot_get(int slot)
{
    tcp_sl_timer* slt = &tcp_slt_array[slot];
    if (atomic_read(&slt->count) == 0)
        __tcp_inc_slow_timer(slt);
    atomic_inc(&slt->count);
}
static inline void tcp_slot_put(int slot) { atomic_dec(&tcp_slt_array[slot].count); }

// ---------------------------------------------------------------------------
// Counters.

// TCP's SNMP counters, in the order they are printed.
struct tcp_mib {
    u32 RtoAlgorithm, RtoMin, RtoMax, MaxConn, ActiveOpens, PassiveOpens, AttemptFails, EstabResets, CurrEstab,
        InSegs, OutSegs, RetransSegs, InErrs, OutRsts;
};
static_assert(sizeof(tcp_mib) == 14 * 4);
// TCP's extended counters.
struct net_mib {
    u32 SyncookiesSent, SyncookiesRecv, SyncookiesFailed, EmbryonicRsts, PruneCalled, RcvPruned, OfoPruned,
        OutOfWindowIcmps, LockDroppedIcmps;
};
static_assert(sizeof(net_mib) == 9 * 4);

// ---------------------------------------------------------------------------
// Settings and global state.

extern "C" {
extern tcp_mib tcp_statistics;
extern net_mib net_statistics;

extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_max_ka_probes;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_max_syn_backlog;
extern int sysctl_local_port_range[2];
extern int tcp_retr1_max;
}

extern sock** tcp_ehash;
extern int tcp_ehash_size;
extern sock* tcp_listening_hash[TCP_LHTABLE_SIZE];
extern sock* tcp_regs[TCP_REGS_SIZE];
extern tcp_bind_bucket** tcp_bhash;
extern int tcp_bhash_size;
extern int tcp_port_rover;
extern kmem_cache* tcp_openreq_cachep;
extern kmem_cache* tcp_bucket_cachep;
extern kmem_cache* tcp_timewait_cachep;
extern const tcp_af_ops ipv4_specific;
extern const open_request_ops or_ipv4;
extern const u8 new_state[16];
extern tcp_tw_bucket* tcp_tw_death_row[TCP_TWKILL_SLOTS];
extern int tcp_tw_death_row_slot;
extern u32 tcp_lastsynq_overflow;
extern const u16 msstab[9];
extern socket* tcp_socket;

// ---------------------------------------------------------------------------
// Record and state machine.

// Moves a connection to a new state: CurrEstab follows ESTABLISHED; entering
// CLOSED arms the done timer and unhashes the sock (releasing its port).
void tcp_enter_state(sock* sk, int state);
// Moves by the close table; returns TCP_ACTION_FIN when a FIN must be sent.
int tcp_close_state(sock* sk, int orphaned);

// ---------------------------------------------------------------------------
// Hashes, ports and lookups.

void tcp_init();
int tcp_v4_get_port(sock* sk, unsigned short snum);
void tcp_put_port(sock* sk);
void __tcp_put_port(sock* sk);
void tcp_inherit_port(sock* listener, sock* child);
tcp_bind_bucket* tcp_bucket_create(unsigned short port);
void tcp_v4_hash(sock* sk);
void tcp_v4_unhash(sock* sk);
void __tcp_v4_rehash(sock* sk);
// The connection, TIME-WAIT bucket or listener a segment from raddr:rport
// to laddr:lport (ports as received) on device index dif belongs to.
sock* tcp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif);
sock* tcp_v4_get_sock(sk_buff* skb, tcphdr* th);
sock* tcp_v4_lookup_listener(u32 laddr, unsigned short hnum, int dif);
sock* tcp_v4_proxy_lookup(unsigned short num, u32 raddr, unsigned short rnum, u32 laddr, netdevice* dev,
                          unsigned short pnum, int dif);
int tcp_v4_unique_address(sock* sk);
int tcp_v4_init_sock(sock* sk);
int tcp_v4_destroy_sock(sock* sk);
void v4_addr2sockaddr(sock* sk, sockaddr* addr);
// The established-hash slot of a four-tuple (local port in host order,
// remote port as received).
static inline int tcp_hashfn(u32 laddr, u16 lport, u32 faddr, u16 fport, int ehash_size)
{
    return (int)((laddr ^ faddr ^ lport ^ fport) & (u32)(ehash_size / 2 - 1));
}
static inline int tcp_lhashfn(unsigned short num) { return num & (TCP_LHTABLE_SIZE - 1); }
static inline int tcp_bhashfn(unsigned short num, int bhash_size) { return num & (bhash_size - 1); }

// ---------------------------------------------------------------------------
// Socket calls.

int tcp_do_sendmsg(sock* sk, msghdr* msg);
int tcp_recvmsg(sock* sk, msghdr* msg, int len, int nonblock, int flags, int* addr_len);
unsigned int tcp_poll(file* f, socket* sock, poll_table_struct* wait);
void tcp_write_space(sock* sk);
int tcp_ioctl(sock* sk, int cmd, unsigned long arg);
void tcp_close(sock* sk, long timeout);
void tcp_shutdown(sock* sk, int how);
int tcp_setsockopt(sock* sk, int level, int optname, char* optval, int optlen);
int tcp_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
void tcp_read_wakeup(sock* sk);
// Bytes the user can read now.
int tcp_readable(sock* sk);

// ---------------------------------------------------------------------------
// SYN cookies.

u32 cookie_v4_init_sequence(sock* sk, sk_buff* skb, u16* mssp);
sock* cookie_v4_check(sock* sk, sk_buff* skb, ip_options* opt);

// ---------------------------------------------------------------------------
// TIME-WAIT buckets.

void tcp_time_wait(sock* sk);
// 0 drop, 1 answer with a reset, 2 answer with an ACK.
int tcp_timewait_state_process(tcp_tw_bucket* tw, sk_buff* skb, tcphdr* th, unsigned len);
void tcp_timewait_kill(tcp_tw_bucket* tw);
void tcp_tw_schedule(tcp_tw_bucket* tw);
void tcp_tw_reschedule(tcp_tw_bucket* tw);
void tcp_tw_deschedule(tcp_tw_bucket* tw);
void tcp_twkill(unsigned long data);
constexpr int TCP_TW_DROP = 0;
constexpr int TCP_TW_RST = 1;
constexpr int TCP_TW_ACK = 2;

// ---------------------------------------------------------------------------
// IPv4 entry, connect, replies and ICMP errors.

int tcp_v4_rcv(sk_buff* skb, unsigned short len);
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len);
int tcp_v4_sendmsg(sock* sk, msghdr* msg, int len);
void tcp_v4_send_check(sock* sk, tcphdr* th, int len, sk_buff* skb);
void tcp_v4_send_reset(sk_buff* skb);
void tcp_v4_send_ack(sk_buff* skb, u32 seq, u32 ack, u16 window);
void tcp_v4_err(sk_buff* skb, u32 info);
int tcp_v4_rebuild_header(sock* sk);
// Non-zero when a local socket claimed the segment's destination for
// transparent proxying.
int tcp_chkaddr(sk_buff* skb);
sock* tcp_v4_search_proxy_openreq(sk_buff* skb);
// Creates TCP's control socket for socketless resets and acknowledgements.
void tcp_v4_init(family_ops* ops);

// ---------------------------------------------------------------------------
// Connection requests.

int tcp_v4_conn_request(sock* sk, sk_buff* skb, u32 isn);
void tcp_v4_send_synack(sock* sk, open_request* req);
void tcp_v4_or_free(open_request* req);
open_request* tcp_v4_search_req(tcp_conn* tp, iphdr* iph, tcphdr* th, open_request** prevp);
sock* tcp_check_req(sock* sk, sk_buff* skb, open_request* req);
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, open_request* req, dst* route);
sock* tcp_create_openreq_child(sock* sk, open_request* req, sk_buff* skb);
void tcp_v4_rst_req(sock* sk, sk_buff* skb);
open_request* tcp_find_established(tcp_conn* tp, open_request** prevp);
unsigned int tcp_listen_poll(sock* sk);
sock* tcp_accept(sock* sk, int flags);
void tcp_close_pending(sock* sk);
// Unlinks req from the listener's SYN queue; prev is the request before it
// or null for the head.
void tcp_synq_unlink(tcp_conn* tp, open_request* req, open_request* prev);
// Appends req to the listener's SYN queue.
void tcp_synq_queue(tcp_conn* tp, open_request* req);

// ---------------------------------------------------------------------------
// Input and acknowledgement processing.

int tcp_rcv_established(sock* sk, sk_buff* skb, tcphdr* th, unsigned len);
int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcphdr* th, unsigned len);
int tcp_ack(sock* sk, tcphdr* th, u32 ack_seq, u32 ack, unsigned len);
// Parses the options of th into tp (a socket's record, or a scratch copy for
// a connection request: sk is then null). plain_only refuses window scaling.
void tcp_parse_options(sock* sk, tcphdr* th, tcp_conn* tp, int plain_only);
void tcp_reset(sock* sk);
// A connect that failed in SYN-SENT leaves the socket free to connect
// again: no peer, no port, off the protocol's list (the next connect's
// automatic bind puts it back with its new port).
void tcp_forget_connect(sock* sk);
void tcp_delack_estimator(tcp_conn* tp);

// ---------------------------------------------------------------------------
// Output.

void tcp_transmit_skb(sock* sk, sk_buff* skb);
void tcp_send_skb(sock* sk, sk_buff* skb, int force_queue);
void tcp_write_xmit(sock* sk);
int tcp_fragment(sock* sk, sk_buff* skb, u32 len);
int tcp_sync_mss(sock* sk, u32 pmtu);
int tcp_effective_mss(sock* sk);
u32 __tcp_select_window(sock* sk);
int tcp_retransmit_skb(sock* sk, sk_buff* skb);
void tcp_simple_retransmit(sock* sk);
void tcp_xmit_retransmit_queue(sock* sk);
void tcp_fack_retransmit(sock* sk);
void tcp_push_queued(sock* sk);
void tcp_send_fin(sock* sk);
void tcp_send_active_reset(sock* sk);
int tcp_send_synack(sock* sk);
sk_buff* tcp_make_synack(sock* sk, dst* route, open_request* req, int mss);
void tcp_connect(sock* sk, sk_buff* buff, int mtu);
void tcp_send_ack(sock* sk);
void tcp_send_delayed_ack(tcp_conn* tp, int max_timeout);
void tcp_write_wakeup(sock* sk);
void tcp_send_probe0(sock* sk);
// The window to offer from space (free receive space / 2), a segment size,
// the clamp and whether scaling may be used: sets *rcv_wnd, *window_clamp
// and *rcv_wscale.
void tcp_initial_window(u32 space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale);

// ---------------------------------------------------------------------------
// Timers.

void tcp_init_xmit_timers(sock* sk);
void tcp_reset_xmit_timer(sock* sk, int what, unsigned long when);
void tcp_clear_xmit_timers(sock* sk);
void tcp_retransmit_timer(unsigned long data);
void tcp_delack_timer(unsigned long data);
void tcp_probe_timer(unsigned long data);
void tcp_sltimer_handler(unsigned long data);
void tcp_syn_recv_timer(unsigned long data);
void tcp_keepalive(unsigned long data);
int tcp_write_err(sock* sk, int force);
void tcp_set_keepalive(sock* sk, int on);

// ---------------------------------------------------------------------------
// Receive queueing, SACK blocks, urgent data and ACK decisions.

int tcp_data(sk_buff* skb, sock* sk, unsigned len);
void tcp_data_queue(sock* sk, sk_buff* skb);
void tcp_ofo_queue(sock* sk);
void tcp_check_urg(sock* sk, tcphdr* th);
void tcp_fin(sk_buff* skb, sock* sk, tcphdr* th);
int prune_queue(sock* sk);
void tcp_ack_decision(sock* sk);


// ---------------------------------------------------------------------------
// Hooks of the IP-level options and /proc/net/tcp.

// A stream socket's IP options changed to optlen bytes: its extra header
// length follows them and its segment size is recomputed for the path MTU
// it last saw.
void tcp_ip_options_changed(sock* sk, int optlen);

struct timer_list;
// What /proc/net/tcp shows of a socket on TCP's list beyond the sock
// itself. A TIME-WAIT bucket gives only its slots to go on the death row.
struct tcp_proc_state {
    u32 tx_queue;                   // written but not acknowledged
    u32 rx_queue;                   // received but not read
    int retransmits;
    timer_list* retransmit_timer;   // null: none
    timer_list* probe_timer;        // null: none
    int tw_slots;                   // TIME-WAIT: slots until its slot comes round
};
void tcp_proc_state_of(sock* sk, tcp_proc_state* st);
// A pending connection request of a listener.
struct tcp_proc_request {
    bool has_child;                 // already has a socket (not printed)
    u32 local_addr;
    u32 remote_addr;
    u16 remote_port;                // network order
    unsigned long expires;
    int retrans;
};
// Calls fn for each of the listener's pending requests, oldest first.
void tcp_for_each_request(sock* listener, void (*fn)(void* arg, const tcp_proc_request& req), void* arg);

// ---------------------------------------------------------------------------
// Added by the data-path work (input, output, timers, receive queueing).

// Results of one acknowledgement's steps (tcp_ack).
constexpr int TCP_ACK_DATA = 0x1;          // the segment carries data
constexpr int TCP_ACK_WINDOW = 0x2;        // the send window was updated
constexpr int TCP_ACK_NEW_DATA = 0x4;      // new data was acknowledged
constexpr int TCP_ACK_RETRANS_DATA = 0x8;  // some of it had been resent

// Segments in flight as the sender counts them against cwnd.
static inline u32 tcp_packets_in_flight(const tcp_conn* tp)
{
    return tp->unacked_segments - tp->fack_count + tp->retrans_in_flight;
}

// The window to offer in a segment now (bytes, before scaling), never
// moving the right edge offered before to the left; updates rcv_wnd and
// rcv_adv_base when it offers a new edge.
u32 tcp_select_window(sock* sk);
// Sends the first unsent segment skb (and what follows) when the windows
// allow, else starts probing an idle connection.
void __tcp_data_snd_check(sock* sk, sk_buff* skb);
// Marks the sent segments covered by nblocks SACK blocks (8 bytes each,
// network order) of a received option.
void tcp_sacktag_write_queue(sock* sk, const u8* blocks, int nblocks);
void tcp_sack_new_ofo_skb(sock* sk, sk_buff* skb);
void tcp_sack_maybe_coalesce(tcp_conn* tp, tcp_sack_block* block);
void tcp_sack_remove_skb(tcp_conn* tp, sk_buff* skb);
void tcp_sack_extend(tcp_conn* tp, sk_buff* old_skb, sk_buff* new_skb);
// The urgent pointer of a segment (when URG is set) and the capture of
// the urgent byte announced earlier.
void tcp_urg(sock* sk, tcphdr* th, unsigned len);
// A short pushed segment lowers the delayed-ACK time-out to 2 ticks.
void tcp_psh_quick_ack(tcp_conn* tp, tcphdr* th, u32 data_len);
