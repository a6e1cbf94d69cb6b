// Shared-memory segments: shmget, shmat, shmdt and shmctl, the operations
// of an attached area, and the paths by which reclaim writes segment pages
// to swap and swapoff brings them back. A segment's pages are allocated on
// first touch; each page slot holds 0, a present page-table entry or the
// swap entry of the slot holding the page.
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <vemox/bigmem.h>
#include <vemox/capability.h>
#include <vemox/pagemap.h>
#include <vemox/fork.h>
#include <vemox/ipc.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/shm.h>
#include <vemox/slab.h>
#include <vemox/guards.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/vmalloc.h>
#include <uapi/errno.h>

int shmmax = 33554432;
int shmall = 33554432;

namespace {

constexpr int SHMMNI = 1024;
constexpr unsigned SHM_MAX_ATTACH = 0xf005;  // what shmat lets the count reach
constexpr unsigned long SHM_PAGE_BITS = 0x67;  // present, writable, user, accessed, dirty
constexpr unsigned long SHM_AREA_MARK = 0x40;  // the shared-memory swap type in an area's word

struct shm_segment {
    ipc_permissions perm;  // mode also SHM_DEST, SHM_LOCKED
    int segsz;
    int atime, dtime, ctime;
    unsigned short cpid, lpid;
    unsigned short unused_nattch;  // the status record's copy, filled on the way out
    unsigned short unused;
    unsigned int nattch;  // 32 bits here: forks raise it without a bound
    unsigned int unused3;
    unsigned int npages;
    unsigned long* pages;
    vm_area_struct* attaches;
};
static_assert(sizeof(shm_segment) == 60 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(shm_segment, npages) == sizeof(shm_status));

shm_segment* shm_segs[SHMMNI];
int used_segs;
int max_shmid;
unsigned short shm_seq;
unsigned int shm_tot, shm_rss, shm_swp;
unsigned int swap_attempts, swap_successes;
int swap_id, swap_idx;
waitqueue* shm_lock;

void shm_open(vm_area_struct* shmd);
void shm_close(vm_area_struct* shmd);
unsigned long shm_nopage(vm_area_struct* shmd, unsigned long address, int no_share);
int shm_swapout(vm_area_struct*, unsigned long, unsigned long*) { return 0; }

vm_operations shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .unmap = nullptr,
    .unused3 = nullptr,
    .sync = nullptr,
    .unused5 = nullptr,
    .nopage = shm_nopage,
    .unused7 = nullptr,
    .swapout = shm_swapout,
    .swapin = nullptr,
};

bool slot_present(unsigned long pte) { return pte & 1; }
unsigned long slot_page(unsigned long pte) { return __va(pte & PAGE_MASK); }
int area_slot(const vm_area_struct* shmd) { return int(shmd->private_data >> 8); }

// Locks that the shmget, shmat and shmdt paths take for a whole call.
// Taken in this order, given back in the reverse.
struct [[nodiscard]] area_and_kernel_lock {
    sem_guard area{current->mm->area_sem};
    kernel_lock_guard bkl;
};


int newseg(int key, int shmflg, int size)
{
    if (size <= 0)
        return -EINVAL;
    unsigned npages = (unsigned(size) + PAGE_SIZE - 1) / PAGE_SIZE;
    if (shm_tot + npages >= unsigned(shmall))
        return -ENOSPC;
    int id = ipc_reserve_slot(shm_segs);
    if (id < 0)
        return -ENOSPC;
    auto* shp = static_cast<shm_segment*>(kmalloc(sizeof(shm_segment), GFP_KERNEL));
    unsigned long* pages = shp ? static_cast<unsigned long*>(vmalloc(npages * sizeof(long))) : nullptr;
    if (!pages) {
        if (shp)
            kfree(shp);
        shm_segs[id] = static_cast<shm_segment*>(IPC_UNUSED);
        wake_up(&shm_lock);
        return -ENOMEM;
    }
    memset(pages, 0, npages * sizeof(long));
    shm_tot += npages;
    memset(shp, 0, sizeof(*shp));
    shp->perm.mode = shmflg & 0x1ff;
    shp->perm.key = key;
    shp->perm.cuid = shp->perm.uid = current->euid;
    shp->perm.cgid = shp->perm.gid = current->egid;
    shp->perm.seq = shm_seq;
    shp->segsz = size;
    shp->cpid = current->pid;
    shp->ctime = ipc_now();
    shp->npages = npages;
    shp->pages = pages;
    if (id > max_shmid)
        max_shmid = id;
    shm_segs[id] = shp;
    used_segs++;
    wake_up(&shm_lock);
    return ipc_buildid(shp->perm.seq, id, SHMMNI);
}

void killseg(int id)
{
    shm_segment* shp = shm_segs[id];
    if (ipc_slot_empty(shp)) {
        printk("shm nono: killseg called on unused seg id=%d\n", id);
        return;
    }
    shp->perm.seq++;
    shm_seq++;
    shm_segs[id] = static_cast<shm_segment*>(IPC_UNUSED);
    used_segs--;
    if (id == max_shmid)
        max_shmid = ipc_trim_max(shm_segs, max_shmid);
    if (!shp->pages) {
        printk("shm nono: killseg shp->pages=NULL. id=%d\n", id);
        return;
    }
    for (unsigned i = 0; i < shp->npages; i++) {
        unsigned long pte = shp->pages[i];
        if (!pte)
            continue;
        if (slot_present(pte)) {
            free_page(slot_page(pte));
            shm_rss--;
        } else {
            swap_free(pte);
            shm_swp--;
        }
    }
    vfree(shp->pages);
    shm_tot -= shp->npages;
    kfree(shp);
}

void link_attach(shm_segment* shp, vm_area_struct* shmd)
{
    shmd->share_next = shp->attaches;
    if (shp->attaches)
        shp->attaches->share_pprev = &shmd->share_next;
    shp->attaches = shmd;
    shmd->share_pprev = &shp->attaches;
}

void unlink_attach(vm_area_struct* shmd)
{
    *shmd->share_pprev = shmd->share_next;
    if (shmd->share_next)
        shmd->share_next->share_pprev = shmd->share_pprev;
}

// Maps an attach area into the caller's space: 0 or -ENOMEM.
int shm_map(vm_area_struct* shmd)
{
    mm_struct* mm = current->mm;
    size_t len = shmd->end - shmd->start;
    do_munmap(shmd->start, len);
    long limit = current->rlim[RLIMIT_AS].rlim_cur;
    if (limit < RLIM_INFINITY && mm->total_pages * PAGE_SIZE + len > static_cast<unsigned long>(limit))
        return -ENOMEM;
    mm->total_pages += len >> PAGE_SHIFT;
    insert_vm_struct(mm, shmd);
    merge_segments(mm, shmd->start, shmd->end);
    return 0;
}

void shm_open(vm_area_struct* shmd)
{
    int id = area_slot(shmd);
    shm_segment* shp = shm_segs[id];
    if (ipc_slot_empty(shp)) {
        printk("shm_open: unused id=%d PANIC\n", id);
        return;
    }
    shp->nattch++;
    link_attach(shp, shmd);
    shp->atime = ipc_now();
    shp->lpid = current->pid;
}

void shm_close(vm_area_struct* shmd)
{
    int id = area_slot(shmd);
    shm_segment* shp = shm_segs[id];
    unlink_attach(shmd);
    shp->lpid = current->pid;
    shp->dtime = ipc_now();
    if (--shp->nattch == 0 && (shp->perm.mode & SHM_DEST))
        killseg(id);
}

unsigned long shm_nopage(vm_area_struct* shmd, unsigned long address, int)
{
    shm_segment* shp = shm_segs[area_slot(shmd)];
    unsigned long idx = (address - shmd->start + shmd->offset) >> PAGE_SHIFT;
    if (idx >= shp->npages)
        return 0;
    unsigned long pte = shp->pages[idx];
    if (slot_present(pte)) {
        // The generic code counts a major fault; this one found its page.
        current->maj_flt--;
    } else {
        // The allocation and the swap read may sleep: meanwhile a fault on
        // the same page, swapoff or a swap-out may have changed the slot,
        // even to another swap entry. Whatever it holds then is used.
        for (;;) {
            unsigned long pg = __get_free_page(GFP_BIGUSER);
            if (!pg)
                return static_cast<unsigned long>(-1);
            unsigned long now = shp->pages[idx];
            if (now == pte && pte) {
                // The disk fills only low pages; once read, the page may
                // move to big memory.
                pg = prepare_bigmem_shm_swapin(pg);
                if (!pg)
                    return static_cast<unsigned long>(-1);
                rw_swap_page_nocache(0, pte, reinterpret_cast<char*>(pg));
                now = shp->pages[idx];
                if (now == pte) {
                    pg = page_address(replace_with_bigmem(mem_map + MAP_NR(pg)));
                    swap_free(pte);
                    shm_swp--;
                }
            } else if (now == pte) {
                clear_bigpage(pg);
            }
            if (now == pte) {
                shm_rss++;
                pte = __pa(pg) | SHM_PAGE_BITS;
                shp->pages[idx] = pte;
                break;
            }
            free_page(pg);
            pte = now;
            if (slot_present(pte))
                break;
        }
    }
    current->min_flt++;
    page_count_inc(mem_map + MAP_NR(slot_page(pte)));
    return slot_page(pte);
}

shm_segment* shp_of(int shmid, int* err) { return ipc_lookup(shm_segs, shmid, err); }

void fill_status(const shm_segment* shp, shm_status* out)
{
    memset(out, 0, sizeof(*out));
    out->perm = shp->perm;
    out->size = shp->segsz;
    out->atime = shp->atime;
    out->dtime = shp->dtime;
    out->ctime = shp->ctime;
    out->cpid = shp->cpid;
    out->lpid = shp->lpid;
    out->nattch = static_cast<unsigned short>(shp->nattch > 0xffff ? 0xffff : shp->nattch);
}

long shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr)
{
    if (shmid < 0)
        return -EINVAL;
    int id = ipc_slot(shmid, SHMMNI);
    shm_segment* shp = shm_segs[id];
    if (ipc_slot_empty(shp))
        return -EINVAL;
    mm_struct* mm = current->mm;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    if (!addr) {
        if (shmflg & SHM_REMAP)
            return -EINVAL;
        unsigned long hint = 0;
        for (;;) {
            addr = get_unmapped_area(hint, shp->segsz);
            if (!addr)
                return -ENOMEM;
            if (!(addr & ~PAGE_MASK))
                break;
            hint = PAGE_ALIGN(addr);
        }
    } else if (addr & ~PAGE_MASK) {
        if (!(shmflg & SHM_RND))
            return -EINVAL;
        addr &= PAGE_MASK;
    }
    unsigned long len = shp->npages * PAGE_SIZE;
    if (addr > TASK_SIZE - 1 || len > TASK_SIZE || addr > TASK_SIZE - len)
        return -EINVAL;
    if (addr < mm->stack_start && addr > mm->stack_start - (shp->npages + 4) * PAGE_SIZE)
        return -EINVAL;
    if (!(shmflg & SHM_REMAP)) {
        vm_area_struct* vma = find_vma(mm, addr);
        if (vma && vma->start < addr + unsigned(shp->segsz))
            return -EINVAL;
    }
    if (ipcperms(&shp->perm, (shmflg & SHM_RDONLY) ? 0444 : 0666))
        return -EACCES;
    if (!ipc_seq_matches(shp->perm.seq, shmid, SHMMNI))
        return -EIDRM;
    auto* shmd = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!shmd)
        return -ENOMEM;
    if (shp != shm_segs[id] || !ipc_seq_matches(shp->perm.seq, shmid, SHMMNI)) {
        kmem_cache_free(vm_area_cachep, shmd);
        return -EIDRM;
    }
    memset(shmd, 0, sizeof(*shmd));
    shmd->private_data = (static_cast<unsigned long>(id) << 8) | SHM_AREA_MARK;
    shmd->start = addr;
    shmd->end = addr + len;
    shmd->owner = mm;
    if (shmflg & SHM_RDONLY) {
        shmd->page_prot = 0x25;
        shmd->flags = VM_SHM | VM_MAYSHARE | VM_SHARED | VM_MAYREAD | VM_MAYEXEC | VM_READ | VM_EXEC;
    } else {
        shmd->page_prot = 0x27;
        shmd->flags = VM_SHM | VM_MAYSHARE | VM_SHARED | VM_MAYREAD | VM_MAYEXEC | VM_READ | VM_EXEC |
                      VM_MAYWRITE | VM_WRITE;
    }
    shmd->ops = &shm_vm_ops;
    if (++shp->nattch > SHM_MAX_ATTACH) {
        shp->nattch--;
        kmem_cache_free(vm_area_cachep, shmd);
        return -ENOMEM;
    }
    // On the list before it is mapped: a merge closes one of the areas.
    link_attach(shp, shmd);
    int err = shm_map(shmd);
    if (err) {
        unlink_attach(shmd);
        if (--shp->nattch == 0 && (shp->perm.mode & SHM_DEST))
            killseg(id);
        kmem_cache_free(vm_area_cachep, shmd);
        return err;
    }
    shp->lpid = current->pid;
    shp->atime = ipc_now();
    *raddr = addr;
    return 0;
}

long shmctl(int shmid, int cmd, void* buf)
{
    if (shmid < 0 || cmd < 0)
        return -EINVAL;
    shm_status in;
    if (cmd == IPC_SET && copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    switch (cmd) {
    case IPC_INFO: {
        if (!buf)
            return -EFAULT;
        shm_limits l = {shmmax, 1, SHMMNI, SHMMNI, shmall};
        return copy_to_user(buf, &l, sizeof(l)) ? -EFAULT : max_shmid;
    }
    case SHM_INFO: {
        shm_usage u = {used_segs, shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes};
        return copy_to_user(buf, &u, sizeof(u)) ? -EFAULT : max_shmid;
    }
    case SHM_STAT: {
        shm_segment* shp = ipc_by_slot(shm_segs, shmid, max_shmid);
        if (!shp)
            return -EINVAL;
        if (ipcperms(&shp->perm, 0444))
            return -EINVAL;
        shm_status st;
        fill_status(shp, &st);
        int id = ipc_buildid(shp->perm.seq, shmid, SHMMNI);
        return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : id;
    }
    }
    int err = 0;
    shm_segment* shp = shp_of(shmid, &err);
    if (!shp)
        return err;
    switch (cmd) {
    case IPC_STAT: {
        if (ipcperms(&shp->perm, 0444))
            return -EACCES;
        shm_status st;
        fill_status(shp, &st);
        return copy_to_user(buf, &st, sizeof(st)) ? -EFAULT : 0;
    }
    case IPC_SET:
        if (!ipc_may_change(&shp->perm))
            return -EPERM;
        ipc_set_perm(&shp->perm, &in.perm);
        shp->ctime = ipc_now();
        return 0;
    case IPC_RMID:
        if (!ipc_may_change(&shp->perm))
            return -EPERM;
        shp->perm.mode |= SHM_DEST;
        if (shp->nattch == 0)
            killseg(ipc_slot(shmid, SHMMNI));
        return 0;
    case SHM_LOCK:
    case SHM_UNLOCK: {
        if (!capable(CAP_IPC_LOCK))
            return -EPERM;
        bool locked = shp->perm.mode & SHM_LOCKED;
        if (locked == (cmd == SHM_LOCK))
            return -EINVAL;
        shp->perm.mode ^= SHM_LOCKED;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace

void shm_init()
{
    for (auto& slot : shm_segs)
        slot = static_cast<shm_segment*>(IPC_UNUSED);
    used_segs = max_shmid = 0;
    shm_seq = 0;
    shm_tot = shm_rss = shm_swp = 0;
    swap_attempts = swap_successes = 0;
    swap_id = swap_idx = 0;
    shm_lock = nullptr;
}

long sys_shmget(int key, int size, int shmflg)
{
    area_and_kernel_lock guard;
    if (size < 0 || size > shmmax)
        return -EINVAL;
    if (key == IPC_PRIVATE)
        return newseg(key, shmflg, size);
    int id = ipc_findkey(shm_segs, max_shmid, key, &shm_lock, false);
    if (id == -1)
        return (shmflg & IPC_CREAT) ? newseg(key, shmflg, size) : -ENOENT;
    if ((shmflg & IPC_CREAT) && (shmflg & IPC_EXCL))
        return -EEXIST;
    shm_segment* shp = shm_segs[id];
    if (shp->perm.mode & SHM_DEST)
        return -EIDRM;
    if (size > shp->segsz)
        return -EINVAL;
    if (ipcperms(&shp->perm, short(shmflg)))
        return -EACCES;
    return ipc_buildid(shp->perm.seq, id, SHMMNI);
}

long sys_shmat(int shmid, char* shmaddr, int shmflg, unsigned long* raddr)
{
    area_and_kernel_lock guard;
    return shmat(shmid, shmaddr, shmflg, raddr);
}

long sys_shmdt(char* shmaddr)
{
    area_and_kernel_lock guard;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    vm_area_struct* next;
    for (vm_area_struct* shmd = current->mm->area_list; shmd; shmd = next) {
        next = shmd->next;
        if (shmd->ops == &shm_vm_ops && shmd->start - shmd->offset == addr)
            do_munmap(shmd->start, shmd->end - shmd->start);
    }
    return 0;
}

long sys_shmctl(int shmid, int cmd, void* buf)
{
    kernel_lock_guard guard;
    return shmctl(shmid, cmd, buf);
}

extern "C" int shm_swap(int prio, int gfp_mask)
{
    int counter = int(shm_rss >> prio);
    if (!counter)
        return 0;
    unsigned long swap_nr = get_swap_page();
    if (!swap_nr)
        return 0;
    bool wrapped = false;
    for (;;) {
        shm_segment* shp = shm_segs[swap_id];
        if (ipc_slot_empty(shp) || (shp->perm.mode & SHM_LOCKED) || unsigned(swap_idx) >= shp->npages) {
            swap_idx = 0;
            if (++swap_id > max_shmid) {
                swap_id = 0;
                if (wrapped)
                    break;
                wrapped = true;
            }
            continue;
        }
        int idx = swap_idx++;
        unsigned long pte = shp->pages[idx];
        if (!slot_present(pte))
            continue;
        page* pg = mem_map + MAP_NR(slot_page(pte));
        if ((gfp_mask & __GFP_DMA) && !PageDMA(pg))
            continue;
        if (PageBIGMEM(pg) && !(gfp_mask & __GFP_BIGMEM))
            continue;
        swap_attempts++;
        if (--counter < 0)
            break;
        // Still mapped by some process.
        if (pg->count != 1)
            continue;
        // A big page goes out through a low copy; the big page is freed.
        page* low = prepare_bigmem_swapout(pg);
        if (!low)
            continue;
        pte = __pa(page_address(low)) | SHM_PAGE_BITS;
        // The counts move with the slot, before the write sleeps: a fault,
        // swapoff or removal meanwhile sees the slot in swap and counts it
        // back from there, so the totals never show a page in neither place.
        shp->pages[idx] = swap_nr;
        swap_successes++;
        shm_swp++;
        shm_rss--;
        rw_swap_page_nocache(1, swap_nr, reinterpret_cast<char*>(slot_page(pte)));
        free_page(slot_page(pte));
        return 1;
    }
    swap_free(swap_nr);
    return 0;
}

extern "C" void shm_unuse(unsigned long entry, unsigned long page_addr)
{
    for (int i = 0; i <= max_shmid; i++) {
        shm_segment* shp = shm_segs[i];
        if (ipc_slot_empty(shp))
            continue;
        for (unsigned n = 0; n < shp->npages; n++) {
            if (shp->pages[n] != entry)
                continue;
            shp->pages[n] = __pa(page_addr) | SHM_PAGE_BITS;
            page_count_inc(mem_map + MAP_NR(page_addr));
            shm_rss++;
            swap_free(entry);
            shm_swp--;
            return;
        }
    }
}
