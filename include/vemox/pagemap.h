// The page cache: whole pages of file data indexed by (inode, position in the file)
// through one hash table and linked on a list per inode, and the generic
// file operations of file systems that read and map through it.
//
// Lists and hash chains are changed under the big kernel lock; page use
// counts and flag bits change atomically; the page lock bit with the
// page's wait queue serialises I/O on one page.
#pragma once
#include <vemox/fs.h>
#include <vemox/mm.h>

struct read_descriptor;

// What the reader hands its actor: the bytes delivered so far, the bytes
// still wanted, where they go (a user address, or for sendfile the output
// file) and the first error.
struct read_descriptor {
    size_t written;
    size_t count;
    char* buf;
    int error;
};
typedef int (*read_actor_t)(read_descriptor* desc, const char* area, unsigned long size);

// Read-ahead bounds in bytes: the smallest batch, and the largest for a
// device that sets no maximum of its own.
constexpr unsigned long MIN_READAHEAD = 0x3000;
constexpr unsigned long MAX_READAHEAD = 0x1F000;

extern "C" {
extern unsigned long page_cache_size;
extern page** page_hash_table;
extern unsigned long page_hash_mask;
extern int page_hash_bits;

// Exported file operations of page-cache file systems.
ssize_t generic_file_read(file* f, char* buf, size_t count, s64* ppos);
ssize_t generic_file_write(file* f, const char* buf, size_t count, s64* ppos);
int generic_file_mmap(file* f, vm_area_struct* vma);

void invalidate_inode_pages(inode* i);
void update_vm_cache(inode* i, foff_t pos, const char* buf, int count);
void update_vm_cache_conditional(inode* i, foff_t pos, const char* buf, int count,
                                 unsigned long source_address);
// A locked cached page's address (created and cleared when create is set),
// or 0; put_cached_page unlocks it and drops the use.
unsigned long get_cached_page(inode* i, foff_t offset, int create);
void put_cached_page(unsigned long addr);

// Sleeps until the page is unlocked.
void __wait_on_page(page* p);
// Page reclaim's clock scan over the cache: 1 when a page was freed.
int shrink_mmap(int priority, int gfp_mask);

long sys_msync(unsigned long start, size_t len, int flags);
long sys_sendfile(int out_fd, int in_fd, long* offset, size_t count);
}

// Pages from start on go (the page holding start is cleared past it);
// locked pages are waited for.
void truncate_inode_pages(inode* i, foff_t start);
void remove_inode_page(page* p);

// The cached page of (inode, offset) with one more use, or null.
page* find_page(inode* i, foff_t offset);
// Puts a fresh page (one use, taken over by the caller) into the cache.
void add_to_page_cache(page* p, inode* i, foff_t offset);
// Links a page at the head of its hash chain and of the inode's page list
// under the raw name key (see page_cache_key; the swap cache passes its
// entry) and counts it; use count and flags stay as they are.
void add_page_to_cache_lists(page* p, inode* i, unsigned long key);
// The cached page named key (raw, as above) with one more use, or null.
page* find_page_key(inode* i, unsigned long key);
// Starts reading the page at offset ahead unless it is cached or past the
// end; returns spare when it was not used.
unsigned long try_to_read_ahead(file* f, foff_t offset, unsigned long spare);
// Queues a write of a mapped page for the "kpiod" thread.
void make_pio_request(file* f, foff_t offset, unsigned long page_addr);

// The name a cached page carries in its offset word. Where large files
// exist it is the page index, so that one word reaches 2^44 bytes of a file;
// elsewhere it is the byte offset itself. Callers speak in byte offsets.
static inline unsigned long page_cache_key(foff_t pos)
{
    if constexpr (sizeof(foff_t) > sizeof(unsigned long))
        return static_cast<unsigned long>(pos >> PAGE_SHIFT);
    return static_cast<unsigned long>(pos);
}
static inline foff_t page_cache_pos(const page* p)
{
    if constexpr (sizeof(foff_t) > sizeof(unsigned long))
        return static_cast<foff_t>(p->offset) << PAGE_SHIFT;
    return p->offset;
}

static inline unsigned long page_address(const page* p)
{
    return PAGE_OFFSET + (static_cast<unsigned long>(p - mem_map) << PAGE_SHIFT);
}
static inline bool PageLocked(const page* p) { return p->flags & (1ul << PG_locked); }
static inline bool PageUptodate(const page* p) { return p->flags & (1ul << PG_uptodate); }
static inline bool PageError(const page* p) { return p->flags & (1ul << PG_error); }
static inline void wait_on_page(page* p)
{
    if (PageLocked(p))
        __wait_on_page(p);
}

// The read-ahead window of one open file (fields f_reada .. f_rawin).
// readahead_begin decides whether a read at pos of count bytes continues
// the file's window and sets its maximum; generic_file_readahead is the
// step run on the page at page start pgpos that the reader found cached or
// being read. Both live in mm/filemap_readahead.cpp.
unsigned long get_max_readahead(inode* i);
int readahead_begin(file* f, foff_t pos, size_t count, unsigned long max_readahead);
unsigned long generic_file_readahead(int reada_ok, file* f, inode* i, foff_t pgpos, page* p,
                                     unsigned long spare);
