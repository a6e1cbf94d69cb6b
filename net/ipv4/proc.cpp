// The IPv4 /proc/net files: the counter files "sockstat" (sockets in use
// per transport), "snmp" (the IP, ICMP, TCP and UDP counter blocks) and
// "netstat" (TCP's extended counters), and the socket tables "tcp", "udp"
// and "raw".
//
// Locking: counters are read as they are, without a lock; a reader may
// see one block a count behind another. The transports' socket lists are
// walked with bottom halves held off.
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include <vemox/fs.h>
#include <vemox/sock.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>

extern "C" {
// Forwarding off, default TTL 64.
ip_mib ip_statistics = {2, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

namespace {

// Applies the read window to a text produced whole at the page start.
int window(char* buffer, char** start, off_t offset, int length, int len)
{
    if (offset >= len) {
        *start = buffer;
        return 0;
    }
    *start = buffer + offset;
    len -= int(offset);
    return len > length ? length : len;
}

// Prints the counters of a block as " %lu" each, then a newline.
int put_counters(char* p, const u32* c, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++)
        len += sprintf(p + len, " %lu", (unsigned long)c[i]);
    p[len++] = '\n';
    p[len] = 0;
    return len;
}

template <typename Mib>
int put_block(char* p, const char* header, const char* tag, const Mib& mib)
{
    static_assert(sizeof(Mib) % 4 == 0);
    int len = sprintf(p, "%s%s:", header, tag);
    return len + put_counters(p + len, reinterpret_cast<const u32*>(&mib), int(sizeof(Mib) / 4));
}

}  // namespace

int afinet_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    int len = socket_get_info(buffer, start, 0, PROC_BLOCK_SIZE);
    if (len < 0)
        len = 0;
    len += sprintf(buffer + len, "TCP: inuse %d highest %d\n", tcp_prot.inuse, tcp_prot.highestinuse);
    len += sprintf(buffer + len, "UDP: inuse %d highest %d\n", udp_prot.inuse, udp_prot.highestinuse);
    len += sprintf(buffer + len, "RAW: inuse %d highest %d\n", raw_prot.inuse, raw_prot.highestinuse);
    return window(buffer, start, offset, length, len);
}

int snmp_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    int len = put_block(buffer,
                        "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
                        "InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs "
                        "ReasmFails FragOKs FragFails FragCreates\n",
                        "Ip", ip_statistics);
    len += put_block(buffer + len,
                     "Icmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
                     "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
                     "OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps "
                     "OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps\n",
                     "Icmp", icmp_statistics);
    len += put_block(buffer + len,
                     "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
                     "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts\n",
                     "Tcp", tcp_statistics);
    len += put_block(buffer + len, "Udp: InDatagrams NoPorts InErrors OutDatagrams\n", "Udp", udp_statistics);
    return window(buffer, start, offset, length, len);
}

int netstat_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    int len = put_block(buffer,
                        "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned "
                        "OfoPruned OutOfWindowIcmps LockDroppedIcmps\n",
                        "TcpExt", net_statistics);
    return window(buffer, start, offset, length, len);
}

namespace {

// Every line of the socket tables is this long, newline included.
constexpr int NETINFO_LINE = 128;
// How long each slot of TCP's TIME-WAIT death row lasts, in ticks.
constexpr unsigned long TW_SLOT_TICKS = 750;

// The next sock on a transport's list: the family links it through the
// first of the sock's IPv4 link words.
sock* sklist_next(sock* sk) { return static_cast<sock*>(sk->ipv4_links[0]); }

int owner_uid(sock* sk) { return sk && sk->socket && sk->socket->inode ? sk->socket->inode->i_uid : 0; }
unsigned long owner_inode(sock* sk)
{
    return sk->socket && sk->socket->inode ? sk->socket->inode->i_ino : 0;
}

// Collects whole 128-byte lines into the page, skipping those entirely
// before the reader's offset and stopping once the length is reached.
struct line_window {
    char* buffer;
    off_t offset;
    int length;
    int len = 0;
    off_t pos = 0;     // where the next line ends
    int num = 0;       // lines counted, printed or not

    // Accounts one more line: true when it is to be printed.
    bool due()
    {
        pos += NETINFO_LINE;
        return pos > offset;
    }
    void put(const char* text) { len += sprintf(buffer + len, "%-127s\n", text); }
    bool full() const { return len >= length; }
    // The reader's window: from the offset, at most the length.
    int finish(char** start)
    {
        int begin = len - int(pos - offset);
        if (begin < 0)
            begin = 0;
        *start = buffer + begin;
        int n = len - begin;
        if (n > length)
            n = length;
        return n < 0 ? 0 : n;
    }
};

// A listener's pending request without a socket yet: state 03, the
// request's timer.
struct request_lines {
    line_window* w;
    sock* listener;
    bool stop = false;
};

void request_line(void* arg, const tcp_proc_request& req)
{
    auto* r = static_cast<request_lines*>(arg);
    line_window* w = r->w;
    int num = w->num++;
    if (r->stop || req.has_child || !w->due())
        return;
    char tmp[NETINFO_LINE + 1];
    snprintf(tmp, sizeof(tmp), "%4d: %08lX:%04X %08lX:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u", num,
             (unsigned long)req.local_addr, unsigned(ntohs(r->listener->sport)), (unsigned long)req.remote_addr,
             unsigned(ntohs(req.remote_port)), 3u, 0u, 0u, 1u, req.expires - jiffies, unsigned(req.retrans),
             owner_uid(r->listener), 0, 0u);
    w->put(tmp);
    if (w->full())
        r->stop = true;
}

// The earliest pending of a socket's timers, as its code and the ticks
// until it fires (code 0: none).
struct timer_choice {
    unsigned code = 0;
    unsigned long ticks = 0;
    bool have = false;
    unsigned long expires = 0;
    void consider(const timer_list* t, unsigned code_of)
    {
        if (!t || !timer_pending(t))
            return;
        if (!have || t->expires < expires) {
            have = true;
            expires = t->expires;
            code = code_of;
            ticks = t->expires - jiffies;
        }
    }
};

void sock_line(char* tmp, sock* sp, int num, int format)
{
    u32 src = sp->rcv_saddr, dest = sp->daddr;
    unsigned srcp = ntohs(sp->sport), destp = ntohs(sp->dport);
    if (format == 0 && sp->state == TCP_TIME_WAIT) {
        // A TIME-WAIT bucket: no owner, no other timer.
        tcp_proc_state st{};
        tcp_proc_state_of(sp, &st);
        snprintf(tmp, NETINFO_LINE + 1, "%4d: %08lX:%04X %08lX:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu", num,
                 (unsigned long)src, srcp, (unsigned long)dest, destp, unsigned(sp->state), 0u, 0u, 3u,
                 (unsigned long)st.tw_slots * TW_SLOT_TICKS, 0u, 0, 0, 0ul);
        return;
    }
    u32 tx, rx;
    int retransmits = 0;
    timer_choice timer;
    if (format == 0) {
        tcp_proc_state st{};
        tcp_proc_state_of(sp, &st);
        tx = st.tx_queue;
        rx = st.rx_queue;
        retransmits = st.retransmits;
        timer.consider(st.retransmit_timer, 1);
        timer.consider(st.probe_timer, 4);
    } else {
        tx = u32(atomic_read(&sp->send_alloc));
        rx = u32(atomic_read(&sp->recv_alloc));
    }
    timer.consider(&sp->timer, 2);
    snprintf(tmp, NETINFO_LINE + 1, "%4d: %08lX:%04X %08lX:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu", num,
             (unsigned long)src, srcp, (unsigned long)dest, destp, unsigned(sp->state), tx, rx, timer.code,
             timer.ticks, unsigned(retransmits), owner_uid(sp), timer.have ? int(sp->timer_reason) : 0,
             owner_inode(sp));
}

}  // namespace

int get__netinfo(prot* pro, char* buffer, int format, char** start, off_t offset, int length)
{
    line_window w{buffer, offset, length};
    if (w.due())
        w.put("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
    char tmp[NETINFO_LINE + 1];
    start_bh_atomic();
    for (sock* sp = pro->sklist_next; sp && !w.full(); sp = sklist_next(sp)) {
        if (format == 0 && sp->state == TCP_LISTEN) {
            request_lines r{&w, sp};
            tcp_for_each_request(sp, request_line, &r);
            if (w.full())
                break;
        }
        int num = w.num++;
        if (!w.due())
            continue;
        sock_line(tmp, sp, num, format);
        w.put(tmp);
    }
    end_bh_atomic();
    return w.finish(start);
}

int tcp_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    return get__netinfo(&tcp_prot, buffer, 0, start, offset, length);
}

int udp_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    return get__netinfo(&udp_prot, buffer, 1, start, offset, length);
}

int raw_get_info(char* buffer, char** start, off_t offset, int length, int)
{
    return get__netinfo(&raw_prot, buffer, 1, start, offset, length);
}

void inet_proc_init()
{
    struct {
        const char* name;
        get_info_t* fn;
    } files[] = {{"net/sockstat", afinet_get_info}, {"net/snmp", snmp_get_info}, {"net/netstat", netstat_get_info},
                 {"net/tcp", tcp_get_info},         {"net/udp", udp_get_info},   {"net/raw", raw_get_info}};
    for (auto& f : files)
        if (proc_entry* ent = create_proc_entry(f.name, 0, nullptr))
            ent->get_info = f.fn;
}

char* in_ntoa(u32 addr)
{
    static char buf[18];
    const auto* p = reinterpret_cast<const u8*>(&addr);
    sprintf(buf, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return buf;
}

u32 in_aton(const char* str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str) {
            u32 val = 0;
            while (*str && *str != '.')
                val = val * 10 + u32(*str++ - '0');
            l |= val & 0xFF;
            if (*str)
                str++;
        }
    }
    return htonl(l);
}
