// Swap space: up to eight areas (block devices or regular files) of
// 4096-byte slots with a 16-bit use count each, the swap cache that keeps a
// page together with the slot holding its contents, swap I/O, and page
// reclaim's tunables and entry points.
//
// Locking key: (k) the big kernel lock; (x) changed atomically, also from
// I/O completion.
#pragma once
#include <vemox/mm.h>
#include <vemox/types.h>

struct dentry;
struct sysinfo;
struct task_struct;
struct vm_area_struct;

// ---- Swap entries --------------------------------------------------------
//
// A non-present page-table entry naming a slot: bit 0 and bit 7 clear, the
// area type in bits 1-6 and the slot offset in bits 8-31. Types with bit 5
// set belong to System V shared memory and are left alone here. Entry 0
// names nothing; slot 0 (the header) is never handed out, so a real entry
// is never 0.
constexpr unsigned long SWP_TYPE(unsigned long entry) { return (entry >> 1) & 0x3F; }
constexpr unsigned long SWP_OFFSET(unsigned long entry) { return entry >> 8; }
constexpr unsigned long SWP_ENTRY(unsigned long type, unsigned long offset) { return (offset << 8) | (type << 1); }
constexpr unsigned long SHM_SWP_TYPE = 0x20;
constexpr bool swap_entry_is_shm(unsigned long entry) { return SWP_TYPE(entry) & SHM_SWP_TYPE; }
static_assert(SWP_ENTRY(3, 5) == 0x506);
static_assert((SWP_ENTRY(0x3F, 0xFFFFFF) & 0x81) == 0, "never a present or protection-none entry");

constexpr int MAX_SWAPFILES = 8;
constexpr unsigned short SWAP_MAP_MAX = 0x7FFF;  // pinned: the count overflowed
constexpr unsigned short SWAP_MAP_BAD = 0x8000;  // never used
constexpr unsigned SWAP_CLUSTER_MAX = 256;       // slots taken in a row before a first-free search

// Area flags.
constexpr unsigned SWP_USED = 1;       // the record is in use
constexpr unsigned SWP_WRITEOK = 3;    // usable: slots may be allocated

// One swap area. Fields (k) unless said otherwise.
struct swap_area {
    unsigned int flags;
    kdev_t device;                // block device of a partition area; 0 for a file
    dentry* file;                 // the name swapon was given
    unsigned short* use_map;      // per slot: 0 free, users, SWAP_MAP_MAX or SWAP_MAP_BAD
    unsigned char* lock_map;      // (x) one bit per slot, set while its I/O runs
    unsigned int lowest_free;     // no free slot below
    unsigned int highest_free;    // no free slot above
    unsigned int cluster_pos;     // next sequential search starts here
    unsigned int cluster_left;    // slots still to take sequentially
    int priority;                 // higher is used first
    int pages;                    // good slots
    unsigned int slots;           // offsets below it are valid
    int next;                     // next area in priority order, -1 at the end
};
static_assert(sizeof(swap_area) == 52 || sizeof(void*) != 4, "swap_area is 13 words");

struct swap_list_t {
    int head;  // first area of the priority chain
    int next;  // where the next allocation starts
};

// Slot 0 of an area. Version 1 ("SWAP-SPACE") is a bitmap of good slots;
// version 2 ("SWAPSPACE2") gives the number of slots and a list of bad ones.
constexpr unsigned SWAP_SIGNATURE_OFFSET = 4086;
constexpr unsigned SWAP_V2_MAX_BAD = 637;
constexpr unsigned SWAP_V2_MAX_LIMIT = 0xFFFFFE;
union swap_header {
    char magic_page[4096];
    struct {
        char bootbits[1024];
        u32 version;
        u32 page_limit;  // slots including the header slot
        u32 nr_badpages;
        u32 padding[125];
        u32 badpages[1];
    } info;
};
static_assert(sizeof(swap_header) == 4096);
static_assert(__builtin_offsetof(swap_header, info.version) == 1024);
static_assert(__builtin_offsetof(swap_header, info.page_limit) == 1028);
static_assert(__builtin_offsetof(swap_header, info.nr_badpages) == 1032);
static_assert(__builtin_offsetof(swap_header, info.badpages) == 1536);
static_assert(1536 + 4 * SWAP_V2_MAX_BAD <= SWAP_SIGNATURE_OFFSET);

// What a header says, before any memory is allocated for the area.
struct swap_header_info {
    int version;             // 1 or 2
    unsigned int slots;      // offsets below it are valid
    unsigned int lowest;     // first good slot
    unsigned int highest;    // last good slot
    int good;                // good slots
};

// Reads a header (the page may be changed: version 1's signature bytes are
// cleared). area_pages is the number of 4096-byte slots the partition or
// file really holds. 0, or -22 with a message when the header is refused.
int parse_swap_header(swap_header* h, unsigned long area_pages, swap_header_info* out);
// Fills use_map (info->slots counts) from a parsed header: 0 for good slots,
// SWAP_MAP_BAD for bad ones and slot 0. 0, or -22 when a version-2 bad-slot
// entry lies outside the area (every valid entry is still applied).
int fill_swap_map(const swap_header* h, const swap_header_info* info, unsigned short* use_map);

extern "C" {
extern swap_area swap_info[MAX_SWAPFILES];
extern int nr_swapfiles;
extern swap_list_t swap_list;
extern long nr_swap_pages;
extern int least_priority;
extern int nr_async_pages;        // (x) asynchronous swap transfers in flight
extern inode swapper_inode;       // owner of every swap-cache page
extern unsigned long swap_cache_add_total, swap_cache_del_total, swap_cache_find_total,
    swap_cache_find_success;

// Reclaim tunables (the "vm" settings): allocator watermarks live in
// freepages; only the third word of pager_daemon (asynchronous swap I/O
// limit) and the first of buffer_mem and page_cache (minimum shares in
// percent) are read; page_cluster is log2 of the pages read together.
extern int pager_daemon[3];
extern int buffer_mem[3];
extern int page_cache[3];
extern int page_cluster;

// ---- Slots (mm/swap_slots.cpp); caller holds the big kernel lock ----
unsigned long get_swap_page();
void swap_free(unsigned long entry);
int swap_duplicate(unsigned long entry);
int swap_count(unsigned long entry);
// Whether the entry's slot is still counted in an area in use, silently:
// for a holder of a use that may have slept while swapoff took it back.
bool swap_entry_in_use(unsigned long entry);
void si_swapinfo(sysinfo* val);

// ---- Swap cache (mm/swap_state.cpp) ----
int add_to_swap_cache(page* p, unsigned long entry);
void delete_from_swap_cache(page* p);
void free_page_and_swap_cache(unsigned long addr);
page* lookup_swap_cache(unsigned long entry);
page* read_swap_cache_async(unsigned long entry, int wait);
// Waits for a swap-cache page's read and tells whether it brought the
// data. A page whose read failed leaves the swap cache, with the cache's
// use of the slot, and the caller's use of it is dropped: kept, it would
// answer every later look-up with the failure and hold its slot for
// ever, so that swapoff could never take the area back.
bool swap_page_read(page* p);
void swapin_readahead(unsigned long entry);
// 1 done (or the slot changed meanwhile), 0 the slot's data could not be
// read (bus error), -1 no memory.
int swap_in(task_struct* tsk, vm_area_struct* vma, unsigned long* page_table, unsigned long entry,
            int write_access);
void show_swap_cache_info();

// ---- Swap I/O (mm/page_io.cpp) ----
void rw_swap_page(int rw, unsigned long entry, char* buf, int wait);
void rw_swap_page_nocache(int rw, unsigned long entry, char* buf);
void rw_swap_page_base(int rw, unsigned long entry, page* p, int wait);
void swap_after_unlock_page(unsigned long entry);

// ---- Areas (mm/swapfile.cpp) ----
long sys_swapon(const char* path, int swap_flags);
long sys_swapoff(const char* path);
int get_swaparea_info(char* buf);
// Whether a swap area in use is the file i: its blocks may not be cut off.
bool is_active_swap_file(const inode* i);
// Whether a swap area in use is the block device dev, or writes to the
// RAM disk dev through an array: a RAM disk's contents may not be dropped
// under it.
bool is_active_swap_device(kdev_t dev);

// ---- Reclaim (mm/vmscan.cpp) ----
int do_try_to_free_pages(unsigned int gfp_mask);
int swap_out(unsigned int priority, int gfp_mask);
void swap_setup();
}
// kswapd and kswapd_setup are start-up's (vemox/init_entries.h).

// Makes the current kernel thread one of the memory threads (kswapd,
// kpiod): session and group 1, its name, every signal blocked, and
// PF_MEMALLOC so that its allocations never reclaim.
void become_memory_thread(const char* name);

// The sharing test of swap-in and free_page_and_swap_cache: the page has
// users besides the caller and its swap-cache copy.
int is_page_shared(page* p);
// The number of swap-out attempts one swap_out call makes for this many
// tasks at this priority.
inline int swap_out_attempts(int nr_tasks, unsigned int priority)
{
    int n = nr_tasks / int(priority + 1);
    return (n < 1 ? 1 : n) + 1;
}
// page_cluster for a machine of this many pages.
inline int page_cluster_for(unsigned long pages) { return pages < 4096 ? 2 : pages < 8192 ? 3 : 4; }
