// The stand-in PC boot loader: takes the multiboot hand-over from QEMU, puts
// the kernel image and the initial RAM disk where a PC boot loader would,
// writes the boot parameter page and enters the kernel's first byte in
// 32-bit protected mode. It knows nothing of the kernel's insides.
#include <stddef.h>
#include <stdint.h>
#include <asm/bootparam.h>
#include "layout.h"
#include "multiboot.h"
#include "placement.h"
#include "text_out.h"
#include "apm_standin.h"
#include "video.h"

namespace boot {
const char* set_video_mode(const VideoMode& m, uint32_t boot_page);
}

extern "C" {
[[noreturn]] void loader_main(uint32_t magic, uint32_t info_addr);
[[noreturn]] void boot_enter_kernel(uint32_t src, uint32_t size);
extern char _loader_start[], _loader_end[];
}

namespace {

constexpr uint32_t COMMAND_LINE_MAX = bootparam::COMMAND_LINE_SIZE - 1;
constexpr uint8_t LOADER_TYPE_VALUE = 0x01;
constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint32_t LOW_MEMORY_END = 0x100000;

inline void outb(uint8_t value, uint16_t port) { asm volatile("outb %0,%1" : : "a"(value), "Nd"(port)); }
inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void io_delay() { outb(0, 0x80); }

// Physical memory is addressed directly: paging is off, segments are flat.
template <typename T> T peek(uint32_t addr) { return *reinterpret_cast<volatile T*>(addr); }
template <typename T> void poke(uint32_t addr, T value) { *reinterpret_cast<volatile T*>(addr) = value; }

// Messages go to COM1, polled: this only runs before the kernel, once.
constexpr uint16_t COM1 = 0x3F8;
bool serial_ready;

void serial_init()
{
    outb(0x00, COM1 + 1);  // no interrupts
    outb(0x80, COM1 + 3);  // divisor latch
    outb(0x01, COM1 + 0);  // 115200 baud
    outb(0x00, COM1 + 1);
    outb(0x03, COM1 + 3);  // 8 bits, no parity, 1 stop bit
    outb(0x07, COM1 + 2);  // FIFO on and cleared
    outb(0x03, COM1 + 4);  // DTR, RTS
    serial_ready = true;
}

void serial_putc(char c)
{
    if (!serial_ready)
        serial_init();
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
        ;
    outb(uint8_t(c), COM1);
}


[[noreturn]] void halt()
{
    for (;;)
        asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* what)
{
    puts("vemox-loader: error: ");
    puts(what);
    puts("\nvemox-loader: halted\n");
    halt();
}

// The module string holds the file name QEMU was given (and anything after
// it): the first word names the module in messages.
void put_module_name(uint32_t string)
{
    if (!string)
        return;
    puts(" (");
    for (uint32_t i = 0; i < 200; i++) {
        char c = peek<char>(string + i);
        if (!c || c == ' ')
            break;
        serial_putc(c);
    }
    puts(")");
}

// QEMU passes "loader-path <append text>": the first word is not ours.
const char* strip_loader_path(const char* s)
{
    while (*s == ' ')
        s++;
    while (*s && *s != ' ')
        s++;
    while (*s == ' ')
        s++;
    return s;
}

void write_command_line(const char* line)
{
    uint32_t n = 0;
    uint32_t base = bootparam::PAGE_PHYS + bootparam::COMMAND_LINE;
    for (; line[n] && n < COMMAND_LINE_MAX; n++)
        poke<char>(base + n, line[n]);
    poke<char>(base + n, 0);
    if (line[n])
        puts("vemox-loader: warning: command line cut to 2047 bytes\n");
    poke<uint16_t>(bootparam::PAGE_PHYS + bootparam::CL_MAGIC, bootparam::CL_MAGIC_VALUE);
    poke<uint16_t>(bootparam::PAGE_PHYS + bootparam::CL_OFFSET, uint16_t(bootparam::COMMAND_LINE));
}

// The screen as the BIOS left it, from its data area at 0x400.
void write_screen_info()
{
    auto* si = reinterpret_cast<volatile screen_info*>(bootparam::PAGE_PHYS + bootparam::SCREEN_INFO);
    si->orig_x = peek<uint8_t>(0x450);
    si->orig_y = peek<uint8_t>(0x451);
    si->orig_video_mode = peek<uint8_t>(0x449);
    si->orig_video_cols = peek<uint8_t>(0x44A);
    si->orig_video_ega_bx = 0x0003;  // an EGA-class adapter with colour
    uint8_t rows = peek<uint8_t>(0x484);
    si->orig_video_lines = rows ? uint8_t(rows + 1) : 25;
    si->orig_video_isVGA = 1;
    uint16_t points = peek<uint16_t>(0x485);
    si->orig_video_points = points ? points : 16;
}

// The BIOS fixed-disk parameter tables behind interrupt vectors 0x41 and
// 0x46, when they lie in the first megabyte.
void write_drive_info()
{
    const uint32_t vectors[2] = {0x41, 0x46};
    for (int i = 0; i < 2; i++) {
        uint32_t far = peek<uint32_t>(vectors[i] * 4);
        uint32_t addr = (far >> 16) * 16 + (far & 0xFFFF);
        uint32_t dest = bootparam::PAGE_PHYS + bootparam::DRIVE_INFO + 16 * i;
        bool valid = addr + 16 <= LOW_MEMORY_END;
        for (uint32_t j = 0; j < 16; j++)
            poke<uint8_t>(dest + j, valid ? peek<uint8_t>(addr + j) : 0);
    }
}

void write_boot_page(uint32_t mem_upper_k, const char* command_line, const boot::Plan& plan)
{
    const uint32_t page = bootparam::PAGE_PHYS;
    for (uint32_t off = 0; off < PAGE_SIZE; off += 4)
        poke<uint32_t>(page + off, 0);

    write_screen_info();
    poke<uint16_t>(page + bootparam::EXT_MEM_K, uint16_t(mem_upper_k > 0xFFFF ? 0xFFFF : mem_upper_k));
    poke<uint32_t>(page + bootparam::ALT_MEM_K, mem_upper_k);
    write_command_line(command_line);
    write_drive_info();
    // No system description table: its length word stays 0.
    poke<uint16_t>(page + bootparam::ORIG_ROOT_DEV, 0);      // the kernel's "root=" sets it
    poke<uint16_t>(page + bootparam::MOUNT_ROOT_RDONLY, 1);  // "rw" clears it
    if (peek<uint16_t>(0x410) & 0x0004)                      // equipment word: pointing device
        poke<uint8_t>(page + bootparam::AUX_DEVICE_INFO, 0xAA);
    poke<uint8_t>(page + bootparam::LOADER_TYPE, LOADER_TYPE_VALUE);
    poke<uint32_t>(page + bootparam::INITRD_START, plan.initrd_dest);
    poke<uint32_t>(page + bootparam::INITRD_SIZE, plan.initrd_size);
}

// Both 8259A controllers: vectors 0x20 and 0x28, cascade on line 2, every
// line masked until the kernel's own interrupt set-up.
void init_pics()
{
    outb(0x11, 0x20); io_delay();  // ICW1: edge, cascade, ICW4 follows
    outb(0x11, 0xA0); io_delay();
    outb(0x20, 0x21); io_delay();  // ICW2: vector bases
    outb(0x28, 0xA1); io_delay();
    outb(0x04, 0x21); io_delay();  // ICW3: slave on line 2
    outb(0x02, 0xA1); io_delay();
    outb(0x01, 0x21); io_delay();  // ICW4: 8086 mode
    outb(0x01, 0xA1); io_delay();
    outb(0xFF, 0x21); io_delay();
    outb(0xFF, 0xA1); io_delay();
}

// The runner asks for a graphics mode with "video=WxHxD" after the kernel
// image's file name (the kernel's own command line stays untouched). A mode
// that cannot be set leaves the text screen.
void set_boot_video_mode(uint32_t module_string)
{
    boot::VideoMode mode;
    bool malformed;
    if (!boot::find_video_option(reinterpret_cast<const char*>(module_string), &mode, &malformed)) {
        if (malformed)
            puts("vemox-loader: warning: video= takes WIDTHxHEIGHTxDEPTH (depth 8, 15, 16, 24 or 32); "
                 "text mode kept\n");
        return;
    }
    if (const char* err = boot::set_video_mode(mode, bootparam::PAGE_PHYS)) {
        puts("vemox-loader: warning: ");
        puts(err);
        puts("; text mode kept\n");
        return;
    }
    puts("vemox-loader: video mode ");
    put_dec(mode.width);
    puts("x");
    put_dec(mode.height);
    puts("x");
    put_dec(mode.depth);
    puts("\n");
}

}  // namespace

extern "C" void loader_main(uint32_t magic, uint32_t info_addr)
{
    if (magic != multiboot::BOOT_MAGIC)
        fail("not started by a multiboot loader");
    auto* info = reinterpret_cast<const multiboot::info*>(info_addr);
    if (!(info->flags & multiboot::INFO_MEMORY))
        fail("the memory size was not passed");
    if (!(info->flags & multiboot::INFO_MODS) || info->mods_count == 0)
        fail("no kernel image: pass it as the first module (-initrd \"kernel[,ramdisk]\")");
    if (info->mods_count > 2)
        fail("too many modules: expected the kernel image and at most one RAM disk");

    auto* mods = reinterpret_cast<const multiboot::module*>(info->mods_addr);
    boot::Layout layout{};
    layout.mem_top = uint64_t(LOW_MEMORY_END) + uint64_t(info->mem_upper) * 1024;
    layout.loader = {uint32_t(uintptr_t(_loader_start)), uint32_t(uintptr_t(_loader_end))};
    layout.kernel = {mods[0].mod_start, mods[0].mod_end};
    layout.has_initrd = info->mods_count > 1;
    if (layout.has_initrd)
        layout.initrd = {mods[1].mod_start, mods[1].mod_end};
    bool malformed;
    if (boot::find_initrd_option(reinterpret_cast<const char*>(mods[0].string), &layout.initrd_at, &malformed) &&
        layout.has_initrd) {
        puts("vemox-loader: RAM disk at ");
        put_hex(layout.initrd_at);
        puts("\n");
    }
    if (malformed)
        fail("initrd= takes an address");

    boot::Plan plan = boot::plan_placement(layout);
    if (plan.error != boot::PlanError::none) {
        puts("vemox-loader: kernel image");
        put_module_name(mods[0].string);
        puts(" ");
        put_dec(layout.kernel.size());
        puts(" bytes at ");
        put_hex(layout.kernel.start);
        if (layout.has_initrd) {
            puts(", RAM disk");
            put_module_name(mods[1].string);
            puts(" ");
            put_dec(layout.initrd.size());
            puts(" bytes at ");
            put_hex(layout.initrd.start);
        }
        puts(", memory ");
        put_dec(uint32_t(layout.mem_top >> 10));
        puts(" KB\n");
        fail(boot::plan_error_text(plan.error));
    }

    // The command line lives in QEMU's area next to the modules: copy it
    // into the boot page before anything moves.
    const char* cmdline = "";
    if (info->flags & multiboot::INFO_CMDLINE)
        cmdline = strip_loader_path(reinterpret_cast<const char*>(info->cmdline));
    write_boot_page(info->mem_upper, cmdline, plan);
    set_boot_video_mode(mods[0].string);
    platform_apm::install(bootparam::PAGE_PHYS);

    // The RAM disk moves before the kernel, so that the kernel copy may
    // cover its old place.
    if (plan.initrd_size)
        boot::move_bytes(reinterpret_cast<void*>(plan.initrd_dest),
                         reinterpret_cast<const void*>(plan.initrd_src), plan.initrd_size);
    init_pics();
    boot_enter_kernel(plan.kernel_src, plan.kernel_size);
}
