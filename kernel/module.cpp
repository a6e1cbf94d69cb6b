// Loadable modules: the module list, the dependency links between modules
// and the module calls. A loader program links and relocates a module
// against the kernel's exports, reserves its memory with create_module and
// hands the finished image to init_module, which checks the record at its
// start before anything of it is trusted.
#include <vemox/capability.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/vmalloc.h>
#include <uapi/errno.h>

module* module_list = &kernel_module;
namespace {

// The module calls one at a time. They sleep (allocating, copying from and
// to the caller) with records of the list in hand, and no other call may
// free a record, link one or make a second of one name meanwhile. A
// module's own start-up and clean-up run without it: they may ask for
// other modules to be loaded, and the flags keep that module to itself.
semaphore module_sem = MUTEX;

}  // namespace
// The loader program request_module runs (sysctl kernel/modprobe).
char modprobe_path[256] = "/sbin/modprobe";

namespace {

constexpr unsigned long NAME_PAGE = 4096;

// Copies a name argument of the module calls into a fresh page: its length,
// or -EFAULT, -ENOMEM, -ENAMETOOLONG, -EINVAL (empty).
long get_mod_name(const char* user_name, char** buf)
{
    if (reinterpret_cast<unsigned long>(user_name) >= USER_DS_LIMIT &&
        current_addr_limit() != KERNEL_DS_LIMIT)
        return -EFAULT;
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    char* name = reinterpret_cast<char*>(page);
    long n = strncpy_from_user(name, user_name, NAME_PAGE);
    long err = n < 0 ? -EFAULT : n == 0 ? -EINVAL : n >= long(NAME_PAGE) ? -ENAMETOOLONG : 0;
    if (err) {
        free_page(page);
        return err;
    }
    *buf = name;
    return n;
}

void put_mod_name(char* buf) { free_page(reinterpret_cast<unsigned long>(buf)); }

bool can_query(const module* mod)
{
    return (mod->flags & (MOD_RUNNING | MOD_INITIALIZING)) && !(mod->flags & MOD_DELETED);
}

bool has_can_unload(const module* mod)
{
    return mod->size_of_struct >= sizeof(module) && mod->can_unload;
}

// [p, p + n) lies inside the image at `at` after its record; rec holds the
// record's values (the image's size), which need not be in place yet.
bool bound(const void* p, unsigned long long n, const module* rec, const module* at)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    unsigned long lo = reinterpret_cast<unsigned long>(at + 1);
    unsigned long hi = reinterpret_cast<unsigned long>(at) + rec->size;
    return a >= lo && a <= hi && n <= hi - a;
}

// Code of the module: inside the image, past its record (as long as the
// loader says it is), and not at the image's end.
bool code_in_image(const void* p, const module* rec, const module* at)
{
    unsigned long a = reinterpret_cast<unsigned long>(p);
    unsigned long record = rec->size_of_struct > sizeof(module) ? rec->size_of_struct : sizeof(module);
    unsigned long lo = reinterpret_cast<unsigned long>(at);
    if (rec->size <= record || a < lo)
        return false;
    return a - lo >= record && a - lo < rec->size;
}

void unlink_ref(module_ref* dep)
{
    for (module_ref** pp = &dep->dep->refs; *pp; pp = &(*pp)->next_ref) {
        if (*pp == dep) {
            *pp = dep->next_ref;
            return;
        }
    }
}

// The checks of a record just copied from user space, to be put in place at
// `at`, in the order the loader expects their messages. 0 or -EINVAL.
int check_record(const module* mod, const module* at, unsigned long created_size, long namelen)
{
    const char* msg = nullptr;
    unsigned long start = reinterpret_cast<unsigned long>(mod->ex_table_start);
    unsigned long end = reinterpret_cast<unsigned long>(mod->ex_table_end);
    unsigned long image = reinterpret_cast<unsigned long>(at);
    if (mod->size > created_size)
        msg = "Size of initialized module exceeds size of created module.";
    else if (!bound(mod->name, namelen, mod, at))
        msg = "mod->name out of bounds.";
    else if (mod->nsyms && !bound(mod->syms, 8ull * mod->nsyms, mod, at))
        msg = "mod->syms out of bounds.";
    else if (mod->ndeps && !bound(mod->deps, 12ull * mod->ndeps, mod, at))
        msg = "mod->deps out of bounds.";
    else if (mod->init && !code_in_image(reinterpret_cast<const void*>(mod->init), mod, at))
        msg = "mod->init out of bounds.";
    else if (mod->cleanup && !code_in_image(reinterpret_cast<const void*>(mod->cleanup), mod, at))
        msg = "mod->cleanup out of bounds.";
    else if (start > end || (start && !(start >= image + sizeof(module) && end < image + mod->size)) ||
             (start - end) % sizeof(ex_table_entry))
        msg = "mod->ex_table_* invalid.";
    else if (mod->flags & ~MOD_AUTOCLEAN)
        msg = "mod->flags invalid.";
    else if (has_can_unload(mod) && !code_in_image(reinterpret_cast<const void*>(mod->can_unload), mod, at))
        msg = "mod->can_unload out of bounds.";
    if (!msg)
        return 0;
    printk(KERN_ERR "init_module: %s\n", msg);
    return -EINVAL;
}

// The names of the exported symbols, read by get_kernel_syms and
// /proc/ksyms for any user, must lie in the image with their NUL.
int check_symbol_names(const module* mod)
{
    const char* end = reinterpret_cast<const char*>(mod) + mod->size;
    for (unsigned i = 0; i < mod->nsyms; i++) {
        const char* name = mod->syms[i].name;
        if (!bound(name, 1, mod, mod) || !memchr(name, 0, size_t(end - name))) {
            printk(KERN_ERR "init_module: mod->syms[%u].name out of bounds.\n", i);
            return -EINVAL;
        }
    }
    return 0;
}

// Links the dependencies of a module being initialised into the reference
// lists of the modules they name. On failure nothing stays linked.
int link_deps(module* mod)
{
    for (unsigned i = 0; i < mod->ndeps; i++) {
        module* d = mod->deps[i].dep;
        const char* msg = nullptr;
        if (d == mod) {
            msg = "self-referential dependency in mod->deps.";
        } else {
            module* o = module_list;
            while (o != &kernel_module && o != d)
                o = o->next;
            // One whose clean-up runs is freed next, under the reference.
            if (o != d || d == &kernel_module || (d->flags & MOD_DELETED))
                msg = "found dependency that is (no longer?) a module.";
        }
        if (msg) {
            printk(KERN_ERR "init_module: %s\n", msg);
            while (i--)
                unlink_ref(&mod->deps[i]);
            return -EINVAL;
        }
        module_ref* dep = &mod->deps[i];
        dep->ref = mod;
        dep->next_ref = d->refs;
        d->refs = dep;
        d->flags |= MOD_USED_ONCE;
    }
    return 0;
}

// Copies the NUL-terminated strings to the user buffer; on a short buffer
// the result word gets the space the whole answer needs.
template <typename Next>
long copy_names(char* buf, unsigned long bufsize, unsigned long* ret, Next next)
{
    unsigned long space = 0, count = 0;
    bool fits = true;
    for (const char* name = next(); name; name = next()) {
        unsigned long len = strlen(name) + 1;
        space += len;
        if (!fits || len > bufsize) {
            fits = false;
            continue;
        }
        if (copy_to_user(buf, name, len))
            return -EFAULT;
        buf += len;
        bufsize -= len;
        count++;
    }
    if (put_user(fits ? count : space, ret))
        return -EFAULT;
    return fits ? 0 : -ENOSPC;
}

long qm_modules(char* buf, unsigned long bufsize, unsigned long* ret)
{
    module* mod = module_list;
    return copy_names(buf, bufsize, ret, [&]() -> const char* {
        if (mod == &kernel_module)
            return nullptr;
        const char* n = mod->name;
        mod = mod->next;
        return n;
    });
}

long qm_deps(module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    if (mod == &kernel_module)
        return -EINVAL;
    unsigned i = 0, n = can_query(mod) ? mod->ndeps : 0;
    return copy_names(buf, bufsize, ret,
                      [&]() -> const char* { return i < n ? mod->deps[i++].dep->name : nullptr; });
}

long qm_refs(module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    if (mod == &kernel_module)
        return -EINVAL;
    module_ref* ref = can_query(mod) ? mod->refs : nullptr;
    return copy_names(buf, bufsize, ret, [&]() -> const char* {
        if (!ref)
            return nullptr;
        const char* n = ref->ref->name;
        ref = ref->next_ref;
        return n;
    });
}

long qm_symbols(module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    unsigned n = can_query(mod) ? mod->nsyms : 0;
    unsigned long space = 8ul * n;
    unsigned i = 0;
    if (space <= bufsize) {
        auto* vals = reinterpret_cast<unsigned long*>(buf);
        char* strings = buf + space;
        bufsize -= space;
        for (; i < n; i++, vals += 2) {
            const ksymtab_entry* s = &mod->syms[i];
            unsigned long len = strlen(s->name) + 1;
            if (len > bufsize)
                break;
            if (copy_to_user(strings, s->name, len) || put_user(s->value, vals) ||
                put_user(space, vals + 1))
                return -EFAULT;
            strings += len;
            bufsize -= len;
            space += len;
        }
        if (i == n)
            return put_user(static_cast<unsigned long>(n), ret) ? -EFAULT : 0;
    }
    for (; i < n; i++)
        space += strlen(mod->syms[i].name) + 1;
    return put_user(space, ret) ? -EFAULT : -ENOSPC;
}

long qm_info(module* mod, char* buf, unsigned long bufsize, unsigned long* ret)
{
    if (mod == &kernel_module)
        return -EINVAL;
    long err = 0;
    if (bufsize >= sizeof(module_info)) {
        module_info info = {reinterpret_cast<unsigned long>(mod), mod->size, mod->flags,
                            has_can_unload(mod) ? -1 : long(mod->uc)};
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
    } else {
        err = -ENOSPC;
    }
    if (put_user(static_cast<unsigned long>(sizeof(module_info)), ret))
        return -EFAULT;
    return err;
}

// Removes a module from the list and frees it, its clean-up run first
// (without the module calls' lock, which the caller holds). tag_freed: the
// automatic clean's mark on the modules it used.
void free_module(module* mod, int tag_freed)
{
    mod->flags |= MOD_DELETED;
    if (mod->flags & MOD_RUNNING) {
        if (mod->cleanup) {
            up(&module_sem);
            mod->cleanup();
            down(&module_sem);
        }
        mod->flags &= ~MOD_RUNNING;
    }
    for (unsigned i = 0; i < mod->ndeps; i++) {
        module_ref* dep = &mod->deps[i];
        unlink_ref(dep);
        if (tag_freed && !dep->dep->refs)
            dep->dep->flags |= MOD_JUST_FREED;
    }
    for (module** pp = &module_list; *pp; pp = &(*pp)->next) {
        if (*pp == mod) {
            *pp = mod->next;
            break;
        }
    }
    vfree(mod);
}

// Frees every auto-clean module nobody used since the previous clean.
void auto_clean()
{
    bool changed;
    do {
        changed = false;
        module* mod = module_list;
        while (mod != &kernel_module) {
            unsigned long f = mod->flags;
            if (mod->refs || !(f & MOD_AUTOCLEAN) || !(f & MOD_RUNNING) || (f & (MOD_DELETED | MOD_INITIALIZING)) ||
                !(f & MOD_USED_ONCE) || module_in_use(mod)) {
                mod = mod->next;
                continue;
            }
            if ((f & MOD_VISITED) && !(f & MOD_JUST_FREED)) {
                mod->flags &= ~MOD_VISITED;
                mod = mod->next;
                continue;
            }
            // The clean-up may sleep, and the list change meanwhile: the
            // walk starts again at its head.
            free_module(mod, 1);
            changed = true;
            mod = module_list;
        }
    } while (changed);
    for (module* mod = module_list; mod != &kernel_module; mod = mod->next)
        mod->flags &= ~MOD_JUST_FREED;
}

// Runs a module call under the big kernel lock and the module calls' lock;
// a signal ends the wait for the latter, and the call starts again after
// the handler.
template <typename F>
long locked(F body)
{
    kernel_lock_guard k;
    lock_order_sleep(&module_sem);
    if (down_interruptible(&module_sem))
        return -ERESTARTSYS;
    long r = body();
    up(&module_sem);
    return r;
}

// Runs body with the copied name argument.
template <typename F>
long with_name(const char* name_user, F body)
{
    char* name;
    long namelen = get_mod_name(name_user, &name);
    if (namelen < 0)
        return namelen;
    long r = body(name, namelen);
    put_mod_name(name);
    return r;
}

}  // namespace

bool module_in_use(const module* mod)
{
    if (has_can_unload(mod))
        return mod->can_unload() != 0;
    return mod->uc != 0;
}

module* find_module(const char* name)
{
    for (module* mod = module_list; mod; mod = mod->next)
        if (!(mod->flags & MOD_DELETED) && !strcmp(mod->name, name))
            return mod;
    return nullptr;
}

unsigned long get_module_symbol(const char* modname, const char* symname)
{
    for (module* mod = module_list; mod; mod = mod->next) {
        if ((modname && strcmp(mod->name, modname)) || !can_query(mod))
            continue;
        for (unsigned i = 0; i < mod->nsyms; i++)
            if (!strcmp(mod->syms[i].name, symname))
                return mod->syms[i].value;
    }
    return 0;
}

unsigned long search_module_exception_tables(unsigned long addr)
{
    for (module* mod = module_list; mod != &kernel_module; mod = mod->next) {
        if (!mod->ex_table_start || mod->ex_table_start >= mod->ex_table_end)
            continue;
        if (unsigned long fixup = search_one_table(mod->ex_table_start, mod->ex_table_end - 1, addr))
            return fixup;
    }
    return 0;
}

extern "C" long sys_create_module(const char* name_user, unsigned long size)
{
    return locked([&]() -> long {
        if (!capable(CAP_SYS_MODULE))
            return -EPERM;
        return with_name(name_user, [&](char* name, long namelen) -> long {
            if (size < sizeof(module) + namelen)
                return -EINVAL;
            if (find_module(name))
                return -EEXIST;
            // One byte beyond the size asked for: the name's NUL may end
            // exactly there.
            auto* mod = static_cast<module*>(vmalloc(size + 1));
            if (!mod)
                return -ENOMEM;
            memset(mod, 0, sizeof(module));
            mod->size_of_struct = sizeof(module);
            mod->next = module_list;
            mod->name = reinterpret_cast<char*>(mod + 1);
            mod->size = size;
            memcpy(mod + 1, name, namelen + 1);
            module_list = mod;
            return reinterpret_cast<long>(mod);
        });
    });
}

namespace {

// Reads the caller's record into rec and the rest of its image into a new
// buffer (*body, freed by the caller), checking the record on the way; may
// sleep. mod, the module being loaded, is not written.
long copy_image(module* mod, module* mod_user, const char* name, long namelen, module* rec, void** body)
{
    unsigned long user_size;
    if (get_user(user_size, &mod_user->size_of_struct))
        return -EFAULT;
    if (user_size < __builtin_offsetof(module, persist_start) || user_size > sizeof(module) + 16 * sizeof(void*)) {
        printk(KERN_ERR "init_module: Invalid module header size.\n" KERN_ERR
                        "A new version of the modutils is likely needed.\n");
        return -EINVAL;
    }
    if (copy_from_user(rec, mod_user, sizeof(module)))
        return -EFAULT;
    long err = check_record(rec, mod, mod->size, namelen);
    if (err)
        return err;
    // The name at the same place in the user's image must be the one the
    // module was created with.
    const char* user_name =
        reinterpret_cast<const char*>(mod_user) + (rec->name - reinterpret_cast<const char*>(mod));
    err = with_name(user_name, [&](char* n_name, long n_namelen) -> long {
        if (n_namelen != namelen || strcmp(n_name, name)) {
            printk(KERN_ERR "init_module: changed module name to `%s' from `%s'\n", n_name, name);
            return -EINVAL;
        }
        return 0;
    });
    if (err)
        return err;
    unsigned long body_size = rec->size - sizeof(module);
    *body = vmalloc(body_size ? body_size : 1);
    if (!*body)
        return -ENOMEM;
    if (copy_from_user(*body, mod_user + 1, body_size))
        return -EFAULT;
    return 0;
}

// Puts the checked record and image in place and starts the module. Nothing
// sleeps before the start-up call.
long start_module(module* mod, const module& rec, const void* body)
{
    module saved = *mod;
    module next = rec;
    next.next = saved.next;
    // Modules that already depend on this one (linked to it before it ran)
    // keep their references.
    next.refs = saved.refs;
    *mod = next;
    memcpy(mod + 1, body, rec.size - sizeof(module));
    long err = check_symbol_names(mod);
    if (!err)
        err = link_deps(mod);
    if (err) {
        *mod = saved;
        return err;
    }
    if (mod->ex_table_start && mod->ex_table_start < mod->ex_table_end)
        sort_exception_table(const_cast<ex_table_entry*>(mod->ex_table_start),
                             const_cast<ex_table_entry*>(mod->ex_table_end));
    mod->flags |= MOD_INITIALIZING;
    mod->uc = 1;
    if (mod->init) {
        up(&module_sem);
        int r = mod->init();
        down(&module_sem);
        if (r != 0) {
            mod->uc = 0;
            mod->flags &= ~MOD_INITIALIZING;
            // Not started, the module holds no use of others: a later start
            // writes its dependencies over, and its removal, once they may
            // be gone, has none to unlink.
            for (unsigned i = 0; i < mod->ndeps; i++)
                unlink_ref(&mod->deps[i]);
            mod->ndeps = 0;
            // The start-up's own error tells the user why (no
            // device, no memory...); anything else is "busy".
            return r < 0 && r >= -4095 ? r : -EBUSY;
        }
    }
    asm volatile("lock; decl %0" : "+m"(mod->uc) : : "memory", "cc");
    mod->flags = (mod->flags | MOD_RUNNING) & ~MOD_INITIALIZING;
    return 0;
}

}  // namespace

extern "C" long sys_init_module(const char* name_user, module* mod_user)
{
    return locked([&]() -> long {
        if (!capable(CAP_SYS_MODULE))
            return -EPERM;
        return with_name(name_user, [&](char* name, long namelen) -> long {
            module* mod = find_module(name);
            if (!mod)
                return -ENOENT;
            // Reading the caller's image may sleep, while other processors
            // walk the module list through this record and search its
            // exception table: the image is read into copies and put in
            // place after the last sleep.
            // A running module is not started again: its record and image,
            // which other modules' reference lists run through, would be
            // written over.
            if (mod->flags & (MOD_INITIALIZING | MOD_RUNNING))
                return -EBUSY;
            module rec;
            void* body = nullptr;
            long err = copy_image(mod, mod_user, name, namelen, &rec, &body);
            if (!err)
                err = start_module(mod, rec, body);
            if (body)
                vfree(body);
            return err;
        });
    });
}

extern "C" long sys_delete_module(const char* name_user)
{
    return locked([&]() -> long {
        if (!capable(CAP_SYS_MODULE))
            return -EPERM;
        if (!name_user) {
            auto_clean();
            return 0;
        }
        return with_name(name_user, [&](char* name, long) -> long {
            module* mod = find_module(name);
            if (!mod)
                return -ENOENT;
            if (mod->refs || (mod->flags & MOD_INITIALIZING) || module_in_use(mod))
                return -EBUSY;
            free_module(mod, 0);
            return 0;
        });
    });
}

extern "C" long sys_query_module(const char* name_user, int which, char* buf, unsigned long bufsize,
                                 unsigned long* ret)
{
    auto query = [&](module* mod) -> long {
        switch (which) {
        case 0:
            return 0;
        case QM_MODULES:
            return qm_modules(buf, bufsize, ret);
        case QM_DEPS:
            return qm_deps(mod, buf, bufsize, ret);
        case QM_REFS:
            return qm_refs(mod, buf, bufsize, ret);
        case QM_SYMBOLS:
            return qm_symbols(mod, buf, bufsize, ret);
        case QM_INFO:
            return qm_info(mod, buf, bufsize, ret);
        }
        return -EINVAL;
    };
    return locked([&]() -> long {
        if (!name_user)
            return query(&kernel_module);
        return with_name(name_user, [&](char* name, long) -> long {
            module* mod = find_module(name);
            return mod ? query(mod) : -ENOENT;
        });
    });
}

extern "C" long sys_get_kernel_syms(kernel_sym* table)
{
    return locked([&]() -> long {
        long i = 0;
        if (!table) {
            for (module* mod = module_list; mod; mod = mod->next)
                i += mod->nsyms + 1;
            return i;
        }
        kernel_sym ksym;
        for (module* mod = module_list; mod; mod = mod->next) {
            if (!can_query(mod))
                continue;
            ksym.value = reinterpret_cast<unsigned long>(mod);
            ksym.name[0] = '#';
            strncpy(ksym.name + 1, mod->name, sizeof(ksym.name) - 1);
            ksym.name[sizeof(ksym.name) - 1] = 0;
            if (copy_to_user(table, &ksym, sizeof(ksym)))
                return i;
            i++, table++;
            for (unsigned s = 0; s < mod->nsyms; s++) {
                ksym.value = mod->syms[s].value;
                strncpy(ksym.name, mod->syms[s].name, sizeof(ksym.name));
                ksym.name[sizeof(ksym.name) - 1] = 0;
                if (copy_to_user(table, &ksym, sizeof(ksym)))
                    return i;
                i++, table++;
            }
        }
        return i;
    });
}
