// IPv4 datagrams as every part of the stack sees them: the header, the
// per-buffer control block, the counters, receive and local delivery, and
// the router-alert list.
//
// Locking: receive and local delivery run in the network bottom half, one
// datagram at a time per processor; the router-alert list is read there
// without a lock and changed with bottom halves excluded.
#pragma once
#include <vemox/etherdevice.h>
#include <vemox/skbuff.h>
#include <vemox/types.h>
#include <uapi/in.h>

struct netdevice;
struct packet_type;
struct sock;

struct iphdr {
    u8 ihl : 4;      // header length in 32-bit words
    u8 version : 4;
    u8 tos;
    u16 tot_len;     // network order
    u16 id;          // network order
    u16 frag_off;    // network order: flags and offset in 8-byte units
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;       // stored as received
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20);
static_assert(__builtin_offsetof(iphdr, tos) == 1);
static_assert(__builtin_offsetof(iphdr, frag_off) == 6);
static_assert(__builtin_offsetof(iphdr, check) == 10);
static_assert(__builtin_offsetof(iphdr, daddr) == 16);

// frag_off bits, host order.
constexpr u16 IP_CE = 0x8000;
constexpr u16 IP_DF = 0x4000;
constexpr u16 IP_MF = 0x2000;
constexpr u16 IP_OFFSET = 0x1FFF;

constexpr u8 IPPROTO_ICMP = 1;
constexpr u8 IPPROTO_IGMP = 2;
constexpr u8 IPPROTO_TCP = 6;
constexpr u8 IPPROTO_UDP = 17;
constexpr u8 IPPROTO_PIM = 103;
constexpr u8 IPPROTO_RAW = 255;


// Options of one datagram or of a socket: a head, followed in socket
// records by the option bytes.
struct ip_options {
    u32 faddr;        // first hop of a user source route
    u8 optlen;
    u8 srr;           // offsets from the start of the header, 0 = absent
    u8 rr;
    u8 ts;
    u8 flags;
    u8 router_alert;
    u8 pad[2];
    u8 data[0];
};
static_assert(sizeof(ip_options) == 12);

// ip_options flags.
constexpr u8 IPOPT_USER = 0x01;
constexpr u8 IPOPT_HELD = 0x02;
constexpr u8 IPOPT_STRICT = 0x04;
constexpr u8 IPOPT_SRR_HIT = 0x08;
constexpr u8 IPOPT_CHANGED = 0x10;
constexpr u8 IPOPT_RR_NEEDADDR = 0x20;
constexpr u8 IPOPT_TS_NEEDTIME = 0x40;
constexpr u8 IPOPT_TS_NEEDADDR = 0x80;

// Option types and the timestamp option's flag types.
constexpr u8 IPOPT_END = 0;
constexpr u8 IPOPT_NOOP = 1;
constexpr u8 IPOPT_RR = 7;
constexpr u8 IPOPT_TIMESTAMP = 68;
constexpr u8 IPOPT_LSRR = 131;
constexpr u8 IPOPT_SSRR = 137;
constexpr u8 IPOPT_RA = 148;
constexpr u8 IPOPT_TS_TSONLY = 0;
constexpr u8 IPOPT_TS_TSANDADDR = 1;
constexpr u8 IPOPT_TS_PRESPEC = 3;
// Options whose copy bit is set go into every fragment.
static inline bool IPOPT_COPIED(u8 type) { return type & 0x80; }
// The most option bytes a header can carry.
constexpr int IP_OPTIONS_MAX = 40;

// The IPv4 part of a buffer's control block.
struct ip_skb_cb {
    ip_options opt;
    u16 redirport;    // port of a firewall REDIRECT verdict
    u8 flags;
};
static_assert(sizeof(ip_skb_cb) <= SKB_CONTROL_BLOCK);

// ip_skb_cb flags.
constexpr u8 IPSKB_MASQUERADED = 1;
constexpr u8 IPSKB_TRANSLATED = 2;
constexpr u8 IPSKB_FORWARDED = 4;
constexpr u8 IPSKB_VS_SENT = 8;

static inline ip_skb_cb* IPCB(sk_buff* skb) { return reinterpret_cast<ip_skb_cb*>(skb->control_block); }
static inline iphdr* ip_hdr(sk_buff* skb) { return reinterpret_cast<iphdr*>(skb->network_hdr); }

// The IPv4 counters, in the order they are listed.
struct ip_mib {
    u32 IpForwarding;
    u32 IpDefaultTTL;
    u32 IpInReceives;
    u32 IpInHdrErrors;
    u32 IpInAddrErrors;
    u32 IpForwDatagrams;
    u32 IpInUnknownProtos;
    u32 IpInDiscards;
    u32 IpInDelivers;
    u32 IpOutRequests;
    u32 IpOutDiscards;
    u32 IpOutNoRoutes;
    u32 IpReasmTimeout;
    u32 IpReasmReqds;
    u32 IpReasmOKs;
    u32 IpReasmFails;
    u32 IpFragOKs;
    u32 IpFragFails;
    u32 IpFragCreates;
};
static_assert(sizeof(ip_mib) == 19 * 4);

extern "C" {
extern ip_mib ip_statistics;
// Non-zero while some user needs whole datagrams before the filters.
extern int sysctl_ip_always_defrag;
// Non-zero: connections being set up follow a changed address of a dial-up
// interface (TCP, masquerading).
extern int sysctl_ip_dynaddr;
}

struct ctl_table;
// The net.ipv4 sysctl directory and its forwarding switch ("ip_forward":
// text and binary handlers).
extern ctl_table ipv4_table[];
int ipv4_sysctl_forward(ctl_table* table, int write, struct file* filp, void* buffer, size_t* lenp);
int ipv4_sysctl_forward_strategy(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp,
                                 void* newval, size_t newlen, void** context);

// Global IPv4 settings.
struct ipv4_config_t {
    int autoconfig;     // only stored
    int no_pmtu_disc;   // ignore fragmentation-needed MTUs; sockets start without discovery
};
extern "C" ipv4_config_t ipv4_config;

// The header checksum over ihl 32-bit words: 0 when a received header
// verifies.
static inline u16 ip_fast_csum(const void* hdr, unsigned ihl)
{
    // 32-bit words with each carry added back give the same ones' complement
    // sum as the 16-bit halves, in half the additions: every datagram sent
    // and received sums its header.
    const u8* p = static_cast<const u8*>(hdr);
    u32 sum = 0;
    if (ihl == 5) {
        // The header without options, nearly every one: a single add-with-
        // carry chain, its last carry added back.
        asm("movl (%[p]),%[s]\n\t"
            "addl 4(%[p]),%[s]\n\t"
            "adcl 8(%[p]),%[s]\n\t"
            "adcl 12(%[p]),%[s]\n\t"
            "adcl 16(%[p]),%[s]\n\t"
            "adcl $0,%[s]"
            : [s] "=&r"(sum)
            : [p] "r"(p), "m"(*reinterpret_cast<const u8(*)[20]>(p))
            : "cc");
    } else {
        for (unsigned i = 0; i < ihl; i++) {
            u32 w;
            __builtin_memcpy(&w, p + 4 * i, 4);
            sum += w;
            sum += sum < w;
        }
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (u16)~sum;
}

// One hop less: the TTL byte is the high half of its 16-bit word, so the
// checksum grows by 0x0100 with the carry folded back in.
static inline void ip_decrease_ttl(iphdr* iph)
{
    u32 check = u32(__builtin_bswap16(iph->check)) + 0x0100u;
    check = (check & 0xFFFF) + (check >> 16);
    iph->check = __builtin_bswap16((u16)check);
    iph->ttl--;
}

// The netmask of a prefix length, as stored; length 0 never shifts by 32.
static inline u32 inet_make_mask(int len) { return len ? __builtin_bswap32(~0u << (32 - len)) : 0; }

// The prefix length of a stored netmask, or -1 when its ones have a gap.
static inline int inet_mask_len(u32 mask)
{
    u32 h = __builtin_bswap32(mask);
    if (h == 0)
        return 0;
    int low = __builtin_ctz(h);
    if ((~h) & (~0u << low))
        return -1;
    return 32 - low;
}

static inline bool ip_is_fragment(const iphdr* iph)
{
    return (iph->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET)) != 0;
}

// Receive and local delivery.
int ip_rcv(sk_buff* skb, netdevice* dev, packet_type* pt);
int ip_local_deliver(sk_buff* skb);
int ip_call_ra_chain(sk_buff* skb);
void ip_init();

// Sockets that asked to see every datagram with the router-alert option.
struct ip_ra_entry {
    ip_ra_entry* next;
    sock* sk;
    void (*destructor)(sock* sk);
};
extern "C" ip_ra_entry* ip_ra_chain;

// Reassembly: the whole datagram, or null while fragments are missing
// (the fragment is then held or freed).
sk_buff* ip_defrag(sk_buff* skb);
// Frees the oldest incomplete datagrams until the bytes held are at or
// below the low threshold.
void ip_evictor();

// How long an incomplete datagram waits for its fragments, in ticks.
constexpr int IPFRAG_TIME_DEFAULT = 30 * 100;
extern "C" {
// Reassembly memory bounds in bytes and its waiting time in ticks.
extern int sysctl_ipfrag_high_thresh;
extern int sysctl_ipfrag_low_thresh;
extern int sysctl_ipfrag_time;
}

// Options of received datagrams (opt null: parsed into the control block,
// errors answered with a parameter problem) or of a user's record (skb
// null): 0 or -22.
int ip_options_compile(ip_options* opt, sk_buff* skb);
// A user's option record from length bytes at data (user memory when
// user): 0, -12, -14 or -22.
int ip_options_get(ip_options** optp, const void* data, int optlen, bool user);
// Takes back what the parser wrote into a user's record.
void ip_options_undo(ip_options* opt);
// Source routes of received datagrams: 0, or -22 to drop.
int ip_options_rcv_srr(sk_buff* skb);
// Record route, source route and timestamp of a datagram being forwarded.
void ip_forward_options(sk_buff* skb);

// Transmit priority band by TOS, indexed by (TOS & 0x1E) >> 1.
extern "C" const s8 ip_tos2prio[16];
// Non-zero when a local socket claimed the datagram's destination for
// transparent proxying.
int ip_chksock(sk_buff* skb);
// Output and forwarding: the input and output functions of routes.
void ip_send_check(iphdr* iph);
int ip_output(sk_buff* skb);
int ip_mc_output(sk_buff* skb);
int __ip_finish_output(sk_buff* skb);

struct rt_cache_entry;

// What a sender passes with one datagram: the destination written into the
// last slot of a source route (or, from control messages, the source asked
// for), the output interface and the options (null = none).
struct ip_send_params {
    u32 addr;
    int oif;
    ip_options* opt;
};

// The payload of a socketless reply: up to two pieces sent back to back;
// csum is seeded by the caller and csumoffset (16-bit words into the first
// piece, 0 = none) says where the folded sum goes.
struct ip_reply_arg {
    struct {
        void* base;
        u32 len;
    } iov[2];
    int n_iov;
    u32 csum;
    int csumoffset;
};

// Fills length bytes of payload at offset into to: 0, or non-zero when the
// sender's memory cannot be read.
using ip_getfrag_t = int (*)(const void* data, char* to, unsigned offset, unsigned length);

// The identification counter of locally built datagrams (host order).
extern "C" u16 ip_id_count;

void ip_queue_xmit(sk_buff* skb);
int ip_build_xmit(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned length, ip_send_params* ipc,
                  rt_cache_entry* rt, int flags);
int ip_build_xmit_slow(sock* sk, ip_getfrag_t getfrag, const void* frag, unsigned length, ip_send_params* ipc,
                       rt_cache_entry* rt, int flags);
void ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, ip_options* opt);
void ip_send_reply(sock* sk, sk_buff* skb, ip_reply_arg* arg, unsigned len);
int ip_reply_glue_bits(const void* dptr, char* to, unsigned offset, unsigned fraglen);
void ip_fragment(sk_buff* skb, int (*output)(sk_buff*));

// Options of sent datagrams: written into a header being built (offset
// non-zero for fragments other than the first, which keep only the copied
// options), echoed back from a received datagram (non-zero: cannot), and
// cut down to the copied options once the first fragment is out.
void ip_options_build(sk_buff* skb, ip_options* opt, u32 daddr, rt_cache_entry* rt, int is_frag);
int ip_options_echo(ip_options* dopt, sk_buff* skb);
void ip_options_fragment(sk_buff* skb);

// IP-level socket options (level 0): 0 or a negative error.
int ip_setsockopt(sock* sk, int level, int optname, char* optval, int optlen);
int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen);
// Joins (on) or leaves the router-alert list: 0, -22 (not a raw socket of a
// protocol), -98 (already on), -105 (not on, or no memory).
int ip_ra_control(sock* sk, unsigned char on, void (*destructor)(sock* sk));

struct msghdr;
// Control messages: those the receiving socket asked for, appended to msg;
// those of a datagram being sent, read into ipc (0, -22 or an option error).
void ip_cmsg_recv(msghdr* msg, sk_buff* skb);
int ip_cmsg_send(msghdr* msg, ip_send_params* ipc);

// The error queue. An error travels in a buffer whose control block holds
// the IPv4 part, the record the user reads, and where the address and port
// concerned are.
struct sock_exterr_skb {
    ip_skb_cb header;
    sock_extended_err ee;
    u16 addr_offset;    // of the address concerned, from the network header
    u16 port;           // network order
};
static_assert(sizeof(sock_exterr_skb) <= SKB_CONTROL_BLOCK);
static_assert(__builtin_offsetof(sock_exterr_skb, ee) == 16);
static inline sock_exterr_skb* SKB_EXT_ERR(sk_buff* skb)
{
    return reinterpret_cast<sock_exterr_skb*>(skb->control_block);
}
// An ICMP error about a datagram the socket sent (skb holds the ICMP
// message, payload the part the user gets), and a local transmission error:
// queued only while the socket asked for its errors.
void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload);
void ip_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info);
// Reads the oldest queued error: bytes copied, -11 when none, or a fault.
int ip_recv_error(sock* sk, msghdr* msg, int len);
// Stateless address translation of a datagram on a translating route.
int ip_do_nat(sk_buff* skb);
int ip_forward(sk_buff* skb);
// The multicast router's input.
int ip_mr_input(sk_buff* skb);

// Masquerading undoes its translation of a received datagram: -2 taken
// over, other negative drop, positive rewritten, 0 not masqueraded.
int ip_fw_demasquerade(sk_buff** pskb);

// The IPv4 counter files of /proc/net ("sockstat", "snmp", "netstat").
int afinet_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
int snmp_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
int netstat_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
// The socket tables "tcp", "udp" and "raw": one 128-byte line per socket
// (and per pending connection request) after a header line.
struct prot;
int get__netinfo(prot* pro, char* buffer, int format, char** start, off_t offset, int length);
int tcp_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
int udp_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
int raw_get_info(char* buffer, char** start, off_t offset, int length, int dummy);
void inet_proc_init();
