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

// The timer check waits for the timer's interrupts by ticks of the 8254's
// second channel, a clock of its own: an emulated processor held up by a
// busy host takes no interrupts meanwhile, and the ticks that came then
// reach it as one. So the check allows two seconds for the second tick
// rather than a tenth, and ends as soon as it has come.
constexpr int TIMER_CHECK_TICKS = 200;  // 10 ms each

// Whether count() (the timer interrupts taken) grows by more than one
// while wait_tick() (one tick of an independent clock) runs at most
// limit times.
template <typename Count, typename WaitTick>
bool timer_ticks_arrive(Count count, WaitTick wait_tick, int limit)
{
    unsigned long start = count();
    for (int i = 0; i < limit && count() - start <= 1; i++)
        wait_tick();
    return count() - start > 1;
}
