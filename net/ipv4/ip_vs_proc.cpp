// The virtual server's listing /proc/net/ip_masq/vs and its start-up.
#include <vemox/ip_vs.h>
#include <vemox/ip_masq.h>
#include <vemox/kernel.h>
#include <vemox/proc_fs.h>
#include <uapi/mode.h>
#include <vemox/vmalloc.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

list_head* ip_vs_table;

namespace {

const char* fwd_name(unsigned masq_flags)
{
    switch (masq_flags & IP_MASQ_F_VS_FWD_MASK) {
    case IP_MASQ_F_VS_LOCALNODE:
        return "Local";
    case IP_MASQ_F_VS_TUNNEL:
        return "Tunnel";
    case IP_MASQ_F_VS_DROUTE:
        return "Route";
    default:
        return "Masq";
    }
}

// Collects the listing's lines into the page, keeping only what lies at or
// after the reader's position and stopping once the request is covered.
struct listing {
    char* buffer;
    off_t offset;
    int length;
    int len = 0;     // bytes in the buffer
    off_t begin = 0; // file position of buffer[0]

    // False once the reader has what it asked for.
    bool emit(int n)
    {
        len += n;
        off_t pos = begin + len;
        if (pos <= offset) {
            len = 0;
            begin = pos;
        }
        return pos < offset + length;
    }
    char* at() { return buffer + len; }
};

const char* sched_name_of(const ip_vs_service* svc)
{
    return svc->scheduler ? svc->scheduler->scheduler_name : "none";
}

bool list_dests(listing& out, ip_vs_service* svc)
{
    list_head* h = &svc->destinations;
    for (list_head* l = h->next; l != h; l = l->next) {
        ip_vs_dest* dest = list_entry(l, ip_vs_dest, n_list);
        if (!out.emit(sprintf(out.at(), "  -> %08X:%04X      %-7s %-6d %-10d %-10d\n", ntohl(dest->addr),
                              ntohs(dest->port), fwd_name(dest->masq_flags), dest->weight,
                              atomic_read(&dest->activeconns), atomic_read(&dest->inactconns))))
            return false;
    }
    return true;
}

bool list_persistence(listing& out, ip_vs_service* svc)
{
    if (svc->flags & IP_VS_SVC_F_PERSISTENT)
        return out.emit(sprintf(out.at(), " persistent %d %08X\n", svc->timeout, ntohl(svc->netmask)));
    return out.emit(sprintf(out.at(), "\n"));
}

bool list_all_locked(listing& out)
{
    if (!out.emit(sprintf(out.at(),
                          "IP Virtual Server version %d.%d.%d (size=%d)\n"
                          "Prot LocalAddress:Port Scheduler Flags\n"
                          "  -> RemoteAddress:Port Forward Weight ActiveConn InActConn\n",
                          IP_VS_VERSION_MAJOR, IP_VS_VERSION_MINOR, IP_VS_VERSION_PATCH, IP_VS_TAB_SIZE)))
        return false;
    for (int i = 0; i < IP_VS_SVC_TAB_SIZE; i++) {
        list_head* h = &ip_vs_svc_table[i];
        for (list_head* l = h->next; l != h; l = l->next) {
            ip_vs_service* svc = list_entry(l, ip_vs_service, s_list);
            if (!out.emit(sprintf(out.at(), "%s  %08X:%04X %s", masq_proto_name(svc->protocol), ntohl(svc->addr),
                                  ntohs(svc->port), sched_name_of(svc))) ||
                !list_persistence(out, svc) || !list_dests(out, svc))
                return false;
        }
    }
    for (int i = 0; i < IP_VS_SVC_TAB_SIZE; i++) {
        list_head* h = &ip_vs_svc_fwm_table[i];
        for (list_head* l = h->next; l != h; l = l->next) {
            ip_vs_service* svc = list_entry(l, ip_vs_service, f_list);
            if (!out.emit(sprintf(out.at(), "%s  %08X %s", "FWM", svc->fwmark, sched_name_of(svc))) ||
                !list_persistence(out, svc) || !list_dests(out, svc))
                return false;
        }
    }
    return true;
}

} // namespace

int ip_vs_procinfo(char* buffer, char** start, off_t offset, int length, int)
{
    listing out{buffer, offset, length};
    start_bh_atomic();
    read_lock(&__ip_vs_lock);
    list_all_locked(out);
    read_unlock(&__ip_vs_lock);
    end_bh_atomic();
    *start = buffer + (offset - out.begin);
    int len = out.len - int(offset - out.begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

namespace {
proc_entry vs_proc_entry = {
    .low_ino = 0, .namelen = 2, .name = "vs", .mode = S_IFREG | 0444, .nlink = 1, .uid = 0, .gid = 0, .size = 0,
    .ops = &proc_net_inode_operations, .get_info = ip_vs_procinfo, .fill_inode = nullptr, .next = nullptr,
    .parent = nullptr, .subdir = nullptr, .data = nullptr, .read_proc = nullptr, .write_proc = nullptr,
    .readlink_proc = nullptr, .count = 0, .deleted = 0};
}

int ip_vs_init()
{
    ip_vs_table = static_cast<list_head*>(vmalloc(IP_VS_TAB_SIZE * sizeof(list_head)));
    if (!ip_vs_table)
        return -ENOMEM;
    for (int i = 0; i < IP_VS_TAB_SIZE; i++)
        INIT_LIST_HEAD(&ip_vs_table[i]);
    for (int i = 0; i < IP_VS_SVC_TAB_SIZE; i++) {
        INIT_LIST_HEAD(&ip_vs_svc_table[i]);
        INIT_LIST_HEAD(&ip_vs_svc_fwm_table[i]);
    }
    for (int i = 0; i < IP_VS_RTAB_SIZE; i++)
        INIT_LIST_HEAD(&ip_vs_rtable[i]);
    slow_timer.expires = jiffies + 100;
    add_timer(&slow_timer);
    ip_masq_proc_register(&vs_proc_entry);
    return 0;
}
