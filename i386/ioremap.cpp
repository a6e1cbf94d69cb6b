// Mapping device memory into the kernel's virtual window. The legacy video
// and BIOS area is reached through the direct mapping; RAM the allocator
// owns is never remapped.
#include <vemox/vmalloc.h>
#include <asm/pgtable.h>
#include <vemox/export.h>

namespace {
constexpr unsigned long ISA_START = 0xA0000;
constexpr unsigned long ISA_END = 0x100000;
}  // namespace

void* __ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags)
{
    unsigned long last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;
    if (phys_addr >= ISA_START && last_addr < ISA_END)
        return reinterpret_cast<void*>(__va(phys_addr));

    // Low memory only through pages the allocator never had.
    if (phys_addr < __pa(high_memory)) {
        unsigned long last_nr = last_addr >> PAGE_SHIFT;
        for (unsigned long nr = phys_addr >> PAGE_SHIFT; nr <= last_nr; nr++)
            if (nr < max_mapnr && !PageReserved(mem_map + nr))
                return nullptr;
    }

    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr &= PAGE_MASK;
    size = PAGE_ALIGN(last_addr + 1) - phys_addr;
    if (size == 0)  // the range runs to the top of the physical space
        return nullptr;
    vm_struct* area = get_vm_area(size);
    if (!area)
        return nullptr;
    void* addr = reinterpret_cast<void*>(area->addr);
    if (remap_area_pages(area->addr, phys_addr, size, flags)) {
        vfree(addr);
        return nullptr;
    }
    return static_cast<char*>(addr) + offset;
}

void iounmap(void* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a > high_memory)
        vfree(reinterpret_cast<void*>(a & PAGE_MASK));
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__ioremap);
EXPORT_SYMBOL(iounmap);
}  // namespace
