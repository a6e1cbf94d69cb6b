// The PC's 8259A pair (controller type "XT-PIC"): lines 0-7 on the master
// at ports 0x20/0x21, lines 8-15 on the slave at 0xA0/0xA1, cascaded
// through master line 2. They deliver lines 0-15 at vectors 0x20-0x2F as
// the firmware left them; they are not reprogrammed.
#include <vemox/kernel.h>
#include <vemox/interrupt.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/spinlock.h>
#include <vemox/sched.h>

extern "C" {
// Every line masked at start.
unsigned int cached_irq_mask = 0xFFFF;
unsigned long io_apic_irqs;
}

namespace {

void startup_none(unsigned int) {}
void shutdown_none(unsigned int) {}
void enable_none(unsigned int) {}
void disable_none(unsigned int) {}

void do_none(unsigned int irq, register_frame*)
{
    // Only a misrouted APIC vector can land here; it still wants its
    // end-of-interrupt.
    printk("unexpected IRQ vector %d on CPU#%d!\n", irq, smp_processor_id());
    ack_APIC_irq();
}

// Masks the line and acknowledges it with a specific end of interrupt (and
// one for the cascade line when the slave raised it). Caller holds
// irq_controller_lock.
void mask_and_ack_8259A(unsigned int irq)
{
    cached_irq_mask |= 1u << irq;
    if (irq & 8) {
        inb(0xA1);  // the read lets the slave settle before the write
        outb(cached_irq_mask >> 8, 0xA1);
        outb(0x60 + (irq & 7), 0xA0);
        outb(0x62, 0x20);
    } else {
        inb(0x21);
        outb(cached_irq_mask & 0xFF, 0x21);
        outb(0x60 + irq, 0x20);
    }
}

void do_8259A_IRQ(unsigned int irq, register_frame* regs)
{
    irq_action* action = nullptr;
    irq_descriptor* desc = &irq_desc[irq];

    spin_lock(&irq_controller_lock);
    mask_and_ack_8259A(irq);
    unsigned int status = desc->status & ~(IRQ_REPLAY | IRQ_WAITING);
    if (!(status & (IRQ_DISABLED | IRQ_INPROGRESS))) {
        action = desc->action;
        status |= IRQ_INPROGRESS;
    }
    desc->status = status;
    spin_unlock(&irq_controller_lock);

    // Disabled, busy on another processor, or without a handler: the line
    // stays masked.
    if (!action)
        return;

    handle_IRQ_event(irq, regs, action);

    spin_lock(&irq_controller_lock);
    unsigned int st = desc->status & ~IRQ_INPROGRESS;
    desc->status = st;
    if (!(st & IRQ_DISABLED))
        enable_8259A_irq(irq);
    spin_unlock(&irq_controller_lock);
}

}  // namespace

void enable_8259A_irq(unsigned int irq)
{
    cached_irq_mask &= ~(1u << irq);
    if (irq & 8)
        outb(cached_irq_mask >> 8, 0xA1);
    else
        outb(cached_irq_mask & 0xFF, 0x21);
}

void disable_8259A_irq(unsigned int irq)
{
    cached_irq_mask |= 1u << irq;
    if (irq & 8)
        outb(cached_irq_mask >> 8, 0xA1);
    else
        outb(cached_irq_mask & 0xFF, 0x21);
}

int i8259A_irq_pending(unsigned int irq)
{
    unsigned int bit = 1u << (irq & 7);
    if (irq & 8)
        return inb(0xA0) & bit;
    return inb(0x20) & bit;
}

extern "C" {
irq_type i8259A_irq_type = {"XT-PIC",           enable_8259A_irq, disable_8259A_irq,
                            do_8259A_IRQ,       enable_8259A_irq, disable_8259A_irq};
irq_type no_irq_type = {"none", startup_none, shutdown_none, do_none, enable_none, disable_none};
}

void make_8259A_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    io_apic_irqs &= ~(1ul << irq);
    irq_desc[irq].handler = &i8259A_irq_type;
    enable_irq(irq);
}

void init_ISA_irqs()
{
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc[i].status = IRQ_DISABLED;
        irq_desc[i].action = nullptr;
        irq_desc[i].depth = 0;
        irq_desc[i].handler = i < 16 ? &i8259A_irq_type : &no_irq_type;
    }
}
