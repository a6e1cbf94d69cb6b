// ISA DMA channels, claimed by name with atomic exchanges so that two
// drivers never both obtain one.
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>
#include <vemox/export.h>

spinlock_t dma_spin_lock = SPIN_LOCK_UNLOCKED;

namespace {
struct dma_chan {
    volatile unsigned int lock;  // busy flag
    const char* device_id;
};
dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

unsigned int xchg(volatile unsigned int* p, unsigned int v)
{
#ifdef VEMOX_HOST_TEST
    unsigned int old = *p;
    *p = v;
    return old;
#else
    asm volatile("xchgl %0,%1" : "+r"(v), "+m"(*p) : : "memory");
    return v;
#endif
}
}  // namespace

int get_dma_list(char* buf)
{
    int len = 0;
    for (unsigned int i = 0; i < MAX_DMA_CHANNELS; i++) {
        if (dma_chan_busy[i].lock)
            len += sprintf(buf + len, "%2d: %s\n", i, dma_chan_busy[i].device_id);
    }
    return len;
}

int request_dma(unsigned int dmanr, const char* device_id)
{
    if (dmanr >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (xchg(&dma_chan_busy[dmanr].lock, 1) != 0)
        return -EBUSY;
    dma_chan_busy[dmanr].device_id = device_id;
    return 0;
}

void free_dma(unsigned int dmanr)
{
    if (dmanr >= MAX_DMA_CHANNELS) {
        printk("Trying to free DMA%d\n", dmanr);
        return;
    }
    if (xchg(&dma_chan_busy[dmanr].lock, 0) == 0)
        printk("Trying to free free DMA%d\n", dmanr);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(dma_spin_lock);
EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(free_dma);
}  // namespace
