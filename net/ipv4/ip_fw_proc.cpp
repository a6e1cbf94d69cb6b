// The packet filter's listings: /proc/net/ip_fwchains (one line per rule,
// read by whole lines, record-numbered) and /proc/net/ip_fwnames (one line
// per chain, byte-positioned). Counters are the sums over all slots.
#include <vemox/firewall.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/system.h>

namespace {

// The 64-bit sums of a rule's counters or a chain's policy counters.
template <class Slot>
ip_counters slot_sum(const Slot* slots)
{
    ip_counters sum{0, 0};
    for (int i = 0; i < ip_fw_nslots; i++) {
        sum.pcnt += slots[i].pcnt;
        sum.bcnt += slots[i].bcnt;
    }
    return sum;
}

unsigned hi(u64 v) { return unsigned(v >> 32); }
unsigned lo(u64 v) { return unsigned(v); }

int dump_rule(char* buf, int room, const char* label, const ip_fwkernel* f)
{
    const ip_fw& r = f->ipfw;
    ip_counters sum = slot_sum(f->counters);
    char via[17];
    memcpy(via, r.fw_vianame, 16);
    via[16] = 0;
    return snprintf(buf, room, "%9s %08X/%08X->%08X/%08X %.16s %X %X %u %-9u %-9u %-9u %-9u %u-%u %u-%u A%02X X%02X %08X %u %u %9s\n",
                    label, ntohl(r.fw_src), ntohl(r.fw_smsk), ntohl(r.fw_dst), ntohl(r.fw_dmsk),
                    via[0] ? via : "-", unsigned(r.fw_flg), unsigned(r.fw_invflg), unsigned(r.fw_proto),
                    hi(sum.pcnt), lo(sum.pcnt), hi(sum.bcnt), lo(sum.bcnt), unsigned(r.fw_spts[0]),
                    unsigned(r.fw_spts[1]), unsigned(r.fw_dpts[0]), unsigned(r.fw_dpts[1]), unsigned(r.fw_tosand),
                    unsigned(r.fw_tosxor), unsigned(r.fw_redirpt), r.fw_mark, unsigned(r.fw_outputsize),
                    branchname(f->branch, f->simplebranch));
}

}  // namespace

int ip_chain_procinfo(char* buffer, char** start, off_t offset, int length, int reset)
{
    unsigned long flags;
    write_lock_irqsave(&ip_fw_lock, flags);
    int len = 0;
    off_t lines = 0;
    off_t index = 0;
    bool full = false;
    for (ip_chain* c = ip_fw_chains; c && !full; c = c->next) {
        for (ip_fwkernel* f = c->chain; f; f = f->next, index++) {
            if (index < offset)
                continue;
            char line[256];
            int n = dump_rule(line, sizeof(line), c->label, f);
            if (len + n > length) {
                full = true;
                break;
            }
            memcpy(buffer + len, line, n);
            len += n;
            lines++;
            if (reset)
                memset(f->counters, 0, ip_fw_nslots * sizeof(ip_counters));
        }
    }
    write_unlock_irqrestore(&ip_fw_lock, flags);
    // The position advances by the lines returned, not by their bytes.
    *start = reinterpret_cast<char*>(lines);
    return len;
}

int ip_chain_name_procinfo(char* buffer, char** start, off_t offset, int length, int)
{
    unsigned long flags;
    write_lock_irqsave(&ip_fw_lock, flags);
    int len = 0;
    off_t begin = 0;
    for (ip_chain* c = ip_fw_chains; c; c = c->next) {
        ip_counters sum = slot_sum(c->reent);
        int n = sprintf(buffer + len, "%s %s %i %u %u %u %u\n", c->label, branchname(nullptr, c->policy),
                        c->refcount, hi(sum.pcnt), lo(sum.pcnt), hi(sum.bcnt), lo(sum.bcnt));
        if (begin + len + n > offset + length)
            break;
        len += n;
        if (begin + len <= offset) {
            begin += len;
            len = 0;
        }
    }
    write_unlock_irqrestore(&ip_fw_lock, flags);
    *start = buffer + (offset - begin);
    len -= int(offset - begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}
