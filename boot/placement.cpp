#include "placement.h"
#include "module_option.h"

namespace boot {
namespace {

bool overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end)
{
    return a_start < b_end && b_start < a_end;
}

bool overlaps(Range a, Range b) { return overlaps(a.start, a.end, b.start, b.end); }

// A module must survive until it is moved: the loader's own memory, the low
// page of the last steps and the boot area are all written before that.
bool misplaced(Range module, Range loader)
{
    return overlaps(module, loader) ||
           overlaps(module.start, module.end, BOOT_LOW_BASE, BOOT_LOW_BASE + BOOT_LOW_SIZE) ||
           overlaps(module.start, module.end, BOOT_AREA_START, BOOT_AREA_END);
}

}  // namespace

Plan plan_placement(const Layout& l)
{
    Plan p{};
    if (l.kernel.end <= l.kernel.start) {
        p.error = PlanError::kernel_empty;
        return p;
    }
    if (l.has_initrd && l.initrd.end <= l.initrd.start) {
        p.error = PlanError::initrd_empty;
        return p;
    }
    if (misplaced(l.kernel, l.loader) || (l.has_initrd && misplaced(l.initrd, l.loader))) {
        p.error = PlanError::module_misplaced;
        return p;
    }

    p.kernel_src = l.kernel.start;
    p.kernel_size = l.kernel.size();
    uint64_t kernel_end = uint64_t(BOOT_KERNEL_DEST) + p.kernel_size;
    if (kernel_end > l.mem_top) {
        p.error = PlanError::kernel_too_big;
        return p;
    }
    if (!l.has_initrd)
        return p;

    // Page-aligned at the top of the memory the kernel maps directly.
    uint64_t top = l.mem_top < DIRECT_MAP_LIMIT ? l.mem_top : DIRECT_MAP_LIMIT;
    top &= ~uint64_t(PAGE_SIZE - 1);
    uint32_t size = l.initrd.size();
    if (size > top || ((top - size) & ~uint64_t(PAGE_SIZE - 1)) < kernel_end) {
        p.error = PlanError::initrd_too_big;
        return p;
    }
    uint32_t dest = uint32_t((top - size) & ~uint64_t(PAGE_SIZE - 1));
    if (l.initrd_at) {
        // Where the user asked, e.g. right after the kernel's memory.
        if ((l.initrd_at & (PAGE_SIZE - 1)) || l.initrd_at < kernel_end || uint64_t(l.initrd_at) + size > top) {
            p.error = PlanError::initrd_bad_address;
            return p;
        }
        dest = l.initrd_at;
    }
    // It moves first: it may overlap its own old place, but not the kernel
    // module still waiting to be copied, nor the running loader.
    if (overlaps(dest, uint64_t(dest) + size, l.kernel.start, l.kernel.end) ||
        overlaps(dest, uint64_t(dest) + size, l.loader.start, l.loader.end)) {
        p.error = PlanError::initrd_no_room;
        return p;
    }
    p.initrd_src = l.initrd.start;
    p.initrd_dest = dest;
    p.initrd_size = size;
    return p;
}

const char* plan_error_text(PlanError error)
{
    switch (error) {
    case PlanError::none:
        return "no error";
    case PlanError::kernel_empty:
        return "the kernel image module is empty";
    case PlanError::initrd_empty:
        return "the RAM disk module is empty";
    case PlanError::module_misplaced:
        return "a module was loaded over the loader or below 1 MB";
    case PlanError::kernel_too_big:
        return "not enough memory for the kernel image at 1 MB";
    case PlanError::initrd_too_big:
        return "not enough memory for the RAM disk above the kernel image";
    case PlanError::initrd_no_room:
        return "no room to move the RAM disk without overwriting the kernel image or the loader";
    case PlanError::initrd_bad_address:
        return "initrd= names no page-aligned place between the kernel image and the top of memory";
    }
    return "unknown error";
}

bool find_initrd_option(const char* s, uint32_t* address, bool* malformed)
{
    *malformed = false;
    s = module_option(s, "initrd=");
    if (!s)
        return false;
    uint64_t v = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    bool digits = false;
    for (; *s && *s != ' '; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0'
                : base == 16 && (*s | 0x20) >= 'a' && (*s | 0x20) <= 'f' ? (*s | 0x20) - 'a' + 10
                                                                      : -1;
        if (d < 0 || d >= base || (v = v * base + d) > 0xFFFFFFFFu) {
            *malformed = true;
            return false;
        }
        digits = true;
    }
    *malformed = !digits;
    *address = uint32_t(v);
    return digits;
}

void move_bytes(void* dest, const void* src, uint32_t n)
{
    auto* d = static_cast<uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(src);
    if (d == s || n == 0)
        return;
    // Whole words when both ends allow it: a RAM disk can be large.
    bool words = ((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) == 0;
    uint32_t nwords = words ? n / 4 : 0;
    uint32_t bulk = nwords * 4;
    if (d < s) {
        for (uint32_t i = 0; i < nwords; i++)
            reinterpret_cast<uint32_t*>(d)[i] = reinterpret_cast<const uint32_t*>(s)[i];
        for (uint32_t i = bulk; i < n; i++)
            d[i] = s[i];
    } else {
        for (uint32_t i = n; i-- > bulk;)
            d[i] = s[i];
        for (uint32_t i = nwords; i-- > 0;)
            reinterpret_cast<uint32_t*>(d)[i] = reinterpret_cast<const uint32_t*>(s)[i];
    }
}

}  // namespace boot
