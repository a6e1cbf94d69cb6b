// The multiprocessor-table reader on synthetic firmware tables, the I/O
// APIC's rules over the interrupt assignments it kept, and the division
// the counter synchronisation reports with.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include "../fakes/klog.h"
#include <vemox/kernel.h>
#include <vemox/init_entries.h>
#include <vemox/string.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include "../../../i386/io_apic_internal.h"
#include "../../../i386/tsc_sync.h"

struct task_struct;
namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

unsigned char* mp_fake_phys;
extern "C" {
cpu_info boot_cpu_data;
unsigned long io_apic_irqs;
int smp_num_cpus = 1;
unsigned long cpu_online_map = 1;
unsigned long fast_gettimeoffset_quotient;
}
int default_apic_id = 0;
int read_default_boot_apic_id() { return default_apic_id; }
int boot_cpu_noted;
void note_boot_cpu() { boot_cpu_noted++; }
void apic_virtual_wire_if_present(unsigned long) {}

namespace {
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}
}  // namespace

extern "C" [[noreturn]] void panic(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    throw std::runtime_error(buf);
}

namespace {

constexpr unsigned long MEM_SIZE = 5ul << 20;  // room for a table beyond 4 MB
constexpr unsigned long MPF_AT = 0xF0010;
constexpr unsigned long TABLE_AT = 0x9F000;

// Builds a floating pointer and a configuration table in fake memory.
struct mp_board {
    std::vector<unsigned char> mem = std::vector<unsigned char>(MEM_SIZE);
    std::vector<u8> entries;
    int spec = 4;
    const char* signature = "PCMP";
    bool bad_checksum = false;
    unsigned long table_at = TABLE_AT;
    int length_adjust = 0;

    void processor(int id, int ver, bool boot, bool enabled = true, int family = 6, int model = 1)
    {
        mpc_config_processor p = {MP_PROCESSOR, u8(id), u8(ver),
                                  u8((enabled ? CPU_ENABLED : 0) | (boot ? CPU_BOOTPROCESSOR : 0)),
                                  u32(family << 8 | model << 4), 0, {0, 0}};
        add(&p, sizeof(p));
    }
    void bus(int id, const char* type)
    {
        mpc_config_bus b = {MP_BUS, u8(id), {}};
        memcpy(b.mpc_bustype, type, strlen(type));
        add(&b, sizeof(b));
    }
    void ioapic(int id, unsigned long addr, bool enabled = true)
    {
        mpc_config_ioapic a = {MP_IOAPIC, u8(id), 0x11, u8(enabled ? 1 : 0), u32(addr)};
        add(&a, sizeof(a));
    }
    void intsrc(int type, int flags, int bus, int busirq, int apic, int pin)
    {
        mpc_config_intsrc s = {MP_INTSRC, u8(type), u16(flags), u8(bus), u8(busirq), u8(apic), u8(pin)};
        add(&s, sizeof(s));
    }
    void raw(std::vector<u8> bytes) { entries.insert(entries.end(), bytes.begin(), bytes.end()); }
    void add(const void* p, size_t n)
    {
        auto b = static_cast<const u8*>(p);
        entries.insert(entries.end(), b, b + n);
    }

    void write_table()
    {
        mp_config_table h = {};
        memcpy(h.mpc_signature, signature, 4);
        h.mpc_length = u16(sizeof(h) + entries.size() + length_adjust);
        h.mpc_spec = s8(spec);
        memcpy(h.mpc_oem, "VEMOXOEM", 8);
        memcpy(h.mpc_productid, "TESTBOARD123", 12);
        h.mpc_lapic = 0xFEE00000;
        unsigned char* t = &mem[table_at];
        memcpy(t, &h, sizeof(h));
        memcpy(t + sizeof(h), entries.data(), entries.size());
        u8 sum = 0;
        for (unsigned i = 0; i < h.mpc_length; i++)
            sum += t[i];
        t[7] = u8(t[7] - sum + (bad_checksum ? 1 : 0));
    }

    void write_mpf(unsigned long at, int default_type, unsigned long table, int rev = 4, int len = 1,
                   bool bad_sum = false)
    {
        intel_mp_floating f = {};
        memcpy(f.mpf_signature, "_MP_", 4);
        f.mpf_physptr = u32(table);
        f.mpf_length = u8(len);
        f.mpf_revision = u8(rev);
        f.mpf_feature1 = u8(default_type);
        u8 sum = 0;
        for (unsigned i = 0; i < 16; i++)
            sum += reinterpret_cast<u8*>(&f)[i];
        f.mpf_checksum = u8(-sum + (bad_sum ? 1 : 0));
        memcpy(&mem[at], &f, 16);
    }

    int scan()
    {
        mp_fake_phys = mem.data();
        return smp_scan_config(0xF0000, 0x10000);
    }
};

void reset_mp_state()
{
    fake::messages.clear();
    smp_found_config = 0;
    num_processors = 1;
    boot_cpu_id = 0;
    cpu_present_map = 0;
    mp_lapic_addr = 0;
    skip_ioapic_setup = 0;
    mpc_default_type = 0;
    memset(mp_apics, 0, sizeof(mp_apics));
    mp_apic_entries = 0;
    memset(mp_irqs, 0, sizeof(mp_irqs));
    mp_irq_entries = 0;
    for (int i = 0; i < MAX_MP_BUSSES; i++)
        mp_bus_id_to_type[i] = mp_bus_id_to_pci_bus[i] = 0;
    mp_bus_id_to_type[0] = mp_bus_id_to_pci_bus[0] = -1;
    mp_current_pci_id = 0;
    memset(apic_version, 0, sizeof(apic_version));
    for (int i = 0; i < MAX_PIRQS; i++)
        pirq_entries[i] = -1;
    memset(nr_ioapic_registers, 0, sizeof(nr_ioapic_registers));
    io_apic_irqs = 0;
    fake::port_in = nullptr;
    boot_cpu_noted = 0;
}

class MpTables : public ::testing::Test {
protected:
    void SetUp() override { reset_mp_state(); }
};

TEST_F(MpTables, FindsATwoProcessorTableAndKeepsWhatTheIoApicNeeds)
{
    mp_board b;
    b.processor(0, 0x14, true);
    b.processor(1, 0x14, false);
    b.bus(0, "PCI   ");
    b.bus(1, "ISA   ");
    b.ioapic(2, 0xFEC00000);
    b.intsrc(mp_ExtINT, 0, 1, 0, 2, 0);
    b.intsrc(mp_INT, 0, 1, 0, 2, 2);
    b.intsrc(mp_INT, 0x0F, 0, 4 << 2 | 1, 2, 17);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(1, smp_found_config);
    EXPECT_EQ(2, num_processors);
    EXPECT_EQ(3ul, cpu_present_map);
    EXPECT_EQ(0xFEE00000ul, mp_lapic_addr);
    EXPECT_EQ(1, mp_apic_entries);
    EXPECT_EQ(0xFEC00000u, mp_apics[0].mpc_apicaddr);
    EXPECT_EQ(3, mp_irq_entries);
    EXPECT_EQ(MP_BUS_PCI, mp_bus_id_to_type[0]);
    EXPECT_EQ(0, mp_bus_id_to_pci_bus[0]);
    EXPECT_EQ(MP_BUS_ISA, mp_bus_id_to_type[1]);
    EXPECT_STREQ("VEMOXOEM", ioapic_OEM_ID);
    EXPECT_STREQ("TESTBOARD123", ioapic_Product_ID);
    EXPECT_EQ(1, boot_cpu_noted);
    // The table's revision, on the line the kernel opens its report with.
    size_t at = fake::messages.find("Intel MultiProcessor ");
    ASSERT_NE(std::string::npos, at);
    size_t end = fake::messages.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(" v1.4", fake::messages.substr(end - 5, 5));
    EXPECT_NE(std::string::npos, fake::messages.find("Processor #1 Pentium(tm) Pro APIC version 20\n"));
    EXPECT_NE(std::string::npos, fake::messages.find("Processors: 2\n"));
}

TEST_F(MpTables, DefaultConfigurations)
{
    struct {
        int type;
        const char* bus0;
        bool pci;
    } cases[] = {{1, "ISA\n", false},  {2, "EISA with no IRQ8 chaining\n", false},
                 {3, "EISA\n", false}, {4, "MCA\n", false},
                 {5, "ISA\n", true},   {6, "EISA\n", true},
                 {7, "MCA\n", true}};
    for (auto& c : cases) {
        reset_mp_state();
        mp_board b;
        default_apic_id = 1;
        b.write_mpf(MPF_AT, c.type, 0);
        ASSERT_EQ(1, b.scan()) << c.type;
        EXPECT_NE(std::string::npos, fake::messages.find(std::string("Bus #0 is ") + c.bus0)) << c.type;
        EXPECT_EQ(c.pci, fake::messages.find("Bus #1 is PCI\n") != std::string::npos) << c.type;
        EXPECT_EQ(c.pci ? 0x10 : 0, apic_version[0]) << c.type;
        EXPECT_EQ(c.pci ? 0x10 : 0, apic_version[1]) << c.type;
        EXPECT_EQ(3ul, cpu_present_map);
        EXPECT_EQ(2, num_processors);
        EXPECT_EQ(1, boot_cpu_id);
        EXPECT_EQ(1, mp_apic_entries);
        EXPECT_EQ(0xFEC00000u, mp_apics[0].mpc_apicaddr);
        EXPECT_EQ(c.type, mpc_default_type);
    }
    default_apic_id = 0;
}

TEST_F(MpTables, BadFloatingPointersAreSkipped)
{
    mp_board b;
    b.processor(0, 0x14, true);
    b.write_table();
    b.write_mpf(0xF0000, 0, TABLE_AT, 2);            // revision 2
    b.write_mpf(0xF0010, 0, TABLE_AT, 4, 1, true);   // checksum
    b.write_mpf(0xF0020, 0, TABLE_AT, 4, 2);         // length
    EXPECT_EQ(0, b.scan());
    EXPECT_EQ(0, smp_found_config);
    b.write_mpf(0xF0030, 0, TABLE_AT, 1);
    EXPECT_EQ(1, b.scan());
    EXPECT_NE(std::string::npos, fake::messages.find("v1.1\n"));
}

TEST_F(MpTables, BadTablesStopOrAreRefused)
{
    {
        mp_board b;
        b.signature = "PCMX";
        b.write_table();
        b.write_mpf(MPF_AT, 0, TABLE_AT);
        EXPECT_THROW(b.scan(), std::runtime_error);
    }
    {
        mp_board b;
        b.bad_checksum = true;
        b.write_table();
        b.write_mpf(MPF_AT, 0, TABLE_AT);
        try {
            b.scan();
            ADD_FAILURE() << "no panic";
        } catch (std::runtime_error& e) {
            EXPECT_STREQ("SMP mptable: checksum error!\n", e.what());
        }
    }
    reset_mp_state();
    mp_board b;
    b.spec = 2;
    b.processor(0, 0x14, true);
    b.processor(1, 0x14, false);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    EXPECT_EQ(1, b.scan());
    EXPECT_NE(std::string::npos, fake::messages.find("Bad Config Table version (2)!!\n"));
    EXPECT_EQ(0ul, cpu_present_map);
}

TEST_F(MpTables, AtMost127InterruptAssignmentsAreKept)
{
    mp_board b;
    b.bus(0, "ISA");
    for (int i = 0; i < 130; i++)
        b.intsrc(mp_INT, 0, 0, i & 15, 2, i % 24);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(127, mp_irq_entries);
    EXPECT_EQ(3, count(fake::messages, "Max irq sources exceeded!!\nSkipping remaining sources.\n"));
}

TEST_F(MpTables, ProcessorEntriesOutsideTheTablesAndVersionZero)
{
    mp_board b;
    b.processor(0, 0x11, true);
    b.processor(40, 0x11, false);
    b.processor(3, 0, false);
    b.processor(4, 0x11, false, false);  // disabled
    b.processor(5, 0x11, false, true, 4, 3);
    b.processor(6, 0x11, false, true, 9, 2);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_NE(std::string::npos, fake::messages.find("Processor #40 unused. (Max 32 processors).\n"));
    EXPECT_NE(std::string::npos,
              fake::messages.find("BIOS bug, APIC version is 0 for CPU#3! fixing up to 0x10. (tell your hw vendor)\n"));
    EXPECT_EQ(0x10, apic_version[3]);
    EXPECT_EQ((1ul << 0) | (1ul << 3) | (1ul << 5) | (1ul << 6), cpu_present_map);
    EXPECT_EQ(5, num_processors);  // the unused one is still counted
    EXPECT_NE(std::string::npos, fake::messages.find("Processor #5 80486DX/2 or 80487 APIC"));
    EXPECT_NE(std::string::npos, fake::messages.find("Processor #6 Unknown CPU [9:2] APIC"));
}

TEST_F(MpTables, ABootProcessorWithAnIdPastTheTablesKeepsTheOldOne)
{
    mp_board b;
    b.processor(40, 0x11, true);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    boot_cpu_id = 0;
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(0, boot_cpu_id);
}

TEST_F(MpTables, FiveIoApicsKeepFourAndSwitchToNonApicMode)
{
    mp_board b;
    for (int i = 0; i < 5; i++)
        b.ioapic(2 + i, 0xFEC00000 + i * 0x1000);
    b.ioapic(9, 0xFEC10000, false);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(4, mp_apic_entries);
    EXPECT_EQ(0xFEC03000u, mp_apics[3].mpc_apicaddr);
    EXPECT_EQ(1, skip_ioapic_setup);
    EXPECT_NE(std::string::npos, fake::messages.find("Warning: Max I/O APICs exceeded (max 4, found 5).\n"));
    EXPECT_NE(std::string::npos, fake::messages.find("Warning: switching to non APIC mode.\n"));
}

TEST_F(MpTables, BusIdsPastTheTablesAreIgnoredWithTheirAssignments)
{
    mp_board b;
    b.bus(40, "PCI");
    b.bus(1, "EISA");
    b.intsrc(mp_INT, 0, 40, 1, 2, 16);
    b.intsrc(mp_INT, 0, 1, 3, 2, 3);
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(0, mp_current_pci_id);
    EXPECT_EQ(MP_BUS_EISA, mp_bus_id_to_type[1]);
    ASSERT_EQ(1, mp_irq_entries);
    EXPECT_EQ(1, mp_irqs[0].mpc_srcbus);
}

TEST_F(MpTables, TheWalkStopsAtAnUnknownTypeOrAnEntryCrossingTheEnd)
{
    {
        mp_board b;
        b.processor(0, 0x11, true);
        b.raw({7, 0, 0, 0, 0, 0, 0, 0});
        b.processor(1, 0x11, false);
        b.write_table();
        b.write_mpf(MPF_AT, 0, TABLE_AT);
        ASSERT_EQ(1, b.scan());
        EXPECT_EQ(1ul, cpu_present_map);
    }
    reset_mp_state();
    mp_board b;
    b.processor(0, 0x11, true);
    b.processor(1, 0x11, false);
    b.length_adjust = -4;  // the last entry reaches past the stated length
    b.write_table();
    b.write_mpf(MPF_AT, 0, TABLE_AT);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(1ul, cpu_present_map);
}

TEST_F(MpTables, ATableBeyondTheFirst4MbCountsAsNone)
{
    mp_board b;
    b.table_at = 0x400000 - 20;
    b.processor(0, 0x11, true);
    b.processor(1, 0x11, false);
    b.write_table();
    b.write_mpf(MPF_AT, 0, b.table_at);
    ASSERT_EQ(1, b.scan());
    EXPECT_EQ(0, smp_found_config);
    EXPECT_EQ(0ul, cpu_present_map);
}

// ---- The I/O APIC's rules ---------------------------------------------

class IoApicRules : public MpTables {
protected:
    void SetUp() override
    {
        reset_mp_state();
        mp_bus_id_to_type[0] = MP_BUS_ISA;
        mp_bus_id_to_type[1] = MP_BUS_EISA;
        mp_bus_id_to_type[2] = MP_BUS_PCI;
        mp_bus_id_to_pci_bus[2] = 0;
        mp_bus_id_to_type[3] = 7;  // a bus of a kind the kernel does not know
        mp_apics[0] = {MP_IOAPIC, 2, 0x11, 1, 0xFEC00000};
        mp_apics[1] = {MP_IOAPIC, 3, 0x11, 1, 0xFEC01000};
        mp_apic_entries = 2;
        nr_ioapic_registers[0] = 24;
        nr_ioapic_registers[1] = 24;
    }
    int entry(int type, int flags, int bus, int busirq, int apic, int pin)
    {
        mp_irqs[mp_irq_entries] = {MP_INTSRC, u8(type), u16(flags), u8(bus), u8(busirq), u8(apic), u8(pin)};
        return mp_irq_entries++;
    }
};

TEST_F(IoApicRules, PinToIrq)
{
    int isa = entry(mp_INT, 0, 0, 7, 2, 7);
    int pci = entry(mp_INT, 0, 2, 1 << 2, 3, 3);
    int odd = entry(mp_INT, 0, 3, 5, 2, 9);
    EXPECT_EQ(7, pin_2_irq(isa, 0, 7));
    EXPECT_EQ(27, pin_2_irq(pci, 1, 3));
    EXPECT_EQ(0, pin_2_irq(odd, 0, 9));
    EXPECT_NE(std::string::npos, fake::messages.find("unknown bus type 3.\n"));
    fake::messages.clear();
    pin_2_irq(isa, 0, 8);
    EXPECT_NE(std::string::npos, fake::messages.find("broken BIOS or MPTABLE parser, ayiee!!\n"));
    // A computed number past the descriptors is refused.
    nr_ioapic_registers[0] = 240;
    EXPECT_EQ(-1, pin_2_irq(pci, 1, 3));
}

TEST_F(IoApicRules, PirqOverridesApplyUpsideDown)
{
    int ints[] = {3, 5, 11, 0};
    ioapic_pirq_setup(nullptr, ints);
    EXPECT_EQ(1, pirqs_enabled);
    EXPECT_EQ(5, pirq_entries[7]);
    EXPECT_EQ(11, pirq_entries[6]);
    EXPECT_EQ(0, pirq_entries[5]);
    EXPECT_EQ(-1, pirq_entries[4]);
    int p23 = entry(mp_INT, 0, 2, 2 << 2, 2, 23);
    int p22 = entry(mp_INT, 0, 2, 3 << 2, 2, 22);
    int p21 = entry(mp_INT, 0, 2, 4 << 2, 2, 21);
    int p20 = entry(mp_INT, 0, 2, 5 << 2, 2, 20);
    EXPECT_EQ(5, pin_2_irq(p23, 0, 23));
    EXPECT_EQ(11, pin_2_irq(p22, 0, 22));
    EXPECT_EQ(21, pin_2_irq(p21, 0, 21));
    EXPECT_EQ(20, pin_2_irq(p20, 0, 20));
    EXPECT_NE(std::string::npos, fake::messages.find("... PIRQ0 -> IRQ 5\n"));
    EXPECT_NE(std::string::npos, fake::messages.find("using PIRQ7 -> IRQ 5\n"));
    EXPECT_NE(std::string::npos, fake::messages.find("disabling PIRQ5\n"));
    // More than 8 values: only 8 are taken.
    int many[] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ioapic_pirq_setup(nullptr, many);
    EXPECT_EQ(1, pirq_entries[7]);
    EXPECT_EQ(8, pirq_entries[0]);
    // A value past the descriptors is not used.
    int big[] = {1, 300};
    ioapic_pirq_setup(nullptr, big);
    EXPECT_EQ(-1, pin_2_irq(p23, 0, 23));
    ioapic_pirq_setup(nullptr, nullptr);
    EXPECT_EQ(0, pirqs_enabled);
    EXPECT_EQ(-1, pirq_entries[7]);
}

TEST_F(IoApicRules, TriggerAndPolarity)
{
    u8 elcr[2] = {0x20, 0x00};  // ISA irq 5 is level on the EISA bus
    static u8* elcr_p;
    elcr_p = elcr;
    fake::port_in = [](u16 port) -> u8 { return port == 0x4d0 || port == 0x4d1 ? elcr_p[port - 0x4d0] : 0xff; };
    struct {
        int flags, bus, busirq, polarity, trigger;
        bool broken;
    } cases[] = {
        {0x0, 0, 4, 0, 0, false},  {0x0, 1, 5, 0, 1, false},  {0x0, 1, 4, 0, 0, false},
        {0x0, 2, 4, 1, 1, false},  {0x0, 3, 4, 1, 1, true},   {0x5, 2, 4, 0, 0, false},
        {0xF, 0, 4, 1, 1, false},  {0x2, 0, 4, 1, 0, true},   {0x8, 0, 4, 0, 1, true},
        {0x0, 1, 17, 0, 0, false},
    };
    for (auto& c : cases) {
        fake::messages.clear();
        int idx = entry(mp_INT, c.flags, c.bus, c.busirq, 2, 1);
        EXPECT_EQ(c.polarity, MPBIOS_polarity(idx)) << c.flags << " bus " << c.bus;
        EXPECT_EQ(c.trigger, MPBIOS_trigger(idx)) << c.flags << " bus " << c.bus;
        EXPECT_EQ(c.broken, fake::messages.find("broken BIOS!!\n") != std::string::npos) << c.flags;
    }
    EXPECT_NE(std::string::npos, fake::messages.find("Broken MPtable reports ISA irq 17\n"));
}

TEST_F(IoApicRules, VectorsStepBy8WrapAndRunOut)
{
    EXPECT_EQ(0x51, assign_irq_vector(0));
    EXPECT_EQ(0x59, assign_irq_vector(5));
    EXPECT_EQ(0x59, assign_irq_vector(5));  // kept
    int last = 0x59;
    int irq = 16;
    while (last + 8 <= 0xFE) {
        int v = assign_irq_vector(irq++);
        EXPECT_EQ(last + 8, v);
        last = v;
    }
    EXPECT_EQ(0xF9, last);
    EXPECT_EQ(0x52, assign_irq_vector(irq++));
    EXPECT_NE(std::string::npos, fake::messages.find("WARNING: ASSIGN_IRQ_VECTOR wrapped back to 52\n"));
    std::vector<int> seen;
    try {
        while (irq < 224)
            seen.push_back(assign_irq_vector(irq++));
        ADD_FAILURE() << "never ran out";
    } catch (std::runtime_error& e) {
        EXPECT_STREQ("ran out of interrupt sources!", e.what());
    }
    for (int v : seen)
        EXPECT_NE(0x80, v);
}

TEST_F(IoApicRules, PciSlotLookUp)
{
    io_apic_irqs = 0xFFFFDFFB;
    entry(mp_INT, 0, 0, 4, 2, 4);              // ISA
    entry(mp_INT, 0, 2, (3 << 2) | 1, 3, 3);   // PCI slot 3 pin B on the second APIC
    entry(mp_INT, 0, 2, (5 << 2) | 0, 2, 18);  // PCI slot 5 pin A
    entry(mp_ExtINT, 0, 2, (6 << 2) | 0, 2, 19);
    EXPECT_EQ(27, IO_APIC_get_PCI_irq_vector(0, 3, 1));
    EXPECT_EQ(18, IO_APIC_get_PCI_irq_vector(0, 5, 0));
    EXPECT_EQ(-1, IO_APIC_get_PCI_irq_vector(0, 5, 1));
    EXPECT_EQ(-1, IO_APIC_get_PCI_irq_vector(1, 5, 0));
    EXPECT_EQ(-1, IO_APIC_get_PCI_irq_vector(0, 6, 0));  // not vectored
}

TEST_F(IoApicRules, DefaultTableForConfiguration5)
{
    io_apic_irqs = 0xFFFFDFFB;
    mpc_default_type = 5;
    construct_default_ISA_mptable();
    ASSERT_EQ(14, mp_irq_entries);
    EXPECT_EQ(MP_BUS_ISA, mp_bus_id_to_type[0]);
    EXPECT_EQ(0, mp_irqs[0].mpc_srcbusirq);
    EXPECT_EQ(2, mp_irqs[0].mpc_dstirq);  // the timer on pin 2
    for (int i = 1; i < mp_irq_entries; i++) {
        EXPECT_EQ(mp_irqs[i].mpc_srcbusirq, mp_irqs[i].mpc_dstirq);
        EXPECT_NE(2, mp_irqs[i].mpc_srcbusirq);
        EXPECT_NE(13, mp_irqs[i].mpc_srcbusirq);
    }
    mpc_default_type = 2;
    construct_default_ISA_mptable();
    EXPECT_EQ(MP_BUS_EISA, mp_bus_id_to_type[0]);
    EXPECT_EQ(0, mp_irqs[0].mpc_dstirq);
}

TEST_F(IoApicRules, PinListsGrowIntoTheExtensions)
{
    reset_irq_2_pin();
    add_pin_to_irq(9, 0, 9);
    add_pin_to_irq(9, 1, 4);
    add_pin_to_irq(9, 1, 5);
    EXPECT_EQ(9, irq_2_pin[9].pin);
    int next = irq_2_pin[9].next;
    EXPECT_EQ(224, next);
    EXPECT_EQ(1, irq_2_pin[next].apic);
    EXPECT_EQ(4, irq_2_pin[next].pin);
    EXPECT_EQ(5, irq_2_pin[irq_2_pin[next].next].pin);
    EXPECT_EQ(-1, irq_2_pin[10].pin);
}

// ---- The counter synchronisation's division -------------------------

TEST(Div64, ApproximatesTheQuotientFromBelow)
{
    struct {
        u64 a;
        u32 b;
    } cases[] = {{100, 7}, {0xFFFFFFFFull, 3}, {0x100000000ull, 2}, {0x123456789ABCull, 1000},
                 {0xFFFFFFFFFFFFull, 0xFFFF}, {5, 10}, {0x1000000000000ull, 4}};
    for (auto& c : cases) {
        u64 q = div64(u32(c.a), u32(c.a >> 32), c.b, 0);
        u64 exact = c.a / c.b;
        EXPECT_LE(q, exact) << c.a << "/" << c.b;
        EXPECT_LE(exact - q, 4u) << c.a << "/" << c.b;
    }
    EXPECT_EQ(14u, div64(100, 0, 7, 0));
    EXPECT_EQ(0u, div64(100, 5, 7, 1));
    EXPECT_THROW(div64(100, 0, 0, 0), std::runtime_error);
}

// ---- The timer check's wait ------------------------------------------

// The timer's interrupts come at the given ticks of the independent clock
// (a processor stalled by a busy host takes the ones that came meanwhile as
// one, when it runs again).
TEST(TimerCheck, WaitsForTheSecondInterruptByTicksOfItsOwnClock)
{
    struct {
        const char* what;
        std::vector<int> at;
        bool works;
        int ticks_waited;
    } cases[] = {
        {"a steady timer", {1, 2, 3, 4, 5}, true, 2},
        {"a processor stalled for half a second", {1, 50}, true, 50},
        {"stalled to the last tick", {1, TIMER_CHECK_TICKS}, true, TIMER_CHECK_TICKS},
        {"one interrupt only", {1}, false, TIMER_CHECK_TICKS},
        {"no interrupt", {}, false, TIMER_CHECK_TICKS},
    };
    for (auto& c : cases) {
        int tick = 0;
        auto taken = [&] {
            unsigned long n = 0;
            for (int t : c.at)
                n += t <= tick;
            return n;
        };
        bool works = timer_ticks_arrive(taken, [&] { tick++; }, TIMER_CHECK_TICKS);
        EXPECT_EQ(c.works, works) << c.what;
        EXPECT_EQ(c.ticks_waited, tick) << c.what;
    }
}

}  // namespace
