// The per-process texts: status, stat, statm, environ, cmdline, cpu and
// maps. Another process's pages are read through its page tables; its
// address space is held by one more user meanwhile, so that an exit cannot
// free it under the reader.
#include "internal.h"
#include "text.h"
#include "../../mm/pte_walk.h"
#include <vemox/bigmem.h>
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/smp.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern "C" void scheduling_functions_start_here();
extern "C" void scheduling_functions_end_here();

namespace {

const char* const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)", "T (stopped)", "W (paging)",
};

// Indexed by the number of significant bits of the state's low five bits.
const char* task_state(const task_struct* p)
{
    unsigned state = unsigned(p->state) & 0x1f;
    int bits = 0;
    while (state) {
        bits++;
        state >>= 1;
    }
    return task_state_array[bits];
}

// The task with this id and its address space with one more user (null
// when it has none of its own). Null when there is no such task.
task_struct* find_task_mm(int pid, mm_struct** mm)
{
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    *mm = p ? task_mm_get(p) : nullptr;
    read_unlock(&tasklist_lock);
    return p;
}

void put_mm(mm_struct* mm)
{
    if (mm)
        mmput(mm);
}

void collect_sigign_sigcatch(task_struct* p, sigset_t* ign, sigset_t* catch_)
{
    sigemptyset(ign);
    sigemptyset(catch_);
    if (!p->sig)
        return;
    for (int i = 1; i <= 64; i++) {
        unsigned long handler = p->sig->action[i - 1].sa_handler;
        if (handler == SIG_IGN_VALUE)
            sigaddset(ign, i);
        else if (handler != SIG_DFL_VALUE)
            sigaddset(catch_, i);
    }
}

// The bytes of [start, end) of mm, up to a page of them: the length up to
// the last NUL copied, so the text ends before the final terminator.
int get_array(mm_struct* mm, unsigned long start, unsigned long end, char* buffer)
{
    int size = 0, result = 0;
    if (start >= end)
        return result;
    for (;;) {
        unsigned long addr = mm_phys_addr(mm, start, "bad page middle entry %08lx\n");
        if (!addr)
            return result;
        // Byte by byte into a kernel page: nothing here sleeps, so a slot
        // holds for the whole page.
        addr = kmap(addr, kmap_slot::read);
        do {
            char c = *reinterpret_cast<char*>(addr);
            if (!c)
                result = size;
            if (size >= int(PAGE_SIZE))
                return result;
            buffer[size++] = c;
            addr++;
            start++;
            if (!c && start >= end)
                return result;
        } while (addr & ~PAGE_MASK);
    }
}

int get_area(int pid, char* page, bool env)
{
    mm_struct* mm;
    if (!find_task_mm(pid, &mm) || !mm)
        return 0;
    int n = env ? get_array(mm, mm->env_start, mm->env_end, page) : get_array(mm, mm->arg_start, mm->arg_end, page);
    mmput(mm);
    return n;
}

// The return address a sleeping task waits in: the first frame on its
// stack outside the scheduler's own functions. The walk stays inside the
// task's 8 KB block, whatever the saved frame pointers say.
unsigned long get_wchan(task_struct* p)
{
    if (!p || p == current || p->state == TASK_RUNNING)
        return 0;
    unsigned long block = reinterpret_cast<unsigned long>(p);
    unsigned long limit = block + TASK_UNION_SIZE - sizeof(unsigned long);
    unsigned long esp = p->thread.esp;
    if (esp < block + sizeof(task_struct) || esp >= limit)
        return 0;
    unsigned long ebp = *reinterpret_cast<unsigned long*>(esp);
    unsigned long sched_start = reinterpret_cast<unsigned long>(&scheduling_functions_start_here);
    unsigned long sched_end = reinterpret_cast<unsigned long>(&scheduling_functions_end_here);
    for (int count = 0; count < 16; count++) {
        if (ebp < block + sizeof(task_struct) || ebp >= limit - sizeof(unsigned long))
            return 0;
        unsigned long eip = reinterpret_cast<unsigned long*>(ebp)[1];
        if (eip < sched_start || eip >= sched_end)
            return eip;
        ebp = *reinterpret_cast<unsigned long*>(ebp);
    }
    return 0;
}

// Page-table entries of an area: every nonzero one, the present ones,
// the dirty and the shared among those.
struct statm_counts {
    int pages = 0, shared = 0, dirty = 0, total = 0;
};

void statm_pgd_range(mm_struct* mm, unsigned long address, unsigned long end, statm_counts& c)
{
    walk_pte_range(reinterpret_cast<pgd_t*>(mm->page_dir), address, end, "statm_pte_range: bad pmd (%08lx)\n",
                   [&](pte_t* slot, unsigned long) {
                       pte_t pte = *slot;
                       if (pte_none(pte))
                           return false;
                       c.total++;
                       if (!pte_present(pte))
                           return false;
                       c.pages++;
                       if (pte & _PAGE_DIRTY)
                           c.dirty++;
                       unsigned long nr = MAP_NR(pte_page(pte));
                       if (nr < max_mapnr && mem_map[nr].count > 1)
                           c.shared++;
                       return false;
                   });
}

unsigned long area_bytes(mm_struct* mm)
{
    unsigned long size = 0;
    for (vm_area_struct* a = mm->area_list; a; a = a->next)
        size += a->end - a->start;
    return size;
}

// The saved user registers at the top of the task's kernel stack.
const register_frame* user_regs(task_struct* p)
{
    return reinterpret_cast<const register_frame*>(reinterpret_cast<unsigned long>(p) + TASK_UNION_SIZE) - 1;
}

}  // namespace

unsigned long mm_phys_addr(mm_struct* mm, unsigned long addr, const char* bad_dir_msg)
{
    if (!mm || addr >= TASK_SIZE)
        return 0;
    if (!mm->page_dir) {
        printk("get_phys_addr: NULL pgd!\n");
        return 0;
    }
    pgd_t* pgd = reinterpret_cast<pgd_t*>(mm->page_dir) + (addr >> PGDIR_SHIFT);
    if (pgd_none(*pgd))
        return 0;
    if (pgd_bad(*pgd)) {
        printk(bad_dir_msg, *pgd);
        *pgd = 0;
        return 0;
    }
    pte_t pte = *pte_offset(pgd, addr);
    if (!pte_present(pte))
        return 0;
    return pte_page(pte) + (addr & ~PAGE_MASK);
}

int get_status(int pid, char* page)
{
    mm_struct* mm;
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    mm = p ? task_mm_get(p) : nullptr;
    read_unlock(&tasklist_lock);
    if (!p)
        return 0;
    page_text t{page};
    t.add("Name:\t");
    for (int i = 0; i < 16 && p->comm[i]; i++) {
        char c = p->comm[i];
        if (c == '\\')
            t.add("\\\\");
        else if (c == '\n')
            t.add("\\n");
        else
            t.add("%c", c);
    }
    t.add("\nState:\t%s\nPid:\t%d\nPPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nGroups:\t",
          task_state(p), p->pid, p->p_pptr ? p->p_pptr->pid : 0, p->uid, p->euid, p->suid, p->fsuid, p->gid,
          p->egid, p->sgid, p->fsgid);
    for (int g = 0; g < p->ngroups && g < NGROUPS; g++)
        t.add("%d ", p->groups[g]);
    t.add("\n");
    if (mm) {
        unsigned long data = 0, stack = 0, exec = 0, lib = 0;
        for (vm_area_struct* a = mm->area_list; a; a = a->next) {
            unsigned long len = (a->end - a->start) >> 10;
            if (!a->file) {
                data += len;
                if (a->flags & VM_GROWSDOWN)
                    stack += len;
                continue;
            }
            if (a->flags & VM_WRITE)
                continue;
            if (a->flags & VM_EXEC) {
                exec += len;
                if (!(a->flags & VM_EXECUTABLE))
                    lib += len;
            }
        }
        t.add("VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\n"
              "VmExe:\t%8lu kB\nVmLib:\t%8lu kB\n",
              mm->total_pages << (PAGE_SHIFT - 10), mm->locked_pages << (PAGE_SHIFT - 10),
              mm->resident << (PAGE_SHIFT - 10), data - stack, stack, exec - lib, lib);
        mmput(mm);
    }
    sigset_t ign, catch_;
    collect_sigign_sigcatch(p, &ign, &catch_);
    char set[17];
    t.add("SigPnd:\t%s\n", (render_sigset_t(&p->signal, set), set));
    t.add("SigBlk:\t%s\n", (render_sigset_t(&p->blocked, set), set));
    t.add("SigIgn:\t%s\n", (render_sigset_t(&ign, set), set));
    t.add("SigCgt:\t%s\n", (render_sigset_t(&catch_, set), set));
    t.add("CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n", p->cap_inheritable, p->cap_permitted,
          p->cap_effective);
    return t.len;
}

int get_stat(int pid, char* page)
{
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    if (!p) {
        read_unlock(&tasklist_lock);
        return 0;
    }
    mm_struct* mm = p->mm && p->mm != &init_mm ? p->mm : nullptr;
    unsigned long vsize = 0, eip = 0, esp = 0;
    unsigned long code_start = 0, code_end = 0, stack_start = 0, resident = 0;
    if (mm) {
        vsize = area_bytes(mm);
        code_start = mm->code_start;
        code_end = mm->code_end;
        stack_start = mm->stack_start;
        resident = mm->resident;
        bool own = current->fsuid == p->euid && p->dumpable && !(p->cap_permitted & ~current->cap_permitted);
        if (own || capable(CAP_DAC_OVERRIDE)) {
            eip = static_cast<unsigned long>(user_regs(p)->eip);
            esp = static_cast<unsigned long>(user_regs(p)->oldesp);
        }
    }
    sigset_t ign, catch_;
    collect_sigign_sigcatch(p, &ign, &catch_);
    int tty_nr = p->tty ? int(MAJOR(p->tty->device) << 8 | MINOR(p->tty->device)) : 0;
    int tty_pgrp = p->tty ? p->tty->pgrp : -1;
    long priority = 20 - (p->counter + 1) / 2;
    long nice = 20 - p->priority;
    int len = sprintf(page,
                      "%d (%s) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu %lu %ld "
                      "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d\n",
                      p->pid, p->comm, task_state(p)[0], p->p_pptr ? p->p_pptr->pid : 0, p->pgrp, p->session,
                      tty_nr, tty_pgrp, p->flags, p->min_flt, p->cmin_flt, p->maj_flt, p->cmaj_flt,
                      static_cast<unsigned long>(p->utime), static_cast<unsigned long>(p->stime), p->cutime, p->cstime, priority, nice, 0l,
                      long(p->it_real_value), p->start_time, vsize, long(resident),
                      static_cast<unsigned long>(p->rlim[RLIMIT_RSS].rlim_cur), code_start, code_end, stack_start, esp, eip,
                      p->signal.sig[0] & 0x7fffffff, p->blocked.sig[0] & 0x7fffffff, ign.sig[0] & 0x7fffffff,
                      catch_.sig[0] & 0x7fffffff, get_wchan(p), p->nswap, p->cnswap, p->exit_signal, p->processor);
    read_unlock(&tasklist_lock);
    return len;
}

int get_statm(int pid, char* page)
{
    mm_struct* mm;
    if (!find_task_mm(pid, &mm))
        return 0;
    int size = 0, resident = 0, share = 0, trs = 0, lrs = 0, drs = 0, dt = 0;
    if (mm) {
        for (vm_area_struct* a = mm->area_list; a; a = a->next) {
            statm_counts c;
            statm_pgd_range(mm, a->start, a->end, c);
            resident += c.pages;
            share += c.shared;
            dt += c.dirty;
            size += c.total;
            if (a->flags & VM_EXECUTABLE)
                trs += c.pages;
            else if (a->flags & VM_GROWSDOWN)
                drs += c.pages;
            else if (a->end > 0x60000000)
                lrs += c.pages;
            else
                drs += c.pages;
        }
        mmput(mm);
    }
    return sprintf(page, "%d %d %d %d %d %d %d\n", size, resident, share, trs, lrs, drs, dt);
}

int get_env(int pid, char* page) { return get_area(pid, page, true); }
int get_arg(int pid, char* page) { return get_area(pid, page, false); }

int get_pidcpu(int pid, char* page)
{
    read_lock(&tasklist_lock);
    task_struct* p = find_task_by_pid(pid);
    if (!p) {
        read_unlock(&tasklist_lock);
        return 0;
    }
    page_text t{page};
    t.add("cpu  %lu %lu\n", static_cast<unsigned long>(p->utime), static_cast<unsigned long>(p->stime));
    int ncpus = smp_num_cpus > 0 ? smp_num_cpus : 1;
    for (int i = 0; i < ncpus; i++) {
        int cpu = cpu_logical_map(i);
        t.add("cpu%d %lu %lu\n", i, static_cast<unsigned long>(p->per_cpu_utime[cpu]), static_cast<unsigned long>(p->per_cpu_stime[cpu]));
    }
    read_unlock(&tasklist_lock);
    return t.len;
}

// maps: one line per area. The position is (line << 12) + column, so a
// reader may stop anywhere and resume there.
ssize_t read_maps(int pid, file*, char* buf, size_t count, s64* ppos)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    mm_struct* mm;
    task_struct* p = find_task_mm(pid, &mm);
    ssize_t result = 0;
    if (!p)
        result = -EINVAL;
    if (!p || !count || !mm) {
        put_mm(mm);
        free_page(reinterpret_cast<unsigned long>(page));
        return result;
    }
    // Other readers, and readers of a shared space, get one line per call.
    bool whole = p == current && mm->users <= 2;
    long lineno = long(*ppos >> 12);
    long column = long(*ppos & 0xfff);
    char* destptr = buf;
    vm_area_struct* a = mm->area_list;
    for (long k = 0; a && k < lineno; k++)
        a = a->next;
    for (; a; a = a->next) {
        char str[5];
        str[0] = (a->flags & VM_READ) ? 'r' : '-';
        str[1] = (a->flags & VM_WRITE) ? 'w' : '-';
        str[2] = (a->flags & VM_EXEC) ? 'x' : '-';
        str[3] = (a->flags & VM_MAYSHARE) ? 's' : 'p';
        str[4] = 0;
        kdev_t dev = 0;
        unsigned long ino = 0;
        inode* i = a->file && a->file->f_dentry ? a->file->f_dentry->d_inode : nullptr;
        if (i) {
            dev = i->i_dev;
            ino = i->i_ino;
        }
        // The line: the numbers at the start of the page, the path (if any)
        // written by d_path at the end, moved behind the padded numbers.
        int len;
        if constexpr (sizeof(foff_t) > sizeof(unsigned long))
            len = sprintf(page, "%08lx-%08lx %s %016Lx %s %lu", a->start, a->end, str, (unsigned long long)a->offset,
                          kdevname(dev), ino);
        else
            len = sprintf(page, "%08lx-%08lx %s %08lx %s %lu", a->start, a->end, str, (unsigned long)a->offset,
                          kdevname(dev), ino);
        if (i) {
            char* path = d_path(a->file->f_dentry, page + 128, int(PAGE_SIZE) - 128);
            int plen = int(page + PAGE_SIZE - 1 - path);
            while (len < 41 + 2 * int(sizeof(foff_t)))
                page[len++] = ' ';
            memmove(page + len, path, unsigned(plen));
            len += plen;
        }
        page[len++] = '\n';
        if (column >= len) {
            column = 0;
            lineno++;
            continue;
        }
        size_t n = size_t(len - column);
        if (n > count)
            n = count;
        if (copy_to_user(destptr, page + column, unsigned(n))) {
            if (destptr == buf)
                result = -EFAULT;
            break;
        }
        destptr += n;
        count -= n;
        column += long(n);
        if (column >= len) {
            column = 0;
            lineno++;
        }
        if (!count || !whole)
            break;
    }
    *ppos = (s64(lineno) << 12) + column;
    if (result == 0)
        result = destptr - buf;
    mmput(mm);
    free_page(reinterpret_cast<unsigned long>(page));
    return result;
}
