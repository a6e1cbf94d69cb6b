// Enabling and removing swap areas (swapon, swapoff), bringing every page
// of an area back into memory before it goes, and the /proc "swaps" text.
// Both calls run under the big kernel lock.
#include <vemox/guards.h>
#include <vemox/blkdev.h>
#include <vemox/swap.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/shm.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/pgtable.h>
#include <uapi/errno.h>
#include "pte_walk.h"

namespace {

constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int SWAP_FLAG_PRIO_MASK = 0x7FFF;

// Links area type into swap_list before the first area whose priority is
// not above its own.
void insert_by_priority(int type)
{
    swap_area* p = &swap_info[type];
    int prev = -1;
    int i = swap_list.head;
    for (; i >= 0; i = swap_info[i].next) {
        if (p->priority >= swap_info[i].priority)
            break;
        prev = i;
    }
    p->next = i;
    if (prev < 0) {
        swap_list.head = swap_list.next = type;
    } else {
        swap_info[prev].next = type;
    }
}

// Gives mm's mappings of the entry the page back (page is its kernel
// address); each replaced entry releases one use of the slot.
void unuse_vma(vm_area_struct* vma, pgd_t* dir, unsigned long entry, unsigned long page_addr)
{
    walk_pte_range(dir, vma->start, vma->end, "unuse_pmd: bad pmd (%08lx)\n", [&](pte_t* pte, unsigned long) {
        pte_t e = *pte;
        if (pte_none(e))
            return false;
        if (pte_present(e)) {
            // A mapping of this very page: it leaves the swap cache, so
            // its contents now live only here.
            if (pte_page(e) == page_addr)
                *pte = e | _PAGE_DIRTY;
            return false;
        }
        if (e != entry)
            return false;
        *pte = __pa(page_addr) | vma->page_prot | _PAGE_DIRTY;
        swap_free(entry);
        page_count_inc(mem_map + MAP_NR(page_addr));
        vma->owner->resident++;
        return false;
    });
}

void unuse_process(mm_struct* mm, unsigned long entry, unsigned long page_addr)
{
    if (!mm || mm == &init_mm)
        return;
    for (vm_area_struct* vma = mm->area_list; vma; vma = vma->next)
        unuse_vma(vma, reinterpret_cast<pgd_t*>(mm->page_dir), entry, page_addr);
}

// Brings every used slot of the area back: 0, -12 when a page could not
// be had, -5 when one could not be read, -4 when the caller was killed.
// One slot at a time, each read and each walk over every process, with
// memory short while the pages come back: that may take minutes, and a
// kill ends it rather than wait for the last slot.
int try_to_unuse(unsigned int type)
{
    swap_area* si = &swap_info[type];
    for (;;) {
        if (fatal_signal_pending(current))
            return -EINTR;
        unsigned int i;
        for (i = 1; i < si->slots; i++) {
            unsigned short count = si->use_map[i];
            if (count && count != SWAP_MAP_BAD)
                break;
        }
        if (i >= si->slots)
            return 0;
        unsigned long entry = SWP_ENTRY(type, i);
        page* pg = read_swap_cache_async(entry, 1);
        if (!pg) {
            if (!si->use_map[i])
                continue;
            return -ENOMEM;
        }
        // A read that failed: the slot's data cannot be brought back, and
        // mapping the page would hand out stale memory. A slot that no
        // table holds any more (its page's owners are gone) is free once
        // the failed page has left the cache; one still held fails the
        // call.
        if (!swap_page_read(pg)) {
            if (!si->use_map[i])
                continue;
            return -EIO;
        }
        unsigned long page_addr = page_address(pg);
        read_lock(&tasklist_lock);
        task_struct* p;
        for_each_task(p) unuse_process(p->mm, entry, page_addr);
        read_unlock(&tasklist_lock);
        shm_unuse(entry, page_addr);
        if (PageSwapCache(pg))
            delete_from_swap_cache(pg);
        __free_pages(pg, 0);
        if (si->use_map[i]) {
            if (si->use_map[i] != SWAP_MAP_MAX)
                printk(KERN_ERR "try_to_unuse: entry %08lx count=%d\n", entry, si->use_map[i]);
            si->use_map[i] = 0;
            nr_swap_pages++;
        }
    }
}

// Slots a partition or file really holds; ~0 when the device gives no size.
unsigned long area_size_pages(swap_area* p, inode* swapf)
{
    if (p->device) {
        int* sizes = blk_size[MAJOR(p->device)];
        if (!sizes)
            return ~0ul;
        return static_cast<unsigned long>(sizes[MINOR(p->device)]) >> (PAGE_SHIFT - 10);
    }
    return static_cast<unsigned long>(swapf->i_size) >> PAGE_SHIFT;
}

// A swap file must have every block of its slots [first, end) on disk: a
// slot in a hole would be written nowhere and its page lost.
bool file_fully_mapped(inode* swapf, unsigned long first, unsigned long end)
{
    if (!swapf->i_op || (!swapf->i_op->bmap && !swapf->i_op->smap))
        return false;
    if (!swapf->i_op->bmap) {
        for (unsigned long s = first * 8; s < end * 8; s++)
            if (!swapf->i_op->smap(swapf, int(s)))
                return false;
        return true;
    }
    unsigned long per_page = PAGE_SIZE >> swapf->i_sb->s_blocksize_bits;
    for (unsigned long b = first * per_page; b < end * per_page; b++)
        if (!bmap(swapf, int(b)))
            return false;
    return true;
}

}  // namespace

namespace {

// Whether an area in use (being enabled, in service or being removed)
// matches.
template <typename Match>
bool any_area_in_use(Match match)
{
    for (int type = 0; type < nr_swapfiles; type++) {
        const swap_area* p = &swap_info[type];
        if ((p->flags & SWP_USED) && match(p))
            return true;
    }
    return false;
}

}  // namespace

bool is_active_swap_file(const inode* i)
{
    return any_area_in_use([i](const swap_area* p) { return !p->device && p->file && p->file->d_inode == i; });
}

bool is_active_swap_device(kdev_t dev)
{
    // A RAM disk under an array in use for swap holds its pages too.
    const unsigned disks = rd_disks_under(dev);
    return any_area_in_use([dev, disks](const swap_area* p) {
        return p->device && (p->device == dev || (rd_disks_under(p->device) & disks));
    });
}

long sys_swapon(const char* specialfile, int swap_flags)
{
    int error = -EPERM;
    kernel_lock_guard k;
    swap_area* p = nullptr;
    int type;
    dentry* swap_dentry = nullptr;
    file filp{};
    bool opened = false;
    unsigned long header_page = 0;
    swap_header_info info{};
    unsigned char header_lock[4] = {0, 0, 0, 0};
    unsigned long lock_map_size;
    int good = 0;

    if (!capable(CAP_SYS_ADMIN))
        goto out;
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type].flags & SWP_USED))
            break;
    if (type >= MAX_SWAPFILES)
        goto out;
    if (type >= nr_swapfiles)
        nr_swapfiles = type + 1;
    p = &swap_info[type];
    p->flags = SWP_USED;
    p->file = nullptr;
    p->device = 0;
    p->use_map = nullptr;
    p->lock_map = nullptr;
    p->lowest_free = p->highest_free = 0;
    p->cluster_pos = 0;
    p->cluster_left = 0;
    p->slots = 1;
    p->next = -1;
    if (swap_flags & SWAP_FLAG_PREFER)
        p->priority = swap_flags & SWAP_FLAG_PRIO_MASK;
    else
        p->priority = --least_priority;

    swap_dentry = __namei(specialfile, LOOKUP_FOLLOW);
    if (IS_ERR(swap_dentry)) {
        error = int(PTR_ERR(swap_dentry));
        swap_dentry = nullptr;
        goto bad_swap;
    }
    p->file = swap_dentry;
    error = -EINVAL;
    {
        inode* swapf = swap_dentry->d_inode;
        if (S_ISBLK(swapf->i_mode)) {
            // The device the special file names, not the one it lives on.
            p->device = swapf->i_rdev;
            // A mounted file system owns the device's buffers: a new block
            // size would throw away its dirty blocks under it.
            error = -EBUSY;
            if (get_super(p->device))
                goto bad_swap;
            error = -EINVAL;
            set_blocksize(p->device, PAGE_SIZE);
            filp.f_dentry = swap_dentry;
            filp.f_mode = 3;
            error = blkdev_open(swapf, &filp);
            if (error)
                goto bad_swap;
            opened = true;
            set_blocksize(p->device, PAGE_SIZE);
            error = -ENODEV;
            if (!p->device)
                goto bad_swap;
            int* sizes = blk_size[MAJOR(p->device)];
            if (sizes && !sizes[MINOR(p->device)])
                goto bad_swap;
            error = -EBUSY;
            for (int i = 0; i < nr_swapfiles; i++)
                if (i != type && swap_info[i].device == p->device)
                    goto bad_swap;
        } else if (S_ISREG(swapf->i_mode)) {
            error = -EBUSY;
            for (int i = 0; i < nr_swapfiles; i++)
                if (i != type && swap_info[i].file && swap_info[i].file->d_inode == swapf)
                    goto bad_swap;
            // From here on the file cannot be cut short; one cut already
            // under way ends before its blocks are looked at.
            down(&swapf->i_sem);
            up(&swapf->i_sem);
        } else {
            goto bad_swap;
        }

        if (!p->device && !file_fully_mapped(swapf, 0, 1)) {
            printk(KERN_WARNING "Swap file has holes\n");
            error = -EINVAL;
            goto bad_swap;
        }
        header_page = __get_free_page(GFP_USER);
        if (!header_page) {
            printk("Unable to start swapping: out of memory :-)\n");
            error = -ENOMEM;
            goto bad_swap;
        }
        p->lock_map = header_lock;
        rw_swap_page_nocache(0, SWP_ENTRY(type, 0), reinterpret_cast<char*>(header_page));
        p->lock_map = nullptr;
        page* hp = mem_map + MAP_NR(header_page);
        if (PageError(hp)) {
            error = -EIO;
            goto bad_swap;
        }

        swap_header* h = reinterpret_cast<swap_header*>(header_page);
        error = parse_swap_header(h, area_size_pages(p, swapf), &info);
        if (error)
            goto bad_swap;
        if (!p->device && !file_fully_mapped(swapf, 1, info.slots)) {
            printk(KERN_WARNING "Swap file has holes\n");
            error = -EINVAL;
            goto bad_swap;
        }
        // A RAM disk would drop what swap-out writes to a block it does not
        // hold yet; its slots' blocks, or for an array those of every RAM
        // disk under it that the slots can reach, are taken now, while
        // there is time to wait for memory, and not in the middle of
        // reclaim.
        if (p->device) {
            error = rd_keep_blocks(p->device, 1, int(info.slots));
            if (error) {
                printk("Unable to start swapping: out of memory for the RAM disk\n");
                goto bad_swap;
            }
        }
        p->lowest_free = info.lowest;
        p->highest_free = info.highest;
        p->slots = info.slots;
        p->use_map = static_cast<unsigned short*>(vmalloc(info.slots * sizeof(unsigned short)));
        if (!p->use_map) {
            error = -ENOMEM;
            goto bad_swap;
        }
        error = fill_swap_map(h, &info, p->use_map);
        if (error)
            goto bad_swap;
        for (unsigned i = 1; i < info.slots; i++)
            if (!p->use_map[i])
                good++;
        if (!good) {
            printk(KERN_WARNING "Empty swap-file\n");
            error = -EINVAL;
            goto bad_swap;
        }
        lock_map_size = info.version == 1 ? PAGE_SIZE : (info.slots + 7) / 8;
        // Whole words: the lock bits are changed a word at a time.
        lock_map_size = (lock_map_size + 3) & ~3ul;
        p->lock_map = static_cast<unsigned char*>(vmalloc(lock_map_size));
        if (!p->lock_map) {
            error = -ENOMEM;
            goto bad_swap;
        }
        memset(p->lock_map, 0, lock_map_size);
    }
    p->flags = SWP_WRITEOK;
    p->pages = good;
    nr_swap_pages += good;
    printk(KERN_INFO "Adding Swap: %dk swap-space (priority %d)\n", good << (PAGE_SHIFT - 10), p->priority);
    insert_by_priority(type);
    error = 0;
    goto out;

bad_swap:
    // The slot is emptied before anything it held is given back: the
    // release and the dput below may sleep, and /proc/swaps, read
    // meanwhile, would walk a use map already freed (and perhaps handed
    // to another area of another size).
    {
        unsigned short* use_map = p->use_map;
        unsigned char* lock_map = p->lock_map;
        p->device = 0;
        p->file = nullptr;
        p->use_map = nullptr;
        p->lock_map = nullptr;
        p->flags = 0;
        if (opened && filp.f_op && filp.f_op->release)
            filp.f_op->release(swap_dentry->d_inode, &filp);
        if (use_map)
            vfree(use_map);
        if (lock_map && lock_map != header_lock)
            vfree(lock_map);
        if (swap_dentry)
            dput(swap_dentry);
    }
    if (!(swap_flags & SWAP_FLAG_PREFER))
        ++least_priority;
out:
    if (header_page)
        free_page(header_page);
    return error;
}

long sys_swapoff(const char* specialfile)
{
    int err = -EPERM;
    kernel_lock_guard k;
    if (!capable(CAP_SYS_ADMIN))
        goto out;
    {
        dentry* d = __namei(specialfile, LOOKUP_FOLLOW);
        if (IS_ERR(d)) {
            err = int(PTR_ERR(d));
            goto out;
        }
        int prev = -1;
        int type;
        swap_area* p = nullptr;
        for (type = swap_list.head; type >= 0; type = swap_info[type].next) {
            p = &swap_info[type];
            if ((p->flags & SWP_WRITEOK) == SWP_WRITEOK && p->file == d)
                break;
            prev = type;
        }
        err = -EINVAL;
        if (type < 0) {
            dput(d);
            goto out;
        }
        if (prev < 0)
            swap_list.head = p->next;
        else
            swap_info[prev].next = p->next;
        if (type == swap_list.next)
            swap_list.next = swap_list.head;
        p->flags = SWP_USED;
        err = try_to_unuse(type);
        if (err) {
            insert_by_priority(type);
            p->flags = SWP_WRITEOK;
            dput(d);
            goto out;
        }
        if (p->device) {
            file filp{};
            filp.f_dentry = d;
            filp.f_mode = 3;
            if (!blkdev_open(d->d_inode, &filp) && filp.f_op && filp.f_op->release) {
                filp.f_op->release(d->d_inode, &filp);
                filp.f_op->release(d->d_inode, &filp);
            }
        }
        dput(d);
        dentry* old = p->file;
        p->file = nullptr;
        nr_swap_pages -= p->pages;
        p->device = 0;
        vfree(p->use_map);
        p->use_map = nullptr;
        vfree(p->lock_map);
        p->lock_map = nullptr;
        p->flags = 0;
        dput(old);
        err = 0;
    }
out:
    return err;
}

int get_swaparea_info(char* buf)
{
    char* page_buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page_buf)
        return -ENOMEM;
    int len = sprintf(buf, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    for (int i = 0; i < nr_swapfiles; i++) {
        swap_area* p = &swap_info[i];
        if (!(p->flags & SWP_USED) || !p->file || !p->use_map)
            continue;
        char* path = d_path(p->file, page_buf, PAGE_SIZE);
        len += sprintf(buf + len, "%-31s ", path);
        len += sprintf(buf + len, p->device ? "partition\t" : "file\t\t");
        int used = 0;
        for (unsigned j = 0; j < p->slots; j++)
            if (p->use_map[j] && p->use_map[j] != SWAP_MAP_BAD)
                used++;
        len += sprintf(buf + len, "%d\t%d\t%d\n", p->pages << (PAGE_SHIFT - 10), used << (PAGE_SHIFT - 10),
                       p->priority);
    }
    free_page(reinterpret_cast<unsigned long>(page_buf));
    return len;
}
