// What the I/O APIC set-up reads out of the firmware's interrupt
// assignments: trigger and polarity, which irq a pin serves, the vector an
// irq gets, "pirq=" overrides, the default assignments of a standard
// configuration and the PCI slot look-up. No register is touched here.
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include "io_apic_internal.h"

extern "C" {
int nr_ioapic_registers[MAX_IO_APICS];
int irq_vector[NR_IRQS] = {IRQ0_TRAP_VECTOR};
int pirq_entries[MAX_PIRQS] = {-1, -1, -1, -1, -1, -1, -1, -1};
int pirqs_enabled;
}
irq_pin_list irq_2_pin[PIN_MAP_SIZE];

namespace {

int first_free_entry = NR_IRQS;
int current_vector = IRQ0_TRAP_VECTOR;
int vector_offset;

int bus_type(int idx) { return mp_bus_id_to_type[mp_irqs[idx].mpc_srcbus]; }

// The EISA edge/level control register: 1 when the ISA irq is level.
int EISA_ELCR(unsigned int irq)
{
    if (irq < 16)
        return (inb(0x4d0 + (irq >> 3)) >> (irq & 7)) & 1;
    printk("Broken MPtable reports ISA irq %d\n", irq);
    return 0;
}

int default_polarity(int idx)
{
    switch (bus_type(idx)) {
    case MP_BUS_ISA:
    case MP_BUS_EISA:
        return 0;
    case MP_BUS_PCI:
        return 1;
    default:
        printk("broken BIOS!!\n");
        return 1;
    }
}

int default_trigger(int idx)
{
    switch (bus_type(idx)) {
    case MP_BUS_ISA:
        return 0;
    case MP_BUS_EISA:
        return EISA_ELCR(mp_irqs[idx].mpc_srcbusirq);
    case MP_BUS_PCI:
        return 1;
    default:
        printk("broken BIOS!!\n");
        return 1;
    }
}

}  // namespace

bool pin_routed(int pin) { return pin > 15 || ((io_apic_irqs >> pin) & 1); }

namespace {
// A polarity or trigger field: 0 conforms to the bus, 1 and 3 are the two
// settings, 2 is reserved (taken as 1).
int mpbios_field(int idx, int field, int (*conforming)(int))
{
    switch (field) {
    case 0:
        return conforming(idx);
    case 1:
        return 0;
    case 2:
        printk("broken BIOS!!\n");
        return 1;
    default:
        return 1;
    }
}
}  // namespace

int MPBIOS_polarity(int idx) { return mpbios_field(idx, mp_irqs[idx].mpc_irqflag & 3, default_polarity); }
int MPBIOS_trigger(int idx) { return mpbios_field(idx, (mp_irqs[idx].mpc_irqflag >> 2) & 3, default_trigger); }

int pin_2_irq(int idx, int apic, int pin)
{
    int irq = 0;
    if (mp_irqs[idx].mpc_dstirq != pin)
        printk("broken BIOS or MPTABLE parser, ayiee!!\n");
    switch (bus_type(idx)) {
    case MP_BUS_ISA:
    case MP_BUS_EISA:
        irq = mp_irqs[idx].mpc_srcbusirq;
        break;
    case MP_BUS_PCI:
        for (int i = 0; i < apic && i < MAX_IO_APICS; i++)
            irq += nr_ioapic_registers[i];
        irq += pin;
        break;
    default:
        printk("unknown bus type %d.\n", mp_irqs[idx].mpc_srcbus);
        irq = 0;
    }
    if (pin >= 16 && pin <= 23) {
        int p = pirq_entries[pin - 16];
        if (p != -1) {
            if (!p) {
                printk("disabling PIRQ%d\n", pin - 16);
            } else {
                irq = p;
                printk("using PIRQ%d -> IRQ %d\n", pin - 16, irq);
            }
        }
    }
    // The kernel has no descriptor for a higher number.
    if (irq < 0 || irq >= int(NR_IRQS)) {
        printk("IO-APIC pin %d-%d: IRQ %d out of range, not used.\n", apic, pin, irq);
        return -1;
    }
    return irq;
}

int assign_irq_vector(int irq)
{
    if (irq_vector[irq] > 0)
        return irq_vector[irq];
    current_vector += 8;
    if (current_vector > 0xFE) {
        vector_offset++;
        current_vector = IRQ0_TRAP_VECTOR + vector_offset;
        printk("WARNING: ASSIGN_IRQ_VECTOR wrapped back to %02X\n", current_vector);
    }
    if (current_vector == SYSCALL_VECTOR)
        panic("ran out of interrupt sources!");
    irq_vector[irq] = current_vector;
    return current_vector;
}

void ioapic_pirq_setup(char*, int* ints)
{
    for (int i = 0; i < MAX_PIRQS; i++)
        pirq_entries[i] = -1;
    if (!ints) {
        pirqs_enabled = 0;
        printk("PIRQ redirection, trusting MP-BIOS.\n");
        return;
    }
    pirqs_enabled = 1;
    printk("PIRQ redirection, working around broken MP-BIOS.\n");
    int max = ints[0] < MAX_PIRQS ? ints[0] : MAX_PIRQS;
    for (int i = 0; i < max; i++) {
        printk("... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
        // The list is applied to the pins upside down.
        pirq_entries[MAX_PIRQS - i - 1] = ints[i + 1];
    }
}

int find_irq_entry(int apic, int pin, int type)
{
    for (int i = 0; i < mp_irq_entries; i++)
        if (mp_irqs[i].mpc_irqtype == type && mp_irqs[i].mpc_dstapic == mp_apics[apic].mpc_apicid &&
            mp_irqs[i].mpc_dstirq == pin)
            return i;
    return -1;
}

int find_timer_pin(int type)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        int t = bus_type(i);
        if ((t == MP_BUS_ISA || t == MP_BUS_EISA) && mp_irqs[i].mpc_irqtype == type &&
            !mp_irqs[i].mpc_srcbusirq)
            return mp_irqs[i].mpc_dstirq;
    }
    return -1;
}

void construct_default_ISA_mptable()
{
    int pos = 0;
    for (int i = 0; i < 16; i++) {
        if (!((io_apic_irqs >> i) & 1))
            continue;
        mp_irqs[pos] = {MP_INTSRC, mp_INT, 0, 0, u8(i), 0, u8(i)};
        pos++;
    }
    mp_irq_entries = pos;
    mp_bus_id_to_type[0] =
        (mpc_default_type == 2 || mpc_default_type == 3 || mpc_default_type == 6) ? MP_BUS_EISA
                                                                                : MP_BUS_ISA;
    // The timer comes in on pin 2, except on the configuration without
    // irq 8 chaining.
    if (mpc_default_type != 2 && pos && !mp_irqs[0].mpc_srcbusirq)
        mp_irqs[0].mpc_dstirq = 2;
}

void add_pin_to_irq(unsigned int irq, int apic, int pin)
{
    irq_pin_list* entry = irq_2_pin + irq;
    while (entry->next)
        entry = irq_2_pin + entry->next;
    if (entry->pin != -1) {
        entry->next = first_free_entry;
        entry = irq_2_pin + entry->next;
        if (++first_free_entry >= PIN_MAP_SIZE)
            panic("io_apic.c: whoops");
    }
    entry->apic = apic;
    entry->pin = pin;
}

void reset_irq_2_pin()
{
    for (int i = 0; i < PIN_MAP_SIZE; i++)
        irq_2_pin[i] = {0, -1, 0};
    first_free_entry = NR_IRQS;
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        int lbus = mp_irqs[i].mpc_srcbus;
        int apic = 0;
        while (apic < mp_apic_entries && mp_apics[apic].mpc_apicid != mp_irqs[i].mpc_dstapic)
            apic++;
        if (!apic && !pin_routed(mp_irqs[i].mpc_dstirq))
            continue;
        if (mp_bus_id_to_type[lbus] == MP_BUS_PCI && mp_irqs[i].mpc_irqtype == mp_INT &&
            mp_bus_id_to_pci_bus[lbus] == bus && slot == ((mp_irqs[i].mpc_srcbusirq >> 2) & 0x1F) &&
            pin == (mp_irqs[i].mpc_srcbusirq & 3))
            return pin_2_irq(i, apic, mp_irqs[i].mpc_dstirq);
    }
    return -1;
}
