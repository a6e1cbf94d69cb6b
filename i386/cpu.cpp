// Processor identification: vendor, model name and cache size of each
// processor's cpu_info, the vendor-specific set-up done while naming
// (AMD K6 write allocation, Cyrix identification registers, Centaur feature
// register, the Pentium III serial number), the start-up report and the
// text of /proc/cpuinfo.
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/init.h>
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include "../kernel/sched_deps.h"
#include <asm/cpu_ops.h>
#include <asm/processor.h>
#include <asm/system.h>
#include "cpu.h"
#include <vemox/pci.h>

enum {
    X86_VENDOR_INTEL = 0,
    X86_VENDOR_CYRIX = 1,
    X86_VENDOR_AMD = 2,
    X86_VENDOR_UMC = 3,
    X86_VENDOR_NEXGEN = 4,
    X86_VENDOR_CENTAUR = 5,
    X86_VENDOR_UNKNOWN = 0xff,
};

unsigned char Cx86_dir0_msb;

namespace {

struct cpu_model_info {
    int vendor;
    int x86;
    const char* model_names[16];
};

// Names by vendor, family and model; an empty slot is null.
const cpu_model_info cpu_models[] = {
    {X86_VENDOR_INTEL, 4,
     {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
      "486 DX/2-WB", "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr}},
    {X86_VENDOR_INTEL, 5,
     {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
      "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX", nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {X86_VENDOR_INTEL, 6,
     {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)", nullptr,
      "Pentium II (Deschutes)", "Mobile Pentium II", "Pentium III (Katmai)",
      "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)", nullptr, nullptr, nullptr,
      nullptr, nullptr}},
    {X86_VENDOR_AMD, 4,
     {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB", "486 DX/4",
      "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT", "Am5x86-WB"}},
    {X86_VENDOR_AMD, 5,
     {"K5/SSA5", "K5", "K5", "K5", nullptr, nullptr, "K6", "K6", "K6-2", "K6-3", nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr}},
    {X86_VENDOR_AMD, 6,
     {"Athlon", "Athlon", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {X86_VENDOR_UMC, 4,
     {nullptr, "U5D", "U5S", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {X86_VENDOR_CENTAUR, 5,
     {nullptr, nullptr, nullptr, nullptr, "C6", nullptr, nullptr, nullptr, "C6-2", nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {X86_VENDOR_NEXGEN, 5,
     {"Nx586", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
};

const char* const cpu_vendor_names[] = {"Intel", "Cyrix", "AMD", "UMC", "NexGen", "Centaur"};

// Cyrix names, fixed width.
const char Cx86_model[][9] = {"Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ", "6x86MX ", "M II ",
                              "Unknown"};
const char Cx486_name[][5] = {"SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2"};
const char Cx486S_name[][4] = {"S", "S2", "Se", "S2e"};
const char Cx486D_name[][4] = {"DX", "DX2", "?", "?", "?", "DX4"};
char Cx86_cb[] = "?.5x Core/Bus Clock";
const char cyrix_model_mult1[] = "12??43";
const char cyrix_model_mult2[] = "12233445";

// Flag names of /proc/cpuinfo; entries are renamed in place by vendor.
const char* x86_cap_flags[32] = {
    "fpu", "vme", "de",   "pse", "tsc", "msr", "6",  "mce", "cx8", "9",   "10",
    "sep", "mtrr", "pge", "14",  "cmov", "16", "17", "psn", "19",  "20",  "21",
    "22",  "mmx", "24",   "kni", "26",  "27",  "28", "29",  "30",  "31"};

[[maybe_unused]] void global_cli_for_cyrix()
{
#ifndef VEMOX_HOST_TEST
    __global_cli();
#endif
}
[[maybe_unused]] void global_sti_for_cyrix()
{
#ifndef VEMOX_HOST_TEST
    __global_sti();
#endif
}

void write_k6_alloc(u32 msr, u32 lo, u32 hi)
{
    unsigned long flags;
    local_irq_save(flags);
#ifndef VEMOX_HOST_TEST
    asm volatile("wbinvd" : : : "memory");
#endif
    wrmsr(msr, lo, hi);
    local_irq_restore(flags);
}

}  // namespace

void get_cpu_vendor(cpu_info* c)
{
    static const struct {
        const char* id;
        int vendor;
    } vendors[] = {
        {"GenuineIntel", X86_VENDOR_INTEL}, {"AuthenticAMD", X86_VENDOR_AMD},
        {"CyrixInstead", X86_VENDOR_CYRIX}, {"UMC UMC UMC ", X86_VENDOR_UMC},
        {"CentaurHauls", X86_VENDOR_CENTAUR}, {"NexGenDriven", X86_VENDOR_NEXGEN},
    };
    c->x86_vendor = X86_VENDOR_UNKNOWN;
    for (const auto& v : vendors) {
        if (!strcmp(c->x86_vendor_id, v.id)) {
            c->x86_vendor = v.vendor;
            return;
        }
    }
}

int get_model_name(cpu_info* c)
{
    u32 n = cpuid_eax(0x80000000);
    if (n <= 0x80000003)
        return 0;
    c->x86_capability = cpuid_edx(0x80000001);
    u32* v = reinterpret_cast<u32*>(c->x86_model_id);
    cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
    cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
    cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
    c->x86_model_id[48] = 0;

    if (c->x86_vendor == X86_VENDOR_AMD &&
        boot_cpu_data.x86 == 5 &&
        (boot_cpu_data.x86_model == 9 ||
         (boot_cpu_data.x86_model == 8 && boot_cpu_data.x86_mask > 7)))
        c->x86_capability |= X86_FEATURE_MTRR;

    u32 dummy, ecx, edx;
    if (n > 0x80000004) {
        cpuid(0x80000005, &dummy, &dummy, &ecx, &edx);
        printk("CPU: L1 I Cache: %dK  L1 D Cache: %dK\n", (int)(edx >> 24), (int)(ecx >> 24));
        c->x86_cache_size = (ecx >> 24) + (edx >> 24);
    }
    if (n > 0x80000005) {
        cpuid(0x80000006, &dummy, &dummy, &ecx, &edx);
        c->x86_cache_size = ecx >> 16;
        printk("CPU: L2 Cache: %dK\n", (int)(ecx >> 16));
    }
    return 1;
}

int amd_model(cpu_info* c)
{
    unsigned long mbytes = max_mapnr >> 8;
    int r = get_model_name(c);
    if (c->x86 == 5 && c->x86_model > 5) {
        u32 l, h;
        if (c->x86_model == 6 || c->x86_model == 7 || (c->x86_model == 8 && c->x86_mask <= 7)) {
            if (mbytes > 508)
                mbytes = 508;
            rdmsr(0xC0000082, &l, &h);
            if ((l & 0x0000FFFF) == 0) {
                l = (1 << 0) | ((mbytes >> 1) << 1);
                write_k6_alloc(0xC0000082, l, h);
                printk(KERN_INFO "Enabling old style K6 write allocation for %d Mb\n", (int)mbytes);
            }
        } else if (c->x86_model == 8 || c->x86_model == 9) {
            if (mbytes > 4092)
                mbytes = 4092;
            rdmsr(0xC0000082, &l, &h);
            if ((l & 0xFFFF0000) == 0) {
                l = ((mbytes >> 2) << 22) | (1 << 16);
                write_k6_alloc(0xC0000082, l, h);
                printk(KERN_INFO "Enabling new style K6 write allocation for %d Mb\n", (int)mbytes);
            }
        }
    }
    return r;
}

namespace {

// Opens and closes the extended configuration registers through CCR3.
[[maybe_unused]] u8 open_cyrix_extended()
{
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
    return ccr3;
}

void do_cyrix_devid(unsigned char* dir0, unsigned char* dir1)
{
    unsigned long flags;
    local_irq_save(flags);
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, ccr3 ^ 0x80);
    getCx86(0xc0);  // dummy read to change the bus state
    if (getCx86(CX86_CCR3) == ccr3) {
        // No identification registers: tell a Cx486S from a Cx486D by
        // whether CCR2 bit 2 is writable.
        u8 ccr2 = getCx86(CX86_CCR2);
        setCx86(CX86_CCR2, ccr2 ^ 0x04);
        getCx86(0xc0);
        if (getCx86(CX86_CCR2) == ccr2) {
            *dir0 = 0xfd;
        } else {
            setCx86(CX86_CCR2, ccr2);
            *dir0 = 0xfe;
        }
        *dir1 = 0;
    } else {
        setCx86(CX86_CCR3, ccr3);
        *dir0 = getCx86(CX86_DIR0);
        *dir1 = getCx86(CX86_DIR1);
    }
    local_irq_restore(flags);
}

}  // namespace

void cyrix_model(cpu_info* c)
{
    unsigned char dir0, dir1;
    do_cyrix_devid(&dir0, &dir1);
    unsigned char dir0_msn = Cx86_dir0_msb = dir0 >> 4;
    unsigned char dir0_lsn = dir0 & 0xf;
    c->x86_model = (dir1 >> 4) + 1;
    c->x86_mask = dir1 & 0xf;
    const char* p = nullptr;

    switch (dir0_msn) {
    case 0:  // Cx486SLC/DLC/SRx/DRx
        p = Cx486_name[dir0_lsn & 7];
        break;
    case 1:  // Cx486S/DX/DX2/DX4
        p = (dir0_lsn & 8) ? Cx486D_name[dir0_lsn & 5] : Cx486S_name[dir0_lsn & 3];
        break;
    case 2:  // 5x86
        Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
        p = Cx86_cb + 2;
        break;
    case 3:  // 6x86/6x86L
        Cx86_cb[1] = ' ';
        Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
        if (dir1 > 0x21) {
            Cx86_cb[0] = 'L';
            p = Cx86_cb;
            c->x86_model++;
        } else {
            p = Cx86_cb + 1;
        }
        c->x86_capability |= X86_FEATURE_MTRR;
        c->coma_bug = 1;
        break;
    case 4:  // MediaGX/GXm
        printk(KERN_INFO "Working around Cyrix MediaGX virtual DMA bug.\n");
        isa_dma_bridge_buggy = 2;
        if (c->cpuid_level == 2) {
            get_model_name(c);
            c->x86_capability &= ~X86_FEATURE_TSC;
            return;
        }
        Cx86_cb[2] = (dir0_lsn & 1) ? '3' : '4';
        p = Cx86_cb + 2;
        c->x86_model = (dir1 & 0x20) ? 1 : 2;
        c->x86_capability &= ~X86_FEATURE_TSC;
        break;
    case 5: {  // 6x86MX/M II
        if (dir1 > 7)
            dir0_msn++;  // M II
        else
            c->coma_bug = 1;
        int tmp = (!(dir0_lsn & 7) || dir0_lsn & 1) ? 2 : 0;
        Cx86_cb[tmp] = cyrix_model_mult2[dir0_lsn & 7];
        p = Cx86_cb + tmp;
        if (((dir1 & 0x0f) > 4) || ((dir1 & 0xf0) == 0x20))
            c->x86_model++;
        c->x86_capability |= X86_FEATURE_MTRR;
        break;
    }
    case 0xf:  // Cyrix 486 without identification registers
        switch (dir0_lsn) {
        case 0xd:
            dir0_msn = 0;
            p = Cx486_name[c->hard_math ? 1 : 0];
            break;
        case 0xe:
            dir0_msn = 0;
            p = Cx486S_name[0];
            break;
        default:
            dir0_msn = 7;
            break;
        }
        break;
    default:
        dir0_msn = 7;
        break;
    }
    strcpy(c->x86_model_id, Cx86_model[dir0_msn & 7]);
    if (p)
        strcat(c->x86_model_id, p);
}

void dodgy_tsc()
{
    get_cpu_vendor(&boot_cpu_data);
    if (boot_cpu_data.x86_vendor == X86_VENDOR_CYRIX)
        cyrix_model(&boot_cpu_data);
}

void identify_cpu(cpu_info* c)
{
    c->loops_per_sec = loops_per_sec;
    c->x86_cache_size = -1;
    const char* p = nullptr;

    get_cpu_vendor(c);
    if (c->x86_vendor == X86_VENDOR_UNKNOWN && c->cpuid_level < 0)
        return;

    if (c->x86_vendor == X86_VENDOR_CYRIX) {
        cyrix_model(c);
        return;
    }
    if (c->x86_vendor == X86_VENDOR_AMD && amd_model(c))
        return;

    if (c->x86_vendor == X86_VENDOR_INTEL && c->cpuid_level > 0 &&
        (c->x86_capability & X86_FEATURE_PN)) {
        u32 lo, hi;
        rdmsr(0x119, &lo, &hi);
        lo |= 0x200000;
        wrmsr(0x119, lo, hi);
        printk(KERN_INFO "Pentium-III serial number disabled.\n");
    }

    if (c->cpuid_level > 1) {
        u32 eax, ebx, ecx, edx;
        cpuid(2, &eax, &ebx, &ecx, &edx);
        switch (edx & 0xff) {
        case 0x41: c->x86_cache_size = 128; break;
        case 0x42:
        case 0x82: c->x86_cache_size = 256; break;
        case 0x43: c->x86_cache_size = 512; break;
        case 0x44:
        case 0x84: c->x86_cache_size = 1024; break;
        case 0x45:
        case 0x85: c->x86_cache_size = 2048; break;
        default: c->x86_cache_size = 0; break;
        }
    }

    for (const cpu_model_info& row : cpu_models) {
        if (row.vendor == c->x86_vendor && row.x86 == c->x86) {
            if (c->x86_model < 16)
                p = row.model_names[c->x86_model & 15];
            if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6) {
                if (c->x86_model == 6 && c->x86_cache_size == 128)
                    p = "Celeron (Mendocino)";
                else if (c->x86_model == 5 && c->x86_cache_size == 0)
                    p = "Celeron (Covington)";
            }
        }
    }

    if (p)
        strcpy(c->x86_model_id, p);
    else
        sprintf(c->x86_model_id, "%02x/%02x", c->x86_vendor, c->x86_model);
}

void print_cpu_info(cpu_info* c)
{
    const char* vendor = nullptr;
    if (c->x86_vendor < sizeof(cpu_vendor_names) / sizeof(cpu_vendor_names[0]))
        vendor = cpu_vendor_names[c->x86_vendor];
    else if (c->cpuid_level >= 0)
        vendor = c->x86_vendor_id;
    if (vendor)
        printk("%s ", vendor);
    if (!c->x86_model_id[0])
        printk("%d86", c->x86);
    else
        printk("%s", c->x86_model_id);
    if (c->x86_mask || c->cpuid_level >= 0)
        printk(" stepping %02x\n", c->x86_mask);
    else
        printk("\n");

    if (c->x86_vendor == X86_VENDOR_CENTAUR) {
        u32 lo, hi;
        rdmsr(0x107, &lo, &hi);
        printk("Centaur FSR was 0x%X ", lo);
        lo |= (1 << 1 | 1 << 2 | 1 << 7);
        printk("now 0x%X\n", lo);
        wrmsr(0x107, lo, hi);
        c->x86_capability |= X86_FEATURE_MTRR;
        if (c->x86_model > 7)
            c->x86_capability |= X86_FEATURE_3DNOW;
        c->x86_capability |= X86_FEATURE_CX8;
    }
}

namespace {

// Writes one processor's block; returns its length.
int cpuinfo_block(char* p, int n, const cpu_info* c)
{
    char* start = p;
    p += sprintf(p,
                 "processor\t: %d\n"
                 "vendor_id\t: %s\n"
                 "cpu family\t: %c\n"
                 "model\t\t: %d\n"
                 "model name\t: %s\n",
                 n, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown",
                 c->x86 == 15 ? '6' : '0' + c->x86, c->x86_model,
                 c->x86_model_id[0] ? c->x86_model_id : "unknown");
    if (c->x86_mask || c->cpuid_level >= 0)
        p += sprintf(p, "stepping\t: %d\n", c->x86_mask);
    else
        p += sprintf(p, "stepping\t: unknown\n");
    if (c->x86_capability & X86_FEATURE_TSC)
        p += sprintf(p, "cpu MHz\t\t: %lu.%03lu\n", cpu_khz / 1000, cpu_khz % 1000);
    if (c->x86_cache_size >= 0)
        p += sprintf(p, "cache size\t: %d KB\n", c->x86_cache_size);

    int sep_bug = 0;
    switch (c->x86_vendor) {
    case X86_VENDOR_CYRIX:
        x86_cap_flags[24] = "cxmmx";
        break;
    case X86_VENDOR_AMD:
        if (c->x86 == 5 && c->x86_model == 6)
            x86_cap_flags[10] = "sep";
        x86_cap_flags[16] = "fcmov";
        x86_cap_flags[31] = "3dnow";
        break;
    case X86_VENDOR_INTEL:
        x86_cap_flags[6] = "pae";
        x86_cap_flags[9] = "apic";
        x86_cap_flags[14] = "mca";
        x86_cap_flags[16] = "pat";
        x86_cap_flags[17] = "pse36";
        x86_cap_flags[18] = "pn";
        x86_cap_flags[24] = "fxsr";
        x86_cap_flags[25] = "xmm";
        sep_bug = c->x86 == 6 && c->cpuid_level >= 0 && (c->x86_capability & X86_FEATURE_SEP) &&
                  c->x86_model <= 2 && c->x86_mask <= 2;
        break;
    case X86_VENDOR_CENTAUR:
        if (c->x86_model > 7)
            x86_cap_flags[31] = "3dnow";
        break;
    }

    p += sprintf(p,
                 "fdiv_bug\t: %s\n"
                 "hlt_bug\t\t: %s\n"
                 "sep_bug\t\t: %s\n"
                 "f00f_bug\t: %s\n"
                 "coma_bug\t: %s\n"
                 "fpu\t\t: %s\n"
                 "fpu_exception\t: %s\n"
                 "cpuid level\t: %d\n"
                 "wp\t\t: %s\n"
                 "flags\t\t:",
                 c->fdiv_bug ? "yes" : "no", c->hlt_works_ok ? "no" : "yes", sep_bug ? "yes" : "no",
                 c->f00f_bug ? "yes" : "no", c->coma_bug ? "yes" : "no",
                 c->hard_math ? "yes" : "no", (c->hard_math && ignore_irq13) ? "yes" : "no",
                 c->cpuid_level, c->wp_works_ok ? "yes" : "no");
    for (int i = 0; i < 32; i++)
        if (c->x86_capability & (1u << i))
            p += sprintf(p, " %s", x86_cap_flags[i]);
    unsigned long b = (c->loops_per_sec + 2500) / 5000;
    p += sprintf(p, "\nbogomips\t: %lu.%02lu\n\n", b / 100, b % 100);
    return p - start;
}

}  // namespace

int get_cpuinfo(char* buffer)
{
    // One block is about 450 bytes: a machine with many processors would
    // overrun the page the caller gave, so stop before a block that might
    // not fit. Blocks are formatted in place (a copy on the stack would
    // take a kernel stack's page quarter).
    constexpr int PAGE = 4096;
    constexpr int MAX_BLOCK = 1024;
    char* p = buffer;
    int ncpus = config::install_build ? 1 : NR_CPUS;
    for (int n = 0; n < ncpus; n++) {
        if (!(cpu_online_map & (1ul << n)))
            continue;
        const cpu_info* c = config::smp ? &cpu_data[n] : &boot_cpu_data;
        // Until the multiprocessor start-up stores the boot processor's
        // record, its entry is empty and the boot record stands for it.
        if (!c->x86)
            c = &boot_cpu_data;
        if ((p - buffer) + MAX_BLOCK + 64 >= PAGE)
            break;
        p += cpuinfo_block(p, n, c);
    }
    *p = 0;
    return p - buffer;
}
