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
#include <asm/processor.h>

namespace {

constexpr u32 X86_FEATURE_TSC = 1u << 4;
constexpr u32 X86_FEATURE_CMOV = 1u << 15;

constexpr u16 SERIAL_PORT = 0x3F8;
constexpr u16 SERIAL_LSR = SERIAL_PORT + 5;
constexpr u8 LSR_THRE = 0x20;

// The processor's shortcoming, or null when it can run this build.
const char* unfit_processor(const cpu_info& c)
{
    if (c.x86 == 3)
        return "Kernel requires i486+ for 'invlpg' and other features";
    if (!(c.x86_capability & X86_FEATURE_TSC))
        return "Kernel compiled for Pentium+, requires TSC";
    // The compiler's 686 code uses conditional moves throughout.
    if (!(c.x86_capability & X86_FEATURE_CMOV))
        return "Kernel compiled for PPro+, requires CMOV";
    return nullptr;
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

extern "C" void check_processor_early()
{
    const char* why = unfit_processor(boot_cpu_data);
    if (!why)
        return;
    const char* parts[] = {"Kernel panic: ", why, "\n", nullptr};
    early_report(parts);
    for (;;)
        asm volatile("cli; hlt");
}
