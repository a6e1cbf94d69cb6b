// The PCI bus: configuration-space access (through the firmware's PCI BIOS or
// the direct mechanisms), the list of device functions and buses built at
// start-up, and the calls drivers find their devices and reach their
// configuration registers with.
//
// Locking: every configuration access through the exported calls holds
// pci_lock with interrupts disabled (a cycle is address, then data). The
// lists are complete before any driver or reader sees them and are not
// changed afterwards, so they are walked without a lock.
#pragma once
#include <vemox/types.h>

// Configuration-space register offsets of the standard header.
constexpr u8 PCI_VENDOR_ID = 0x00;
constexpr u8 PCI_DEVICE_ID = 0x02;
constexpr u8 PCI_COMMAND = 0x04;
constexpr u8 PCI_STATUS = 0x06;
constexpr u8 PCI_CLASS_REVISION = 0x08;
constexpr u8 PCI_CLASS_DEVICE = 0x0a;
constexpr u8 PCI_LATENCY_TIMER = 0x0d;
constexpr u8 PCI_HEADER_TYPE = 0x0e;
constexpr u8 PCI_BIST = 0x0f;
constexpr u8 PCI_BASE_ADDRESS_0 = 0x10;
constexpr u8 PCI_PRIMARY_BUS = 0x18;
constexpr u8 PCI_ROM_ADDRESS = 0x30;
constexpr u8 PCI_ROM_ADDRESS1 = 0x38;  // of a PCI-to-PCI bridge
constexpr u8 PCI_INTERRUPT_LINE = 0x3c;
constexpr u8 PCI_INTERRUPT_PIN = 0x3d;
constexpr u8 PCI_MIN_GNT = 0x3e;
constexpr u8 PCI_MAX_LAT = 0x3f;

constexpr u16 PCI_COMMAND_IO = 0x1;
constexpr u16 PCI_COMMAND_MEMORY = 0x2;
constexpr u16 PCI_COMMAND_MASTER = 0x4;

// Class codes by their upper 16 bits.
constexpr u32 PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr u32 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u32 PCI_CLASS_BRIDGE_HOST = 0x0600;
constexpr u32 PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 PCI_CLASS_BRIDGE_CARDBUS = 0x0607;

constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;

// PCI BIOS status codes, returned by every configuration call.
constexpr int PCIBIOS_SUCCESSFUL = 0x00;
constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;

constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 7; }
constexpr unsigned PCI_DEVFN(unsigned slot, unsigned func) { return ((slot & 0x1f) << 3) | (func & 7); }

struct proc_entry;
struct pci_bus;

// One device function.
struct pci_dev {
    pci_bus* bus;
    pci_dev* sibling;  // next on the same bus, in scan order
    pci_dev* next;     // next in pci_devices
    void* sysdata;
    proc_entry* procent;  // its /proc/bus/pci file, or null
    u32 devfn;
    u16 vendor;
    u16 device;
    u32 class_;  // base class bits 16-23, subclass 8-15, interface 0-7
    u32 hdr_type;
    u32 master : 1;
    u32 irq;
    u32 base_address[6];
    u32 rom_address;
};
static_assert(sizeof(pci_dev) == 72);

// One bus: bus 0 is pci_root; buses behind bridges are its children.
struct pci_bus {
    pci_bus* parent;
    pci_bus* children;
    pci_bus* next;
    pci_dev* self;     // the bridge, as seen on the parent bus
    pci_dev* devices;  // chained through sibling
    void* sysdata;
    proc_entry* procdir;
    u8 number;
    u8 primary;
    u8 secondary;
    u8 subordinate;
};
static_assert(sizeof(pci_bus) == 32);

extern pci_bus pci_root;
extern pci_dev* pci_devices;
extern int isa_dma_bridge_buggy;

// Configuration access by bus number and devfn; 0 or a status code above.
int pcibios_present();
int pcibios_read_config_byte(u8 bus, u8 devfn, u8 where, u8* val);
int pcibios_read_config_word(u8 bus, u8 devfn, u8 where, u16* val);
int pcibios_read_config_dword(u8 bus, u8 devfn, u8 where, u32* val);
int pcibios_write_config_byte(u8 bus, u8 devfn, u8 where, u8 val);
int pcibios_write_config_word(u8 bus, u8 devfn, u8 where, u16 val);
int pcibios_write_config_dword(u8 bus, u8 devfn, u8 where, u32 val);
// The index-th matching device (counting from 0): 0 with its bus and devfn,
// or PCIBIOS_DEVICE_NOT_FOUND.
int pcibios_find_class(unsigned int class_code, unsigned short index, u8* bus, u8* devfn);
int pcibios_find_device(unsigned short vendor, unsigned short device, unsigned short index, u8* bus,
                        u8* devfn);

// The device list.
pci_dev* pci_find_slot(unsigned int bus, unsigned int devfn);
pci_dev* pci_find_device(unsigned int vendor, unsigned int device, pci_dev* from);
pci_dev* pci_find_class(unsigned int class_code, pci_dev* from);
int pci_read_config_byte(pci_dev* dev, u8 where, u8* val);
int pci_read_config_word(pci_dev* dev, u8 where, u16* val);
int pci_read_config_dword(pci_dev* dev, u8 where, u32* val);
int pci_write_config_byte(pci_dev* dev, u8 where, u8 val);
int pci_write_config_word(pci_dev* dev, u8 where, u16 val);
int pci_write_config_dword(pci_dev* dev, u8 where, u32 val);
void pci_set_master(pci_dev* dev);
int pci_proc_attach_device(pci_dev* dev);  // 0 or -ENOMEM
int pci_proc_detach_device(pci_dev* dev);  // 0 or -EBUSY

// Start-up.
unsigned int pci_scan_bus(pci_bus* bus);  // the highest bus number found
pci_bus* pci_scan_peer_bridge(int bus);

// Names for /proc/pci.
const char* pci_strclass(unsigned int class_code);
const char* pci_strvendor(unsigned int vendor);
const char* pci_strdev(unsigned int vendor, unsigned int device);
