// Kernel virtual areas: virtually contiguous buffers (vmalloc) and device
// memory mappings (ioremap) in the window between high_memory + 8 MB and
// VMALLOC_END. Callers hold the big kernel lock or run at start-up.
#pragma once
#include <vemox/bigmem.h>
#include <vemox/mm.h>

// One reserved range: a 16-byte general allocation.
struct vm_struct {
    unsigned long flags;  // not used
    unsigned long addr;   // page-aligned start
    unsigned long size;   // bytes, one guard page included
    vm_struct* next;      // next range by address
};
static_assert(sizeof(vm_struct) == 16 || sizeof(void*) != 4);

// The large-memory build keeps the window below every processor's kmap slots.
constexpr unsigned long VMALLOC_END = config::bigmem ? KMAP_BOTTOM : 0xFFFF9000;
// Start of the window: (high_memory + 8 MB) rounded down to 8 MB.
unsigned long vmalloc_start();

extern vm_struct* vmlist;

// Reserves size bytes plus a guard page in the window; null when the
// window is full or no record could be had. May sleep.
vm_struct* get_vm_area(unsigned long size);
int vmalloc_area_pages(unsigned long address, unsigned long size);
void vmfree_area_pages(unsigned long address, unsigned long size);
int remap_area_pages(unsigned long address, unsigned long phys_addr, unsigned long size,
                     unsigned long flags);
// Copies from the window to user memory; gaps between ranges read as
// zeros, guard pages are skipped. Returns the bytes delivered.
long vread(char* buf, const char* addr, unsigned long count);

extern "C" {
// size rounded up to pages, backed by fresh pages; null when size is 0,
// larger than memory, or nothing could be had. May sleep.
void* vmalloc(unsigned long size);
// Releases a vmalloc or ioremap range by its start address.
void vfree(void* addr);
// A kernel address mapping the physical range, or null. Ordinary memory
// is never remapped.
void* __ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags);
void iounmap(void* addr);
}

inline void* ioremap(unsigned long offset, unsigned long size) { return __ioremap(offset, size, 0); }
// Uncached mapping (page cache disable bit).
inline void* ioremap_nocache(unsigned long offset, unsigned long size) { return __ioremap(offset, size, 0x010); }
