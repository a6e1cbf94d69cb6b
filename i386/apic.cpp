// What processors ask each other through their local APICs (reschedule,
// translation-cache flush, stop, call a function) and each processor's own
// timer: calibrated once against the 8254, it drives the processor's time
// slices, time accounting and kernel profiling.
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include <asm/apic.h>
#include <asm/bitops.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include "profile.h"
#include <vemox/export.h>

extern "C" {
volatile unsigned long smp_invalidate_needed;
}
int apic_timer_running;

namespace {

unsigned int prof_counter[NR_CPUS];
unsigned int prof_multiplier[NR_CPUS];
unsigned long calibration_result;

// One call-function request, on the caller's stack while it is in flight.
struct call_function_request {
    void (*func)(void* info);
    void* info;
    volatile int started;
    volatile int finished;
    int wait;
};
call_function_request* volatile smp_call_function_data;
spinlock_t call_lock = SPIN_LOCK_UNLOCKED;

void atomic_dec(volatile int* v) { asm volatile("lock; decl %0" : "+m"(*v) : : "memory"); }

// A command-register write with interrupts off on this processor; the
// reserved bits of the current value are kept. Delivery is not awaited.
void send_IPI(u32 cmd, int dest = -1)
{
    unsigned long flags;
    local_irq_save(flags);
    if (dest >= 0)
        apic_write(APIC_ICR2, (apic_read(APIC_ICR2) & 0x00FFFFFF) | (u32(dest) << 24));
    apic_write(APIC_ICR, (apic_read(APIC_ICR) & APIC_ICR_RESERVED) | cmd);
    local_irq_restore(flags);
}

// Serves a flush request for this processor, if any.
void serve_invalidate(int cpu)
{
    if (test_and_clear_bit(cpu, &smp_invalidate_needed))
        __flush_tlb();
}

void setup_APIC_timer(unsigned long clocks)
{
    apic_read(APIC_LVTT);
    apic_write(APIC_LVTT, 0x20000 | LOCAL_TIMER_VECTOR);  // periodic, unmasked
    u32 v = apic_read(APIC_TDCR);
    apic_write(APIC_TDCR, (v & ~0xBu) | 0x3);  // divide by 16
    apic_read(APIC_TMICT);
    apic_write(APIC_TMICT, clocks / 16);
}

// Starts the 8254's channel 2 on a one-shot count of n input clocks (its
// gate high, the speaker off); done() turns true when it has run out. One
// hardware interval: a processor held up while it waits (as an emulated
// one may be) reads the end late, but never miscounts whole ticks.
void start_8254_channel2(unsigned long n)
{
    outb((inb(0x61) & ~0x02) | 0x01, 0x61);
    outb(0xB0, 0x43);
    outb(n & 0xFF, 0x42);
    outb(n >> 8, 0x42);
}
bool channel2_done() { return inb(0x61) & 0x20; }

}  // namespace

void wait_8254_ticks(int ticks)
{
    while (ticks > 0) {
        int n = ticks < 5 ? ticks : 5;  // the counter is 16 bits wide
        start_8254_channel2(n * 11932ul);
        while (!channel2_done())
            asm volatile("rep; nop" : : : "memory");
        ticks -= n;
    }
}

namespace {

u64 rdtsc_or_zero()
{
    if (!(boot_cpu_data.x86_capability & X86_FEATURE_TSC))
        return 0;
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}

unsigned long calibrate_APIC_clock()
{
    printk("calibrating APIC timer ... ");
    setup_APIC_timer(1000000000);
    // Ten ticks of the 8254 (11932 input clocks each); the counter is 16
    // bits wide, so two runs of five.
    constexpr int LOOPS = HZ / 10;
    u64 t1 = rdtsc_or_zero();
    long tt1 = apic_read(APIC_TMCCT);
    wait_8254_ticks(LOOPS);
    long tt2 = apic_read(APIC_TMCCT);
    u64 t2 = rdtsc_or_zero();
    unsigned long result = (tt1 - tt2) * 16 / LOOPS;
    unsigned long cpu = (unsigned long)(t2 - t1) / LOOPS;
    printk("\n..... CPU clock speed is %ld.%04ld MHz.\n", cpu / 10000, cpu % 10000);
    printk("..... system bus clock speed is %ld.%04ld MHz.\n", result / 10000, result % 10000);
    return result;
}

}  // namespace

extern "C" void ack_APIC_irq()
{
    apic_read(APIC_SPIV);
    apic_write(APIC_EOI, 0);
}

void send_IPI_self(int vector) { send_IPI(APIC_DEST_SELF | vector); }

void smp_send_reschedule(int cpu) { send_IPI(RESCHEDULE_VECTOR, cpu); }

void smp_send_stop() { send_IPI(APIC_DEST_ALLBUT | STOP_CPU_VECTOR); }

extern "C" void smp_flush_tlb()
{
    int cpu = smp_processor_id();
    // Only with another processor online: before the others start, and
    // with the dummy emulation, no local APIC may be there to send from.
    if (cpu_online_map & ~(1ul << cpu)) {
        smp_invalidate_needed = cpu_online_map;
        unsigned long flags;
        local_irq_save(flags);
        send_IPI(APIC_DEST_ALLBUT | INVALIDATE_TLB_VECTOR);
        // Another processor's crossing request sets this one's bit too:
        // clearing it here keeps the two from waiting for each other.
        unsigned long stuck = 50000000 + cpu_data[cpu].loops_per_sec / 2;
        while (smp_invalidate_needed) {
            if (test_bit(cpu, &smp_invalidate_needed))
                clear_bit(cpu, &smp_invalidate_needed);
            if (!--stuck) {
                printk("stuck on TLB IPI wait (CPU#%d)\n", cpu);
                break;
            }
            asm volatile("rep; nop" : : : "memory");
        }
        local_irq_restore(flags);
    }
    __flush_tlb();
}

int smp_call_function(void (*func)(void*), void* info, int retry, int wait)
{
    call_function_request data;
    for (;;) {
        spin_lock(&call_lock);
        if (!smp_call_function_data)
            break;
        spin_unlock(&call_lock);
        if (!retry)
            return -EBUSY;
        schedule();
    }
    smp_call_function_data = &data;
    spin_unlock(&call_lock);

    data.func = func;
    data.info = info;
    data.started = smp_num_cpus - 1;
    data.wait = wait;
    if (wait)
        data.finished = smp_num_cpus - 1;
    asm volatile("" : : : "memory");
    send_IPI(APIC_DEST_ALLBUT | CALL_FUNCTION_VECTOR);

    unsigned long timeout = jiffies + HZ;
    while (data.started > 0 && (long)(jiffies - timeout) < 0)
        asm volatile("rep; nop" : : : "memory");
    if (data.started > 0) {
        smp_call_function_data = nullptr;
        return -ETIMEDOUT;
    }
    if (wait)
        while (data.finished > 0)
            asm volatile("rep; nop" : : : "memory");
    smp_call_function_data = nullptr;
    return 0;
}

extern "C" void smp_reschedule_interrupt() { ack_APIC_irq(); }

extern "C" void smp_invalidate_interrupt()
{
    serve_invalidate(smp_processor_id());
    ack_APIC_irq();
}

extern "C" void smp_stop_cpu_interrupt() { stop_this_cpu(); }

extern "C" void smp_call_function_interrupt()
{
    // A request the caller gave up on (it cleared the slot) is dropped.
    call_function_request* data = smp_call_function_data;
    if (!data) {
        ack_APIC_irq();
        return;
    }
    void (*func)(void*) = data->func;
    void* info = data->info;
    int wait = data->wait;
    ack_APIC_irq();
    atomic_dec(&data->started);
    func(info);
    if (wait)
        atomic_dec(&data->finished);
}

extern "C" void smp_spurious_interrupt()
{
    ack_APIC_irq();
    printk("spurious APIC interrupt on CPU#%d, should never happen.\n", smp_processor_id());
}

void smp_local_timer_interrupt(register_frame* regs)
{
    int cpu = smp_processor_id();
    if (!user_mode(regs))
        x86_do_profile(regs->eip);
    // The accounting runs every multiplier-th tick (a counter never set
    // counts as 1).
    unsigned int left = prof_counter[cpu];
    if (left > 1) {
        prof_counter[cpu] = left - 1;
        return;
    }

    // Like a device interrupt, so that holders of the global interrupt
    // lock exclude it.
    local_irq_count[cpu]++;
    asm volatile("lock; incl %0" : "+m"(global_irq_count) : : "memory");
    while (global_irq_lock & 1)
        asm volatile("rep; nop" : : : "memory");

    task_struct* p = current;
    int user = user_mode(regs) ? 1 : 0;
    int system = 1 - user;
    update_one_process(p, 1, user, system, cpu);
    if (p->pid) {
        if (--p->counter <= 0) {
            p->counter = 0;
            p->need_resched = 1;
        }
        if (p->priority < DEF_PRIORITY) {
            kstat.cpu_nice += user;
            kstat.per_cpu_nice[cpu] += user;
        } else {
            kstat.cpu_user += user;
            kstat.per_cpu_user[cpu] += user;
        }
        kstat.cpu_system += system;
        kstat.per_cpu_system[cpu] += system;
    }
    prof_counter[cpu] = prof_multiplier[cpu];

    asm volatile("lock; decl %0" : "+m"(global_irq_count) : : "memory");
    local_irq_count[cpu]--;
}

extern "C" void smp_apic_timer_interrupt(register_frame* regs)
{
    ack_APIC_irq();
    smp_local_timer_interrupt(regs);
}

void setup_APIC_clock()
{
    static volatile unsigned long calibrate_check;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(0, &calibrate_check)) {
        calibration_result = calibrate_APIC_clock();
        // Bits 0 and 1: done.
        set_bit(1, &calibrate_check);
    } else {
        while (!test_bit(1, &calibrate_check))
            asm volatile("rep; nop" : : : "memory");
    }
    int cpu = smp_processor_id();
    prof_counter[cpu] = prof_multiplier[cpu] = 1;
    setup_APIC_timer(calibration_result);
    apic_timer_running = 1;
    ack_APIC_irq();
    local_irq_restore(flags);
}

int setup_profiling_timer(unsigned int multiplier)
{
    if (!multiplier || calibration_result / multiplier < 500)
        return -EINVAL;
    __global_cli();
    setup_APIC_timer(calibration_result / multiplier);
    prof_multiplier[smp_processor_id()] = multiplier;
    __global_sti();
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(smp_invalidate_needed);
EXPORT_SYMBOL(smp_call_function);
}  // namespace
