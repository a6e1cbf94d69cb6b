// The I/O APICs: switching the board to symmetric mode, programming the
// redirection entries, the two controller types of the lines they deliver,
// proving the timer arrives, the register dump and the way back to the
// 8259A pair.
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include <asm/apic.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/page.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include <asm/smp.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include "io_apic_internal.h"

namespace {

// Redirection entry bits (low word; the destination is the high byte of
// the high word).
constexpr u32 RTE_DELIVERY_LOWEST = 1u << 8;
constexpr u32 RTE_DELIVERY_EXTINT = 7u << 8;
constexpr u32 RTE_DEST_LOGICAL = 1u << 11;
constexpr u32 RTE_POLARITY_LOW = 1u << 13;
constexpr u32 RTE_TRIGGER_LEVEL = 1u << 15;
constexpr u32 RTE_MASKED = 1u << 16;

volatile u32* io_apic_base(int apic)
{
    return reinterpret_cast<volatile u32*>(APIC_BASE - PAGE_SIZE * (apic + 1));
}

u32 io_apic_read(int apic, unsigned reg)
{
    volatile u32* base = io_apic_base(apic);
    base[0] = reg;
    return base[4];
}

void io_apic_write(int apic, unsigned reg, u32 value)
{
    volatile u32* base = io_apic_base(apic);
    base[0] = reg;
    base[4] = value;
}

// Runs op(apic, pin) for every pin of the irq.
template <typename Op> void for_each_pin(unsigned int irq, Op op)
{
    irq_pin_list* entry = irq_2_pin + irq;
    for (;;) {
        if (entry->pin == -1)
            break;
        op(entry->apic, entry->pin);
        if (!entry->next)
            break;
        entry = irq_2_pin + entry->next;
    }
}

void set_low_bits(unsigned int irq, u32 clear, u32 set)
{
    for_each_pin(irq, [=](int apic, int pin) {
        u32 v = io_apic_read(apic, 0x10 + pin * 2);
        io_apic_write(apic, 0x10 + pin * 2, (v & ~clear) | set);
    });
}

void set_destination(unsigned int irq, u32 dest)
{
    for_each_pin(irq, [=](int apic, int pin) {
        u32 v = io_apic_read(apic, 0x11 + pin * 2);
        io_apic_write(apic, 0x11 + pin * 2, (v & 0x00FFFFFF) | (dest << 24));
    });
}

}  // namespace

void mask_IO_APIC_irq(unsigned int irq) { set_low_bits(irq, 0, RTE_MASKED); }
void unmask_IO_APIC_irq(unsigned int irq) { set_low_bits(irq, RTE_MASKED, 0); }
void disable_IO_APIC_irq(unsigned int irq) { set_destination(irq, 0x00); }
void enable_IO_APIC_irq(unsigned int irq) { set_destination(irq, 0xFF); }

void clear_IO_APIC_pin(int apic, int pin)
{
    io_apic_write(apic, 0x10 + 2 * pin, RTE_MASKED);
    io_apic_write(apic, 0x11 + 2 * pin, 0);
}

void clear_IO_APIC()
{
    for (int apic = 0; apic < mp_apic_entries; apic++)
        for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
            clear_IO_APIC_pin(apic, pin);
}

namespace {

void enable_edge_ioapic_irq(unsigned int irq)
{
    irq_descriptor* desc = irq_desc + irq;
    if ((desc->status & (IRQ_PENDING | IRQ_REPLAY)) == IRQ_PENDING) {
        desc->status |= IRQ_REPLAY;
        send_IPI_self(irq_vector[irq]);
    }
    enable_IO_APIC_irq(irq);
}

void disable_edge_ioapic_irq(unsigned int irq) { disable_IO_APIC_irq(irq); }

// A line disabled for a while keeps its route: an edge that comes in
// meanwhile reaches a processor, which only marks it pending (the line is
// disabled), and enabling replays it. With the route taken away the edge
// would be lost for good.
void hold_edge_ioapic_irq(unsigned int) {}

// Takes the line from the 8259A and routes it to the processors.
void startup_edge_ioapic_irq(unsigned int irq)
{
    if (irq < 16) {
        disable_8259A_irq(irq);
        if (i8259A_irq_pending(irq))
            irq_desc[irq].status |= IRQ_PENDING;
    }
    enable_edge_ioapic_irq(irq);
}

void do_edge_ioapic_IRQ(unsigned int irq, register_frame* regs)
{
    irq_descriptor* desc = irq_desc + irq;
    irq_action* action = nullptr;
    spin_lock(&irq_controller_lock);
    ack_APIC_irq();
    unsigned int status = desc->status & ~(IRQ_REPLAY | IRQ_WAITING);
    status |= IRQ_PENDING;
    if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS))) {
        action = desc->action;
        status &= ~IRQ_PENDING;
        status |= IRQ_INPROGRESS;
    }
    desc->status = status;
    spin_unlock(&irq_controller_lock);
    if (!action)
        return;
    // An edge that arrives while the handlers run on this processor is
    // marked pending by the other processor and run again here.
    for (;;) {
        handle_IRQ_event(irq, regs, action);
        spin_lock(&irq_controller_lock);
        if (!(desc->status & IRQ_PENDING))
            break;
        desc->status &= ~IRQ_PENDING;
        spin_unlock(&irq_controller_lock);
    }
    desc->status &= ~IRQ_INPROGRESS;
    spin_unlock(&irq_controller_lock);
}

void do_level_ioapic_IRQ(unsigned int irq, register_frame* regs)
{
    irq_descriptor* desc = irq_desc + irq;
    irq_action* action = nullptr;
    spin_lock(&irq_controller_lock);
    mask_IO_APIC_irq(irq);
    unsigned int status = desc->status & ~(IRQ_REPLAY | IRQ_WAITING);
    if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS))) {
        action = desc->action;
        status |= IRQ_INPROGRESS;
    }
    desc->status = status;
    ack_APIC_irq();
    spin_unlock(&irq_controller_lock);
    if (!action)
        return;
    handle_IRQ_event(irq, regs, action);
    spin_lock(&irq_controller_lock);
    desc->status &= ~IRQ_INPROGRESS;
    if (!(desc->status & IRQ_DISABLED))
        unmask_IO_APIC_irq(irq);
    spin_unlock(&irq_controller_lock);
}

irq_type ioapic_edge_irq_type = {"IO-APIC-edge",          startup_edge_ioapic_irq,
                                 disable_edge_ioapic_irq, do_edge_ioapic_IRQ,
                                 enable_edge_ioapic_irq,  hold_edge_ioapic_irq};
irq_type ioapic_level_irq_type = {"IO-APIC-level",  unmask_IO_APIC_irq, mask_IO_APIC_irq,
                                  do_level_ioapic_IRQ, unmask_IO_APIC_irq, mask_IO_APIC_irq};

void init_sym_mode()
{
    reset_irq_2_pin();
    if (!pirqs_enabled)
        for (int i = 0; i < MAX_PIRQS; i++)
            pirq_entries[i] = -1;
    printk("enabling symmetric IO mode... ");
    outb(0x70, 0x22);
    outb(0x01, 0x23);
    printk("...done.\n");
    for (int apic = 0; apic < mp_apic_entries; apic++)
        nr_ioapic_registers[apic] = ((io_apic_read(apic, 1) >> 16) & 0xFF) + 1;
    clear_IO_APIC();
}

void set_ioapic_id(int apic, int id)
{
    u32 reg0 = io_apic_read(apic, 0);
    io_apic_write(apic, 0, (reg0 & ~0x0F000000u) | (u32(id) << 24));
    if (((io_apic_read(apic, 0) >> 24) & 0x0F) != u32(id))
        panic("could not set ID");
}

void setup_ioapic_id()
{
    if (cpu_present_map & (1ul << 2))
        panic("APIC ID 2 already used");
    printk("...changing IO-APIC physical APIC ID to 2...\n");
    set_ioapic_id(0, 2);
}

void setup_ioapic_ids_from_mpc()
{
    for (int apic = 0; apic < mp_apic_entries; apic++) {
        int old_id = (io_apic_read(apic, 0) >> 24) & 0x0F;
        int id = mp_apics[apic].mpc_apicid;
        if (old_id == id)
            continue;
        if (id >= 16) {
            printk(KERN_ERR "BIOS wants to set APIC ID to %d, ignoring and praying the BIOS setup is ok\n",
                   id);
            continue;
        }
        printk("...changing IO-APIC physical APIC ID to %d\n", id);
        set_ioapic_id(apic, id);
    }
}

void setup_IO_APIC_irqs()
{
    printk("init IO_APIC IRQs\n");
    bool first_notcon = true;
    for (int apic = 0; apic < mp_apic_entries; apic++) {
        for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
            int idx = find_irq_entry(apic, pin, mp_INT);
            if (idx == -1) {
                if (first_notcon) {
                    printk(" IO-APIC (apicid-pin) %d-%d", mp_apics[apic].mpc_apicid, pin);
                    first_notcon = false;
                } else {
                    printk(", %d-%d", mp_apics[apic].mpc_apicid, pin);
                }
                continue;
            }
            // Lowest-priority delivery to no processor yet: the line's
            // start-up routes it.
            u32 low = RTE_DELIVERY_LOWEST | RTE_DEST_LOGICAL;
            u32 dest = 0;
            if (MPBIOS_polarity(idx))
                low |= RTE_POLARITY_LOW;
            if (MPBIOS_trigger(idx)) {
                low |= RTE_TRIGGER_LEVEL | RTE_MASKED;
                dest = 0xFF;
            }
            int irq = pin_2_irq(idx, apic, pin);
            if (irq < 0)
                continue;
            add_pin_to_irq(irq, apic, pin);
            if (!apic && !pin_routed(irq))
                continue;
            low |= assign_irq_vector(irq);
            io_apic_write(apic, 0x11 + 2 * pin, dest << 24);
            io_apic_write(apic, 0x10 + 2 * pin, low);
        }
    }
    if (!first_notcon)
        printk(" not connected.\n");
}

bool irq_is_level(unsigned int irq)
{
    for (int apic = 0; apic < mp_apic_entries; apic++)
        for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
            int idx = find_irq_entry(apic, pin, mp_INT);
            if (idx != -1 && pin_2_irq(idx, apic, pin) == int(irq))
                return MPBIOS_trigger(idx);
        }
    return false;
}

void init_IO_APIC_traps()
{
    for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
        if (irq_vector[irq] > 0) {
            irq_desc[irq].handler = irq_is_level(irq) ? &ioapic_level_irq_type : &ioapic_edge_irq_type;
            if (irq < 16)
                disable_8259A_irq(irq);
            // A line whose handler came before the I/O APIC still needs
            // its start-up to reach the processors.
            if (irq_desc[irq].action && !(irq_desc[irq].status & IRQ_DISABLED))
                irq_desc[irq].handler->startup(irq);
        } else if (irq > 15) {
            irq_desc[irq].handler = &no_irq_type;
        } else if ((io_apic_irqs >> irq) & 1) {
            make_8259A_irq(irq);
        }
    }
}

bool timer_irq_works()
{
    __global_sti();
    return timer_ticks_arrive([] { return jiffies; }, [] { wait_8254_ticks(1); }, TIMER_CHECK_TICKS);
}

void setup_ExtINT_pin(int apic, int pin)
{
    u32 low = RTE_DELIVERY_EXTINT | u32(irq_vector[0]);
    io_apic_write(apic, 0x10 + 2 * pin, low);
    io_apic_write(apic, 0x11 + 2 * pin, u32(hard_smp_processor_id()) << 24);
}

void check_timer()
{
    int pin1 = find_timer_pin(mp_INT);
    int pin2 = find_timer_pin(mp_ExtINT);
    enable_IO_APIC_irq(0);
    if (timer_irq_works())
        return;
    if (pin1 != -1)
        printk("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");
    printk("...trying to set up timer as ExtINT... ");
    if (pin2 != -1) {
        printk(".. (found pin %d) ...", pin2);
        setup_ExtINT_pin(0, pin2);
        make_8259A_irq(0);
    }
    if (timer_irq_works()) {
        printk(" works.\n");
        return;
    }
    printk(" failed.\n");
    printk("...trying to set up timer as BP IRQ...");
    if (pin1 != -1)
        clear_IO_APIC_pin(0, pin1);
    if (pin2 != -1)
        clear_IO_APIC_pin(0, pin2);
    make_8259A_irq(0);
    if (timer_irq_works()) {
        printk(" works.\n");
        return;
    }
    printk(" failed.\n");
    panic("IO-APIC + timer doesn't work!");
}

void print_IO_APIC()
{
    printk("number of MP IRQ sources: %d.\n", mp_irq_entries);
    for (int i = 0; i < mp_apic_entries; i++)
        printk("number of IO-APIC #%d registers: %d.\n", mp_apics[i].mpc_apicid, nr_ioapic_registers[i]);
    printk("testing the IO APIC.......................\n");
    for (int apic = 0; apic < mp_apic_entries; apic++) {
        u32 reg0 = io_apic_read(apic, 0), reg1 = io_apic_read(apic, 1), reg2 = io_apic_read(apic, 2);
        printk("\nIO APIC #%d......\n", mp_apics[apic].mpc_apicid);
        printk(".... register #00: %08X\n", reg0);
        printk(".......    : physical APIC id: %02X\n", (reg0 >> 24) & 0x0F);
        bool unexpected = reg0 & ~0x0F000000u;
        printk(".... register #01: %08X\n", reg1);
        unsigned entries = (reg1 >> 16) & 0xFF, version = reg1 & 0xFF;
        printk(".......     : max redirection entries: %04X\n", entries);
        if (entries != 0x0F && entries != 0x17 && entries != 0x1B && entries != 0x1F &&
            entries != 0x22 && entries != 0x2E && entries != 0x3F)
            unexpected = true;
        printk(".......     : IO APIC version: %04X\n", version);
        if ((version != 0x10 && version != 0x11 && version != 0x13) || (reg1 & 0xFF00FF00u))
            unexpected = true;
        printk(".... register #02: %08X\n", reg2);
        printk(".......     : arbitration: %02X\n", (reg2 >> 24) & 0x0F);
        if (reg2 & ~0x0F000000u)
            unexpected = true;
        if (unexpected) {
            printk(" WARNING: unexpected IO-APIC, please report it\n");
            printk("          together with this boot log.\n");
        }
        printk(".... IRQ redirection table:\n");
        printk(" NR Log Phy ");
        printk("Mask Trig IRR Pol Stat Dest Deli Vect:   \n");
        for (unsigned pin = 0; pin <= entries; pin++) {
            u32 lo = io_apic_read(apic, 0x10 + pin * 2), hi = io_apic_read(apic, 0x11 + pin * 2);
            printk(" %02x %03X %02X  ", pin, hi >> 24, (hi >> 24) & 0x0F);
            printk("%1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", (lo >> 16) & 1,
                   (lo >> 15) & 1, (lo >> 14) & 1, (lo >> 13) & 1, (lo >> 12) & 1, (lo >> 11) & 1,
                   (lo >> 8) & 7, lo & 0xFF);
        }
    }
    printk(KERN_DEBUG "IRQ to pin mappings:\n");
    for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
        irq_pin_list* entry = irq_2_pin + irq;
        if (entry->pin < 0)
            continue;
        printk(KERN_DEBUG "IRQ%d ", irq);
        for (;;) {
            printk("-> %d", entry->pin);
            if (!entry->next)
                break;
            entry = irq_2_pin + entry->next;
        }
        printk("\n");
    }
    printk(".................................... done.\n");
}

}  // namespace

void ioapic_setup(char*, int*) { skip_ioapic_setup = 1; }

void init_pic_mode()
{
    clear_IO_APIC();
    printk("disabling symmetric IO mode... ");
    outb(0x70, 0x22);
    outb(0x00, 0x23);
    printk("...done.\n");
}

void setup_IO_APIC()
{
    init_sym_mode();
    printk("ENABLING IO-APIC IRQs\n");
    io_apic_irqs = ~((1ul << 2) | (1ul << 13));
    if (!mp_irq_entries) {
        printk("no explicit IRQ entries, using default mptable\n");
        construct_default_ISA_mptable();
        setup_ioapic_id();
    }
    setup_ioapic_ids_from_mpc();
    setup_IO_APIC_irqs();
    init_IO_APIC_traps();
    init_IRQ_SMP();
    check_timer();
    print_IO_APIC();
}
