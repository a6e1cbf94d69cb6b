// Page reclaim: when free pages run low the allocator calls
// try_to_free_pages, which wakes kswapd and, for callers that may sleep,
// frees pages itself: from the slab caches, the page and buffer caches,
// System V shared memory, the page tables of processes (swap-out, one page
// at a time from the process with the largest quota left) and the
// directory-entry cache, with more effort as the priority falls from 6 to 0.
// Reclaim runs under the big kernel lock; tasks that reclaim (PF_MEMALLOC)
// never enter it again from their own allocations. A pass that finds little
// scans long, and a task may pass through it once for every page it asks
// for: it gives the processor up before a pass when its time is over, or on
// one processor nothing else would run while memory stays short, the first
// process included.
#include <vemox/guards.h>
#include <vemox/swap.h>
#include <vemox/bigmem.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/shm.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/slab_reclaim.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/pgtable.h>
#include "pte_walk.h"
#include <vemox/export.h>

namespace {

waitqueue* kswapd_wait;

// Pages freed by one do_try_to_free_pages call that count as success.
constexpr int RECLAIM_BUDGET = 32;

// The priority of the swap_out call in progress (reclaim runs under the
// big kernel lock).
unsigned int scan_priority;

inline void flush_tlb_page(vm_area_struct* vma, unsigned long) { flush_tlb_mm(vma->owner); }

inline void drop_resident(mm_struct* mm)
{
    if (mm->resident)
        mm->resident--;
}

// One page-table entry: 1 when a page was written out or handed to the
// area's own swap-out operation.
int try_to_swap_out(task_struct* tsk, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                    int gfp_mask)
{
    pte_t pte = *page_table;
    if (!pte_present(pte))
        return 0;
    unsigned long page_addr = pte_page(pte);
    if (MAP_NR(page_addr) >= max_mapnr)
        return 0;
    page* page_map = mem_map + MAP_NR(page_addr);

    if (pte & _PAGE_ACCESSED) {
        // Used since the last pass: a second chance.
        *page_table = pte & ~_PAGE_ACCESSED;
        flush_tlb_page(vma, address);
        set_page_bit(PG_referenced, page_map);
        return 0;
    }
    if (PageReserved(page_map) || PageLocked(page_map) || ((gfp_mask & __GFP_DMA) && !PageDMA(page_map)))
        return 0;
    // Evicting a big page frees nothing for a request that cannot use one.
    // Nor does evicting one that other mappings keep: its low copy would
    // only spend a low page while the big page stays.
    if (PageBIGMEM(page_map) && (!(gfp_mask & __GFP_BIGMEM) || page_map->count > 1))
        return 0;

    if (PageSwapCache(page_map)) {
        // Its slot already holds the data: the mapping becomes the entry.
        unsigned long entry = page_map->offset;
        swap_duplicate(entry);
        *page_table = entry;
        drop_resident(vma->owner);
        flush_tlb_page(vma, address);
        __free_pages(page_map, 0);
        return 0;
    }
    if (!(pte & _PAGE_DIRTY)) {
        // A clean page is read again from its file when needed.
        *page_table = 0;
        drop_resident(vma->owner);
        flush_tlb_page(vma, address);
        __free_pages(page_map, 0);
        return 0;
    }
    if (!(gfp_mask & __GFP_IO))
        return 0;

    if (vma->ops && vma->ops->swapout) {
        pid_t pid = tsk->pid;
        *page_table = 0;
        flush_tlb_page(vma, address);
        drop_resident(vma->owner);
        if (vma->ops->swapout(vma, static_cast<unsigned long>(vma->offset + (address - vma->start)), &pte))
            kill_proc(pid, SIGBUS, 1);
        __free_pages(page_map, 0);
        return 1;
    }

    // A page the page cache owns cannot enter the swap cache: leave it
    // rather than write it to a slot that nothing would find.
    if (page_map->inode)
        return 0;
    // A page other mappings still hold only moves into the swap cache here;
    // it is freed when the scan reaches the last of them, which may take
    // long, as the scan stays with a process while that one yields pages.
    // Such writes count as progress but free nothing: after a fork of a
    // process holding most of memory, the child's copy-on-write faults
    // failed while swap had room. Pages this mapping holds alone go first;
    // shared ones at priority 0, when nothing else is left.
    if (page_map->count > 1 && scan_priority > 0)
        return 0;
    unsigned long entry = get_swap_page();
    if (!entry)
        return 0;
    // A big page has no kernel mapping for the disk to read: it leaves
    // through a low copy, and the big page goes (or stays with its other
    // users, outside the swap cache).
    page* low = prepare_bigmem_swapout(page_map);
    if (!low) {
        swap_free(entry);
        return 0;
    }
    page_map = low;
    page_addr = page_address(page_map);
    drop_resident(vma->owner);
    tsk->nswap++;
    *page_table = entry;
    flush_tlb_page(vma, address);
    swap_duplicate(entry);  // one use for the table, one for the cache
    add_to_swap_cache(page_map, entry);
    set_page_bit(PG_locked, page_map);
    rw_swap_page(1, entry, reinterpret_cast<char*>(page_addr), 0);
    __free_pages(page_map, 0);
    return 1;
}

int swap_out_vma(task_struct* tsk, vm_area_struct* vma, unsigned long address, int gfp_mask)
{
    if (vma->flags & VM_LOCKED)
        return 0;
    mm_struct* mm = tsk->mm;
    return walk_pte_range(reinterpret_cast<pgd_t*>(mm->page_dir), address, vma->end,
                          "swap_out_pmd: bad pmd (%08lx)\n", [&](pte_t* pte, unsigned long a) {
                              mm->swap_next = a + PAGE_SIZE;
                              return try_to_swap_out(tsk, vma, a, pte, gfp_mask) != 0;
                          });
}

int swap_out_process(task_struct* p, int gfp_mask)
{
    mm_struct* mm = p->mm;
    unsigned long address = mm->swap_next;
    vm_area_struct* vma = find_vma(mm, address);
    if (vma) {
        if (address < vma->start)
            address = vma->start;
        for (;;) {
            if (swap_out_vma(p, vma, address, gfp_mask))
                return 1;
            vma = vma->next;
            if (!vma)
                break;
            address = vma->start;
        }
    }
    mm->swap_quota = 0;
    mm->swap_next = 0;
    return 0;
}

bool swap_candidate(task_struct* p)
{
    return p->swappable && p->mm && p->mm->resident;
}

// The task to scan next: the largest quota wins, the first one ties.
task_struct* pick_task()
{
    task_struct* best = nullptr;
    unsigned long max_quota = 0;
    task_struct* p;
    read_lock(&tasklist_lock);
    for_each_task(p) {
        if (!swap_candidate(p))
            continue;
        if (p->mm->swap_quota > max_quota) {
            max_quota = p->mm->swap_quota;
            best = p;
        }
    }
    read_unlock(&tasklist_lock);
    return best;
}

void refresh_quotas()
{
    task_struct* p;
    read_lock(&tasklist_lock);
    for_each_task(p) {
        if (swap_candidate(p))
            p->mm->swap_quota = p->mm->resident;
    }
    read_unlock(&tasklist_lock);
}

}  // namespace

int swap_out(unsigned int priority, int gfp_mask)
{
    int attempts = swap_out_attempts(nr_tasks, priority);
    scan_priority = priority;
    bool refreshed = false;
    while (attempts-- > 0) {
        task_struct* pbest = pick_task();
        if (!pbest) {
            if (refreshed)
                return 0;
            refresh_quotas();
            refreshed = true;
            pbest = pick_task();
            if (!pbest)
                return 0;
        }
        if (swap_out_process(pbest, gfp_mask))
            return 1;
    }
    return 0;
}

int do_try_to_free_pages(unsigned int gfp_mask)
{
    int count = RECLAIM_BUDGET;
    kernel_lock_guard k;
    // Only tasks that may sleep reclaim here (kswapd and allocations that
    // may wait), so each may give way; the big kernel lock is let go
    // meanwhile. Before the pass, not within it: what a pass frees is for
    // the allocation that asked, and a task let in halfway would take it.
    give_way_when_due();
    // Pages that the slab caches give back count like any other page
    // freed: without them a machine whose memory sits in emptied slabs
    // would be called out of memory.
    count -= kmem_cache_reap_pages(int(gfp_mask));
    if (count <= 0)
        goto done;
    for (int priority = 6; priority >= 0; priority--) {
        while (shrink_mmap(priority, int(gfp_mask))) {
            if (!--count)
                goto done;
        }
        if (gfp_mask & __GFP_IO) {
            while (shm_swap(priority, int(gfp_mask))) {
                if (!--count)
                    goto done;
            }
        }
        while (swap_out(unsigned(priority), int(gfp_mask))) {
            if (!--count)
                goto done;
        }
        count -= shrink_dcache_memory(priority, gfp_mask);
        if (count <= 0)
            goto done;
    }
done:
    return count <= 0;
}

int try_to_free_pages(unsigned int gfp_mask)
{
    wake_up_interruptible(&kswapd_wait);
    if (gfp_mask & __GFP_WAIT)
        return do_try_to_free_pages(gfp_mask);
    return 1;
}

void become_memory_thread(const char* name)
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;
    strcpy(tsk->comm, name);
    for (auto& w : tsk->blocked.sig)
        w = ~0ul;
    // It frees memory: its own allocations must not reclaim again.
    tsk->flags |= PF_MEMALLOC;
}

int kswapd(void*)
{
    task_struct* tsk = current;
    become_memory_thread("kswapd");
    for (;;) {
        interruptible_sleep_on_timeout(&kswapd_wait, HZ);
        // Free big pages never keep it asleep, and it never evicts them.
        while (nr_free_pages - nr_free_bigpages < freepages.high) {
            if (do_try_to_free_pages(GFP_KSWAPD)) {
                give_way_when_due();
                continue;
            }
            set_task_state(tsk, TASK_INTERRUPTIBLE);
            schedule_timeout(10 * HZ);
        }
    }
}

void swap_setup()
{
    page_cluster = page_cluster_for(num_physpages);
}

void kswapd_setup()
{
    static const char revision[] = "$Revision: 1.0 $";
    swap_setup();
    const char* s = strchr(revision, ':');
    const char* e = strrchr(revision, '$');
    int len;
    if (s && e && e > s) {
        s++;
        len = int(e - s);
    } else {
        s = revision;
        len = int(strlen(revision));
    }
    printk("Starting kswapd v%.*s\n", len, s);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(try_to_free_pages);
}  // namespace
