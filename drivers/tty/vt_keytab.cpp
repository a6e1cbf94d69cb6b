// The keyboard-table ioctls: key-map entries, function-key strings and the
// accent table. The keyboard interrupt reads these tables at any time, so
// every change is prepared aside and put in place under the controller
// lock with interrupts off; what it replaced is freed afterwards.
#include "vt_keytab.h"
#include <vemox/capability.h>
#include <vemox/guards.h>
#include <vemox/kbd_kern.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/spinlock.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern spinlock_t kbd_controller_lock;

namespace {

constexpr int NR_TYPES = 14;
// The largest value of each symbol type.
constexpr u8 max_vals[NR_TYPES] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 7, 255, 7, 255};
constexpr unsigned MAX_NR_OF_USER_KEYMAPS = 256;

// Symbols are stored with 0xF000 added; the user sees them without.
constexpr u16 U(u16 x) { return x ^ 0xf000; }

}  // namespace

int vt_get_kbentry(kbd_state* kbd, kbentry* user)
{
    kbentry e;
    if (copy_from_user(&e, user, sizeof(e)))
        return -EFAULT;
    if (e.kb_index >= NR_KEYS)
        return -EINVAL;
    u16 val;
    if (u16* map = key_maps[e.kb_table]) {
        val = U(map[e.kb_index]);
        if (kbd->kbdmode != VC_UNICODE && KTYP(val) >= NR_TYPES)
            val = K_HOLE;
    } else {
        val = e.kb_index ? K_HOLE : K_NOSUCHMAP;
    }
    return put_user(val, &user->kb_value);
}

int vt_set_kbentry(kbd_state* kbd, const kbentry* user)
{
    kbentry e;
    if (copy_from_user(&e, user, sizeof(e)))
        return -EFAULT;
    unsigned i = e.kb_index, s = e.kb_table;
    u16 v = e.kb_value;
    if (i >= NR_KEYS)
        return -EINVAL;
    if (!i && v == K_NOSUCHMAP) {
        // Removes map s.
        u16* map = key_maps[s];
        if (!s || !map)
            return 0;
        bool allocated = map[0] == U(K_ALLOCATED);
        {
            irq_spin_guard g(kbd_controller_lock);
            key_maps[s] = nullptr;
            if (allocated)
                keymap_count--;
        }
        if (allocated)
            kfree(map);
        return 0;
    }
    if (KTYP(v) < NR_TYPES) {
        if (KVAL(v) > max_vals[KTYP(v)])
            return -EINVAL;
    } else if (kbd->kbdmode != VC_UNICODE) {
        return -EINVAL;
    }
    if (!i)
        return 0;
    u16* map = key_maps[s];
    if (!map) {
        if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !capable(CAP_SYS_RESOURCE))
            return -EPERM;
        map = static_cast<u16*>(kmalloc(NR_KEYS * sizeof(u16), GFP_KERNEL));
        if (!map)
            return -ENOMEM;
        map[0] = U(K_ALLOCATED);
        for (int j = 1; j < NR_KEYS; j++)
            map[j] = U(K_HOLE);
        irq_spin_guard g(kbd_controller_lock);
        key_maps[s] = map;
        keymap_count++;
    }
    u16 ov = U(map[i]);
    if (v == ov)
        return 0;
    if ((ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    map[i] = U(v);
    if (!s && (KTYP(ov) == KT_SHIFT || KTYP(v) == KT_SHIFT))
        compute_shiftstate();
    return 0;
}

int vt_get_func_string(kbsentry* user)
{
    u8 i;
    if (get_user(i, &user->kb_func))
        return -EFAULT;
    char* buf = static_cast<char*>(kmalloc(sizeof(user->kb_string), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // A copy under the lock: the string may move while it is read.
    unsigned len = 0;
    bool longer = false;
    {
        irq_spin_guard g(kbd_controller_lock);
        if (const char* p = func_table[i]) {
            while (p[len] && len < sizeof(user->kb_string) - 1) {
                buf[len] = p[len];
                len++;
            }
            longer = p[len] != 0;
        }
    }
    buf[len] = 0;
    int rc = copy_to_user(user->kb_string, buf, len + 1) ? -EFAULT : 0;
    kfree(buf);
    if (!rc && longer)
        rc = -EOVERFLOW;
    return rc;
}

int kbd_set_func_string(unsigned i, const char* text)
{
    if (i >= MAX_NR_FUNC)
        return -EINVAL;
    int newlen = int(strlen(text));
    // A buffer that may be needed, made before anything changes.
    char* fnw = nullptr;
    int sz = 0;
    {
        irq_spin_guard g(kbd_controller_lock);
        const char* q = func_table[i];
        int delta = newlen - (q ? int(strlen(q)) : -1);
        if (delta > funcbufleft) {
            sz = 256;
            while (sz < funcbufsize - funcbufleft + delta)
                sz <<= 1;
        }
    }
    if (sz) {
        fnw = static_cast<char*>(kmalloc(unsigned(sz), GFP_KERNEL));
        if (!fnw)
            return -ENOMEM;
    }
    char* old = nullptr;
    {
        irq_spin_guard g(kbd_controller_lock);
        char* q = func_table[i];
        char* first_free = funcbufptr + (funcbufsize - funcbufleft);
        unsigned j = i + 1;
        while (j < MAX_NR_FUNC && !func_table[j])
            j++;
        char* fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
        int delta = newlen - (q ? int(strlen(q)) : -1);
        if (delta <= funcbufleft) {
            if (j < MAX_NR_FUNC) {
                memmove(fj + delta, fj, unsigned(first_free - fj));
                for (unsigned k = j; k < MAX_NR_FUNC; k++)
                    if (func_table[k])
                        func_table[k] += delta;
            }
            if (!q)
                func_table[i] = fj;
            funcbufleft -= delta;
        } else {
            if (!fnw || delta > funcbufleft + sz - funcbufsize) {
                // The tables changed since the size was taken: try again.
                g.unlock();
                kfree(fnw);
                return kbd_set_func_string(i, text);
            }
            if (!q)
                func_table[i] = fj;
            if (fj > funcbufptr)
                memmove(fnw, funcbufptr, unsigned(fj - funcbufptr));
            for (unsigned k = 0; k < j; k++)
                if (func_table[k])
                    func_table[k] = fnw + (func_table[k] - funcbufptr);
            if (first_free > fj) {
                memmove(fnw + (fj - funcbufptr) + delta, fj, unsigned(first_free - fj));
                for (unsigned k = j; k < MAX_NR_FUNC; k++)
                    if (func_table[k])
                        func_table[k] = fnw + (func_table[k] - funcbufptr) + delta;
            }
            if (funcbufptr != func_buf)
                old = funcbufptr;
            funcbufptr = fnw;
            funcbufleft = funcbufleft - delta + sz - funcbufsize;
            funcbufsize = sz;
            fnw = nullptr;
        }
        strcpy(func_table[i], text);
    }
    if (fnw)
        kfree(fnw);
    if (old)
        kfree(old);
    return 0;
}

int vt_set_func_string(const kbsentry* user)
{
    kbsentry* k = static_cast<kbsentry*>(kmalloc(sizeof(kbsentry), GFP_KERNEL));
    if (!k)
        return -ENOMEM;
    int rc = -EFAULT;
    if (!copy_from_user(k, user, sizeof(*k))) {
        k->kb_string[sizeof(k->kb_string) - 1] = 0;
        rc = kbd_set_func_string(k->kb_func, reinterpret_cast<char*>(k->kb_string));
    }
    kfree(k);
    return rc;
}

int vt_get_diacrs(kbdiacrs* user)
{
    kbdiacrs* d = static_cast<kbdiacrs*>(kmalloc(sizeof(kbdiacrs), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    {
        irq_spin_guard g(kbd_controller_lock);
        d->kb_cnt = accent_table_size;
        memcpy(d->kbdiacr, accent_table, accent_table_size * sizeof(kbdiacr));
    }
    int rc = 0;
    if (put_user(d->kb_cnt, &user->kb_cnt) ||
        copy_to_user(user->kbdiacr, d->kbdiacr, d->kb_cnt * sizeof(kbdiacr)))
        rc = -EFAULT;
    kfree(d);
    return rc;
}

int vt_set_diacrs(const kbdiacrs* user)
{
    unsigned ct;
    if (get_user(ct, &user->kb_cnt))
        return -EFAULT;
    if (ct >= MAX_DIACR)
        return -EINVAL;
    kbdiacr* d = static_cast<kbdiacr*>(kmalloc(sizeof(kbdiacr) * MAX_DIACR, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    int rc = 0;
    if (copy_from_user(d, user->kbdiacr, ct * sizeof(kbdiacr))) {
        rc = -EFAULT;
    } else {
        irq_spin_guard g(kbd_controller_lock);
        accent_table_size = ct;
        memcpy(accent_table, d, ct * sizeof(kbdiacr));
    }
    kfree(d);
    return rc;
}
