// kernel-enterprise's first check, on processor records as CPUID fills them
// for the processors QEMU offers, and the multiprocessor-table search it
// makes on its own before anything compiled for a 686 runs.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include <asm/mptable.h>
#include <asm/processor.h>
#include "../../../i386/cpu_check.h"

extern "C" {
cpu_info boot_cpu_data;
}

namespace {

constexpr u32 FPU = 1u << 0, TSC = 1u << 4, CX8 = 1u << 8, APIC = 1u << 9, CMOV = 1u << 15;

cpu_info processor(u8 family, u32 edx)
{
    cpu_info c{};
    c.x86 = family;
    c.cpuid_level = family > 3 ? 1 : -1;
    c.x86_capability = edx;
    return c;
}

TEST(EarlyProcessorCheck, RefusalsInTheOrderOfTheChecks)
{
    const char* i486 = "Kernel requires i486+ for 'invlpg' and other features";
    const char* tsc = "Kernel compiled for Pentium+, requires TSC";
    const char* apic = "Kernel compiled for PPro+, assumes local APIC without read-before-write bug";
    const char* cmov = "Kernel compiled for PPro+, requires CMOV";
    struct {
        const char* name;
        cpu_info c;
        bool mp_table;
        const char* want;
    } cases[] = {
        {"386", processor(3, 0), false, i486},
        {"386 with a table", processor(3, 0), true, i486},
        {"486", processor(4, FPU), true, tsc},
        {"pentium with the firmware's table", processor(5, FPU | TSC | CX8), true, apic},
        {"pentium board without a table", processor(5, FPU | TSC | CX8), false, cmov},
        {"pentium2 without cmov", processor(6, FPU | TSC | CX8 | APIC), true, cmov},
        {"pentium2 without tsc", processor(6, FPU | CX8 | APIC | CMOV), true, tsc},
        {"pentium2", processor(6, FPU | TSC | CX8 | APIC | CMOV), true, nullptr},
        {"pentium2 alone", processor(6, FPU | TSC | CX8 | APIC | CMOV), false, nullptr},
        {"family 15", processor(15, FPU | TSC | CX8 | APIC | CMOV), true, nullptr},
    };
    for (auto& t : cases) {
        const char* got = unfit_processor(t.c, t.mp_table);
        EXPECT_STREQ(got, t.want) << t.name;
    }
}

// A floating pointer at a 16-byte boundary of a BIOS-like area.
std::vector<u8> area_with(u32 at, u8 length, u8 revision, bool good_sum, const char* sig = "_MP_")
{
    std::vector<u8> area(0x400, 0x5A);
    intel_mp_floating f{};
    memcpy(f.mpf_signature, sig, 4);
    f.mpf_physptr = 0xF0100;
    f.mpf_length = length;
    f.mpf_revision = revision;
    u8 sum = 0;
    const u8* b = reinterpret_cast<const u8*>(&f);
    for (size_t i = 0; i < sizeof f; i++)
        sum = u8(sum + b[i]);
    f.mpf_checksum = u8(-sum + (good_sum ? 0 : 1));
    memcpy(area.data() + at, &f, sizeof f);
    return area;
}

TEST(EarlyProcessorCheck, FindsOnlyAValidFloatingPointer)
{
    struct {
        const char* name;
        std::vector<u8> area;
        bool want;
    } cases[] = {
        {"revision 4", area_with(0x3F0, 1, 4, true), true},
        {"revision 1", area_with(0x100, 1, 1, true), true},
        {"bad checksum", area_with(0x100, 1, 4, false), false},
        {"length 2", area_with(0x100, 2, 4, true), false},
        {"revision 2", area_with(0x100, 1, 2, true), false},
        {"other signature", area_with(0x100, 1, 4, true, "_PM_"), false},
        {"nothing", std::vector<u8>(0x400, 0), false},
    };
    for (auto& t : cases)
        EXPECT_EQ(mp_floating_in(t.area.data(), u32(t.area.size())), t.want) << t.name;

    // Off a 16-byte boundary it is not looked at, and a pointer that would
    // run past the area's end is not read.
    std::vector<u8> shifted(0x410, 0);
    auto good = area_with(0, 1, 4, true);
    memcpy(shifted.data() + 8, good.data(), 16);
    EXPECT_FALSE(mp_floating_in(shifted.data(), u32(shifted.size())));
    EXPECT_FALSE(mp_floating_in(good.data(), 8));
}

}  // namespace
