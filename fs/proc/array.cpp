// The one-page texts: the reader that regenerates a file's text on every
// read and hands out the window asked for, who may read which per-process
// file, and the dispatch from inode number to producer.
#include "internal.h"
#include "text.h"
#include "../../i386/cpu.h"
#include <vemox/capability.h>
#include <vemox/genhd.h>
#include <vemox/kernel.h>
#include <vemox/locks.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/rtc.h>
#include <vemox/sched.h>
#include <vemox/swap.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Producers of whole-page texts owned by other subsystems.
int get_irq_list(char* buf);
int get_dma_list(char* buf);
int get_ioport_list(char* buf);
int get_slabinfo(char* buf);

namespace {

constexpr int PAGE_BYTES = int(PAGE_SIZE);

int get_root_array(char* page, unsigned n, char** start, off_t offset, int count)
{
    switch (n) {
    case PROC_LOADAVG: return get_loadavg(page);
    case PROC_UPTIME: return get_uptime(page);
    case PROC_MEMINFO: return get_meminfo(page);
    case PROC_VERSION: return get_version(page);
    case PROC_CPUINFO: return get_cpuinfo(page);
    case PROC_PCI: return get_pci_list(page);
    case PROC_MODULES: return get_module_list(page);
    case PROC_STAT: return get_kstat(page);
    case PROC_DEVICES: return get_device_list(page);
    case PROC_PARTITIONS: return get_partition_list(page);
    case PROC_INTERRUPTS: return get_irq_list(page);
    case PROC_FILESYSTEMS: return get_filesystem_list(page);
    case PROC_KSYMS: return get_ksyms_list(page, start, offset, count);
    case PROC_DMA: return get_dma_list(page);
    case PROC_IOPORTS: return get_ioport_list(page);
    case PROC_CMDLINE: return get_cmdline(page);
    case PROC_MOUNTS: return get_filesystem_info(page);
    case PROC_SWAP: return get_swaparea_info(page);
    case PROC_MD: return get_md_status(page);
#if !CONFIG_INSTALL_BUILD
    case PROC_RTC: return get_rtc_status(page);
#endif
    case PROC_LOCKS: return get_locks_status(page, start, offset, count);
    case PROC_SLABINFO: return get_slabinfo(page);
    }
    return -EBADF;
}

int get_process_array(char* page, int pid, unsigned n)
{
    switch (n) {
    case PROC_PID_STATUS: return get_status(pid, page);
    case PROC_PID_ENVIRON: return get_env(pid, page);
    case PROC_PID_CMDLINE: return get_arg(pid, page);
    case PROC_PID_STAT: return get_stat(pid, page);
    case PROC_PID_STATM: return get_statm(pid, page);
    case PROC_PID_CPU: return get_pidcpu(pid, page);
    }
    return -EBADF;
}

// 1 when the caller may not read entry n of process pid. The process's
// dumpable flag counts as clear when it holds capabilities the caller
// lacks; a process that is gone counts as missing.
int process_unauthorized(unsigned n, int pid)
{
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    bool found = p && p->mm;
    uid_t euid = found ? p->euid : 0;
    bool dumpable = found && p->dumpable && (p->cap_permitted & ~current->cap_permitted) == 0;
    read_unlock(&tasklist_lock);
    if (!found)
        return 1;
    switch (n) {
    case PROC_PID_STATUS:
    case PROC_PID_CMDLINE:
    case PROC_PID_STAT:
    case PROC_PID_STATM:
    case PROC_PID_MAPS:
    case PROC_PID_CPU:
        return 0;
    }
    if (capable(CAP_DAC_OVERRIDE) || (current->fsuid == euid && dumpable))
        return 0;
    return 1;
}

ssize_t array_read(file* f, char* buf, size_t count, s64* ppos)
{
    if (count > size_t(PROC_BLOCK_SIZE))
        count = PROC_BLOCK_SIZE;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    inode* i = f->f_dentry->d_inode;
    int pid = int(i->i_ino >> 16);
    unsigned n = unsigned(i->i_ino & 0xffff);
    ssize_t result;
    char* start = nullptr;
    proc_entry* dp = proc_entry_of(i);
    int length;
    if (pid && process_unauthorized(n, pid)) {
        result = -EIO;
        goto out;
    }
    if (dp && dp->get_info)
        length = dp->get_info(page, &start, off_t(*ppos), int(count), 0);
    else if (pid)
        length = get_process_array(page, pid, n);
    else
        length = get_root_array(page, n, &start, off_t(*ppos), int(count));
    if (length < 0) {
        result = length;
        goto out;
    }
    // Whatever the producer claims, the copy stays inside the page and the
    // count asked for.
    if (length > PAGE_BYTES)
        length = PAGE_BYTES;
    if (start) {
        const char* from = start;
        if (uintptr_t(start) < uintptr_t(page) || uintptr_t(start) >= uintptr_t(page) + PAGE_BYTES)
            from = page;
        if (length > page + PAGE_BYTES - from)
            length = int(page + PAGE_BYTES - from);
        if (size_t(length) > count)
            length = int(count);
        if (copy_to_user(buf, from, unsigned(length))) {
            result = -EFAULT;
            goto out;
        }
        *ppos += length;
        result = length;
    } else {
        if (*ppos >= length) {
            result = 0;
            goto out;
        }
        size_t n_copy = size_t(length - *ppos);
        if (n_copy > count)
            n_copy = count;
        if (copy_to_user(buf, page + *ppos, unsigned(n_copy))) {
            result = -EFAULT;
            goto out;
        }
        *ppos += s64(n_copy);
        result = ssize_t(n_copy);
    }
out:
    free_page(reinterpret_cast<unsigned long>(page));
    return result;
}

ssize_t arraylong_read(file* f, char* buf, size_t count, s64* ppos)
{
    inode* i = f->f_dentry->d_inode;
    int pid = int(i->i_ino >> 16);
    if ((i->i_ino & 0xffff) == PROC_PID_MAPS)
        return read_maps(pid, f, buf, count, ppos);
    return -EINVAL;
}

file_operations proc_array_operations = {nullptr, array_read};
file_operations proc_arraylong_operations = {nullptr, arraylong_read};

}  // namespace

inode_operations proc_array_inode_operations = {&proc_array_operations};
inode_operations proc_arraylong_inode_operations = {&proc_arraylong_operations};

mm_struct* task_mm_get(task_struct* p)
{
    mm_struct* mm = p->mm;
    if (!mm || mm == &init_mm)
        return nullptr;
    asm volatile("lock; incl %0" : "+m"(mm->users) : : "memory", "cc");
    return mm;
}
