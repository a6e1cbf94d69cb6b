// What the I/O APIC set-up shares with its firmware-table rules.
#pragma once
#include <vemox/types.h>

constexpr int IRQ0_TRAP_VECTOR = 0x51;
constexpr int PIN_MAP_SIZE = 448;  // one head per irq, then extensions

// The (apic, pin) pairs of an irq: a list through next (0 = end) from the
// irq's own entry; pin -1 = none.
struct irq_pin_list {
    int apic, pin, next;
};
extern irq_pin_list irq_2_pin[PIN_MAP_SIZE];

// Pin p is delivered by the I/O APIC (pins above 15 always are).
bool pin_routed(int pin);
int find_irq_entry(int apic, int pin, int type);
int find_timer_pin(int type);
void construct_default_ISA_mptable();
void add_pin_to_irq(unsigned int irq, int apic, int pin);
void reset_irq_2_pin();
