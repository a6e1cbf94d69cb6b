// The texts of /proc/modules and /proc/ksyms.
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/string.h>

namespace {

constexpr int TEXT_PAGE = 4096;

// Appends whole parts to a page; the first part that does not fit ends
// the text.
struct page_text {
    char* p;
    char* end;
    bool full = false;

    void put(const char* s, size_t n)
    {
        if (full || n > size_t(end - p)) {
            full = true;
            return;
        }
        memcpy(p, s, n);
        p += n;
    }
    void put(const char* s) { put(s, strlen(s)); }
    template <typename... A>
    void putf(const char* fmt, A... args)
    {
        char tmp[32];
        int n = snprintf(tmp, sizeof(tmp), fmt, args...);
        put(tmp, size_t(n));
    }
};

}  // namespace

int get_module_list(char* page)
{
    page_text t{page, page + TEXT_PAGE};
    for (module* mod = module_list; mod != &kernel_module && !t.full; mod = mod->next) {
        size_t len = strlen(mod->name);
        t.put(mod->name, len);
        if (len < 20)
            t.put("                    ", 20 - len);
        t.putf("%8lu", mod->size);
        if (mod->flags & MOD_RUNNING) {
            bool unload_routine = mod->size_of_struct >= sizeof(module) && mod->can_unload;
            t.putf("%4ld", unload_routine ? -1L : long(mod->uc));
        }
        if (mod->flags & MOD_DELETED) {
            t.put(" (deleted)");
        } else if (mod->flags & MOD_RUNNING) {
            if (mod->flags & MOD_AUTOCLEAN)
                t.put(" (autoclean)");
            if (!(mod->flags & MOD_USED_ONCE))
                t.put(" (unused)");
        } else if (mod->flags & MOD_INITIALIZING) {
            t.put(" (initializing)");
        } else {
            t.put(" (uninitialized)");
        }
        if (module_ref* ref = mod->refs) {
            t.put(" [");
            for (; ref; ref = ref->next_ref) {
                t.put(ref->ref->name);
                if (ref->next_ref)
                    t.put(" ");
            }
            t.put("]");
        }
        t.put("\n");
    }
    return int(t.p - page);
}

int get_ksyms_list(char* buf, char** start, off_t offset, int length)
{
    int len = 0;
    off_t begin = 0;
    for (module* mod = module_list; mod; mod = mod->next) {
        if (!(mod->flags & (MOD_RUNNING | MOD_INITIALIZING)) || (mod->flags & MOD_DELETED))
            continue;
        for (unsigned i = 0; i < mod->nsyms; i++) {
            const ksymtab_entry* sym = &mod->syms[i];
            // A module name may be long: a line that does not fit the rest
            // of the page ends the text.
            int room = TEXT_PAGE - len;
            int n = *mod->name
                        ? snprintf(buf + len, room, "%0*lx %s\t[%s]\n", 8, sym->value, sym->name, mod->name)
                        : snprintf(buf + len, room, "%0*lx %s\n", 8, sym->value, sym->name);
            if (n >= room)
                goto out;
            len += n;
            if (begin + len < offset) {
                begin += len;
                len = 0;
            }
            if (begin + len > offset + length)
                goto out;
        }
    }
out:
    *start = buf + (offset - begin);
    len -= int(offset - begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}
