// Socket buffers: sizes and the data area's reference count, the pointer
// operations and their panics, clones and copies, the warnings about
// may-sleep allocations from interrupt context, and queues.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/skbuff.h>

namespace {

class Skbuff : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
        live_before = netfake::kmalloc_live;
        count_before = atomic_read(&net_skbcount);
    }
    void TearDown() override
    {
        // Every test gives back every head and area it took.
        EXPECT_EQ(netfake::kmalloc_live, live_before);
        EXPECT_EQ(atomic_read(&net_skbcount), count_before);
    }
    int live_before = 0;
    int count_before = 0;
};

TEST_F(Skbuff, SizesRoundUpTo16WithTheReferenceCountBehindTheEnd)
{
    struct { unsigned asked, true_size; } cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {1500, 1504}};
    for (auto c : cases) {
        sk_buff* skb = alloc_skb(c.asked, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb->true_size, c.true_size) << c.asked;
        EXPECT_EQ(skb->end - skb->head, (long)c.true_size);
        EXPECT_EQ(skb->head, skb->data);
        EXPECT_EQ(skb->data, skb->tail);
        EXPECT_EQ(skb->len, 0u);
        EXPECT_EQ(atomic_read(&skb->users), 1);
        EXPECT_EQ(atomic_read(skb_datarefp(skb)), 1);
        EXPECT_EQ(skb->sk, nullptr);
        EXPECT_EQ(skb->list, nullptr);
        kfree_skb(skb);
    }
}

TEST_F(Skbuff, PutUpToTheEndSucceedsAndOnePastStopsTheSystem)
{
    sk_buff* skb = alloc_skb(1, GFP_KERNEL);
    unsigned char* start = skb_put(skb, 16);
    EXPECT_EQ(start, skb->head);
    EXPECT_EQ(skb->len, 16u);
    EXPECT_EQ(skb_tailroom(skb), 0);
    kfree_skb(skb);

    skb = alloc_skb(1, GFP_KERNEL);
    skb->dev = nullptr;  // the filler sets the device
    try {
        skb_put(skb, 17);
        ADD_FAILURE() << "no panic";
    } catch (const netfake::panic_error& e) {
        EXPECT_NE(e.message.find("skput:over: "), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(":17 put:17 dev:<NULL>"), std::string::npos) << e.message;
    }
    skb->tail = skb->data;  // what a stopped system would not need
    skb->len = 0;
    kfree_skb(skb);
}

TEST_F(Skbuff, PushBelowTheHeadStopsTheSystem)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 8);
    EXPECT_EQ(skb_headroom(skb), 8);
    EXPECT_EQ(skb_push(skb, 8), skb->head);
    skb->dev = nullptr;
    EXPECT_THROW(skb_push(skb, 1), netfake::panic_error);
    kfree_skb(skb);
}

TEST_F(Skbuff, PullPastTheLengthChangesNothing)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 10);
    unsigned char* data = skb->data;
    EXPECT_EQ(skb_pull(skb, 11), nullptr);
    EXPECT_EQ(skb->data, data);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(skb_pull(skb, 10), data + 10);
    EXPECT_EQ(skb->len, 0u);
    skb_put(skb, 4);
    skb_trim(skb, 6);
    EXPECT_EQ(skb->len, 4u);
    skb_trim(skb, 1);
    EXPECT_EQ(skb->len, 1u);
    EXPECT_EQ(skb->tail, skb->data + 1);
    kfree_skb(skb);
}

TEST_F(Skbuff, CloneSharesTheAreaUntilTheLastHeadIsFreedInEitherOrder)
{
    for (bool source_first : {true, false}) {
        int live = netfake::kmalloc_live;
        sk_buff* skb = alloc_skb(100, GFP_KERNEL);
        skb_put(skb, 5)[0] = 'x';
        skb->priority = 3;
        sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->head, skb->head);
        EXPECT_EQ(clone->len, 5u);
        EXPECT_EQ(clone->priority, 3u);
        EXPECT_EQ(skb->cloned, 1);
        EXPECT_EQ(clone->cloned, 1);
        EXPECT_EQ(clone->is_clone, 1);
        EXPECT_EQ(skb->is_clone, 0);
        EXPECT_EQ(atomic_read(skb_datarefp(skb)), 2);
        EXPECT_TRUE(skb_cloned(skb));

        sk_buff* first = source_first ? skb : clone;
        sk_buff* second = source_first ? clone : skb;
        kfree_skb(first);
        // The area is still there for the other head.
        EXPECT_EQ(netfake::kmalloc_live, live + 1);
        EXPECT_EQ(second->data[0], 'x');
        EXPECT_EQ(atomic_read(skb_datarefp(second)), 1);
        kfree_skb(second);
        EXPECT_EQ(netfake::kmalloc_live, live);
    }
}

TEST_F(Skbuff, CopyOfACloneIsPrivateWithTheSameOffsets)
{
    sk_buff* skb = alloc_skb(200, GFP_KERNEL);
    skb_reserve(skb, 16);
    unsigned char* p = skb_put(skb, 40);
    for (int i = 0; i < 40; i++)
        p[i] = (unsigned char)i;
    skb->network_hdr = skb->data;
    skb->transport_hdr = skb->data + 20;
    skb->security = 7;
    skb->fw_mark = 9;
    skb->csum_state = 2;
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    sk_buff* copy = skb_copy(clone, GFP_KERNEL);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->head, skb->head);
    EXPECT_EQ(copy->cloned, 0);
    EXPECT_EQ(copy->is_clone, 0);
    EXPECT_FALSE(skb_cloned(copy));
    EXPECT_EQ(skb_headroom(copy), 16);
    EXPECT_EQ(copy->len, 40u);
    EXPECT_EQ(copy->network_hdr - copy->head, skb->network_hdr - skb->head);
    EXPECT_EQ(copy->transport_hdr - copy->head, skb->transport_hdr - skb->head);
    EXPECT_EQ(memcmp(copy->data, skb->data, 40), 0);
    EXPECT_EQ(copy->security, 7);
    EXPECT_EQ(copy->fw_mark, 9u);
    EXPECT_EQ(copy->csum_state, 0);
    EXPECT_EQ(atomic_read(&copy->users), 1);

    sk_buff* moved = skb_realloc_headroom(skb, 64);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(skb_headroom(moved), 64);
    EXPECT_EQ(moved->transport_hdr - moved->data, 20);
    EXPECT_EQ(memcmp(moved->data, skb->data, 40), 0);
    EXPECT_EQ(netfake::kmalloc_last_mask, (int)GFP_ATOMIC);

    for (sk_buff* b : {skb, clone, copy, moved})
        kfree_skb(b);
}

TEST_F(Skbuff, MaySleepAllocationsFromInterruptsWarnFourTimesAndProceedAtomic)
{
    fake::interrupt_context = 1;
    sk_buff* b[5];
    for (auto& skb : b) {
        skb = alloc_skb(10, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(netfake::kmalloc_last_mask & __GFP_WAIT, 0u);
    }
    fake::interrupt_context = 0;
    EXPECT_EQ(netfake::count("<3>alloc_skb called nonatomically from interrupt "), 4);
    for (auto* skb : b)
        kfree_skb(skb);
}

TEST_F(Skbuff, FailedAllocationsCountAndGiveNull)
{
    int fails = atomic_read(&net_fails);
    netfake::kmalloc_fail = 1;
    EXPECT_EQ(alloc_skb(10, GFP_KERNEL), nullptr);
    netfake::kmalloc_fail = 0;
    EXPECT_EQ(atomic_read(&net_fails), fails + 1);
}

TEST_F(Skbuff, QueuesKeepOrderAndCountAndAnEmptyDequeueGivesNull)
{
    skb_queue q;
    skb_queue_head_init(&q);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_EQ(skb_queue_len(&q), 0u);
    EXPECT_EQ(skb_peek(&q), nullptr);

    sk_buff* a = alloc_skb(1, GFP_KERNEL);
    sk_buff* b = alloc_skb(1, GFP_KERNEL);
    sk_buff* c = alloc_skb(1, GFP_KERNEL);
    skb_queue_tail(&q, b);
    skb_queue_tail(&q, c);
    skb_queue_head(&q, a);
    EXPECT_EQ(skb_queue_len(&q), 3u);
    EXPECT_EQ(b->list, &q);
    EXPECT_EQ(skb_peek(&q), a);
    skb_unlink(b);
    EXPECT_EQ(b->list, nullptr);
    skb_unlink(b);  // on no queue: nothing
    EXPECT_EQ(skb_queue_len(&q), 2u);
    EXPECT_EQ(skb_dequeue(&q), a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(skb_dequeue(&q), c);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_EQ(skb_queue_len(&q), 0u);
    for (sk_buff* s : {a, b, c})
        kfree_skb(s);
    EXPECT_EQ(netfake::count("still on a list"), 0);
}

TEST_F(Skbuff, FreeingAQueuedBufferWarnsAndTheDestructorRuns)
{
    static int destroyed;
    destroyed = 0;
    skb_queue q;
    skb_queue_head_init(&q);
    sk_buff* skb = alloc_skb(1, GFP_KERNEL);
    skb->destructor = [](sk_buff*) { destroyed++; };
    skb_queue_tail(&q, skb);
    atomic_inc(&skb->users);
    kfree_skb(skb);  // one reference left
    EXPECT_EQ(destroyed, 0);
    kfree_skb(skb);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(netfake::count("<4>Warning: kfree_skb passed an skb still on a list (from "), 1);
}

TEST_F(Skbuff, StatisticsReport)
{
    show_net_buffers();
    EXPECT_EQ(netfake::count("Networking buffers in use          : "), 1);
    EXPECT_EQ(netfake::count("Total network buffer allocations   : "), 1);
    EXPECT_EQ(netfake::count("Total failed network buffer allocs : "), 1);
    EXPECT_EQ(netfake::count("IP fragment buffer size            : 0\n"), 1);
}

}  // namespace
