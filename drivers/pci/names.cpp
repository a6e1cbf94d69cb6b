// Names for /proc/pci: device names by vendor and device id (a table kept
// in ascending order for its binary search), vendor names and class names.
#include "pci_internal.h"

const pci_dev_info dev_info[] = {
    {0x0e11, 0x6010, "Hot Plug PCI Bridge"},
    {0x1000, 0x0001, "53c810"},
    {0x1000, 0x0012, "53c895a"},
    {0x1002, 0x4158, "68800AX"},
    {0x1011, 0x0009, "DC21140"},
    {0x1011, 0x0019, "DC21142"},
    {0x1013, 0x00b8, "GD 5446"},
    {0x1022, 0x2000, "79C970"},
    {0x1022, 0x2020, "53C974"},
    {0x10ec, 0x8029, "8029"},
    {0x10ec, 0x8139, "8139"},
    {0x1106, 0x0586, "VT 82C586 Apollo ISA"},
    {0x1106, 0x0596, "VT 82C596 Apollo ISA"},
    {0x1274, 0x5000, "ES1370"},
    {0x8086, 0x100e, "82540EM Gigabit"},
    {0x8086, 0x1209, "82559ER"},
    {0x8086, 0x1229, "82557"},
    {0x8086, 0x1237, "82441FX Natoma"},
    {0x8086, 0x2415, "82801AA AC97 Audio"},
    {0x8086, 0x7000, "82371SB PIIX3 ISA"},
    {0x8086, 0x7010, "82371SB PIIX3 IDE"},
    {0x8086, 0x7020, "82371SB PIIX3 USB"},
    {0x8086, 0x7110, "82371AB PIIX4 ISA"},
    {0x8086, 0x7111, "82371AB PIIX4 IDE"},
    {0x8086, 0x7112, "82371AB PIIX4 USB"},
    {0x8086, 0x7113, "82371AB PIIX4 ACPI"},
    {0x8086, 0x84ca, "450NX - 82451NX Memory & I/O Controller"},
    {0x8086, 0x84cb, "450NX - 82454NX PCI Expander Bridge"},
};
const int dev_info_rows = int(sizeof(dev_info) / sizeof(dev_info[0]));

const pci_dev_info* pci_lookup_dev(unsigned int vendor, unsigned int dev)
{
    int min = 0, max = dev_info_rows - 1;
    while (min <= max) {
        int i = (min + max) >> 1;
        const pci_dev_info& d = dev_info[i];
        if (d.vendor == vendor && d.device == dev)
            return &d;
        if (d.vendor < vendor || (d.vendor == vendor && d.device < dev))
            min = i + 1;
        else
            max = i - 1;
    }
    return nullptr;
}

const char* pci_strdev(unsigned int vendor, unsigned int device)
{
    const pci_dev_info* info = pci_lookup_dev(vendor, device);
    return info ? info->name : "Unknown device";
}

const char* pci_strvendor(unsigned int vendor)
{
    switch (vendor) {
    case 0x0e11: return "Compaq";
    case 0x1000: return "NCR";
    case 0x1002: return "ATI";
    case 0x1011: return "DEC";
    case 0x1013: return "Cirrus Logic";
    case 0x1022: return "AMD";
    case 0x1060: return "UMC";
    case 0x1106: return "VIA Technologies";
    case 0x10ec: return "Realtek";
    case 0x1166: return "ServerWorks";
    case 0x1274: return "Ensoniq";
    case 0x8086: return "Intel";
    default: return "Unknown vendor";
    }
}

const char* pci_strclass(unsigned int class_code)
{
    switch (class_code >> 8) {
    case 0x0000: return "Non-VGA device";
    case 0x0001: return "VGA compatible device";
    case 0x0100: return "SCSI storage controller";
    case 0x0101: return "IDE interface";
    case 0x0102: return "Floppy disk controller";
    case 0x0103: return "IPI storage controller";
    case 0x0104: return "RAID storage controller";
    case 0x0180: return "Unknown mass storage controller";
    case 0x0200: return "Ethernet controller";
    case 0x0201: return "Token ring network controller";
    case 0x0202: return "FDDI network controller";
    case 0x0203: return "ATM network controller";
    case 0x0280: return "Network controller";
    case 0x0300: return "VGA compatible controller";
    case 0x0301: return "XGA compatible controller";
    case 0x0380: return "Display controller";
    case 0x0400: return "Multimedia video controller";
    case 0x0401: return "Multimedia audio controller";
    case 0x0480: return "Multimedia controller";
    case 0x0500: return "RAM memory";
    case 0x0501: return "FLASH memory";
    case 0x0580: return "Memory";
    case 0x0600: return "Host bridge";
    case 0x0601: return "ISA bridge";
    case 0x0602: return "EISA bridge";
    case 0x0603: return "MicroChannel bridge";
    case 0x0604: return "PCI bridge";
    case 0x0605: return "PCMCIA bridge";
    case 0x0606: return "NuBus bridge";
    case 0x0607: return "CardBus bridge";
    case 0x0680: return "Bridge";
    case 0x0700: return "Serial controller";
    case 0x0701: return "Parallel controller";
    case 0x0780: return "Communication controller";
    case 0x0800: return "PIC";
    case 0x0801: return "DMA controller";
    case 0x0802: return "Timer";
    case 0x0803: return "RTC";
    case 0x0880: return "System peripheral";
    case 0x0900: return "Keyboard controller";
    case 0x0901: return "Digitizer Pen";
    case 0x0902: return "Mouse controller";
    case 0x0980: return "Input device controller";
    case 0x0a00: return "Generic Docking Station";
    case 0x0a01: return "Docking Station";
    case 0x0b00: return "386";
    case 0x0b01: return "486";
    case 0x0b02: return "Pentium";
    case 0x0b10: return "Alpha";
    case 0x0b20: return "Power PC";
    case 0x0b40: return "Co-processor";
    case 0x0c00: return "FireWire (IEEE 1394)";
    case 0x0c01: return "ACCESS Bus";
    case 0x0c02: return "SSA";
    case 0x0c03: return "USB Controller";
    case 0x0c04: return "Fiber Channel";
    case 0x0c05: return "SM Bus";
    case 0xff00: return "Hot Swap Controller";
    default: return "Unknown class";
    }
}
