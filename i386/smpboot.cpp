// Starting the other processors: the trampoline page and the interrupt
// controller pages, the INIT/STARTUP sequence for each processor the
// firmware named, and what each started processor does until the boot
// processor lets it into the idle loop.
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/fork.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/apic.h>
#include <asm/bitops.h>
#include <asm/delay.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/system.h>
#include "cpu.h"
#include "time_cmos.h"
#include "tsc_sync.h"
#include "../kernel/sched_deps.h"
#include <asm/mtrr.h>
#include <vemox/export.h>

extern "C" {
int smp_num_cpus = 1;
int __cpu_logical_map[32];
int __cpu_number_map[32];
unsigned long cpu_online_map;
int cpu_online_single = 1;
unsigned long ipi_count;
volatile unsigned long cpu_callout_map;
volatile unsigned long cpu_callin_map;
// Settles, once per processor, whether it called in or was given up on:
// whichever of the two sides sets the bit first decides. A processor that
// comes late (its delay loop measured long, the boot processor's short)
// must not run on once it has been counted out.
volatile unsigned long cpu_boot_decided;
volatile int smp_commenced;
int cpucount;
int max_cpus = -1;
int smp_b_stepping;
unsigned long trampoline_base;
// The head code's stack for the next processor through it.
extern struct {
    unsigned long esp;
    unsigned short ss;
} stack_start;
extern char trampoline_data[], trampoline_end[];
}

namespace {

constexpr unsigned long TRAMPOLINE_PHYS = 0x2000;
constexpr unsigned long WARM_RESET_VECTOR = 0x467;
constexpr u32 RAN_MARKER = 0xA5A5A5A5;

void mb() { asm volatile("lock; addl $0,0(%%esp)" : : : "memory"); }

// The dummy local APIC page when no tables were found; its id reads 0.
unsigned long dummy_lapic_page;

void smp_store_cpu_info(int id)
{
    cpu_info* c = &cpu_data[id];
    // The boot processor may already keep page-table pages on its quick
    // lists: they stay its own rather than being lost.
    unsigned long* pgd_quick = c->pgd_quick;
    unsigned long* pte_quick = c->pte_quick;
    u32 cache_sz = c->pgtable_cache_sz;
    *c = boot_cpu_data;
    c->pgd_quick = pgd_quick;
    c->pte_quick = pte_quick;
    c->pgtable_cache_sz = cache_sz;
    identify_cpu(c);
    if (c->x86_vendor == 0 && c->x86 == 5 && c->x86_mask >= 1 && c->x86_mask <= 4 &&
        c->x86_model <= 3)
        smp_b_stepping = 1;
}

void smp_tune_scheduling()
{
    if (!cpu_khz) {
        cacheflush_time = 0;
        return;
    }
    int cachesize = boot_cpu_data.x86_cache_size;
    if (cachesize == -1)
        cachesize = 8;
    cacheflush_time = (cpu_khz >> 10) * (unsigned long)cachesize / 5;
    unsigned long per_ms = cpu_khz / 1000;
    if (!per_ms)
        per_ms = 1;
    printk("per-CPU timeslice cutoff: %ld.%02ld usecs.\n", cacheflush_time / per_ms,
           (cacheflush_time * 100 / per_ms) % 100);
}

// Each started processor calls in: its local APIC and timer, its delay
// loop and description, then the call-in bit.
void smp_callin()
{
    int cpuid = GET_APIC_ID(apic_read(APIC_ID));
    unsigned long timeout = jiffies + 2 * HZ;
    while ((long)(jiffies - timeout) < 0) {
        if (test_bit(cpuid, &cpu_callout_map))
            break;
        asm volatile("rep; nop" : : : "memory");
    }
    if (!test_bit(cpuid, &cpu_callout_map)) {
        printk("BUG: CPU%d started up but did not get a callout!\n", cpuid);
        stop_this_cpu();
    }
    enable_local_APIC();
    setup_APIC_clock();
    __sti();
    calibrate_delay();
    if (test_and_set_bit(cpuid, &cpu_boot_decided))
        stop_this_cpu();
    smp_store_cpu_info(cpuid);
    if constexpr (config::mtrr)
        mtrr_init_secondary_cpu();
    init_idle();
    set_bit(cpuid, &cpu_callin_map);
    if constexpr (config::m686)
        synchronize_tsc_ap();
}

extern "C" [[noreturn]] void start_secondary()
{
    smp_callin();
    while (!smp_commenced)
        asm volatile("rep; nop" : : : "memory");
    cpu_idle();
}

void do_boot_cpu(int i)
{
    cpucount++;
    register_frame regs = {};
    if (do_fork(0x1100, 0, &regs) < 0)
        panic("failed fork for CPU %d", i);
    task_struct* idle = task[cpucount];
    // After a processor that never called in, the slot numbered cpucount
    // still holds that processor's idle task, which may yet be running on
    // it: the new one is the pid-0 task not yet given a processor.
    if (idle && idle->has_cpu) {
        idle = nullptr;
        for (int j = 1; j < NR_TASKS && !idle; j++)
            if (task[j] && task[j]->pid == 0 && !task[j]->has_cpu)
                idle = task[j];
    }
    if (!idle)
        panic("No idle process for CPU %d", i);
    idle->processor = i;
    idle->has_cpu = 1;
    idle->thread.eip = reinterpret_cast<unsigned long>(start_secondary);
    __cpu_logical_map[cpucount] = i;
    __cpu_number_map[i] = cpucount;

    // The trampoline, and the stack the head code starts this processor on.
    memcpy(reinterpret_cast<void*>(trampoline_base), trampoline_data,
           trampoline_end - trampoline_data);
    unsigned long start_eip = __pa(trampoline_base);
    printk("Booting processor %d eip %lx\n", i, start_eip);
    stack_start.esp = reinterpret_cast<unsigned long>(idle) + 1024 + PAGE_SIZE;

    // Warm reset through the vector, should the processor take the reset
    // path; the first 4 MB at their own addresses for the head code.
    CMOS_WRITE(0x0A, 0x0F);
    *reinterpret_cast<volatile u16*>(__va(WARM_RESET_VECTOR + 2)) = start_eip >> 4;
    *reinterpret_cast<volatile u16*>(__va(WARM_RESET_VECTOR)) = start_eip & 0xF;
    unsigned long saved_pgd = swapper_pg_dir[0];
    swapper_pg_dir[0] = 0x102007;
    __flush_tlb();

    bool integrated = (apic_version[i] & 0xF0) != 0;
    if (integrated) {
        apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
    }

    // INIT: asserted, then deasserted.
    auto send = [](int dest, u32 cmd) {
        apic_write(APIC_ICR2, (apic_read(APIC_ICR2) & 0x00FFFFFF) | (u32(dest) << 24));
        apic_write(APIC_ICR, (apic_read(APIC_ICR) & APIC_ICR_RESERVED) | cmd);
    };
    send(i, APIC_DEST_LEVELTRIG | APIC_DEST_ASSERT | APIC_DM_INIT);
    udelay(200);
    send(i, APIC_DEST_LEVELTRIG | APIC_DM_INIT);

    // STARTUP, twice for an integrated APIC.
    int num_starts = integrated ? 2 : 0;
    unsigned long send_status = 0, accept_status = 0;
    for (int j = 1; j <= num_starts; j++) {
        apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
        send(i, APIC_DM_STARTUP | (start_eip >> 12));
        int timeout = 0;
        do {
            udelay(100);
            send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
        } while (send_status && timeout++ < 1000);
        udelay(200);
        accept_status = apic_read(APIC_ESR) & 0xEF;
        if (send_status || accept_status)
            break;
    }
    if (send_status)
        printk("APIC never delivered???\n");
    if (accept_status)
        printk("APIC delivery error (%lx).\n", accept_status);

    bool called_in = false;
    if (!send_status && !accept_status) {
        set_bit(i, &cpu_callout_map);
        // 5 s: 50000 polls 100 µs apart, and at least 5 s of clock ticks
        // besides, should the delay loop have been measured short.
        unsigned long until = jiffies + 5 * HZ;
        for (int timeout = 0;
             timeout < 50000 || ((long)(jiffies - until) < 0 && timeout < 500000); timeout++) {
            if (test_bit(i, &cpu_callin_map))
                break;
            udelay(100);
        }
        // Counted out unless the processor has already settled it the
        // other way, in which case its call-in bit follows at once.
        if (!test_bit(i, &cpu_callin_map) && test_and_set_bit(i, &cpu_boot_decided))
            while (!test_bit(i, &cpu_callin_map))
                asm volatile("rep; nop" : : : "memory");
        if (test_bit(i, &cpu_callin_map)) {
            called_in = true;
            printk("OK.\n");
            printk("CPU%d: ", i);
            print_cpu_info(&cpu_data[i]);
        } else if (*reinterpret_cast<volatile u8*>(trampoline_base) == 0xA5) {
            printk("Stuck ??\n");
        } else {
            printk("Not responding.\n");
        }
    }
    if (!called_in) {
        __cpu_logical_map[cpucount] = -1;
        __cpu_number_map[i] = -1;
        cpucount--;
    }

    swapper_pg_dir[0] = saved_pgd;
    __flush_tlb();
    *reinterpret_cast<volatile u32*>(trampoline_base) = 0;
}

}  // namespace

void note_boot_cpu()
{
    __cpu_logical_map[0] = boot_cpu_id;
    global_irq_holder = boot_cpu_id;
    current->processor = boot_cpu_id;
}

// "nosmp" and "maxcpus=": how many processors to run; none given means 0.
void smp_setup(char*, int* ints)
{
    max_cpus = ints && ints[0] > 0 ? ints[1] : 0;
}

int hard_smp_processor_id() { return GET_APIC_ID(apic_read(APIC_ID)); }

namespace {
// Runs fn with the physical page phys at virtual 0, through the first page
// table of the start-up mapping (only while the first 4 MB are still
// mapped at their own addresses).
template <typename F> void with_page_at_zero(unsigned long phys, F fn)
{
    unsigned long* pte = reinterpret_cast<unsigned long*>(__va(swapper_pg_dir[0] & PAGE_MASK));
    unsigned long saved = pte[0];
    pte[0] = phys | _PAGE_PRESENT | _PAGE_RW;
    __flush_tlb();
    fn(reinterpret_cast<volatile u32*>(0));
    pte[0] = saved;
    __flush_tlb();
}
}  // namespace

int read_default_boot_apic_id()
{
    int id = 0;
    with_page_at_zero(0xFEE00000, [&](volatile u32* apic) { id = GET_APIC_ID(apic[APIC_ID / 4]); });
    return id;
}

void apic_virtual_wire_if_present(unsigned long phys)
{
    with_page_at_zero(phys & PAGE_MASK, [](volatile u32* apic) {
        u32 version = apic[APIC_LVR / 4];
        if (version == 0 || version == 0xFFFFFFFF)
            return;
        // An APIC the processor does not announce still stands between
        // the 8259A and the processor: let the 8259A through it.
        apic[APIC_SPIV / 4] = (apic[APIC_SPIV / 4] & ~0xFFu) | 0x100 | SPURIOUS_APIC_VECTOR;
        apic[APIC_LVT0 / 4] = 0x700;  // ExtINT
        apic[APIC_LVT1 / 4] = 0x400;  // NMI
    });
}

unsigned long smp_alloc_memory(unsigned long mem_base)
{
    if (mem_base + PAGE_SIZE > i386_endbase - PAGE_OFFSET)
        panic("smp_alloc_memory: Insufficient low memory for kernel trampoline 0x%lx.", mem_base);
    trampoline_base = (unsigned long)__va(mem_base);
    return mem_base + PAGE_SIZE;
}

unsigned long init_smp_mappings(unsigned long memory_start)
{
    memory_start = PAGE_ALIGN(memory_start);
    unsigned long apic_phys;
    if (smp_found_config) {
        apic_phys = mp_lapic_addr;
    } else {
        dummy_lapic_page = memory_start;
        memset(reinterpret_cast<void*>(memory_start), 0, PAGE_SIZE);
        apic_phys = __pa(memory_start);
        memory_start += PAGE_SIZE;
    }
    set_fixmap(0, apic_phys);
    printk("mapped APIC to %08lx (%08lx)\n", fix_to_virt(0), apic_phys);
    for (int n = 0; n < mp_apic_entries && n < MAX_IO_APICS; n++) {
        unsigned long ioapic_phys;
        if (smp_found_config) {
            ioapic_phys = mp_apics[n].mpc_apicaddr;
        } else {
            memset(reinterpret_cast<void*>(memory_start), 0, PAGE_SIZE);
            ioapic_phys = __pa(memory_start);
            memory_start += PAGE_SIZE;
        }
        set_fixmap(1 + n, ioapic_phys);
        printk("mapped IOAPIC to %08lx (%08lx)\n", fix_to_virt(1 + n), ioapic_phys);
    }
    return memory_start;
}

void enable_local_APIC()
{
    u32 value = apic_read(APIC_SPIV);
    value &= ~(1u << 9);  // focus processor checking on
    value |= 1u << 8;     // software enable
    value = (value & ~0xFFu) | SPURIOUS_APIC_VECTOR;
    apic_write(APIC_SPIV, value);
    value = apic_read(APIC_TASKPRI);
    apic_write(APIC_TASKPRI, value & ~0xFFu);
    // Each processor takes one bit of the flat logical destination (its
    // APIC id modulo 8): interrupts the I/O APIC sends to "all" (0xFF) are
    // then accepted however the board treats a destination of all ones.
    value = apic_read(APIC_LDR);
    apic_write(APIC_LDR, (value & 0x00FFFFFF) | (1u << (24 + (hard_smp_processor_id() & 7))));
    value = apic_read(APIC_DFR);
    apic_write(APIC_DFR, value | 0xF0000000);
    udelay(100);
}

namespace {

// Set on the boot processor before it starts another and after it has
// given up on those that did not answer.
void note_online_map()
{
    cpu_online_single = (cpu_online_map & (cpu_online_map - 1)) == 0;
    mb();
}

}  // namespace

void smp_boot_cpus()
{
    init_idle();
    for (int i = 0; i < NR_CPUS; i++)
        __cpu_number_map[i] = -1;

    smp_store_cpu_info(boot_cpu_id);
    smp_tune_scheduling();
    printk("CPU%d: ", boot_cpu_id);
    print_cpu_info(&cpu_data[boot_cpu_id]);
    if constexpr (config::mtrr)
        mtrr_init_boot_cpu();
    cpu_present_map |= 1ul << hard_smp_processor_id();
    __cpu_number_map[boot_cpu_id] = 0;

    if (!smp_found_config) {
        printk(KERN_NOTICE "SMP motherboard not detected. Using dummy APIC emulation.\n");
        io_apic_irqs = 0;
        cpu_online_map = cpu_present_map;
        note_online_map();
        return;
    }
    if (!max_cpus) {
        smp_found_config = 0;
        printk(KERN_INFO "SMP mode deactivated, forcing use of dummy APIC emulation.\n");
    }

    enable_local_APIC();
    setup_APIC_clock();
    cpu_online_map = cpu_present_map;
    note_online_map();

    for (int i = 0; i < NR_CPUS; i++) {
        if (i == boot_cpu_id)
            continue;
        if ((cpu_online_map & (1ul << i)) && (max_cpus < 0 || cpucount + 1 < max_cpus))
            do_boot_cpu(i);
        if (__cpu_number_map[i] == -1 && (cpu_online_map & (1ul << i))) {
            printk("CPU #%d not responding. Removing from cpu_online_map.\n", i);
            cpu_online_map &= ~(1ul << i);
        }
    }

    CMOS_WRITE(0, 0x0F);
    *reinterpret_cast<volatile u32*>(__va(WARM_RESET_VECTOR)) = 0;

    if (!cpucount) {
        printk(KERN_ERR "Error: only one processor found.\n");
        cpu_online_map = 1ul << hard_smp_processor_id();
    } else {
        // A few fast processors' loop counts overflow 32 bits when summed:
        // add them in hundredths of a BogoMIPS, carrying the remainders.
        unsigned long b = 0, rest = 0;
        for (int i = 0; i < NR_CPUS; i++)
            if (cpu_online_map & (1ul << i)) {
                b += cpu_data[i].loops_per_sec / 5000;
                rest += cpu_data[i].loops_per_sec % 5000;
            }
        b += (rest + 2500) / 5000;
        printk(KERN_INFO "Total of %d processors activated (%lu.%02lu BogoMIPS).\n", cpucount + 1,
               b / 100, b % 100);
        smp_num_cpus = cpucount + 1;
    }
    note_online_map();
    if (smp_b_stepping)
        printk(KERN_WARNING "WARNING: SMP operation may be unreliable with B stepping processors.\n");

    ack_APIC_irq();
    (void)(apic_read(APIC_ICR) & APIC_ICR_RESERVED);
    ack_APIC_irq();
    if constexpr (config::io_apic) {
        if (!skip_ioapic_setup)
            setup_IO_APIC();
    }
    if constexpr (config::m686) {
        if (cpucount)
            synchronize_tsc_bp();
    }
}

void smp_commence()
{
    mb();
    smp_commenced = 1;
}

void initialize_secondary()
{
    // Running on the idle task's stack: take its descriptor tables, leave
    // the coprocessor to the first task that wants it, and continue where
    // its thread state says.
    task_struct* t = current;
    gdt_table[t->thread.tr >> 3].b &= 0xfffffdff;
    asm volatile("lldt %w0" : : "r"(t->thread.ldt));
    asm volatile("ltr %w0" : : "r"(t->thread.tr));
    unsigned long cr0;
    asm volatile("movl %%cr0,%0" : "=r"(cr0));
    // Booted with "no387": this processor emulates the coprocessor too
    // (monitor and emulate bits), as the boot processor does.
    if (!boot_cpu_data.hard_math)
        cr0 |= 6;
    asm volatile("movl %0,%%cr0" : : "r"(cr0 | 8));
    asm volatile("movl %0,%%esp; jmp *%1" : : "r"(t->thread.esp), "r"(t->thread.eip) : "memory");
    __builtin_unreachable();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(cpu_online_map);
EXPORT_SYMBOL(smp_num_cpus);
}  // namespace
