// The firmware's multiprocessor tables (floating pointer, configuration
// table and its entries) and what the kernel keeps of them for the
// processor start-up and the I/O APIC set-up.
#pragma once
#include <vemox/types.h>

constexpr u32 SMP_MAGIC_IDENT = 0x5f504d5f;  // "_MP_"
constexpr int MAX_MP_BUSSES = 32;
constexpr int MAX_IRQ_SOURCES = 128;
constexpr int MAX_IO_APICS = 4;
constexpr int MAX_APICID = 32;  // processor numbers are APIC ids 0-31

struct intel_mp_floating {
    char mpf_signature[4];
    u32 mpf_physptr;      // configuration table, 0 when none
    u8 mpf_length;        // in 16-byte units: 1
    u8 mpf_revision; // 1 or 4
    u8 mpf_checksum;
    u8 mpf_feature1;      // default configuration type, 0 = table
    u8 mpf_feature2;      // bit 7: IMCR present
    u8 mpf_feature3, mpf_feature4, mpf_feature5;
};
static_assert(sizeof(intel_mp_floating) == 16);

struct mp_config_table {
    char mpc_signature[4];  // "PCMP"
    u16 mpc_length;         // base table, header included
    s8 mpc_spec;
    s8 mpc_checksum;
    char mpc_oem[8];
    char mpc_productid[12];
    u32 mpc_oemptr;
    u16 mpc_oemsize;
    u16 mpc_oemcount;
    u32 mpc_lapic;
    u32 reserved;
};
static_assert(sizeof(mp_config_table) == 44);
static_assert(__builtin_offsetof(mp_config_table, mpc_lapic) == 36);

enum : u8 { MP_PROCESSOR = 0, MP_BUS = 1, MP_IOAPIC = 2, MP_INTSRC = 3, MP_LINTSRC = 4 };

struct mpc_config_processor {
    u8 mpc_type;
    u8 mpc_apicid;
    u8 mpc_apicver;
    u8 mpc_cpuflag;  // bit 0 enabled, bit 1 boot processor
    u32 mpc_cpufeature;
    u32 mpc_featureflag;
    u32 mpc_reserved[2];
};
static_assert(sizeof(mpc_config_processor) == 20);
constexpr u8 CPU_ENABLED = 1, CPU_BOOTPROCESSOR = 2;

struct mpc_config_bus {
    u8 mpc_type;
    u8 mpc_busid;
    char mpc_bustype[6];
};
static_assert(sizeof(mpc_config_bus) == 8);

struct mpc_config_ioapic {
    u8 mpc_type;
    u8 mpc_apicid;
    u8 mpc_apicver;
    u8 mpc_flags;  // bit 0 enabled
    u32 mpc_apicaddr;
};
static_assert(sizeof(mpc_config_ioapic) == 8);
constexpr u8 MPC_APIC_USABLE = 1;

struct mpc_config_intsrc {
    u8 mpc_type;
    u8 mpc_irqtype;   // 0 vectored, 3 ExtINT
    u16 mpc_irqflag;  // polarity bits 0-1, trigger bits 2-3
    u8 mpc_srcbus;
    u8 mpc_srcbusirq;
    u8 mpc_dstapic;
    u8 mpc_dstirq;
};
static_assert(sizeof(mpc_config_intsrc) == 8);
enum : u8 { mp_INT = 0, mp_NMI = 1, mp_SMI = 2, mp_ExtINT = 3 };

enum : int { MP_BUS_ISA = 0, MP_BUS_EISA = 1, MP_BUS_PCI = 2 };

extern "C" {
extern int smp_found_config;
extern int num_processors;
extern unsigned char boot_cpu_id;
extern unsigned long cpu_present_map;
extern unsigned long mp_lapic_addr;
extern int skip_ioapic_setup;
extern int mpc_default_type;
extern mpc_config_ioapic mp_apics[MAX_IO_APICS];
extern int mp_apic_entries;
extern mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern int mp_bus_id_to_type[MAX_MP_BUSSES];
extern int mp_bus_id_to_pci_bus[MAX_MP_BUSSES];
extern int mp_current_pci_id;
extern int apic_version[MAX_APICID];
extern char ioapic_OEM_ID[9];
extern char ioapic_Product_ID[13];
}

u8 mpf_checksum(const u8* mp, int len);
const char* mpc_family(int family, int model);
// Reads a configuration table; returns the processor count, 0 when the
// table was refused.
int smp_read_mpc(const mp_config_table* mpc);
// Looks for a floating pointer in [base, base + length) of physical memory
// and takes its tables; 1 when one was found.
int smp_scan_config(unsigned long base, unsigned long length);
// The boot processor's local APIC id when the firmware gave a default
// configuration (read through a temporary mapping).
int read_default_boot_apic_id();
