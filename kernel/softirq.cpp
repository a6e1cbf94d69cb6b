// Bottom halves: 32 slots of deferred work. A slot is marked (bh_active)
// from any context and runs when it is also enabled (bh_mask), on the way
// out of interrupts and system calls and from schedule. They run on one
// processor at a time (bit 0 of global_bh_count), never while a handler
// runs anywhere or the global interrupt lock is held.
#include <vemox/export.h>
#include <vemox/guards.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <asm/hardirq.h>
#include <asm/softirq.h>
#include <asm/spinlock.h>
#include <asm/system.h>

#include <vemox/sched.h>

extern "C" {
void (*bh_base[32])();
volatile unsigned long bh_active;
volatile unsigned long bh_mask;
int bh_mask_count[32];
volatile unsigned long global_bh_count;
volatile int global_bh_lock;
spinlock_t i386_bh_lock = SPIN_LOCK_UNLOCKED;
}

// Drivers built as modules mark and hold off bottom halves themselves.
EXPORT_SYMBOL(bh_base);
EXPORT_SYMBOL(bh_active);
EXPORT_SYMBOL(bh_mask);
EXPORT_SYMBOL(bh_mask_count);
EXPORT_SYMBOL(global_bh_count);
EXPORT_SYMBOL(global_bh_lock);
EXPORT_SYMBOL(i386_bh_lock);

namespace {

#ifdef VEMOX_HOST_TEST
bool test_and_set_bit0(volatile unsigned long* word)
{
    bool old = *word & 1;
    *word = *word | 1;
    return old;
}
void clear_bit0(volatile unsigned long* word) { *word = *word & ~1ul; }
void set_bit(int nr, volatile unsigned long* word) { *word = *word | (1ul << nr); }
void clear_bits(unsigned long mask, volatile unsigned long* word) { *word = *word & ~mask; }
#else
bool test_and_set_bit0(volatile unsigned long* word)
{
    unsigned char old;
    asm volatile("lock; btsl $0,%1; setc %0" : "=q"(old), "+m"(*word) : : "memory", "cc");
    return old;
}
void clear_bit0(volatile unsigned long* word)
{
    asm volatile("lock; btrl $0,%0" : "+m"(*word) : : "memory", "cc");
}
void set_bit(int nr, volatile unsigned long* word)
{
    asm volatile("lock; btsl %1,%0" : "+m"(*word) : "Ir"(nr) : "memory", "cc");
}
void clear_bits(unsigned long mask, volatile unsigned long* word)
{
    asm volatile("lock; andl %1,%0" : "+m"(*word) : "r"(~mask) : "memory", "cc");
}
#endif

}  // namespace

void init_bh(int nr, void (*routine)())
{
    irq_spin_guard g(i386_bh_lock);
    bh_base[nr] = routine;
    bh_mask_count[nr] = 0;
    bh_mask = bh_mask | (1ul << nr);
}

void remove_bh(int nr)
{
    {
        irq_spin_guard g(i386_bh_lock);
        bh_mask = bh_mask & ~(1ul << nr);
        bh_base[nr] = nullptr;
    }
    synchronize_bh();
}

void mark_bh(int nr) { set_bit(nr, &bh_active); }

void disable_bh(int nr)
{
    {
        irq_spin_guard g(i386_bh_lock);
        bh_mask = bh_mask & ~(1ul << nr);
        bh_mask_count[nr]++;
    }
    synchronize_bh();
}

void enable_bh(int nr)
{
    irq_spin_guard g(i386_bh_lock);
    if (!--bh_mask_count[nr])
        bh_mask = bh_mask | (1ul << nr);
}

#ifdef VEMOX_HOST_TEST
int bottom_halves_pending() { return (bh_active & bh_mask) != 0; }
#endif

void start_bh_atomic()
{
#ifdef VEMOX_HOST_TEST
    global_bh_lock = global_bh_lock + 1;
#else
    asm volatile("lock; incl %0" : "+m"(global_bh_lock) : : "memory");
    // A task's own holds are counted: one that dies holding them (an oops
    // inside the section) gives them back on its way out.
    if (!in_interrupt())
        current->bh_atomic_held++;
#endif
    synchronize_bh();
}

void end_bh_atomic()
{
#ifdef VEMOX_HOST_TEST
    global_bh_lock = global_bh_lock - 1;
#else
    if (!in_interrupt())
        current->bh_atomic_held--;
    asm volatile("lock; decl %0" : "+m"(global_bh_lock) : : "memory");
#endif
}

#ifndef VEMOX_HOST_TEST
void release_task_bh_atomic()
{
    int held = current->bh_atomic_held;
    if (held <= 0)
        return;
    printk(KERN_ERR "%s (pid %d) exits with bottom halves held off %d time(s): released\n", current->comm,
           current->pid, held);
    current->bh_atomic_held = 0;
    asm volatile("lock; subl %1,%0" : "+m"(global_bh_lock) : "r"(held) : "memory");
}
#endif

void do_bottom_half()
{
    if (test_and_set_bit0(&global_bh_count))
        return;  // another processor runs them
    if (global_bh_lock) {
        clear_bit0(&global_bh_count);
        return;
    }
    int cpu = smp_processor_id();
    local_bh_count[cpu]++;
    if (!global_irq_count && !(global_irq_lock & 1)) {
        __sti();
        unsigned long active = bh_active & bh_mask;
        clear_bits(active, &bh_active);
        // Lowest slot first, visiting only the marked ones.
        while (active) {
            int nr = __builtin_ctzl(active);
            active &= active - 1;
            if (void (*bh)() = bh_base[nr])
                bh();
        }
        __cli();
    }
    local_bh_count[cpu]--;
    clear_bit0(&global_bh_count);
}

// The entry code's way in (C linkage for the assembly).
extern "C" void entry_do_bottom_half() { do_bottom_half(); }
