// IGMP report delays after queries and the forwarding cache's thresholds,
// over fakes of the devices, routes and timers they touch.
#include <gtest/gtest.h>
#include <cstring>
#include "../net_fakes.h"
#include <vemox/igmp.h>
#include <vemox/inetdevice.h>
#include <vemox/mroute.h>
#include <vemox/timer.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/arp.h>
#include <vemox/route.h>
#include <vemox/rtnetlink.h>
#include <asm/byteorder.h>

namespace {

unsigned long random_value = 0;

// 239.1.1.n as stored.
u32 grp(int n) { return htonl(0xEF010100u | u32(n)); }

struct fixture : ::testing::Test {
    netdevice dev{};
    inetdev in_dev{};
    void SetUp() override
    {
        dev.name = const_cast<char*>("eth9");
        in_dev.dev = &dev;
        dev.ip_ptr = &in_dev;
    }
    void TearDown() override { ip_mc_destroy_dev(&in_dev); }
    igmp_group* find(u32 g)
    {
        for (igmp_group* im = in_dev.mc_list; im; im = im->next)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
};

}  // namespace

// What igmp.cpp needs and these tests leave out.
unsigned long net_random() { return random_value; }
netdevice* ip_dev_find(u32) { return nullptr; }
inetdev* inetdev_by_index(int) { return nullptr; }
void rtnl_shlock() {}
void rtnl_shunlock() {}
void ip_send_check(iphdr*) {}
u16 ip_id_count;
void ip_rt_multicast_event(inetdev*) {}
int arp_mc_map(u32, u8*, netdevice*, int) { return -22; }
int dev_mc_add(netdevice*, const void*, int, int) { return 0; }
int dev_mc_delete(netdevice*, const void*, int, int) { return 0; }
int pim_rcv_v1(sk_buff* skb, unsigned short) { kfree_skb(skb); return 0; }

TEST_F(fixture, a_general_query_with_code_100_answers_within_1000_ticks_and_keeps_a_sooner_timer)
{
    random_value = 5;
    ASSERT_EQ(ip_mc_inc_group(&in_dev, grp(1)), 0);
    ASSERT_EQ(ip_mc_inc_group(&in_dev, grp(2)), 0);
    // Joining starts each timer within the initial delay of 100 ticks.
    igmp_group* a = find(grp(1));
    igmp_group* b = find(grp(2));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->tm_running);
    EXPECT_EQ(a->timer.expires, jiffies + 5 + 2);
    // A timer due later than the query allows is restarted within it.
    del_timer(&b->timer);
    b->timer.expires = jiffies + 5000;
    add_timer(&b->timer);
    random_value = 999 + 1000 * 7;  // modulo 1000: 999
    igmp_heard_query(&in_dev, 100, 0);
    EXPECT_EQ(a->timer.expires, jiffies + 5 + 2);      // sooner: kept
    EXPECT_EQ(b->timer.expires, jiffies + 999 + 2);    // within 1000 ticks
    EXPECT_EQ(a->unsolicit_count, 0);
    EXPECT_EQ(in_dev.mr_v1_seen, 0u);
}

TEST_F(fixture, a_version_1_query_marks_the_querier_and_answers_within_ten_seconds)
{
    random_value = 4321;
    ASSERT_EQ(ip_mc_inc_group(&in_dev, grp(3)), 0);
    igmp_group* a = find(grp(3));
    del_timer(&a->timer);
    a->tm_running = 0;
    igmp_heard_query(&in_dev, 0, grp(9));  // version 1: the group is ignored
    EXPECT_EQ(in_dev.mr_v1_seen, jiffies + 40000);
    EXPECT_EQ(a->timer.expires, jiffies + 321 + 2);
}

TEST_F(fixture, another_members_report_silences_the_timer_and_users_are_counted)
{
    ASSERT_EQ(ip_mc_inc_group(&in_dev, grp(4)), 0);
    ASSERT_EQ(ip_mc_inc_group(&in_dev, grp(4)), 0);
    igmp_group* a = find(grp(4));
    EXPECT_EQ(a->users, 2);
    a->reporter = 1;
    igmp_heard_report(&in_dev, grp(4));
    EXPECT_FALSE(a->tm_running);
    EXPECT_EQ(a->reporter, 0);
    EXPECT_EQ(ip_mc_dec_group(&in_dev, grp(4)), 0);
    EXPECT_EQ(ip_mc_dec_group(&in_dev, grp(4)), 0);
    EXPECT_EQ(find(grp(4)), nullptr);
    EXPECT_EQ(ip_mc_dec_group(&in_dev, grp(4)), -3);
}
