// The PCI BIOS: found through the BIOS32 service directory the firmware
// leaves in 0xe0000-0xfffff, called by far calls through the kernel code
// segment at the firmware's entry in the direct mapping.
#include "pci_internal.h"
#include <vemox/kernel.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

// The BIOS32 service directory as the firmware lays it out.
union bios32 {
    struct {
        u32 signature;  // "_32_"
        u32 entry;      // physical
        u8 revision;
        u8 length;  // in 16-byte units
        u8 checksum;
        u8 reserved[5];
    } fields;
    u8 chars[16];
};
static_assert(sizeof(bios32) == 16);

constexpr u32 BIOS32_SIGNATURE = 0x5f32335f;  // "_32_"
constexpr u32 PCI_SERVICE = 0x49435024;       // "$PCI"
constexpr u32 PCI_SIGNATURE = 0x20494350;     // "PCI "

constexpr u16 PCIBIOS_PCI_BIOS_PRESENT = 0xb101;
constexpr u16 PCIBIOS_FIND_PCI_DEVICE = 0xb102;
constexpr u16 PCIBIOS_READ_CONFIG_BYTE = 0xb108;
constexpr u16 PCIBIOS_READ_CONFIG_WORD = 0xb109;
constexpr u16 PCIBIOS_READ_CONFIG_DWORD = 0xb10a;
constexpr u16 PCIBIOS_WRITE_CONFIG_BYTE = 0xb10b;
constexpr u16 PCIBIOS_WRITE_CONFIG_WORD = 0xb10c;
constexpr u16 PCIBIOS_WRITE_CONFIG_DWORD = 0xb10d;

// A far-call pointer: 32-bit offset, then the selector.
struct [[gnu::packed]] far_pointer {
    unsigned long address;
    unsigned short segment;
};
static_assert(sizeof(far_pointer) == 6);

constexpr unsigned short KERNEL_CS = 0x10;
far_pointer bios32_indirect = {0, KERNEL_CS};
far_pointer pci_indirect = {0, KERNEL_CS};

unsigned long bios32_service(unsigned long service)
{
    unsigned char return_code;
    unsigned long address, length, entry;
    unsigned long flags;
    spin_lock_irqsave(&pci_lock, flags);
    asm volatile("lcall *(%%edi); cld"
                 : "=a"(return_code), "=b"(address), "=c"(length), "=d"(entry)
                 : "0"(service), "1"(0), "D"(&bios32_indirect)
                 : "memory", "cc");
    spin_unlock_irqrestore(&pci_lock, flags);
    switch (return_code) {
    case 0:
        return address + entry;
    case 0x80:
        printk("bios32_service(0x%lx): not present\n", service);
        return 0;
    default:
        printk("bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n", service, return_code);
        return 0;
    }
}

int check_pcibios()
{
    unsigned long pcibios_entry = bios32_service(PCI_SERVICE);
    if (!pcibios_entry)
        return 0;
    pci_indirect.address = pcibios_entry + PAGE_OFFSET;
    u32 signature, eax, ebx, ecx;
    unsigned long flags;
    __save_flags(flags);
    __cli();
    asm volatile("lcall *(%%edi); cld\n\t"
                 "jc 1f\n\t"
                 "xor %%ah, %%ah\n"
                 "1:"
                 : "=d"(signature), "=a"(eax), "=b"(ebx), "=c"(ecx)
                 : "1"(PCIBIOS_PCI_BIOS_PRESENT), "D"(&pci_indirect)
                 : "memory", "cc");
    __restore_flags(flags);
    unsigned status = (eax >> 8) & 0xff;
    unsigned hw_mech = eax & 0xff;
    unsigned major_ver = (ebx >> 8) & 0xff;
    unsigned minor_ver = ebx & 0xff;
    if (status || signature != PCI_SIGNATURE) {
        printk(KERN_ERR "PCI: BIOS BUG #%x[%08x] found, please report it\n", status, signature);
        return 0;
    }
    printk("PCI: PCI BIOS revision %x.%02x entry at 0x%lx\n", major_ver, minor_ver, pcibios_entry);
    if (!(hw_mech & 1))
        pci_probe &= ~PCI_PROBE_CONF1;
    if (!(hw_mech & 2))
        pci_probe &= ~PCI_PROBE_CONF2;
    return 1;
}

// The six configuration calls: function in AX, bus and devfn in BX, the
// register in DI, the value in CX; the status is AH unless the carry is
// clear.
int bios_read(u16 function, u8 bus, u8 devfn, u8 where, u32* value)
{
    unsigned long ret, result;
    unsigned long bx = (unsigned long)(bus << 8) | devfn;
    asm volatile("lcall *(%%esi); cld\n\t"
                 "jc 1f\n\t"
                 "xor %%ah, %%ah\n"
                 "1:"
                 : "=c"(result), "=a"(ret)
                 : "1"(function), "b"(bx), "D"((unsigned long)where), "S"(&pci_indirect)
                 : "memory", "cc");
    *value = u32(result);
    return int((ret & 0xff00) >> 8);
}

int bios_write(u16 function, u8 bus, u8 devfn, u8 where, u32 value)
{
    unsigned long ret;
    unsigned long bx = (unsigned long)(bus << 8) | devfn;
    asm volatile("lcall *(%%esi); cld\n\t"
                 "jc 1f\n\t"
                 "xor %%ah, %%ah\n"
                 "1:"
                 : "=a"(ret)
                 : "0"(function), "c"(value), "b"(bx), "D"((unsigned long)where), "S"(&pci_indirect)
                 : "memory", "cc");
    return int((ret & 0xff00) >> 8);
}

int pci_bios_read_config_byte(u8 bus, u8 devfn, u8 where, u8* val)
{
    u32 v = 0;
    int r = bios_read(PCIBIOS_READ_CONFIG_BYTE, bus, devfn, where, &v);
    *val = u8(v);
    return r;
}
int pci_bios_read_config_word(u8 bus, u8 devfn, u8 where, u16* val)
{
    u32 v = 0;
    int r = bios_read(PCIBIOS_READ_CONFIG_WORD, bus, devfn, where, &v);
    *val = u16(v);
    return r;
}
int pci_bios_read_config_dword(u8 bus, u8 devfn, u8 where, u32* val)
{
    return bios_read(PCIBIOS_READ_CONFIG_DWORD, bus, devfn, where, val);
}
int pci_bios_write_config_byte(u8 bus, u8 devfn, u8 where, u8 val)
{
    return bios_write(PCIBIOS_WRITE_CONFIG_BYTE, bus, devfn, where, val);
}
int pci_bios_write_config_word(u8 bus, u8 devfn, u8 where, u16 val)
{
    return bios_write(PCIBIOS_WRITE_CONFIG_WORD, bus, devfn, where, val);
}
int pci_bios_write_config_dword(u8 bus, u8 devfn, u8 where, u32 val)
{
    return bios_write(PCIBIOS_WRITE_CONFIG_DWORD, bus, devfn, where, val);
}

}  // namespace

pci_access pci_bios_access = {1,
                              pci_bios_read_config_byte,
                              pci_bios_read_config_word,
                              pci_bios_read_config_dword,
                              pci_bios_write_config_byte,
                              pci_bios_write_config_word,
                              pci_bios_write_config_dword};

int pci_bios_find_device(u16 vendor, u16 device_id, u16 index, u8* bus, u8* devfn)
{
    unsigned long bx, ret;
    asm volatile("lcall *(%%edi); cld\n\t"
                 "jc 1f\n\t"
                 "xor %%ah, %%ah\n"
                 "1:"
                 : "=b"(bx), "=a"(ret)
                 : "1"(PCIBIOS_FIND_PCI_DEVICE), "c"((unsigned long)device_id), "d"((unsigned long)vendor),
                   "S"((unsigned long)index), "D"(&pci_indirect)
                 : "memory", "cc");
    *bus = u8((bx >> 8) & 0xff);
    *devfn = u8(bx & 0xff);
    return int((ret & 0xff00) >> 8);
}

__init pci_access* pci_find_bios()
{
    for (unsigned long p = 0xe0000; p <= 0xffff0; p += 16) {
        const bios32* check = reinterpret_cast<const bios32*>(__va(p));
        if (check->fields.signature != BIOS32_SIGNATURE)
            continue;
        int length = check->fields.length * 16;
        if (!length)
            continue;
        u8 sum = 0;
        for (int i = 0; i < length; i++)
            sum = u8(sum + check->chars[i]);
        if (sum != 0)
            continue;
        if (check->fields.revision != 0) {
            printk("PCI: unsupported BIOS32 revision %d at 0x%lx, please report it\n",
                   check->fields.revision, p);
            continue;
        }
        if (check->fields.entry >= 0x100000) {
            printk("PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n", (void*)check);
            return nullptr;
        }
        bios32_indirect.address = check->fields.entry + PAGE_OFFSET;
        if (check_pcibios()) {
            pci_probe |= PCI_BIOS_SORT;
            pci_bios_present = 1;
            return &pci_bios_access;
        }
        break;  // the first valid directory is the one used
    }
    return nullptr;
}
