// Page size and the direct mapping of low memory: kernel virtual address =
// physical address + PAGE_OFFSET for everything below high_memory.
#pragma once

constexpr unsigned long PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long PAGE_OFFSET = 0xC0000000;

constexpr unsigned long PAGE_ALIGN(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr unsigned long __pa(unsigned long vaddr) { return vaddr - PAGE_OFFSET; }
constexpr unsigned long __va(unsigned long paddr) { return paddr + PAGE_OFFSET; }
// Page number of a kernel address: its index in mem_map.
constexpr unsigned long MAP_NR(unsigned long vaddr) { return (vaddr - PAGE_OFFSET) >> PAGE_SHIFT; }

// Order of the smallest block of 2^order pages that holds size bytes.
constexpr int get_order(unsigned long size)
{
    int order = 0;
    for (size = (size - 1) >> PAGE_SHIFT; size; size >>= 1)
        order++;
    return order;
}
