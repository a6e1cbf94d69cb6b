// Scheduler weights and choices, priority recalculation, the scheduling
// calls, wait queues and semaphores, over fake tasks on the host: the fake
// switch only changes which task is current.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "sched_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <asm/semaphore.h>
#include "../../../kernel/sched_deps.h"

namespace {

mm_struct* const MM_A = reinterpret_cast<mm_struct*>(0x1000);
mm_struct* const MM_B = reinterpret_cast<mm_struct*>(0x2000);

struct Sched : ::testing::Test {
    task_struct tasks[4]{};

    void SetUp() override
    {
        fake::current_task = &init_task;
        fake::this_cpu = 0;
        init_task.next_run = init_task.prev_run = &init_task;
        init_task.next_task = init_task.prev_task = &init_task;
        init_task.state = TASK_RUNNING;
        init_task.need_resched = 0;
        init_task.processor = 0;
        init_task.counter = -100;  // the idle task never wins on weight
        init_task.priority = 0;
        aligned_data[0].curr = &init_task;
        nr_running = 1;
        for (int i = 0; i < 4; i++) {
            task_struct& t = tasks[i];
            t = task_struct{};
            t.pid = i + 1;
            t.priority = DEF_PRIORITY;
            t.counter = DEF_PRIORITY;
            t.lock_depth = -1;
            t.mm = MM_A;
            t.next_task = &init_task;
            t.prev_task = init_task.prev_task;
            init_task.prev_task->next_task = &t;
            init_task.prev_task = &t;
        }
    }
    void TearDown() override
    {
        cpu_online_single = 1;
        init_task.next_task = init_task.prev_task = &init_task;
        init_task.next_run = init_task.prev_run = &init_task;
        fake::current_task = &init_task;
    }
    void make_runnable(task_struct& t)
    {
        t.state = TASK_INTERRUPTIBLE;
        wake_up_process(&t);
    }
    // One clock tick: the running task's ticks left go down, and the
    // scheduler runs when it asks for it. Returns the pid that ran.
    int run_tick()
    {
        task_struct* p = current;
        if (p != &init_task && --p->counter <= 0) {
            p->counter = 0;
            p->need_resched = 1;
        }
        if (p->need_resched)
            schedule();
        return current->pid;
    }
};

TEST_F(Sched, GoodnessWeighsRealTimeTicksLeftProcessorAndAddressSpace)
{
    task_struct& prev = tasks[0];
    prev.mm = MM_A;
    struct row {
        unsigned long policy;
        unsigned long rt_priority;
        long counter, priority;
        int processor;
        mm_struct* mm;
        int weight;
    } rows[] = {
        {SCHED_FIFO, 1, 0, 20, 0, MM_B, 1001},
        {SCHED_RR, 99, 5, 20, 1, MM_A, 1099},
        {SCHED_OTHER | SCHED_YIELD, 0, 5, 20, 0, MM_A, 1000},
        {SCHED_OTHER, 0, 0, 20, 0, MM_A, 0},  // no ticks left: nothing else counts
        {SCHED_OTHER, 0, 7, 20, 1, MM_B, 27},
        {SCHED_OTHER, 0, 7, 20, 0, MM_B, 42},   // last ran here: +15
        {SCHED_OTHER, 0, 7, 20, 1, MM_A, 28},   // same address space: +1
        {SCHED_OTHER, 0, 7, 20, 0, MM_A, 43},
    };
    for (const row& r : rows) {
        task_struct p{};
        p.policy = r.policy;
        p.rt_priority = r.rt_priority;
        p.counter = r.counter;
        p.priority = r.priority;
        p.processor = r.processor;
        p.mm = r.mm;
        EXPECT_EQ(goodness(&p, &prev, 0), r.weight) << r.policy << " " << r.counter;
    }
}

TEST_F(Sched, RecalculationHalvesWhatIsLeftAndNeverExceedsTwiceThePriority)
{
    tasks[0].counter = 0;
    tasks[1].counter = 13;
    tasks[2].counter = 40;
    tasks[3].priority = 1;
    tasks[3].counter = 1;
    init_task.counter = -100;
    recalculate_counters();
    EXPECT_EQ(tasks[0].counter, 20);
    EXPECT_EQ(tasks[1].counter, 26);
    EXPECT_EQ(tasks[2].counter, 40);
    EXPECT_EQ(tasks[3].counter, 1);
    EXPECT_EQ(init_task.counter, -100);  // the first task is left alone
    // A sleeper recalculated again and again stays below twice its priority.
    for (int i = 0; i < 50; i++)
        recalculate_counters();
    for (auto& t : tasks)
        EXPECT_LE(t.counter, 2 * t.priority);
}

TEST_F(Sched, TwoEqualTasksAlternateInWholeSlices)
{
    make_runnable(tasks[0]);
    make_runnable(tasks[1]);
    std::vector<int> runs;
    for (int i = 0; i < 200; i++)
        runs.push_back(run_tick());
    // Group into stretches of one task.
    std::vector<std::pair<int, int>> stretches;
    for (int pid : runs) {
        if (stretches.empty() || stretches.back().first != pid)
            stretches.push_back({pid, 0});
        stretches.back().second++;
    }
    ASSERT_GE(stretches.size(), 4u);
    // They take turns in whole slices of 20 ticks; when both have used
    // theirs, the recalculation keeps the one running that ran last (ties
    // keep the current task), so it may run two slices in a row.
    int ran[2] = {0, 0};
    for (size_t i = 1; i + 1 < stretches.size(); i++) {
        EXPECT_NE(stretches[i].first, stretches[i - 1].first);
        EXPECT_EQ(stretches[i].second % 20, 0) << i;
        EXPECT_LE(stretches[i].second, 40) << i;
    }
    for (int pid : runs)
        ran[pid - 1]++;
    EXPECT_LE(std::abs(ran[0] - ran[1]), 20);
}

// On one processor a wake-up asks the running task to give way only when
// the woken one weighs more, or when the idle task runs; two holders of the
// big kernel lock stay together while the running one's slices are short.
TEST_F(Sched, WakeUpPreemptsOnlyALighterTaskOrTheIdleTask)
{
    struct Case {
        const char* name;
        bool idle_runs;
        int running_counter, woken_counter;
        unsigned woken_policy;
        bool lock_holders;  // both hold the big kernel lock, short slices
        bool preempts;
    };
    const Case cases[] = {
        {"idle task running", true, 0, 1, SCHED_OTHER, false, true},
        {"woken one weighs more", false, 10, 11, SCHED_OTHER, false, true},
        {"equal weights", false, 10, 10, SCHED_OTHER, false, false},
        {"running one weighs more", false, 11, 10, SCHED_OTHER, false, false},
        {"woken one has no ticks left", false, 1, 0, SCHED_OTHER, false, false},
        {"real-time beats any ticks", false, 40, 0, SCHED_FIFO, false, true},
        {"lock holders stay together", false, 1, 20, SCHED_OTHER, true, false},
        {"a real-time lock holder still preempts", false, 1, 20, SCHED_RR, true, true},
    };
    // The one-processor path, then the locked path the same single
    // processor takes while others are being started: both choose alike.
    for (int single : {1, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(single);
            TearDown();
            SetUp();
            cpu_online_single = single;
            task_struct& running = tasks[0];
            task_struct& woken = tasks[1];
            if (!c.idle_runs) {
                make_runnable(running);
                schedule();
                ASSERT_EQ(current, &running);
            }
            running.counter = c.running_counter;
            woken.counter = c.woken_counter;
            woken.policy = c.woken_policy;
            woken.rt_priority = c.woken_policy == SCHED_OTHER ? 0 : 1;
            if (c.lock_holders) {
                running.lock_depth = woken.lock_depth = 0;
                running.avg_slice = 0;
                cacheflush_time = 100;
            }
            current->need_resched = 0;
            woken.state = TASK_INTERRUPTIBLE;
            wake_up_process(&woken);
            cacheflush_time = 0;
            EXPECT_EQ(woken.state, TASK_RUNNING);
            EXPECT_TRUE(task_on_runqueue(&woken));
            EXPECT_EQ(current->need_resched, c.preempts ? 1 : 0);
            running.lock_depth = woken.lock_depth = -1;
            // A second wake-up of a queued task changes nothing.
            current->need_resched = 0;
            int queued = nr_running;
            wake_up_process(&woken);
            EXPECT_EQ(nr_running, queued);
            EXPECT_EQ(current->need_resched, 0);
            EXPECT_EQ(runqueue_lock.lock, 0u);
            cpu_online_single = 1;
        }
    }
}

// The task that gave way is still runnable after the switch; the new one,
// just chosen over it, is not asked to give the processor back.
TEST_F(Sched, PreemptedTaskDoesNotPreemptTheTaskChosenOverIt)
{
    make_runnable(tasks[0]);
    schedule();
    ASSERT_EQ(current, &tasks[0]);
    tasks[1].counter = DEF_PRIORITY + 5;
    tasks[1].state = TASK_INTERRUPTIBLE;
    wake_up_process(&tasks[1]);
    ASSERT_EQ(tasks[0].need_resched, 1);
    schedule();
    EXPECT_EQ(current, &tasks[1]);
    EXPECT_EQ(tasks[1].need_resched, 0);
    EXPECT_EQ(tasks[0].has_cpu, 0);
    EXPECT_TRUE(task_on_runqueue(&tasks[0]));
}

TEST_F(Sched, FifoTaskRunsBeforeOrdinaryOnesUntilItSleeps)
{
    make_runnable(tasks[0]);
    make_runnable(tasks[1]);
    tasks[2].policy = SCHED_FIFO;
    tasks[2].rt_priority = 1;
    tasks[2].priority = 1;
    make_runnable(tasks[2]);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(run_tick(), 3);
    // It sleeps: the ordinary tasks run.
    tasks[2].state = TASK_UNINTERRUPTIBLE;
    schedule();
    EXPECT_NE(current->pid, 3);
    EXPECT_FALSE(task_on_runqueue(&tasks[2]));
    // Woken, it preempts at once.
    wake_up_process(&tasks[2]);
    EXPECT_EQ(run_tick(), 3);
}

TEST_F(Sched, RoundRobinTaskAtTheEndOfItsSliceGoesLastWithAFreshSlice)
{
    tasks[0].policy = SCHED_RR;
    tasks[0].rt_priority = 5;
    tasks[0].priority = 3;
    tasks[0].counter = 3;
    tasks[1].policy = SCHED_RR;
    tasks[1].rt_priority = 5;
    tasks[1].priority = 3;
    make_runnable(tasks[1]);
    make_runnable(tasks[0]);  // first in the queue
    schedule();
    ASSERT_EQ(current, &tasks[0]);
    EXPECT_EQ(init_task.next_run, &tasks[0]);
    EXPECT_EQ(run_tick(), 1);
    EXPECT_EQ(run_tick(), 1);
    EXPECT_EQ(run_tick(), 1);  // its slice ends here
    EXPECT_EQ(tasks[0].counter, 3);
    EXPECT_EQ(init_task.prev_run, &tasks[0]);  // last in the queue
    EXPECT_EQ(init_task.next_run, &tasks[1]);
}

TEST_F(Sched, InterruptibleSleeperWithAPendingSignalStaysRunnable)
{
    make_runnable(tasks[0]);
    schedule();
    ASSERT_EQ(current, &tasks[0]);
    tasks[0].sigpending = 1;
    waitqueue* q = nullptr;
    interruptible_sleep_on(&q);  // returns at once: the signal ends it
    EXPECT_EQ(current, &tasks[0]);
    EXPECT_EQ(tasks[0].state, TASK_RUNNING);
    EXPECT_TRUE(task_on_runqueue(&tasks[0]));
    EXPECT_EQ(q, WAIT_QUEUE_HEAD(&q));  // the ring is closed and empty again
}

TEST_F(Sched, WakeUpWakesMatchingStatesNewestFirst)
{
    // Three on-stack entries as three sleepers would link them.
    waitqueue* q = nullptr;
    waitqueue w[3] = {{&tasks[0], nullptr}, {&tasks[1], nullptr}, {&tasks[2], nullptr}};
    tasks[0].state = TASK_INTERRUPTIBLE;
    tasks[1].state = TASK_UNINTERRUPTIBLE;
    tasks[2].state = TASK_INTERRUPTIBLE;
    for (auto& e : w)
        add_wait_queue(&q, &e);
    wake_up_interruptible(&q);
    EXPECT_EQ(tasks[0].state, TASK_RUNNING);
    EXPECT_EQ(tasks[1].state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(tasks[2].state, TASK_RUNNING);
    // Newest first: task 3 was added to the run queue first, then task 1.
    EXPECT_EQ(init_task.next_run, &tasks[0]);
    EXPECT_EQ(tasks[0].next_run, &tasks[2]);
    wake_up(&q);
    EXPECT_EQ(tasks[1].state, TASK_RUNNING);
    remove_wait_queue(&q, &w[1]);
    remove_wait_queue(&q, &w[0]);
    remove_wait_queue(&q, &w[2]);
    EXPECT_EQ(q, WAIT_QUEUE_HEAD(&q));
    wake_up(nullptr);  // a null queue does nothing
}

TEST_F(Sched, InterruptedDownLeavesTheCountAsItWas)
{
    make_runnable(tasks[0]);
    schedule();
    semaphore sem;
    sema_init(&sem, 0);
    tasks[0].sigpending = 1;
    EXPECT_EQ(down_interruptible(&sem), -4);
    EXPECT_EQ(sem.count, 0);
    EXPECT_EQ(sem.waking, 0);
    EXPECT_EQ(tasks[0].state, TASK_RUNNING);
}

TEST_F(Sched, SemaphoreTokensAndTrylock)
{
    make_runnable(tasks[0]);
    schedule();
    semaphore sem;
    sema_init(&sem, 1);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);  // held: refused, count given back
    EXPECT_EQ(sem.count, 0);
    up(&sem);
    EXPECT_EQ(sem.count, 1);
    EXPECT_EQ(sem.waking, 0);
    // A release while someone waits leaves a token the waiter takes.
    sema_init(&sem, -1);  // one waiter counted
    up(&sem);
    EXPECT_EQ(sem.waking, 1);
    down(&sem);  // the waiter's slow path finds the token without sleeping
    EXPECT_EQ(sem.waking, 0);
}

// A semaphore in its waiter's stack frame (a vfork parent waiting for the
// child to let go of the address space, a driver waiting for its thread):
// once the waiter has its token it returns, and the frame holds its next
// call. The waiter here runs on "another processor" at the first lock event
// of the release after which it could take the token; when it has returned,
// its frame is reused by a stranger sleeping on a queue of its own. A
// release that still walks the semaphore's queue then wakes the stranger.
namespace deadframe {
struct frame {
    semaphore sem;
    waitqueue stranger;
};
frame* f;
task_struct *releaser, *waiter, *stranger;
bool waiter_running, waiter_returned;

void waiter_on_other_processor(const void*)
{
    if (waiter_running || waiter_returned || f->sem.waking <= 0 || semaphore_wake_lock.lock)
        return;
    waiter_running = true;
    fake::current_task = waiter;
    __down(&f->sem);  // its count went below 0 before the release began
    fake::current_task = releaser;
    waiter_running = false;
    waiter_returned = true;
    std::memset(&f->sem, 0xa5, sizeof f->sem);
    f->stranger = {stranger, WAIT_QUEUE_HEAD(&f->sem.wait)};
    f->sem.wait = &f->stranger;
}
}  // namespace deadframe

TEST_F(Sched, ReleaseIsDoneWithTheSemaphoreBeforeItsWaiterCanReturn)
{
    using namespace deadframe;
    for (int single : {1, 0}) {
        SCOPED_TRACE(single);
        TearDown();
        SetUp();
        cpu_online_single = single;
        make_runnable(tasks[0]);
        schedule();
        releaser = &tasks[0];
        waiter = &tasks[1];
        stranger = &tasks[2];
        stranger->state = TASK_UNINTERRUPTIBLE;
        frame fr;
        f = &fr;
        sema_init(&fr.sem, 0);  // held by the releaser
        fr.sem.count = -1;      // the waiter's decrement, before its slow path
        waiter_running = waiter_returned = false;
        fake::on_lock = waiter_on_other_processor;
        fake::on_unlock = waiter_on_other_processor;
        up(&fr.sem);
        fake::on_lock = nullptr;
        fake::on_unlock = nullptr;
        EXPECT_TRUE(waiter_returned);
        EXPECT_EQ(waiter->state, TASK_RUNNING);
        EXPECT_EQ(stranger->state, TASK_UNINTERRUPTIBLE) << "the release walked the dead frame";
        EXPECT_EQ(semaphore_wake_lock.lock, 0u);
        EXPECT_EQ(waitqueue_lock.lock, 0u);
        EXPECT_EQ(runqueue_lock.lock, 0u);
    }
}

TEST_F(Sched, BigKernelLockIsRecursiveAndDroppedAcrossSchedule)
{
    make_runnable(tasks[0]);
    make_runnable(tasks[1]);
    schedule();
    task_struct* me = current;
    lock_kernel();
    lock_kernel();
    EXPECT_EQ(me->lock_depth, 1);
    EXPECT_EQ(kernel_flag.lock, 1u);
    // Switch away: the other task must find the lock free.
    me->counter = 0;
    me->need_resched = 1;
    schedule();
    ASSERT_NE(current, me);
    EXPECT_EQ(kernel_flag.lock, 0u);
    EXPECT_EQ(me->lock_depth, 1);
    lock_kernel();  // the other task takes and gives it back
    EXPECT_EQ(current->lock_depth, 0);
    unlock_kernel();
    EXPECT_EQ(current->lock_depth, -1);
    EXPECT_EQ(kernel_flag.lock, 0u);
    // Back in the first task, the end of schedule takes the lock again.
    fake::current_task = me;
    reacquire_kernel_lock_after_schedule();
    EXPECT_EQ(kernel_flag.lock, 1u);
    unlock_kernel();
    unlock_kernel();
    EXPECT_EQ(me->lock_depth, -1);
}

TEST_F(Sched, SetschedulerRejectsBadPoliciesAndPriorities)
{
    make_runnable(tasks[0]);
    schedule();
    struct row {
        int policy, prio;
        long result;
    } rows[] = {
        {SCHED_FIFO, 0, -22}, {SCHED_OTHER, 5, -22}, {3, 0, -22},
        {SCHED_RR, 100, -22}, {SCHED_RR, -1, -22},   {SCHED_FIFO, 1, 0},
        {SCHED_OTHER, 0, 0},
    };
    for (const row& r : rows) {
        int prio = r.prio;
        EXPECT_EQ(sys_sched_setscheduler(0, r.policy, &prio), r.result) << r.policy << " " << r.prio;
    }
    EXPECT_EQ(sys_sched_setscheduler(0, SCHED_OTHER, nullptr), -22);
    EXPECT_EQ(sys_sched_setscheduler(-1, SCHED_OTHER, nullptr), -22);
    int prio = 0;
    EXPECT_EQ(sys_sched_setscheduler(4242, SCHED_OTHER, &prio), -3);
    fake::has_capability = 0;
    prio = 5;
    EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, &prio), -1);
    fake::has_capability = 1;
    EXPECT_EQ(sys_sched_setscheduler(0, SCHED_RR, &prio), 0);
    EXPECT_EQ(sys_sched_getscheduler(0), (long)SCHED_RR);
    prio = 0;
    EXPECT_EQ(sys_sched_getparam(0, &prio), 0);
    EXPECT_EQ(prio, 5);
    EXPECT_EQ(sys_sched_get_priority_max(SCHED_FIFO), 99);
    EXPECT_EQ(sys_sched_get_priority_min(SCHED_RR), 1);
    EXPECT_EQ(sys_sched_get_priority_max(SCHED_OTHER), 0);
    EXPECT_EQ(sys_sched_get_priority_min(7), -22);
}

// Exit wakes a parent while it holds the task list for writing, and the
// wake-up takes the run queue: a caller holding the run queue while it waits
// to read the task list would deadlock with it on another processor.
TEST_F(Sched, SetschedulerReadsTheTaskListBeforeTakingTheRunQueue)
{
    make_runnable(tasks[0]);
    schedule();
    static int task_list_reads, under_run_queue;
    task_list_reads = under_run_queue = 0;
    fake::on_lock = [](const void* l) {
        if (l != &tasklist_lock)
            return;
        task_list_reads++;
        if (runqueue_lock.lock)
            under_run_queue++;
    };
    int prio = 0;
    EXPECT_EQ(sys_sched_setscheduler(0, SCHED_OTHER, &prio), 0);
    EXPECT_EQ(sys_sched_setscheduler(4242, SCHED_OTHER, &prio), -3);
    fake::on_lock = nullptr;
    EXPECT_EQ(task_list_reads, 2);
    EXPECT_EQ(under_run_queue, 0);
    EXPECT_EQ(runqueue_lock.lock, 0u);
    EXPECT_EQ(tasklist_lock.lock, 0u);
}

TEST_F(Sched, NiceNeedsTheCapabilityToRaiseAndClampsToOneToForty)
{
    make_runnable(tasks[0]);
    schedule();
    fake::has_capability = 0;
    EXPECT_EQ(sys_nice(-5), -1);
    EXPECT_EQ(current->priority, 20);
    EXPECT_EQ(sys_nice(100), 0);
    EXPECT_EQ(current->priority, 1);
    fake::has_capability = 1;
    EXPECT_EQ(sys_nice(-100), 0);
    EXPECT_EQ(current->priority, 40);
}

TEST_F(Sched, YieldLetsTheOtherTaskRunEvenWithMoreTicksLeft)
{
    make_runnable(tasks[0]);
    make_runnable(tasks[1]);
    schedule();
    task_struct* me = current;
    me->counter = 20;
    sys_sched_yield();
    schedule();
    EXPECT_NE(current, me);
    EXPECT_EQ(me->policy, SCHED_OTHER);  // the yield bit is used up
}

TEST(RenderSigset, HighestSignalsFirstInLowerCaseHex)
{
    sigset_t s{{0x00000201u, 0x80000000u}};
    char buf[17];
    char* end = render_sigset_t(&s, buf);
    EXPECT_EQ(std::string(buf), "8000000000000201");
    EXPECT_EQ(end, buf + 16);
}

}  // namespace

namespace {

alignas(8192) task_union dumped;

TEST_F(Sched, TaskDumpShowsStateStackAndFamily)
{
    task_struct& p = dumped.task;
    p = task_struct{};
    strcpy(p.comm, "kflushd");
    p.pid = 2;
    p.state = TASK_INTERRUPTIBLE;
    p.p_pptr = &init_task;
    p.p_osptr = &tasks[0];  // older sibling, pid 1
    p.tarray_ptr = &task[3];
    static unsigned long saved_stack[4] = {0, 0, 0, 0xC0123456};
    p.thread.esp = reinterpret_cast<unsigned long>(saved_stack);
    // The stack was used down to 100 words from its top.
    dumped.stack[TASK_UNION_SIZE / 4 - 100] = 1;
    p.signal.sig[0] = 1u << 13;  // signal 14 pending
    p.sigpending = 1;
    // The only task on the list besides the first.
    p.next_task = p.prev_task = &init_task;
    init_task.next_task = init_task.prev_task = &p;
    fake::messages.clear();
    show_state();
    unsigned long free_bytes = (TASK_UNION_SIZE / 4 - 100) * 4 - sizeof(task_struct);
    char want[200];
    ::snprintf(want, sizeof want,
               "kflushd    3 S C0123456 %5lu     2      0 " "      " "       " "     1\n"
               "   sig: 1 0000000000002000 0000000000000000 : X\n",
               free_bytes);
    EXPECT_NE(fake::messages.find(want), std::string::npos) << fake::messages;
    EXPECT_EQ(fake::messages.rfind("\n                         free                        sibling\n"
                                   "  task             PC    stack   pid father child younger older\n",
                                   0),
              0u);
}

}  // namespace
