// panic, its boot option and the notifier chain walk.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include <vemox/console.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/string.h>

namespace {

// panic never returns: the fakes of its last steps throw to end it.
struct Restarted {};
struct Looping {};

std::string log_text()
{
    static char buf[65536];
    int n = do_syslog(3, buf, sizeof(buf));
    return n > 0 ? std::string(buf, n) : std::string();
}

std::vector<std::string> calls;

int record(notifier_block* nb, unsigned long event, void* data)
{
    calls.push_back("n" + std::to_string(nb->priority) + ":" + std::to_string(event) +
                    (data ? "+data" : ""));
    return nb->priority == 2 ? NOTIFY_STOP_MASK | NOTIFY_OK : NOTIFY_OK;
}

class Panic : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        console_drivers = nullptr;
        printk("\n");
        do_syslog(5, nullptr, 0);
        calls.clear();
        panic_notifier_list = nullptr;
        panic_timeout = 0;
        fake::on_machine_restart = [](char* cmd) {
            calls.push_back(cmd ? "restart cmd" : "restart");
            throw Restarted{};
        };
        fake::on_emergency_sync = [] { throw Looping{}; };
        emergency_sync_scheduled = 1;
    }
    void TearDown() override { panic_notifier_list = nullptr; }
};

TEST_F(Panic, RebootsAfterTheTimeout)
{
    panic_timeout = 5;
    notifier_block a{record, nullptr, 3}, b{record, nullptr, 2}, c{record, nullptr, 1};
    a.next = &b;
    b.next = &c;
    panic_notifier_list = &a;

    EXPECT_THROW(panic("boom %d", 42), Restarted);
    EXPECT_EQ(log_text(), "<0>Kernel panic: boom 42\n<0>Rebooting in 5 seconds..");
    EXPECT_EQ(fake::syncs, 1);
    EXPECT_EQ(fake::stops, 1);
    // The chain stops after the entry that set the stop bit.
    EXPECT_EQ(calls, (std::vector<std::string>{"n3:0", "n2:0", "restart"}));
    EXPECT_EQ(fake::udelay_calls, 5000u);  // 5000 times a millisecond
    EXPECT_EQ(fake::udelay_last, 1000u * 0x10c6);
    EXPECT_EQ(fake::global_sti_calls, 0);
}

TEST_F(Panic, WithoutATimeoutWaitsForEver)
{
    EXPECT_THROW(panic("stuck"), Looping);
    EXPECT_EQ(log_text(), "<0>Kernel panic: stuck\n");
    EXPECT_EQ(fake::udelay_calls, 0u);
    EXPECT_EQ(fake::global_sti_calls, 1);
    EXPECT_TRUE(calls.empty());  // no restart
}

TEST_F(Panic, DoesNotSyncFromTheIdleTaskOrAnInterrupt)
{
    fake::current_is_idle = 1;
    EXPECT_THROW(panic("idle"), Looping);
    fake::current_is_idle = 0;
    fake::interrupt_context = 1;
    emergency_sync_scheduled = 1;
    EXPECT_THROW(panic("irq"), Looping);
    EXPECT_EQ(fake::syncs, 0);
    EXPECT_EQ(log_text(),
              "<0>Kernel panic: idle\n<0>In swapper task - not syncing\n"
              "<0>Kernel panic: irq\n<0>In interrupt handler - not syncing\n");
}

TEST_F(Panic, LongReasonIsCut)
{
    std::string reason(3000, 'r');
    EXPECT_THROW(panic("%s", reason.c_str()), Looping);
    std::string text = log_text();
    std::string head = "<0>Kernel panic: ";
    ASSERT_EQ(text.compare(0, head.size(), head), 0);
    // printk cuts the whole message to 1020 bytes; the line stays open.
    EXPECT_EQ(text.size(), 1020u);
    EXPECT_EQ(text.substr(head.size()), std::string(1020 - head.size(), 'r'));
    printk("\n");
}

TEST(PanicSetup, TakesExactlyOneNumber)
{
    panic_timeout = 0;
    int one[11] = {1, 7};
    panic_setup(nullptr, one);
    EXPECT_EQ(panic_timeout, 7);
    int two[11] = {2, 1, 2};
    panic_setup(nullptr, two);
    int none[11] = {0};
    panic_setup(nullptr, none);
    EXPECT_EQ(panic_timeout, 7);
    panic_timeout = 0;
}

TEST(NotifierChain, CallsInOrderAndReturnsTheLastResult)
{
    calls.clear();
    notifier_block* empty = nullptr;
    EXPECT_EQ(notifier_call_chain(&empty, 1, nullptr), NOTIFY_DONE);

    int payload = 0;
    notifier_block a{record, nullptr, 5}, b{record, nullptr, 4};
    a.next = &b;
    notifier_block* list = &a;
    EXPECT_EQ(notifier_call_chain(&list, 3, &payload), NOTIFY_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"n5:3+data", "n4:3+data"}));

}

}  // namespace
