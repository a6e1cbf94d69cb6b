// Memory management interfaces used across the kernel: the page record of
// every page frame of low memory, the page allocator and its allocation
// flags, and the memory reports.
#pragma once
#include <asm/page.h>
#include <asm/semaphore.h>
#include <vemox/types.h>
#include <vemox/wait.h>

struct inode;
struct buffer_head;
struct sysinfo;

// One record per physical page frame of low memory; entry n of mem_map
// describes physical page n. Fields other than count and flags belong to
// the page cache, the buffer cache and the slab allocator while they own
// the page; the allocator uses next and prev for its free lists.
struct page {
    page* next;                // free list / owning inode's page list / slab: the cache
    page* prev;                // free list / owning inode's page list / slab: the slab
    struct inode* inode;       // owning inode of a page-cache page
    unsigned long offset;      // byte offset in that file, or the swap entry
    page* hash_next;           // page-cache hash chain
    volatile int count;        // use count, changed atomically; 0 = free
    unsigned long flags;       // PG_* bits, changed atomically where shared
    wait_queue* wait;          // waiters for PG_locked to clear
    page** hash_pprev;         // the link pointing at this page in its hash chain
    buffer_head* buffers;      // first buffer of the page's buffer ring
};
static_assert(sizeof(page) == 40 || sizeof(void*) != 4, "page is 10 words");
static_assert(__builtin_offsetof(page, count) == 20 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(page, flags) == 24 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(page, buffers) == 36 || sizeof(void*) != 4);

// Page flag bit numbers.
constexpr int PG_locked = 0;
constexpr int PG_error = 1;
constexpr int PG_referenced = 2;
constexpr int PG_uptodate = 4;
constexpr int PG_free_after = 5;
constexpr int PG_decr_after = 6;
constexpr int PG_swap_unlock_after = 7;
constexpr int PG_DMA = 8;
constexpr int PG_Slab = 9;
constexpr int PG_swap_cache = 10;
constexpr int PG_reserved = 31;

inline bool PageReserved(const page* p) { return p->flags & (1ul << PG_reserved); }
inline bool PageDMA(const page* p) { return p->flags & (1ul << PG_DMA); }
inline bool PageSlab(const page* p) { return p->flags & (1ul << PG_Slab); }
inline bool PageSwapCache(const page* p) { return p->flags & (1ul << PG_swap_cache); }

// Locked bit operations on page flags and counts: other processors and
// interrupt handlers change them without the allocator's lock.
inline void set_page_bit(int nr, page* p) { asm volatile("lock; btsl %1,%0" : "+m"(p->flags) : "Ir"(nr) : "memory", "cc"); }
inline void clear_page_bit(int nr, page* p) { asm volatile("lock; btrl %1,%0" : "+m"(p->flags) : "Ir"(nr) : "memory", "cc"); }
inline void page_count_inc(page* p) { asm volatile("lock; incl %0" : "+m"(p->count) : : "memory", "cc"); }
// Drops one use; true when the count reached zero.
inline bool page_count_dec_and_test(page* p)
{
    unsigned char zero;
    asm volatile("lock; decl %0; sete %1" : "+m"(p->count), "=qm"(zero) : : "memory", "cc");
    return zero;
}

// Allocation flags (the gfp mask).
constexpr unsigned __GFP_WAIT = 0x01;    // may sleep: reclaim runs here, a failure yields once
constexpr unsigned __GFP_LOW = 0x02;
constexpr unsigned __GFP_MED = 0x04;     // searches the free lists even when reclaim failed
constexpr unsigned __GFP_HIGH = 0x08;    // as __GFP_MED; alone: the interrupt-safe request
constexpr unsigned __GFP_IO = 0x10;      // may start I/O
constexpr unsigned __GFP_SWAP = 0x20;    // the reclaim thread
constexpr unsigned __GFP_DMA = 0x80;     // DMA zone only

constexpr unsigned GFP_BUFFER = 0x05;
constexpr unsigned GFP_ATOMIC = 0x08;
constexpr unsigned GFP_USER = 0x13;
constexpr unsigned GFP_KERNEL = 0x15;
constexpr unsigned GFP_KSWAPD = 0x30;
constexpr unsigned GFP_DMA = __GFP_DMA;

// PF_MEMALLOC (vemox/sched.h) marks a task that is itself freeing memory:
// its allocations do not reclaim again.

struct freepages_t {
    int min, low, high;
};

extern "C" {
extern page* mem_map;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern unsigned long high_memory;
extern int nr_free_pages;
extern int low_on_memory;
extern freepages_t freepages;

// 2^order contiguous pages: the kernel address of the first, or 0. The
// contents are not cleared; the first page's count is 1. May sleep only
// with __GFP_WAIT.
unsigned long __get_free_pages(unsigned gfp_mask, unsigned long order);
// Drops one use of the block; at zero it returns to the free lists.
// Reserved pages are ignored. Any context.
void __free_pages(page* p, unsigned long order);
// As __free_pages, by kernel address; addresses outside mem_map are ignored.
void free_pages(unsigned long addr, unsigned long order);
void si_meminfo(struct sysinfo* val);
// Free pages in the swap areas.
extern long nr_swap_pages;
}

inline unsigned long __get_free_page(unsigned gfp_mask) { return __get_free_pages(gfp_mask, 0); }
inline unsigned long __get_dma_pages(unsigned gfp_mask, unsigned long order)
{
    return __get_free_pages(gfp_mask | GFP_DMA, order);
}
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
// One cleared page, or 0.
unsigned long get_free_page(unsigned gfp_mask);

void show_free_areas();
void show_mem();
unsigned long free_area_init(unsigned long start_mem, unsigned long end_mem);

// Page reclaim: frees what it can for an allocation with these flags;
// non-zero when it freed something.
int try_to_free_pages(unsigned int gfp_mask);

// Records the kernel's own code start, code end, data end and break in the
// initial address space.
void init_mm_layout(unsigned long start_code, unsigned long end_code, unsigned long end_data,
                    unsigned long brk);

// ---- User address spaces ----------------------------------------------
//
// An address space is an mm_struct with its areas: non-overlapping
// vm_area_structs on an address-ordered list and, from 32 areas on, also in
// a height-balanced tree keyed by end. Locking key: (a) the space's
// area_sem; (k) the big kernel lock; (x) changed atomically.
struct file;
struct mm_struct;
struct vm_area_struct;
struct task_struct;

// The operations of an area backed by something other than anonymous
// memory (file mappings, System V shared memory). Null slots are skipped.
struct vm_operations {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    void (*unmap)(vm_area_struct* area, unsigned long start, size_t length);
    void (*unused3)();
    int (*sync)(vm_area_struct* area, unsigned long start, size_t length, unsigned int flags);
    void (*unused5)();
    // Kernel address of the page for the address, 0 for a bus error, -1
    // (as an unsigned long) when memory ran out. May sleep.
    unsigned long (*nopage)(vm_area_struct* area, unsigned long address, int write_access);
    void (*unused7)();
    int (*swapout)(vm_area_struct* area, unsigned long offset, unsigned long* pte);
    unsigned long (*swapin)(vm_area_struct* area, unsigned long offset, unsigned long entry);
};
static_assert(sizeof(vm_operations) == 40 || sizeof(void*) != 4);

struct vm_area_struct {
    mm_struct* owner;
    unsigned long start;        // first address, page-aligned
    unsigned long end;          // first address after the area
    vm_area_struct* next;       // (a) next area in address order
    unsigned long page_prot;    // page-table protection bits of the area's pages
    unsigned short flags;       // VM_* below
    short tree_height;          // (a) height of this node's subtree; a leaf is 1
    vm_area_struct* tree_left;  // (a)
    vm_area_struct* tree_right; // (a)
    vm_area_struct* share_next;     // next area mapping the same inode
    vm_area_struct** share_pprev;   // the link pointing at this area in the inode's ring
    vm_operations* ops;         // null for anonymous memory
    foff_t offset;              // file offset of start (64-bit where large files exist)
    struct file* file;          // mapped file, holding one reference, or null
    unsigned long private_data; // the owner's word (System V shared memory)
};
static_assert(sizeof(vm_area_struct) == 52 + sizeof(foff_t) || sizeof(void*) != 4);
static_assert(__builtin_offsetof(vm_area_struct, flags) == 20 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(vm_area_struct, offset) == 44 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(vm_area_struct, private_data) == 48 + sizeof(foff_t) || sizeof(void*) != 4);

// Area flags.
constexpr unsigned short VM_READ = 0x1;
constexpr unsigned short VM_WRITE = 0x2;
constexpr unsigned short VM_EXEC = 0x4;
constexpr unsigned short VM_SHARED = 0x8;
constexpr unsigned short VM_MAYREAD = 0x10;
constexpr unsigned short VM_MAYWRITE = 0x20;
constexpr unsigned short VM_MAYEXEC = 0x40;
constexpr unsigned short VM_MAYSHARE = 0x80;
constexpr unsigned short VM_GROWSDOWN = 0x100;
constexpr unsigned short VM_SHM = 0x400;
constexpr unsigned short VM_DENYWRITE = 0x800;
constexpr unsigned short VM_EXECUTABLE = 0x1000;
constexpr unsigned short VM_LOCKED = 0x2000;
constexpr unsigned short VM_IO = 0x4000;  // device memory: never dumped

// do_mmap's protection and map flags.
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x01;
constexpr unsigned long MAP_PRIVATE = 0x02;
constexpr unsigned long MAP_TYPE = 0x0f;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_GROWSDOWN = 0x100;
constexpr unsigned long MAP_DENYWRITE = 0x800;
constexpr unsigned long MAP_EXECUTABLE = 0x1000;
constexpr unsigned long MAP_NORESERVE = 0x4000;

// Limits of an address space.
constexpr int MAX_MAP_COUNT = 65536;
constexpr int AVL_MIN_MAP_COUNT = 32;      // the tree is built from this many areas on
constexpr unsigned long TASK_SIZE = 0xC0000000;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x40000000;

struct mm_struct {
    vm_area_struct* area_list;   // (a) first area in address order
    vm_area_struct* area_tree;   // (a) root of the tree, null until built
    vm_area_struct* area_cache;  // (a) last area found
    unsigned long* page_dir;     // page directory, kernel address
    volatile int users;          // (x) tasks sharing the space
    int area_count;              // (a)
    semaphore area_sem;          // serialises area changes and faults
    unsigned long spare1;
    unsigned long code_start, code_end;
    unsigned long data_start, data_end;
    unsigned long brk_start, brk;
    unsigned long stack_start;
    unsigned long arg_start, arg_end;
    unsigned long env_start, env_end;
    unsigned long resident;      // (k) resident pages
    unsigned long total_pages;   // (a) mapped pages
    unsigned long locked_pages;  // (a)
    unsigned long default_flags; // area flags given to every new area
    unsigned long spare2;
    unsigned long swap_quota;    // pages left to scan in this swap-out round
    unsigned long swap_next;     // where the next swap-out scan resumes
    void* ldt;                   // local descriptor table, or null
};
static_assert(sizeof(mm_struct) == 116 || sizeof(void*) != 4, "mm_struct is 116 bytes");
static_assert(__builtin_offsetof(mm_struct, area_sem) == 24 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(mm_struct, code_start) == 40 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(mm_struct, resident) == 84 || sizeof(void*) != 4);
static_assert(__builtin_offsetof(mm_struct, ldt) == 112 || sizeof(void*) != 4);

extern "C" {
// The kernel's own address space: kernel threads and the idle tasks use it.
extern mm_struct init_mm;
// Page-table protection of an area, indexed by flags & 0xF.
extern unsigned long protection_map[16];
// The slab caches "vm_area_struct" and "mm_struct" (vma_init).
extern struct kmem_cache* vm_area_cachep;
extern struct kmem_cache* mm_cachep;
// Sysctl "overcommit_memory": non-zero lets every commitment through.
extern int sysctl_overcommit_memory;
}

// ---- Areas (mm/mmap.cpp) ----
// Callers hold the space's area_sem unless said otherwise.

// The first area whose end lies above addr (it may start above addr), or
// null. find_vma_prev also stores the area before it (or null).
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
// The first area that intersects [start, end), or null.
inline vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end)
{
    vm_area_struct* vma = find_vma(mm, start);
    if (vma && end <= vma->start)
        vma = nullptr;
    return vma;
}
// A free range of len bytes at or above hint (0: the mapping base); 0 when
// none fits.
unsigned long get_unmapped_area(unsigned long hint, unsigned long len);
// Maps [addr, addr + len): the address or a negative error. Caller holds
// area_sem of current->mm.
unsigned long do_mmap(struct file* file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, foff_t off);
#if CONFIG_BIGMEM
// The same with the file offset given in pages, so that a 32-bit argument
// reaches 2^44 bytes into a file.
unsigned long do_mmap_pgoff(struct file* file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
#endif
// Unmaps [addr, addr + len) of current->mm: 0 or a negative error. Caller
// holds area_sem and the big kernel lock.
int do_munmap(unsigned long addr, size_t len);
void insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
void merge_segments(mm_struct* mm, unsigned long start, unsigned long end);
void build_mmap_avl(mm_struct* mm);
// Removes every area and the page tables of the user part.
void exit_mmap(mm_struct* mm);
// Frees the page tables of [start, end) that no area uses: the range
// itself holds no area.
void free_unmapped_tables(mm_struct* mm, unsigned long start, unsigned long end);
// True when pages more pages may be committed.
int vm_enough_memory(long pages);

// Address-space records, for process creation and exit.
// A new record copied from current->mm: one user, no areas, area_sem held
// (count 0); page_dir stays the caller's until new_page_tables. Null when
// out of memory.
mm_struct* mm_alloc();
// Drops one user; the last frees the areas, the page tables and the record.
// A space still holding the creator's directory (new_page_tables failed)
// must have page_dir set to null first.
void mmput(mm_struct* mm);
// Copies the areas of current->mm into mm (fresh from mm_alloc and
// new_page_tables), sharing their pages copy-on-write: 0 or -12. Caller
// holds current->mm's area_sem.
int dup_mmap(mm_struct* mm);

// ---- Changing areas: rights, locking, size and place ----
// (mm/mprotect.cpp, mm/mlock.cpp, mm/mremap.cpp, mm/pte_range_change.cpp)
// Callers hold current->mm's area_sem and the big kernel lock.

// Gives [start, end) of vma the flags newflags, splitting it as needed, and
// the range's mapped pages the matching protection: 0 or -ENOMEM.
int mprotect_fixup(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags);
// As mprotect_fixup for the locked flag, then adjusts the locked page count
// and faults the range in: 0 or -EAGAIN.
int mlock_fixup(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned short newflags);
// Locks (on) or unlocks the whole pages of [start, start + len): 0 or a
// negative error; locking needs the lock-memory capability.
int do_mlock(unsigned long start, size_t len, int on);
// Locks every area (flags 1) and every future one (flags 2), or unlocks
// all: 0 or a negative error. Needs the lock-memory capability.
int do_mlockall(int flags);
// Gives every present entry of [start, end) in current->mm the protection
// newprot, keeping its frame and accessed and dirty bits.
void change_protection(unsigned long start, unsigned long end, unsigned long newprot);
// Moves the entries of [old_addr, old_addr + len) to new_addr: 0, or -1
// when a page table could not be had (nothing is moved then).
int move_page_tables(mm_struct* mm, unsigned long new_addr, unsigned long old_addr, unsigned long len);

// System calls 125 (mprotect), 150-153 (mlock, munlock, mlockall,
// munlockall) and 163 (mremap).
extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
extern "C" long sys_mlock(unsigned long start, size_t len);
extern "C" long sys_munlock(unsigned long start, size_t len);
extern "C" long sys_mlockall(int flags);
extern "C" long sys_munlockall();
extern "C" unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                    unsigned long flags);

// ---- Page tables and faults (mm/memory.cpp) ----

// Resolves a fault on address inside vma: 1 served, 0 bus error, -1 out of
// memory. Called with area_sem held; takes and releases the big kernel lock.
int handle_mm_fault(task_struct* tsk, vm_area_struct* vma, unsigned long address, int write_access);
// Faults in [addr, end) of current->mm: 0, or -1 when memory ran out.
int make_pages_present(unsigned long addr, unsigned long end);
// For the first process, whose fault found no memory: before it yields and
// tries again, the stopped process holding the most memory is killed,
// unless one killed earlier is still dying.
void first_process_waits_for_memory();
// A fresh page directory for tsk->mm (also loaded when tsk is current):
// 0 or -12. On failure page_dir is left as it was.
int new_page_tables(task_struct* tsk);
void free_page_tables(mm_struct* mm);
void clear_page_tables(mm_struct* mm, unsigned long first, int nr);
// Shares vma's pages of src with dst (fork): 0 or -12.
int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
void zap_page_range(mm_struct* mm, unsigned long address, unsigned long size);
int zeromap_page_range(unsigned long address, unsigned long size, unsigned long prot);
int remap_page_range(unsigned long from, unsigned long phys_addr, unsigned long size, unsigned long prot);
unsigned long put_dirty_page(task_struct* tsk, unsigned long page, unsigned long address);
// Flushes the translation caches for mm's pages: locally when mm is the
// current task's with a single user, else on every processor.
void flush_tlb_mm(mm_struct* mm);
// Moves a grows-down area's start down to the page of address within the
// stack and address-space limits: 0, or -12 when refused.
int expand_stack(vm_area_struct* vma, unsigned long address);

// System calls 45 (brk) and 91 (munmap).
extern "C" unsigned long sys_brk(unsigned long brk);
extern "C" long sys_munmap(unsigned long addr, size_t len);
// Zeroes the rest of the page of address in vma, when it is mapped.
void partial_clear(vm_area_struct* vma, unsigned long address);
// A file shrank to offset bytes: cached pages and mapped pages past the end
// go; the page holding the end is cleared past it in every mapping.
void vmtruncate(struct inode* i, foff_t offset);
