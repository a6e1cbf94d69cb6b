// Connection states and their timeouts: the TCP transition tables (normal
// and secure), the UDP and ICMP states, and the masquerading timeouts
// that firewall option 72 sets.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/tcp.h>
#include <uapi/errno.h>

static const char* const state_name_table[IP_MASQ_S_LAST + 1] = {
    "NONE", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT", "TIME_WAIT", "CLOSE",
    "CLOSE_WAIT", "LAST_ACK", "LISTEN", "SYNACK", "UDP", "ICMP", "BUG!"};

const char* ip_masq_state_name(int state)
{
    if (state < 0 || state >= IP_MASQ_S_LAST)
        return "ERR!";
    return state_name_table[state] ? state_name_table[state] : "?";
}

ip_masq_timeout_table masq_timeout_table = {
    {1}, 0,
    {30 * 60 * HZ, 15 * 60 * HZ, 2 * 60 * HZ, 1 * 60 * HZ, 2 * 60 * HZ, 2 * 60 * HZ, 10 * HZ, 60 * HZ,
     30 * HZ, 2 * 60 * HZ, 2 * 60 * HZ, 5 * 60 * HZ, 1 * 60 * HZ, 2 * HZ}};

ip_masq_timeout_table masq_timeout_table_dos = {
    {1}, 0,
    {15 * 60 * HZ, 8 * 60 * HZ, 60 * HZ, 10 * HZ, 60 * HZ, 60 * HZ, 10 * HZ, 60 * HZ,
     30 * HZ, 2 * 60 * HZ, 100 * HZ, 3 * 60 * HZ, 1 * 60 * HZ, 2 * HZ}};

// Rows: direction offset (0 in, 4 out, 8 in before any output) + flag
// index (SYN 0, FIN 1, ACK 2, RST 3); columns: the current state.
#define sNO IP_MASQ_S_NONE
#define sES IP_MASQ_S_ESTABLISHED
#define sSS IP_MASQ_S_SYN_SENT
#define sSR IP_MASQ_S_SYN_RECV
#define sFW IP_MASQ_S_FIN_WAIT
#define sTW IP_MASQ_S_TIME_WAIT
#define sCL IP_MASQ_S_CLOSE
#define sCW IP_MASQ_S_CLOSE_WAIT
#define sLA IP_MASQ_S_LAST_ACK
#define sLI IP_MASQ_S_LISTEN
#define sSA IP_MASQ_S_SYNACK

masq_tcp_states_t masq_tcp_states[12] = {
    /*       sNO  sES  sSS  sSR  sFW  sTW  sCL  sCW  sLA  sLI  sSA  UDP ICMP */
    /*syn*/ {{sSR, sES, sES, sSR, sSR, sSR, sSR, sSR, sSR, sSR, sSR, 0, 0}},
    /*fin*/ {{sCL, sCW, sSS, sTW, sTW, sTW, sCL, sCW, sLA, sLI, sTW, 0, 0}},
    /*ack*/ {{sCL, sES, sSS, sES, sFW, sTW, sCL, sCW, sCL, sLI, sES, 0, 0}},
    /*rst*/ {{sCL, sCL, sCL, sSR, sCL, sCL, sCL, sCL, sLA, sLI, sSR, 0, 0}},
    /*out*/
    /*syn*/ {{sSS, sES, sSS, sSR, sSS, sSS, sSS, sSS, sSS, sLI, sSR, 0, 0}},
    /*fin*/ {{sTW, sFW, sSS, sTW, sFW, sTW, sCL, sTW, sLA, sLI, sTW, 0, 0}},
    /*ack*/ {{sES, sES, sSS, sES, sFW, sTW, sCL, sCW, sLA, sES, sES, 0, 0}},
    /*rst*/ {{sCL, sCL, sSS, sCL, sCL, sTW, sCL, sCL, sCL, sCL, sCL, 0, 0}},
    /*input only*/
    /*syn*/ {{sSR, sES, sES, sSR, sSR, sSR, sSR, sSR, sSR, sSR, sSR, 0, 0}},
    /*fin*/ {{sCL, sFW, sSS, sTW, sFW, sTW, sCL, sCW, sLA, sLI, sTW, 0, 0}},
    /*ack*/ {{sCL, sES, sSS, sES, sFW, sTW, sCL, sCW, sCL, sLI, sES, 0, 0}},
    /*rst*/ {{sCL, sCL, sCL, sSR, sCL, sCL, sCL, sCL, sLA, sLI, sCL, 0, 0}},
};

// The secure set resists floods of half-open connections: a connection
// seen only from outside does not reach SYN_RECV.
masq_tcp_states_t masq_tcp_states_dos[12] = {
    /*       sNO  sES  sSS  sSR  sFW  sTW  sCL  sCW  sLA  sLI  sSA  UDP ICMP */
    /*syn*/ {{sSR, sES, sES, sSR, sSR, sSR, sSR, sSR, sSR, sSR, sSA, 0, 0}},
    /*fin*/ {{sCL, sCW, sSS, sTW, sTW, sTW, sCL, sCW, sLA, sLI, sSA, 0, 0}},
    /*ack*/ {{sCL, sES, sSS, sSR, sFW, sTW, sCL, sCW, sCL, sLI, sSA, 0, 0}},
    /*rst*/ {{sCL, sCL, sCL, sSR, sCL, sCL, sCL, sCL, sLA, sLI, sCL, 0, 0}},
    /*out*/
    /*syn*/ {{sSS, sES, sSS, sSA, sSS, sSS, sSS, sSS, sSS, sLI, sSA, 0, 0}},
    /*fin*/ {{sTW, sFW, sSS, sTW, sFW, sTW, sCL, sTW, sLA, sLI, sTW, 0, 0}},
    /*ack*/ {{sES, sES, sSS, sES, sFW, sTW, sCL, sCW, sLA, sES, sES, 0, 0}},
    /*rst*/ {{sCL, sCL, sSS, sCL, sCL, sTW, sCL, sCL, sCL, sCL, sCL, 0, 0}},
    /*input only*/
    /*syn*/ {{sSA, sES, sES, sSR, sSA, sSA, sSA, sSA, sSA, sSA, sSA, 0, 0}},
    /*fin*/ {{sCL, sFW, sSS, sTW, sFW, sTW, sCL, sCW, sLA, sLI, sTW, 0, 0}},
    /*ack*/ {{sCL, sES, sSS, sES, sFW, sTW, sCL, sCW, sCL, sLI, sES, 0, 0}},
    /*rst*/ {{sCL, sCL, sCL, sSR, sCL, sCL, sCL, sCL, sLA, sLI, sCL, 0, 0}},
};

masq_tcp_states_t* ip_vs_state_table = masq_tcp_states;
ip_masq_timeout_table* ip_vs_timeout_table = &masq_timeout_table;

void ip_masq_secure_tcp_set(int on)
{
    if (on) {
        ip_vs_state_table = masq_tcp_states_dos;
        ip_vs_timeout_table = &masq_timeout_table_dos;
    } else {
        ip_vs_state_table = masq_tcp_states;
        ip_vs_timeout_table = &masq_timeout_table;
    }
}

static unsigned scaled_timeout(const ip_masq_timeout_table* tt, int state)
{
    int t = tt->timeout[state];
    if (tt->scale < 0)
        return unsigned(t) >> -tt->scale;
    return unsigned(t) << tt->scale;
}

int masq_set_state_timeout(ip_masq* ms, int state)
{
    ms->state = state;
    const ip_masq_timeout_table* tt = ms->timeout_table ? ms->timeout_table : &masq_timeout_table;
    ms->timeout = scaled_timeout(tt, state);
    return state;
}

// TCP flag bits in the 14th header byte.
constexpr u8 TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_ACK = 0x10;

int masq_tcp_state(ip_masq* ms, int output, const void* tp)
{
    const u8 flags = static_cast<const u8*>(tp)[13];
    if (ms->flags & IP_MASQ_F_VS_NO_OUTPUT) {
        if (output == MASQ_DIR_OUTPUT)
            ms->flags &= ~IP_MASQ_F_VS_NO_OUTPUT;
        else
            output = MASQ_DIR_INPUT_ONLY;
    }
    int idx;
    if (flags & TH_RST)
        idx = 3;
    else if (flags & TH_SYN)
        idx = 0;
    else if (flags & TH_FIN)
        idx = 1;
    else if (flags & TH_ACK)
        idx = 2;
    else
        idx = -1;
    int new_state = IP_MASQ_S_CLOSE;
    if (idx >= 0 && ms->state >= 0 && ms->state < IP_MASQ_S_LAST)
        new_state = ip_vs_state_table[output + idx].next_state[ms->state];
    ip_vs_set_state(ms, new_state);
    return masq_set_state_timeout(ms, new_state);
}

int masq_set_state(ip_masq* ms, int output, const iphdr* iph, const void* tp)
{
    switch (iph->protocol) {
    case IPPROTO_ICMP:
        return masq_set_state_timeout(ms, IP_MASQ_S_ICMP);
    case IPPROTO_UDP:
        return masq_set_state_timeout(ms, IP_MASQ_S_UDP);
    case IPPROTO_TCP:
        return masq_tcp_state(ms, output, tp);
    default:
        return -1;
    }
}

int ip_masq_listen(ip_masq* ms)
{
    masq_set_state_timeout(ms, IP_MASQ_S_LISTEN);
    return ms->timeout;
}

int ip_fw_masq_timeouts(void* m, int len)
{
    if (len != 12)
        return EINVAL;
    const u32* v = static_cast<const u32*>(m);
    static const int states[3] = {IP_MASQ_S_ESTABLISHED, IP_MASQ_S_FIN_WAIT, IP_MASQ_S_UDP};
    for (int i = 0; i < 3; i++)
        if (v[i]) {
            masq_timeout_table.timeout[states[i]] = int(v[i]);
            masq_timeout_table_dos.timeout[states[i]] = int(v[i]);
        }
    return 0;
}
