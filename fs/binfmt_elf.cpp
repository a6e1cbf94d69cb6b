// The ELF binary format: loads 32-bit 386 programs with an optional ELF or
// a.out program interpreter, loads ELF shared libraries for uselib and
// writes the core file of a process killed by a dumping signal.
#include <vemox/binfmt_elf.h>
#include <vemox/binfmts.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/entry_deps.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern "C" int sys_close(unsigned int fd);

namespace {

constexpr int SIGTRAP_NR = 5;
constexpr int SIGSEGV_NR = 11;
constexpr int ELIBBAD = 80;
constexpr int RLIMIT_CORE = 4;
constexpr unsigned long PER_LINUX = 0;
constexpr unsigned long PER_SVR4 = 0x4000001;
constexpr unsigned long ET_DYN_BIAS = 0x80000000;
constexpr unsigned short VM_GROWSUP = 0x200;

constexpr int INTERPRETER_NONE = 0;
constexpr int INTERPRETER_AOUT = 1;
constexpr int INTERPRETER_ELF = 2;

inline unsigned long page_start(unsigned long v) { return v & PAGE_MASK; }
inline unsigned long page_offset(unsigned long v) { return v & ~PAGE_MASK; }
inline bool mmap_failed(unsigned long addr) { return addr > static_cast<unsigned long>(-1024L); }

inline bool elf_machine_ok(Elf32_Half m) { return m == EM_386 || m == EM_486; }

unsigned long prot_of(const elf32_phdr* ph)
{
    unsigned long prot = 0;
    if (ph->p_flags & PF_R)
        prot |= PROT_READ;
    if (ph->p_flags & PF_W)
        prot |= PROT_WRITE;
    if (ph->p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// do_mmap for the current address space, under its area semaphore.
unsigned long map(file* f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                  unsigned long off)
{
    mm_struct* mm = current->mm;
    down(&mm->area_sem);
    unsigned long r = do_mmap(f, addr, len, prot, flags, off);
    up(&mm->area_sem);
    return r;
}

// Anonymous memory from start to end, both rounded up to pages.
unsigned long set_brk(unsigned long start, unsigned long end)
{
    start = PAGE_ALIGN(start);
    end = PAGE_ALIGN(end);
    if (end <= start)
        return 0;
    unsigned long r = map(nullptr, start, end - start, PROT_READ | PROT_WRITE | PROT_EXEC,
                          MAP_FIXED | MAP_PRIVATE, 0);
    return mmap_failed(r) ? r : 0;
}

// Clears the rest of the page after the file data ends.
void padzero(unsigned long elf_bss)
{
    unsigned long nbyte = page_offset(elf_bss);
    if (nbyte)
        clear_user(reinterpret_cast<void*>(elf_bss), PAGE_SIZE - nbyte);
}

// Reads all program headers of a header into kernel memory: the array, or
// null with *error set.
elf32_phdr* read_phdrs(dentry* d, const elf32_hdr* hdr, int* error)
{
    unsigned long size = static_cast<unsigned long>(hdr->e_phnum) * sizeof(elf32_phdr);
    auto* ph = static_cast<elf32_phdr*>(kmalloc(size, GFP_KERNEL));
    if (!ph) {
        *error = -ENOMEM;
        return nullptr;
    }
    long r = read_exec(d, hdr->e_phoff, reinterpret_cast<char*>(ph), size, 1);
    if (r < 0 || static_cast<unsigned long>(r) != size) {
        // A short read would leave headers that were never in the file.
        *error = r < 0 ? static_cast<int>(r) : -ENOEXEC;
        kfree(ph);
        return nullptr;
    }
    return ph;
}

unsigned long load_elf_interp(const elf32_hdr* ex, dentry* interp, unsigned long* interp_load_addr)
{
    unsigned long error = ~0ul;
    inode* ino = interp->d_inode;
    if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN)
        return error;
    if (!elf_machine_ok(ex->e_machine))
        return error;
    if (!ino->i_op || !ino->i_op->default_file_ops || !ino->i_op->default_file_ops->mmap)
        return error;
    if (ex->e_phentsize != sizeof(elf32_phdr) || ex->e_phnum < 1 ||
        ex->e_phnum > PAGE_SIZE / sizeof(elf32_phdr))
        return error;
    int err;
    elf32_phdr* phdata = read_phdrs(interp, ex, &err);
    if (!phdata)
        return error;
    int fd = open_dentry(interp, O_RDONLY);
    if (fd < 0) {
        kfree(phdata);
        return error;
    }
    file* f = fget(fd);

    unsigned long load_addr = 0;
    bool load_addr_set = false;
    unsigned long elf_bss = 0, last_bss = 0;
    bool ok = true;
    const elf32_phdr* ph = phdata;
    for (int i = 0; i < ex->e_phnum; i++, ph++) {
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE;
        if (ex->e_type == ET_EXEC || load_addr_set)
            flags |= MAP_FIXED;
        unsigned long vaddr = ph->p_vaddr;
        unsigned long addr = map(f, load_addr + page_start(vaddr), ph->p_filesz + page_offset(vaddr),
                                 prot_of(ph), flags, ph->p_offset - page_offset(vaddr));
        if (mmap_failed(addr)) {
            ok = false;
            break;
        }
        if (!load_addr_set && ex->e_type == ET_DYN) {
            load_addr = addr - page_start(vaddr);
            load_addr_set = true;
        }
        unsigned long k = load_addr + vaddr + ph->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + vaddr + ph->p_memsz;
        if (k > last_bss)
            last_bss = k;
    }
    if (ok) {
        padzero(elf_bss);
        elf_bss = PAGE_ALIGN(elf_bss);
        if (last_bss > elf_bss &&
            mmap_failed(map(nullptr, elf_bss, last_bss - elf_bss, PROT_READ | PROT_WRITE | PROT_EXEC,
                            MAP_FIXED | MAP_PRIVATE, 0)))
            ok = false;
    }
    if (ok) {
        *interp_load_addr = load_addr;
        error = ex->e_entry + load_addr;
    }
    fput(f);
    sys_close(fd);
    kfree(phdata);
    return error;
}

unsigned long load_aout_interp(const aout_exec* ex, dentry* interp)
{
    unsigned long text_data = ex->a_text + ex->a_data;
    unsigned long elf_bss = text_data;
    unsigned long elf_brk = elf_bss + ex->a_bss;
    unsigned long offset, addr;
    switch (ex->a_info & 0xFFFF) {
    case OMAGIC:
        offset = 32;
        addr = 0;
        break;
    case ZMAGIC:
        offset = 1024;
        addr = 0;
        break;
    case QMAGIC:
        offset = 0;
        addr = PAGE_SIZE;
        break;
    default:
        return ~0ul;
    }
    if (text_data < ex->a_text || elf_brk < elf_bss || addr + text_data < addr)
        return ~0ul;
    if (mmap_failed(map(nullptr, 0, text_data, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0)))
        return ~0ul;
    long r = read_exec(interp, offset, reinterpret_cast<char*>(addr), text_data, 0);
    if (r < 0)
        return ~0ul;
    elf_bss = PAGE_ALIGN(elf_bss + addr);
    if (ex->a_bss &&
        mmap_failed(map(nullptr, elf_bss, ex->a_bss, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0)))
        return ~0ul;
    return ex->a_entry;
}

// The program's registers at its first instruction.
void start_thread(register_frame* regs, unsigned long eip, unsigned long esp)
{
    loadsegment(fs, 0);
    loadsegment(gs, 0);
    set_fs(USER_DS_LIMIT);
    regs->ds = 0x2B;
    regs->es = 0x2B;
    regs->oldss = 0x2B;
    regs->cs = 0x23;
    regs->eip = static_cast<long>(eip);
    regs->oldesp = static_cast<long>(esp);
}

int load_elf_binary(binprm* bprm, register_frame* regs);
int load_elf_library(int fd);
int elf_core_dump(long signr, register_frame* regs);

binfmt elf_format = {nullptr, nullptr, load_elf_binary, load_elf_library, elf_core_dump};

int load_elf_binary(binprm* bprm, register_frame* regs)
{
    elf32_hdr elf_ex;
    memcpy(&elf_ex, bprm->buf, sizeof(elf_ex));
    inode* ino = bprm->dentry->d_inode;
    if (!elf_magic_ok(elf_ex.e_ident) || (elf_ex.e_type != ET_EXEC && elf_ex.e_type != ET_DYN) ||
        !elf_machine_ok(elf_ex.e_machine) || !ino->i_op || !ino->i_op->default_file_ops ||
        !ino->i_op->default_file_ops->mmap || elf_ex.e_phentsize != sizeof(elf32_phdr) ||
        elf_ex.e_phnum < 1 || elf_ex.e_phnum > 65536 / sizeof(elf32_phdr))
        return -ENOEXEC;

    int retval;
    elf32_phdr* phdata = read_phdrs(bprm->dentry, &elf_ex, &retval);
    if (!phdata)
        return retval;
    int fd = open_dentry(bprm->dentry, O_RDONLY);
    if (fd < 0) {
        kfree(phdata);
        return fd;
    }
    file* f = fget(fd);

    char* elf_interpreter = nullptr;
    dentry* interp_dentry = nullptr;
    bool svr4 = false;
    int interpreter_type = INTERPRETER_NONE;
    aout_exec interp_ex;
    elf32_hdr interp_elf_ex;
    char passed_fileno[12];

    const elf32_phdr* ph = phdata;
    for (int i = 0; i < elf_ex.e_phnum; i++, ph++) {
        if (ph->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        if (elf_interpreter || ph->p_filesz > PAGE_SIZE || ph->p_filesz < 2)
            goto out_free;
        retval = -ENOMEM;
        elf_interpreter = static_cast<char*>(kmalloc(ph->p_filesz, GFP_KERNEL));
        if (!elf_interpreter)
            goto out_free;
        retval = static_cast<int>(read_exec(bprm->dentry, ph->p_offset, elf_interpreter, ph->p_filesz, 1));
        if (retval < 0)
            goto out_free;
        elf_interpreter[ph->p_filesz - 1] = 0;
        if (!strcmp(elf_interpreter, "/usr/lib/libc.so.1") || !strcmp(elf_interpreter, "/usr/lib/ld.so.1"))
            svr4 = true;
        {
            unsigned long old_fs = get_fs();
            set_fs(KERNEL_DS_LIMIT);
            interp_dentry = open_namei(elf_interpreter, 1, 0);
            set_fs(old_fs);
        }
        if (IS_ERR(interp_dentry)) {
            retval = static_cast<int>(PTR_ERR(interp_dentry));
            interp_dentry = nullptr;
            goto out_free;
        }
        retval = permission(interp_dentry->d_inode, MAY_EXEC);
        if (retval)
            goto out_free;
        retval = static_cast<int>(read_exec(interp_dentry, 0, bprm->buf, BINPRM_BUF_SIZE, 1));
        if (retval < 0)
            goto out_free;
        memcpy(&interp_ex, bprm->buf, sizeof(interp_ex));
        memcpy(&interp_elf_ex, bprm->buf, sizeof(interp_elf_ex));
    }

    if (elf_interpreter) {
        int kinds = INTERPRETER_AOUT | INTERPRETER_ELF;
        u32 magic = interp_ex.a_info & 0xFFFF;
        if (magic != OMAGIC && magic != ZMAGIC && magic != QMAGIC)
            kinds &= ~INTERPRETER_AOUT;
        if (!elf_magic_ok(interp_elf_ex.e_ident))
            kinds &= ~INTERPRETER_ELF;
        retval = -ELIBBAD;
        if (!kinds)
            goto out_free;
        if (kinds == (INTERPRETER_AOUT | INTERPRETER_ELF)) {
            printk(KERN_WARNING "ELF: Ambiguous type, using ELF\n");
            kinds = INTERPRETER_ELF;
        }
        interpreter_type = kinds;
    }

    if (!bprm->sh_bang) {
        if (interpreter_type == INTERPRETER_AOUT) {
            // The a.out interpreter gets the program as an open descriptor.
            sprintf(passed_fileno, "%d", fd);
            const char* passed_p = passed_fileno;
            long p = copy_strings(1, &passed_p, bprm->page, bprm->p, 2);
            bprm->argc++;
            if (p < 0) {
                retval = static_cast<int>(p);
                goto out_free;
            }
            bprm->p = static_cast<unsigned long>(p);
        }
        retval = -E2BIG;
        if (!bprm->p)
            goto out_free;
    }

    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free;

    // The old program is gone: failures from here on kill the process.
    {
        task_struct* cur = current;
        mm_struct* mm = cur->mm;
        mm->code_end = 0;
        mm->data_end = 0;
        cur->flags &= ~PF_FORKNOEXEC;
        cur->personality = svr4 ? PER_SVR4 : PER_LINUX;
        mm->resident = 0;
        bprm->p = setup_arg_pages(bprm->p, bprm);
        if (!bprm->p) {
            retval = -ENOMEM;
            force_sig(SIGSEGV_NR, cur);
            goto out_free;
        }
        mm->stack_start = bprm->p;

        unsigned long load_bias = elf_ex.e_type == ET_DYN ? ET_DYN_BIAS : 0;
        unsigned long load_addr = 0;
        bool load_addr_set = false;
        unsigned long elf_bss = 0, elf_brk = 0;
        unsigned long start_code = ~0ul, end_code = 0, end_data = 0;
        unsigned long elf_entry = elf_ex.e_entry;
        unsigned long interp_load_addr = 0;
        unsigned long map_error = 0;

        unsigned long old_fs = get_fs();
        set_fs(KERNEL_DS_LIMIT);
        ph = phdata;
        for (int i = 0; i < elf_ex.e_phnum; i++, ph++) {
            if (ph->p_type != PT_LOAD)
                continue;
            unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
            if (elf_ex.e_type == ET_EXEC || load_addr_set)
                flags |= MAP_FIXED;
            unsigned long vaddr = ph->p_vaddr;
            unsigned long want = page_start(load_bias + vaddr);
            unsigned long addr = map(f, want, ph->p_filesz + page_offset(vaddr), prot_of(ph), flags,
                                     ph->p_offset - page_offset(vaddr));
            if (mmap_failed(addr)) {
                map_error = addr;
                break;
            }
            if (!load_addr_set) {
                load_addr_set = true;
                load_addr = vaddr - ph->p_offset;
                if (elf_ex.e_type == ET_DYN) {
                    load_bias += addr - want;
                    load_addr += addr;
                }
            }
            unsigned long k = vaddr;
            if (k < start_code)
                start_code = k;
            k = vaddr + ph->p_filesz;
            if (k > elf_bss)
                elf_bss = k;
            if ((ph->p_flags & PF_X) && end_code < k)
                end_code = k;
            if (end_data < k)
                end_data = k;
            k = vaddr + ph->p_memsz;
            if (k > elf_brk)
                elf_brk = k;
        }
        set_fs(old_fs);

        if (map_error) {
            // A segment could not be mapped: the program cannot run, and
            // the one it replaced is gone. The caller never sees success.
            if (interp_dentry)
                dput(interp_dentry);
            kfree(elf_interpreter);
            kfree(phdata);
            fput(f);
            sys_close(fd);
            force_sig(SIGSEGV_NR, cur);
            return static_cast<int>(map_error);
        }

        elf_entry += load_bias;
        elf_bss += load_bias;
        elf_brk += load_bias;
        start_code += load_bias;
        end_code += load_bias;
        end_data += load_bias;

        if (elf_interpreter) {
            if (interpreter_type == INTERPRETER_AOUT)
                elf_entry = load_aout_interp(&interp_ex, interp_dentry);
            else
                elf_entry = load_elf_interp(&interp_elf_ex, interp_dentry, &interp_load_addr);
            dput(interp_dentry);
            interp_dentry = nullptr;
            if (elf_entry == ~0ul) {
                printk(KERN_ERR "Unable to load interpreter %.128s\n", elf_interpreter);
                kfree(elf_interpreter);
                kfree(phdata);
                fput(f);
                if (interpreter_type != INTERPRETER_AOUT)
                    sys_close(fd);
                send_sig(SIGSEGV_NR, cur, 0);
                return 0;
            }
            kfree(elf_interpreter);
        }
        kfree(phdata);
        fput(f);
        if (interpreter_type != INTERPRETER_AOUT)
            sys_close(fd);

        cur->binfmt = &elf_format;
        compute_creds(bprm);
        cur->flags &= ~PF_FORKNOEXEC;
        bprm->p = create_elf_tables(bprm->p, bprm->argc, bprm->envc,
                                    interpreter_type == INTERPRETER_ELF ? &elf_ex : nullptr, load_addr,
                                    load_bias, interp_load_addr, interpreter_type != INTERPRETER_AOUT);
        if (interpreter_type == INTERPRETER_AOUT)
            mm->arg_start += strlen(passed_fileno) + 1;
        mm->brk_start = mm->brk = elf_brk;
        mm->code_end = end_code;
        mm->code_start = start_code;
        mm->data_end = end_data;
        mm->stack_start = bprm->p;

        if (set_brk(elf_bss, elf_brk)) {
            force_sig(SIGSEGV_NR, cur);
            return -ENOMEM;
        }
        padzero(elf_bss);
        if (cur->personality == PER_SVR4)
            map(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

        regs->ebx = regs->ecx = regs->edx = 0;
        regs->esi = regs->edi = regs->ebp = 0;
        regs->eax = 0;
        start_thread(regs, elf_entry, bprm->p);
        if (cur->flags & PF_PTRACED)
            send_sig(SIGTRAP_NR, cur, 0);
        return 0;
    }

out_free:
    if (interp_dentry)
        dput(interp_dentry);
    kfree(elf_interpreter);
    fput(f);
    sys_close(fd);
    kfree(phdata);
    return retval;
}

int load_elf_library(int fd)
{
    file* f = fget(fd);
    if (!f || !f->f_op) {
        if (f)
            fput(f);
        return -EACCES;
    }
    dentry* d = f->f_dentry;
    int error = -ENOEXEC;
    elf32_hdr elf_ex;
    elf32_phdr* phdata = nullptr;
    const elf32_phdr* load = nullptr;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    ssize_t r = f->f_op->read(f, reinterpret_cast<char*>(&elf_ex), sizeof(elf_ex), &f->f_pos);
    set_fs(old_fs);
    if (r != static_cast<ssize_t>(sizeof(elf_ex)))
        goto out;
    if (!elf_magic_ok(elf_ex.e_ident) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 ||
        !elf_machine_ok(elf_ex.e_machine) || !f->f_op->mmap)
        goto out;
    if (static_cast<unsigned long>(elf_ex.e_phnum) * sizeof(elf32_phdr) > PAGE_SIZE)
        goto out;
    phdata = read_phdrs(d, &elf_ex, &error);
    if (!phdata)
        goto out;
    error = -ENOEXEC;
    for (int i = 0; i < elf_ex.e_phnum; i++) {
        if (phdata[i].p_type != PT_LOAD)
            continue;
        if (load)
            goto out;
        load = &phdata[i];
    }
    if (!load)
        goto out;
    {
        unsigned long want = page_start(load->p_vaddr);
        unsigned long addr = map(f, want, load->p_filesz + page_offset(load->p_vaddr),
                                 PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                                 load->p_offset - page_offset(load->p_vaddr));
        if (addr != want) {
            error = static_cast<int>(addr);
            goto out;
        }
        unsigned long elf_bss = load->p_vaddr + load->p_filesz;
        padzero(elf_bss);
        unsigned long len = PAGE_ALIGN(load->p_filesz + load->p_vaddr);
        unsigned long bss = load->p_memsz + load->p_vaddr;
        if (bss > len)
            map(nullptr, len, bss - len, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
        error = 0;
    }
out:
    kfree(phdata);
    fput(f);
    return error;
}

// ---- Core dumps ----------------------------------------------------------------------

bool maydump(const vm_area_struct* vma)
{
    if (!(vma->flags & (VM_READ | VM_WRITE | VM_EXEC)))
        return false;
    if (vma->flags & VM_IO)
        return false;
    if (vma->flags & (VM_WRITE | VM_GROWSUP | VM_GROWSDOWN))
        return true;
    if (vma->flags & (VM_READ | VM_EXEC | VM_EXECUTABLE | VM_SHARED))
        return false;
    return true;
}

bool dump_write(file* f, const void* addr, unsigned long nr)
{
    inode* i = f->f_dentry->d_inode;
    down(&i->i_sem);
    ssize_t r = f->f_op->write(f, static_cast<const char*>(addr), nr, &f->f_pos);
    up(&i->i_sem);
    return r == static_cast<ssize_t>(nr);
}

bool dump_seek(file* f, unsigned long off)
{
    if (f->f_op->llseek)
        return f->f_op->llseek(f, off, 0) == static_cast<s64>(off);
    f->f_pos = off;
    return true;
}

bool writenote(const memelfnote* men, file* f)
{
    elf32_note en;
    en.n_namesz = static_cast<Elf32_Word>(strlen(men->name));
    en.n_descsz = men->datasz;
    en.n_type = static_cast<Elf32_Word>(men->type);
    return dump_write(f, &en, sizeof(en)) && dump_write(f, men->name, en.n_namesz) &&
           dump_seek(f, (f->f_pos + 3) & ~3ull) && dump_write(f, men->data, men->datasz) &&
           dump_seek(f, (f->f_pos + 3) & ~3ull);
}

int elf_core_dump(long signr, register_frame* regs)
{
    task_struct* cur = current;
    unsigned long limit = cur->rlim[RLIMIT_CORE].rlim_cur;
    if (!cur->dumpable || limit < PAGE_SIZE || cur->mm->users != 1)
        return 0;
    cur->dumpable = 0;

    // Areas up to the first dumped one that would reach the limit.
    int segs = 0;
    unsigned long size = 0;
    for (vm_area_struct* vma = cur->mm->area_list; vma; vma = vma->next) {
        if (maydump(vma)) {
            unsigned long sz = vma->end - vma->start;
            if (size + sz >= limit)
                break;
            size += sz;
        }
        segs++;
    }

    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int has_dumped = 0;
    core_notes* cn = nullptr;
    file* f = filp_open("core", O_CREAT | O_RDWR | O_TRUNC | O_NOFOLLOW, 0600);
    if (IS_ERR(f)) {
        set_fs(fs);
        return 0;
    }
    inode* ino = f->f_dentry->d_inode;
    if (ino->i_nlink > 1 || !S_ISREG(ino->i_mode) || !ino->i_op || !ino->i_op->default_file_ops ||
        !f->f_op || !f->f_op->write)
        goto close_coredump;
    has_dumped = 1;
    cur->flags |= PF_DUMPCORE;

    {
        elf32_hdr elf;
        memset(&elf, 0, sizeof(elf));
        elf.e_ident[0] = 0x7F;
        elf.e_ident[1] = 'E';
        elf.e_ident[2] = 'L';
        elf.e_ident[3] = 'F';
        elf.e_ident[EI_CLASS] = ELFCLASS32;
        elf.e_ident[EI_DATA] = ELFDATA2LSB;
        elf.e_ident[EI_VERSION] = EV_CURRENT;
        elf.e_type = ET_CORE;
        elf.e_machine = EM_386;
        elf.e_version = EV_CURRENT;
        elf.e_phoff = sizeof(elf);
        elf.e_ehsize = sizeof(elf);
        elf.e_phentsize = sizeof(elf32_phdr);
        elf.e_phnum = static_cast<Elf32_Half>(segs + 1);
        if (!dump_write(f, &elf, sizeof(elf)))
            goto close_coredump;
        unsigned long offset = sizeof(elf) + (segs + 1) * sizeof(elf32_phdr);

        // The note texts stay until the dump ends; the writes may sleep.
        cn = static_cast<core_notes*>(kmalloc(sizeof(core_notes), GFP_KERNEL));
        if (!cn)
            goto close_coredump;
        memelfnote notes[4];
        // The argument text is read from the program's memory.
        set_fs(fs);
        int numnote = fill_core_notes(cn, notes, signr, regs);
        set_fs(KERNEL_DS_LIMIT);

        elf32_phdr phdr;
        unsigned long sz = 0;
        for (int i = 0; i < numnote; i++)
            sz += notesize(&notes[i]);
        phdr.p_type = PT_NOTE;
        phdr.p_offset = offset;
        phdr.p_vaddr = 0;
        phdr.p_paddr = 0;
        phdr.p_filesz = sz;
        phdr.p_memsz = 0;
        phdr.p_flags = 0;
        phdr.p_align = 0;
        offset += sz;
        if (!dump_write(f, &phdr, sizeof(phdr)))
            goto close_coredump;

        unsigned long dataoff = offset = (offset + PAGE_SIZE - 1) & PAGE_MASK;
        int i = 0;
        for (vm_area_struct* vma = cur->mm->area_list; vma && i < segs; vma = vma->next, i++) {
            unsigned long len = vma->end - vma->start;
            phdr.p_type = PT_LOAD;
            phdr.p_offset = offset;
            phdr.p_vaddr = vma->start;
            phdr.p_paddr = 0;
            phdr.p_filesz = maydump(vma) ? len : 0;
            phdr.p_memsz = len;
            offset += phdr.p_filesz;
            phdr.p_flags = (vma->flags & VM_READ) ? PF_R : 0;
            if (vma->flags & VM_WRITE)
                phdr.p_flags |= PF_W;
            if (vma->flags & VM_EXEC)
                phdr.p_flags |= PF_X;
            phdr.p_align = PAGE_SIZE;
            if (!dump_write(f, &phdr, sizeof(phdr)))
                goto close_coredump;
        }
        for (int n = 0; n < numnote; n++)
            if (!writenote(&notes[n], f))
                goto close_coredump;

        set_fs(fs);
        if (!dump_seek(f, dataoff))
            goto close_coredump;
        i = 0;
        for (vm_area_struct* vma = cur->mm->area_list; vma && i < segs; vma = vma->next, i++) {
            if (!maydump(vma))
                continue;
            if (!dump_write(f, reinterpret_cast<void*>(vma->start), vma->end - vma->start))
                goto close_coredump;
        }
        if (f->f_pos != static_cast<s64>(offset))
            printk("elf_core_dump: file->f_pos (%ld) != offset (%ld)\n", static_cast<long>(f->f_pos),
                   static_cast<long>(offset));
    }

close_coredump:
    kfree(cn);
    filp_close(f, nullptr);
    set_fs(fs);
    return has_dumped;
}

}  // namespace

int init_elf_binfmt() { return register_binfmt(&elf_format); }
