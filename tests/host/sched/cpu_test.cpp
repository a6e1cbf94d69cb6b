// Processor identification and /proc/cpuinfo over a fake CPUID, model-
// specific register and Cyrix configuration register layer.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include "sched_fakes.h"
#include <asm/cpu_ops.h>
#include <asm/processor.h>
#include "../../../i386/cpu.h"
#include "../../../kernel/sched_deps.h"
#include <asm/irq.h>
#include <vemox/timer.h>

extern unsigned long max_mapnr;

extern "C" {
cpu_info boot_cpu_data;
cpu_info cpu_data[NR_CPUS];
char ignore_irq13;
int x86_udelay_tsc;
}
unsigned long loops_per_sec = 4096;
unsigned long long rdtsc_fake() { return 0; }
int setup_x86_irq(unsigned int, irq_action*) { return 0; }

namespace {

struct regs4 {
    u32 a, b, c, d;
};
std::map<u32, regs4> leaves;
std::map<u32, std::pair<u32, u32>> msrs;
std::map<u8, u8> cx86;
std::map<u8, bool> cx86_writable;

}  // namespace

void cpuid(u32 op, u32* a, u32* b, u32* c, u32* d)
{
    regs4 r = leaves.count(op) ? leaves[op] : regs4{0, 0, 0, 0};
    *a = r.a;
    *b = r.b;
    *c = r.c;
    *d = r.d;
}
void rdmsr(u32 msr, u32* lo, u32* hi)
{
    *lo = msrs[msr].first;
    *hi = msrs[msr].second;
}
void wrmsr(u32 msr, u32 lo, u32 hi) { msrs[msr] = {lo, hi}; }
u8 getCx86(u8 reg) { return cx86[reg]; }
void setCx86(u8 reg, u8 data)
{
    if (cx86_writable[reg])
        cx86[reg] = data;
}

namespace {

// A vendor string spread over EBX, EDX, ECX as CPUID gives it.
void set_vendor(cpu_info* c, const char* id) { strncpy(c->x86_vendor_id, id, 15); }

void set_name_leaves(const char* name)
{
    char buf[48] = {};
    strncpy(buf, name, 47);
    u32 w[12];
    memcpy(w, buf, 48);
    for (int i = 0; i < 3; i++)
        leaves[0x80000002 + i] = {w[4 * i], w[4 * i + 1], w[4 * i + 2], w[4 * i + 3]};
}

struct Identify : ::testing::Test {
    cpu_info c{};
    void SetUp() override
    {
        leaves.clear();
        msrs.clear();
        cx86.clear();
        cx86_writable.clear();
        boot_cpu_data = cpu_info{};
        c = cpu_info{};
        c.hlt_works_ok = 1;
        c.hard_math = 1;
        c.wp_works_ok = 1;
        fake::messages.clear();
    }
    std::string cpuinfo_of(const cpu_info& one)
    {
        static char page[4096];
        cpu_data[0] = one;
        cpu_online_map = 1;
        int len = get_cpuinfo(page);
        return std::string(page, len);
    }
};

TEST_F(Identify, IntelModelsByFamilyModelAndCache)
{
    struct {
        int family, model, level;
        u32 cache_descriptor;
        const char* name;
        int cache;
    } rows[] = {
        {4, 8, 1, 0, "486 DX/4", -1},
        {5, 4, 1, 0, "Pentium MMX", -1},
        {6, 6, 2, 0x41, "Celeron (Mendocino)", 128},
        {6, 6, 2, 0x42, "Mobile Pentium II", 256},
        {6, 5, 2, 0x00, "Celeron (Covington)", 0},
        {6, 5, 2, 0x43, "Pentium II (Deschutes)", 512},
        {6, 8, 2, 0x82, "Pentium III (Coppermine)", 256},
        {6, 9, 2, 0x44, "06/09" + 0, 1024},  // empty slot: vendor/model
    };
    for (auto& r : rows) {
        SetUp();
        set_vendor(&c, "GenuineIntel");
        c.x86 = r.family;
        c.x86_model = r.model;
        c.cpuid_level = r.level;
        leaves[2] = {0x01, 0, 0, r.cache_descriptor};
        identify_cpu(&c);
        const char* want = r.name;
        if (!strcmp(want, "06/09"))
            want = "00/09";
        EXPECT_STREQ(c.x86_model_id, want) << r.family << "/" << r.model;
        EXPECT_EQ(c.x86_cache_size, r.cache);
        EXPECT_EQ(c.x86_vendor, 0);
    }
}

TEST_F(Identify, UnknownVendorIsNamedByNumbers)
{
    set_vendor(&c, "SomeoneElse!");
    c.x86 = 5;
    c.x86_model = 3;
    c.cpuid_level = 1;
    identify_cpu(&c);
    EXPECT_EQ(c.x86_vendor, 0xff);
    EXPECT_STREQ(c.x86_model_id, "ff/03");
    print_cpu_info(&c);
    EXPECT_EQ(fake::messages, "SomeoneElse! ff/03 stepping 00\n");
}

TEST_F(Identify, PentiumIIISerialNumberIsSwitchedOff)
{
    set_vendor(&c, "GenuineIntel");
    c.x86 = 6;
    c.x86_model = 7;
    c.cpuid_level = 2;
    c.x86_capability = X86_FEATURE_PN;
    identify_cpu(&c);
    EXPECT_EQ(msrs[0x119].first & 0x200000, 0x200000u);
    EXPECT_NE(fake::messages.find("<6>Pentium-III serial number disabled.\n"), std::string::npos);
}

TEST_F(Identify, AmdTakesTheNameAndCachesFromExtendedFunctions)
{
    set_vendor(&c, "AuthenticAMD");
    c.x86 = 6;
    c.x86_model = 1;
    c.cpuid_level = 1;
    leaves[0x80000000] = {0x80000006, 0, 0, 0};
    leaves[0x80000001] = {0, 0, 0, 0x80000011};
    set_name_leaves("AMD Athlon(tm) Processor");
    leaves[0x80000005] = {0, 0, 64u << 24, 64u << 24};
    leaves[0x80000006] = {0, 0, 256u << 16, 0};
    identify_cpu(&c);
    EXPECT_STREQ(c.x86_model_id, "AMD Athlon(tm) Processor");
    EXPECT_EQ(c.x86_capability, 0x80000011u);
    EXPECT_EQ(c.x86_cache_size, 256);
    EXPECT_EQ(fake::messages, "CPU: L1 I Cache: 64K  L1 D Cache: 64K\nCPU: L2 Cache: 256K\n");
}

TEST_F(Identify, AmdK6GetsWriteAllocationOnce)
{
    set_vendor(&c, "AuthenticAMD");
    c.x86 = 5;
    c.x86_model = 8;
    c.x86_mask = 12;
    c.cpuid_level = 1;
    max_mapnr = 64 * 256;  // 64 MB
    identify_cpu(&c);
    EXPECT_STREQ(c.x86_model_id, "K6-2");
    EXPECT_EQ(msrs[0xC0000082].first, ((64u >> 2) << 22) | 0x10000);
    EXPECT_EQ(fake::messages, "<6>Enabling new style K6 write allocation for 64 Mb\n");
    fake::messages.clear();
    identify_cpu(&c);  // already set: left alone, no message
    EXPECT_EQ(fake::messages, "");
}

TEST_F(Identify, CyrixWithoutIdentificationRegistersIsACx486)
{
    for (int fpu : {0, 1}) {
        SetUp();
        set_vendor(&c, "CyrixInstead");
        c.x86 = 4;
        c.cpuid_level = -1;
        c.hard_math = fpu;
        // Neither CCR3 nor CCR2 takes a write.
        identify_cpu(&c);
        EXPECT_STREQ(c.x86_model_id, fpu ? "Cx486DLC" : "Cx486SLC");
    }
}

TEST_F(Identify, Cyrix6x86IsNamedFromItsDeviceRegisters)
{
    set_vendor(&c, "CyrixInstead");
    c.x86 = 5;
    c.cpuid_level = -1;
    cx86_writable[CX86_CCR3] = true;
    cx86[CX86_DIR0] = 0x31;
    cx86[CX86_DIR1] = 0x22;
    identify_cpu(&c);
    EXPECT_STREQ(c.x86_model_id, "6x86L 2x Core/Bus Clock");
    EXPECT_EQ(c.x86_model, 4);
    EXPECT_EQ(c.x86_mask, 2);
    EXPECT_EQ(c.coma_bug, 1);
    EXPECT_TRUE(c.x86_capability & X86_FEATURE_MTRR);
    EXPECT_EQ(Cx86_dir0_msb, 3);
}

TEST_F(Identify, MediaGxLosesTheTimeStampCounter)
{
    set_vendor(&c, "CyrixInstead");
    c.x86 = 5;
    c.cpuid_level = 1;
    c.x86_capability = X86_FEATURE_TSC;
    cx86_writable[CX86_CCR3] = true;
    cx86[CX86_DIR0] = 0x41;
    cx86[CX86_DIR1] = 0x20;
    identify_cpu(&c);
    EXPECT_STREQ(c.x86_model_id, "MediaGX 3x Core/Bus Clock");
    EXPECT_FALSE(c.x86_capability & X86_FEATURE_TSC);
    EXPECT_EQ(c.x86_model, 1);
}

TEST_F(Identify, CpuinfoBlockAndFamilyFifteen)
{
    set_vendor(&c, "GenuineIntel");
    c.x86 = 15;
    c.x86_model = 2;
    c.x86_mask = 7;
    c.cpuid_level = 2;
    c.x86_capability = X86_FEATURE_FPU | X86_FEATURE_TSC | (1u << 6);
    strcpy(c.x86_model_id, "Test CPU");
    c.x86_cache_size = 512;
    c.loops_per_sec = 1998850000u / 1 / 2 * 2;  // about 1998.85 BogoMIPS
    cpu_khz = 999995;
    std::string text = cpuinfo_of(c);
    unsigned long b = (c.loops_per_sec + 2500) / 5000;
    char bogo[64];
    ::snprintf(bogo, sizeof bogo, "bogomips\t: %lu.%02lu\n\n", b / 100, b % 100);
    EXPECT_EQ(text,
              "processor\t: 0\n"
              "vendor_id\t: GenuineIntel\n"
              "cpu family\t: 6\n"
              "model\t\t: 2\n"
              "model name\t: Test CPU\n"
              "stepping\t: 7\n"
              "cpu MHz\t\t: 999.995\n"
              "cache size\t: 512 KB\n"
              "fdiv_bug\t: no\n"
              "hlt_bug\t\t: no\n"
              "sep_bug\t\t: no\n"
              "f00f_bug\t: no\n"
              "coma_bug\t: no\n"
              "fpu\t\t: yes\n"
              "fpu_exception\t: no\n"
              "cpuid level\t: 2\n"
              "wp\t\t: yes\n"
              "flags\t\t: fpu tsc pae\n" +
                  std::string(bogo));
}

TEST_F(Identify, FlagNamesRenamedForIntelStayForOthers)
{
    set_vendor(&c, "GenuineIntel");
    c.x86 = 6;
    c.cpuid_level = 1;
    cpuinfo_of(c);
    cpu_info amd{};
    set_vendor(&amd, "AuthenticAMD");
    amd.x86_vendor = 2;
    amd.x86 = 6;
    amd.cpuid_level = 1;
    amd.x86_capability = (1u << 6) | (1u << 31);
    std::string text = cpuinfo_of(amd);
    EXPECT_NE(text.find("flags\t\t: pae 3dnow\n"), std::string::npos) << text;
}

TEST_F(Identify, CpuinfoOfManyProcessorsStaysWithinThePage)
{
    set_vendor(&c, "GenuineIntel");
    c.x86 = 6;
    c.cpuid_level = 2;
    c.x86_capability = 0xffffffff;  // every flag: the longest block
    strcpy(c.x86_model_id, "A processor with a rather long model name string here");
    for (auto& d : cpu_data)
        d = c;
    cpu_online_map = 0xffffffff;
    static char page[8192];
    memset(page, 'X', sizeof page);
    int len = get_cpuinfo(page);
    EXPECT_LT(len, 4096);
    EXPECT_EQ(page[len], 0);
    EXPECT_EQ(page[4096], 'X');  // nothing beyond the page
    // Only whole blocks.
    EXPECT_EQ(std::string(page + len - 2, 2), "\n\n");
    EXPECT_EQ(std::string(page, 14), "processor\t: 0\n");
    cpu_online_map = 1;
}

}  // namespace
