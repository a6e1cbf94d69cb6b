// Application helpers: they follow particular TCP and UDP services, may
// rewrite their payload, and the TCP sequence corrections that a change of
// payload size needs.  Also /proc/net/ip_masq/app.
#include <vemox/ip_masq.h>
#include <vemox/ip.h>
#include <vemox/kernel.h>
#include <vemox/skbuff.h>
#include <vemox/dst.h>
#include <vemox/string.h>
#include <vemox/proc_fs.h>
#include <asm/byteorder.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

ip_masq_app* ip_masq_app_base[IP_MASQ_APP_TAB_SIZE];

static unsigned app_type(unsigned proto, unsigned port) { return (proto << 16) | port; }
static unsigned app_hash(unsigned proto, unsigned port) { return (proto ^ port) & (IP_MASQ_APP_TAB_SIZE - 1); }

int register_ip_masq_app(ip_masq_app* mapp, unsigned short proto, u16 port)
{
    if (!mapp) {
        printk("<3>IP_MASQ:register_ip_masq_app(): NULL arg\n");
        return -EINVAL;
    }
    mapp->type = app_type(proto, port);
    mapp->n_attach = 0;
    unsigned hash = app_hash(proto, port);
    unsigned long flags;
    local_irq_save(flags);
    mapp->next = ip_masq_app_base[hash];
    ip_masq_app_base[hash] = mapp;
    local_irq_restore(flags);
    return 0;
}

int unregister_ip_masq_app(ip_masq_app* mapp)
{
    if (!mapp) {
        printk("<3>IP_MASQ:unregister_ip_masq_app(): NULL arg\n");
        return -EINVAL;
    }
    if (mapp->n_attach) {
        printk("<3>IP_MASQ:unregister_ip_masq_app(): has %d attachments. failed\n", mapp->n_attach);
        return -EINVAL;
    }
    unsigned proto = mapp->type >> 16, port = mapp->type & 0xFFFF;
    unsigned long flags;
    local_irq_save(flags);
    for (ip_masq_app** p = &ip_masq_app_base[app_hash(proto, port)]; *p; p = &(*p)->next)
        if (*p == mapp) {
            *p = mapp->next;
            local_irq_restore(flags);
            return 0;
        }
    local_irq_restore(flags);
    printk("<3>IP_MASQ:unregister_ip_masq_app(proto=%s,port=%u): not hashed!\n", masq_proto_name(proto), port);
    return -EINVAL;
}

ip_masq_app* ip_masq_app_get(unsigned short proto, u16 port)
{
    unsigned p = ntohs(port);
    unsigned type = app_type(proto, p);
    for (ip_masq_app* a = ip_masq_app_base[app_hash(proto, p)]; a; a = a->next)
        if (a->type == type)
            return a;
    return nullptr;
}

// Changes n_attach unless that would make it negative.
static bool app_attach_add(ip_masq_app* mapp, int delta)
{
    unsigned long flags;
    local_irq_save(flags);
    bool ok = mapp->n_attach + delta >= 0;
    if (ok)
        mapp->n_attach += delta;
    local_irq_restore(flags);
    if (!ok)
        printk("<3>IP_MASQ:ip_masq_app: tried to set n_attach < 0 for (proto=%s,port==%d) ip_masq_app object.\n",
               masq_proto_name(mapp->type >> 16), mapp->type & 0xFFFF);
    return ok;
}

ip_masq_app* ip_masq_bind_app(ip_masq* ms)
{
    if (ms->protocol != IPPROTO_TCP && ms->protocol != IPPROTO_UDP)
        return nullptr;
    ip_masq_app* mapp = ip_masq_app_get(ms->protocol, ms->dport);
    if (!mapp)
        mapp = ip_masq_app_get(ms->protocol, ms->mport);
    if (!mapp)
        return nullptr;
    if (ms->app) {
        printk("<3>IP_MASQ:ip_masq_bind_app() called for already bound object.\n");
        return ms->app;
    }
    ms->app = mapp;
    if (mapp->masq_init_1)
        mapp->masq_init_1(mapp, ms);
    app_attach_add(mapp, 1);
    return mapp;
}

int ip_masq_unbind_app(ip_masq* ms)
{
    ip_masq_app* mapp = ms->app;
    if (!mapp)
        return 0;
    if (mapp->masq_done_1)
        mapp->masq_done_1(mapp, ms);
    ms->app = nullptr;
    app_attach_add(mapp, -1);
    return 1;
}

// Shifts a sequence number by a record's delta: the current one for
// numbers past the point where it last changed, else the one before.
static u32 seq_corrected(u32 seq, const ip_masq_seq& ms_seq, int sign)
{
    int d = (s32)(seq - ms_seq.init_seq) > 0 ? ms_seq.delta : ms_seq.previous_delta;
    return seq + sign * d;
}

static void seq_record(ip_masq* ms, ip_masq_seq& ms_seq, unsigned valid_flag, u32 seq, int diff)
{
    if (!(ms->flags & valid_flag) || (s32)(seq - ms_seq.init_seq) > 0) {
        ms_seq.previous_delta = ms_seq.delta;
        ms_seq.delta = s16(ms_seq.delta + diff);
        ms_seq.init_seq = seq;
        ms->flags |= valid_flag;
    }
}

static int app_pkt(ip_masq* ms, sk_buff** skb_p, u32 addr, bool out)
{
    ip_masq_app* mapp = ms->app;
    if (!mapp)
        return 0;
    sk_buff* skb = *skb_p;
    iphdr* iph = (iphdr*)skb->network_hdr;
    ip_masq_seq& mine = out ? ms->out_seq : ms->in_seq;
    ip_masq_seq& theirs = out ? ms->in_seq : ms->out_seq;
    unsigned mine_flag = out ? IP_MASQ_F_OUT_SEQ : IP_MASQ_F_IN_SEQ;
    unsigned theirs_flag = out ? IP_MASQ_F_IN_SEQ : IP_MASQ_F_OUT_SEQ;
    u32 seq = 0;
    if (iph->protocol == IPPROTO_TCP) {
        u32* th = (u32*)((u8*)iph + iph->ihl * 4);
        seq = ntohl(th[1]);
        if ((ms->flags & mine_flag) && mine.delta)
            th[1] = htonl(seq_corrected(seq, mine, 1));
        if ((ms->flags & theirs_flag) && theirs.delta)
            th[2] = htonl(seq_corrected(ntohl(th[2]), theirs, -1));
    }
    int (*op)(ip_masq_app*, ip_masq*, sk_buff**, u32) = out ? mapp->pkt_out : mapp->pkt_in;
    if (!op)
        return 0;
    int diff = op(mapp, ms, skb_p, addr);
    if (iph->protocol == IPPROTO_TCP && diff)
        seq_record(ms, mine, mine_flag, seq, diff);
    return diff;
}

int ip_masq_app_pkt_out(ip_masq* ms, sk_buff** skb_p, u32 maddr) { return app_pkt(ms, skb_p, maddr, true); }
int ip_masq_app_pkt_in(ip_masq* ms, sk_buff** skb_p, u32 addr) { return app_pkt(ms, skb_p, addr, false); }

sk_buff* ip_masq_skb_replace(sk_buff* skb, int pri, char* o_buf, int o_len, const char* n_buf, int n_len)
{
    int diff = n_len - o_len;
    int o_offset = int(o_buf - (char*)skb->data);
    if (!diff) {
        memcpy(o_buf, n_buf, n_len);
        return skb;
    }
    int maxsize = int(skb->len) + diff;
    sk_buff* n_skb = alloc_skb(maxsize + 48, pri);
    if (!n_skb) {
        printk("<3>IP_MASQ:skb_replace(): no room left (from %p)\n", __builtin_return_address(0));
        return skb;
    }
    skb_reserve(n_skb, 48);
    skb_put(n_skb, maxsize);
    memcpy(n_skb->data, skb->data, o_offset);
    memcpy(n_skb->data + o_offset, n_buf, n_len);
    memcpy(n_skb->data + o_offset + n_len, o_buf + o_len, skb->len - (o_offset + o_len));
    n_skb->network_hdr = n_skb->data + (skb->network_hdr - skb->data);
    n_skb->transport_hdr = n_skb->data + (skb->transport_hdr - skb->data);
    n_skb->link_hdr = skb->link_hdr ? n_skb->data + (skb->link_hdr - skb->data) : nullptr;
    n_skb->dev = skb->dev;
    n_skb->pkt_type = skb->pkt_type;
    n_skb->protocol = skb->protocol;
    n_skb->csum_state = skb->csum_state;
    n_skb->csum = skb->csum;
    n_skb->dst = skb->dst;
    if (n_skb->dst)
        dst_hold(n_skb->dst);
    memcpy(n_skb->control_block, skb->control_block, sizeof(skb->control_block));
    iphdr* iph = (iphdr*)n_skb->network_hdr;
    iph->tot_len = htons(u16(ntohs(iph->tot_len) + diff));
    ip_send_check(iph);
    kfree_skb(skb);
    return n_skb;
}

static int ip_masq_app_getinfo(char* buffer, char** start, off_t offset, int length, int)
{
    constexpr int LINE = 40;
    off_t pos = 0;
    int len = 0;
    if (offset < LINE)
        len = sprintf(buffer, "%-39s\n", "prot port    n_attach name");
    pos = LINE;
    for (int idx = 0; idx < IP_MASQ_APP_TAB_SIZE; idx++)
        for (ip_masq_app* a = ip_masq_app_base[idx]; a; a = a->next) {
            pos += LINE;
            if (pos <= offset)
                continue;
            len += sprintf(buffer + len, "%-3s  %-7u %-7d  %-17s\n", masq_proto_name(a->type >> 16),
                           a->type & 0xFFFF, a->n_attach, a->name ? a->name : "");
            if (len >= length)
                goto done;
        }
done:
    return ip_masq_proc_window(buffer, start, offset, length, pos, len);
}

int ip_masq_app_init()
{
    static proc_entry app_ent;
    app_ent.name = "app";
    app_ent.namelen = 3;
    app_ent.mode = S_IFREG | 0444;
    app_ent.nlink = 1;
    app_ent.get_info = ip_masq_app_getinfo;
    ip_masq_proc_register(&app_ent);
    return 0;
}
