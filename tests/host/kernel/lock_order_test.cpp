// The lock-order checker behind the guards (built with the check on): a take
// against the rank order prints one line naming both locks, once per pair;
// takes in order, recursive takes of the big kernel lock and unranked locks
// print nothing.
#include <gtest/gtest.h>
#include <vemox/blkdev.h>
#include <vemox/console.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <asm/irq.h>
#include "mm/page_alloc.h"
#include "../fakes/klog.h"

static_assert(VEMOX_LOCK_ORDER_CHECK, "this test needs the checker");

// The ranked locks, as the kernel defines them.
spinlock_t kernel_flag = SPIN_LOCK_UNLOCKED;
rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;
spinlock_t taskslot_lock = SPIN_LOCK_UNLOCKED;
spinlock_t inode_lock = SPIN_LOCK_UNLOCKED;
spinlock_t runqueue_lock = SPIN_LOCK_UNLOCKED;
rwlock_t waitqueue_lock = RW_LOCK_UNLOCKED;
spinlock_t semaphore_wake_lock = SPIN_LOCK_UNLOCKED;
spinlock_t io_request_lock = SPIN_LOCK_UNLOCKED;
spinlock_t skb_queue_lock = SPIN_LOCK_UNLOCKED;
spinlock_t page_alloc_lock = SPIN_LOCK_UNLOCKED;
spinlock_t i386_bh_lock = SPIN_LOCK_UNLOCKED;
spinlock_t irq_controller_lock = SPIN_LOCK_UNLOCKED;
spinlock_t console_lock = SPIN_LOCK_UNLOCKED;

namespace {
task_struct the_task;
}  // namespace

namespace fake {
task_struct* current_task = &the_task;
int this_cpu;
}  // namespace fake

// Only the holder's depth matters to the checker.
void lock_kernel() { ++current->lock_depth; }
void unlock_kernel() { --current->lock_depth; }
extern "C" {
void __down(semaphore*) {}
void __up(semaphore*) {}
}

namespace {

class LockOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::messages.clear();
        the_task.lock_depth = -1;
        fake::this_cpu = 0;
    }
};

TEST_F(LockOrder, TakesInRankOrderPrintNothing)
{
    kernel_lock_guard k;
    read_guard t(tasklist_lock);
    irq_spin_guard i(inode_lock);
    spin_guard r(runqueue_lock);
    irq_spin_guard p(page_alloc_lock);
    spinlock_t own = SPIN_LOCK_UNLOCKED;  // unranked: never reported
    spin_guard o(own);
    spin_guard c(console_lock);
    {
        kernel_lock_guard again;  // recursive: takes nothing
    }
    EXPECT_EQ(fake::messages, "");
}

TEST_F(LockOrder, ATakeAgainstTheOrderPrintsOneLineOncePerPair)
{
    for (int round = 0; round < 3; round++) {
        spin_guard r(runqueue_lock);
        read_guard t(tasklist_lock);
    }
    EXPECT_EQ(fake::messages, "lock order: tasklist_lock taken while holding runqueue_lock\n");
    fake::messages.clear();
    {
        irq_spin_guard s(skb_queue_lock);
        spin_guard i(inode_lock);
        kernel_lock_guard k;
    }
    EXPECT_EQ(fake::messages,
              "lock order: inode_lock taken while holding skb_queue_lock\n"
              "lock order: big kernel lock taken while holding skb_queue_lock\n"
              "lock order: big kernel lock taken while holding inode_lock\n");
}

// unlock() leaves the held set; relock() comes back to it.
TEST_F(LockOrder, UnlockedGuardsHoldNothing)
{
    {
        irq_spin_guard p(page_alloc_lock);
        p.unlock();
        spin_guard i(io_request_lock);
        i.unlock();
        p.relock();
    }
    {
        spin_guard i(io_request_lock);
        i.unlock();
        kernel_lock_guard k;
    }
    EXPECT_EQ(fake::messages, "");
    {
        spin_guard c(console_lock);
        {
            spin_guard i(irq_controller_lock);
        }
    }
    EXPECT_EQ(fake::messages, "lock order: irq_controller_lock taken while holding console_lock\n");
}

// The held set is per processor.
TEST_F(LockOrder, ProcessorsHoldTheirOwn)
{
    spin_guard r(runqueue_lock);
    fake::this_cpu = 1;
    {
        spin_guard t(taskslot_lock);
    }
    fake::this_cpu = 0;
    EXPECT_EQ(fake::messages, "");
}

TEST_F(LockOrder, SleepUnderASpinLock)
{
    semaphore sem;
    sema_init(&sem, 1);
    {
        sem_guard ok(sem);
    }
    EXPECT_EQ(fake::messages, "");
    spin_guard w(semaphore_wake_lock);
    sem_guard g(sem);
    EXPECT_EQ(fake::messages, "lock order: a semaphore taken while holding semaphore_wake_lock\n");
}

}  // namespace
