// Address-space areas: the address-ordered list and its height-balanced
// tree, look-ups, mapping and unmapping ranges, the data-segment end, the
// commitment test, and copying and tearing down whole address spaces.
//
// Every function here runs with the space's area_sem held unless its
// comment says otherwise; the list, the tree and the look-up cache have no
// other lock.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <asm/pgtable.h>
#include <uapi/errno.h>
#include <vemox/export.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
}  // namespace

extern "C" {
mm_struct init_mm = {
    .area_list = nullptr,
    .area_tree = nullptr,
    .area_cache = nullptr,
    .page_dir = swapper_pg_dir,
    .users = 1,
    .area_count = 0,
    .area_sem = MUTEX,
};

// Private mappings are read-only in the page tables whatever their rights,
// so that the first write faults and copies; shared writable ones are
// writable; "none" maps nothing the processor may touch.
unsigned long protection_map[16] = {
    0xA0, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25,
    0xA0, 0x25, 0x27, 0x27, 0x25, 0x25, 0x27, 0x27,
};

kmem_cache* vm_area_cachep;
kmem_cache* mm_cachep;
int sysctl_overcommit_memory;

// The local descriptor table of an address space goes with it (processor
// code).
void release_segments(mm_struct* mm);
}

int locks_mandatory_locked(inode* i);

void vma_init()
{
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_HWCACHE_ALIGN,
                                       nullptr, nullptr);
    if (!vm_area_cachep)
        panic("vma_init: Cannot alloc vm_area_struct cache.");
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_HWCACHE_ALIGN, nullptr,
                                  nullptr);
    if (!mm_cachep)
        panic("vma_init: Cannot alloc mm_struct cache.");
}

void init_mm_layout(unsigned long start_code, unsigned long end_code, unsigned long end_data,
                    unsigned long brk)
{
    init_mm.code_start = start_code;
    init_mm.code_end = end_code;
    init_mm.data_end = end_data;
    init_mm.brk = brk;
    if (!init_task.mm)
        init_task.mm = &init_mm;
}

// ---- Commitment ----------------------------------------------------------

int vm_enough_memory(long pages)
{
    if (sysctl_overcommit_memory)
        return 1;
    long free = (buffermem >> PAGE_SHIFT) + long(page_cache_size) + nr_free_pages + nr_swap_pages;
    free -= long(num_physpages) * (buffer_mem[0] + page_cache[0] + 2) / 100;
    return free > pages;
}

// ---- The area tree -------------------------------------------------------
//
// An AVL tree keyed by end. Insertion and removal record the links they
// pass so that the path can be rebalanced bottom-up without parent links.

namespace {

constexpr int AVL_MAXHEIGHT = 41;  // far above what 65536 nodes can reach

inline int heightof(const vm_area_struct* n) { return n ? n->tree_height : 0; }

// The node at *nodeplace is two levels higher on its Near side than on
// its Far side (hn: the Near subtree's height). A single rotation lifts
// the Near child; when that child leans Far, a double rotation lifts its
// Far child instead. One body serves both sides, mirrored by the member
// pointers.
template <vm_area_struct* vm_area_struct::*Near, vm_area_struct* vm_area_struct::*Far>
__attribute__((always_inline)) inline void avl_rotate(vm_area_struct** nodeplace, vm_area_struct* node, int hn)
{
    vm_area_struct* n = node->*Near;
    vm_area_struct* nf = n->*Far;
    int hnf = heightof(nf);
    if (heightof(n->*Near) >= hnf) {
        node->*Near = nf;
        node->tree_height = short(hnf + 1);
        n->*Far = node;
        n->tree_height = short(hnf + 2);
        *nodeplace = n;
    } else {
        n->*Far = nf->*Near;
        node->*Near = nf->*Far;
        nf->*Near = n;
        nf->*Far = node;
        n->tree_height = node->tree_height = short(hnf);
        nf->tree_height = short(hn);
        *nodeplace = nf;
    }
}

// Rebalances the nodes behind links[count - 1] .. links[0], deepest first.
void avl_rebalance(vm_area_struct*** links, int count)
{
    while (count-- > 0) {
        vm_area_struct** nodeplace = links[count];
        vm_area_struct* node = *nodeplace;
        if (!node)
            continue;
        int hl = heightof(node->tree_left), hr = heightof(node->tree_right);
        if (hr + 1 < hl)
            avl_rotate<&vm_area_struct::tree_left, &vm_area_struct::tree_right>(nodeplace, node, hl);
        else if (hl + 1 < hr)
            avl_rotate<&vm_area_struct::tree_right, &vm_area_struct::tree_left>(nodeplace, node, hr);
        else
            node->tree_height = short((hl > hr ? hl : hr) + 1);
    }
}

// The first area that ends above addr, from the tree; *last_turn_right is
// the last node the search passed on its left (null when there was none).
__attribute__((always_inline)) inline vm_area_struct* avl_search(vm_area_struct* tree, unsigned long addr,
                                                                 vm_area_struct** last_turn_right)
{
    vm_area_struct* vma = nullptr;
    *last_turn_right = nullptr;
    while (tree) {
        if (tree->end > addr) {
            vma = tree;
            if (tree->start <= addr)
                break;
            tree = tree->tree_left;
        } else {
            *last_turn_right = tree;
            tree = tree->tree_right;
        }
    }
    return vma;
}

// Inserts a node and returns its in-order neighbours.
void avl_insert_neighbours(vm_area_struct* node, vm_area_struct** root, vm_area_struct** to_the_left,
                           vm_area_struct** to_the_right)
{
    vm_area_struct** links[AVL_MAXHEIGHT];
    int count = 0;
    vm_area_struct** nodeplace = root;
    *to_the_left = *to_the_right = nullptr;
    while (*nodeplace) {
        vm_area_struct* n = *nodeplace;
        links[count++] = nodeplace;
        if (node->end < n->end) {
            *to_the_right = n;
            nodeplace = &n->tree_left;
        } else {
            *to_the_left = n;
            nodeplace = &n->tree_right;
        }
    }
    node->tree_left = node->tree_right = nullptr;
    node->tree_height = 1;
    *nodeplace = node;
    avl_rebalance(links, count);
}

void avl_insert(vm_area_struct* node, vm_area_struct** root)
{
    vm_area_struct *l, *r;
    avl_insert_neighbours(node, root, &l, &r);
}

void avl_remove(vm_area_struct* node, vm_area_struct** root)
{
    vm_area_struct** links[AVL_MAXHEIGHT];
    int count = 0;
    vm_area_struct** nodeplace = root;
    for (;;) {
        vm_area_struct* n = *nodeplace;
        if (!n) {
            printk("avl_remove: node to delete not found in tree\n");
            return;
        }
        links[count++] = nodeplace;
        if (n == node)
            break;
        nodeplace = node->end < n->end ? &n->tree_left : &n->tree_right;
    }
    if (!node->tree_left) {
        *nodeplace = node->tree_right;
    } else {
        // The rightmost node of the left subtree takes the node's place.
        int node_index = count;
        links[count++] = &node->tree_left;
        vm_area_struct** p = &node->tree_left;
        while ((*p)->tree_right) {
            p = &(*p)->tree_right;
            links[count++] = p;
        }
        vm_area_struct* repl = *p;
        *p = repl->tree_left;
        repl->tree_left = node->tree_left;
        repl->tree_right = node->tree_right;
        repl->tree_height = node->tree_height;
        *nodeplace = repl;
        links[node_index] = &repl->tree_left;
    }
    avl_rebalance(links, count);
}

inline inode* inode_of(vm_area_struct* vma) { return vma->file->f_dentry->d_inode; }

// Takes a file area off its inode's mapping ring and gives back the
// deny-write it held.
void remove_shared_vm_struct(vm_area_struct* vma)
{
    if (!vma->file)
        return;
    if (vma->flags & VM_DENYWRITE)
        inode_of(vma)->i_writecount++;
    if (vma->share_pprev) {
        if (vma->share_next)
            vma->share_next->share_pprev = vma->share_pprev;
        *vma->share_pprev = vma->share_next;
        vma->share_next = nullptr;
        vma->share_pprev = nullptr;
    }
}

// Drops an area's file reference.
void release_file(vm_area_struct* vma)
{
    if (vma->file) {
        fput(vma->file);
        vma->file = nullptr;
    }
}

}  // namespace

void build_mmap_avl(mm_struct* mm)
{
    mm->area_tree = nullptr;
    for (vm_area_struct* vma = mm->area_list; vma; vma = vma->next)
        avl_insert(vma, &mm->area_tree);
}

// ---- Look-ups --------------------------------------------------------------

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
    if (!mm)
        return nullptr;
    vm_area_struct* vma = mm->area_cache;
    if (vma && vma->end > addr && vma->start <= addr)
        return vma;
    vma = nullptr;
    if (!mm->area_tree) {
        for (vma = mm->area_list; vma && vma->end <= addr; vma = vma->next)
            ;
    } else {
        vm_area_struct* left;
        vma = avl_search(mm->area_tree, addr, &left);
    }
    if (vma)
        mm->area_cache = vma;
    return vma;
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
    *pprev = nullptr;
    if (!mm)
        return nullptr;
    if (!mm->area_tree) {
        vm_area_struct* prev = nullptr;
        vm_area_struct* vma = mm->area_list;
        for (; vma && vma->end <= addr; vma = vma->next)
            prev = vma;
        *pprev = prev;
        return vma;
    }
    vm_area_struct* last_turn_right;
    vm_area_struct* vma = avl_search(mm->area_tree, addr, &last_turn_right);
    if (!vma) {
        // Everything ends at or below addr: the predecessor is the last area.
        *pprev = last_turn_right;
        return nullptr;
    }
    vm_area_struct* prev = last_turn_right;
    if (vma->tree_left) {
        prev = vma->tree_left;
        while (prev->tree_right)
            prev = prev->tree_right;
    }
    // The search went right at some node above vma and then only left:
    // that node is the predecessor unless vma has a left subtree.
    if ((prev ? prev->next : mm->area_list) != vma)
        printk("find_vma_prev: tree inconsistent with list\n");
    *pprev = prev;
    return vma;
}

unsigned long get_unmapped_area(unsigned long addr, unsigned long len)
{
    if (len > TASK_SIZE)
        return 0;
    if (!addr)
        addr = TASK_UNMAPPED_BASE;
    addr = PAGE_ALIGN(addr);
    for (vm_area_struct* vma = find_vma(current->mm, addr);; vma = vma->next) {
        if (addr > TASK_SIZE - len)
            return 0;
        if (!vma || addr + len <= vma->start)
            return addr;
        addr = vma->end;
    }
}

// ---- Inserting and merging -------------------------------------------------

void insert_vm_struct(mm_struct* mm, vm_area_struct* vma)
{
    if (!mm->area_tree) {
        vm_area_struct** p = &mm->area_list;
        while (*p && (*p)->start <= vma->start)
            p = &(*p)->next;
        vma->next = *p;
        *p = vma;
    } else {
        vm_area_struct *prev, *next;
        avl_insert_neighbours(vma, &mm->area_tree, &prev, &next);
        if ((prev ? prev->next : mm->area_list) != next)
            printk("insert_vm_struct: tree inconsistent with list\n");
        if (prev)
            prev->next = vma;
        else
            mm->area_list = vma;
        vma->next = next;
    }
    mm->area_count++;
    if (mm->area_count >= AVL_MIN_MAP_COUNT && !mm->area_tree)
        build_mmap_avl(mm);
    if (vma->file) {
        inode* ino = inode_of(vma);
        if (vma->flags & VM_DENYWRITE)
            ino->i_writecount--;
        vma->share_next = ino->i_mmap;
        if (vma->share_next)
            vma->share_next->share_pprev = &vma->share_next;
        ino->i_mmap = vma;
        vma->share_pprev = &ino->i_mmap;
    }
}

void merge_segments(mm_struct* mm, unsigned long start_addr, unsigned long end_addr)
{
    vm_area_struct* prev;
    vm_area_struct* mpnt = find_vma_prev(mm, start_addr, &prev);
    if (!mpnt)
        return;
    if (!prev) {
        prev = mpnt;
        mpnt = mpnt->next;
    }
    for (; mpnt && prev->start < end_addr; prev = mpnt, mpnt = prev->next) {
        if (mpnt->file != prev->file || mpnt->private_data != prev->private_data ||
            mpnt->ops != prev->ops || mpnt->flags != prev->flags || prev->end != mpnt->start)
            continue;
        // Offsets must run on for file and shared-memory areas.
        if ((mpnt->file || (mpnt->flags & VM_SHM)) &&
            prev->offset + prev->end - prev->start != mpnt->offset)
            continue;

        if (mm->area_tree)
            avl_remove(mpnt, &mm->area_tree);
        // prev keeps its place in the tree: no area lies between the two.
        prev->end = mpnt->end;
        prev->next = mpnt->next;
        if (mpnt->ops && mpnt->ops->close) {
            mpnt->offset += mpnt->end - mpnt->start;
            mpnt->start = mpnt->end;
            mpnt->ops->close(mpnt);
        }
        mm->area_count--;
        remove_shared_vm_struct(mpnt);
        release_file(mpnt);
        kmem_cache_free(vm_area_cachep, mpnt);
        mpnt = prev;
    }
    mm->area_cache = nullptr;
}

// ---- Unmapping ----------------------------------------------------------------

namespace {

// Puts back what remains of an area after [addr, addr + len) of it went;
// returns the spare record when it was not needed.
vm_area_struct* unmap_fixup(mm_struct* mm, vm_area_struct* area, unsigned long addr, size_t len,
                            vm_area_struct* extra)
{
    unsigned long end = addr + len;
    mm->total_pages -= len >> PAGE_SHIFT;
    if (area->flags & VM_LOCKED)
        mm->locked_pages -= len >> PAGE_SHIFT;

    if (addr == area->start && end == area->end) {
        if (area->ops && area->ops->close)
            area->ops->close(area);
        release_file(area);
        kmem_cache_free(vm_area_cachep, area);
        return extra;
    }
    if (end == area->end) {
        area->end = addr;
    } else if (addr == area->start) {
        area->offset += end - area->start;
        area->start = end;
    } else {
        // A hole: the spare record becomes the upper part.
        vm_area_struct* mpnt = extra;
        extra = nullptr;
        *mpnt = *area;
        mpnt->offset += end - area->start;
        mpnt->start = end;
        mpnt->share_next = nullptr;
        mpnt->share_pprev = nullptr;
        if (mpnt->file)
            mpnt->file->f_count++;
        if (mpnt->ops && mpnt->ops->open)
            mpnt->ops->open(mpnt);
        area->end = addr;
        insert_vm_struct(mm, mpnt);
    }
    insert_vm_struct(mm, area);
    return extra;
}

// Frees the page tables of the 4 MB regions of [start, end) that no area
// uses any more: prev is the last area before start, next the first after.
void free_pgtables(mm_struct* mm, vm_area_struct* prev, vm_area_struct* next, unsigned long start,
                   unsigned long end)
{
    unsigned long first = start & PGDIR_MASK;
    unsigned long last = (end + PGDIR_SIZE - 1) & PGDIR_MASK;
    if (!last || last > TASK_SIZE)
        last = TASK_SIZE;
    if (prev) {
        unsigned long after_prev = ((prev->end - 1) & PGDIR_MASK) + PGDIR_SIZE;
        if (after_prev > first)
            first = after_prev;
    }
    if (next && (next->start & PGDIR_MASK) < last)
        last = next->start & PGDIR_MASK;
    if (last > first)
        clear_page_tables(mm, first >> PGDIR_SHIFT, int((last - first) >> PGDIR_SHIFT));
}

}  // namespace

void free_unmapped_tables(mm_struct* mm, unsigned long start, unsigned long end)
{
    vm_area_struct* prev;
    vm_area_struct* next = find_vma_prev(mm, start, &prev);
    free_pgtables(mm, prev, next, start, end);
}

int do_munmap(unsigned long addr, size_t len)
{
    if ((addr & ~PAGE_MASK) || addr > TASK_SIZE || len > TASK_SIZE - addr)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (!len)
        return -EINVAL;

    mm_struct* mm = current->mm;
    vm_area_struct* prev;
    vm_area_struct* mpnt = find_vma_prev(mm, addr, &prev);
    if (!mpnt || mpnt->start >= addr + len)
        return 0;

    // Splitting one area in two needs a spare record, and room for it.
    vm_area_struct* extra = nullptr;
    if (mpnt->start < addr && addr + len < mpnt->end) {
        if (mm->area_count > MAX_MAP_COUNT - 1)
            return -ENOMEM;
    }
    extra = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!extra)
        return -ENOMEM;

    // Take every overlapping area off the list (and the tree).
    vm_area_struct* free = nullptr;
    vm_area_struct** npp = prev ? &prev->next : &mm->area_list;
    for (; mpnt && mpnt->start < addr + len; mpnt = *npp) {
        *npp = mpnt->next;
        mpnt->next = free;
        free = mpnt;
        if (mm->area_tree)
            avl_remove(mpnt, &mm->area_tree);
    }
    mm->area_cache = nullptr;

    // Reverse the private list so that the areas go back in address order.
    vm_area_struct* ordered = nullptr;
    while (free) {
        vm_area_struct* n = free->next;
        free->next = ordered;
        ordered = free;
        free = n;
    }
    while ((mpnt = ordered) != nullptr) {
        ordered = mpnt->next;
        unsigned long st = addr < mpnt->start ? mpnt->start : addr;
        unsigned long end = addr + len;
        if (end > mpnt->end)
            end = mpnt->end;
        size_t size = end - st;
        if (mpnt->ops && mpnt->ops->unmap)
            mpnt->ops->unmap(mpnt, st, size);
        remove_shared_vm_struct(mpnt);
        mm->area_count--;
        zap_page_range(mm, st, size);
        flush_tlb_mm(mm);
        extra = unmap_fixup(mm, mpnt, st, size, extra);
    }
    if (extra)
        kmem_cache_free(vm_area_cachep, extra);

    // What remains of the areas was inserted again: look the neighbours up.
    free_unmapped_tables(mm, addr, addr + len);
    mm->area_cache = nullptr;
    return 0;
}

extern "C" long sys_munmap(unsigned long addr, size_t len)
{
    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;
    int ret = do_munmap(addr, len);
    return ret;
}

// ---- Mapping --------------------------------------------------------------------

unsigned long do_mmap(struct file* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, foff_t off)
{
    mm_struct* mm = current->mm;

    if (file && (!file->f_op || !file->f_op->mmap))
        return (unsigned long)-ENODEV;

    len = PAGE_ALIGN(len);
    if (!len)
        return addr;
    if (len > TASK_SIZE || addr > TASK_SIZE - len)
        return (unsigned long)-EINVAL;
    if (off + len - 1 < off)  // wraps
        return (unsigned long)-EINVAL;
    if (mm->area_count > MAX_MAP_COUNT)
        return (unsigned long)-ENOMEM;

    if (mm->default_flags & VM_LOCKED) {
        unsigned long locked = mm->locked_pages << PAGE_SHIFT;
        long limit = current->rlim[RLIMIT_MEMLOCK].rlim_cur;
        if (locked + len < locked || (limit < RLIM_INFINITY && locked + len > (unsigned long)limit))
            return (unsigned long)-EAGAIN;
    }

    if (file) {
        inode* ino = file->f_dentry->d_inode;
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
            if (IS_APPEND(ino) && (file->f_mode & FMODE_WRITE))
                return (unsigned long)-EACCES;
            if (MANDATORY_LOCK(ino) && locks_mandatory_locked(ino))
                return (unsigned long)-EAGAIN;
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(file->f_mode & FMODE_READ))
                return (unsigned long)-EACCES;
            break;
        default:
            return (unsigned long)-EINVAL;
        }
    } else if ((flags & MAP_TYPE) != MAP_PRIVATE) {
        // Anonymous memory is private.
        return (unsigned long)-EINVAL;
    }

    if (flags & MAP_FIXED) {
        if (addr & ~PAGE_MASK)
            return (unsigned long)-EINVAL;
    } else {
        addr = get_unmapped_area(addr, len);
        if (!addr)
            return (unsigned long)-ENOMEM;
    }

    unsigned short vm_flags = (unsigned short)((prot & 7) | (flags & (MAP_GROWSDOWN | MAP_DENYWRITE |
                                                                      MAP_EXECUTABLE)) |
                                               mm->default_flags);
    if (file) {
        if (file->f_mode & FMODE_READ)
            vm_flags |= VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
        if ((flags & MAP_TYPE) == MAP_SHARED) {
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            // A file open only for reading cannot be written through a
            // shared mapping, now or after mprotect.
            if (!(file->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        }
    } else {
        vm_flags |= VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    }

    // The checks that can refuse the call come before the old mappings of
    // a fixed range are removed: a refused call leaves the caller's
    // address space as it was. The pages of the range about to be
    // replaced count as released.
    unsigned long replaced = 0;
    if (flags & MAP_FIXED) {
        for (vm_area_struct* v = find_vma(mm, addr); v && v->start < addr + len; v = v->next) {
            unsigned long s = v->start > addr ? v->start : addr;
            unsigned long e = v->end < addr + len ? v->end : addr + len;
            replaced += e - s;
        }
    }
    unsigned long total = (mm->total_pages << PAGE_SHIFT) - replaced;
    long as_limit = current->rlim[RLIMIT_AS].rlim_cur;
    if (total + len < total || (as_limit < RLIM_INFINITY && total + len > (unsigned long)as_limit))
        return (unsigned long)-ENOMEM;
    if ((vm_flags & (VM_SHARED | VM_WRITE)) == VM_WRITE && !(flags & MAP_NORESERVE) &&
        !vm_enough_memory(long(len >> PAGE_SHIFT)))
        return (unsigned long)-ENOMEM;

    vm_area_struct* vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return (unsigned long)-ENOMEM;
    vma->owner = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->flags = vm_flags;
    vma->page_prot = protection_map[vm_flags & 0x0f];
    vma->ops = nullptr;
    vma->offset = off;
    vma->file = nullptr;
    vma->private_data = 0;
    vma->share_next = nullptr;
    vma->share_pprev = nullptr;
    vma->next = nullptr;
    vma->tree_left = vma->tree_right = nullptr;
    vma->tree_height = 0;

    if (do_munmap(addr, len)) {
        kmem_cache_free(vm_area_cachep, vma);
        return (unsigned long)-ENOMEM;
    }

    if (file) {
        inode* ino = file->f_dentry->d_inode;
        bool denied = false;
        if (vm_flags & VM_DENYWRITE) {
            if (ino->i_writecount > 0) {
                kmem_cache_free(vm_area_cachep, vma);
                return (unsigned long)-ETXTBSY;
            }
            // Keeps writers out while the mapping operation runs.
            ino->i_writecount--;
            denied = true;
        }
        int error = file->f_op->mmap(file, vma);
        if (denied)
            ino->i_writecount++;
        if (error) {
            zap_page_range(mm, vma->start, vma->end - vma->start);
            flush_tlb_mm(mm);
            free_unmapped_tables(mm, vma->start, vma->end);
            kmem_cache_free(vm_area_cachep, vma);
            return (unsigned long)error;
        }
        vma->file = file;
        file->f_count++;
    }

    insert_vm_struct(mm, vma);
    merge_segments(mm, vma->start, vma->end);  // vma may be freed by this
    mm->total_pages += len >> PAGE_SHIFT;
    if (vm_flags & VM_LOCKED) {
        mm->locked_pages += len >> PAGE_SHIFT;
        make_pages_present(addr, addr + len);
    }
    return addr;
}

extern "C" unsigned long sys_brk(unsigned long brk)
{
    mm_struct* mm = current->mm;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;

    unsigned long retval;
    if (brk < mm->code_end)
        goto out;
    {
        unsigned long newbrk = PAGE_ALIGN(brk);
        unsigned long oldbrk = PAGE_ALIGN(mm->brk);
        if (oldbrk == newbrk)
            goto set_brk;

        if (brk <= mm->brk) {
            if (!do_munmap(newbrk, oldbrk - newbrk))
                goto set_brk;
            goto out;
        }

        long rlim = current->rlim[RLIMIT_DATA].rlim_cur;
        if (rlim < RLIM_INFINITY && brk - mm->code_end > (unsigned long)rlim)
            goto out;
        // Keep a guard page below the next area.
        if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
            goto out;
        if (!vm_enough_memory(long((newbrk - oldbrk) >> PAGE_SHIFT)))
            goto out;
        if (do_mmap(nullptr, oldbrk, newbrk - oldbrk, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_FIXED | MAP_PRIVATE, 0) != oldbrk)
            goto out;
    }
set_brk:
    mm->brk = brk;
out:
    retval = mm->brk;
    return retval;
}

// ---- Whole address spaces ------------------------------------------------------

void exit_mmap(mm_struct* mm)
{
    // Page tables only exist under areas (unmapping and failed mappings
    // free theirs), so only the directory entries the areas span are
    // visited. Areas come in address order; a table shared with the next
    // area is freed once that area is emptied too.
    unsigned long tables_first = 0, tables_end = 0;
    vm_area_struct* mpnt = mm->area_list;
    mm->area_list = nullptr;
    mm->area_tree = nullptr;
    mm->area_cache = nullptr;
    mm->resident = 0;
    mm->total_pages = 0;
    mm->locked_pages = 0;
    while (mpnt) {
        vm_area_struct* next = mpnt->next;
        unsigned long start = mpnt->start, end = mpnt->end;
        if (mpnt->ops) {
            if (mpnt->ops->unmap)
                mpnt->ops->unmap(mpnt, start, end - start);
            if (mpnt->ops->close)
                mpnt->ops->close(mpnt);
        }
        mm->area_count--;
        remove_shared_vm_struct(mpnt);
        zap_page_range(mm, start, end - start);
        release_file(mpnt);
        kmem_cache_free(vm_area_cachep, mpnt);
        mpnt = next;

        unsigned long first = start >> PGDIR_SHIFT;
        unsigned long last = ((end - 1) >> PGDIR_SHIFT) + 1;
        if (last > USER_PTRS_PER_PGD)
            last = USER_PTRS_PER_PGD;
        if (first >= tables_end) {
            if (tables_end > tables_first)
                clear_page_tables(mm, tables_first, int(tables_end - tables_first));
            tables_first = first;
        }
        if (last > tables_end)
            tables_end = last;
    }
    if (mm->area_count)
        printk("exit_mmap: map count is %d\n", mm->area_count);
    if (tables_end > tables_first)
        clear_page_tables(mm, tables_first, int(tables_end - tables_first));
}

mm_struct* mm_alloc()
{
    mm_struct* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (mm) {
        *mm = *current->mm;
        mm->users = 1;
        mm->area_list = nullptr;
        mm->area_tree = nullptr;
        mm->area_cache = nullptr;
        mm->area_count = 0;
        // Locks are not inherited: with no areas nothing is locked.
        mm->locked_pages = 0;
        mm->default_flags = 0;
        mm->ldt = nullptr;
        sema_init(&mm->area_sem, 0);
    }
    return mm;
}

void mmput(mm_struct* mm)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(mm->users), "=qm"(zero) : : "memory", "cc");
    if (zero) {
        release_segments(mm);
        exit_mmap(mm);
        free_page_tables(mm);
        kmem_cache_free(mm_cachep, mm);
    }
}

int dup_mmap(mm_struct* mm)
{
    vm_area_struct** pprev = &mm->area_list;
    for (vm_area_struct* mpnt = current->mm->area_list; mpnt; mpnt = mpnt->next) {
        vm_area_struct* tmp = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
        if (!tmp)
            return -ENOMEM;
        *tmp = *mpnt;
        tmp->flags &= ~VM_LOCKED;
        tmp->owner = mm;
        tmp->next = nullptr;
        tmp->tree_left = tmp->tree_right = nullptr;
        tmp->tree_height = 0;
        tmp->share_next = nullptr;
        tmp->share_pprev = nullptr;
        if (tmp->file) {
            // The copy joins the inode's ring right after the area it copies.
            tmp->file->f_count++;
            if (tmp->flags & VM_DENYWRITE)
                inode_of(tmp)->i_writecount--;
            tmp->share_next = mpnt->share_next;
            if (tmp->share_next)
                tmp->share_next->share_pprev = &tmp->share_next;
            mpnt->share_next = tmp;
            tmp->share_pprev = &mpnt->share_next;
        }
        mm->area_count++;
        // Linked before copying so that a failure leaves it to exit_mmap.
        *pprev = tmp;
        pprev = &tmp->next;
        if (copy_page_range(mm, current->mm, tmp))
            return -ENOMEM;
        if (tmp->ops && tmp->ops->open)
            tmp->ops->open(tmp);
    }
    if (mm->area_count >= AVL_MIN_MAP_COUNT)
        build_mmap_avl(mm);
    flush_tlb_mm(current->mm);
    return 0;
}

#if CONFIG_BIGMEM
unsigned long do_mmap_pgoff(struct file* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff)
{
    return do_mmap(file, addr, len, prot, flags, foff_t(pgoff) << PAGE_SHIFT);
}
#endif

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(do_munmap);
EXPORT_SYMBOL(get_unmapped_area);
EXPORT_SYMBOL(find_vma);
#if !CONFIG_BIGMEM
// Large-memory images export the mapping by page offset instead.
EXPORT_SYMBOL(do_mmap);
#endif
}  // namespace
