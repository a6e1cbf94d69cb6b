// The sysctl tree: the sysctl call, table registration, the /proc/sys
// mirror and the text handlers and binary strategies rows use. The core
// tables themselves are in sysctl_tables.cpp.
#include <vemox/capability.h>
#include <vemox/ctype.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <vemox/sysctl.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern ctl_table sysctl_root_table[];

namespace {

ctl_table_header root_table_header = {sysctl_root_table, &root_table_header, &root_table_header};

int ctl_perm(const ctl_table* table, int op) { return sysctl_test_perm(table->mode, op); }

int do_sysctl_strategy(ctl_table* table, int* name, int nlen, void* oldval, size_t* oldlenp, void* newval,
                       size_t newlen, void** context)
{
    int op = (oldval ? 004 : 0) | (newval ? 002 : 0);
    if (ctl_perm(table, op))
        return -EPERM;
    if (table->strategy) {
        int rc = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
        if (rc < 0)
            return rc;
        if (rc > 0)
            return 0;
    }
    // Lengths are unsigned: no copy goes past the row's variable.
    size_t maxlen = size_t(table->maxlen);
    if (table->data && table->maxlen > 0) {
        if (oldval && oldlenp) {
            size_t len = 0;
            if (get_user(len, oldlenp))
                return -EFAULT;
            if (len) {
                if (len > maxlen)
                    len = maxlen;
                if (copy_to_user(oldval, table->data, len) || put_user(len, oldlenp))
                    return -EFAULT;
            }
        }
        if (newval && newlen) {
            size_t len = newlen > maxlen ? maxlen : newlen;
            if (copy_from_user(table->data, newval, len))
                return -EFAULT;
        }
    }
    return 0;
}

int parse_table(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                ctl_table* table, void** context)
{
    for (;;) {
        if (!nlen)
            return -ENOTDIR;
        int n;
        if (get_user(n, name))
            return -EFAULT;
        while (table->ctl_name && table->ctl_name != n && table->ctl_name != -1)
            table++;
        if (!table->ctl_name)
            return -ENOTDIR;
        if (!table->child) {
            // A name that goes on past a leaf names nothing.
            if (nlen != 1)
                return -ENOTDIR;
            return do_sysctl_strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
        }
        if (ctl_perm(table, 001))
            return -EPERM;
        if (table->strategy) {
            int error = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen, context);
            if (error)
                return error;
        }
        name++;
        nlen--;
        table = table->child;
    }
}

int do_sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen)
{
    if (nlen <= 0 || nlen >= CTL_MAXNAME)
        return -ENOTDIR;
    if (oldval) {
        size_t old_len;
        if (!oldlenp || get_user(old_len, oldlenp))
            return -EFAULT;
    }
    ctl_table_header* tmp = &root_table_header;
    do {
        void* context = nullptr;
        int error = parse_table(name, nlen, oldval, oldlenp, newval, newlen, tmp->table, &context);
        if (context)
            kfree(context);
        if (error != -ENOTDIR)
            return error;
        tmp = tmp->next;
    } while (tmp != &root_table_header);
    return -ENOTDIR;
}

// ---- /proc/sys ------------------------------------------------------------------------

ssize_t do_rw_proc(int write, file* f, char* buf, size_t count, s64* ppos)
{
    auto* de = static_cast<proc_entry*>(f->f_dentry->d_inode->u.generic_ip);
    auto* table = de ? static_cast<ctl_table*>(de->data) : nullptr;
    if (!table || !table->proc_handler)
        return -ENOTDIR;
    if (sysctl_test_perm(table->mode, write ? 002 : 004))
        return -EPERM;
    size_t res = count;
    // The handlers keep the position in the file record.
    f->f_pos = *ppos;
    int error = table->proc_handler(table, write, f, buf, &res);
    *ppos = f->f_pos;
    if (error)
        return error;
    return ssize_t(res);
}

ssize_t proc_readsys(file* f, char* buf, size_t count, s64* ppos) { return do_rw_proc(0, f, buf, count, ppos); }
ssize_t proc_writesys(file* f, const char* buf, size_t count, s64* ppos)
{
    return do_rw_proc(1, f, const_cast<char*>(buf), count, ppos);
}

int proc_sys_permission(inode* i, int op) { return sysctl_test_perm(i->i_mode, op); }

file_operations proc_sys_file_operations = {nullptr, proc_readsys, proc_writesys};

inode_operations proc_sys_inode_operations = {.default_file_ops = &proc_sys_file_operations,
                                               .permission = proc_sys_permission};

// ---- text handlers --------------------------------------------------------------------

bool nothing_to_do(const ctl_table* table, int write, const file* filp, size_t* lenp)
{
    if (!table->data || table->maxlen <= 0 || !*lenp || (filp->f_pos && !write)) {
        *lenp = 0;
        return true;
    }
    return false;
}

enum { OP_SET, OP_AND, OP_OR, OP_MAX, OP_MIN };

// The integer vector handler: factor conv between the text and the
// variable, op how a written value combines with the element, optional
// per-element bounds (values outside are skipped).
int do_proc_dointvec(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp, int conv, int op,
                     const int* min = nullptr, const int* max = nullptr)
{
    if (nothing_to_do(table, write, filp, lenp))
        return 0;
    constexpr size_t TMPBUFLEN = 20;
    char buf[TMPBUFLEN];
    auto* p_user = static_cast<char*>(buffer);
    auto* i = static_cast<int*>(table->data);
    int vleft = table->maxlen / int(sizeof(int));
    size_t left = *lenp;
    bool first = true;
    for (; left && vleft--; i++, first = false) {
        if (write) {
            char c;
            while (left) {
                if (get_user(c, p_user))
                    return -EFAULT;
                if (!isspace(c))
                    break;
                left--;
                p_user++;
            }
            if (!left)
                break;
            size_t len = left > TMPBUFLEN - 1 ? TMPBUFLEN - 1 : left;
            if (copy_from_user(buf, p_user, len))
                return -EFAULT;
            buf[len] = 0;
            char* p = buf;
            bool neg = false;
            if (*p == '-' && left > 1) {
                neg = true;
                p++;
            }
            if (*p < '0' || *p > '9')
                break;
            int val = int(simple_strtoul(p, &p, 0)) * conv;
            len = size_t(p - buf);
            if (len < left && *p && !isspace(*p))
                break;
            if (neg)
                val = -val;
            p_user += len;
            left -= len;
            const int* lo = min ? min++ : nullptr;
            const int* hi = max ? max++ : nullptr;
            if ((lo && val < *lo) || (hi && val > *hi))
                continue;
            switch (op) {
            case OP_SET: *i = val; break;
            case OP_AND: *i &= val; break;
            case OP_OR: *i |= val; break;
            case OP_MAX: if (*i < val) *i = val; break;
            case OP_MIN: if (*i > val) *i = val; break;
            }
        } else {
            char* p = buf;
            if (!first)
                *p++ = '\t';
            snprintf(p, TMPBUFLEN - 1, "%d", *i / conv);
            size_t len = strlen(buf);
            if (len > left)
                len = left;
            if (copy_to_user(p_user, buf, len))
                return -EFAULT;
            left -= len;
            p_user += len;
        }
    }
    if (!write && !first && left) {
        if (put_user('\n', p_user))
            return -EFAULT;
        left--;
        p_user++;
    }
    if (write) {
        while (left) {
            char c;
            if (get_user(c, p_user++))
                return -EFAULT;
            if (!isspace(c))
                break;
            left--;
        }
        if (first)
            return -EINVAL;
    }
    *lenp -= left;
    filp->f_pos += *lenp;
    return 0;
}

}  // namespace

extern "C" {
// The /proc/sys directory, owned here.
proc_entry proc_sys_root = {PROC_SYS, 3, "sys", S_IFDIR | 0555, 2};
}

int sysctl_test_perm(int mode, int op)
{
    if (!current->euid)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    return (mode & op & 0007) == op ? 0 : -EACCES;
}

int proc_dostring(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    if (nothing_to_do(table, write, filp, lenp))
        return 0;
    auto* data = static_cast<char*>(table->data);
    auto* ubuf = static_cast<char*>(buffer);
    size_t maxlen = size_t(table->maxlen);
    size_t len = 0;
    if (write) {
        for (; len < *lenp; len++) {
            char c;
            if (get_user(c, ubuf + len))
                return -EFAULT;
            if (c == 0 || c == '\n')
                break;
        }
        if (len >= maxlen)
            len = maxlen - 1;
        if (copy_from_user(data, ubuf, len))
            return -EFAULT;
        data[len] = 0;
        filp->f_pos += *lenp;
    } else {
        len = strnlen(data, maxlen);
        if (len > *lenp)
            len = *lenp;
        if (len && copy_to_user(ubuf, data, len))
            return -EFAULT;
        if (len < *lenp) {
            if (put_user('\n', ubuf + len))
                return -EFAULT;
            len++;
        }
        *lenp = len;
        filp->f_pos += len;
    }
    return 0;
}

int proc_doutsstring(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    down(&uts_sem);
    int r = proc_dostring(table, write, filp, buffer, lenp);
    up(&uts_sem);
    return r;
}

int proc_dointvec(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    return do_proc_dointvec(table, write, filp, buffer, lenp, 1, OP_SET);
}

// cap-bound: process 1 sets the bounding set, everyone else can only
// remove bits from it.
int proc_dointvec_bset(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    if (!capable(CAP_SYS_MODULE))
        return -EPERM;
    return do_proc_dointvec(table, write, filp, buffer, lenp, 1, current->pid == 1 ? OP_SET : OP_AND);
}

int proc_dointvec_minmax(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    return do_proc_dointvec(table, write, filp, buffer, lenp, 1, OP_SET, static_cast<const int*>(table->extra1),
                            static_cast<const int*>(table->extra2));
}

int proc_dointvec_jiffies(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    return do_proc_dointvec(table, write, filp, buffer, lenp, 100, OP_SET);
}

// ---- binary strategies ----------------------------------------------------------------

int sysctl_string(ctl_table* table, int*, int, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                  void**)
{
    if (!table->data || table->maxlen <= 0)
        return -ENOTDIR;
    auto* data = static_cast<char*>(table->data);
    size_t maxlen = size_t(table->maxlen);
    if (oldval && oldlenp) {
        size_t old_len;
        if (get_user(old_len, oldlenp))
            return -EFAULT;
        if (old_len) {
            size_t len = strnlen(data, maxlen);
            if (len > old_len)
                len = old_len;
            if (copy_to_user(oldval, data, len))
                return -EFAULT;
            // The terminating NUL only where the caller's buffer has room.
            if (len < old_len && put_user('\0', static_cast<char*>(oldval) + len))
                return -EFAULT;
            if (put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        size_t len = newlen > maxlen ? maxlen : newlen;
        if (copy_from_user(data, newval, len))
            return -EFAULT;
        if (len == maxlen)
            len--;
        data[len] = 0;
    }
    return 1;
}

int sysctl_intvec(ctl_table* table, int*, int, void*, size_t*, void* newval, size_t newlen, void**)
{
    if (newval && newlen) {
        if (newlen % sizeof(int))
            return -EINVAL;
        auto* min = static_cast<const int*>(table->extra1);
        auto* max = static_cast<const int*>(table->extra2);
        if (min || max) {
            size_t maxlen = size_t(table->maxlen);
            size_t length = (newlen > maxlen ? maxlen : newlen) / sizeof(int);
            auto* vec = static_cast<int*>(newval);
            for (size_t i = 0; i < length; i++) {
                int value;
                if (get_user(value, vec + i))
                    return -EFAULT;
                if ((min && value < min[i]) || (max && value > max[i]))
                    return -EINVAL;
            }
        }
    }
    return 0;
}

int sysctl_jiffies(ctl_table* table, int*, int, void* oldval, size_t* oldlenp, void* newval, size_t newlen,
                   void**)
{
    auto* data = static_cast<int*>(table->data);
    if (oldval) {
        size_t olen;
        if (oldlenp) {
            if (get_user(olen, oldlenp))
                return -EFAULT;
            if (olen != sizeof(int))
                return -EINVAL;
        }
        if (put_user(*data / 100, static_cast<int*>(oldval)) ||
            (oldlenp && put_user(sizeof(int), oldlenp)))
            return -EFAULT;
    }
    if (newval && newlen) {
        if (newlen != sizeof(int))
            return -EINVAL;
        int v;
        if (get_user(v, static_cast<int*>(newval)))
            return -EFAULT;
        *data = v * 100;
    }
    return 1;
}

// ---- registration ---------------------------------------------------------------------

ctl_table_header* register_sysctl_table(ctl_table* table, int insert_at_head)
{
    auto* tmp = static_cast<ctl_table_header*>(kmalloc(sizeof(ctl_table_header), GFP_KERNEL));
    if (!tmp)
        return nullptr;
    tmp->table = table;
    // At the head: first after the root table; otherwise last.
    ctl_table_header* before = insert_at_head ? root_table_header.next : &root_table_header;
    tmp->next = before;
    tmp->prev = before->prev;
    before->prev->next = tmp;
    before->prev = tmp;
    register_proc_table(table, &proc_sys_root);
    return tmp;
}

void unregister_sysctl_table(ctl_table_header* header)
{
    header->prev->next = header->next;
    header->next->prev = header->prev;
    unregister_proc_table(header->table, &proc_sys_root);
    kfree(header);
}

void register_proc_table(ctl_table* table, proc_entry* root)
{
    for (; table->ctl_name; table++) {
        if (!table->procname)
            continue;
        if (!table->proc_handler && !table->child) {
            printk(KERN_WARNING "SYSCTL: Can't register %s\n", table->procname);
            continue;
        }
        int len = int(strlen(table->procname));
        mode_t mode = table->mode;
        proc_entry* de = nullptr;
        if (table->proc_handler) {
            mode |= S_IFREG;
        } else {
            mode |= S_IFDIR;
            for (de = root->subdir; de; de = de->next)
                if (proc_match(len, table->procname, de))
                    break;
        }
        if (!de) {
            de = create_proc_entry(table->procname, mode, root);
            if (!de)
                continue;
            de->data = table;
            if (table->proc_handler)
                de->ops = &proc_sys_inode_operations;
        }
        table->de = de;
        if (S_ISDIR(de->mode))
            register_proc_table(table->child, de);
    }
}

void unregister_proc_table(ctl_table* table, proc_entry* root)
{
    for (; table->ctl_name; table++) {
        proc_entry* de = table->de;
        if (!de)
            continue;
        if (S_ISDIR(de->mode)) {
            if (!table->child) {
                printk(KERN_ALERT "Help - malformed sysctl tree on free\n");
                continue;
            }
            unregister_proc_table(table->child, de);
            if (de->subdir)
                continue;
        }
        if (de->count)
            continue;
        proc_unregister(root, de->low_ino);
        table->de = nullptr;
        kfree(de);
    }
}

void sysctl_init() { register_proc_table(sysctl_root_table, &proc_sys_root); }

extern "C" long sys_sysctl(sysctl_args* args)
{
    sysctl_args tmp;
    if (copy_from_user(&tmp, args, sizeof(tmp)))
        return -EFAULT;
    kernel_lock_guard k;
    int error = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
    return error;
}
