// /proc/kcore, an image of physical memory behind a one-page header, and
// /proc/profile, the kernel's profiling counters.
#include "internal.h"
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <asm/smp.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The header: all zero but three words.
constexpr unsigned KCORE_HEADER_SIZE = 284;
constexpr unsigned KCORE_PAGES = 184;     // number of physical pages
constexpr unsigned KCORE_MAPPING = 192;   // where the kernel maps physical memory
constexpr unsigned KCORE_MAGIC_AT = 216;
constexpr u32 KCORE_MAGIC = 0x111;
// File offset p holds physical address p - PAGE_SIZE; the first page of
// the file is the header's.
constexpr unsigned long KCORE_DATA = 2 * PAGE_SIZE;

void put_word(char* header, unsigned at, u32 value) { memcpy(header + at, &value, 4); }

int open_kcore(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// Only memory the kernel maps directly is served: on the large-memory
// image the page count includes memory above that mapping.
unsigned long kcore_size()
{
    unsigned long size = (num_physpages + 1) << PAGE_SHIFT;
    unsigned long mapped = ((high_memory - PAGE_OFFSET) & PAGE_MASK) + PAGE_SIZE;
    return size < mapped ? size : mapped;
}

ssize_t read_core(file*, char* buf, size_t count, s64* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    unsigned long memsize = kcore_size();
    if (*ppos < 0 || p >= memsize)
        return 0;
    if (count > memsize - p)
        count = memsize - p;
    ssize_t read = 0;
    if (p < KCORE_HEADER_SIZE && count > 0) {
        char header[KCORE_HEADER_SIZE];
        memset(header, 0, sizeof(header));
        put_word(header, KCORE_PAGES, u32(num_physpages));
        put_word(header, KCORE_MAPPING, u32(PAGE_OFFSET));
        put_word(header, KCORE_MAGIC_AT, KCORE_MAGIC);
        size_t n = count < KCORE_HEADER_SIZE - p ? count : KCORE_HEADER_SIZE - p;
        if (copy_to_user(buf, header + p, n))
            return -EFAULT;
        buf += n;
        p += n;
        count -= n;
        read += ssize_t(n);
    }
    // Zeros up to the first memory page.
    while (count > 0 && p < KCORE_DATA) {
        if (put_user(char(0), buf))
            return read ? read : -EFAULT;
        buf++;
        p++;
        count--;
        read++;
    }
    if (count > 0) {
        if (copy_to_user(buf, reinterpret_cast<void*>(__va(p - PAGE_SIZE)), count))
            return read ? read : -EFAULT;
        p += count;
        read += ssize_t(count);
    }
    *ppos = s64(p);
    return read;
}

file_operations proc_kcore_operations = {nullptr, read_core, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, open_kcore};

// The profile: word 0 is the number of text bytes per counter, then the
// counters.
ssize_t read_profile(file*, char* buf, size_t count, s64* ppos)
{
    unsigned long p = static_cast<unsigned long>(*ppos);
    unsigned long size = (prof_len + 1) * sizeof(unsigned int);
    if (*ppos < 0 || p >= size)
        return 0;
    if (count > size - p)
        count = size - p;
    ssize_t read = 0;
    unsigned int step = 1u << prof_shift;
    while (p < sizeof(unsigned int) && count > 0) {
        if (put_user(reinterpret_cast<const char*>(&step)[p], buf))
            return -EFAULT;
        buf++;
        p++;
        count--;
        read++;
    }
    if (count && copy_to_user(buf, reinterpret_cast<char*>(prof_buffer) + p - sizeof(unsigned int), count))
        return read ? read : -EFAULT;
    read += ssize_t(count);
    *ppos += read;
    return read;
}

// A 4-byte write sets the profiling timer's multiplier (the processors'
// local timers tick that many times faster); any write clears the counters.
ssize_t write_profile(file*, const char* buf, size_t count, s64*)
{
    if (count == sizeof(unsigned int)) {
        unsigned int multiplier;
        if (copy_from_user(&multiplier, buf, sizeof(multiplier)))
            return -EFAULT;
        if constexpr (config::smp) {
            if (setup_profiling_timer(multiplier))
                return -EINVAL;
        }
    }
    memset(prof_buffer, 0, prof_len * sizeof(*prof_buffer));
    return ssize_t(count);
}

file_operations proc_profile_operations = {nullptr, read_profile, write_profile};

}  // namespace

inode_operations proc_kcore_inode_operations = {&proc_kcore_operations};
inode_operations proc_profile_inode_operations = {&proc_profile_operations};
