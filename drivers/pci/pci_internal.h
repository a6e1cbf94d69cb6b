// What the configuration-access half and the device-list half of the PCI
// code share inside drivers/pci.
#pragma once
#include <vemox/pci.h>
#include <asm/spinlock.h>

// One configuration access method; every slot returns a PCI BIOS status.
struct pci_access {
    s32 found;
    int (*read_config_byte)(u8 bus, u8 devfn, u8 where, u8* val);
    int (*read_config_word)(u8 bus, u8 devfn, u8 where, u16* val);
    int (*read_config_dword)(u8 bus, u8 devfn, u8 where, u32* val);
    int (*write_config_byte)(u8 bus, u8 devfn, u8 where, u8 val);
    int (*write_config_word)(u8 bus, u8 devfn, u8 where, u16 val);
    int (*write_config_dword)(u8 bus, u8 devfn, u8 where, u32 val);
};

extern pci_access pci_access_none;
extern pci_access pci_direct_conf1;
extern pci_access pci_direct_conf2;
extern pci_access pci_bios_access;
extern pci_access* access_pci;

// "pci=" option bits.
constexpr u32 PCI_PROBE_BIOS = 0x001;
constexpr u32 PCI_PROBE_CONF1 = 0x002;
constexpr u32 PCI_PROBE_CONF2 = 0x004;
constexpr u32 PCI_NO_SORT = 0x100;
constexpr u32 PCI_BIOS_SORT = 0x200;
constexpr u32 PCI_NO_CHECKS = 0x400;
constexpr u32 PCI_NO_PEER_FIXUP = 0x800;

extern u32 pci_probe;
extern s32 pci_bios_present;
extern u32 pci_last_io_addr;
extern spinlock_t pci_lock;
extern pci_dev** pci_last_dev_p;
extern int pci_reverse;

// Method choice, fix-ups, option words (configuration-access half).
void pcibios_init();
void pcibios_fixup();
void pcibios_fixup_bus(pci_bus* bus);
// The rest of the word when it is not one of this half's, else null.
char* pcibios_setup(char* str);

// Firmware half (bios.cpp): the PCI BIOS found through the BIOS32 service
// directory, or null; its "find device" call (0x86 when not found).
pci_access* pci_find_bios();
int pci_bios_find_device(u16 vendor, u16 device_id, u16 index, u8* bus, u8* devfn);

// Quirks of the device list, after the fix-ups.
void pci_quirks_init();
// The /proc files.
void pci_proc_init();
int get_pci_dev_info(char* buf, char** start, off_t pos, int count, int wr);

// Name tables.
struct pci_dev_info {
    u16 vendor;
    u16 device;
    const char* name;
};
const pci_dev_info* pci_lookup_dev(unsigned int vendor, unsigned int dev);
extern const pci_dev_info dev_info[];
extern const int dev_info_rows;
