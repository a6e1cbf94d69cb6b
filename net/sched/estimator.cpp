// Rate estimators: smoothed byte and packet rates of a statistics record,
// sampled every 2^interval seconds (0.25 s to 8 s) and averaged with the
// weight 2^-ewma_log.
//
// Locking: the sampling timers run in the timer bottom half; lists change
// under the configuration lock and wait for bottom halves before freeing.
#include <vemox/interrupt.h>
#include <vemox/mm.h>
#include <vemox/pkt_sched.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

namespace {

struct qdisc_estimator {
    qdisc_estimator* next;
    qdisc_stats* stats;
    unsigned interval;  // index 0..5: period 25 << index ticks
    unsigned ewma_log;
    u64 last_bytes;
    u32 last_packets;
    u32 avpps;          // packets per second << 10
    u32 avbps;          // bytes per second << 5
};

struct estimator_slot {
    timer_list timer;
    qdisc_estimator* list;
};

constexpr int EST_SLOTS = 6;
estimator_slot elist[EST_SLOTS];

unsigned long period(unsigned idx) { return 25ul << idx; }

void est_timer(unsigned long arg)
{
    unsigned idx = unsigned(arg);
    for (qdisc_estimator* e = elist[idx].list; e; e = e->next) {
        qdisc_stats* st = e->stats;
        u64 nbytes = st->bytes;
        u32 npackets = st->packets;
        u32 rate = u32(nbytes - e->last_bytes) << (7 - idx);
        e->last_bytes = nbytes;
        e->avbps += u32((s32(rate) - s32(e->avbps)) >> e->ewma_log);
        st->bps = (e->avbps + 0xF) >> 5;

        rate = (npackets - e->last_packets) << (12 - idx);
        e->last_packets = npackets;
        e->avpps += u32((s32(rate) - s32(e->avpps)) >> e->ewma_log);
        st->pps = (e->avpps + 0x1FF) >> 10;
    }
    mod_timer(&elist[idx].timer, jiffies + period(idx));
}

}  // namespace

int qdisc_new_estimator(qdisc_stats* stats, const rtattr* opt)
{
    if (rta_payload(opt) < int(sizeof(tc_estimator)))
        return -EINVAL;
    const auto* parm = static_cast<const tc_estimator*>(rta_data(opt));
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    auto* est = static_cast<qdisc_estimator*>(kmalloc(sizeof(qdisc_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    memset(est, 0, sizeof(*est));
    est->interval = unsigned(parm->interval + 2);
    est->ewma_log = parm->ewma_log;
    est->stats = stats;
    est->last_bytes = stats->bytes;
    est->avbps = stats->bps << 5;
    est->last_packets = stats->packets;
    est->avpps = stats->pps << 10;

    estimator_slot& slot = elist[est->interval];
    est->next = slot.list;
    if (!slot.list) {
        init_timer(&slot.timer);
        slot.timer.data = est->interval;
        slot.timer.expires = jiffies + period(est->interval);
        slot.timer.function = est_timer;
        add_timer(&slot.timer);
    }
    {
        bh_atomic_guard g;
        slot.list = est;
    }
    return 0;
}

void qdisc_kill_estimator(qdisc_stats* stats)
{
    for (int idx = 0; idx < EST_SLOTS; idx++) {
        estimator_slot& slot = elist[idx];
        bool had = slot.list != nullptr;
        for (qdisc_estimator** pest = &slot.list; qdisc_estimator* est = *pest;) {
            if (est->stats != stats) {
                pest = &est->next;
                continue;
            }
            {
                bh_atomic_guard g;
                *pest = est->next;
            }
            synchronize_bh();
            kfree(est);
        }
        if (had && !slot.list)
            del_timer(&slot.timer);
    }
}
