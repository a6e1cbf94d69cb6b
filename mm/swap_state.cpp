// The swap cache: pages kept together with the slot that holds (or will
// hold) their contents, in the page cache under swapper_inode with the swap
// entry as offset. The cache holds one use of the page and one of the slot.
// Runs under the big kernel lock; whoever sleeps looks the entry up again.
#include <vemox/bigmem.h>
#include <vemox/swap.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <asm/pgtable.h>

extern "C" {
inode swapper_inode;
unsigned long swap_cache_add_total, swap_cache_del_total, swap_cache_find_total, swap_cache_find_success;
}

namespace {
inline page* page_of(unsigned long addr) { return mem_map + MAP_NR(addr); }
}  // namespace

void show_swap_cache_info()
{
    printk("Swap cache: add %ld, delete %ld, find %ld/%ld\n", swap_cache_add_total, swap_cache_del_total,
           swap_cache_find_success, swap_cache_find_total);
}

int is_page_shared(page* p)
{
    if (PageReserved(p))
        return 1;
    int count = p->count;
    if (PageSwapCache(p))
        count += swap_count(p->offset) - 2;
    if (p->flags & (1ul << PG_free_after))
        count--;
    return count > 1;
}

int add_to_swap_cache(page* p, unsigned long entry)
{
    swap_cache_add_total++;
    if (PageSwapCache(p)) {
        printk(KERN_ERR "swap_cache: replacing non-empty entry %08lx on page %08lx\n", p->offset,
               page_address(p));
        return 0;
    }
    if (p->inode) {
        printk(KERN_ERR "swap_cache: replacing page-cached entry on page %08lx\n", page_address(p));
        return 0;
    }
    set_page_bit(PG_swap_cache, p);
    page_count_inc(p);
    add_page_to_cache_lists(p, &swapper_inode, entry);
    return 1;
}

void delete_from_swap_cache(page* p)
{
    swap_cache_del_total++;
    unsigned long entry = p->offset;
    if (!p->inode) {
        printk("VM: Removing swap cache page with zero inode hash on page %08lx\n", page_address(p));
        swap_free(entry);
        return;
    }
    if (p->inode != &swapper_inode)
        printk("VM: Removing swap cache page with wrong inode hash on page %08lx\n", page_address(p));
    clear_page_bit(PG_swap_cache, p);
    remove_inode_page(p);
    swap_free(entry);
}

void free_page_and_swap_cache(unsigned long addr)
{
    page* p = page_of(addr);
    if (PageSwapCache(p) && !is_page_shared(p))
        delete_from_swap_cache(p);
    __free_pages(p, 0);
}

page* lookup_swap_cache(unsigned long entry)
{
    swap_cache_find_total++;
    for (;;) {
        page* found = find_page_key(&swapper_inode, entry);
        if (!found)
            return nullptr;
        if (found->inode != &swapper_inode || !PageSwapCache(found)) {
            printk(KERN_ERR "VM: Found a non-swapper swap page!\n");
            __free_pages(found, 0);
            return nullptr;
        }
        if (PageLocked(found)) {
            __free_pages(found, 0);
            __wait_on_page(found);
            continue;
        }
        swap_cache_find_success++;
        return found;
    }
}

page* read_swap_cache_async(unsigned long entry, int wait)
{
    if (!swap_duplicate(entry))
        return nullptr;
    page* found = lookup_swap_cache(entry);
    if (found) {
        swap_free(entry);
        return found;
    }
    unsigned long new_addr = __get_free_page(GFP_USER);
    if (!new_addr) {
        swap_free(entry);
        return nullptr;
    }
    // The allocation may have slept: another task may have read it, or
    // swapoff may have taken the slot back (this use with it).
    found = lookup_swap_cache(entry);
    if (found) {
        free_page(new_addr);
        swap_free(entry);
        return found;
    }
    if (!swap_entry_in_use(entry)) {
        free_page(new_addr);
        return nullptr;
    }
    page* new_page = page_of(new_addr);
    if (!add_to_swap_cache(new_page, entry)) {
        free_page(new_addr);
        swap_free(entry);
        return nullptr;
    }
    set_page_bit(PG_locked, new_page);
    rw_swap_page(0, entry, reinterpret_cast<char*>(new_addr), wait);
    return new_page;
}

bool swap_page_read(page* p)
{
    if (PageUptodate(p))
        return true;
    wait_on_page(p);
    if (PageUptodate(p))
        return true;
    if (PageSwapCache(p) && !PageLocked(p))
        delete_from_swap_cache(p);
    __free_pages(p, 0);
    return false;
}

void swapin_readahead(unsigned long entry)
{
    unsigned long type = SWP_TYPE(entry);
    if (swap_entry_is_shm(entry) || type >= static_cast<unsigned long>(nr_swapfiles))
        return;
    swap_area* si = &swap_info[type];
    if (!si->use_map)
        return;
    unsigned long cluster = 1ul << page_cluster;
    unsigned long offset = SWP_OFFSET(entry) & ~(cluster - 1);
    for (unsigned long n = 0; n < cluster && offset < si->slots; n++, offset++) {
        // Each read may sleep, and swapoff may take the area away meanwhile.
        if (nr_async_pages >= pager_daemon[2] || !si->use_map)
            return;
        unsigned short count = si->use_map[offset];
        if (!count || count == SWAP_MAP_BAD)
            return;
        if (si->lock_map[offset >> 3] & (1u << (offset & 7)))
            return;
        page* p = read_swap_cache_async(SWP_ENTRY(type, offset), 0);
        if (p)
            __free_pages(p, 0);
    }
}

int swap_in(task_struct* tsk, vm_area_struct* vma, unsigned long* page_table, unsigned long entry,
            int write_access)
{
    page* p = lookup_swap_cache(entry);
    if (!p) {
        swapin_readahead(entry);
        p = read_swap_cache_async(entry, 1);
    }
    if (*page_table != entry) {
        if (p)
            free_page_and_swap_cache(page_address(p));
        return 1;
    }
    if (!p)
        return -1;
    // A read that failed leaves the page without its data: the task must
    // not see whatever the frame held before. The entry stays in its
    // table, and the next fault reads the slot again.
    if (!swap_page_read(p))
        return 0;
    vma->owner->resident++;
    tsk->min_flt++;
    swap_free(entry);
    unsigned long addr = page_address(p);
    if (write_access && !is_page_shared(p)) {
        delete_from_swap_cache(p);
        // Ours alone and about to be written: it may as well live in big
        // memory and leave low memory to the kernel.
        p = replace_with_bigmem(p);
        addr = page_address(p);
        *page_table = __pa(addr) | vma->page_prot | _PAGE_DIRTY | _PAGE_RW;
    } else {
        *page_table = __pa(addr) | vma->page_prot;
    }
    return 1;
}
