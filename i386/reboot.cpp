// The machine-level ends of the system: restart through the keyboard
// controller or the BIOS reset entry, halt, power-off, and "reboot=".
#include <vemox/compiler.h>
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include <vemox/panic.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/system.h>
#include <vemox/export.h>

int reboot_mode;
int reboot_thru_bios;
// Until power management installs its own, the chipset's soft-off (which
// returns on a board it does not know).
void (*acpi_power_off)() = chipset_power_off;

// "reboot=": w warm, c cold, b through the BIOS, h hard (keyboard
// controller); only the first letter of each comma-separated item counts.
void __init reboot_setup(char* str, int*)
{
    while (*str) {
        switch (*str) {
        case 'w':
            reboot_mode = 0x1234;
            break;
        case 'c':
            reboot_mode = 0;
            break;
        case 'b':
            reboot_thru_bios = 1;
            break;
        case 'h':
            reboot_thru_bios = 0;
            break;
        }
        while (*str && *str != ',')
            str++;
        if (*str == ',')
            str++;
    }
}

namespace {

struct [[gnu::packed]] dt_register {
    unsigned short limit;
    unsigned long base;
};
static_assert(sizeof(dt_register) == 6);

// 16-bit code at base 0 and 16-bit data at base 0x100, both 64 KB.
alignas(8) const unsigned long long real_mode_gdt_entries[3] = {
    0x0000000000000000ULL,
    0x00009a000000ffffULL,
    0x000092000100ffffULL,
};
dt_register real_mode_gdt;
const dt_register real_mode_idt = {0x3ff, 0};
const dt_register no_idt = {0, 0};

// Runs in 16-bit protected mode: paging and caches off, then protection
// off; the caller's code follows it directly.
const unsigned char real_mode_switch[] = {
    0x66, 0x0f, 0x20, 0xc0,                    // movl  %cr0,%eax
    0x66, 0x83, 0xe0, 0x11,                    // andl  $0x00000011,%eax
    0x66, 0x0d, 0x00, 0x00, 0x00, 0x60,        // orl   $0x60000000,%eax
    0x66, 0x0f, 0x22, 0xc0,                    // movl  %eax,%cr0
    0x66, 0x0f, 0x22, 0xd8,                    // movl  %eax,%cr3
    0x66, 0x0f, 0x20, 0xc3,                    // movl  %cr0,%ebx
    0x66, 0x81, 0xe3, 0x00, 0x00, 0x00, 0x60,  // andl  $0x60000000,%ebx
    0x74, 0x02,                                // jz    f
    0x0f, 0x08,                                // invd
    0x24, 0x10,                                // f: andb $0x10,%al
    0x66, 0x0f, 0x22, 0xc0,                    // movl  %eax,%cr0
};
static_assert(sizeof(real_mode_switch) == 43);

const unsigned char jump_to_bios[] = {0xea, 0x00, 0x00, 0xff, 0xff};  // ljmp $0xffff,$0x0000
static_assert(sizeof(jump_to_bios) == 5);

constexpr unsigned long REAL_MODE_CODE_END = 0x1000 - 100;
constexpr unsigned long REAL_MODE_SWITCH_AT = REAL_MODE_CODE_END - sizeof(real_mode_switch);
static_assert(REAL_MODE_SWITCH_AT == 0xf71);

// The BIOS warm-boot flag word, written through the direct mapping.
void set_warm_boot_flag()
{
    *reinterpret_cast<volatile unsigned short*>(__va(0x472)) = static_cast<unsigned short>(reboot_mode);
}

void kb_wait()
{
    for (int i = 0; i < 0x10000; i++) {
        if ((inb_p(0x64) & 0x02) == 0)
            break;
    }
}

}  // namespace

void machine_real_restart(const unsigned char* code, int length)
{
    if constexpr (config::smp)
        __global_cli();
    else
        asm volatile("cli");

    // CMOS shutdown status: normal reset, non-maskable interrupts off.
    outb_p(0x8f, 0x70);
    outb_p(0x00, 0x71);

    // Low memory at its physical address: the kernel's mappings copied to
    // the bottom of the directory, page 0 present and writable.
    memcpy(swapper_pg_dir, swapper_pg_dir + USER_PTRS_PER_PGD, sizeof(swapper_pg_dir[0]) * 256);
    pg0[0] = 3;
    current->thread.cr3 = __pa(reinterpret_cast<unsigned long>(swapper_pg_dir));
    asm volatile("movl %0,%%cr3" : : "r"(current->thread.cr3) : "memory");

    set_warm_boot_flag();

    memcpy(reinterpret_cast<void*>(__va(REAL_MODE_SWITCH_AT)), real_mode_switch, sizeof(real_mode_switch));
    memcpy(reinterpret_cast<void*>(__va(REAL_MODE_CODE_END)), code, length);

    real_mode_gdt.limit = 0x17;
    real_mode_gdt.base = reinterpret_cast<unsigned long>(real_mode_gdt_entries);
    asm volatile("lidt %0" : : "m"(real_mode_idt));
    asm volatile("lgdt %0" : : "m"(real_mode_gdt));
    asm volatile(
        "movl $0x0010,%%eax\n\t"
        "movl %%eax,%%ds\n\t"
        "movl %%eax,%%es\n\t"
        "movl %%eax,%%fs\n\t"
        "movl %%eax,%%gs\n\t"
        "movl %%eax,%%ss\n\t"
        "ljmp $0x0008,%0"
        :
        : "i"(REAL_MODE_SWITCH_AT)
        : "eax", "memory");
    __builtin_unreachable();
}

void machine_restart(char*)
{
    if constexpr (config::io_apic)
        init_pic_mode();

    if (reboot_thru_bios)
        machine_real_restart(jump_to_bios, sizeof(jump_to_bios));

    set_warm_boot_flag();
    for (;;) {
        for (int i = 0; i < 100; i++) {
            kb_wait();
            __const_udelay(50 * 0x10c6);
            outb(0xfe, 0x64);  // pulse the processor's reset line
            __const_udelay(50 * 0x10c6);
        }
        // With no interrupt table the breakpoint shuts the processor down,
        // which resets it.
        asm volatile("lidt %0; int3" : : "m"(no_idt));
    }
}

// Every processor stops for good with interrupts off: the others through
// the stop request, this one last. Returning would leave the machine
// running its programs after "System halted.".
void machine_halt()
{
    smp_send_stop();
    stop_this_cpu();
}

void machine_power_off()
{
    if (acpi_power_off)
        acpi_power_off();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(machine_restart);
EXPORT_SYMBOL(machine_halt);
EXPORT_SYMBOL(machine_power_off);
}  // namespace
