// The IPv4 /proc/net counter files: "sockstat" (sockets in use per
// transport), "snmp" (the IP, ICMP, TCP and UDP counter blocks) and
// "netstat" (TCP's extended counters).
//
// Locking: counters are read as they are, without a lock; a reader may
// see one block a count behind another.
#include <vemox/icmp.h>
#include <vemox/inet.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/proc_fs.h>
#include <vemox/tcp.h>
#include <vemox/transport.h>
#include <vemox/udp.h>
#include <asm/byteorder.h>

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

void inet_proc_init()
{
    struct {
        const char* name;
        get_info_t* fn;
    } files[] = {{"net/sockstat", afinet_get_info}, {"net/snmp", snmp_get_info}, {"net/netstat", netstat_get_info}};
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
