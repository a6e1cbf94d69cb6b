// The ordinary read path of /proc text files: one page per read, the
// producer asked for at most PROC_BLOCK_SIZE bytes at a time, its window
// found by the three start conventions. Every copy is bounded by the count
// the reader asked for and by the page, whatever the producer returned.
#include <vemox/proc_fs.h>
#include <vemox/mm.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {
constexpr int PAGE_BYTES = int(PAGE_SIZE);
}

ssize_t proc_read_entry(proc_entry* dp, int rw, char* buf, size_t nbytes, s64* ppos)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        int count = nbytes < size_t(PROC_BLOCK_SIZE) ? int(nbytes) : PROC_BLOCK_SIZE;
        char* start = nullptr;
        int n;
        if (dp->get_info) {
            n = dp->get_info(page, &start, off_t(*ppos), count, rw);
            if (n < count)
                eof = 1;
        } else if (dp->read_proc) {
            n = dp->read_proc(page, &start, off_t(*ppos), count, &eof, dp->data);
        } else {
            break;
        }

        const char* from;
        if (!start) {
            // The page holds the text from its beginning.
            if (*ppos >= PAGE_BYTES)
                break;
            if (n > PAGE_BYTES)
                n = PAGE_BYTES;
            if (n > 0) {
                n -= int(*ppos);
                if (n <= 0)
                    break;
            }
            from = page + *ppos;
        } else if (uintptr_t(start) >= uintptr_t(page) && uintptr_t(start) < uintptr_t(page) + PAGE_BYTES) {
            from = start;
            if (n > 0 && n > page + PAGE_BYTES - start)
                n = int(page + PAGE_BYTES - start);
        } else if (uintptr_t(start) < uintptr_t(page)) {
            from = page;  // the position advances by start instead
            if (n > PAGE_BYTES)
                n = PAGE_BYTES;
        } else {
            break;  // a window outside the page: nothing safe to copy
        }
        if (n > count)
            n = count;
        if (n == 0)
            break;
        if (n < 0) {
            if (retval == 0)
                retval = n;
            break;
        }

        unsigned long left = copy_to_user(buf, from, unsigned(n));
        n -= int(left);
        if (n == 0) {
            if (retval == 0)
                retval = -EFAULT;
            break;
        }
        if (start && uintptr_t(start) < uintptr_t(page))
            *ppos += s64(uintptr_t(start));
        else
            *ppos += n;
        nbytes -= size_t(n);
        buf += n;
        retval += n;
        if (left)
            break;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return retval;
}
