// The per-processor description written by the head code and completed by
// check_bugs; boot_cpu_data is the boot processor's, cpu_data[] one per
// processor number.
#pragma once
#include <vemox/types.h>
#include <asm/cpu_info_offsets.h>

struct cpu_info {
    u8 x86;                 // family: 3, 4, 5, 6 ...
    u8 x86_vendor;          // 0 Intel, 1 Cyrix, 2 AMD, 3 UMC, 4 NexGen, 5 Centaur, 0xFF unknown
    u8 x86_model;
    u8 x86_mask;            // stepping
    s8 wp_works_ok;         // supervisor writes honour page protection
    s8 hlt_works_ok;
    s8 hard_math;           // a coprocessor is present
    s8 rfu;
    s32 cpuid_level;        // -1 without CPUID
    u32 x86_capability;     // CPUID 1 EDX
    char x86_vendor_id[16];
    char x86_model_id[64];
    s32 x86_cache_size;     // KB, -1 unknown
    s32 fdiv_bug;
    s32 f00f_bug;
    s32 coma_bug;
    u32 loops_per_sec;
    unsigned long* pgd_quick;
    unsigned long* pte_quick;
    u32 pgtable_cache_sz;
};
static_assert(__builtin_offsetof(cpu_info, x86) == CPUINFO_FAMILY);
static_assert(__builtin_offsetof(cpu_info, x86_vendor) == CPUINFO_VENDOR);
static_assert(__builtin_offsetof(cpu_info, x86_model) == CPUINFO_MODEL);
static_assert(__builtin_offsetof(cpu_info, x86_mask) == CPUINFO_STEPPING);
static_assert(__builtin_offsetof(cpu_info, hard_math) == CPUINFO_HARD_MATH);
static_assert(__builtin_offsetof(cpu_info, cpuid_level) == CPUINFO_CPUID_LEVEL);
static_assert(__builtin_offsetof(cpu_info, x86_capability) == CPUINFO_CAPABILITY);
static_assert(__builtin_offsetof(cpu_info, x86_vendor_id) == CPUINFO_VENDOR_ID);
static_assert(sizeof(cpu_info) == CPUINFO_SIZE || sizeof(void*) != 4);

// Capability bits.
constexpr u32 X86_FEATURE_FPU = 1u << 0;
constexpr u32 X86_FEATURE_PSE = 1u << 3;
constexpr u32 X86_FEATURE_TSC = 1u << 4;
constexpr u32 X86_FEATURE_CX8 = 1u << 8;
constexpr u32 X86_FEATURE_APIC = 1u << 9;
constexpr u32 X86_FEATURE_SEP = 1u << 11;
constexpr u32 X86_FEATURE_MTRR = 1u << 12;
constexpr u32 X86_FEATURE_PN = 1u << 18;
constexpr u32 X86_FEATURE_3DNOW = 1u << 31;

constexpr int NR_CPUS = 32;

extern "C" {
extern cpu_info boot_cpu_data;
extern cpu_info cpu_data[NR_CPUS];
}
