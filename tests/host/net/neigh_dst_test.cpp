// The destination cache's reference and collection rules, and the
// neighbour state machine, with a fake clock and timers the tests fire.
#include <gtest/gtest.h>
#include <vector>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/dst.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>

// What the neighbour code needs of the device layer and the set-up helpers.
netdevice loopback_dev;
unsigned long net_random() { return 12345; }
int dev_queue_xmit(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}
void neigh_sysctl_unregister(neigh_parms*) {}

namespace {

// ---------------------------------------------------------------------------
// Destination cache.

int gc_calls, gc_result;
int gc_fn()
{
    gc_calls++;
    return gc_result;
}
int destroyed;
void destroy_fn(dst*) { destroyed++; }

class Dst : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
        gc_calls = gc_result = destroyed = 0;
        ops = dst_ops{};
        ops.gc_thresh = 2;
        ops.gc = gc_fn;
        ops.destroy = destroy_fn;
    }
    dst_ops ops;
};

TEST_F(Dst, GcIsAskedOnlyAboveTheThresholdAndItsRefusalFailsAllocation)
{
    std::vector<dst*> held;
    for (int i = 0; i < 3; i++)
        held.push_back(static_cast<dst*>(dst_alloc(sizeof(dst), &ops)));
    EXPECT_EQ(gc_calls, 0);  // 0, 1, 2 entries: not above 2
    gc_result = 1;
    EXPECT_EQ(dst_alloc(sizeof(dst), &ops), nullptr);
    EXPECT_EQ(gc_calls, 1);
    gc_result = 0;
    dst* d = static_cast<dst*>(dst_alloc(sizeof(dst), &ops));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->input(alloc_skb(0, GFP_ATOMIC)), 0);  // dst_discard frees
    EXPECT_EQ(atomic_read(&ops.entries), 4);
    held.push_back(d);
    for (dst* e : held)
        dst_destroy(e);
    EXPECT_EQ(atomic_read(&ops.entries), 0);
    EXPECT_EQ(destroyed, 4);
}

TEST_F(Dst, RetiredWhileDownGoesToTheBlackholeAndLoopback)
{
    netdevice dev{};
    dst* d = static_cast<dst*>(dst_alloc(sizeof(dst), &ops));
    d->dev = &dev;
    atomic_inc(&d->use);
    __dst_free(d);
    EXPECT_EQ(d->dev, &loopback_dev);
    EXPECT_EQ(d->obsolete, 2);
    EXPECT_EQ(d->output, dst_blackhole);
    EXPECT_EQ(d->output(alloc_skb(10, GFP_ATOMIC)), 0);
    atomic_dec(&d->use);
    dst_run_gc(0);
    EXPECT_EQ(dst_garbage_list, nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(Dst, CollectorBacksOffWhileAnEntryStaysInUse)
{
    netdevice dev{};
    dev.flags = IFF_UP;
    dst* d = static_cast<dst*>(dst_alloc(sizeof(dst), &ops));
    d->dev = &dev;
    atomic_inc(&d->use);
    __dst_free(d);
    EXPECT_EQ(d->dev, &dev);  // an up device stays
    std::vector<u32> intervals{dst_gc_timer_expires};
    for (int i = 0; i < 9; i++) {
        dst_run_gc(0);
        intervals.push_back(dst_gc_timer_expires);
    }
    EXPECT_EQ(intervals, (std::vector<u32>{100, 600, 1600, 3100, 5100, 7600, 10600, 12000, 12000, 12000}));
    // A new retirement after the back-off starts again at one second.
    dst* e = static_cast<dst*>(dst_alloc(sizeof(dst), &ops));
    e->dev = &dev;
    atomic_inc(&e->use);
    __dst_free(e);
    EXPECT_EQ(dst_gc_timer_expires, 100u);
    EXPECT_EQ(dst_gc_timer_inc, 500u);
    atomic_dec(&d->use);
    atomic_dec(&e->use);
    dst_run_gc(0);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(dst_gc_timer_inc, 12000u);
}

// ---------------------------------------------------------------------------
// Neighbour tables.

int solicits, error_reports, sent;
void solicit(neighbour* n, sk_buff*) { solicits++; (void)n; }
void error_report(neighbour*, sk_buff* skb)
{
    error_reports++;
    kfree_skb(skb);
}
int count_output(sk_buff* skb)
{
    sent++;
    kfree_skb(skb);
    return 0;
}

neigh_ops test_ops = {2, nullptr, solicit, error_report, count_output, count_output, count_output, count_output};

int constructor(neighbour* n)
{
    n->ops = &test_ops;
    n->output = test_ops.output;
    return 0;
}

class Neigh : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
        solicits = error_reports = sent = 0;
        jiffies = 100000;
        tbl = new neigh_table{};
        tbl->family = 2;
        tbl->entry_size = sizeof(neighbour) + 4;
        tbl->key_len = 4;
        tbl->constructor = constructor;
        tbl->parms = neigh_parms{};
        tbl->parms.base_reachable_time = 3000;
        tbl->parms.retrans_time = 100;
        tbl->parms.gc_stale_time = 6000;
        tbl->parms.delay_first_probe_time = 500;
        tbl->parms.unres_qlen = 3;
        tbl->parms.ucast_solicit = 3;
        tbl->parms.mcast_solicit = 3;
        tbl->parms.proxy_delay = 80;
        tbl->parms.proxy_qlen = 64;
        tbl->gc_interval = 3000;
        tbl->gc_thresh1 = 128;
        tbl->gc_thresh2 = 512;
        tbl->gc_thresh3 = 1024;
        neigh_table_init(tbl);
        dev.addr_len = 6;
        dev.ifindex = 2;
    }
    void TearDown() override
    {
        neigh_table_clear(tbl);
        delete tbl;
    }
    neighbour* lookup(u32 key) { return __neigh_lookup(tbl, &key, &dev, 1); }
    neigh_table* tbl;
    netdevice dev{};
};

TEST_F(Neigh, NewEntryIsNeverRecentlyConfirmed)
{
    neighbour* n = lookup(0x0a000001);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->confirmed, u32(jiffies - 6000));
    EXPECT_EQ(atomic_read(&n->refcnt), 1);
    EXPECT_EQ(__neigh_lookup(tbl, n->primary_key, &dev, 0), n);
    EXPECT_EQ(atomic_read(&n->refcnt), 2);
    neigh_release(n);
    neigh_release(n);
}

TEST_F(Neigh, UnansweredResolutionQueuesThreeThenFailsThroughErrorReport)
{
    neighbour* n = lookup(0x0a000002);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(neigh_event_send(n, alloc_skb(10, GFP_ATOMIC)), 1);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 3u);  // the oldest was dropped
    EXPECT_EQ(solicits, 1);
    EXPECT_EQ(n->probes, 4);
    // ucast 3 + app 0 + mcast 3: probes until 6, then failed.
    for (int i = 0; i < 2; i++) {
        jiffies = jiffies + 100;
        neigh_timer_handler(reinterpret_cast<unsigned long>(n));
    }
    EXPECT_EQ(solicits, 3);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    jiffies = jiffies + 100;
    neigh_timer_handler(reinterpret_cast<unsigned long>(n));
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_EQ(error_reports, 3);
    EXPECT_EQ(tbl->stat_res_failed, 1u);
    neigh_release(n);
}

TEST_F(Neigh, UpdatesKeepTheAddressUnlessOverridden)
{
    neighbour* n = lookup(0x0a000003);
    const u8 a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {1, 2, 3, 4, 5, 7};
    neigh_event_send(n, alloc_skb(10, GFP_ATOMIC));
    EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, 0, 1), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    EXPECT_EQ(sent, 1);  // the queued frame went out
    EXPECT_EQ(n->output, count_output);
    // A new address leaves the entry unconfirmed; a confirmation follows.
    EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, 0, 1), 0);
    EXPECT_EQ(n->confirmed, u32(jiffies));
    EXPECT_EQ(neigh_update(n, a, NUD_STALE, 0, 1), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);  // a stale report never downgrades
    EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, 0, 1), -1);
    EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, 1, 1), 0);
    EXPECT_EQ(neigh_update(n, b, NUD_STALE, 1, 1), 0);
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(n->ha[5], 7);
    neighbour* fresh = lookup(0x0a000004);
    EXPECT_EQ(neigh_update(fresh, nullptr, NUD_REACHABLE, 0, 0), -22);
    n->nud_state = NUD_PERMANENT;
    EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, 1, 1), -1);
    neigh_release(fresh);
    neigh_release(n);
}

TEST_F(Neigh, ZeroBaseAndProxyDelayDoNotDivide)
{
    EXPECT_EQ(neigh_rand_reach_time(0), 0u);
    EXPECT_EQ(neigh_rand_reach_time(3000), 12345u % 3000 + 1500);
    neigh_parms p = tbl->parms;
    p.proxy_delay = 0;
    sk_buff* skb = alloc_skb(10, GFP_ATOMIC);
    pneigh_enqueue(tbl, &p, skb);
    EXPECT_EQ(skb_queue_len(&tbl->proxy_queue), 1u);
    neigh_proxy_process(reinterpret_cast<unsigned long>(tbl));
    EXPECT_EQ(skb_queue_len(&tbl->proxy_queue), 0u);
}

TEST_F(Neigh, StaleEntryDelaysThenProbes)
{
    neighbour* n = lookup(0x0a000005);
    const u8 a[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(neigh_update(n, a, NUD_STALE, 1, 1), 0);
    EXPECT_EQ(neigh_event_send(n, nullptr), 0);
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    jiffies = jiffies + 500;
    neigh_timer_handler(reinterpret_cast<unsigned long>(n));
    EXPECT_EQ(n->nud_state, NUD_PROBE);
    EXPECT_EQ(solicits, 1);
    neigh_release(n);
}

}  // namespace
