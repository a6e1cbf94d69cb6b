// User address spaces on the real machine, before any program runs: the
// test task gets address spaces of its own and touches their user pages
// from kernel mode, so every access below goes through the processor's
// page-fault trap and the real handler: demand-zero pages, copy-on-write
// after an address-space copy, stack growth, unmapping and the fix-ups of
// faults no area explains.
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;

unsigned long read_cr3()
{
    unsigned long cr3;
    asm volatile("movl %%cr3,%0" : "=r"(cr3));
    return cr3;
}

void use_space(mm_struct* mm)
{
    current->mm = mm;
    current->thread.cr3 = __pa(reinterpret_cast<unsigned long>(mm->page_dir));
    asm volatile("movl %0,%%cr3" : : "r"(current->thread.cr3) : "memory");
}

// The space a test started in, to go back to.
struct saved_space {
    mm_struct* mm = current->mm;
    unsigned long thread_cr3 = current->thread.cr3;
    unsigned long cr3 = read_cr3();
    void restore() const
    {
        current->mm = mm;
        current->thread.cr3 = thread_cr3;
        asm volatile("movl %0,%%cr3" : : "r"(cr3) : "memory");
    }
};

// The page-table entry of a user address, 0 when there is none.
pte_t entry_of(mm_struct* mm, unsigned long addr)
{
    pgd_t* pgd = reinterpret_cast<pgd_t*>(mm->page_dir) + (addr >> PGDIR_SHIFT);
    if (pgd_none(*pgd))
        return 0;
    return *pte_offset(pgd, addr);
}

unsigned long map_anon(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long flags)
{
    down(&mm->area_sem);
    unsigned long r = do_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE, flags, 0);
    up(&mm->area_sem);
    return r;
}

volatile int& word(unsigned long addr) { return *reinterpret_cast<volatile int*>(addr); }

// A new space, with its directory, for the current task; the task keeps
// using it.
mm_struct* new_space()
{
    mm_struct* mm = mm_alloc();
    if (!mm)
        return nullptr;
    up(&mm->area_sem);
    current->mm = mm;
    if (new_page_tables(current)) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    return mm;
}

// A copy of parent, as fork makes it, with parent the current space
// again afterwards: the written private pages are shared read-only.
mm_struct* copy_space(mm_struct* parent)
{
    mm_struct* child = mm_alloc();
    if (!child)
        return nullptr;
    up(&child->area_sem);
    current->mm = child;
    int failed = new_page_tables(current) != 0;
    use_space(parent);
    if (failed) {
        kmem_cache_free(mm_cachep, child);
        return nullptr;
    }
    down(&parent->area_sem);
    failed = dup_mmap(child) != 0;
    up(&parent->area_sem);
    if (failed) {
        mmput(child);
        return nullptr;
    }
    return child;
}

// Free pages, with the page-table quick lists and empty slabs given back.
long free_pages_settled()
{
    do_check_pgt_cache(0, 0);
    for (int i = 0; i < 200; i++)
        kmem_cache_reap(GFP_KERNEL);
    return nr_free_pages;
}

}  // namespace

SELFTEST(vm_faults_copy_on_write_and_unmap)
{
    int failed = 0;
    task_struct* tsk = current;
    const saved_space home;
    unsigned long zero_phys = __pa(reinterpret_cast<unsigned long>(empty_zero_page));
    long free_before = free_pages_settled();

    mm_struct* parent = new_space();
    if (!parent)
        return CHECK(!"address space");

    // Demand zero: a read maps the shared zero page and counts nothing
    // resident; the write after it clears a fresh page.
    unsigned long a = map_anon(parent, 0, 4 * P, MAP_PRIVATE);
    failed += CHECK(a == TASK_UNMAPPED_BASE);
    unsigned long minflt = tsk->min_flt;
    failed += CHECK(word(a) == 0);
    failed += CHECK((entry_of(parent, a) & PAGE_MASK) == zero_phys);
    failed += CHECK(!(entry_of(parent, a) & _PAGE_RW));
    failed += CHECK(parent->resident == 0);
    word(a) = 0x1234;
    failed += CHECK(word(a) == 0x1234);
    failed += CHECK((entry_of(parent, a) & PAGE_MASK) != zero_phys);
    failed += CHECK((entry_of(parent, a) & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY));
    failed += CHECK(parent->resident == 1);
    failed += CHECK(tsk->min_flt == minflt + 1);
    failed += CHECK(empty_zero_page[0] == 0 && empty_zero_page[P - 1] == 0);
    // A write to a missing page maps a cleared page at once.
    word(a + P) = 0x5678;
    failed += CHECK(parent->resident == 2);
    failed += CHECK(word(a + 2 * P + 8) == 0);

    // Copy the space: both sides now share the written pages read-only.
    mm_struct* child = copy_space(parent);
    if (!child) {
        failed += CHECK(!"child space");
    } else {
        failed += CHECK(child->area_count == parent->area_count);
        pte_t shared = entry_of(parent, a);
        failed += CHECK(!(shared & _PAGE_RW));
        failed += CHECK((entry_of(child, a) & PAGE_MASK) == (shared & PAGE_MASK));
        failed += CHECK(mem_map[MAP_NR(__va(shared & PAGE_MASK))].count == 2);

        // The parent writes: it gets a copy, the child keeps the old data.
        word(a) = 0x1111;
        failed += CHECK((entry_of(parent, a) & PAGE_MASK) != (shared & PAGE_MASK));
        failed += CHECK(mem_map[MAP_NR(__va(shared & PAGE_MASK))].count == 1);
        use_space(child);
        failed += CHECK(word(a) == 0x1234);
        failed += CHECK(word(a + P) == 0x5678);
        // The child is now the page's last user: its write reuses the page.
        word(a) = 0x2222;
        failed += CHECK((entry_of(child, a) & PAGE_MASK) == (shared & PAGE_MASK));
        failed += CHECK(entry_of(child, a) & _PAGE_RW);
        // Its write to the still shared second page copies it.
        word(a + P) = 0x3333;
        use_space(parent);
        failed += CHECK(word(a) == 0x1111);
        failed += CHECK(word(a + P) == 0x5678);
        use_space(child);
        failed += CHECK(word(a + P) == 0x3333);
        use_space(parent);
        mmput(child);
    }

    // Unmapping a middle page leaves two areas, and the page is gone: a
    // kernel access there resumes at its fix-up.
    {
        sem_guard area(parent->area_sem);
        kernel_lock_guard k;
        failed += CHECK(do_munmap(a + P, P) == 0);
    }
    failed += CHECK(parent->area_count == 2);
    failed += CHECK(entry_of(parent, a + P) == 0);
    int v = 0;
    failed += CHECK(copy_from_user(&v, reinterpret_cast<void*>(a + P), sizeof(v)) == sizeof(v));
    failed += CHECK(copy_from_user(&v, reinterpret_cast<void*>(a), sizeof(v)) == 0 && v == 0x1111);
    failed += CHECK(word(a + 2 * P) == 0);

    // A grows-down area grows to a fault below it, within the stack limit.
    unsigned long stack = map_anon(parent, 0x80000000, P, MAP_PRIVATE | MAP_FIXED | MAP_GROWSDOWN);
    failed += CHECK(stack == 0x80000000);
    vm_area_struct* sv = find_vma(parent, stack);
    failed += CHECK(sv && sv->start == stack && (sv->flags & VM_GROWSDOWN));
    word(stack - 3 * P + 4) = 7;
    failed += CHECK(sv && sv->start == stack - 3 * P);
    failed += CHECK(word(stack - 3 * P + 4) == 7);
    // Beyond the stack limit it does not grow.
    long saved_limit = tsk->rlim[3].rlim_cur;
    tsk->rlim[3].rlim_cur = 8 * P;
    failed += CHECK(copy_from_user(&v, reinterpret_cast<void*>(stack - 20 * P), sizeof(v)) == sizeof(v));
    failed += CHECK(sv && sv->start == stack - 3 * P);
    tsk->rlim[3].rlim_cur = saved_limit;

    // brk moves the data end over demand-zero memory.
    parent->code_end = 0x08048000;
    parent->brk_start = parent->brk = 0x08050000;
    failed += CHECK(sys_brk(0x08052000) == 0x08052000);
    word(0x08051ffc) = 9;
    failed += CHECK(word(0x08051ffc) == 9);
    failed += CHECK(sys_brk(0x08051000) == 0x08051000);
    failed += CHECK(copy_from_user(&v, reinterpret_cast<void*>(0x08051ffc), sizeof(v)) == sizeof(v));

    // Back to the kernel's space; the test's space goes.
    home.restore();
    mmput(parent);
    // Every page, page table and directory went back.
    failed += CHECK(free_pages_settled() == free_before);
    return failed;
}

extern "C" int sys_wait4(pid_t pid, unsigned int* stat_addr, int options, void* ru);

namespace {

// The write of vm_copy_on_write_without_memory_fails, from a thread of
// its own: the first process, which runs the self-tests, retries a fault
// that finds no memory rather than fail it.
struct {
    mm_struct* space;
    unsigned long addr;
    volatile int go;
    volatile unsigned long left;  // bytes the copy did not write
} cow_write;

int write_without_memory(void*)
{
    const saved_space own;
    while (!cow_write.go)
        schedule();
    use_space(cow_write.space);
    int v = 0x4444;
    cow_write.left = copy_to_user(reinterpret_cast<void*>(cow_write.addr), &v, sizeof(v));
    own.restore();
    return 0;
}

}  // namespace

// A copy-on-write fault with no page to copy into fails, and a kernel copy
// to user space sees it fail. Reclaim, looking for a page, ages the
// faulting entry (clears its accessed bit); that is no change of the
// entry, or the fault would be retried for ever.
SELFTEST(vm_copy_on_write_without_memory_fails)
{
    int failed = 0;
    const saved_space home;

    mm_struct* parent = new_space();
    if (!parent)
        return CHECK(!"address space");
    unsigned long a = map_anon(parent, 0, P, MAP_PRIVATE);
    word(a) = 0x1234;
    mm_struct* child = copy_space(parent);
    failed += CHECK(child != nullptr);
    pte_t shared = entry_of(parent, a);
    failed += CHECK((shared & (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY)) == (_PAGE_PRESENT | _PAGE_DIRTY));
    home.restore();

    cow_write = {parent, a, 0, 0};
    int pid = kernel_thread(write_without_memory, nullptr, SIGCHLD);
    failed += CHECK(pid > 1);
    // Every page there is, reclaim's included, chained through themselves.
    unsigned long held = 0;
    for (unsigned long pg; (pg = __get_free_page(GFP_KERNEL));) {
        *reinterpret_cast<unsigned long*>(pg) = held;
        held = pg;
    }
    cow_write.go = 1;
    if (pid > 1)
        failed += CHECK(sys_wait4(pid, nullptr, 0, nullptr) == pid);
    failed += CHECK(cow_write.left == sizeof(int));
    failed += CHECK(entry_of(parent, a) == (shared & ~_PAGE_ACCESSED) || entry_of(parent, a) == shared);
    while (held) {
        unsigned long next = *reinterpret_cast<unsigned long*>(held);
        free_page(held);
        held = next;
    }

    // With memory back the same write copies the page.
    use_space(parent);
    int v = 0x5555;
    failed += CHECK(copy_to_user(reinterpret_cast<void*>(a), &v, sizeof(v)) == 0);
    failed += CHECK(word(a) == 0x5555);
    failed += CHECK((entry_of(parent, a) & PAGE_MASK) != (shared & PAGE_MASK));
    if (child) {
        use_space(child);
        failed += CHECK(word(a) == 0x1234);
    }

    home.restore();
    if (child)
        mmput(child);
    mmput(parent);
    return failed;
}

namespace {

// A task that counts its turns on the processor until told to stop.
struct {
    volatile int turns;
    volatile int stop;
} peer;

int take_turns(void*)
{
    while (!peer.stop) {
        peer.turns = peer.turns + 1;
        current_yield();
    }
    return 0;
}

}  // namespace

// A task whose time is over gives the processor up inside reclaim: a pass
// that finds little may scan for long, and it may come once for every page
// a call asks for, while on one processor nothing else runs.
SELFTEST(vm_reclaim_gives_way_when_its_time_is_over)
{
    int failed = 0;
    peer = {0, 0};
    int pid = kernel_thread(take_turns, nullptr, SIGCHLD);
    failed += CHECK(pid > 1);
    if (pid <= 1)
        return failed;
    while (!peer.turns)
        current_yield();
    for (int round = 0; round < 3; round++) {
        int turns = peer.turns;
        // What the timer does when a slice runs out.
        current->counter = 0;
        current->need_resched = 1;
        try_to_free_pages(GFP_KERNEL);
        failed += CHECK(peer.turns != turns);
    }
    peer.stop = 1;
    failed += CHECK(sys_wait4(pid, nullptr, 0, nullptr) == pid);
    return failed;
}

// The page-cache clock ends its scan when no page qualifies: pages in use
// more than once cost no budget, so a machine whose pages are all mapped or
// locked would keep it turning for ever. Every page in use once is made to
// look in use many times over, with interrupts off so that none changes
// meanwhile, and the scan must come back empty-handed.
SELFTEST(vm_page_cache_scan_ends_when_no_page_qualifies)
{
    constexpr int LOOK = 0x10000;
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned long i = 0; i < max_mapnr; i++)
        if (mem_map[i].count == 1)
            mem_map[i].count = mem_map[i].count + LOOK;
    int freed = shrink_mmap(0, GFP_KERNEL);
    for (unsigned long i = 0; i < max_mapnr; i++)
        if (mem_map[i].count > LOOK)
            mem_map[i].count = mem_map[i].count - LOOK;
    local_irq_restore(flags);
    return CHECK(freed == 0);
}

// Faulting in a range for mlock stops when the task is killed: the range
// may be half of memory, and the kill is what frees it.
SELFTEST(vm_pages_made_present_stop_at_a_kill)
{
    int failed = 0;
    const saved_space home;
    mm_struct* mm = new_space();
    if (!mm)
        return CHECK(!"address space");
    unsigned long a = map_anon(mm, 0, 16 * P, MAP_PRIVATE);
    {
        sem_guard area(mm->area_sem);
        sigaddset(&current->signal, SIGKILL);
        failed += CHECK(make_pages_present(a, a + 16 * P) == -1);
        sigdelset(&current->signal, SIGKILL);
        failed += CHECK(mm->resident == 0);
        failed += CHECK(make_pages_present(a, a + 16 * P) == 0);
        failed += CHECK(mm->resident == 16);
    }
    home.restore();
    mmput(mm);
    return failed;
}

namespace {
// A file whose mapping operation leaves the area's pages anonymous: enough
// to see what truncation does to the mappings of a file.
int plain_mmap(file*, vm_area_struct*) { return 0; }
file_operations plain_fops;
inode trunc_inode;
dentry trunc_dentry;
file trunc_file;
}  // namespace

SELFTEST(vm_truncate_clears_and_unmaps_past_the_end)
{
    int failed = 0;
    const saved_space home;

    plain_fops.mmap = plain_mmap;
    trunc_dentry.d_inode = &trunc_inode;
    trunc_file.f_dentry = &trunc_dentry;
    trunc_file.f_op = &plain_fops;
    trunc_file.f_mode = FMODE_READ | FMODE_WRITE;
    trunc_file.f_count = 1;

    mm_struct* mm = new_space();
    if (!mm)
        return CHECK(!"address space");
    down(&mm->area_sem);
    unsigned long a = do_mmap(&trunc_file, 0x90000000, 3 * P, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED, 0);
    up(&mm->area_sem);
    failed += CHECK(a == 0x90000000);
    failed += CHECK(trunc_file.f_count == 2 && trunc_inode.i_mmap && trunc_inode.i_mmap->start == a);
    for (unsigned long i = 0; i < 3 * P; i += 4)
        word(a + i) = 0x5a5a5a5a;

    vmtruncate(&trunc_inode, P + 100);
    failed += CHECK(word(a + P - 4) == 0x5a5a5a5a);
    failed += CHECK(word(a + P + 96) == 0x5a5a5a5a);
    failed += CHECK(word(a + P + 100) == 0 && word(a + 2 * P - 4) == 0);
    failed += CHECK(entry_of(mm, a + 2 * P) == 0);
    failed += CHECK(entry_of(mm, a + P) != 0);

    {
        sem_guard area(mm->area_sem);
        kernel_lock_guard k;
        failed += CHECK(do_munmap(a, 3 * P) == 0);
    }
    failed += CHECK(trunc_file.f_count == 1 && !trunc_inode.i_mmap);

    home.restore();
    mmput(mm);
    return failed;
}
