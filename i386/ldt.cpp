// Each address space's local descriptor table, read and written by
// modify_ldt.
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

struct ldt_request {
    unsigned int entry_number;
    unsigned long base_addr;
    unsigned int limit;
    unsigned int seg_32bit : 1;
    unsigned int contents : 2;
    unsigned int read_exec_only : 1;
    unsigned int limit_in_pages : 1;
    unsigned int seg_not_present : 1;
    unsigned int useable : 1;
};
static_assert(sizeof(ldt_request) == 16);

int read_ldt(void* ptr, unsigned long bytecount)
{
    if (!ptr)
        return -EINVAL;
    mm_struct* mm = current->mm;
    if (!mm || !mm->ldt)
        return 0;
    unsigned long size = LDT_ENTRIES * LDT_ENTRY_SIZE;
    if (size > bytecount)
        size = bytecount;
    return copy_to_user(ptr, mm->ldt, size) ? -EFAULT : static_cast<int>(size);
}

int write_ldt(void* ptr, unsigned long bytecount, int oldmode)
{
    if (bytecount != sizeof(ldt_request))
        return -EINVAL;
    ldt_request info;
    if (copy_from_user(&info, ptr, sizeof(info)))
        return -EFAULT;
    if (info.entry_number >= LDT_ENTRIES)
        return -EINVAL;
    if (info.contents == 3 && (oldmode || !info.seg_not_present))
        return -EINVAL;

    mm_struct* mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (!mm->ldt) {
        void* ldt = vmalloc(LDT_ENTRIES * LDT_ENTRY_SIZE);
        if (!ldt)
            return -ENOMEM;
        if (mm->ldt) {
            // Installed by another user of the space while we slept.
            vfree(ldt);
        } else {
            memset(ldt, 0, LDT_ENTRIES * LDT_ENTRY_SIZE);
            mm->ldt = ldt;
            if (mm->users > 1)
                printk(KERN_WARNING "LDT allocated for cloned task!\n");
            unsigned slot = current->tarray_ptr ? static_cast<unsigned>(current->tarray_ptr - task) : 0;
            set_ldt_desc(slot, ldt, LDT_ENTRIES);
            current->thread.ldt = static_cast<unsigned short>(LDT_SELECTOR_BASE + 16 * slot);
            asm volatile("lldt %w0" : : "r"(current->thread.ldt));
        }
    }

    u32* lp = reinterpret_cast<u32*>(static_cast<char*>(mm->ldt) + info.entry_number * LDT_ENTRY_SIZE);
    unsigned bits = (info.seg_32bit) | (info.contents << 1) | (info.read_exec_only << 3) |
                    (info.limit_in_pages << 4) | (info.seg_not_present << 5) | (info.useable << 6);
    if (info.base_addr == 0 && info.limit == 0 && (oldmode || bits == 0x28)) {
        lp[0] = lp[1] = 0;
        return 0;
    }
    u32 base = static_cast<u32>(info.base_addr);
    u32 a = ((base & 0xffff) << 16) | (info.limit & 0x0ffff);
    u32 b = (base & 0xff000000) | ((base & 0x00ff0000) >> 16) | (info.limit & 0xf0000) |
            ((info.read_exec_only ^ 1) << 9) | (info.contents << 10) | ((info.seg_not_present ^ 1) << 15) |
            (info.seg_32bit << 22) | (info.limit_in_pages << 23) | 0x7000;
    if (!oldmode)
        b |= info.useable << 20;
    lp[0] = a;
    lp[1] = b;
    return 0;
}

}  // namespace

extern "C" long sys_modify_ldt(int func, void* ptr, unsigned long bytecount)
{
    int ret = -ENOSYS;
    kernel_lock_guard k;
    switch (func) {
    case 0:
        ret = read_ldt(ptr, bytecount);
        break;
    case 1:
        ret = write_ldt(ptr, bytecount, 1);
        break;
    case 0x11:
        ret = write_ldt(ptr, bytecount, 0);
        break;
    }
    return ret;
}
