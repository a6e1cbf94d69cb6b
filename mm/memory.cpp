// Page tables of user address spaces: creating and freeing directories and
// tables, sharing pages copy-on-write at fork, removing and building
// ranges of mappings, and resolving page faults on areas.
//
// Page tables are serialised by the big kernel lock, which a sleeping
// holder gives up: code that slept looks at the entry again before using
// what it read. The fault workers are entered with the lock held and
// return with it released.
#include <vemox/bigmem.h>
#include <vemox/fs.h>
#include <vemox/iobuf.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/guards.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <asm/bitops.h>
#include <asm/entry_deps.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <uapi/errno.h>
#include "user_pgtable.h"
#include "pte_walk.h"
#include <vemox/export.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" char empty_zero_page[];

namespace {

constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_AS = 9;

inline unsigned long zero_page() { return reinterpret_cast<unsigned long>(empty_zero_page); }
inline page* page_of(unsigned long addr) { return mem_map + MAP_NR(addr); }
inline bool valid_page(unsigned long addr) { return MAP_NR(addr) < max_mapnr; }

void flush_tlb_page(vm_area_struct* vma, unsigned long)
{
    flush_tlb_mm(vma->owner);
}

// Releases what an entry that is being overwritten held.
void forget_pte(pte_t pte)
{
    if (pte_none(pte))
        return;
    printk("forget_pte: old mapping existed!\n");
    if (pte_present(pte)) {
        unsigned long addr = pte_page(pte);
        if (valid_page(addr) && !PageReserved(page_of(addr)))
            free_page_and_swap_cache(addr);
    } else {
        swap_free(pte);
    }
}

}  // namespace

void flush_tlb_mm(mm_struct* mm)
{
    // Another task sharing the space may be running elsewhere.
    if (mm == current->mm && mm->users == 1)
        __flush_tlb();
    else
        smp_flush_tlb();
}

// ---- Directories and tables --------------------------------------------------

int new_page_tables(task_struct* tsk)
{
    // A directory from the quick list has an empty user part but may lack
    // kernel page tables made while it lay there.
    unsigned long* pgd = get_pgd_fast();
    if (!pgd) {
        pgd = reinterpret_cast<unsigned long*>(__get_free_page(GFP_KERNEL));
        if (!pgd)
            return -ENOMEM;
        memset(pgd, 0, USER_PTRS_PER_PGD * sizeof(pgd_t));
    }
    memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
           (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
    tsk->thread.cr3 = __pa(reinterpret_cast<unsigned long>(pgd));
    if (tsk == current)
        asm volatile("movl %0,%%cr3" : : "r"(tsk->thread.cr3) : "memory");
    tsk->mm->page_dir = pgd;
    return 0;
}

void free_page_tables(mm_struct* mm)
{
    unsigned long* pgd = mm->page_dir;
    // A space whose directory could not be made has none.
    if (!pgd)
        return;
    if (pgd == swapper_pg_dir) {
        printk(KERN_ERR "free_page_tables: Trying to free kernel pgd\n");
        return;
    }
    free_pgd_fast(pgd);
}

void clear_page_tables(mm_struct* mm, unsigned long first, int nr)
{
    if (!mm->page_dir || mm->page_dir == swapper_pg_dir)
        return;
    pgd_t* dir = reinterpret_cast<pgd_t*>(mm->page_dir) + first;
    for (; nr > 0; nr--, dir++) {
        // Most entries are empty: skip a run of them with one string
        // instruction, stopping at the next used entry.
        if (pgd_none(*dir)) {
            unsigned long left = (unsigned long)nr;
            asm("repe scasl\n\t"
                "je 1f\n\t"
                "subl $4, %0\n\t"
                "incl %1\n"
                "1:"
                : "+D"(dir), "+c"(left)
                : "a"(0), "m"(*(const pgd_t(*)[])dir)
                : "cc");
            nr = int(left);
            if (!nr)
                break;
        }
        pgd_t entry = *dir;
        *dir = 0;
        if (pgd_bad(entry)) {
            printk("free_one_pmd: bad directory entry %08lx\n", entry);
            continue;
        }
        // The directory entry is gone; the table's entries are all empty.
        free_pte_fast(reinterpret_cast<unsigned long*>(pgd_page(entry)));
    }
    check_pgt_cache();
}

// ---- Fork ---------------------------------------------------------------------

int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma)
{
    unsigned long address = vma->start, end = vma->end;
    bool cow = (vma->flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
    pgd_t* src_pgd = pgd_offset(src, address);
    pgd_t* dst_pgd = pgd_offset(dst, address);

    while (address < end) {
        if (pgd_none(*src_pgd)) {
            address = (address + PGDIR_SIZE) & PGDIR_MASK;
            src_pgd++;
            dst_pgd++;
            continue;
        }
        if (pgd_bad(*src_pgd)) {
            printk("copy_pte_range: bad pmd (%08lx)\n", *src_pgd);
            *src_pgd = 0;
            address = (address + PGDIR_SIZE) & PGDIR_MASK;
            src_pgd++;
            dst_pgd++;
            continue;
        }
        pte_t* dst_pte = pte_alloc(dst_pgd, address);
        if (!dst_pte)
            return -ENOMEM;
        pte_t* src_pte = pte_offset(src_pgd, address);
        unsigned long table_end = (address + PGDIR_SIZE) & PGDIR_MASK;
        if (!table_end || table_end > end)
            table_end = end;
        for (; address < table_end; address += PAGE_SIZE, src_pte++, dst_pte++) {
            pte_t pte = *src_pte;
            if (pte_none(pte))
                continue;
            if (!pte_present(pte)) {
                swap_duplicate(pte);
                *dst_pte = pte;
                continue;
            }
            unsigned long page_addr = pte_page(pte);
            if (!valid_page(page_addr) || PageReserved(page_of(page_addr))) {
                *dst_pte = pte;
                continue;
            }
            if (cow) {
                pte &= ~_PAGE_RW;
                *src_pte = pte;
            }
            if (vma->flags & VM_SHARED)
                pte &= ~_PAGE_DIRTY;
            *dst_pte = pte & ~_PAGE_ACCESSED;
            page_count_inc(page_of(page_addr));
        }
        src_pgd++;
        dst_pgd++;
    }
    return 0;
}

// ---- Removing ranges -------------------------------------------------------------

void zap_page_range(mm_struct* mm, unsigned long address, unsigned long size)
{
    unsigned long freed = 0;
    walk_pte_range(reinterpret_cast<pgd_t*>(mm->page_dir), address, address + size,
                   "zap_pte_range: bad pmd (%08lx)\n", [&](pte_t* pte, unsigned long) {
                       pte_t entry = *pte;
                       if (pte_none(entry))
                           return false;
                       *pte = 0;
                       if (!pte_present(entry)) {
                           swap_free(entry);
                           return false;
                       }
                       unsigned long page_addr = pte_page(entry);
                       if (valid_page(page_addr) && !PageReserved(page_of(page_addr))) {
                           free_page_and_swap_cache(page_addr);
                           freed++;
                       }
                       return false;
                   });
    // The zero page and reserved pages were never counted resident.
    if (mm->resident)
        mm->resident = mm->resident > freed ? mm->resident - freed : 0;
}

// ---- Building ranges in the current space ---------------------------------------

int zeromap_page_range(unsigned long address, unsigned long size, unsigned long prot)
{
    mm_struct* mm = current->mm;
    unsigned long end = address + size;
    pte_t zero = __pa(zero_page()) | (prot & ~_PAGE_RW);
    for (; address < end; address += PAGE_SIZE) {
        pte_t* pte = pte_alloc(pgd_offset(mm, address), address);
        if (!pte) {
            flush_tlb_mm(mm);
            return -ENOMEM;
        }
        pte_t old = *pte;
        *pte = zero;
        forget_pte(old);
    }
    flush_tlb_mm(mm);
    return 0;
}

int remap_page_range(unsigned long from, unsigned long phys_addr, unsigned long size, unsigned long prot)
{
    mm_struct* mm = current->mm;
    unsigned long end = from + size;
    for (; from < end; from += PAGE_SIZE, phys_addr += PAGE_SIZE) {
        pte_t* pte = pte_alloc(pgd_offset(mm, from), from);
        if (!pte) {
            flush_tlb_mm(mm);
            return -ENOMEM;
        }
        pte_t old = *pte;
        *pte = 0;
        // Ordinary memory pages stay unmapped: only device memory, holes
        // and reserved pages are handed out this way.
        unsigned long mapnr = phys_addr >> PAGE_SHIFT;
        if (mapnr >= max_mapnr || PageReserved(mem_map + mapnr))
            *pte = (phys_addr & PAGE_MASK) | prot;
        forget_pte(old);
    }
    flush_tlb_mm(mm);
    return 0;
}

namespace {
// Stores an entry in an empty slot; when another fault filled the slot
// while this one slept, the new page goes back and the slot keeps the
// other entry.
void put_page(pte_t* page_table, pte_t pte)
{
    if (!pte_none(*page_table)) {
        free_page_and_swap_cache(pte_page(pte));
        return;
    }
    *page_table = pte;
}
}  // namespace

unsigned long put_dirty_page(task_struct* tsk, unsigned long page_addr, unsigned long address)
{
    if (!valid_page(page_addr))
        printk("put_dirty_page: trying to put page %08lx at %08lx\n", page_addr, address);
    else if (page_of(page_addr)->count != 1)
        printk("mem_map disagrees with %08lx at %08lx\n", page_addr, address);
    pte_t* pte = pte_alloc(pgd_offset(tsk->mm, address), address);
    if (!pte) {
        free_page(page_addr);
        force_sig(9, tsk);
        return 0;
    }
    if (!pte_none(*pte)) {
        printk("put_dirty_page: pte %08lx already exists\n", *pte);
        free_page(page_addr);
        return 0;
    }
    *pte = __pa(page_addr) | 0x67;
    return page_addr;
}

// ---- Faults ---------------------------------------------------------------------------

namespace {

// Copy on write. Entered with the big kernel lock held by bkl; gives it
// back through bkl.
int do_wp_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, pte_t* page_table,
               kernel_lock_guard& bkl)
{
    pte_t pte = *page_table;
    if (!pte_present(pte) || (pte & _PAGE_RW)) {
        bkl.unlock();
        return 1;
    }
    unsigned long old_page = pte_page(pte);
    if (!valid_page(old_page)) {
        printk("do_wp_page: bogus page at address %08lx (%08lx)\n", address, old_page);
        bkl.unlock();
        return -1;
    }
    page* pg = page_of(old_page);
    // The only user writes: no copy is needed, and no page is taken. A
    // page whose other user is the swap cache alone, with no other holder
    // of its slot, leaves the cache and is reused.
    auto reusable = [&] {
        return !PageReserved(pg) && old_page != zero_page() &&
               (pg->count == 1 || (pg->count == 2 && PageSwapCache(pg) && swap_count(pg->offset) == 1));
    };
    unsigned long new_page = 0;
    if (!reusable()) {
        new_page = __get_free_page(GFP_BIGUSER);
        // The allocation may have slept: the entry may be another by now.
        // Reclaim ages the entries it passes, this one too: a cleared
        // accessed bit is the same entry. Taken for another, it would have
        // a failed allocation retry the fault for ever (in kernel mode,
        // with no point to schedule at) instead of report the shortage.
        if ((*page_table ^ pte) & ~_PAGE_ACCESSED) {
            bkl.unlock();
            if (new_page)
                free_page(new_page);
            return 1;
        }
    }
    tsk->min_flt++;
    if (reusable()) {
        if (PageSwapCache(pg))
            delete_from_swap_cache(pg);
        *page_table = pte | _PAGE_DIRTY | _PAGE_RW;
        flush_tlb_page(vma, address);
        bkl.unlock();
        if (new_page)
            free_page(new_page);
        return 1;
    }
    if (!new_page) {
        bkl.unlock();
        return -1;
    }
    if (PageReserved(pg))
        vma->owner->resident++;
    if (old_page == zero_page())
        clear_bigpage(new_page);
    else
        copy_bigpage(new_page, old_page);
    *page_table = __pa(new_page) | vma->page_prot | _PAGE_DIRTY | _PAGE_RW;
    flush_tlb_page(vma, address);
    bkl.unlock();
    free_page(old_page);
    return 1;
}

// Entered with the big kernel lock held by bkl; gives it back through bkl.
int do_swap_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, pte_t* page_table,
                 pte_t entry, int write_access, kernel_lock_guard& bkl)
{
    if (!vma->ops || !vma->ops->swapin) {
        int ret = swap_in(tsk, vma, page_table, entry, write_access);
        bkl.unlock();
        return ret;
    }
    pte_t pte = vma->ops->swapin(vma, static_cast<unsigned long>(vma->offset + (address - vma->start)), entry);
    if (*page_table != entry) {
        free_page(pte_page(pte));
    } else {
        if (page_of(pte_page(pte))->count > 1 && !(vma->flags & VM_SHARED))
            pte &= ~_PAGE_RW;
        vma->owner->resident++;
        tsk->maj_flt++;
        *page_table = pte;
    }
    bkl.unlock();
    return 1;
}

// Called without the big kernel lock. Kept inline: it is the whole of the
// commonest fault.
[[gnu::always_inline]] inline int do_anonymous_page(task_struct* tsk, vm_area_struct* vma, pte_t* page_table, int write_access,
                      unsigned long)
{
    pte_t entry;
    if (write_access) {
        unsigned long page_addr = __get_free_page(GFP_BIGUSER);
        if (!page_addr)
            return -1;
        clear_bigpage(page_addr);
        entry = __pa(page_addr) | vma->page_prot | _PAGE_DIRTY | _PAGE_RW;
        vma->owner->resident++;
        tsk->min_flt++;
    } else {
        entry = __pa(zero_page()) | (vma->page_prot & ~_PAGE_RW);
    }
    put_page(page_table, entry);
    return 1;
}

// Entered with the big kernel lock held by bkl; gives it back through bkl.
int do_no_page(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write_access,
               pte_t* page_table, kernel_lock_guard& bkl)
{
    if (!vma->ops || !vma->ops->nopage) {
        bkl.unlock();
        return do_anonymous_page(tsk, vma, page_table, write_access, address);
    }
    unsigned long page_addr = vma->ops->nopage(vma, address & PAGE_MASK,
                                               (vma->flags & VM_SHARED) ? 0 : write_access);
    bkl.unlock();
    if (!page_addr)
        return 0;
    if (page_addr == (unsigned long)-1)
        return -1;
    tsk->maj_flt++;
    vma->owner->resident++;
    pte_t entry = __pa(page_addr) | vma->page_prot;
    if (write_access)
        entry |= _PAGE_DIRTY | _PAGE_RW;
    else if (page_of(page_addr)->count > 1 && !(vma->flags & VM_SHARED))
        entry &= ~_PAGE_RW;
    put_page(page_table, entry);
    return 1;
}

}  // namespace

int handle_mm_fault(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write_access)
{
    pgd_t* pgd = pgd_offset(vma->owner, address);
    pte_t* pte = pte_alloc(pgd, address);
    if (!pte)
        return -1;
    // A first touch of anonymous memory needs no lock: nothing but a fault
    // fills an empty entry, and put_page gives the page back when another
    // fault filled it meanwhile.
    if (pte_none(*pte) && (!vma->ops || !vma->ops->nopage))
        return do_anonymous_page(tsk, vma, pte, write_access, address);
    // The fault handlers below give the lock back themselves, some before
    // work that must run without it.
    kernel_lock_guard bkl;
    pte_t entry = *pte;
    if (!pte_present(entry)) {
        if (pte_none(entry))
            return do_no_page(tsk, vma, address, write_access, pte, bkl);
        return do_swap_page(tsk, vma, address, pte, entry, write_access, bkl);
    }
    entry |= _PAGE_ACCESSED;
    *pte = entry;
    flush_tlb_page(vma, address);
    if (write_access) {
        if (!(entry & _PAGE_RW))
            return do_wp_page(tsk, vma, address, pte, bkl);
        *pte = entry | _PAGE_DIRTY;
        flush_tlb_page(vma, address);
    }
    return 1;
}

// A range may be half of memory, each page of it reclaimed for: the task
// gives the processor up when its time is over, and stops when it is
// killed, so that the kill frees its memory rather than wait for the range.
int make_pages_present(unsigned long addr, unsigned long end)
{
    task_struct* tsk = current;
    vm_area_struct* vma = find_vma(tsk->mm, addr);
    if (!vma)
        return 0;
    int write = (vma->flags & VM_WRITE) != 0;
    for (; addr < end; addr += PAGE_SIZE) {
        if (fatal_signal_pending(tsk))
            return -1;
        give_way_when_due();
        if (addr >= vma->end) {
            vma = find_vma(tsk->mm, addr);
            if (!vma || vma->start > addr)
                break;
            write = (vma->flags & VM_WRITE) != 0;
        }
        if (handle_mm_fault(tsk, vma, addr, write) < 0)
            return -1;
    }
    return 0;
}

// Stack growth, as a fault below a grows-down area asks for: 0 when the
// area now reaches address, else -ENOMEM.
int expand_stack(vm_area_struct* vma, unsigned long address)
{
    address &= PAGE_MASK;
    unsigned long grow = (vma->start - address) >> PAGE_SHIFT;
    long stack_limit = current->rlim[RLIMIT_STACK].rlim_cur;
    long as_limit = current->rlim[RLIMIT_AS].rlim_cur;
    if (vma->end - address > (unsigned long)stack_limit ||
        (as_limit < RLIM_INFINITY &&
         ((vma->owner->total_pages + grow) << PAGE_SHIFT) > (unsigned long)as_limit))
        return -ENOMEM;
    vma->start = address;
    vma->offset -= grow << PAGE_SHIFT;
    vma->owner->total_pages += grow;
    if (vma->flags & VM_LOCKED)
        vma->owner->locked_pages += grow;
    return 0;
}

// Write checks for processors that ignore page protection in supervisor
// mode: faults in every page of the range for writing.
extern "C" int __verify_write(const void* addr, unsigned long size)
{
    if (!size)
        return 1;
    unsigned long start = reinterpret_cast<unsigned long>(addr);
    vm_area_struct* vma = find_vma(current->mm, start);
    if (!vma)
        return 0;
    if (vma->start > start) {
        if (!(vma->flags & VM_GROWSDOWN) || expand_stack(vma, start))
            return 0;
    }
    if (!(vma->flags & VM_WRITE))
        return 0;
    unsigned long end = start + size - 1;
    start &= PAGE_MASK;
    for (;;) {
        int r;
        while ((r = handle_mm_fault(current, vma, start, 1)) < 0) {
            if (current->pid != 1)
                return 0;
            first_process_waits_for_memory();
        }
        if (!r) {
            force_sig(7, current);
            return 0;
        }
        if (end - start < PAGE_SIZE)
            return 1;
        start += PAGE_SIZE;
        if (start >= vma->end) {
            vm_area_struct* next = vma->next;
            if (!next || next->start != start || !(next->flags & VM_WRITE))
                return 0;
            vma = next;
        }
    }
}

// ---- Truncation of mapped files -----------------------------------------------

void truncate_inode_pages(inode* i, foff_t start);

void partial_clear(vm_area_struct* vma, unsigned long address)
{
    pgd_t* dir = pgd_offset(vma->owner, address);
    if (pgd_none(*dir))
        return;
    if (pgd_bad(*dir)) {
        printk("bad page table directory entry %p:[%lx]\n", static_cast<void*>(dir), *dir);
        *dir = 0;
        return;
    }
    pte_t pte = *pte_offset(dir, address);
    if (!pte_present(pte))
        return;
    unsigned long page_addr = pte_page(pte);
    if (!valid_page(page_addr))
        return;
    unsigned long offset = address & ~PAGE_MASK;
    // A private copy of the page may be big.
    memset(kmap_ptr<void>(page_addr + offset, kmap_slot::write), 0, PAGE_SIZE - offset);
}

// A file shrank to offset bytes: its cached pages past the end go, and
// every mapping of it loses what lies past the end.
void vmtruncate(inode* i, foff_t offset)
{
    truncate_inode_pages(i, offset);
    for (vm_area_struct* mpnt = i->i_mmap; mpnt; mpnt = mpnt->share_next) {
        mm_struct* mm = mpnt->owner;
        unsigned long start = mpnt->start, end = mpnt->end;
        if (mpnt->offset >= offset) {
            zap_page_range(mm, start, end - start);
            flush_tlb_mm(mm);
            continue;
        }
        foff_t diff = offset - mpnt->offset;
        if (diff >= end - start)
            continue;
        start += static_cast<unsigned long>(diff);
        if (start & ~PAGE_MASK) {
            partial_clear(mpnt, start);
            start = PAGE_ALIGN(start);
        }
        if (start < end)
            zap_page_range(mm, start, end - start);
        flush_tlb_mm(mm);
    }
}

// ---------------------------------------------------------------------------
// Pinning user pages for direct I/O.

namespace {

// The page mapped at address, after a fault made it present; 0 when none.
unsigned long present_page(mm_struct* mm, unsigned long address)
{
    pgd_t* dir = pgd_offset(mm, address);
    if (pgd_none(*dir) || pgd_bad(*dir))
        return 0;
    pte_t pte = *pte_offset(dir, address);
    return pte_present(pte) ? pte_page(pte) : 0;
}

}  // namespace

void unmap_kiobuf(kiobuf* iobuf)
{
    if (!test_bit(KIO_LOCKED, &iobuf->flags))
        return;
    for (int i = 0; i < iobuf->nr_pages; i++) {
        page* p = iobuf->maplist[i];
        if (!p)
            continue;
        clear_page_bit(PG_locked, p);
        wake_up(&p->wait);
        __free_pages(p, 0);
    }
    iobuf->nr_pages = 0;
    clear_bit(KIO_LOCKED, &iobuf->flags);
}

int map_user_kiobuf(int rw, kiobuf* iobuf, unsigned long va, size_t len)
{
    if (iobuf->nr_pages)
        return -EINVAL;
    mm_struct* mm = current->mm;
    unsigned long first = va & PAGE_MASK;
    int pgcount = int(((va + len + PAGE_SIZE - 1) & PAGE_MASK) - first) / int(PAGE_SIZE);
    int err = expand_kiobuf(iobuf, pgcount);
    if (err)
        return err;
    // Data flows into memory when reading from the device.
    int datain = rw == READ;
    unsigned short needed = datain ? VM_WRITE : VM_READ;
    int doublemaps = 0;
    for (int attempt = 0; attempt < 16; attempt++) {
        down(&mm->area_sem);
        set_bit(KIO_LOCKED, &iobuf->flags);
        iobuf->offset = int(va & ~PAGE_MASK);
        iobuf->length = int(len);
        vm_area_struct* vma = nullptr;
        page* busy = nullptr;
        bool failed = false;
        unsigned long ptr = first;
        for (int i = 0; i < pgcount; i++, ptr += PAGE_SIZE) {
            if (!vma || ptr >= vma->end) {
                vma = find_vma(mm, ptr);
                // The area must cover the page and allow the transfer's
                // direction: a read-only mapping never receives data.
                if (!vma || vma->start > ptr || !(vma->flags & needed)) {
                    failed = true;
                    break;
                }
            }
            int r = handle_mm_fault(current, vma, ptr, datain);
            if (r == 0 || r == -1) {
                failed = true;
                break;
            }
            unsigned long addr = present_page(mm, ptr);
            if (!addr) {
                printk(KERN_ERR "Missing page in lock_down_page\n");
                printk(KERN_ERR "Missing page in map_user_kiobuf\n");
                failed = true;
                break;
            }
            page* p = nullptr;
            if (valid_page(addr)) {
                p = page_of(addr);
                if (addr == zero_page() || PageReserved(p)) {
                    p = nullptr;
                } else {
                    if (test_and_set_bit(PG_locked, &p->flags)) {
                        busy = p;
                        break;
                    }
                    page_count_inc(p);
                }
            }
            iobuf->pagelist[i] = addr;
            iobuf->maplist[i] = p;
            iobuf->nr_pages = i + 1;
        }
        if (failed) {
            up(&mm->area_sem);
            unmap_kiobuf(iobuf);
            return -EFAULT;
        }
        if (!busy) {
            up(&mm->area_sem);
            return 0;
        }
        // A page of the range is locked: by other I/O, or by this very
        // range mapping one page twice.
        unmap_kiobuf(iobuf);
        up(&mm->area_sem);
        if (!PageLocked(busy)) {
            if (++doublemaps >= 3)
                return -EINVAL;
        } else {
            __wait_on_page(busy);
        }
    }
    return -EAGAIN;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(remap_page_range);
EXPORT_SYMBOL(vmtruncate);
EXPORT_SYMBOL(__verify_write);
}  // namespace
