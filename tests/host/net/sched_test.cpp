// The packet scheduler and routing-netlink encoding over fake devices and
// a fake clock: attribute parsing, link messages without room, the
// built-in disciplines, the watchdog, automatic handles, shared rate
// tables, rate estimators and policers.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "net_fakes.h"
#include "../../../net/sched/sch_internal.h"
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/notifier.h>
#include <vemox/pkt_sched.h>
#include <vemox/proc_fs.h>
#include <vemox/rtnetlink.h>
#include <vemox/skbuff.h>
#include <vemox/timer.h>

// What the scheduler and routing netlink need of the device layer and the
// socket layer: one device list of the test's own, no taps.
extern "C" {
netdevice* dev_base;
int netdev_nit;
notifier_block* netdev_chain;
volatile int dev_lockct;
}
netdevice* dev_get_by_index(int ifindex)
{
    for (netdevice* d = dev_base; d; d = d->next)
        if (d->ifindex == ifindex)
            return d;
    return nullptr;
}
void dev_queue_xmit_nit(sk_buff*, netdevice*) {}
// The neighbour rows of the link table; the neighbour code is not linked.
int neigh_add(sk_buff*, netlink_header*, rtattr**) { return -EINVAL; }
int neigh_delete(sk_buff*, netlink_header*, rtattr**) { return -EINVAL; }
int neigh_dump_info(sk_buff* skb, nl_dump_state*) { return int(skb->len); }
int net_ratelimit() { return 1; }
int register_netdevice_notifier(notifier_block*) { return 0; }
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
void mod_timer(timer_list* t, unsigned long expires)
{
    t->expires = expires;
    add_timer(t);
}
int sock_register(family_ops*) { return 0; }
socket* sock_alloc() { return nullptr; }
void sock_release(socket*) {}
int notifier_call_chain(notifier_block**, unsigned long, void*) { return 0; }
void sleep_on(waitqueue**) {}

namespace {

class Sched : public ::testing::Test {
protected:
    netdevice dev{};
    char name[16] = "test0";
    std::vector<sk_buff*> sent;
    static std::vector<sk_buff*>* sink;
    static int busy;

    static int xmit(sk_buff* skb, netdevice*)
    {
        if (busy) {
            busy--;
            return 1;
        }
        sink->push_back(skb);
        return 0;
    }

    void SetUp() override
    {
        netfake::reset();
        skb_init();
        dev.name = name;
        dev.ifindex = 1;
        dev.iflink = 1;
        dev.mtu = 1500;
        dev.tx_queue_len = 100;
        dev.start_xmit = xmit;
        dev.flags = IFF_UP;
        sink = &sent;
        busy = 0;
        dev_init_scheduler(&dev);
    }
    void TearDown() override
    {
        for (sk_buff* skb : sent)
            kfree_skb(skb);
        if (dev.qdisc_attached != &noop_qdisc)
            dev_shutdown(&dev);
    }

    sk_buff* frame(u32 priority, unsigned len = 64)
    {
        sk_buff* skb = alloc_skb(len, GFP_KERNEL);
        skb_put(skb, len);
        skb->priority = priority;
        skb->dev = &dev;
        return skb;
    }
};
std::vector<sk_buff*>* Sched::sink;
int Sched::busy;

// Attribute parsing: a buffer of attributes laid out by hand.
struct attr_buffer {
    alignas(4) unsigned char bytes[128] = {};
    int len = 0;
    void add(u16 type, u16 rta_len, int data = 0)
    {
        auto* a = reinterpret_cast<rtattr*>(bytes + len);
        a->rta_len = rta_len;
        a->rta_type = type;
        if (rta_len >= 8)
            memcpy(a + 1, &data, 4);
        len += int(rta_align(rta_len < 4 ? 4 : rta_len));
    }
};

TEST(Attributes, ParsingKeepsTheLastOfATypeAndStopsAtBadLengths)
{
    rtattr* tb[4];
    {
        attr_buffer b;
        b.add(1, 8, 11);
        b.add(0, 8, 99);  // type 0: skipped
        b.add(9, 8, 99);  // above the maximum: skipped
        b.add(2, 8, 22);
        b.add(1, 8, 33);  // repeated: the last one wins
        EXPECT_EQ(rtattr_parse(tb, 4, reinterpret_cast<rtattr*>(b.bytes), b.len), 0);
        ASSERT_NE(tb[0], nullptr);
        EXPECT_EQ(*static_cast<int*>(rta_data(tb[0])), 33);
        ASSERT_NE(tb[1], nullptr);
        EXPECT_EQ(*static_cast<int*>(rta_data(tb[1])), 22);
        EXPECT_EQ(tb[2], nullptr);
        EXPECT_EQ(tb[3], nullptr);
    }
    struct {
        const char* what;
        u16 bad_len;
    } stops[] = {{"shorter than 4", 3}, {"longer than the rest", 40}};
    for (auto& s : stops) {
        attr_buffer b;
        b.add(1, 8, 11);
        b.add(2, s.bad_len, 22);
        b.add(3, 8, 33);
        // The buffer ends right behind the bad attribute's header.
        int len = s.bad_len == 40 ? 8 + 8 + 8 : b.len;
        rtattr_parse(tb, 4, reinterpret_cast<rtattr*>(b.bytes), len);
        EXPECT_NE(tb[0], nullptr) << s.what;
        EXPECT_EQ(tb[1], nullptr) << s.what;
        EXPECT_EQ(tb[2], nullptr) << s.what;
    }
}

TEST_F(Sched, ALinkMessageWithoutRoomLeavesTheBufferAsItWas)
{
    netdevice_stats stats{};
    dev.get_stats = [](netdevice*) -> netdevice_stats* {
        static netdevice_stats s{};
        return &s;
    };
    (void)stats;
    dev.addr_len = 6;
    for (unsigned room : {31u, 40u, 120u}) {
        sk_buff* skb = alloc_skb(room, GFP_KERNEL);
        skb_put(skb, 0);
        unsigned before = skb->len;
        EXPECT_EQ(rtnetlink_fill_ifinfo(skb, &dev, RTMSG_NEW_LINK, 0, 0, 0), -1) << room;
        EXPECT_EQ(skb->len, before) << room;
        kfree_skb(skb);
    }
    sk_buff* skb = alloc_skb(NETLINK_GOODSIZE, GFP_KERNEL);
    int len = rtnetlink_fill_ifinfo(skb, &dev, RTMSG_NEW_LINK, 7, 9, 0);
    ASSERT_GT(len, 0);
    auto* nlh = reinterpret_cast<netlink_header*>(skb->data);
    EXPECT_EQ(nlh->length, u32(len));
    EXPECT_EQ(nlh->flags, NETLINK_F_MULTI);
    rtattr* tb[LINK_ATTR_MAX];
    rtattr_parse(tb, LINK_ATTR_MAX, reinterpret_cast<rtattr*>(skb->data + 32), len - 32);
    ASSERT_NE(tb[LINK_ATTR_NAME - 1], nullptr);
    EXPECT_STREQ(static_cast<char*>(rta_data(tb[LINK_ATTR_NAME - 1])), "test0");
    ASSERT_NE(tb[LINK_ATTR_STATS - 1], nullptr);
    EXPECT_EQ(rta_payload(tb[LINK_ATTR_STATS - 1]), 92);
    EXPECT_STREQ(static_cast<char*>(rta_data(tb[LINK_ATTR_QDISC - 1])), "noop");
    EXPECT_EQ(tb[LINK_ATTR_LINK - 1], nullptr);
    kfree_skb(skb);
}

TEST_F(Sched, ThreeBandsServePriorities6And7First)
{
    dev_activate(&dev);
    qdisc* q = dev.qdisc;
    ASSERT_STREQ(q->ops->id, "pfifo_fast");
    sk_buff* low = frame(1);
    sk_buff* normal = frame(0);
    sk_buff* high6 = frame(6);
    sk_buff* high7 = frame(7);
    for (sk_buff* s : {low, normal, high6, high7})
        EXPECT_EQ(q->enqueue(s, q), 1);
    EXPECT_EQ(q->dequeue(q), high6);
    EXPECT_EQ(q->dequeue(q), high7);
    EXPECT_EQ(q->dequeue(q), normal);
    EXPECT_EQ(q->dequeue(q), low);
    EXPECT_EQ(q->dequeue(q), nullptr);
    for (sk_buff* s : {low, normal, high6, high7})
        kfree_skb(s);
}

TEST_F(Sched, ABandTakesOneMoreThanTheQueueLength)
{
    dev_activate(&dev);
    qdisc* q = dev.qdisc;
    for (int i = 0; i < 101; i++)
        EXPECT_EQ(q->enqueue(frame(0), q), 1) << i;
    EXPECT_EQ(q->enqueue(frame(0), q), 0);
    EXPECT_EQ(q->stats.drops, 1u);
    EXPECT_EQ(q->q.qlen, 101u);
    // Another band has its own room.
    EXPECT_EQ(q->enqueue(frame(6), q), 1);
    qdisc_reset(q);
    EXPECT_EQ(q->q.qlen, 0u);
}

TEST_F(Sched, ABusyDriverGetsTheSameFrameFirstAgain)
{
    dev_activate(&dev);
    qdisc* q = dev.qdisc;
    sk_buff* first = frame(0);
    sk_buff* second = frame(0);
    q->enqueue(first, q);
    q->enqueue(second, q);
    busy = 1;
    EXPECT_LT(qdisc_restart(&dev), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_LT(qdisc_restart(&dev), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(q->tx_last, u32(jiffies));
    EXPECT_LT(qdisc_restart(&dev), 0);
    EXPECT_EQ(sent[1], second);
    EXPECT_EQ(qdisc_restart(&dev), 0);
}

TEST_F(Sched, TheWatchdogHandsAFrameToABusyDriverAfter500Ticks)
{
    dev_activate(&dev);
    ASSERT_NE(netfake::last_timer, nullptr);
    timer_list* watchdog = netfake::last_timer;
    EXPECT_EQ(watchdog->expires, jiffies + 500);
    qdisc* q = dev.qdisc;
    q->enqueue(frame(0), q);
    q->run_next = qdisc_head;
    qdisc_head = q;
    dev.tbusy = 1;
    q->tx_last = u32(jiffies);
    jiffies = jiffies + 500;
    watchdog->function(watchdog->data);
    EXPECT_TRUE(sent.empty());  // exactly 500 ticks old: not yet
    jiffies = jiffies + 1;
    watchdog->function(watchdog->data);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(watchdog->expires, jiffies + 500);
    dev.tbusy = 0;
    qdisc_run_queues();
    EXPECT_EQ(q->run_next, nullptr);
    EXPECT_TRUE(qdisc_run_list_empty());
}

TEST_F(Sched, ADeviceWithoutQueueUsesNoqueue)
{
    dev.tx_queue_len = 0;
    netfake::last_timer = nullptr;
    dev_activate(&dev);
    EXPECT_EQ(dev.qdisc, &noqueue_qdisc);
    EXPECT_EQ(netfake::last_timer, nullptr);
    dev_deactivate(&dev);
    EXPECT_EQ(dev.qdisc, &noop_qdisc);
}

TEST_F(Sched, AByteFifoTakesAnOversizedFrameOnlyWhenEmpty)
{
    qdisc* q = qdisc_create_dflt(&dev, &bfifo_qdisc_ops);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(*static_cast<u32*>(qdisc_priv(q)), 100u * 1500u);
    alignas(4) unsigned char buf[8];
    auto* opt = reinterpret_cast<rtattr*>(buf);
    opt->rta_len = 8;
    opt->rta_type = TC_ATTR_OPTIONS;
    u32 limit = 1000;
    memcpy(buf + 4, &limit, 4);
    EXPECT_EQ(q->ops->change(q, opt), 0);
    EXPECT_EQ(q->enqueue(frame(0, 1500), q), 1);
    EXPECT_EQ(q->enqueue(frame(0, 10), q), 0);
    EXPECT_EQ(q->stats.drops, 1u);
    EXPECT_EQ(q->stats.backlog, 1500u);
    opt->rta_len = 7;
    EXPECT_EQ(q->ops->change(q, opt), -EINVAL);
    sk_buff* skb = q->dequeue(q);
    EXPECT_EQ(q->stats.backlog, 0u);
    kfree_skb(skb);
    qdisc_destroy(q);
}

TEST_F(Sched, AutomaticHandlesStartAt8001AndWrap)
{
    EXPECT_EQ(qdisc_alloc_handle(&dev), 0x80010000u);
    EXPECT_EQ(qdisc_alloc_handle(&dev), 0x80020000u);
    u32 h = 0;
    for (u32 major = 0x8003; major <= 0xFFFE; major++)
        h = qdisc_alloc_handle(&dev);
    EXPECT_EQ(h, 0xFFFE0000u);
    EXPECT_EQ(qdisc_alloc_handle(&dev), 0x80000000u);
    EXPECT_EQ(qdisc_alloc_handle(&dev), 0x80010000u);
}

struct rate_attr {
    alignas(4) unsigned char bytes[4 + TC_RTAB_SIZE];
    rate_attr(u32 step, int len = TC_RTAB_SIZE)
    {
        auto* a = reinterpret_cast<rtattr*>(bytes);
        a->rta_len = u16(4 + len);
        a->rta_type = 2;
        u32 table[256];
        for (u32 i = 0; i < 256; i++)
            table[i] = i * step;
        memcpy(bytes + 4, table, TC_RTAB_SIZE);
    }
    rtattr* get() { return reinterpret_cast<rtattr*>(bytes); }
};

TEST(RateTables, IdenticalRatesShareOneTable)
{
    netfake::reset();
    tc_ratespec wanted = {3, 0, 0, 0, 0, 125000};
    rate_attr table(10);
    qdisc_rate_table* a = qdisc_get_rtab(&wanted, table.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qdisc_get_rtab(&wanted, nullptr), a);
    EXPECT_EQ(a->refcnt, 2);
    EXPECT_EQ(a->data[5], 50u);
    tc_ratespec other = wanted;
    other.rate = 0;
    EXPECT_EQ(qdisc_get_rtab(&other, table.get()), nullptr);
    other = wanted;
    other.mpu = 1;
    rate_attr short_table(10, TC_RTAB_SIZE - 4);
    EXPECT_EQ(qdisc_get_rtab(&other, short_table.get()), nullptr);
    EXPECT_EQ(qdisc_get_rtab(&other, nullptr), nullptr);
    int live = netfake::kmalloc_live;
    qdisc_put_rtab(a);
    EXPECT_EQ(netfake::kmalloc_live, live);
    qdisc_put_rtab(a);
    EXPECT_EQ(netfake::kmalloc_live, live - 1);
}

rtattr* estimator_attr(unsigned char* buf, s8 interval, u8 ewma)
{
    auto* a = reinterpret_cast<rtattr*>(buf);
    a->rta_len = 6;
    a->rta_type = TC_ATTR_RATE;
    buf[4] = u8(interval);
    buf[5] = ewma;
    return a;
}

TEST(Estimators, PeriodsFollowTheInterval)
{
    netfake::reset();
    alignas(4) unsigned char buf[8];
    struct {
        s8 interval;
        long period;
    } cases[] = {{-2, 25}, {0, 100}, {3, 800}};
    for (auto& c : cases) {
        qdisc_stats st{};
        netfake::last_timer = nullptr;
        EXPECT_EQ(qdisc_new_estimator(&st, estimator_attr(buf, c.interval, 0)), 0);
        ASSERT_NE(netfake::last_timer, nullptr);
        EXPECT_EQ(long(netfake::last_timer->expires - jiffies), c.period) << int(c.interval);
        qdisc_kill_estimator(&st);
    }
    qdisc_stats st{};
    EXPECT_EQ(qdisc_new_estimator(&st, estimator_attr(buf, 4, 0)), -EINVAL);
    EXPECT_EQ(qdisc_new_estimator(&st, estimator_attr(buf, -3, 0)), -EINVAL);
    auto* shortattr = estimator_attr(buf, 0, 0);
    shortattr->rta_len = 5;
    EXPECT_EQ(qdisc_new_estimator(&st, shortattr), -EINVAL);
}

TEST(Estimators, OneSampleGivesBytesAndPacketsPerSecond)
{
    netfake::reset();
    alignas(4) unsigned char buf[8];
    qdisc_stats st{};
    ASSERT_EQ(qdisc_new_estimator(&st, estimator_attr(buf, -2, 0)), 0);
    timer_list* t = netfake::last_timer;
    st.bytes += 1000;  // in a quarter second
    st.packets += 10;
    t->function(t->data);
    EXPECT_EQ(st.bps, 4000u);
    EXPECT_EQ(st.pps, 40u);
    // With weight 1/2 an idle period halves the smoothed rate.
    qdisc_kill_estimator(&st);
    ASSERT_EQ(qdisc_new_estimator(&st, estimator_attr(buf, -2, 1)), 0);
    t = netfake::last_timer;
    t->function(t->data);
    EXPECT_EQ(st.bps, 2000u);
    EXPECT_EQ(st.pps, 20u);
    qdisc_kill_estimator(&st);
}

// Nested policer attributes: parameters, then an optional rate table.
struct police_attrs {
    alignas(4) unsigned char bytes[4 + 48 + 4 + TC_RTAB_SIZE + 8] = {};
    int len = 4;
    police_attrs(const tc_police_params& p, u32 step, u32 avrate = 0)
    {
        put(TC_POLICE_PARAMS, &p, sizeof(p));
        if (p.rate.rate) {
            u32 table[256];
            for (u32 i = 0; i < 256; i++)
                table[i] = i * step;
            put(TC_POLICE_RATE, table, sizeof(table));
        }
        if (avrate)
            put(TC_POLICE_AVRATE, &avrate, 4);
        auto* outer = reinterpret_cast<rtattr*>(bytes);
        outer->rta_len = u16(len);
        outer->rta_type = 1;
    }
    void put(u16 type, const void* data, int n)
    {
        auto* a = reinterpret_cast<rtattr*>(bytes + len);
        a->rta_len = u16(4 + n);
        a->rta_type = type;
        memcpy(a + 1, data, size_t(n));
        len += int(rta_align(u32(4 + n)));
    }
    rtattr* get() { return reinterpret_cast<rtattr*>(bytes); }
};

TEST_F(Sched, PolicersRefuseWithoutBurstAndAtTheirCeilingAndShareAnIndex)
{
    tc_police_params p{};
    p.index = 7;
    p.action = 2;
    p.burst = 0;
    p.rate = {1, 0, 0, 0, 0, 1000};  // cell log 1: one entry per two bytes
    police_attrs attrs(p, 3);
    tcf_policer* pol = tcf_police_locate(attrs.get(), nullptr);
    ASSERT_NE(pol, nullptr);
    EXPECT_EQ(pol->mtu, 510u);
    sk_buff* skb = frame(0, 10);
    EXPECT_EQ(tcf_police(skb, pol), 2);  // table time 15, no tokens
    EXPECT_EQ(pol->stats.overlimits, 1u);
    skb_trim(skb, 0);
    EXPECT_EQ(tcf_police(skb, pol), 0);  // time 0 conforms
    // The same index shares the policer.
    EXPECT_EQ(tcf_police_locate(attrs.get(), nullptr), pol);
    EXPECT_EQ(pol->refcnt, 2);
    tcf_police_release(pol);
    tcf_police_release(pol);

    // Full buckets do not help once the average-rate ceiling is reached.
    tc_police_params q{};
    q.index = 8;
    q.action = 3;
    q.burst = 1u << 30;
    q.mtu = 1500;
    police_attrs ceiling(q, 0, 500);
    tcf_policer* c = tcf_police_locate(ceiling.get(), nullptr);
    ASSERT_NE(c, nullptr);
    kfree_skb(skb);
    skb = frame(0, 100);
    EXPECT_EQ(tcf_police(skb, c), 0);
    c->stats.bps = 500;
    EXPECT_EQ(tcf_police(skb, c), 3);
    tcf_police_release(c);
    kfree_skb(skb);
}

}  // namespace
