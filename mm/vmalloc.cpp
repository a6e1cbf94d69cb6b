// Kernel virtual areas: the window above low memory where the kernel maps
// buffers that need to be contiguous only virtually (vmalloc) and device
// memory (ioremap). Each use reserves a range on the address-sorted list
// vmlist, followed by one unmapped guard page.
//
// Locking: the list and the kernel page tables have no lock of their own:
// callers run under the big kernel lock or at start-up.
#include <vemox/vmalloc.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

vm_struct* vmlist;

namespace {

// A new kernel page table must be seen by every page directory in use:
// directories copy the kernel part of swapper_pg_dir only when they are
// made or taken from a quick list. The quick lists are left alone: each
// belongs to its processor, whose idle loop pops and frees their pages
// without a lock, so a walk from here could write into a page already
// handed to someone else.
void set_pgdir(unsigned long address, pgd_t entry)
{
    unsigned long index = address >> PGDIR_SHIFT;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->mm && p->mm->page_dir)
            p->mm->page_dir[index] = entry;
    }
    read_unlock(&tasklist_lock);
}

// The end, within its page table, of the part of a range that starts at
// address (made an offset in that table) and is size long.
inline unsigned long pte_range(unsigned long* address, unsigned long size)
{
    *address &= ~PGDIR_MASK;
    unsigned long end = *address + size;
    return end > PGDIR_SIZE ? PGDIR_SIZE : end;
}

// Calls step(dir, address, chunk) for each page directory entry a kernel
// range covers, with the part of the range it covers; a step's nonzero
// result ends the walk and is returned.
template <typename Step>
int for_each_pgd(unsigned long address, unsigned long size, Step step)
{
    pgd_t* dir = pgd_offset_k(address);
    unsigned long end = address + size;
    while (address < end) {
        unsigned long chunk = ((address + PGDIR_SIZE) & PGDIR_MASK) - address;
        if (chunk > end - address)
            chunk = end - address;
        if (int err = step(dir, address, chunk))
            return err;
        address += chunk;
        dir++;
    }
    return 0;
}

void free_area_pte(pgd_t* pmd, unsigned long address, unsigned long size)
{
    if (pgd_none(*pmd))
        return;
    if (pgd_bad(*pmd)) {
        printk("free_area_pte: bad pmd (%08lx)\n", *pmd);
        *pmd = 0;
        return;
    }
    pte_t* pte = pte_offset(pmd, address);
    unsigned long end = pte_range(&address, size);
    for (; address < end; address += PAGE_SIZE, pte++) {
        pte_t page = *pte;
        *pte = 0;
        if (pte_none(page))
            continue;
        if (pte_present(page)) {
            free_page(pte_page(page));
            continue;
        }
        printk("Whee.. Swapped out page in kernel page table\n");
    }
}

// Fills one page table's share of a range with fresh pages; 0 or -ENOMEM.
int alloc_area_pte(pte_t* pte, unsigned long address, unsigned long size)
{
    unsigned long end = pte_range(&address, size);
    for (; address < end; address += PAGE_SIZE, pte++) {
        if (!pte_none(*pte))
            printk("alloc_area_pte: page already exists\n");
        unsigned long page = __get_free_page(GFP_KERNEL);
        if (!page)
            return -12;
        *pte = __pa(page) | PAGE_KERNEL;
    }
    return 0;
}

// The same for a device range: physical pages from phys on.
void remap_area_pte(pte_t* pte, unsigned long address, unsigned long size, unsigned long phys,
                    unsigned long flags)
{
    unsigned long end = pte_range(&address, size);
    for (; address < end; address += PAGE_SIZE, phys += PAGE_SIZE, pte++) {
        if (!pte_none(*pte))
            printk("remap_area_pte: page already exists\n");
        *pte = (phys & PAGE_MASK) | PAGE_KERNEL | flags;
    }
}

}  // namespace

unsigned long vmalloc_start()
{
    constexpr unsigned long VMALLOC_OFFSET = 8ul << 20;
    return (high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1);
}

void vmfree_area_pages(unsigned long address, unsigned long size)
{
    for_each_pgd(address, size, [](pgd_t* dir, unsigned long a, unsigned long chunk) {
        free_area_pte(dir, a, chunk);
        return 0;
    });
    flush_tlb_all();
}

int vmalloc_area_pages(unsigned long address, unsigned long size)
{
    return for_each_pgd(address, size, [](pgd_t* dir, unsigned long a, unsigned long chunk) {
        pgd_t old = *dir;
        pte_t* pte = pte_alloc_kernel(dir, a);
        if (!pte)
            return -12;
        if (alloc_area_pte(pte, a, chunk))
            return -12;
        if (*dir != old)
            set_pgdir(a, *dir);
        return 0;
    });
}

int remap_area_pages(unsigned long address, unsigned long phys, unsigned long size, unsigned long flags)
{
    phys -= address;
    int err = for_each_pgd(address, size, [=](pgd_t* dir, unsigned long a, unsigned long chunk) {
        pte_t* pte = pte_alloc_kernel(dir, a);
        if (!pte)
            return -12;
        remap_area_pte(pte, a, chunk, a + phys, flags);
        set_pgdir(a, *dir);
        return 0;
    });
    if (err)
        return err;
    flush_tlb_all();
    return 0;
}

vm_struct* get_vm_area(unsigned long size)
{
    if (size > VMALLOC_END)  // with the guard page it would wrap
        return nullptr;
    vm_struct* area = static_cast<vm_struct*>(kmalloc(sizeof(*area), GFP_KERNEL));
    if (!area)
        return nullptr;
    size += PAGE_SIZE;  // the guard page
    unsigned long addr = vmalloc_start();
    vm_struct** p;
    // The window end is checked for every candidate, the first one too:
    // a range must end below the fixed-address pages.
    for (p = &vmlist;; p = &(*p)->next) {
        if (size > VMALLOC_END || addr > VMALLOC_END - size) {
            kfree(area);
            return nullptr;
        }
        vm_struct* tmp = *p;
        if (!tmp || addr + size < tmp->addr)
            break;
        addr = tmp->addr + tmp->size;
    }
    area->flags = 0;
    area->addr = addr;
    area->size = size;
    area->next = *p;
    *p = area;
    return area;
}

void vfree(void* addr)
{
    if (!addr)
        return;
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a & ~PAGE_MASK) {
        printk("Trying to vfree() bad address (%p)\n", addr);
        return;
    }
    for (vm_struct** p = &vmlist; *p; p = &(*p)->next) {
        vm_struct* tmp = *p;
        if (tmp->addr == a) {
            *p = tmp->next;
            vmfree_area_pages(tmp->addr, tmp->size);
            kfree(tmp);
            return;
        }
    }
    printk("Trying to vfree() nonexistent vm area (%p)\n", addr);
}

void* vmalloc(unsigned long size)
{
    size = PAGE_ALIGN(size);
    if (!size || size > (max_mapnr << PAGE_SHIFT))
        return nullptr;
    vm_struct* area = get_vm_area(size);
    if (!area)
        return nullptr;
    void* addr = reinterpret_cast<void*>(area->addr);
    if (vmalloc_area_pages(area->addr, size)) {
        vfree(addr);
        return nullptr;
    }
    return addr;
}

long vread(char* buf, const char* addr, unsigned long count)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    // A range running past the top of the address space ends there.
    if (a + count < count)
        count = -a;
    char* start = buf;
    for (vm_struct* tmp = vmlist; tmp && count; tmp = tmp->next) {
        unsigned long vaddr = tmp->addr;
        unsigned long usable_end = vaddr + tmp->size - PAGE_SIZE;
        if (a >= usable_end)
            continue;
        while (a < vaddr) {
            if (count == 0)
                goto done;
            if (put_user_u8(0, reinterpret_cast<u8*>(buf)))
                goto done;
            buf++;
            a++;
            count--;
        }
        while (a < usable_end) {
            if (count == 0)
                goto done;
            if (put_user_u8(*reinterpret_cast<const u8*>(a), reinterpret_cast<u8*>(buf)))
                goto done;
            buf++;
            a++;
            count--;
        }
    }
done:
    return buf - start;
}
