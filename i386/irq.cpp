// Interrupt lines: attaching and detaching handlers, dispatching an
// interrupt through its line's controller type, auto-probing, the global
// interrupt lock of the multiprocessor "cli", /proc/interrupts and the
// start-up of the lines.
#include <vemox/export.h>
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/sched.h>
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/slab.h>
#include <vemox/timer.h>
#include <asm/delay.h>
#include <asm/desc.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/idle_wait.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/bitops.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/irq.h>
#include <asm/softirq.h>
#include <asm/system.h>
#include <asm/traps.h>
#include <uapi/errno.h>

extern "C" {
irq_descriptor irq_desc[NR_IRQS];
spinlock_t irq_controller_lock = SPIN_LOCK_UNLOCKED;

unsigned int local_irq_count[32];
unsigned int local_bh_count[32];
volatile int global_irq_count;
volatile unsigned long global_irq_lock;
volatile unsigned char global_irq_holder = 0xFF;

extern int smp_num_cpus;
extern int __cpu_logical_map[32];
extern unsigned long ipi_count;
extern volatile unsigned int nmi_counter;
}

// What modules may read of the interrupt state (the lock and the global
// handler count stay private).
EXPORT_SYMBOL(local_irq_count);
EXPORT_SYMBOL(local_bh_count);
#if CONFIG_SMP
EXPORT_SYMBOL(global_irq_holder);
#endif

namespace {

void no_action(int, void*, register_frame*) {}

[[maybe_unused]] irq_action irq2 = {no_action, 0, 0, "cascade", nullptr, nullptr};
[[maybe_unused]] irq_action irq13 = {math_error_irq, 0, 0, "fpu", nullptr, nullptr};

irq_action* alloc_action() { return (irq_action*)kmalloc(sizeof(irq_action), GFP_KERNEL); }

// The static actions of start-up and the clock live in the image; only
// allocated ones go back to the allocator.
void free_action(irq_action* a)
{
    if ((char*)a >= _text && (char*)a < _end)
        return;
    kfree(a);
}

#ifdef VEMOX_HOST_TEST
void atomic_inc(volatile int* v) { *v = *v + 1; }
void atomic_dec(volatile int* v) { *v = *v - 1; }
bool test_and_set_lock(volatile unsigned long* w)
{
    bool old = *w & 1;
    *w = *w | 1;
    return old;
}
void clear_lock(volatile unsigned long* w) { *w = *w & ~1ul; }
#else
void atomic_inc(volatile int* v) { asm volatile("lock; incl %0" : "+m"(*v) : : "memory"); }
void atomic_dec(volatile int* v) { asm volatile("lock; decl %0" : "+m"(*v) : : "memory"); }
bool test_and_set_lock(volatile unsigned long* w)
{
    unsigned char old;
    asm volatile("lock; btsl $0,%1; setc %0" : "=q"(old), "+m"(*w) : : "memory", "cc");
    return old;
}
void clear_lock(volatile unsigned long* w)
{
    asm volatile("lock; btrl $0,%0" : "+m"(*w) : : "memory", "cc");
}
#endif

void cpu_relax() { asm volatile("rep; nop" : : : "memory"); }

// Prints the lock counts and the kernel-text words of the stack of a
// processor that waits too long for the global locks.
void show(const char* str)
{
    int cpu = smp_processor_id();
    printk("\n%s, CPU %d:\n", str, cpu);
    printk("irq:  %d [%d %d]\n", global_irq_count, local_irq_count[0], local_irq_count[1]);
    printk("bh:   %d [%d %d]\n", (int)(global_bh_count & 1), local_bh_count[0], local_bh_count[1]);
    unsigned long* stack = (unsigned long*)&str;
    unsigned long lo = (unsigned long)&get_options, hi = (unsigned long)&vsprintf;
    for (int i = 40; i; i--) {
        unsigned long x = *++stack;
        if (x > lo && x < hi)
            printk("<[%08lx]> ", x);
    }
}

// A translation-cache flush requested of this processor while it spins
// with interrupts off: serving it here lets the requester go on.
void check_smp_invalidate(int cpu)
{
    if constexpr (config::smp) {
        if (test_and_clear_bit(cpu, &smp_invalidate_needed))
            __flush_tlb();
    }
}

constexpr unsigned long MAXCOUNT = 100000000;

bool irqs_running() { return global_irq_count != 0; }

// Waits, with the lock bit released, until no handler and (unless this
// processor runs one) no bottom half runs anywhere; then takes the bit.
void wait_on_irq(int cpu)
{
    unsigned long count = MAXCOUNT;
    for (;;) {
        if (!irqs_running() && (local_bh_count[cpu] || !(global_bh_count & 1)))
            break;
        clear_lock(&global_irq_lock);
        for (;;) {
            if (!--count) {
                show("wait_on_irq");
                count = ~0ul;
            }
            __sti();
            __udelay(cpu + 1);
            __cli();
            check_smp_invalidate(cpu);
            if (irqs_running())
                continue;
            if (global_irq_lock & 1)
                continue;
            if (!local_bh_count[cpu] && (global_bh_count & 1))
                continue;
            if (!test_and_set_lock(&global_irq_lock))
                break;
        }
    }
}

void get_irqlock(int cpu)
{
    if (test_and_set_lock(&global_irq_lock)) {
        if (cpu == global_irq_holder)
            return;
        do {
            do {
                check_smp_invalidate(cpu);
                cpu_relax();
            } while (global_irq_lock & 1);
        } while (test_and_set_lock(&global_irq_lock));
    }
    wait_on_irq(cpu);
    global_irq_holder = cpu;
}

void irq_enter(int cpu)
{
    local_irq_count[cpu]++;
    atomic_inc(&global_irq_count);
    while (global_irq_lock & 1)
        cpu_relax();
}

void irq_exit(int cpu)
{
    atomic_dec(&global_irq_count);
    local_irq_count[cpu]--;
}

}  // namespace

#ifdef VEMOX_HOST_TEST
int in_interrupt()
{
    int cpu = smp_processor_id();
    return local_irq_count[cpu] + local_bh_count[cpu] != 0;
}
#endif

void __global_cli()
{
    unsigned long flags;
    __save_flags(flags);
    if (!(flags & EFLAGS_IF))
        return;
    int cpu = smp_processor_id();
    __cli();
    if (!local_irq_count[cpu])
        get_irqlock(cpu);
}

void release_irqlock(int cpu)
{
    if (global_irq_holder == cpu) {
        global_irq_holder = 0xFF;
        clear_lock(&global_irq_lock);
    }
}

void __global_sti()
{
    int cpu = smp_processor_id();
    if (!local_irq_count[cpu])
        release_irqlock(cpu);
    __sti();
}

unsigned long __global_save_flags()
{
    unsigned long flags;
    __save_flags(flags);
    int local_enabled = (flags & EFLAGS_IF) != 0;
    int cpu = smp_processor_id();
    // 1 enabled, 2 disabled; outside a handler, 0 when holding the lock.
    int retval = 2 + local_enabled;
    if (!local_irq_count[cpu]) {
        if (local_enabled)
            retval = 1;
        if (global_irq_holder == cpu)
            retval = 0;
    }
    return retval;
}

void __global_restore_flags(unsigned long flags)
{
    switch (flags) {
    case 0:
        __global_cli();
        break;
    case 1:
        __global_sti();
        break;
    case 2:
        __cli();
        break;
    case 3:
        __sti();
        break;
    default:
        printk("global_restore_flags: %08lx (%08lx)\n", flags,
               (unsigned long)__builtin_return_address(0));
    }
}

void synchronize_irq()
{
    if (irqs_running()) {
        __global_cli();
        __global_sti();
    }
}

void synchronize_bh()
{
    int cpu = smp_processor_id();
    if ((global_bh_count & 1) && !in_interrupt()) {
        unsigned long count = MAXCOUNT;
        do {
            if (!--count) {
                show("wait_on_bh");
                count = ~0ul;
            }
            cpu_relax();
        } while (global_bh_count & 1);
    }
    (void)cpu;
}

unsigned int handle_IRQ_event(unsigned int irq, register_frame* regs, irq_action* action)
{
    int cpu = smp_processor_id();
    irq_enter(cpu);
    unsigned int status = 0;
    do {
        if (action->flags & SA_INTERRUPT)
            __cli();
        else
            __sti();
        status |= action->flags;
        action->handler(irq, action->dev_id, regs);
        action = action->next;
    } while (action);
    if (status & SA_SAMPLE_RANDOM)
        add_interrupt_randomness(irq);
    __cli();
    irq_exit(cpu);
    return status;
}

extern "C" void do_IRQ(register_frame* regs)
{
    unsigned int irq = regs->orig_eax & 0xFF;
    int cpu = smp_processor_id();
    kstat.irqs[cpu][irq]++;
    // A device interrupt taken while the idle loop waits is work done for
    // the device; the timer (line 0) is part of the waiting. The wait is
    // marked closed meanwhile, so that an interrupt nested in this one is
    // not counted twice.
    idle_wait& w = idle_waits[cpu];
    u64 halted = irq ? w.since : 0;
    u64 t0 = 0;
    if (halted) {
        w.since = 0;
        t0 = idle_wait_clock();
    }
    irq_desc[irq].handler->handle(irq, regs);
    if (bottom_halves_pending())
        do_bottom_half();
    if (halted) {
        w.work += idle_wait_clock() - t0;
        w.since = halted;
    }
}

int setup_x86_irq(unsigned int irq, irq_action* action)
{
    if (action->flags & SA_SAMPLE_RANDOM)
        rand_initialize_irq(irq);

    irq_spin_guard g(irq_controller_lock);
    irq_action** p = &irq_desc[irq].action;
    irq_action* old = *p;
    bool shared = false;
    if (old) {
        if (!(old->flags & action->flags & SA_SHIRQ))
            return -EBUSY;
        while (old) {
            p = &old->next;
            old = *p;
        }
        shared = true;
    }
    *p = action;
    if (!shared) {
        irq_desc[irq].depth = 0;
        irq_desc[irq].status &= ~IRQ_DISABLED;
        irq_desc[irq].handler->startup(irq);
    }
    return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                const char* devname, void* dev_id)
{
    if (irq >= NR_IRQS || !handler)
        return -EINVAL;
    irq_action* action = alloc_action();
    if (!action)
        return -ENOMEM;
    *action = {handler, irqflags, 0, devname, dev_id, nullptr};
    int retval = setup_x86_irq(irq, action);
    if (retval)
        free_action(action);
    return retval;
}

void free_irq(unsigned int irq, void* dev_id)
{
    if (irq >= NR_IRQS)
        return;
    irq_spin_guard g(irq_controller_lock);
    for (irq_action** p = &irq_desc[irq].action; *p; p = &(*p)->next) {
        irq_action* action = *p;
        if (action->dev_id != dev_id)
            continue;
        // A handler may be running on another processor: let it finish.
        while (irq_desc[irq].status & IRQ_INPROGRESS) {
            g.unlock();
            __const_udelay(1000 * 0x10c6);
            g.relock();
        }
        *p = action->next;
        free_action(action);
        if (!irq_desc[irq].action) {
            irq_desc[irq].status |= IRQ_DISABLED;
            irq_desc[irq].handler->shutdown(irq);
        }
        return;
    }
    printk("Trying to free free IRQ%d\n", irq);
}

void disable_irq_nosync(unsigned int irq)
{
    irq_spin_guard g(irq_controller_lock);
    if (!irq_desc[irq].depth++) {
        irq_desc[irq].status |= IRQ_DISABLED;
        irq_desc[irq].handler->disable(irq);
    }
}

void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    if (!local_irq_count[smp_processor_id()]) {
        while (irq_desc[irq].status & IRQ_INPROGRESS)
            cpu_relax();
    }
}

void enable_irq(unsigned int irq)
{
    irq_spin_guard g(irq_controller_lock);
    switch (irq_desc[irq].depth) {
    case 1:
        irq_desc[irq].status &= ~IRQ_DISABLED;
        irq_desc[irq].handler->enable(irq);
        irq_desc[irq].depth = 0;
        break;
    default:
        irq_desc[irq].depth--;
        break;
    case 0:
        printk("enable_irq() unbalanced from %p\n", __builtin_return_address(0));
    }
}

namespace {
constexpr unsigned long PROBE_COOKIE = 0x12345678;

void wait_ticks(unsigned long n)
{
    for (unsigned long delay = jiffies + n; (long)(jiffies - delay) < 0;)
        synchronize_irq();
}
}  // namespace

unsigned long probe_irq_on()
{
    // Start every free line (line 0 is the clock) so that lines with a
    // stuck request fire and can be told apart.
    {
        irq_spin_guard g(irq_controller_lock);
        for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
            if (!irq_desc[i].action)
                irq_desc[i].handler->startup(i);
        }
    }
    wait_ticks(2);
    {
        irq_spin_guard g(irq_controller_lock);
        for (unsigned int i = NR_IRQS - 1; i > 0; i--) {
            if (!irq_desc[i].action) {
                irq_desc[i].status |= IRQ_AUTODETECT | IRQ_WAITING;
                irq_desc[i].handler->startup(i);
            }
        }
    }
    wait_ticks(10);
    {
        irq_spin_guard g(irq_controller_lock);
        for (unsigned int i = 0; i < NR_IRQS; i++) {
            unsigned int status = irq_desc[i].status;
            if (!(status & IRQ_AUTODETECT))
                continue;
            if (!(status & IRQ_WAITING)) {  // fired without a device: spurious
                irq_desc[i].status = status & ~IRQ_AUTODETECT;
                irq_desc[i].handler->shutdown(i);
            }
        }
    }
    return PROBE_COOKIE;
}

int probe_irq_off(unsigned long cookie)
{
    if (cookie != PROBE_COOKIE)
        printk("Bad IRQ probe from %lx\n", (unsigned long)__builtin_return_address(0));
    int irq_found = -1, nr_irqs = 0;
    irq_spin_guard g(irq_controller_lock);
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        unsigned int status = irq_desc[i].status;
        if (!(status & IRQ_AUTODETECT))
            continue;
        if (!(status & IRQ_WAITING)) {
            if (!nr_irqs)
                irq_found = i;
            nr_irqs++;
        }
        irq_desc[i].status = status & ~IRQ_AUTODETECT;
        irq_desc[i].handler->shutdown(i);
    }
    if (nr_irqs > 1)
        irq_found = -irq_found;
    if (!nr_irqs)
        irq_found = 0;
    return irq_found;
}

namespace {
// Appends to a /proc page: the text never grows past the page; a line that
// does not fit whole is left out.
struct page_text {
    char* buf;
    int len = 0;
    bool full = false;
    int limit = 4096;

    void add(const char* fmt, ...) __printf(2, 3)
    {
        if (full)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, limit - len, fmt, ap);
        va_end(ap);
        if (n >= limit - len) {
            buf[len] = 0;
            full = true;
            return;
        }
        len += n;
    }
};
}  // namespace

int get_irq_list(char* buf)
{
    page_text t{buf};
    t.limit = 4096 - 32;  // room for the two closing lines
    int ncpus = smp_num_cpus > 0 ? smp_num_cpus : 1;
    t.add("           ");
    for (int j = 0; j < ncpus; j++)
        t.add("CPU%d       ", j);
    t.add("\n");
    for (unsigned int i = 0; i < NR_IRQS && !t.full; i++) {
        irq_action* action = irq_desc[i].action;
        if (!action)
            continue;
        int start = t.len;
        t.add("%3d: ", i);
        for (int j = 0; j < ncpus; j++)
            t.add("%10u ", kstat.irqs[__cpu_logical_map[j]][i]);
        t.add(" %14s", irq_desc[i].handler->type_name);
        t.add("  %s", action->name);
        for (action = action->next; action; action = action->next)
            t.add(", %s", action->name);
        t.add("\n");
        if (t.full) {
            t.len = start;  // drop the cut line
            buf[start] = 0;
        }
    }
    t.limit = 4096;
    t.full = false;
    t.add("NMI: %10u\n", nmi_counter);
    t.add("ERR: %10lu\n", ipi_count);
    return t.len;
}

#ifndef VEMOX_HOST_TEST
extern "C" {
void reschedule_interrupt();
void invalidate_interrupt();
void stop_cpu_interrupt();
void apic_timer_interrupt();
void call_function_interrupt();
void spurious_interrupt();
}

__init unsigned long init_IRQ(unsigned long memory_start)
{
    init_ISA_irqs();

    for (unsigned int i = 0; i < NR_IRQS; i++) {
        unsigned int vector = FIRST_EXTERNAL_VECTOR + i;
        if (vector != SYSCALL_VECTOR)
            set_intr_gate(vector, interrupt[i]);
    }
    set_intr_gate(0x51, interrupt[0]);

#if CONFIG_SMP
    set_intr_gate(0x30, reschedule_interrupt);
    set_intr_gate(0x31, invalidate_interrupt);
    set_intr_gate(0x40, stop_cpu_interrupt);
    set_intr_gate(0x41, apic_timer_interrupt);
    set_intr_gate(0x50, call_function_interrupt);
    set_intr_gate(0xFF, spurious_interrupt);
#endif

    request_region(0x20, 0x20, "pic1");
    request_region(0xA0, 0x20, "pic2");

    // The 8254's channel 0: rate generator, binary, low then high byte of
    // the divisor 11932 (1193180 Hz / 100).
    outb_p(0x34, 0x43);
    outb_p(0x9C, 0x40);
    outb(0x2E, 0x40);

    setup_x86_irq(2, &irq2);
    setup_x86_irq(13, &irq13);
    return memory_start;
}

#if CONFIG_X86_IO_APIC
void init_IRQ_SMP()
{
    for (unsigned int i = 0; i < NR_IRQS; i++)
        if (irq_vector[i] > 0)
            set_intr_gate(irq_vector[i], interrupt[i]);
}
#endif
#endif

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(disable_irq_nosync);
EXPORT_SYMBOL(disable_irq);
EXPORT_SYMBOL(enable_irq);
EXPORT_SYMBOL(probe_irq_on);
EXPORT_SYMBOL(probe_irq_off);
EXPORT_SYMBOL(synchronize_irq);
EXPORT_SYMBOL(synchronize_bh);
#if CONFIG_SMP
// The global interrupt lock exists on multiprocessor images only.
EXPORT_SYMBOL(__global_cli);
EXPORT_SYMBOL(__global_sti);
EXPORT_SYMBOL(__global_save_flags);
EXPORT_SYMBOL(__global_restore_flags);
#endif
}  // namespace
