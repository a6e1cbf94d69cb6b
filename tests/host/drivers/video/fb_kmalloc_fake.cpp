// The general allocator for frame-buffer tests: the C library's, with a
// switch that makes the next allocations fail.
#include <cstdlib>
#include <cstddef>
#include <vemox/slab.h>

int fb_fake_kmalloc_fail_after = -1;

void* kmalloc(size_t size, int)
{
    if (fb_fake_kmalloc_fail_after == 0)
        return nullptr;
    if (fb_fake_kmalloc_fail_after > 0)
        fb_fake_kmalloc_fail_after--;
    return std::malloc(size);
}
void kfree(const void* p) { std::free(const_cast<void*>(p)); }
