// The I/O APICs: symmetric interrupt mode, the redirection entries built
// from the firmware's interrupt assignments, and the look-ups the PCI code
// and the reboot path need.
#pragma once
#include <vemox/types.h>

struct mpc_config_intsrc;

constexpr int MAX_PIRQS = 8;

extern "C" {
extern int nr_ioapic_registers[4];
extern int irq_vector[224];
extern int pirq_entries[MAX_PIRQS];
extern int pirqs_enabled;
}

// The whole set-up, at the end of the processor start-up.
void setup_IO_APIC();
// Back to the 8259A pair before a reboot.
void init_pic_mode();
// The irq of a PCI slot's interrupt pin (0-3 for A-D), or -1.
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);

// The firmware-table rules, shared with the set-up.
int MPBIOS_polarity(int idx);  // 0 active high, 1 active low
int MPBIOS_trigger(int idx);   // 0 edge, 1 level
int pin_2_irq(int idx, int apic, int pin);
int assign_irq_vector(int irq);
