// Where the stand-in loader puts the kernel image and the initial RAM disk.
// A pure function of what the machine handed over, so that every layout can
// be checked on the host.
#pragma once
#include <stdint.h>
#include "layout.h"

namespace boot {

constexpr uint32_t PAGE_SIZE = 4096;
// The kernel maps at most 896 MB directly: a RAM disk above it is unusable.
constexpr uint64_t DIRECT_MAP_LIMIT = 0x38000000;

struct Range {
    uint32_t start;
    uint32_t end;  // exclusive
    uint32_t size() const { return end - start; }
};

// What QEMU handed over and where the loader itself lives.
struct Layout {
    uint64_t mem_top;    // end of the memory that starts at 1 MB
    Range loader;        // the loader's image, data and stack
    Range kernel;        // the kernel image module, as loaded
    bool has_initrd;
    Range initrd;        // the RAM disk module, as loaded
    uint32_t initrd_at;  // where the "initrd=" option asks for it; 0: the top
};

enum class PlanError {
    none,
    kernel_empty,         // the kernel module has no bytes
    initrd_empty,         // the RAM disk module has no bytes
    module_misplaced,     // a module overlaps the loader, its low page or the boot area
    kernel_too_big,       // the kernel image does not fit in memory at 1 MB
    initrd_too_big,       // the RAM disk does not fit between the kernel and the top
    initrd_no_room,       // moving the RAM disk would overwrite the kernel module or the loader
    initrd_bad_address,   // the asked place is not page-aligned, below the kernel's end or past the top
};

// The moves to make: the RAM disk first (overlap-safe), the kernel last.
struct Plan {
    PlanError error;
    uint32_t kernel_src, kernel_size;   // copied to BOOT_KERNEL_DEST
    uint32_t initrd_src, initrd_dest, initrd_size;  // all 0 without a RAM disk
};

Plan plan_placement(const Layout& layout);
// The loader's "initrd=ADDRESS" option (hexadecimal with 0x, or decimal)
// among the words of a module string after its file name: true with the
// address when present; *malformed when present but not a number.
bool find_initrd_option(const char* s, uint32_t* address, bool* malformed);
const char* plan_error_text(PlanError error);

// Copies n bytes from src to dest; the ranges may overlap.
void move_bytes(void* dest, const void* src, uint32_t n);

}  // namespace boot
