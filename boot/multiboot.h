// The parts of the multiboot (version 1) hand-over the loader reads.
#pragma once
#include <stdint.h>

namespace multiboot {

constexpr uint32_t HEADER_MAGIC = 0x1BADB002;
constexpr uint32_t BOOT_MAGIC = 0x2BADB002;  // in EAX at entry

constexpr uint32_t INFO_MEMORY = 1u << 0;    // mem_lower, mem_upper valid
constexpr uint32_t INFO_CMDLINE = 1u << 2;   // cmdline valid
constexpr uint32_t INFO_MODS = 1u << 3;      // mods_count, mods_addr valid

struct info {
    uint32_t flags;
    uint32_t mem_lower;   // KB below 640 KB
    uint32_t mem_upper;   // KB from 1 MB to the first hole
    uint32_t boot_device;
    uint32_t cmdline;     // physical address of a NUL-terminated string
    uint32_t mods_count;
    uint32_t mods_addr;   // physical address of the module list
};
static_assert(sizeof(info) == 28);

struct module {
    uint32_t mod_start;
    uint32_t mod_end;     // exclusive
    uint32_t string;      // physical address of the module's string
    uint32_t reserved;
};
static_assert(sizeof(module) == 16);

}  // namespace multiboot
