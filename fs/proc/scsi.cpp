// /proc/scsi: every read and write of its files goes to the hook the SCSI
// layer installs; until then the files say that no adapter driver is
// loaded.
#include "internal.h"
#include <vemox/mm.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
int (*dispatch_scsi_info_ptr)(int ino, char* buffer, char** start, off_t offset, int length,
                              int inout);
}

namespace {

constexpr int PAGE_BYTES = int(PAGE_SIZE);
// Value too large for the page; no hook (package not installed).
constexpr int ERR_OVERFLOW = 75;
constexpr int ERR_NOPKG = 65;
const char not_present[] = "No low-level scsi modules are currently present\n";

}  // namespace

int get_not_present_info(char* buffer, char** start, off_t offset, int length)
{
    int len = int(sizeof(not_present) - 1);
    if (offset < 0 || offset >= len)
        return 0;
    char* p = buffer;
    for (int i = 0; i < len; i++)
        p[i] = not_present[i];
    *start = buffer + offset;
    int n = len - int(offset);
    return n < length ? n : length;
}

ssize_t proc_readscsi(file* f, char* buf, size_t count, s64* ppos)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    unsigned long ino = f->f_dentry->d_inode->i_ino;
    ssize_t copied = 0;
    while (count > 0) {
        int thistime = count < size_t(PROC_BLOCK_SIZE) ? int(count) : PROC_BLOCK_SIZE;
        char* start = nullptr;
        int length = dispatch_scsi_info_ptr
                         ? dispatch_scsi_info_ptr(int(ino), page, &start, off_t(*ppos), thistime, 0)
                         : get_not_present_info(page, &start, off_t(*ppos), thistime);
        if (length < 0) {
            free_page(reinterpret_cast<unsigned long>(page));
            return length;
        }
        if (length == 0)
            break;
        // A hook's window must lie in the page and within what was asked.
        if (!start || start < page || start >= page + PAGE_BYTES)
            start = page;
        if (length > thistime)
            length = thistime;
        if (length > page + PAGE_BYTES - start)
            length = int(page + PAGE_BYTES - start);
        unsigned long left = copy_to_user(buf + copied, start, unsigned(length));
        length -= int(left);
        copied += length;
        *ppos += length;
        count -= size_t(length);
        if (left) {
            if (!copied)
                copied = -EFAULT;
            break;
        }
        if (length < thistime)
            break;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

ssize_t proc_writescsi(file* f, const char* buf, size_t count, s64*)
{
    if (count > size_t(PROC_BLOCK_SIZE))
        return -ERR_OVERFLOW;
    if (!dispatch_scsi_info_ptr)
        return -ERR_NOPKG;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret;
    if (copy_from_user(page, buf, count))
        ret = -EFAULT;
    else
        ret = dispatch_scsi_info_ptr(int(f->f_dentry->d_inode->i_ino), page, nullptr, 0, int(count), 1);
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

// The files are made at each read and have no end to seek from.
s64 proc_scsilseek(file* f, s64 offset, int orig)
{
    if (!llseek_position(f, orig, nullptr, &offset))
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

namespace {
file_operations proc_scsi_operations = {
    proc_scsilseek, proc_readscsi, proc_writescsi, proc_readdir, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
}  // namespace

inode_operations proc_scsi_inode_operations = {&proc_scsi_operations, nullptr, proc_lookup};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(proc_scsi_inode_operations);
EXPORT_SYMBOL(dispatch_scsi_info_ptr);
}  // namespace
