// The PCI device list.
#include <vemox/init_entries.h>

void pci_init() {}
void pci_setup(char*, int*) {}
