// TCP's state rule, the close table, its counters and its settings.
#include <vemox/tcp.h>
#include <vemox/transport.h>

extern "C" {
tcp_mib tcp_statistics;
net_mib net_statistics;

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 10;
int sysctl_tcp_max_ka_probes = 5;
int sysctl_tcp_keepalive_time = 720000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_retries1 = 7;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 18000;
int sysctl_tcp_syncookies = 0;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_max_syn_backlog = 128;
int sysctl_local_port_range[2] = {1024, 4999};
int tcp_retr1_max = 255;
}

// What closing does in each state: the next state, and whether a FIN goes
// out. Only synchronised states that have not sent a FIN yet send one.
const u8 new_state[16] = {
    TCP_CLOSE,                          // 0 (no state)
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // ESTABLISHED
    TCP_CLOSE,                          // SYN-SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,     // SYN-RECEIVED
    TCP_FIN_WAIT1,                      // FIN-WAIT-1
    TCP_FIN_WAIT2,                      // FIN-WAIT-2
    TCP_CLOSE,                          // TIME-WAIT
    TCP_CLOSE,                          // CLOSED
    TCP_LAST_ACK | TCP_ACTION_FIN,      // CLOSE-WAIT
    TCP_LAST_ACK,                       // LAST-ACK
    TCP_CLOSE,                          // LISTEN
    TCP_CLOSING,                        // CLOSING
    0, 0, 0, 0,
};

void tcp_enter_state(sock* sk, int state)
{
    int old = sk->state;
    sk->state = (u8)state;
    if (state == TCP_ESTABLISHED) {
        if (old != TCP_ESTABLISHED)
            tcp_statistics.CurrEstab++;
        return;
    }
    if (old == TCP_ESTABLISHED)
        tcp_statistics.CurrEstab--;
    if (state == TCP_CLOSE) {
        // Collect the sock soon, sooner on a fast path.
        u32 twice_srtt = 2 * tcp_sk(sk)->srtt;
        net_reset_timer(sk, TIME_DONE, twice_srtt < 250 ? twice_srtt : 250);
        if (sk->prot->unhash)
            sk->prot->unhash(sk);
    }
}

int tcp_close_state(sock* sk, int orphaned)
{
    int next = new_state[sk->state & 15];
    int ns = next & 15;
    tcp_enter_state(sk, ns);
    // Nobody will read or close an orphan waiting for the peer's FIN: it
    // gets a life limit unless a timer already bounds it.
    if (orphaned && ns == TCP_FIN_WAIT2 && !timer_pending(&sk->timer))
        net_reset_timer(sk, TIME_CLOSE, (unsigned long)sysctl_tcp_fin_timeout);
    return next & TCP_ACTION_FIN;
}
