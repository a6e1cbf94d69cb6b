// The firmware's multiprocessor tables: finding the floating pointer,
// reading the configuration table into the processor map and the bus,
// I/O APIC and interrupt-assignment copies the I/O APIC set-up uses.
//
// The tables are outside input: whatever they say, nothing here indexes
// past the kernel's own tables or walks past the table's stated length.
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/string.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <vemox/export.h>

extern "C" {
int smp_found_config;
int num_processors = 1;
unsigned char boot_cpu_id;
unsigned long cpu_present_map;
unsigned long mp_lapic_addr;
int skip_ioapic_setup;
int mpc_default_type;
mpc_config_ioapic mp_apics[MAX_IO_APICS];
int mp_apic_entries;
mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
int mp_bus_id_to_type[MAX_MP_BUSSES] = {-1};
int mp_bus_id_to_pci_bus[MAX_MP_BUSSES] = {-1};
int mp_current_pci_id;
int apic_version[MAX_APICID];
char ioapic_OEM_ID[9];
char ioapic_Product_ID[13];
}

namespace {

// Only the first 4 MB of physical memory are mapped (at their own
// addresses) while the tables are read.
constexpr unsigned long MP_READABLE_LIMIT = 4ul << 20;

#ifdef VEMOX_HOST_TEST
}  // namespace
extern unsigned char* mp_fake_phys;  // the test's physical memory
namespace {
const void* phys(unsigned long a) { return mp_fake_phys + a; }
#else
const void* phys(unsigned long a) { return reinterpret_cast<const void*>(a); }
#endif

const char* const i486_names[] = {"80486DX", "80486DX", "80486SX", "80486DX/2 or 80487",
                                  "80486SL", "Intel5X2(tm)", "Unknown", "Unknown", "80486DX/4"};

void mp_processor_info(const mpc_config_processor* m)
{
    if (!(m->mpc_cpuflag & CPU_ENABLED))
        return;
    printk("Processor #%d %s APIC version %d\n", m->mpc_apicid,
           mpc_family((m->mpc_cpufeature & 0xf00) >> 8, (m->mpc_cpufeature & 0xf0) >> 4),
           m->mpc_apicver);
    if (m->mpc_cpuflag & CPU_BOOTPROCESSOR) {
        // A boot processor the kernel cannot number keeps the id read so far.
        if (m->mpc_apicid < MAX_APICID)
            boot_cpu_id = m->mpc_apicid;
    } else {
        num_processors++;
    }
    if (m->mpc_apicid >= MAX_APICID) {
        printk("Processor #%d unused. (Max %d processors).\n", m->mpc_apicid, MAX_APICID);
        return;
    }
    cpu_present_map |= 1ul << m->mpc_apicid;
    int ver = m->mpc_apicver;
    if (!ver) {
        printk("BIOS bug, APIC version is 0 for CPU#%d! fixing up to 0x10. (tell your hw vendor)\n",
               m->mpc_apicid);
        ver = 0x10;
    }
    apic_version[m->mpc_apicid] = ver;
}

void mp_bus_info(const mpc_config_bus* m)
{
    if (m->mpc_busid >= MAX_MP_BUSSES) {
        printk("MP table: bus #%d ignored (max %d busses).\n", m->mpc_busid, MAX_MP_BUSSES);
        return;
    }
    if (!strncmp(m->mpc_bustype, "ISA", 3))
        mp_bus_id_to_type[m->mpc_busid] = MP_BUS_ISA;
    else if (!strncmp(m->mpc_bustype, "EISA", 4))
        mp_bus_id_to_type[m->mpc_busid] = MP_BUS_EISA;
    if (!strncmp(m->mpc_bustype, "PCI", 3)) {
        mp_bus_id_to_type[m->mpc_busid] = MP_BUS_PCI;
        mp_bus_id_to_pci_bus[m->mpc_busid] = mp_current_pci_id++;
    }
}

void mp_intsrc_info(const mpc_config_intsrc* m)
{
    // An assignment from a bus the kernel does not keep could only be
    // looked up past the bus tables.
    if (m->mpc_srcbus >= MAX_MP_BUSSES) {
        printk("MP table: IRQ entry for bus #%d ignored.\n", m->mpc_srcbus);
        return;
    }
    mp_irqs[mp_irq_entries] = *m;
    if (++mp_irq_entries == MAX_IRQ_SOURCES) {
        printk("Max irq sources exceeded!!\n");
        printk("Skipping remaining sources.\n");
        --mp_irq_entries;
    }
}

}  // namespace

u8 mpf_checksum(const u8* mp, int len)
{
    int sum = 0;
    while (len--)
        sum += *mp++;
    return sum & 0xFF;
}

const char* mpc_family(int family, int model)
{
    static char n[32];
    if (family == 6)
        return "Pentium(tm) Pro";
    if (family == 5)
        return "Pentium(tm)";
    if (family == 0x0F && model == 0x0F)
        return "Special controller";
    if (family == 4 && model >= 0 && model < 9)
        return i486_names[model];
    snprintf(n, sizeof(n), "Unknown CPU [%d:%d]", family, model);
    return n;
}

int smp_read_mpc(const mp_config_table* mpc)
{
    if (memcmp(mpc->mpc_signature, "PCMP", 4))
        panic("SMP mptable: bad signature [%c%c%c%c]!\n", mpc->mpc_signature[0],
              mpc->mpc_signature[1], mpc->mpc_signature[2], mpc->mpc_signature[3]);
    if (mpf_checksum(reinterpret_cast<const u8*>(mpc), mpc->mpc_length))
        panic("SMP mptable: checksum error!\n");
    if (mpc->mpc_spec != 0x01 && mpc->mpc_spec != 0x04) {
        printk("Bad Config Table version (%d)!!\n", mpc->mpc_spec);
        return 0;
    }
    memcpy(ioapic_OEM_ID, mpc->mpc_oem, 8);
    ioapic_OEM_ID[8] = 0;
    printk("OEM ID: %s ", ioapic_OEM_ID);
    memcpy(ioapic_Product_ID, mpc->mpc_productid, 12);
    ioapic_Product_ID[12] = 0;
    printk("Product ID: %s ", ioapic_Product_ID);
    printk("APIC at: 0x%lX\n", (unsigned long)mpc->mpc_lapic);
    mp_lapic_addr = mpc->mpc_lapic;

    const u8* mpt = reinterpret_cast<const u8*>(mpc);
    unsigned long count = sizeof(*mpc);
    int ioapics = 0;
    // Entry lengths by type; a type the base table does not define, or an
    // entry reaching past the base length, ends the walk.
    static const u8 entry_len[] = {sizeof(mpc_config_processor), sizeof(mpc_config_bus),
                                   sizeof(mpc_config_ioapic), sizeof(mpc_config_intsrc), 8};
    while (count < mpc->mpc_length) {
        u8 type = mpt[count];
        if (type > MP_LINTSRC) {
            printk("MP table: unknown entry type %d, rest of the table ignored.\n", type);
            break;
        }
        if (count + entry_len[type] > mpc->mpc_length) {
            printk("MP table: entry crosses the table end, rest ignored.\n");
            break;
        }
        const void* e = mpt + count;
        switch (type) {
        case MP_PROCESSOR:
            mp_processor_info(static_cast<const mpc_config_processor*>(e));
            break;
        case MP_BUS:
            mp_bus_info(static_cast<const mpc_config_bus*>(e));
            break;
        case MP_IOAPIC: {
            auto m = static_cast<const mpc_config_ioapic*>(e);
            if (m->mpc_flags & MPC_APIC_USABLE) {
                printk("I/O APIC #%d Version %d at 0x%lX.\n", m->mpc_apicid, m->mpc_apicver,
                       (unsigned long)m->mpc_apicaddr);
                if (ioapics < MAX_IO_APICS)
                    mp_apics[ioapics] = *m;
                ioapics++;
            }
            break;
        }
        case MP_INTSRC:
            mp_intsrc_info(static_cast<const mpc_config_intsrc*>(e));
            break;
        case MP_LINTSRC:
            break;
        }
        count += entry_len[type];
    }
    // Only the copies kept are mapped and programmed.
    mp_apic_entries = ioapics < MAX_IO_APICS ? ioapics : MAX_IO_APICS;
    if (ioapics > MAX_IO_APICS) {
        printk("Warning: Max I/O APICs exceeded (max %d, found %d).\n", MAX_IO_APICS, ioapics);
        printk("Warning: switching to non APIC mode.\n");
        skip_ioapic_setup = 1;
    }
    return num_processors;
}

int smp_scan_config(unsigned long base, unsigned long length)
{
    for (unsigned long a = base; a + 16 <= base + length; a += 16) {
        auto mpf = static_cast<const intel_mp_floating*>(phys(a));
        u32 sig;
        memcpy(&sig, mpf->mpf_signature, 4);
        if (sig != SMP_MAGIC_IDENT || mpf->mpf_length != 1 ||
            mpf_checksum(reinterpret_cast<const u8*>(mpf), 16) ||
            (mpf->mpf_revision != 1 && mpf->mpf_revision != 4))
            continue;

        printk("Intel MultiProcessor Specification v1.%d\n", mpf->mpf_revision);
        if (mpf->mpf_feature2 & (1 << 7))
            printk("    IMCR and PIC compatibility mode.\n");
        else
            printk("    Virtual Wire compatibility mode.\n");
        smp_found_config = 1;

        if (int t = mpf->mpf_feature1) {
            mp_lapic_addr = 0xFEE00000;
            boot_cpu_id = read_default_boot_apic_id();
            cpu_present_map = 3;
            num_processors = 2;
            printk("I/O APIC at 0xFEC00000.\n");
            mp_apics[0] = {MP_IOAPIC, 0, 0x10, MPC_APIC_USABLE, 0xFEC00000};
            mp_apic_entries = 1;
            mpc_default_type = t;
            printk("Bus #0 is ");
            switch (t) {
            case 1:
            case 5:
                printk("ISA\n");
                break;
            case 2:
                printk("EISA with no IRQ8 chaining\n");
                break;
            case 3:
            case 6:
                printk("EISA\n");
                break;
            case 4:
            case 7:
                printk("MCA\n");
                break;
            default:
                printk("???\nUnknown standard configuration %d\n", t);
                return 1;
            }
            if (t > 4) {
                printk("Bus #1 is PCI\n");
                apic_version[0] = apic_version[1] = 0x10;
            }
        }
        if (unsigned long table = mpf->mpf_physptr) {
            // A table the early mapping does not reach cannot be read.
            auto mpc = static_cast<const mp_config_table*>(phys(table));
            if (table + sizeof(mp_config_table) > MP_READABLE_LIMIT ||
                table + mpc->mpc_length > MP_READABLE_LIMIT) {
                printk("MP table at 0x%lx is out of reach, ignored.\n", table);
                smp_found_config = 0;
                return 1;
            }
            smp_read_mpc(mpc);
        }
        note_boot_cpu();
        printk("Processors: %d\n", num_processors);
        return 1;
    }
    return 0;
}

namespace {
__init void find_smp_config()
{
    // The first kilobyte, the last kilobyte of base memory, the BIOS area,
    // then the first 4 KB of the extended BIOS data area.
    if (smp_scan_config(0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
        smp_scan_config(0xF0000, 0x10000))
        return;
    unsigned long ebda = *static_cast<const u16*>(phys(0x40E));
    ebda <<= 4;
    if (ebda && ebda + 0x1000 <= MP_READABLE_LIMIT && smp_scan_config(ebda, 0x1000))
        printk(KERN_WARNING "WARNING: MP table found in the extended BIOS data area may be unsafe.\n");
}
}  // namespace

__init void init_smp_config()
{
    find_smp_config();
    // Processors with an integrated local APIC announce it. Without that,
    // only a table naming an external APIC for the boot processor
    // (version below 0x10) can be trusted; a board that describes APICs
    // its processors lack (a 486 on a board emulated with several
    // processors) can only run the boot processor.
    int ver = apic_version[boot_cpu_id];
    if (smp_found_config && !(boot_cpu_data.x86_capability & X86_FEATURE_APIC) &&
        (ver == 0 || ver >= 0x10)) {
        printk(KERN_WARNING "SMP: the processor has no local APIC, running on one processor.\n");
        apic_virtual_wire_if_present(mp_lapic_addr ? mp_lapic_addr : 0xFEE00000);
        smp_found_config = 0;
        cpu_present_map = 0;
        num_processors = 1;
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(cpu_present_map);
}  // namespace
