// Handlers on interrupt lines, and the 32 bottom-half slots.
#pragma once
#include <asm/ptrace.h>
#include <asm/softirq.h>

// Action flags.
constexpr unsigned long SA_INTERRUPT = 0x20000000;      // run with interrupts disabled
constexpr unsigned long SA_SHIRQ = 0x04000000;          // the line may be shared
constexpr unsigned long SA_SAMPLE_RANDOM = 0x10000000;  // feeds the entropy pool

typedef void (*irq_handler_t)(int irq, void* dev_id, register_frame* regs);

// One handler on a line.
struct irq_action {
    irq_handler_t handler;
    unsigned long flags;
    unsigned long mask;  // always 0
    const char* name;    // shown in /proc/interrupts
    void* dev_id;        // identifies the action for free_irq
    irq_action* next;
};
static_assert(sizeof(irq_action) == 24 || sizeof(void*) != 4);

// 0; -EINVAL for irq >= 224 or a null handler; -ENOMEM; -EBUSY when the
// line is taken and not both sides allow sharing. May sleep.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                void* dev_id);
// Removes the first action on the line with that device id.
void free_irq(unsigned int irq, void* dev_id);
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
unsigned long probe_irq_on();
int probe_irq_off(unsigned long cookie);

// Bottom-half slots in use.
enum {
    TIMER_BH = 0,
    CONSOLE_BH = 1,
    TQUEUE_BH = 2,
    SERIAL_BH = 4,
    NET_BH = 9,
    SCSI_BH = 10,
    IMMEDIATE_BH = 11,
    KEYBOARD_BH = 12,
};
