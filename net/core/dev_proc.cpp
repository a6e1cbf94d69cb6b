// The devices' /proc/net files: "dev" (counters), "dev_stat" (receive
// drops of the backlog), "wireless" (wireless statistics; reading clears
// their updated marks) and "dev_mcast" (multicast lists).
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/proc_fs.h>
#include <asm/softirq.h>

namespace {

int dev_line(char* line, netdevice* dev)
{
    netdevice_stats* s = dev->get_stats ? dev->get_stats(dev) : nullptr;
    if (!s)
        return sprintf(line, "%6s: No statistics available.\n", dev->name);
    return sprintf(line, "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
                   dev->name, (unsigned long)s->rx_bytes, (unsigned long)s->rx_packets,
                   (unsigned long)s->rx_errors, (unsigned long)(s->rx_dropped + s->rx_missed_errors),
                   (unsigned long)s->rx_fifo_errors,
                   (unsigned long)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
                   (unsigned long)s->rx_compressed, (unsigned long)s->multicast, (unsigned long)s->tx_bytes,
                   (unsigned long)s->tx_packets, (unsigned long)s->tx_errors, (unsigned long)s->tx_dropped,
                   (unsigned long)s->tx_fifo_errors, (unsigned long)s->collisions,
                   (unsigned long)(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors +
                                   s->tx_heartbeat_errors),
                   (unsigned long)s->tx_compressed);
}

int dev_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[200];
    w.add(line, sprintf(line, "Inter-|   Receive                                                |  Transmit\n"
                              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                              "drop fifo colls carrier compressed\n"));
    for (netdevice* dev = dev_base; dev; dev = dev->next)
        if (!w.add(line, dev_line(line, dev)))
            return w.finish(start, eof);
    *eof = 1;
    return w.finish(start, eof);
}

int dev_stat_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[64];
    w.add(line, sprintf(line, "%08x %08x %08x %08x %08x\n", netdev_rx_dropped, 0u, 0u, 0u, 0u));
    *eof = 1;
    return w.finish(start, eof);
}

char updated_mark(u8 updated, int bit) { return (updated & bit) ? '.' : ' '; }

int wireless_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[128];
    w.add(line, sprintf(line, "Inter-| sta-|   Quality        |   Discarded packets\n"
                              " face | tus | link level noise |  nwid  crypt   misc\n"));
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        iw_statistics* s = dev->get_wireless_stats ? dev->get_wireless_stats(dev) : nullptr;
        if (!s)
            continue;
        int n = sprintf(line, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d\n", dev->name, s->status, s->qual,
                        updated_mark(s->updated, 1), s->level, updated_mark(s->updated, 2), s->noise,
                        updated_mark(s->updated, 4), int(s->discard_nwid), int(s->discard_code),
                        int(s->discard_misc));
        s->updated = 0;
        if (!w.add(line, n))
            return w.finish(start, eof);
    }
    *eof = 1;
    return w.finish(start, eof);
}

int dev_mcast_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    proc_window w(buffer, offset, length);
    char line[80];
    bh_atomic_guard g;
    for (netdevice* dev = dev_base; dev; dev = dev->next) {
        for (dev_mc_entry* m = dev->mc_list; m; m = m->dmi_next) {
            int n = sprintf(line, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, m->dmi_users, m->dmi_gusers);
            for (int i = 0; i < m->dmi_addrlen && i < MAX_ADDR_LEN; i++)
                n += sprintf(line + n, "%02x", m->dmi_addr[i]);
            line[n++] = '\n';
            if (!w.add(line, n))
                return w.finish(start, eof);
        }
    }
    *eof = 1;
    return w.finish(start, eof);
}

void publish(const char* name, read_proc_t* producer)
{
    if (proc_entry* ent = create_proc_entry(name, 0, nullptr))
        ent->read_proc = producer;
}

}  // namespace

void dev_proc_init()
{
    publish("net/dev", dev_read_proc);
    publish("net/dev_stat", dev_stat_read_proc);
    publish("net/wireless", wireless_read_proc);
    publish("net/dev_mcast", dev_mcast_read_proc);
}
