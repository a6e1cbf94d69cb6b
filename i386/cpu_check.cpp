// The first check of a build for 686-class processors: it runs from the
// head code before any other compiled code, on the boot processor, and is
// itself compiled for a 386 (see sources.cmake), since everything else in
// such a build may use instructions an older processor lacks (cmov in the
// formatter is enough to hang it silently). Nothing it calls is compiled
// otherwise: a refused processor gets its message written straight to the
// first serial port and the text screen, and the processor stops.
#include <vemox/config.h>
#include <vemox/types.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/mptable.h>
#include <asm/processor.h>
#include "cpu_check.h"

namespace {

constexpr u32 X86_FEATURE_CMOV = 1u << 15;

constexpr u16 SERIAL_PORT = 0x3F8;
constexpr u16 SERIAL_LSR = SERIAL_PORT + 5;
constexpr u8 LSR_THRE = 0x20;

const u8* early_phys(u32 addr) { return reinterpret_cast<const u8*>(PAGE_OFFSET + addr); }

// The multiprocessor table is looked for where the full reader looks later
// (the first kilobyte, the last kilobyte of base memory, the BIOS area, the
// extended BIOS data area); that reader is compiled for a 686 and cannot
// run yet.
bool early_mp_table()
{
    if (mp_floating_in(early_phys(0), 0x400) || mp_floating_in(early_phys(639 * 0x400), 0x400) ||
        mp_floating_in(early_phys(0xF0000), 0x10000))
        return true;
    u32 ebda = u32(*reinterpret_cast<const volatile u16*>(early_phys(0x40E))) << 4;
    return ebda && ebda + 0x1000 <= 0x100000 && mp_floating_in(early_phys(ebda), 0x1000);
}

void serial_put(char ch)
{
    for (int spin = 0; spin < 100000 && !(inb(SERIAL_LSR) & LSR_THRE); spin++)
        ;
    outb(u8(ch), SERIAL_PORT);
}

// Writes the line to the serial port and the top of the text screen.
void early_report(const char* const* parts)
{
    volatile u16* screen = reinterpret_cast<volatile u16*>(PAGE_OFFSET + 0xB8000);
    int col = 0;
    for (const char* const* part = parts; *part; part++) {
        for (const char* s = *part; *s; s++) {
            if (*s == '\n')
                serial_put('\r');
            serial_put(*s);
            if (*s != '\n' && col < 80)
                screen[col++] = u16(0x0700 | u8(*s));
        }
    }
}

}  // namespace

const char* unfit_processor(const cpu_info& c, bool mp_table)
{
    if (c.x86 == 3)
        return "Kernel requires i486+ for 'invlpg' and other features";
    if (!(c.x86_capability & X86_FEATURE_TSC))
        return "Kernel compiled for Pentium+, requires TSC";
    if (mp_table && c.x86 <= 5)
        return "Kernel compiled for PPro+, assumes local APIC without read-before-write bug";
    // The compiler's 686 code uses conditional moves throughout, so a
    // family-5 board without a multiprocessor table is refused as well.
    if (!(c.x86_capability & X86_FEATURE_CMOV))
        return "Kernel compiled for PPro+, requires CMOV";
    return nullptr;
}

bool mp_floating_in(const u8* area, u32 length)
{
    for (u32 off = 0; off + sizeof(intel_mp_floating) <= length; off += 16) {
        const u8* p = area + off;
        if (p[0] != '_' || p[1] != 'M' || p[2] != 'P' || p[3] != '_')
            continue;
        const auto* mpf = reinterpret_cast<const intel_mp_floating*>(p);
        u8 sum = 0;
        for (u32 i = 0; i < sizeof(intel_mp_floating); i++)
            sum = u8(sum + p[i]);
        if (mpf->mpf_length == 1 && sum == 0 &&
            (mpf->mpf_revision == 1 || mpf->mpf_revision == 4))
            return true;
    }
    return false;
}

extern "C" void check_processor_early()
{
    const char* why = unfit_processor(boot_cpu_data, early_mp_table());
    if (!why)
        return;
    const char* parts[] = {"Kernel panic: ", why, "\n", nullptr};
    early_report(parts);
    for (;;)
        asm volatile("cli; hlt");
}
