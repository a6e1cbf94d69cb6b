// The I/O APIC and its boot options.
#include <vemox/init_entries.h>

void ioapic_setup(char*, int*) {}
void ioapic_pirq_setup(char*, int*) {}
