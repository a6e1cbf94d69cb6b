// Swap slots: the area table, the allocator that hands out slots in runs
// round robin over the areas of the best priority with room, and the
// per-slot use counts that page tables, shared memory and the swap cache
// share. Everything here runs under the big kernel lock; lock-map bits are
// only read.
#include <vemox/swap.h>
#include <vemox/kernel.h>
#include <asm/bitops.h>
#include <uapi/resource.h>

extern "C" {
swap_area swap_info[MAX_SWAPFILES];
int nr_swapfiles;
swap_list_t swap_list = {-1, -1};
long nr_swap_pages;
int least_priority;
}

namespace {

bool slot_locked(const swap_area* si, unsigned long offset)
{
    return si->lock_map[offset >> 3] & (1u << (offset & 7));
}

// A free slot of one area, taken with count 1; 0 when the area is full.
unsigned long scan_swap_map(swap_area* si)
{
    unsigned long offset;
    if (si->cluster_left) {
        while (si->cluster_pos <= si->highest_free) {
            offset = si->cluster_pos++;
            if (si->use_map[offset] || slot_locked(si, offset))
                continue;
            si->cluster_left--;
            goto got_page;
        }
    }
    si->cluster_left = SWAP_CLUSTER_MAX;
    for (offset = si->lowest_free; offset <= si->highest_free; offset++) {
        if (si->use_map[offset] || slot_locked(si, offset))
            continue;
        si->lowest_free = offset;
        goto got_page;
    }
    return 0;
got_page:
    si->use_map[offset] = 1;
    nr_swap_pages--;
    if (offset == si->highest_free)
        si->highest_free--;
    si->cluster_pos = offset;
    return offset;
}

// The area of an entry for swap_duplicate and swap_count, which report a
// type or an offset out of range, each with its own message; null then.
swap_area* entry_area(unsigned long entry, const char* bad_type, const char* bad_offset)
{
    unsigned long type = SWP_TYPE(entry);
    if (type >= static_cast<unsigned long>(nr_swapfiles)) {
        printk(bad_type, entry);
        return nullptr;
    }
    swap_area* p = &swap_info[type];
    // An area switched off keeps its slot count but no map.
    if (!p->use_map) {
        printk(bad_type, entry);
        return nullptr;
    }
    if (SWP_OFFSET(entry) >= p->slots) {
        printk(bad_offset, entry);
        return nullptr;
    }
    return p;
}

}  // namespace

unsigned long get_swap_page()
{
    int type = swap_list.next;
    if (type < 0 || nr_swap_pages == 0)
        return 0;
    bool wrapped = false;
    for (;;) {
        swap_area* p = &swap_info[type];
        if ((p->flags & SWP_WRITEOK) == SWP_WRITEOK) {
            unsigned long offset = scan_swap_map(p);
            if (offset) {
                int n = p->next;
                if (n < 0 || p->priority != swap_info[n].priority)
                    swap_list.next = swap_list.head;
                else
                    swap_list.next = n;
                return SWP_ENTRY(type, offset);
            }
        }
        type = p->next;
        if (!wrapped) {
            if (type < 0 || p->priority != swap_info[type].priority) {
                type = swap_list.head;
                wrapped = true;
            }
        } else if (type < 0) {
            return 0;
        }
    }
}

void swap_free(unsigned long entry)
{
    if (!entry || swap_entry_is_shm(entry))
        return;
    unsigned long type = SWP_TYPE(entry);
    if (type >= static_cast<unsigned long>(nr_swapfiles)) {
        printk("swap_free: Trying to free nonexistent swap-page\n");
        return;
    }
    swap_area* p = &swap_info[type];
    // An area being enabled has no map yet.
    if (!(p->flags & SWP_USED) || !p->use_map) {
        printk("swap_free: Trying to free swap from unused swap-device\n");
        return;
    }
    if (swap_list.next >= 0 && p->priority > swap_info[swap_list.next].priority)
        swap_list.next = swap_list.head;
    unsigned long offset = SWP_OFFSET(entry);
    if (offset >= p->slots) {
        printk("swap_free: offset exceeds max\n");
        return;
    }
    if (!p->use_map[offset]) {
        printk("swap_free: swap-space map bad (entry %08lx)\n", entry);
        return;
    }
    if (p->use_map[offset] >= SWAP_MAP_MAX)
        return;
    if (!--p->use_map[offset]) {
        if (offset < p->lowest_free)
            p->lowest_free = offset;
        if (offset > p->highest_free)
            p->highest_free = offset;
        nr_swap_pages++;
    }
}

int swap_duplicate(unsigned long entry)
{
    static int overflow;
    if (!entry || swap_entry_is_shm(entry))
        return 0;
    swap_area* p = entry_area(entry, KERN_ERR "swap_duplicate: entry %08lx, nonexistent swap file\n",
                              KERN_ERR "swap_duplicate: entry %08lx, offset exceeds max\n");
    if (!p)
        return 0;
    unsigned long offset = SWP_OFFSET(entry);
    if (!p->use_map[offset]) {
        printk(KERN_ERR "swap_duplicate at %8p: entry %08lx, unused page\n", __builtin_return_address(0),
               entry);
        return 0;
    }
    if (p->use_map[offset] < SWAP_MAP_MAX) {
        p->use_map[offset]++;
    } else {
        if (overflow++ < 5)
            printk(KERN_WARNING "swap_duplicate: entry %08lx map count=%d\n", entry, p->use_map[offset]);
        p->use_map[offset] = SWAP_MAP_MAX;
    }
    return 1;
}

bool swap_entry_in_use(unsigned long entry)
{
    unsigned long type = SWP_TYPE(entry);
    if (type >= static_cast<unsigned long>(nr_swapfiles))
        return false;
    swap_area* p = &swap_info[type];
    unsigned long offset = SWP_OFFSET(entry);
    return (p->flags & SWP_USED) && p->use_map && offset < p->slots && p->use_map[offset];
}

int swap_count(unsigned long entry)
{
    if (!entry) {
        printk(KERN_ERR "swap_count: null entry!\n");
        return 0;
    }
    if (swap_entry_is_shm(entry))
        return 0;
    swap_area* p = entry_area(entry, KERN_ERR "swap_count: entry %08lx, nonexistent swap file!\n",
                              KERN_ERR "swap_count: entry %08lx, offset exceeds max!\n");
    if (!p)
        return 0;
    int retval = p->use_map[SWP_OFFSET(entry)];
    if (!retval)
        printk(KERN_ERR "swap_count at %8p: entry %08lx, unused page!\n", __builtin_return_address(0), entry);
    return retval;
}

void si_swapinfo(sysinfo* val)
{
    unsigned long total = 0, free = 0;
    for (int i = 0; i < nr_swapfiles; i++) {
        swap_area* p = &swap_info[i];
        if ((p->flags & SWP_WRITEOK) != SWP_WRITEOK)
            continue;
        for (unsigned j = 0; j < p->slots; j++) {
            if (p->use_map[j] == SWAP_MAP_BAD)
                continue;
            total++;
            if (!p->use_map[j])
                free++;
        }
    }
    val->freeswap = free << PAGE_SHIFT;
    val->totalswap = total << PAGE_SHIFT;
}
