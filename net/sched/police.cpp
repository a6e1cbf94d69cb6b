// Policers: per-packet token-bucket decisions with an optional peak rate
// and an optional average-rate ceiling, shared by index between the
// classifiers and disciplines that use them.
//
// Locking: tcf_police runs inside discipline enqueue paths (bottom halves
// held off); creation and destruction run under the configuration lock.
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pkt_sched.h>
#include <vemox/rtnetlink.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>

namespace {

constexpr int POLICE_BUCKETS = 16;
tcf_policer* tcf_police_ht[POLICE_BUCKETS];
u32 idx_gen;

unsigned police_hash(u32 index) { return index & 15; }

tcf_policer* tcf_police_lookup(u32 index)
{
    for (tcf_policer* p = tcf_police_ht[police_hash(index)]; p; p = p->next)
        if (p->index == index)
            return p;
    return nullptr;
}

u32 tcf_police_new_index()
{
    do {
        if (++idx_gen == 0)
            idx_gen = 1;
    } while (tcf_police_lookup(idx_gen));
    return idx_gen;
}

// Time to send len bytes at a table's rate.
s32 l2t(const qdisc_rate_table* tab, u32 len) { return s32(tab->data[(len >> tab->rate.cell_log) & 0xFF]); }

}  // namespace

tcf_policer* tcf_police_locate(const rtattr* rta, const rtattr* est)
{
    rtattr* tb[TC_POLICE_MAX];
    if (rtattr_parse(tb, TC_POLICE_MAX, static_cast<rtattr*>(const_cast<void*>(rta_data(rta))), rta_payload(rta)) < 0)
        return nullptr;
    rtattr* parm_attr = tb[TC_POLICE_PARAMS - 1];
    if (!parm_attr || rta_payload(parm_attr) < int(sizeof(tc_police_params)))
        return nullptr;
    const auto* parm = static_cast<const tc_police_params*>(rta_data(parm_attr));

    if (parm->index) {
        if (tcf_policer* p = tcf_police_lookup(parm->index)) {
            p->refcnt++;
            return p;
        }
    }
    auto* p = static_cast<tcf_policer*>(kmalloc(sizeof(tcf_policer), GFP_KERNEL));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(*p));
    p->refcnt = 1;
    if (parm->rate.rate) {
        p->rate_table = qdisc_get_rtab(&parm->rate, tb[TC_POLICE_RATE - 1]);
        if (!p->rate_table) {
            kfree(p);
            return nullptr;
        }
        if (parm->peakrate.rate) {
            p->peak_table = qdisc_get_rtab(&parm->peakrate, tb[TC_POLICE_PEAKRATE - 1]);
            if (!p->peak_table) {
                qdisc_put_rtab(p->rate_table);
                kfree(p);
                return nullptr;
            }
        }
    }
    if (rtattr* r = tb[TC_POLICE_RESULT - 1]; r && rta_payload(r) >= int(sizeof(u32)))
        p->result = *static_cast<const int*>(rta_data(r));
    if (rtattr* r = tb[TC_POLICE_AVRATE - 1]; r && rta_payload(r) >= int(sizeof(u32)))
        p->ewma_rate = *static_cast<const u32*>(rta_data(r));
    p->toks = s32(parm->burst);
    p->burst = parm->burst;
    p->mtu = parm->mtu;
    if (p->mtu == 0)
        p->mtu = p->rate_table ? 255u << p->rate_table->rate.cell_log : ~0u;
    if (p->peak_table)
        p->ptoks = l2t(p->peak_table, p->mtu);
    p->t_c = psched_get_time();
    p->index = parm->index ? parm->index : tcf_police_new_index();
    p->action = parm->action;
    if (est)
        qdisc_new_estimator(&p->stats, est);
    unsigned h = police_hash(p->index);
    bh_atomic_guard g;
    p->next = tcf_police_ht[h];
    tcf_police_ht[h] = p;
    return p;
}

int tcf_police(sk_buff* skb, tcf_policer* p)
{
    p->stats.bytes += skb->len;
    p->stats.packets++;
    if (p->ewma_rate && p->stats.bps >= p->ewma_rate) {
        p->stats.overlimits++;
        return p->action;
    }
    if (skb->len > p->mtu) {
        p->stats.overlimits++;
        return p->action;
    }
    if (!p->rate_table)
        return p->result;

    u64 now = psched_get_time();
    s32 toks = s32(u32(now - p->t_c));
    if (toks > s32(p->burst))
        toks = s32(p->burst);
    s32 ptoks = 0;
    if (p->peak_table) {
        ptoks = toks + p->ptoks;
        if (ptoks > l2t(p->peak_table, p->mtu))
            ptoks = l2t(p->peak_table, p->mtu);
        ptoks -= l2t(p->peak_table, skb->len);
    }
    toks += p->toks;
    if (toks > s32(p->burst))
        toks = s32(p->burst);
    toks -= l2t(p->rate_table, skb->len);
    if ((toks | ptoks) >= 0) {
        p->t_c = now;
        p->toks = toks;
        p->ptoks = ptoks;
        return p->result;
    }
    p->stats.overlimits++;
    return p->action;
}

void tcf_police_destroy(tcf_policer* p)
{
    for (tcf_policer** p1p = &tcf_police_ht[police_hash(p->index)]; *p1p; p1p = &(*p1p)->next) {
        if (*p1p == p) {
            {
                bh_atomic_guard g;
                *p1p = p->next;
            }
            qdisc_kill_estimator(&p->stats);
            qdisc_put_rtab(p->rate_table);
            qdisc_put_rtab(p->peak_table);
            kfree(p);
            return;
        }
    }
    printk("Assertion (0) failed at police(%d):tcf_police_destroy\n", 88);
}

void tcf_police_release(tcf_policer* p)
{
    if (p && --p->refcnt == 0)
        tcf_police_destroy(p);
}

int tcf_police_dump(sk_buff* skb, tcf_policer* p)
{
    unsigned char* b = skb->tail;
    tc_police_params opt = {};
    opt.index = p->index;
    opt.action = p->action;
    opt.burst = p->burst;
    opt.mtu = p->mtu;
    if (p->rate_table)
        opt.rate = p->rate_table->rate;
    if (p->peak_table)
        opt.peakrate = p->peak_table->rate;
    bool ok = skb_tailroom(skb) >= 48 && rta_put(skb, TC_POLICE_PARAMS, sizeof(opt), &opt);
    if (ok && p->result)
        ok = rta_put(skb, TC_POLICE_RESULT, sizeof(int), &p->result);
    if (ok && p->ewma_rate)
        ok = rta_put(skb, TC_POLICE_AVRATE, sizeof(u32), &p->ewma_rate);
    if (!ok) {
        skb_trim(skb, unsigned(b - skb->data));
        return -1;
    }
    return int(skb->len);
}
