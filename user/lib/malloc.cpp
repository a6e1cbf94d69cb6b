// A small first-fit allocator over brk. Every block carries its size in a
// header; freed blocks go on a list, are reused when large enough and are
// split when much larger. Memory is never handed back to the kernel.
#include "vemox.h"

namespace {

struct header {
    size_t size;   // usable bytes after the header
    header* next;  // next free block, when free
};
constexpr size_t ALIGN = 16;
static_assert(sizeof(header) <= ALIGN);

header* free_list;

size_t round_up(size_t n) { return (n + ALIGN - 1) & ~(ALIGN - 1); }

}  // namespace

extern "C" void* malloc(size_t size)
{
    if (size == 0)
        size = 1;
    if (size > 0x40000000)
        return nullptr;
    size = round_up(size);
    for (header** p = &free_list; *p; p = &(*p)->next) {
        header* h = *p;
        if (h->size < size)
            continue;
        if (h->size >= size + 2 * ALIGN) {
            // Split: the tail stays free.
            header* rest = reinterpret_cast<header*>(reinterpret_cast<char*>(h) + ALIGN + size);
            rest->size = h->size - size - ALIGN;
            rest->next = h->next;
            h->size = size;
            *p = rest;
        } else {
            *p = h->next;
        }
        return reinterpret_cast<char*>(h) + ALIGN;
    }
    void* raw = sbrk(long(ALIGN + size));
    if (raw == (void*)-1)
        return nullptr;
    // The first break may not be aligned: the allocator rounds it once.
    unsigned long addr = (unsigned long)raw;
    if (addr & (ALIGN - 1)) {
        size_t pad = ALIGN - (addr & (ALIGN - 1));
        if (sbrk(long(pad)) == (void*)-1)
            return nullptr;
        addr += pad;
    }
    header* h = reinterpret_cast<header*>(addr);
    h->size = size;
    return reinterpret_cast<char*>(h) + ALIGN;
}

extern "C" void free(void* p)
{
    if (!p)
        return;
    header* h = reinterpret_cast<header*>(static_cast<char*>(p) - ALIGN);
    h->next = free_list;
    free_list = h;
}

extern "C" void* calloc(size_t n, size_t size)
{
    if (size && n > (size_t)-1 / size)
        return nullptr;
    void* p = malloc(n * size);
    if (p)
        memset(p, 0, n * size);
    return p;
}

extern "C" void* realloc(void* p, size_t size)
{
    if (!p)
        return malloc(size);
    header* h = reinterpret_cast<header*>(static_cast<char*>(p) - ALIGN);
    if (h->size >= size)
        return p;
    void* q = malloc(size);
    if (!q)
        return nullptr;
    memcpy(q, p, h->size);
    free(p);
    return q;
}
