// The SCSI DMA pool: whole pages from the DMA zone handed out as runs of
// 512-byte sectors within one page, callable in any context; sized from the
// devices present after every scan and attachment, never shrunk while hosts
// exist, freed with the last host. Also the record allocator of the layer.
//
// Locking: scsi_malloc_lock (interrupts saved) guards the free map and the
// count; resize_dma_pool runs only in process context from registration and
// installs its new tables with plain stores.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/page.h>
#include <asm/system.h>

extern "C" {
unsigned int scsi_dma_free_sectors;
unsigned int scsi_need_isa_buffer;
unsigned int dma_sectors;
int need_isa_bounce_buffers;
}

EXPORT_SYMBOL(scsi_malloc);
EXPORT_SYMBOL(scsi_free);
EXPORT_SYMBOL(scsi_dma_free_sectors);
EXPORT_SYMBOL(scsi_need_isa_buffer);
EXPORT_SYMBOL(scsi_init_malloc);
EXPORT_SYMBOL(scsi_init_free);

namespace {

constexpr unsigned SECTOR = 512;
constexpr unsigned PAGE = 4096;
constexpr unsigned SECTORS_PER_PAGE = PAGE / SECTOR;
constexpr unsigned ISA_LIMIT = 0x1000000;

spinlock_t scsi_malloc_lock = SPIN_LOCK_UNLOCKED;
unsigned long* dma_malloc_pages;  // dma_sectors / 8 page addresses
u8* dma_malloc_freelist;          // one byte per page, bit k = sector k in use

unsigned order_for(unsigned size)
{
    unsigned order = 0;
    while ((PAGE << order) < size)
        order++;
    return order;
}

}  // namespace

void* scsi_malloc(unsigned int len)
{
    if (len % SECTOR || len > PAGE)
        return nullptr;
    unsigned n = len / SECTOR;
    unsigned mask = (1u << n) - 1;
    unsigned long flags;
    spin_lock_irqsave(&scsi_malloc_lock, flags);
    for (unsigned p = 0; p < dma_sectors / SECTORS_PER_PAGE; p++) {
        for (unsigned k = 0; k + n <= SECTORS_PER_PAGE; k++) {
            if (!(dma_malloc_freelist[p] & (mask << k))) {
                dma_malloc_freelist[p] |= u8(mask << k);
                scsi_dma_free_sectors -= n;
                spin_unlock_irqrestore(&scsi_malloc_lock, flags);
                return reinterpret_cast<void*>(dma_malloc_pages[p] + SECTOR * k);
            }
        }
    }
    spin_unlock_irqrestore(&scsi_malloc_lock, flags);
    return nullptr;
}

int scsi_free(void* addr, unsigned int len)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    unsigned long flags;
    spin_lock_irqsave(&scsi_malloc_lock, flags);
    for (unsigned p = 0; p < dma_sectors / SECTORS_PER_PAGE; p++) {
        unsigned long page = dma_malloc_pages[p];
        if (a < page || a >= page + PAGE)
            continue;
        unsigned k = unsigned(a - page) / SECTOR;
        unsigned n = len / SECTOR;
        unsigned mask = ((1u << n) - 1) << k;
        if (mask > 0xff) {
            spin_unlock_irqrestore(&scsi_malloc_lock, flags);
            panic("scsi_free:Bad memory alignment");
        }
        if ((dma_malloc_freelist[p] & mask) != mask) {
            spin_unlock_irqrestore(&scsi_malloc_lock, flags);
            panic("scsi_free:Trying to free unused memory");
        }
        dma_malloc_freelist[p] &= u8(~mask);
        scsi_dma_free_sectors += n;
        spin_unlock_irqrestore(&scsi_malloc_lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&scsi_malloc_lock, flags);
    panic("scsi_free:Bad offset");
}

void* scsi_init_malloc(unsigned int size, int gfp)
{
    void* p;
    if (size % PAGE == 0 && size)
        p = reinterpret_cast<void*>(__get_free_pages(unsigned(gfp) | GFP_DMA, order_for(size)));
    else
        p = kmalloc(size, gfp);
    if (p)
        memset(p, 0, size);
    return p;
}

void scsi_init_free(void* addr, unsigned int size)
{
    if (size % PAGE == 0 && size)
        free_pages(reinterpret_cast<unsigned long>(addr), order_for(size));
    else
        kfree(addr);
}

void resize_dma_pool()
{
    if (!scsi_hostlist) {
        if (scsi_dma_free_sectors != dma_sectors)
            panic("SCSI DMA pool memory leak %d %d\n", scsi_dma_free_sectors, dma_sectors);
        for (unsigned p = 0; p < dma_sectors / SECTORS_PER_PAGE; p++)
            free_pages(dma_malloc_pages[p], 0);
        if (dma_malloc_pages)
            scsi_init_free(dma_malloc_pages, dma_sectors / SECTORS_PER_PAGE * sizeof(unsigned long));
        if (dma_malloc_freelist)
            scsi_init_free(dma_malloc_freelist, dma_sectors / SECTORS_PER_PAGE);
        dma_malloc_pages = nullptr;
        dma_malloc_freelist = nullptr;
        dma_sectors = 0;
        scsi_dma_free_sectors = 0;
        return;
    }

    need_isa_bounce_buffers = __pa(high_memory) > ISA_LIMIT;
    unsigned new_dma_sectors = 2 * SECTORS_PER_PAGE;
    if (scsi_devicelist) {
        for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
            new_dma_sectors += SECTORS_PER_PAGE;
    }
    unsigned new_need_isa_buffer = 0;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            unsigned depth = d->queue_depth;
            switch (d->type) {
            case TYPE_DISK:
            case TYPE_WORM:
            case TYPE_ROM:
            case TYPE_MOD:
                new_dma_sectors += (h->sg_limit * sizeof(sg_segment) + SECTOR - 1) / SECTOR * depth;
                if (d->type == TYPE_WORM || d->type == TYPE_ROM)
                    new_dma_sectors += 4 * depth;
                break;
            case TYPE_TAPE:
                break;
            case TYPE_PROCESSOR:
            case TYPE_SCANNER:
            case TYPE_MEDIUM_CHANGER:
            case TYPE_ENCLOSURE:
                new_dma_sectors += 8 * depth;
                break;
            default:
                printk("resize_dma_pool: unknown device type %d\n", d->type);
                new_dma_sectors += 8 * depth;
                break;
            }
            if (h->isa_dma_only && need_isa_bounce_buffers && d->type != TYPE_TAPE) {
                new_dma_sectors += 8 * h->sg_limit * depth;
                new_need_isa_buffer++;
            }
        }
    }
    unsigned wanted = (new_dma_sectors + 15) & 0xfff0;
    if (wanted <= dma_sectors)
        return;

    for (int attempt = 1;; attempt++) {
        unsigned npages = wanted / SECTORS_PER_PAGE;
        unsigned oldpages = dma_sectors / SECTORS_PER_PAGE;
        u8* freelist = static_cast<u8*>(scsi_init_malloc(npages, GFP_ATOMIC));
        unsigned long* pages =
            static_cast<unsigned long*>(scsi_init_malloc(npages * sizeof(unsigned long), GFP_ATOMIC));
        bool ok = freelist && pages;
        unsigned got = oldpages;
        for (; ok && got < npages; got++) {
            pages[got] = __get_free_pages(GFP_ATOMIC | GFP_DMA, 0);
            if (!pages[got])
                ok = false;
        }
        if (ok) {
            if (oldpages) {
                memcpy(freelist, dma_malloc_freelist, oldpages);
                memcpy(pages, dma_malloc_pages, oldpages * sizeof(unsigned long));
                scsi_init_free(dma_malloc_freelist, oldpages);
                scsi_init_free(dma_malloc_pages, oldpages * sizeof(unsigned long));
            }
            scsi_dma_free_sectors += wanted - dma_sectors;
            dma_malloc_freelist = freelist;
            dma_malloc_pages = pages;
            dma_sectors = wanted;
            scsi_need_isa_buffer = new_need_isa_buffer;
            return;
        }
        if (pages) {
            for (unsigned p = oldpages; p < got; p++)
                if (pages[p])
                    free_pages(pages[p], 0);
            scsi_init_free(pages, npages * sizeof(unsigned long));
        }
        if (freelist)
            scsi_init_free(freelist, npages);
        printk("scsi::resize_dma_pool: WARNING, dma_sectors=%u, wanted=%u, scaling\n", dma_sectors,
               wanted);
        if (wanted < 64)
            break;
        wanted = (wanted * 3 / 4 + 15) & 0xfff0;
        if (wanted <= dma_sectors || attempt >= 20)
            break;
    }
    scsi_need_isa_buffer = new_need_isa_buffer;
    printk("      WARNING, not enough memory, pool not expanded\n");
}
