// Interrupt lines: one descriptor per line (irq 0-223 at vectors
// 0x20-0xFF), each with its controller type and chain of handlers.
#pragma once
#include <vemox/types.h>
#include <asm/entry_offsets.h>
#include <asm/ptrace.h>
#include <asm/spinlock.h>

struct irq_action;

// Line status bits.
constexpr unsigned int IRQ_INPROGRESS = 0x01;  // a handler is running
constexpr unsigned int IRQ_DISABLED = 0x02;
constexpr unsigned int IRQ_PENDING = 0x04;
constexpr unsigned int IRQ_REPLAY = 0x08;
constexpr unsigned int IRQ_AUTODETECT = 0x10;
constexpr unsigned int IRQ_WAITING = 0x20;  // auto-detect line not yet fired

// Operations of a controller type, in this order.
struct irq_type {
    const char* type_name;
    void (*startup)(unsigned int irq);
    void (*shutdown)(unsigned int irq);
    void (*handle)(unsigned int irq, register_frame* regs);
    void (*enable)(unsigned int irq);
    void (*disable)(unsigned int irq);
};
static_assert(sizeof(irq_type) == 24 || sizeof(void*) != 4);

// Locking key: (c) irq_controller_lock, interrupts off.
struct alignas(32) irq_descriptor {
    unsigned int status;  // (c)
    irq_type* handler;    // (c)
    irq_action* action;   // (c) first handler, null when none
    unsigned int depth;   // (c) nesting of disable_irq
};
static_assert(sizeof(irq_descriptor) == 32);

extern "C" {
extern irq_descriptor irq_desc[NR_IRQS];
extern spinlock_t irq_controller_lock;
extern irq_type i8259A_irq_type;
extern irq_type no_irq_type;
// Bit per line routed through the I/O APIC.
extern unsigned long io_apic_irqs;
// Entry stubs, index = irq.
extern void (*interrupt[NR_IRQS])();
}

extern "C" void do_IRQ(register_frame* regs);
int setup_x86_irq(unsigned int irq, irq_action* action);
unsigned int handle_IRQ_event(unsigned int irq, register_frame* regs, irq_action* action);
int get_irq_list(char* buf);
void init_IRQ_SMP();
void init_ISA_irqs();

// The 8259A pair.
void make_8259A_irq(unsigned int irq);
int i8259A_irq_pending(unsigned int irq);
void enable_8259A_irq(unsigned int irq);
void disable_8259A_irq(unsigned int irq);
extern "C" unsigned int cached_irq_mask;  // 16 bits: 0x21 low byte, 0xA1 high byte

// Whether a line goes through the I/O APIC.
static inline bool IO_APIC_IRQ(unsigned int irq) { return (io_apic_irqs >> irq) & 1; }
