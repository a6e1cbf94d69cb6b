// Character major 1: physical and kernel memory, I/O ports, and the data
// sources and sinks null, zero and full; also the start-up of the
// character-device families (chr_dev_init).
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/vmalloc.h>
#include <vemox/sched.h>
#include <vemox/capability.h>
#include <vemox/kernel.h>
#include <vemox/miscdevice.h>
#include <vemox/random.h>
#include <vemox/tty.h>
#include <vemox/memdev.h>
#include <vemox/fb.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/io.h>
#include <asm/semaphore.h>
#include <uapi/errno.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Page-table bits: cache disable and write-through; a present user page
// that is read-only, so that a write copies it.
constexpr unsigned long PAGE_UNCACHED = _PAGE_PCD | 0x008;
constexpr unsigned long PAGE_ZERO_COW = _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED;
static_assert(PAGE_UNCACHED == 0x18 && PAGE_ZERO_COW == 0x25);

// The end of directly mapped physical memory.
unsigned long end_of_direct_map() { return high_memory - PAGE_OFFSET; }

ssize_t do_write_mem(void* p, const char* buf, size_t count, s64* ppos)
{
    if (copy_from_user(p, buf, count))
        return -EFAULT;
    *ppos += count;
    return ssize_t(count);
}

// The physical address at the position and the count cut to the direct
// map's end; false at or beyond it. The position is 64 bits wide: it is
// compared before it is narrowed.
bool direct_map_span(s64 pos, size_t* count, unsigned long* p)
{
    u64 end = end_of_direct_map();
    if (pos < 0 || u64(pos) >= end)
        return false;
    *p = static_cast<unsigned long>(pos);
    if (*count > end - *p)
        *count = end - *p;
    return true;
}

ssize_t read_mem(file*, char* buf, size_t count, s64* ppos)
{
    unsigned long p;
    if (!direct_map_span(*ppos, &count, &p))
        return 0;
    if (copy_to_user(buf, reinterpret_cast<void*>(__va(p)), count))
        return -EFAULT;
    *ppos += count;
    return ssize_t(count);
}

ssize_t write_mem(file*, const char* buf, size_t count, s64* ppos)
{
    unsigned long p;
    if (!direct_map_span(*ppos, &count, &p))
        return 0;
    return do_write_mem(reinterpret_cast<void*>(__va(p)), buf, count, ppos);
}

int mmap_mem(file* f, vm_area_struct* vma)
{
    // Physical addresses end at 4 GB here: a larger offset is no address.
    if (vma->offset >> 31 >> 1)
        return -ENXIO;
    unsigned long offset = static_cast<unsigned long>(vma->offset);
    if (offset & ~PAGE_MASK)
        return -ENXIO;
    bool beyond = offset >= end_of_direct_map();
    // Memory above the direct map is a device's: uncached unless the
    // processor has memory type range registers to say so itself.
    if (boot_cpu_data.x86 > 3 &&
        ((beyond && !(boot_cpu_data.x86_capability & X86_FEATURE_MTRR)) || (f->f_flags & O_SYNC)))
        vma->page_prot |= PAGE_UNCACHED;
    // A device's registers or a synchronous view are no memory a core dump
    // may read back.
    if (beyond || (f->f_flags & O_SYNC))
        vma->flags |= VM_IO;
    if (remap_page_range(vma->start, offset, vma->end - vma->start, vma->page_prot))
        return -EAGAIN;
    return 0;
}

ssize_t read_kmem(file*, char* buf, size_t count, s64* ppos)
{
    if (*ppos < 0 || u64(*ppos) > 0xFFFFFFFFull)
        return 0;
    unsigned long p = static_cast<unsigned long>(*ppos);
    ssize_t read = 0;
    if (p < high_memory) {
        unsigned long direct = count;
        if (direct > high_memory - p)
            direct = high_memory - p;
        if (copy_to_user(buf, reinterpret_cast<void*>(p), direct))
            return -EFAULT;
        p += direct;
        buf += direct;
        count -= direct;
        read = ssize_t(direct);
    }
    if (count) {
        long virt = vread(buf, reinterpret_cast<const char*>(p), count);
        if (virt < 0)
            return virt;
        read += virt;
    }
    *ppos += read;
    return read;
}

ssize_t write_kmem(file*, const char* buf, size_t count, s64* ppos)
{
    if (*ppos < 0 || u64(*ppos) >= high_memory)
        return 0;
    unsigned long p = static_cast<unsigned long>(*ppos);
    if (count > high_memory - p)
        count = high_memory - p;
    return do_write_mem(reinterpret_cast<void*>(p), buf, count, ppos);
}

constexpr u64 PORT_END = 65536;

ssize_t read_port(file*, char* buf, size_t count, s64* ppos)
{
    if (!access_ok_write(buf, count))
        return -EFAULT;
    u64 i = *ppos < 0 ? PORT_END : u64(*ppos);
    char* tmp = buf;
    while (count-- > 0 && i < PORT_END) {
        if (put_user_u8(inb(u16(i)), reinterpret_cast<u8*>(tmp)))
            return -EFAULT;
        i++;
        tmp++;
    }
    *ppos = s64(i);
    return tmp - buf;
}

ssize_t write_port(file*, const char* buf, size_t count, s64* ppos)
{
    u64 i = *ppos < 0 ? PORT_END : u64(*ppos);
    const char* tmp = buf;
    while (count-- > 0 && i < PORT_END) {
        char c;
        if (get_user(c, tmp))
            return -EFAULT;
        outb(u8(c), u16(i));
        i++;
        tmp++;
    }
    *ppos = s64(i);
    return tmp - buf;
}

ssize_t read_null(file*, char*, size_t, s64*) { return 0; }
ssize_t write_null(file*, const char*, size_t count, s64*) { return ssize_t(count); }
ssize_t write_full(file*, const char*, size_t, s64*) { return -ENOSPC; }

// Replaces the whole pages of [addr, addr + size) by the shared zero page,
// copy-on-write, as far as private writable areas reach. Returns what is
// left for clear_user (a shared area ends the fast path).
unsigned long zero_pages(unsigned long addr, unsigned long size)
{
    mm_struct* mm = current->mm;
    down(&mm->area_sem);
    vm_area_struct* vma = find_vma(mm, addr);
    while (size) {
        if (!vma || vma->start > addr || !(vma->flags & VM_WRITE)) {
            up(&mm->area_sem);
            return size;  // nothing there to write to
        }
        if (vma->flags & VM_SHARED)
            break;
        unsigned long count = vma->end - addr;
        if (count > size)
            count = size;
        zap_page_range(mm, addr, count);
        zeromap_page_range(addr, count, PAGE_ZERO_COW);
        flush_tlb_mm(mm);
        size -= count;
        addr += count;
        vma = vma->next;
    }
    up(&mm->area_sem);
    // The shared rest, page by page, yielding when asked to.
    while (size) {
        unsigned long n = size < PAGE_SIZE ? size : PAGE_SIZE;
        unsigned long left = clear_user(reinterpret_cast<void*>(addr), n);
        if (left)
            return size - (n - left);
        size -= n;
        addr += n;
        if (current->need_resched)
            schedule();
    }
    return 0;
}

constexpr size_t ZERO_FAST_PATH = 16384;

ssize_t read_zero(file*, char* buf, size_t count, s64*)
{
    if (!count)
        return 0;
    if (!access_ok_write(buf, count))
        return -EFAULT;
    size_t left = count;
    unsigned long addr = reinterpret_cast<unsigned long>(buf);
    if (count >= ZERO_FAST_PATH) {
        unsigned long head = PAGE_ALIGN(addr) - addr;
        if (head) {
            unsigned long not_done = clear_user(buf, head);
            if (not_done)
                goto out;
            left -= head;
            addr += head;
        }
        unsigned long middle = left & PAGE_MASK;
        unsigned long not_done = zero_pages(addr, middle);
        left -= middle - not_done;
        addr += middle - not_done;
        if (not_done)
            goto out;
    }
    left = clear_user(reinterpret_cast<void*>(addr), left);
out:
    if (left == count)
        return -EFAULT;
    return ssize_t(count - left);
}

int mmap_zero(file*, vm_area_struct* vma)
{
    if (vma->flags & VM_SHARED)
        return -EINVAL;
    if (zeromap_page_range(vma->start, vma->end - vma->start, vma->page_prot))
        return -EAGAIN;
    return 0;
}

s64 null_lseek(file* f, s64, int)
{
    f->f_pos = 0;
    return 0;
}

// Memory has no end to seek from.
s64 memory_lseek(file* f, s64 offset, int origin)
{
    if (!llseek_position(f, origin, nullptr, &offset))
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// llseek read write readdir poll ioctl mmap open close release fsync fasync
// check_media_change revalidate lock
file_operations mem_fops = {memory_lseek, read_mem, write_mem, nullptr, nullptr, nullptr,
                            mmap_mem, open_port};
file_operations kmem_fops = {memory_lseek, read_kmem, write_kmem, nullptr, nullptr, nullptr,
                             mmap_mem, open_port};
file_operations null_fops = {null_lseek, read_null, write_null};
file_operations port_fops = {memory_lseek, read_port, write_port, nullptr, nullptr, nullptr,
                             nullptr, open_port};
file_operations zero_fops = {null_lseek, read_zero, write_null, nullptr, nullptr, nullptr,
                             mmap_zero};
file_operations full_fops = {null_lseek, read_zero, write_full};

}  // namespace

file_operations* memory_minor_fops(unsigned minor)
{
    switch (minor) {
    case 1: return &mem_fops;
    case 2: return &kmem_fops;
    case 3: return &null_fops;
    case 4: return &port_fops;
    case 5: return &zero_fops;
    case 7: return &full_fops;
    case 8: return &random_fops;
    case 9: return &urandom_fops;
    default: return nullptr;
    }
}

int memory_open(inode* i, file* f)
{
    file_operations* fops = memory_minor_fops(MINOR(i->i_rdev));
    if (!fops)
        return -ENXIO;
    f->f_op = fops;
    return fops->open ? fops->open(i, f) : 0;
}

namespace {
file_operations memory_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               memory_open};
}

int chr_dev_init()
{
    if (register_chrdev(1, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", 1);
    rand_initialize();
    raw_init();
    fbmem_init();
    tty_init();
    misc_init();
    return 0;
}
