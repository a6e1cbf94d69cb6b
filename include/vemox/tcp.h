// TCP as the rest of the IPv4 stack starts it.
#pragma once

#include <vemox/types.h>

struct family_ops;
struct sk_buff;
struct sock;

// Creates TCP's control socket for socketless resets and acknowledgements.
void tcp_v4_init(family_ops* ops);
// Sizes and allocates TCP's hash tables and caches.
void tcp_init();
// Non-zero when a local socket claimed the segment's destination for
// transparent proxying.
int tcp_chkaddr(sk_buff* skb);
// The connection, TIME-WAIT bucket or listener a segment from raddr:rport
// to laddr:lport (ports as received) on device index dif belongs to.
sock* tcp_v4_lookup(u32 raddr, u16 rport, u32 laddr, u16 lport, int dif);
// Moves a connection to a new state: the counter of established
// connections follows, and entering CLOSE arms the done timer and unhashes
// the sock.
void tcp_enter_state(sock* sk, int state);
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
constexpr u8 TCP_TIME_WAIT = 6;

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
extern "C" {
extern tcp_mib tcp_statistics;
extern net_mib net_statistics;
}

// TCP's settings (net.ipv4 rows); times in ticks.
extern "C" {
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_max_ka_probes;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_retries1;
extern int tcp_retr1_max;  // the most retries1 may be set to
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_max_syn_backlog;
// The range automatic local ports are taken from: low, high.
extern int sysctl_local_port_range[2];
}
