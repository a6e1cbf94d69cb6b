// Controls of the PCI, /proc and page fakes of the IDE host tests.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vemox/types.h>

struct pci_dev;
struct proc_entry;

namespace idefake {

// Configuration space of each fake device; registers listed in read_fails
// or write_fails answer with an error, write_masks limit which bits of a
// register a write can change (all when absent).
struct pci_space {
    u8 cfg[256];
};
extern std::map<const pci_dev*, pci_space> pci_cfg;
extern std::set<std::pair<const pci_dev*, int>> pci_read_fails;
extern std::set<std::pair<const pci_dev*, int>> pci_write_fails;
extern std::map<std::pair<const pci_dev*, int>, u8> pci_write_masks;
extern int pci_bios;  // pcibios_present()

// Every /proc entry made, by its path below /proc ("ide/ide0/channel").
std::string proc_path(const proc_entry* e);
proc_entry* proc_find(const std::string& path);
void proc_reset();

// Runs each time a waiting writer gives the processor away.
extern void (*on_schedule)();
extern int pages_allocated;  // live page blocks

void pci_reset();

}  // namespace idefake
