// The boot probe: entered by the stand-in loader in place of a kernel, it
// checks the hand-over the kernel relies on (entry state, descriptor table,
// interrupt controllers, boot parameter page, RAM disk and image placement)
// and prints one line per check, then "N passed, N failed".
#include <stddef.h>
#include <stdint.h>
#include <asm/bootparam.h>
#include "../../../boot/text_out.h"

extern "C" {
void probe_main();
void irq_master_stub();
void irq_slave_stub();
void irq_other_stub();
extern char pattern_start[], pattern_end[], image_end[], _end[];

struct [[gnu::packed]] EntryState {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags, cr0;
    uint16_t cs, ds, es, fs, gs, ss;
    uint16_t gdt_limit;
    uint32_t gdt_base;
};
static_assert(sizeof(EntryState) == 58);
[[gnu::section(".entry_state")]] EntryState entry_state = {};
volatile uint32_t irq_master_count, irq_slave_count, irq_other_count;
}

namespace {

constexpr uint32_t PATTERN_SEED_IMAGE = 0x1234567;
constexpr uint32_t PATTERN_SEED_INITRD = 0x7654321;
constexpr uint64_t DIRECT_MAP_LIMIT = 0x38000000;

inline void outb(uint8_t value, uint16_t port) { asm volatile("outb %0,%1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port));
    return v;
}
template <typename T> T peek(uint32_t addr) { return *reinterpret_cast<volatile T*>(addr); }

void serial_putc(char c)
{
    for (int i = 0; i < 100000 && !(inb(0x3FD) & 0x20); i++)
        ;
    outb(uint8_t(c), 0x3F8);
}


unsigned passed, failed;

void check(bool ok, const char* what)
{
    puts(ok ? "probe: ok " : "probe: FAIL ");
    puts(what);
    puts("\n");
    (ok ? passed : failed)++;
}

uint32_t bp32(uint32_t off) { return peek<uint32_t>(bootparam::PAGE_PHYS + off); }
uint16_t bp16(uint32_t off) { return peek<uint16_t>(bootparam::PAGE_PHYS + off); }
uint8_t bp8(uint32_t off) { return peek<uint8_t>(bootparam::PAGE_PHYS + off); }

// Compares memory with the check pattern; returns the first bad offset or
// size when all is well.
uint32_t verify_pattern(const uint8_t* p, uint32_t size, uint32_t seed)
{
    uint32_t x = seed;
    for (uint32_t i = 0; i < size; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (uint32_t b = 0; b < 4 && i + b < size; b++)
            if (p[i + b] != uint8_t(x >> (8 * b)))
                return i + b;
    }
    return size;
}

void check_entry_state()
{
    const EntryState& e = entry_state;
    check(e.cs == 0x10, "entered with CS 0x10");
    check(e.ds == 0x18 && e.es == 0x18 && e.fs == 0x18 && e.gs == 0x18 && e.ss == 0x18,
          "entered with DS, ES, FS, GS and SS 0x18");
    check(e.ebx == 0, "entered with EBX 0 (boot processor)");
    check(!(e.eflags & 0x200), "entered with interrupts off");
    check(!(e.eflags & 0x400), "entered with the direction flag clear");
    check((e.cr0 & 1) && !(e.cr0 & 0x80000000), "entered in protected mode with paging off");
    check(e.esp > 0x10000 && e.esp <= bootparam::PAGE_PHYS, "entered with a stack below the boot page");

    // Flat 4 GB code and data at 0x10 and 0x18; the CPU may have set the
    // accessed bit since.
    auto desc = [&](uint32_t sel) { return peek<uint64_t>(e.gdt_base + sel) & ~(uint64_t(1) << 40); };
    bool in_table = e.gdt_limit >= 0x1F;
    check(in_table && desc(0x10) == 0x00CF9A000000FFFFull, "descriptor 0x10 is flat 32-bit code");
    check(in_table && desc(0x18) == 0x00CF92000000FFFFull, "descriptor 0x18 is flat data");
    check(e.gdt_base + e.gdt_limit < bootparam::PAGE_PHYS, "descriptor table lies below the boot page");
}

// Let one timer and one clock-chip interrupt through and see which vectors
// they arrive on.
void check_interrupt_controllers()
{
    check(inb(0x21) == 0xFF && inb(0xA1) == 0xFF, "every interrupt line masked");

    struct [[gnu::packed]] Gate {
        uint16_t off_lo, sel;
        uint8_t zero, type;
        uint16_t off_hi;
    };
    static Gate idt[256];
    auto set = [](int v, void (*h)()) {
        uint32_t a = uint32_t(uintptr_t(h));
        idt[v] = Gate{uint16_t(a), 0x10, 0, 0x8E, uint16_t(a >> 16)};
    };
    for (int v = 0; v < 256; v++)
        set(v, irq_other_stub);
    set(0x20, irq_master_stub);
    set(0x28, irq_slave_stub);
    struct [[gnu::packed]] {
        uint16_t limit;
        uint32_t base;
    } idtr{sizeof idt - 1, uint32_t(uintptr_t(idt))};
    asm volatile("lidt %0" : : "m"(idtr));

    // Clock chip periodic interrupt (IRQ 8 on the slave).
    outb(0x8B, 0x70);
    uint8_t b = inb(0x71);
    outb(0x8B, 0x70);
    outb(b | 0x40, 0x71);
    outb(0x0C, 0x70);
    inb(0x71);

    outb(0xFA, 0x21);  // timer and cascade
    outb(0xFE, 0xA1);  // clock chip
    asm volatile("sti");
    for (uint32_t i = 0; i < 200000000 && (!irq_master_count || !irq_slave_count); i++)
        asm volatile("pause");
    asm volatile("cli");
    outb(0xFF, 0x21);
    outb(0xFF, 0xA1);
    outb(0x8B, 0x70);
    outb(b, 0x71);

    check(irq_master_count > 0, "timer interrupt arrives on vector 0x20");
    check(irq_slave_count > 0, "clock-chip interrupt arrives on vector 0x28");
    check(irq_other_count == 0, "no interrupt on any other vector");
}

// Extended memory above 1 MB as the machine's CMOS reports it.
uint32_t cmos_ext_mem_k()
{
    auto cmos = [](uint8_t reg) {
        outb(reg, 0x70);
        return inb(0x71);
    };
    uint32_t above16 = cmos(0x34) | uint32_t(cmos(0x35)) << 8;  // 64 KB units above 16 MB
    if (above16)
        return 15 * 1024 + above16 * 64;
    return cmos(0x30) | uint32_t(cmos(0x31)) << 8;
}

bool in(uint32_t off, uint32_t start, uint32_t len) { return off >= start && off < start + len; }

void check_boot_page()
{
    using namespace bootparam;
    uint32_t alt = bp32(ALT_MEM_K);
    puts("probe: ext_mem_k=");
    put_dec(bp16(EXT_MEM_K));
    puts(" alt_mem_k=");
    put_dec(alt);
    puts("\n");
    // The firmware keeps the last part of memory for its own tables.
    uint32_t ram = cmos_ext_mem_k();
    check(alt <= ram && alt + 1024 > ram, "extended memory size is the machine's, less the firmware's tables");
    check(bp16(EXT_MEM_K) == (alt > 0xFFFF ? 0xFFFF : alt), "16-bit memory size is the 32-bit one, clipped");

    check(bp16(CL_MAGIC) == CL_MAGIC_VALUE && bp16(CL_OFFSET) == COMMAND_LINE, "command line magic and offset");
    const char* line = reinterpret_cast<const char*>(PAGE_PHYS + COMMAND_LINE);
    uint32_t len = 0;
    while (len < COMMAND_LINE_SIZE && line[len])
        len++;
    check(len < COMMAND_LINE_SIZE, "command line ends within its 2048 bytes");
    puts("probe: cmdline=[");
    for (uint32_t i = 0; i < len; i++)
        serial_putc(line[i]);
    puts("]\n");

    auto* si = reinterpret_cast<const volatile screen_info*>(PAGE_PHYS + SCREEN_INFO);
    uint8_t rows = peek<uint8_t>(0x484);
    check(si->orig_x == peek<uint8_t>(0x450) && si->orig_y == peek<uint8_t>(0x451) &&
              si->orig_video_mode == peek<uint8_t>(0x449) && si->orig_video_cols == peek<uint8_t>(0x44A) &&
              si->orig_video_lines == (rows ? rows + 1 : 25) &&
              si->orig_video_points == (peek<uint16_t>(0x485) ? peek<uint16_t>(0x485) : 16),
          "screen information matches the BIOS data area");
    check(si->orig_video_isVGA == 1 && si->orig_video_ega_bx == 0x0003, "VGA adapter class and EGA word");

    bool tables_ok = true;
    const uint32_t vectors[2] = {0x41, 0x46};
    for (int i = 0; i < 2; i++) {
        uint32_t far = peek<uint32_t>(vectors[i] * 4);
        uint32_t addr = (far >> 16) * 16 + (far & 0xFFFF);
        for (uint32_t j = 0; j < 16; j++) {
            uint8_t want = addr + 16 <= 0x100000 ? peek<uint8_t>(addr + j) : 0;
            tables_ok &= bp8(DRIVE_INFO + 16 * i + j) == want;
        }
    }
    check(tables_ok, "disk parameter tables from interrupt vectors 0x41 and 0x46");

    check(bp16(ORIG_ROOT_DEV) == 0 && bp16(MOUNT_ROOT_RDONLY) == 1, "root device 0, mounted read-only");
    check(bp8(AUX_DEVICE_INFO) == ((peek<uint16_t>(0x410) & 4) ? 0xAA : 0), "pointing-device byte");
    check(bp8(LOADER_TYPE) != 0, "loader type set");

    // Everything the loader does not write is zero.
    bool rest_zero = true;
    for (uint32_t off = 0; off < 4096; off++) {
        bool field = in(off, 0x00, 2) || in(off, EXT_MEM_K, 2) || in(off, 0x06, 2) || in(off, 0x0A, 2) ||
                     in(off, 0x0E, 4) || in(off, CL_MAGIC, 4) || in(off, DRIVE_INFO, DRIVE_INFO_SIZE) ||
                     in(off, ALT_MEM_K, 4) || in(off, MOUNT_ROOT_RDONLY, 2) || in(off, ORIG_ROOT_DEV, 2) ||
                     in(off, AUX_DEVICE_INFO, 1) || in(off, LOADER_TYPE, 1) || in(off, INITRD_START, 8) ||
                     in(off, COMMAND_LINE, len + 1);
        if (!field && bp8(off)) {
            rest_zero = false;
            puts("probe: boot page byte ");
            put_hex(off);
            puts(" is not zero\n");
            break;
        }
    }
    check(rest_zero, "the rest of the boot page is zero (no description table, no RAM-disk word)");
}

void check_images()
{
    uint32_t bad = verify_pattern(reinterpret_cast<const uint8_t*>(pattern_start),
                                  uint32_t(pattern_end - pattern_start), PATTERN_SEED_IMAGE);
    check(bad == uint32_t(pattern_end - pattern_start), "kernel image copied intact to 1 MB");

    uint32_t start = bp32(bootparam::INITRD_START), size = bp32(bootparam::INITRD_SIZE);
    if (!size) {
        check(start == 0, "no RAM disk: address 0");
        puts("probe: initrd none\n");
        return;
    }
    puts("probe: initrd start=");
    put_hex(start);
    puts(" size=");
    put_dec(size);
    puts("\n");
    uint64_t top = uint64_t(0x100000) + uint64_t(bp32(bootparam::ALT_MEM_K)) * 1024;
    if (top > DIRECT_MAP_LIMIT)
        top = DIRECT_MAP_LIMIT;
    uint64_t end = uint64_t(start) + size;
    check(!(start & 0xFFF), "RAM disk page-aligned");
    check(end <= top && top - end < 4096, "RAM disk at the top of memory below 896 MB");
    check(start >= uint32_t(uintptr_t(_end)), "RAM disk above the kernel image");
    bad = verify_pattern(reinterpret_cast<const uint8_t*>(start), size, PATTERN_SEED_INITRD);
    check(bad == size, "RAM disk content intact");
}

}  // namespace

extern "C" void probe_main()
{
    puts("probe: entered\n");
    check_entry_state();
    check_boot_page();
    check_images();
    check_interrupt_controllers();
    put_dec(passed);
    puts(" passed, ");
    put_dec(failed);
    puts(" failed\n");
}
