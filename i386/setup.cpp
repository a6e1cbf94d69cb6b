// setup_arch: what the boot loader left in the boot parameter page (copied
// by the head code into empty_zero_page), the memory size and the command
// line.
#include "setup_cmdline.h"
#include <asm/apm_bios.h>
#include <asm/bootparam.h>
#include <asm/processor.h>
#include <vemox/bigmem.h>
#include <vemox/config.h>
#include <vemox/console_struct.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
cpu_info boot_cpu_data = {.wp_works_ok = -1, .hlt_works_ok = 1, .cpuid_level = -1};
cpu_info cpu_data[NR_CPUS];
unsigned long mmu_cr4_features;
char command_line[256];
char saved_command_line[256];
unsigned long i386_endbase;
unsigned char drive_info[32];
screen_info screen_info;
struct apm_bios_info apm_bios_info;
int MCA_bus;
unsigned char machine_id, machine_submodel_id, BIOS_revision;
unsigned char aux_device_present;
}

namespace {

constexpr unsigned long MAXMEM = BIGMEM_LOW_END;  // 896 MB: what can be mapped directly

template <typename T>
T boot_param(unsigned offset)
{
    T value;
    memcpy(&value, empty_zero_page + offset, sizeof(T));
    return value;
}

}  // namespace

__init void setup_arch(char** cmdline_p, unsigned long* memory_start_p, unsigned long* memory_end_p)
{
    using namespace bootparam;

    ROOT_DEV = boot_param<u16>(ORIG_ROOT_DEV);
    memcpy(drive_info, empty_zero_page + DRIVE_INFO, DRIVE_INFO_SIZE);
    memcpy(&screen_info, empty_zero_page + SCREEN_INFO, SCREEN_INFO_SIZE);
    memcpy(&apm_bios_info, empty_zero_page + APM_BIOS_INFO, APM_BIOS_INFO_SIZE);
    if (boot_param<u16>(SYS_DESC_TABLE) != 0) {
        const unsigned char* table = reinterpret_cast<unsigned char*>(empty_zero_page + SYS_DESC_TABLE);
        MCA_bus = table[5] & 2;
        machine_id = table[2];
        machine_submodel_id = table[3];
        BIOS_revision = table[4];
    }
    aux_device_present = boot_param<u8>(AUX_DEVICE_INFO);

    unsigned long memory_end = (1ul << 20) + (unsigned long)boot_param<u16>(EXT_MEM_K) * 1024;
    unsigned long alt_end = (1ul << 20) + (unsigned long)boot_param<u32>(ALT_MEM_K) * 1024;
    if (alt_end > memory_end)
        memory_end = alt_end;
    memory_end &= ~0xffful;

    u16 rd_word = boot_param<u16>(RAMDISK_FLAGS);
    rd_image_start = rd_word & RAMDISK_IMAGE_START_MASK;
    rd_prompt = (rd_word & RAMDISK_PROMPT_FLAG) != 0;
    rd_doload = (rd_word & RAMDISK_LOAD_FLAG) != 0;
    if (boot_param<u16>(MOUNT_ROOT_RDONLY) == 0)
        root_mountflags &= ~1;

    init_mm_layout((unsigned long)_text, (unsigned long)_etext, (unsigned long)_edata,
                   (unsigned long)_end);

    const char* from = empty_zero_page + COMMAND_LINE;
    memcpy(saved_command_line, from, sizeof(saved_command_line));
    saved_command_line[sizeof(saved_command_line) - 1] = '\0';

    // "mem=" may not go below the kernel image and a megabyte for the
    // start-up tables and the allocators' first pages.
    unsigned long image_end = ((unsigned long)_end - PAGE_OFFSET + 0xffful) & ~0xffful;
    boot_memory_words words = {memory_end, 0, false, false, image_end + (1ul << 20)};
    copy_boot_command_line(from, command_line, &words);
    memory_end = words.memory_end;
    if (words.nopentium)
        boot_cpu_data.x86_capability &= ~X86_FEATURE_PSE;
    *cmdline_p = command_line;

    if (words.endbase_given) {
        i386_endbase = words.endbase;
    } else {
        // The BIOS's base-memory size in KB, below the extended BIOS data area.
        unsigned long base = (unsigned long)*reinterpret_cast<volatile u16*>(PAGE_OFFSET + 0x413) * 1024;
        base &= ~0xffful;
        if (base == 0 || base > 0xA0000) {
            if (base)
                printk(KERN_NOTICE "Ignoring bogus EBDA pointer %lX\n", base);
            base = 0x9F000;
        }
        i386_endbase = base + PAGE_OFFSET;
    }

    bigmem_start = bigmem_end = memory_end;
    if (memory_end > MAXMEM) {
        if constexpr (config::bigmem) {
            bigmem_start = MAXMEM;
            bigmem_end = memory_end > BIGMEM_MAX ? BIGMEM_MAX : memory_end;
            printk(KERN_NOTICE "%ldMB BIGMEM available.\n", long((bigmem_end - bigmem_start) >> 20));
        } else {
            printk(KERN_WARNING "Warning only %ldMB will be used.\n", long(MAXMEM >> 20));
        }
        memory_end = MAXMEM;
    }
    memory_end += PAGE_OFFSET;
    *memory_start_p = (unsigned long)_end;
    *memory_end_p = memory_end;

    if constexpr (config::smp)
        init_smp_config();

    if (boot_param<u8>(LOADER_TYPE)) {
        u32 start = boot_param<u32>(INITRD_START);
        initrd_start = start ? start + PAGE_OFFSET : 0;
        initrd_end = initrd_start + boot_param<u32>(INITRD_SIZE);
        if (initrd_end > memory_end) {
            printk("initrd extends beyond end of memory (0x%08lx > 0x%08lx)\ndisabling initrd\n",
                   initrd_end, memory_end);
            initrd_start = 0;
        }
    }

    request_region(0x00, 0x20, "dma1");
    request_region(0x40, 0x20, "timer");
    request_region(0x80, 0x10, "dma page reg");
    request_region(0xC0, 0x20, "dma2");
    request_region(0xF0, 0x10, "fpu");

    conswitchp = &vga_con;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(screen_info);
EXPORT_SYMBOL(drive_info);
EXPORT_SYMBOL(MCA_bus);
EXPORT_SYMBOL(boot_cpu_data);
EXPORT_SYMBOL(cpu_data);
}  // namespace
