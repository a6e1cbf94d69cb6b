// The page cache: reading files through it with read-ahead, writing
// through it, mapping files (missing pages, write-back of dirty shared
// pages, msync), sendfile, cached metadata pages, the clock scan that gives
// cached pages back, and the "kpiod" thread that writes pages reclaim
// queued.
//
// Every list and hash change happens under the big kernel lock, which a
// sleeping holder gives up: whoever slept looks a page up again.
#include <vemox/bigmem.h>
#include <vemox/config.h>
#include <vemox/guards.h>
#include <vemox/pagemap.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include "pte_walk.h"
#include <vemox/export.h>

extern "C" {
unsigned long page_cache_size;
page** page_hash_table;
unsigned long page_hash_mask;
int page_hash_bits;

int sys_close(unsigned int fd);
}

int locks_mandatory_area(int read_write, inode* i, file* f, s64 offset, size_t count);

namespace {

constexpr int RLIMIT_FSIZE = 1;
constexpr int MS_ASYNC = 1;
constexpr int MS_INVALIDATE = 2;
constexpr int MS_SYNC = 4;

inline page* page_of(unsigned long addr) { return mem_map + MAP_NR(addr); }

// key is a page's name in the cache (page_cache_key): a page index where
// large files exist, a byte offset elsewhere; both spread the same way.
inline page** page_hash(inode* i, unsigned long key)
{
    constexpr unsigned long step = sizeof(foff_t) > sizeof(unsigned long) ? 4096 : PAGE_SIZE;
    unsigned long h = reinterpret_cast<unsigned long>(i) / 16 + key / step + key % step;
    return page_hash_table + (h & page_hash_mask);
}

inline void page_cache_release(page* p) { __free_pages(p, 0); }

void add_page_to_hash_queue(page* p, page** bucket)
{
    page* next = *bucket;
    *bucket = p;
    p->hash_next = next;
    p->hash_pprev = bucket;
    if (next)
        next->hash_pprev = &p->hash_next;
}

void remove_page_from_hash_queue(page* p)
{
    if (p->hash_pprev) {
        if (p->hash_next)
            p->hash_next->hash_pprev = p->hash_pprev;
        *p->hash_pprev = p->hash_next;
        p->hash_pprev = nullptr;
    }
    p->hash_next = nullptr;
}

void add_page_to_inode_queue(inode* i, page* p)
{
    i->i_nrpages++;
    page* first = i->i_pages;
    p->prev = nullptr;
    p->next = first;
    if (first)
        first->prev = p;
    i->i_pages = p;
}

void remove_page_from_inode_queue(page* p)
{
    inode* i = p->inode;
    i->i_nrpages--;
    if (i->i_pages == p)
        i->i_pages = p->next;
    if (p->next)
        p->next->prev = p->prev;
    if (p->prev)
        p->prev->next = p->next;
    p->next = p->prev = nullptr;
}

// Unlinks a page from hash and inode list; the cache's use stays with the
// caller.
void unlink_cache_page(page* p)
{
    page_cache_size--;
    remove_page_from_hash_queue(p);
    remove_page_from_inode_queue(p);
    p->inode = nullptr;
}

}  // namespace

// ---- Look-up and insertion -------------------------------------------------

page* find_page_key(inode* i, unsigned long key)
{
    for (page* p = *page_hash(i, key); p; p = p->hash_next) {
        if (p->inode == i && p->offset == key) {
            page_count_inc(p);
            set_page_bit(PG_referenced, p);
            return p;
        }
    }
    return nullptr;
}

page* find_page(inode* i, foff_t offset)
{
    return find_page_key(i, page_cache_key(offset));
}

void add_page_to_cache_lists(page* p, inode* i, unsigned long key)
{
    p->offset = key;
    p->inode = i;
    add_page_to_inode_queue(i, p);
    page_cache_size++;
    add_page_to_hash_queue(p, page_hash(i, key));
}

void add_to_page_cache(page* p, inode* i, foff_t offset)
{
    page_count_inc(p);
    p->flags = (p->flags & ~((1ul << PG_uptodate) | (1ul << PG_error))) | (1ul << PG_referenced);
    add_page_to_cache_lists(p, i, page_cache_key(offset));
}

void remove_inode_page(page* p)
{
    unlink_cache_page(p);
    page_cache_release(p);
}

extern "C" void invalidate_inode_pages(inode* i)
{
    page* p = i->i_pages;
    while (p) {
        page* next = p->next;
        if (!PageLocked(p))
            remove_inode_page(p);
        p = next;
    }
}

void truncate_inode_pages(inode* i, foff_t start)
{
repeat:
    for (page* p = i->i_pages; p; p = p->next) {
        foff_t offset = page_cache_pos(p);
        if (offset >= start) {
            if (PageLocked(p)) {
                wait_on_page(p);
                goto repeat;
            }
            remove_inode_page(p);
            goto repeat;
        }
        offset = start - offset;
        if (offset < PAGE_SIZE)
            memset(reinterpret_cast<void*>(page_address(p) + offset), 0, PAGE_SIZE - offset);
    }
}

// ---- Reclaim ---------------------------------------------------------------

extern "C" int shrink_mmap(int priority, int gfp_mask)
{
    static unsigned long clock;
    long count = num_physpages >> priority;
    // Pages skipped use no budget, so when memory is all in use by mappings,
    // locks and the like, the budget alone would keep the hand turning for
    // ever. Two turns see every page twice, the second time with the
    // referenced bit the first one cleared: no further turn frees more.
    unsigned long steps = 2 * max_mapnr;

    while (count > 0 && steps--) {
        if (++clock >= max_mapnr)
            clock = 0;
        page* p = mem_map + clock;
        if (p->count != 1)
            continue;
        bool referenced = test_and_clear_bit(PG_referenced, &p->flags);
        if (PageLocked(p))
            continue;
        if ((gfp_mask & __GFP_DMA) && !PageDMA(p))
            continue;
        if (PageBIGMEM(p) && !(gfp_mask & __GFP_BIGMEM))
            continue;
        count--;

        if (PageSwapCache(p)) {
            if (referenced && swap_count(p->offset) != 1)
                continue;
            delete_from_swap_cache(p);
            return 1;
        }
        if (referenced)
            continue;
        if (p->buffers) {
            if (static_cast<unsigned long>(buffermem >> PAGE_SHIFT) * 100 < buffer_mem[0] * num_physpages)
                continue;
            if (!try_to_free_buffers(p))
                continue;
            return 1;
        }
        if (p->inode) {
            if (page_cache_size * 100 < page_cache[0] * num_physpages)
                continue;
            remove_inode_page(p);
            return 1;
        }
    }
    return 0;
}

// ---- Keeping cached pages in step with writes ---------------------------------

extern "C" void update_vm_cache_conditional(inode* i, foff_t pos, const char* buf, int count,
                                            unsigned long source_address)
{
    unsigned long offset = static_cast<unsigned long>(pos) & ~PAGE_MASK;
    pos -= offset;
    unsigned long len = PAGE_SIZE - offset;
    do {
        if (len > static_cast<unsigned long>(count))
            len = count;
        page* p = find_page(i, pos);
        if (p) {
            wait_on_page(p);
            char* dest = reinterpret_cast<char*>(page_address(p) + offset);
            if (reinterpret_cast<unsigned long>(dest) != source_address)
                memcpy(dest, buf, len);
            page_cache_release(p);
        }
        count -= len;
        buf += len;
        len = PAGE_SIZE;
        offset = 0;
        pos += PAGE_SIZE;
    } while (count > 0);
}

extern "C" void update_vm_cache(inode* i, foff_t pos, const char* buf, int count)
{
    update_vm_cache_conditional(i, pos, buf, count, 0);
}

// ---- Reading ----------------------------------------------------------------------

unsigned long try_to_read_ahead(file* f, foff_t offset, unsigned long spare)
{
    inode* i = f->f_dentry->d_inode;
    offset &= ~foff_t(PAGE_SIZE - 1);
    if (!spare) {
        spare = __get_free_page(GFP_USER);
        if (!spare)
            return 0;
    }
    if (offset >= static_cast<foff_t>(i->i_size))
        return spare;
    page* p = find_page(i, offset);
    if (p) {
        page_cache_release(p);
        return spare;
    }
    p = page_of(spare);
    add_to_page_cache(p, i, offset);
    i->i_op->readpage(f, p);
    page_cache_release(p);
    return 0;
}

extern "C" void __wait_on_page(page* p)
{
    task_struct* tsk = current;
    waitqueue wait = {tsk, nullptr};
    add_wait_queue(&p->wait, &wait);
    for (;;) {
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        run_task_queue(&tq_disk);
        if (!PageLocked(p))
            break;
        schedule();
    }
    tsk->state = TASK_RUNNING;
    remove_wait_queue(&p->wait, &wait);
}

namespace {

// The page cached at pgpos for a read or write, else the spare page added
// there (*added set). Without a spare one is allocated first, which may
// sleep and let someone else add the page: null then comes back for the
// caller to look again, or with *spare still 0 when no page was free.
page* find_or_add_page(inode* i, foff_t pgpos, unsigned long* spare, bool* added)
{
    *added = false;
    if (page* p = find_page(i, pgpos))
        return p;
    if (!*spare) {
        *spare = __get_free_page(GFP_USER);
        return nullptr;
    }
    page* p = page_of(*spare);
    *spare = 0;
    add_to_page_cache(p, i, pgpos);
    *added = true;
    return p;
}

void do_generic_file_read(file* f, s64* ppos, read_descriptor* desc, read_actor_t actor)
{
    inode* i = f->f_dentry->d_inode;
    unsigned long spare = 0;
    foff_t pos = static_cast<foff_t>(*ppos);
    int reada_ok = readahead_begin(f, pos, desc->count, get_max_readahead(i));

    for (;;) {
        foff_t size = static_cast<foff_t>(i->i_size);
        if (pos >= size)
            break;
        foff_t pgpos = pos & ~foff_t(PAGE_SIZE - 1);
        bool added;
        page* p = find_or_add_page(i, pgpos, &spare, &added);
        if (!p) {
            if (spare)
                continue;
            desc->error = -ENOMEM;
            break;
        }
        if (added) {
            // A page read ahead earlier has gone again: the window is too
            // large for this reader.
            if (reada_ok && f->f_ramax > MIN_READAHEAD)
                f->f_ramax = MIN_READAHEAD;
            int error = i->i_op->readpage(f, p);
            if (error) {
                desc->error = error;
                page_cache_release(p);
                break;
            }
        }

        if (PageUptodate(p) || PageLocked(p))
            spare = generic_file_readahead(reada_ok, f, i, pgpos, p, spare);
        else if (reada_ok && f->f_ramax > MIN_READAHEAD)
            f->f_ramax = MIN_READAHEAD;

        wait_on_page(p);
        if (!PageUptodate(p)) {
            // Read it once more, synchronously, to see the error.
            int error = i->i_op->readpage(f, p);
            if (!error) {
                wait_on_page(p);
                if (!PageUptodate(p) || PageError(p))
                    error = -EIO;
            }
            if (error) {
                desc->error = error;
                page_cache_release(p);
                break;
            }
        }

        unsigned long offset = static_cast<unsigned long>(pos) & ~PAGE_MASK;
        unsigned long nr = PAGE_SIZE - offset;
        if (nr > size - pos)
            nr = static_cast<unsigned long>(size - pos);
        nr = actor(desc, reinterpret_cast<const char*>(page_address(p) + offset), nr);
        pos += nr;
        page_cache_release(p);
        if (!nr || !desc->count)
            break;
    }

    *ppos = pos;
    f->f_reada = 1;
    if (spare)
        free_page(spare);
    update_atime(i);
}

int file_read_actor(read_descriptor* desc, const char* area, unsigned long size)
{
    unsigned long count = desc->count;
    if (size > count)
        size = count;
    unsigned long left = copy_to_user(desc->buf, area, size);
    if (left) {
        size -= left;
        desc->error = -EFAULT;
    }
    desc->count = count - size;
    desc->written += size;
    desc->buf += size;
    return static_cast<int>(size);
}

int file_send_actor(read_descriptor* desc, const char* area, unsigned long size)
{
    file* out = reinterpret_cast<file*>(desc->buf);
    inode* oi = out->f_dentry->d_inode;
    unsigned long count = desc->count;
    if (size > count)
        size = count;
    down(&oi->i_sem);
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    ssize_t written = out->f_op->write(out, area, size, &out->f_pos);
    set_fs(old_fs);
    up(&oi->i_sem);
    if (written < 0) {
        desc->error = static_cast<int>(written);
        written = 0;
    }
    desc->count = count - written;
    desc->written += written;
    return static_cast<int>(written);
}

}  // namespace

extern "C" ssize_t generic_file_read(file* f, char* buf, size_t count, s64* ppos)
{
    if (!access_ok_write(buf, count))
        return -EFAULT;
    if (!count)
        return 0;
    if (config::bigmem && small_file_reader(f) && *ppos < f->f_dentry->d_inode->i_size) {
        // The bytes a program without large-file support can be given end
        // below 0x7FFFFFFF; at or past the end of file it sees end of file.
        if (*ppos > 0x7FFFFFFD)
            return -EOVERFLOW;
        if (*ppos + s64(count) > 0x7FFFFFFE)
            count = static_cast<size_t>(0x7FFFFFFF - *ppos);
        if (!count)
            return 0;
    }
    read_descriptor desc = {0, count, buf, 0};
    do_generic_file_read(f, ppos, &desc, file_read_actor);
    if (desc.error)
        return desc.error;
    return static_cast<ssize_t>(desc.written);
}

extern "C" long sys_sendfile(int out_fd, int in_fd, long* offset, size_t count)
{
    kernel_lock_guard k;
    long retval = -EBADF;
    file* in = fget(in_fd);
    file* out = nullptr;
    inode* in_inode;
    inode* out_inode;
    if (!in)
        goto out;
    if (!(in->f_mode & FMODE_READ))
        goto fput_in;
    retval = -EINVAL;
    in_inode = in->f_dentry->d_inode;
    if (!in_inode || !in_inode->i_op || !in_inode->i_op->readpage)
        goto fput_in;
    if (MANDATORY_LOCK(in_inode)) {
        retval = locks_mandatory_area(1, in_inode, in, in->f_pos, count);
        if (retval)
            goto fput_in;
    }

    retval = -EBADF;
    out = fget(out_fd);
    if (!out)
        goto fput_in;
    if (!(out->f_mode & FMODE_WRITE))
        goto fput_out;
    retval = -EINVAL;
    if (!out->f_op || !out->f_op->write)
        goto fput_out;
    out_inode = out->f_dentry->d_inode;
    if (!out_inode)
        goto fput_out;
    if (MANDATORY_LOCK(out_inode)) {
        retval = locks_mandatory_area(2, out_inode, out, out->f_pos, count);
        if (retval)
            goto fput_out;
    }

    retval = 0;
    if (count) {
        read_descriptor desc = {0, count, reinterpret_cast<char*>(out), 0};
        s64 pos;
        if (offset) {
            long start;
            if (get_user(start, offset)) {
                retval = -EFAULT;
                goto fput_out;
            }
            pos = static_cast<unsigned long>(start);
        } else {
            pos = in->f_pos;
        }
        do_generic_file_read(in, &pos, &desc, file_send_actor);
        // Bytes that reached the output are the result, also when a later
        // write stopped (a full socket or pipe, a signal): the position
        // has moved past them.
        retval = desc.written ? desc.written : desc.error;
        if (offset) {
            if (put_user(static_cast<long>(pos), offset))
                retval = -EFAULT;
        } else {
            in->f_pos = pos;
        }
    }
fput_out:
    fput(out);
fput_in:
    fput(in);
out:
    return retval;
}

// ---- File mappings -------------------------------------------------------------------

namespace {

unsigned long filemap_nopage(vm_area_struct* area, unsigned long address, int no_share)
{
    file* f = area->file;
    inode* i = f->f_dentry->d_inode;
    unsigned long new_page = 0;
    foff_t offset = (address & PAGE_MASK) - area->start + area->offset;
    page* p;

    // Past the end of a file mapped shared into this very process: a bus
    // error. A private mapping reads the page like any other.
    if (offset >= static_cast<foff_t>(i->i_size) && (area->flags & VM_SHARED) &&
        area->owner == current->mm)
        return 0;

    p = find_page(i, offset);
    if (!p) {
        // Read the whole aligned cluster around the page.
        unsigned long shift = PAGE_SHIFT + page_cluster;
        foff_t reada = (offset >> shift) << shift;
        for (int n = 1 << page_cluster; n > 0; --n, reada += PAGE_SIZE)
            new_page = try_to_read_ahead(f, reada, new_page);
        if (!new_page)
            new_page = __get_free_page(GFP_USER);
        if (!new_page)
            return static_cast<unsigned long>(-1);
        // That may have slept; the page may be there now.
        p = find_page(i, offset);
        if (!p) {
            p = page_of(new_page);
            new_page = 0;
            add_to_page_cache(p, i, offset);
            if (i->i_op->readpage(f, p) != 0) {
                page_cache_release(p);
                return 0;
            }
        }
    }

    if (no_share && !new_page) {
        new_page = __get_free_page(GFP_USER);
        if (!new_page) {
            page_cache_release(p);
            return static_cast<unsigned long>(-1);
        }
    }
    wait_on_page(p);
    if (!PageUptodate(p)) {
        bool ok = i->i_op->readpage(f, p) == 0;
        if (ok) {
            wait_on_page(p);
            ok = !PageError(p) && PageUptodate(p);
        }
        if (!ok) {
            page_cache_release(p);
            if (new_page)
                free_page(new_page);
            return 0;
        }
    }

    unsigned long old_page = page_address(p);
    if (!no_share) {
        if (new_page)
            free_page(new_page);
        return old_page;
    }
    memcpy(reinterpret_cast<void*>(new_page), reinterpret_cast<void*>(old_page), PAGE_SIZE);
    page_cache_release(p);
    return new_page;
}

// Writes one page of the file at offset; regular files are not extended.
int do_write_page(inode* i, file* f, const char* data, foff_t offset)
{
    foff_t end = offset + PAGE_SIZE;
    if (S_ISREG(i->i_mode)) {
        if (end > static_cast<foff_t>(i->i_size))
            end = i->i_size;
        if (end < offset)
            return -EIO;
    }
    unsigned long size = static_cast<unsigned long>(end - offset);
    s64 pos = offset;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int retval = -EIO;
    if (static_cast<ssize_t>(size) == f->f_op->write(f, data, size, &pos))
        retval = 0;
    set_fs(old_fs);
    return retval;
}

int filemap_write_page(vm_area_struct* vma, foff_t offset, unsigned long page_addr, int wait)
{
    file* f = vma->file;
    inode* i = f->f_dentry->d_inode;
    if (!f->f_op->write)
        return -EIO;
    // The area and its file may go while the write is queued or sleeping.
    f->f_count++;
    if (!wait) {
        make_pio_request(f, offset, page_addr);
        return 0;
    }
    down(&i->i_sem);
    int result = do_write_page(i, f, reinterpret_cast<const char*>(page_addr), offset);
    up(&i->i_sem);
    fput(f);
    return result;
}

// Reclaim hands over a dirty page of a shared mapping: kpiod writes it.
int filemap_swapout(vm_area_struct* vma, unsigned long, unsigned long* pte)
{
    return filemap_write_page(vma, page_cache_pos(page_of(pte_page(*pte))), pte_page(*pte), 0);
}

int filemap_sync_pte(pte_t* ptep, vm_area_struct* vma, unsigned long address, unsigned int flags)
{
    pte_t pte = *ptep;
    unsigned long page_addr;
    if (!(flags & MS_INVALIDATE)) {
        if (!pte_present(pte) || !(pte & _PAGE_DIRTY))
            return 0;
        *ptep = pte & ~_PAGE_DIRTY;
        flush_tlb_mm(vma->owner);
        page_addr = pte_page(pte);
        page_count_inc(page_of(page_addr));
    } else {
        if (pte_none(pte))
            return 0;
        *ptep = 0;
        flush_tlb_mm(vma->owner);
        if (!pte_present(pte)) {
            swap_free(pte);
            return 0;
        }
        page_addr = pte_page(pte);
        // Invalidating alone would throw away what the program wrote
        // through the mapping: dirty pages are written first whatever the
        // other flags say.
        if (!(pte & _PAGE_DIRTY)) {
            free_page(page_addr);
            return 0;
        }
    }
    int error = filemap_write_page(vma, vma->offset + (address - vma->start), page_addr, 1);
    free_page(page_addr);
    return error;
}

int filemap_sync(vm_area_struct* vma, unsigned long address, size_t size, unsigned int flags)
{
    int error = 0;
    walk_pte_range(reinterpret_cast<pgd_t*>(vma->owner->page_dir), address, address + size,
                   "filemap_sync_pte_range: bad pmd (%08lx)\n", [&](pte_t* pte, unsigned long a) {
                       error |= filemap_sync_pte(pte, vma, a, flags);
                       return false;
                   });
    flush_tlb_mm(vma->owner);
    return error;
}

void filemap_unmap(vm_area_struct* vma, unsigned long start, size_t len)
{
    filemap_sync(vma, start, len, MS_ASYNC);
}

vm_operations file_shared_mmap = {
    .open = nullptr,
    .close = nullptr,
    .unmap = filemap_unmap,
    .unused3 = nullptr,
    .sync = filemap_sync,
    .unused5 = nullptr,
    .nopage = filemap_nopage,
    .unused7 = nullptr,
    .swapout = filemap_swapout,
    .swapin = nullptr,
};

vm_operations file_private_mmap = {
    .open = nullptr,
    .close = nullptr,
    .unmap = nullptr,
    .unused3 = nullptr,
    .sync = nullptr,
    .unused5 = nullptr,
    .nopage = filemap_nopage,
    .unused7 = nullptr,
    .swapout = nullptr,
    .swapin = nullptr,
};

int msync_interval(vm_area_struct* vma, unsigned long start, unsigned long end, int flags)
{
    if (!vma->file || !vma->ops || !vma->ops->sync)
        return 0;
    int error = vma->ops->sync(vma, start, end - start, flags);
    if (!error && (flags & MS_SYNC)) {
        file* f = vma->file;
        dentry* d = f->f_dentry;
        down(&d->d_inode->i_sem);
        error = file_fsync(f, d);
        up(&d->d_inode->i_sem);
    }
    return error;
}

}  // namespace

extern "C" int generic_file_mmap(file* f, vm_area_struct* vma)
{
    inode* i = f->f_dentry->d_inode;
    vm_operations* ops;
    if ((vma->flags & VM_SHARED) && (vma->flags & VM_MAYWRITE)) {
        ops = &file_shared_mmap;
        if (vma->offset & ~PAGE_MASK)
            return -EINVAL;
    } else {
        ops = &file_private_mmap;
        if (i->i_op && i->i_op->bmap && i->i_sb && (vma->offset & (i->i_sb->s_blocksize - 1)))
            return -EINVAL;
    }
    if (!i->i_sb || !S_ISREG(i->i_mode))
        return -EACCES;
    if (!i->i_op || !i->i_op->readpage)
        return -ENOEXEC;
    update_atime(i);
    vma->ops = ops;
    return 0;
}

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
    mm_struct* mm = current->mm;
    long error = -EINVAL;
    sem_guard area(mm->area_sem);
    kernel_lock_guard k;
    unsigned long end;
    if (start & ~PAGE_MASK)
        goto out;
    len = PAGE_ALIGN(len);
    end = start + len;
    if (end < start)
        goto out;
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        goto out;
    error = 0;
    if (end == start)
        goto out;
    {
        vm_area_struct* vma = find_vma(mm, start);
        long unmapped_error = 0;
        for (;;) {
            error = -EFAULT;
            if (!vma)
                goto out;
            if (start < vma->start) {
                unmapped_error = -EFAULT;
                start = vma->start;
            }
            if (end <= vma->end) {
                if (start < end) {
                    error = msync_interval(vma, start, end, flags);
                    if (error)
                        goto out;
                }
                error = unmapped_error;
                goto out;
            }
            error = msync_interval(vma, start, vma->end, flags);
            if (error)
                goto out;
            start = vma->end;
            vma = vma->next;
        }
    }
out:
    return error;
}

// ---- Writing -----------------------------------------------------------------------

extern "C" ssize_t generic_file_write(file* f, const char* buf, size_t count, s64* ppos)
{
    inode* i = f->f_dentry->d_inode;
    if (!i->i_op || !i->i_op->updatepage)
        return -EIO;
    if (f->f_error) {
        int err = f->f_error;
        f->f_error = 0;
        return err;
    }
    int sync = (f->f_flags & O_SYNC) != 0;
    foff_t pos = static_cast<foff_t>(*ppos);
    if (f->f_flags & O_APPEND)
        pos = i->i_size;
    foff_t limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
    if (config::bigmem && limit == 0x7FFFFFFF) {
        // No limit set: only the size a file can have bounds the write.
    } else if (pos >= limit) {
        send_sig(SIGXFSZ, current, 0);
        return -EFBIG;
    } else if (count > limit - pos) {
        send_sig(SIGXFSZ, current, 0);
        count = static_cast<size_t>(limit - pos);
    }

    unsigned long spare = 0;
    size_t written = 0;
    long status = 0;
    while (count) {
        unsigned long offset = static_cast<unsigned long>(pos) & ~PAGE_MASK;
        foff_t pgpos = pos - offset;
        unsigned long bytes = PAGE_SIZE - offset;
        if (bytes > count)
            bytes = count;
        bool added;
        page* p = find_or_add_page(i, pgpos, &spare, &added);
        if (!p) {
            if (spare)
                continue;
            status = -ENOMEM;
            break;
        }
        wait_on_page(p);
        set_page_bit(PG_locked, p);
        char* dest = reinterpret_cast<char*>(page_address(p) + offset);
        if (dest != buf)
            bytes -= copy_from_user(dest, buf, bytes);
        status = -EFAULT;
        if (bytes)
            status = i->i_op->updatepage(f, p, offset, bytes, sync);
        clear_page_bit(PG_locked, p);
        wake_up(&p->wait);
        page_cache_release(p);
        if (status < 0)
            break;
        written += status;
        count -= status;
        pos += status;
        buf += status;
    }
    *ppos = pos;
    if (pos > static_cast<foff_t>(i->i_size))
        i->i_size = static_cast<fsize_t>(pos);
    if (spare)
        free_page(spare);
    return written ? static_cast<ssize_t>(written) : status;
}

// ---- Metadata pages ----------------------------------------------------------------

extern "C" unsigned long get_cached_page(inode* i, foff_t offset, int create)
{
    page* p = find_page(i, offset);
    unsigned long new_page = 0;
    if (!p) {
        if (!create)
            return 0;
        new_page = get_free_page(GFP_KERNEL);
        // The allocation may have slept.
        p = find_page(i, offset);
        if (!p) {
            if (!new_page)
                return 0;
            p = page_of(new_page);
            new_page = 0;
            add_to_page_cache(p, i, offset);
        }
    }
    if (p->count != 2)
        printk(KERN_ERR "get_cached_page: page count=%d\n", p->count);
    if (test_and_set_bit(PG_locked, &p->flags))
        printk(KERN_ERR "get_cached_page: page already locked!\n");
    if (new_page)
        free_page(new_page);
    return page_address(p);
}

extern "C" void put_cached_page(unsigned long addr)
{
    page* p = page_of(addr);
    if (!test_bit(PG_locked, &p->flags))
        printk("put_cached_page: page not locked!\n");
    if (p->count != 2)
        printk("put_cached_page: page count=%d\n", p->count);
    clear_page_bit(PG_locked, p);
    wake_up(&p->wait);
    page_cache_release(p);
}

// ---- Queued page write-out ----------------------------------------------------------

namespace {

struct pio_request {
    pio_request* next;
    file* f;
    foff_t offset;
    unsigned long page_addr;
};
static_assert(sizeof(pio_request) == 12 + sizeof(foff_t) || sizeof(void*) != 4);

pio_request* pio_first;
pio_request** pio_last = &pio_first;
kmem_cache* pio_request_cache;
waitqueue* pio_wait;

pio_request* get_pio_request()
{
    pio_request* p = pio_first;
    pio_first = p->next;
    if (!pio_first)
        pio_last = &pio_first;
    return p;
}

}  // namespace

void make_pio_request(file* f, foff_t offset, unsigned long page_addr)
{
    page_count_inc(page_of(page_addr));
    pio_request* p;
    while (!(p = static_cast<pio_request*>(kmem_cache_alloc(pio_request_cache, GFP_BUFFER)))) {
        if (try_to_free_pages(__GFP_WAIT))
            continue;
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(10);
    }
    p->next = nullptr;
    p->f = f;
    p->offset = offset;
    p->page_addr = page_addr;
    *pio_last = p;
    pio_last = &p->next;
    wake_up(&pio_wait);
}

int kpiod(void*)
{
    task_struct* tsk = current;
    become_memory_thread("kpiod");
    lock_kernel();
    pio_request_cache = kmem_cache_create("pio_request", sizeof(pio_request), 0, SLAB_HWCACHE_ALIGN,
                                          nullptr, nullptr);
    if (!pio_request_cache)
        panic("Could not create pio_request slab cache");

    for (;;) {
        waitqueue wait = {tsk, nullptr};
        add_wait_queue(&pio_wait, &wait);
        for (;;) {
            set_task_state(tsk, TASK_INTERRUPTIBLE);
            if (pio_first)
                break;
            schedule();
        }
        tsk->state = TASK_RUNNING;
        remove_wait_queue(&pio_wait, &wait);

        while (pio_first) {
            pio_request* p = get_pio_request();
            file* f = p->f;
            inode* i = f->f_dentry->d_inode;
            down(&i->i_sem);
            do_write_page(i, f, reinterpret_cast<const char*>(p->page_addr), p->offset);
            up(&i->i_sem);
            fput(f);
            free_page(p->page_addr);
            kmem_cache_free(pio_request_cache, p);
        }
    }
}

// ---- Start-up ----------------------------------------------------------------------

__init void page_cache_init(unsigned long memory_size)
{
    unsigned long htable_size = (memory_size >> PAGE_SHIFT) * sizeof(page*);
    long order = 0;
    while ((PAGE_SIZE << order) < htable_size)
        order++;
    do {
        unsigned long entries = (PAGE_SIZE << order) / sizeof(page*);
        page_hash_bits = 0;
        while ((1ul << page_hash_bits) < entries)
            page_hash_bits++;
        page_hash_mask = entries - 1;
        page_hash_table = reinterpret_cast<page**>(__get_free_pages(GFP_ATOMIC, order));
    } while (!page_hash_table && --order >= 0);
    if (!page_hash_table)
        panic("Failed to allocate page hash table\n");
    printk("Page cache hash table entries: %d (order %ld, %ldk)\n", int(page_hash_mask + 1), order,
           (PAGE_SIZE << order) / 1024);
    memset(page_hash_table, 0, (page_hash_mask + 1) * sizeof(page*));
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(generic_file_read);
EXPORT_SYMBOL(generic_file_mmap);
EXPORT_SYMBOL(generic_file_write);
EXPORT_SYMBOL(invalidate_inode_pages);
EXPORT_SYMBOL(truncate_inode_pages);
EXPORT_SYMBOL(update_vm_cache);
EXPORT_SYMBOL(update_vm_cache_conditional);
EXPORT_SYMBOL(get_cached_page);
EXPORT_SYMBOL(put_cached_page);
}  // namespace
