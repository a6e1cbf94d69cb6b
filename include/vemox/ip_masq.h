// Masquerading: connection entries, their tables and slow timers, packet
// translation, helpers and the control channel.  The virtual server keeps
// its connections in the same entry record.
#pragma once
#include <vemox/types.h>
#include <vemox/list.h>
#include <vemox/timer.h>
#include <asm/atomic.h>
#include <asm/spinlock.h>
#include <vemox/transport.h>

struct sk_buff;
struct iphdr;
struct proc_entry;
struct ctl_table;
struct ip_vs_dest;

// ---- Entry flags ---------------------------------------------------------
constexpr u32 IP_MASQ_F_NO_DADDR = 0x1;       // any remote address matches on input
constexpr u32 IP_MASQ_F_NO_DPORT = 0x2;       // any remote port matches on input
constexpr u32 IP_MASQ_F_NO_SADDR = 0x4;       // simple source key, not in the exact outbound match
constexpr u32 IP_MASQ_F_NO_SPORT = 0x8;       // source port unknown
constexpr u32 IP_MASQ_F_DLOOSE = 0x10;        // follows the latest remote peer
constexpr u32 IP_MASQ_F_NO_REPLY = 0x80;      // no inbound packet seen yet
constexpr u32 IP_MASQ_F_HASHED = 0x100;
constexpr u32 IP_MASQ_F_OUT_SEQ = 0x200;
constexpr u32 IP_MASQ_F_IN_SEQ = 0x400;
constexpr u32 IP_MASQ_F_MPORT = 0x1000;       // port chosen by the creator
constexpr u32 IP_MASQ_F_USER = 0x2000;        // created from process context
constexpr u32 IP_MASQ_F_SIMPLE_HASH = 0x8000; // always the simple keys
constexpr u32 IP_MASQ_F_DUP_OK = 0x4000;      // clash on the masquerade port allowed
constexpr u32 IP_MASQ_F_VS = 0x10000;
constexpr u32 IP_MASQ_F_VS_NO_OUTPUT = 0x20000;
constexpr u32 IP_MASQ_F_VS_INACTIVE = 0x40000;
constexpr u32 IP_MASQ_F_VS_FWD_MASK = 0x700000;
constexpr u32 IP_MASQ_F_VS_MASQ = 0x0;
constexpr u32 IP_MASQ_F_VS_LOCALNODE = 0x100000;
constexpr u32 IP_MASQ_F_VS_TUNNEL = 0x200000;
constexpr u32 IP_MASQ_F_VS_DROUTE = 0x400000;

// The flag sets that make the m and s keys the simple ones, and the ones
// that relax the input and output matches.
constexpr u32 IP_MASQ_F_M_SIMPLE = 0x8013;
constexpr u32 IP_MASQ_F_S_SIMPLE = 0x801F;

// ---- States --------------------------------------------------------------
enum {
    IP_MASQ_S_NONE = 0,
    IP_MASQ_S_ESTABLISHED,
    IP_MASQ_S_SYN_SENT,
    IP_MASQ_S_SYN_RECV,
    IP_MASQ_S_FIN_WAIT,
    IP_MASQ_S_TIME_WAIT,
    IP_MASQ_S_CLOSE,
    IP_MASQ_S_CLOSE_WAIT,
    IP_MASQ_S_LAST_ACK,
    IP_MASQ_S_LISTEN,
    IP_MASQ_S_SYNACK,
    IP_MASQ_S_UDP,
    IP_MASQ_S_ICMP,
    IP_MASQ_S_LAST
};

// Direction offsets into the TCP transition table.
constexpr int MASQ_DIR_INPUT = 0;
constexpr int MASQ_DIR_OUTPUT = 4;
constexpr int MASQ_DIR_INPUT_ONLY = 8;

// Shared, reference-counted timeout table.
struct ip_masq_timeout_table {
    atomic_t refcnt;
    int scale;
    int timeout[IP_MASQ_S_LAST + 1];
};
static_assert(sizeof(ip_masq_timeout_table) == 8 + 4 * 14);

// One row of next states per direction and flag, indexed by the state.
struct masq_tcp_states_t {
    int next_state[IP_MASQ_S_LAST];
};
static_assert(sizeof(masq_tcp_states_t) == 4 * 13);

// ---- Entry ---------------------------------------------------------------
struct ip_masq_seq {
    u32 init_seq;
    s16 delta;
    s16 previous_delta;
};
static_assert(sizeof(ip_masq_seq) == 8);

struct ip_masq_app;

struct ip_masq {
    list_head m_list, s_list, d_list;
    atomic_t refcnt;
    timer_list timer;          // on the slow timer wheel; masq_expire(entry)
    u16 protocol;
    u16 sport, dport, mport;   // network order
    u32 saddr, daddr, maddr;   // network order
    ip_masq_seq out_seq, in_seq;
    ip_masq_app* app;
    void* app_data;
    ip_masq* control;
    atomic_t n_control;
    unsigned flags;
    unsigned timeout;
    int state;
    ip_masq_timeout_table* timeout_table;
    ip_vs_dest* dest;          // virtual server destination, or null
    atomic_t in_pkts;          // packets seen by the virtual server
};
static_assert(sizeof(ip_masq) == 3 * 8 + 4 + 20 + 2 * 4 + 3 * 4 + 16 + 4 * 10);

// ---- Tables and counters -------------------------------------------------
constexpr int IP_MASQ_TAB_SIZE = 256;
constexpr int IP_MASQ_NPROTOS = 5;   // UDP, TCP, ICMP, GRE, ESP
constexpr int PORT_MASQ_MUL = 10;    // free ports per protocol = 4096 * 10

extern list_head ip_masq_m_table[IP_MASQ_TAB_SIZE];
extern list_head ip_masq_s_table[IP_MASQ_TAB_SIZE];
extern list_head ip_masq_d_table[IP_MASQ_TAB_SIZE];
extern rwlock_t __ip_masq_lock;
extern atomic_t ip_masq_free_ports[IP_MASQ_NPROTOS];
extern atomic_t mport_count;
extern spinlock_t masq_port_lock;
extern u16 masq_port;              // host order, next dynamic port

// Index of a protocol in the per-protocol arrays, or -1.
int masq_proto_num(unsigned proto);
// "UDP", "TCP", ... or "IP_%d" in a static buffer.
const char* masq_proto_name(unsigned proto);
// The hash key: (protocol ^ address ^ port) & 0xFF, host order.
unsigned ip_masq_hash_key(unsigned proto, u32 addr, u16 port);

// ---- Table interfaces ----------------------------------------------------
ip_masq* ip_masq_new(int proto, u32 maddr, u16 mport, u32 saddr, u16 sport, u32 daddr, u16 dport,
                     unsigned flags);
ip_masq* ip_masq_new_vs(int proto, u32 maddr, u16 mport, u32 saddr, u16 sport, u32 daddr, u16 dport,
                        unsigned flags);
int ip_masq_hash(ip_masq* ms);
int ip_masq_unhash(ip_masq* ms);
ip_masq* __ip_masq_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
ip_masq* __ip_masq_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
ip_masq* ip_masq_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
ip_masq* ip_masq_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
void ip_masq_put(ip_masq* ms);
void __ip_masq_set_expire(ip_masq* ms, unsigned long tout);
void masq_expire(unsigned long data);
int ip_masq_control_add(ip_masq* ms, ip_masq* ctl_ms);
int ip_masq_control_del(ip_masq* ms);
int ip_masq_control_get(ip_masq* ms);
int ip_masq_proc_register(proc_entry* ent);
void ip_masq_proc_unregister(proc_entry* ent);
// The reader's window of a /proc table of fixed-width lines: len bytes
// were printed into buffer, ending at table position pos. Sets *start at
// offset and gives the bytes from there, at most length.
int ip_masq_proc_window(char* buffer, char** start, off_t offset, int length, off_t pos, int len);
int ip_masq_get_debug_level();
int ip_masq_get_dynaddr();

// Sets up the masquerading tables, timers and control files.
int ip_masq_init();
// The masquerading control command (socket option 76) with its value in
// user memory: 0, bytes to copy back, or a negative error.
int ip_masq_uctl(int optname, char* optval, int optlen);

// ---- States and timeouts -------------------------------------------------
extern ip_masq_timeout_table masq_timeout_table;
extern ip_masq_timeout_table masq_timeout_table_dos;
extern masq_tcp_states_t masq_tcp_states[12];
extern masq_tcp_states_t masq_tcp_states_dos[12];
extern masq_tcp_states_t* ip_vs_state_table;
extern ip_masq_timeout_table* ip_vs_timeout_table;

const char* ip_masq_state_name(int state);
int masq_set_state_timeout(ip_masq* ms, int state);
int masq_set_state(ip_masq* ms, int output, const iphdr* iph, const void* tp);
int masq_tcp_state(ip_masq* ms, int output, const void* th);
int ip_masq_listen(ip_masq* ms);
int ip_fw_masq_timeouts(void* m, int len);
void ip_masq_secure_tcp_set(int on);

// ---- Slow timer wheel and defence ----------------------------------------
constexpr int SLTIMER_PERIOD = 64;   // ticks per level-1 slot
constexpr int TVN_BITS = 8;
constexpr int TVR_BITS = 10;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;

struct sltimer_vec {
    int index;
    timer_list* vec[TVN_SIZE];
};
struct sltimer_vec_root {
    int index;
    timer_list* vec[TVR_SIZE];
};
extern sltimer_vec_root sltv1;
extern sltimer_vec sltv2, sltv3;
extern unsigned long sltimer_jiffies;
extern rwlock_t sltimerlist_lock;
extern timer_list slow_timer;

void add_sltimer(timer_list* timer);
void mod_sltimer(timer_list* timer, unsigned long expires);
int del_sltimer(timer_list* timer);
void sltimer_handler(unsigned long data);
// Empties the wheel, sets it to the current tick and readies slow_timer.
void sltimer_init();

// The defence settings and what the once-a-second check derives from them.
struct ip_vs_defense_settings {
    int amemthresh;
    int am_droprate;
    int drop_entry;
    int drop_packet;
    int secure_tcp;
};
extern ip_vs_defense_settings sysctl_ip_vs;
extern int ip_vs_dropentry;
extern int ip_masq_drop_rate;
extern int ip_masq_drop_counter;
extern int todrop_rate[9];
extern int todrop_counter[9];
// Applies the three modes against the available pages (steps 3 to 6 of the
// once-a-second check); exposed so that the automaton can be driven alone.
void update_defense_level(unsigned long available);
// Available memory in pages: page cache + free pages + buffers.
unsigned long ip_vs_available_pages();

// ---- Translation ---------------------------------------------------------
// Masquerades a forwarded datagram as from maddr (0: masquerading
// chooses): -1 drop, 0 rewritten, 1 an ICMP message was translated.
int ip_fw_masquerade(sk_buff** pskb, u32 maddr);
// Restores the original addresses of a masqueraded datagram that is about
// to be quoted in an ICMP error: 1 rewritten, 0 not found.
int ip_fw_unmasq_icmp(sk_buff* skb);
int ip_fw_masq_icmp(sk_buff** pskb, u32 maddr);
int ip_fw_demasq_icmp(sk_buff** pskb);
sk_buff* masq_skb_cow(sk_buff** skb_p, iphdr** iph_p, unsigned char** t_p);
int ip_masq_select_addr(sk_buff* skb, u32* maddr);

// ---- Helpers, modules, control -------------------------------------------
struct ip_masq_app {
    ip_masq_app* next;
    const char* name;
    unsigned type;     // protocol << 16 | port (host order)
    int n_attach;
    int (*masq_init_1)(ip_masq_app* mapp, ip_masq* ms);
    int (*masq_done_1)(ip_masq_app* mapp, ip_masq* ms);
    int (*pkt_out)(ip_masq_app* mapp, ip_masq* ms, sk_buff** skb_p, u32 maddr);
    int (*pkt_in)(ip_masq_app* mapp, ip_masq* ms, sk_buff** skb_p, u32 maddr);
};
constexpr int IP_MASQ_APP_TAB_SIZE = 16;
extern ip_masq_app* ip_masq_app_base[IP_MASQ_APP_TAB_SIZE];

int register_ip_masq_app(ip_masq_app* mapp, unsigned short proto, u16 port);
int unregister_ip_masq_app(ip_masq_app* mapp);
ip_masq_app* ip_masq_app_get(unsigned short proto, u16 port);
ip_masq_app* ip_masq_bind_app(ip_masq* ms);
int ip_masq_unbind_app(ip_masq* ms);
int ip_masq_app_pkt_out(ip_masq* ms, sk_buff** skb_p, u32 maddr);
int ip_masq_app_pkt_in(ip_masq* ms, sk_buff** skb_p, u32 maddr);
sk_buff* ip_masq_skb_replace(sk_buff* skb, int pri, char* o_buf, int o_len, const char* n_buf,
                             int n_len);
int ip_masq_app_init();

// The 296-byte control record of option 76.
constexpr int IP_MASQ_TNAME_MAX = 32;
constexpr int IP_MASQ_TARGET_MOD = 2;
constexpr int IP_MASQ_TARGET_USER = 3;
constexpr int IP_MASQ_TARGET_VS = 4;
struct ip_masq_ctl {
    int m_target;
    int m_cmd;
    char m_tname[IP_MASQ_TNAME_MAX];
    unsigned char m_tdata[256];
};
static_assert(sizeof(ip_masq_ctl) == 296);

struct ip_masq_mod {
    ip_masq_mod* next;          // active list
    ip_masq_mod* next_reg;      // registered list
    char* mmod_name;
    atomic_t refcnt;
    atomic_t mmod_nent;         // not used by the registry
    proc_entry* mmod_proc_ent;
    int (*mmod_ctl)(int optname, ip_masq_ctl* ctl, int optlen);
    int (*mmod_init)();         // not used by the registry
    int (*mmod_done)();         // not used by the registry
    int (*mmod_in_rule)(const sk_buff* skb, const iphdr* iph);
    int (*mmod_in_update)(const sk_buff* skb, const iphdr* iph, ip_masq* ms);
    ip_masq* (*mmod_in_create)(const sk_buff* skb, const iphdr* iph, u32 maddr);
    int (*mmod_out_rule)(const sk_buff* skb, const iphdr* iph);
    int (*mmod_out_update)(const sk_buff* skb, const iphdr* iph, ip_masq* ms);
    ip_masq* (*mmod_out_create)(const sk_buff* skb, const iphdr* iph, u32 maddr);
    ip_masq* (*mmod_in_get)(const sk_buff* skb, const iphdr* iph);
    ip_masq* (*mmod_out_get)(const sk_buff* skb, const iphdr* iph);
};
extern ip_masq ms_not_found;
extern ip_masq ms_discard_pkt;
extern ip_masq_mod* ip_masq_mod_lkp_base;
extern ip_masq_mod* ip_masq_mod_reg_base;

int register_ip_masq_mod(ip_masq_mod* mmod);
int unregister_ip_masq_mod(ip_masq_mod* mmod);
int ip_masq_mod_lkp_link(ip_masq_mod* mmod);
int ip_masq_mod_lkp_unlink(ip_masq_mod* mmod);
int ip_masq_mod_in_rule(const sk_buff* skb, const iphdr* iph);
int ip_masq_mod_out_rule(const sk_buff* skb, const iphdr* iph);
ip_masq* ip_masq_mod_in_create(const sk_buff* skb, const iphdr* iph, u32 maddr);
ip_masq* ip_masq_mod_out_create(const sk_buff* skb, const iphdr* iph, u32 maddr);
int ip_masq_mod_in_update(const sk_buff* skb, const iphdr* iph, ip_masq* ms);
int ip_masq_mod_out_update(const sk_buff* skb, const iphdr* iph, ip_masq* ms);
ip_masq* ip_masq_mod_in_get(const sk_buff* skb, const iphdr* iph);
ip_masq* ip_masq_mod_out_get(const sk_buff* skb, const iphdr* iph);
ip_masq_mod* ip_masq_mod_getbyname(const char* name);
int ip_masq_mod_ctl(int optname, ip_masq_ctl* mctl, int optlen);
int ip_masq_mod_init();

struct ip_masq_proto_mod {
    ip_masq_proto_mod* next;
    u16 protocol;
    int (*masquerade)(sk_buff** skb_p, u32 maddr);
    int (*demasquerade)(sk_buff** skb_p);
    atomic_t refcnt;
};
extern ip_masq_proto_mod* ip_masq_proto_mod_base;
int register_ip_masq_proto_mod(ip_masq_proto_mod* mod);
int unregister_ip_masq_proto_mod(ip_masq_proto_mod* mod);
int ip_masquerade_proto(int protocol, sk_buff** skb_p, u32 maddr);
int ip_demasquerade_proto(int protocol, sk_buff** skb_p);

struct ip_masq_user_hook_ops {
    int (*ctl)(int optname, ip_masq_ctl* ctl, int optlen);
    int (*info)(char* buffer, char** start, off_t offset, int len, int* eof, void* data);
};
extern ip_masq_user_hook_ops* ip_masq_user_hook;
int ip_masq_user_check_hook();
int ip_masq_user_ctl(int optname, ip_masq_ctl* ctl, int optlen);
int ip_masq_user_info(char* buffer, char** start, off_t offset, int len, int* eof, void* data);

extern "C" {
// Masquerading's settings: its debug level and loose UDP matching.
extern int sysctl_ip_masq_debug;
extern int sysctl_ip_masq_udp_dloose;
// The virtual server's sysctl directory (net.ipv4.vs).
extern ctl_table ipv4_vs_table[];
}

// ---- Virtual server hooks used by masquerading ---------------------------
// The virtual server's connection table and lookups (same lock as above).
ip_masq* __ip_vs_in_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
ip_masq* __ip_vs_out_get(int protocol, u32 s_addr, u16 s_port, u32 d_addr, u16 d_port);
int ip_vs_hash(ip_masq* ms);
int ip_vs_unhash(ip_masq* ms);
void ip_vs_unbind_masq(ip_masq* ms);
void ip_vs_set_state(ip_masq* ms, int new_state);
int ip_vs_init();
int ip_vs_ctl(int optname, ip_masq_ctl* ctl, int optlen);
constexpr int IP_VS_TAB_SIZE = 4096;
extern list_head* ip_vs_table;
struct ip_vs_service;
extern rwlock_t __ip_vs_lock;
ip_vs_service* ip_vs_lookup_service(u32 fwmark, u16 protocol, u32 vaddr, u16 vport);
ip_vs_dest* __ip_vs_lookup_real_service(u16 protocol, u32 daddr, u16 dport);
ip_masq* ip_vs_schedule(ip_vs_service* svc, iphdr* iph);
int ip_vs_leave(ip_vs_service* svc, sk_buff* skb);
int ip_vs_tunnel_xmit(sk_buff* skb, u32 daddr);
int ip_vs_dr_xmit(sk_buff* skb, u32 daddr);
// Whether a destination takes connections (its flag 0x1).
bool ip_vs_dest_available(const ip_vs_dest* dest);
