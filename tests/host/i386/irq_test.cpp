// Interrupt lines, the probe result, the global-lock state codes and
// bottom halves, over fake ports and a fake interrupt flag.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include "../fakes/klog.h"
// The host's signal header has its own spelling of these.
#undef SA_INTERRUPT
#undef SA_SHIRQ
#undef SA_SAMPLE_RANDOM
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <asm/hardirq.h>
#include <asm/idle_wait.h>
#include <asm/irq.h>
#include <asm/softirq.h>
#include <asm/system.h>
#include <vemox/string.h>
#include <uapi/errno.h>

// What the interrupt code needs of its neighbours: one processor, number 0.
struct task_struct;
namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake
kernel_stat kstat;
extern "C" {
volatile unsigned long jiffies;
int smp_num_cpus = 1;
int __cpu_logical_map[32];
unsigned long ipi_count;
volatile unsigned long smp_invalidate_needed;
volatile unsigned int nmi_counter;
void add_interrupt_randomness(int) {}
void rand_initialize_irq(int) {}
void ack_APIC_irq() {}
}
void math_error_irq(int, void*, register_frame*) {}
// The idle loop's wait sums: never waiting here (no time-stamp counter).
idle_wait idle_waits[NR_CPUS];
cpu_info boot_cpu_data;
// Runs while __global_cli waits for handlers elsewhere to finish.
void (*on_udelay)();
void __udelay(unsigned long)
{
    if (on_udelay)
        on_udelay();
}
int tlb_flushes;
void __flush_tlb() { tlb_flushes++; }
void __const_udelay(unsigned long) {}
void request_region(unsigned long, unsigned long, const char*) {}
char* get_options(char* str, int*) { return str; }
extern "C" {
void* kmalloc(size_t size, int) { return malloc(size); }
void kfree(const void* p) { free(const_cast<void*>(p)); }
char _text[1], _end[1];
}

namespace {

void handler(int, void*, register_frame*) {}

class IrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_ISA_irqs();
        cached_irq_mask = 0xFFFF;
        fake::messages.clear();
        local_irq_count[0] = 0;
        global_irq_holder = 0xFF;
        global_irq_lock = 0;
        __sti();
    }
    void TearDown() override
    {
        for (unsigned int i = 0; i < NR_IRQS; i++)
            while (irq_desc[i].action)
                free_irq(i, irq_desc[i].action->dev_id);
    }
};

TEST_F(IrqTest, ProbeResultIsFirstFiredLineNegatedWhenSeveralFired)
{
    struct Case {
        std::vector<unsigned int> fired, silent;
        int expected;
    } cases[] = {
        {{}, {}, 0},
        {{}, {3, 4, 7}, 0},
        {{5}, {3, 4}, 5},
        {{3, 5}, {4}, -3},
        {{11, 9, 14}, {}, -9},
    };
    for (const Case& c : cases) {
        init_ISA_irqs();
        for (unsigned int i : c.fired)
            irq_desc[i].status = IRQ_AUTODETECT;
        for (unsigned int i : c.silent)
            irq_desc[i].status = IRQ_AUTODETECT | IRQ_WAITING;
        EXPECT_EQ(probe_irq_off(0x12345678), c.expected);
        for (unsigned int i = 0; i < 16; i++)
            EXPECT_FALSE(irq_desc[i].status & IRQ_AUTODETECT) << "line " << i;
    }
    EXPECT_EQ(fake::messages, "");
}

TEST_F(IrqTest, ProbeWithAForeignCookieComplainsAndGoesOn)
{
    irq_desc[6].status = IRQ_AUTODETECT;
    EXPECT_EQ(probe_irq_off(42), 6);
    EXPECT_NE(fake::messages.find("Bad IRQ probe from "), std::string::npos);
}

// A processor waiting for the global lock with interrupts off still
// serves a translation-cache flush another processor waits for.
TEST_F(IrqTest, GlobalCliServesAFlushWhileWaitingForHandlers)
{
    tlb_flushes = 0;
    global_irq_count = 1;  // a handler runs on another processor
    smp_invalidate_needed = 1ul << 0 | 1ul << 1;
    on_udelay = [] {
        // The handler finishes once this processor has flushed.
        if (!(smp_invalidate_needed & 1))
            global_irq_count = 0;
    };
    __global_cli();
    on_udelay = nullptr;
    EXPECT_EQ(tlb_flushes, 1);
    EXPECT_EQ(smp_invalidate_needed, 1ul << 1);  // the other processor's bit stays
    EXPECT_EQ(global_irq_holder, 0);
    __global_sti();
    smp_invalidate_needed = 0;
}

TEST_F(IrqTest, GlobalFlagsCodesRoundTrip)
{
    EXPECT_EQ(__global_save_flags(), 1u);  // enabled
    __global_cli();
    EXPECT_EQ(__global_save_flags(), 0u);  // this processor holds the lock
    EXPECT_EQ(global_irq_holder, 0);
    __global_restore_flags(1);
    EXPECT_EQ(__global_save_flags(), 1u);
    EXPECT_EQ(global_irq_lock & 1, 0u);
    __cli();
    EXPECT_EQ(__global_save_flags(), 2u);  // locally disabled only
    __global_sti();

    local_irq_count[0] = 1;  // inside a handler: local state only
    EXPECT_EQ(__global_save_flags(), 3u);
    __cli();
    EXPECT_EQ(__global_save_flags(), 2u);
    __global_restore_flags(3);
    EXPECT_EQ(__global_save_flags(), 3u);
    local_irq_count[0] = 0;

    for (unsigned long code : {0ul, 1ul, 2ul}) {
        __global_restore_flags(code);
        unsigned long saved = __global_save_flags();
        EXPECT_EQ(saved, code);
        __global_restore_flags(1);
        __global_restore_flags(saved);
        EXPECT_EQ(__global_save_flags(), code);
    }
    __global_restore_flags(1);

    __global_restore_flags(7);
    EXPECT_EQ(fake::messages.rfind("global_restore_flags: 00000007 (", 0), 0u);
    EXPECT_EQ(__global_save_flags(), 1u);
}

TEST_F(IrqTest, SharingNeedsBothSidesToAgree)
{
    int a, b, c;
    ASSERT_EQ(request_irq(5, handler, SA_SHIRQ, "first", &a), 0);
    EXPECT_FALSE(cached_irq_mask & (1u << 5));  // started: unmasked
    EXPECT_EQ(request_irq(5, handler, 0, "second", &b), -EBUSY);
    ASSERT_EQ(request_irq(5, handler, SA_SHIRQ, "second", &b), 0);
    EXPECT_EQ(irq_desc[5].action->next->dev_id, &b);  // appended
    EXPECT_EQ(request_irq(6, handler, 0, "x", &c), 0);
    EXPECT_EQ(request_irq(6, handler, SA_SHIRQ, "y", &c), -EBUSY);
    EXPECT_EQ(request_irq(224, handler, 0, "x", &c), -EINVAL);
    EXPECT_EQ(request_irq(7, nullptr, 0, "x", &c), -EINVAL);

    free_irq(5, &a);
    EXPECT_EQ(irq_desc[5].action->dev_id, &b);
    EXPECT_FALSE(cached_irq_mask & (1u << 5));
    free_irq(5, &b);
    EXPECT_EQ(irq_desc[5].action, nullptr);
    EXPECT_TRUE(cached_irq_mask & (1u << 5));  // the last one masks the line
    EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);

    free_irq(5, &b);
    EXPECT_NE(fake::messages.find("Trying to free free IRQ5\n"), std::string::npos);
}

TEST_F(IrqTest, DisableNestsAndEnableComplainsWhenUnbalanced)
{
    int a;
    ASSERT_EQ(request_irq(3, handler, 0, "x", &a), 0);
    disable_irq(3);
    disable_irq(3);
    enable_irq(3);
    EXPECT_TRUE(irq_desc[3].status & IRQ_DISABLED);
    EXPECT_TRUE(cached_irq_mask & (1u << 3));
    enable_irq(3);
    EXPECT_FALSE(irq_desc[3].status & IRQ_DISABLED);
    EXPECT_FALSE(cached_irq_mask & (1u << 3));
    EXPECT_EQ(fake::messages, "");
    enable_irq(3);
    EXPECT_NE(fake::messages.find("enable_irq() unbalanced from "), std::string::npos);
}

TEST_F(IrqTest, InterruptListStaysWithinAPage)
{
    static int ids[NR_IRQS];
    static std::string names[NR_IRQS];
    for (unsigned int i = 1; i < NR_IRQS; i++) {
        if (i == 2 || i == 13)
            continue;
        names[i] = std::string(60, 'a' + i % 26);
        ASSERT_EQ(request_irq(i, handler, 0, names[i].c_str(), &ids[i]), 0) << i;
    }
    static char page[4096 + 64];
    memset(page, 0x7F, sizeof(page));
    int len = get_irq_list(page);
    EXPECT_LT(len, 4096);
    EXPECT_EQ((int)strlen(page), len);
    std::string text(page, len);
    EXPECT_EQ(text.rfind("           CPU0       \n", 0), 0u);
    EXPECT_NE(text.find("  1:          0          XT-PIC  " + names[1] + "\n"), std::string::npos);
    // Whole lines only, and the closing counters are kept.
    EXPECT_NE(text.find("\nNMI:          0\nERR:          0\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

std::vector<int> bh_order;
void bh3() { bh_order.push_back(3); }
void bh31() { bh_order.push_back(31); }
void bh5()
{
    bh_order.push_back(5);
    if (bh_order.size() == 1)
        mark_bh(5);  // marked again while running: runs at the next call
}

TEST_F(IrqTest, BottomHalvesRunMarkedAndEnabledSlotsInOrder)
{
    bh_order.clear();
    init_bh(3, bh3);
    init_bh(5, bh5);
    mark_bh(5);
    mark_bh(3);
    disable_bh(3);
    EXPECT_TRUE(bottom_halves_pending());
    do_bottom_half();
    EXPECT_EQ(bh_order, (std::vector<int>{5}));
    do_bottom_half();
    EXPECT_EQ(bh_order, (std::vector<int>{5, 5}));
    EXPECT_FALSE(bottom_halves_pending());  // 3 is marked but disabled
    enable_bh(3);
    do_bottom_half();
    EXPECT_EQ(bh_order, (std::vector<int>{5, 5, 3}));

    // Held off by an atomic section.
    mark_bh(5);
    start_bh_atomic();
    do_bottom_half();
    EXPECT_EQ(bh_order.size(), 3u);
    end_bh_atomic();
    do_bottom_half();
    EXPECT_EQ(bh_order.size(), 4u);

    // One call runs every marked slot, lowest first, up to the last; a
    // marked slot without a routine is passed over.
    bh_order.clear();
    init_bh(31, bh31);
    init_bh(7, nullptr);
    mark_bh(31);
    mark_bh(7);
    mark_bh(5);
    mark_bh(3);
    do_bottom_half();
    EXPECT_EQ(bh_order, (std::vector<int>{3, 5, 31}));
    EXPECT_FALSE(bottom_halves_pending());
    remove_bh(3);
    remove_bh(5);
    remove_bh(7);
    remove_bh(31);
}

}  // namespace
