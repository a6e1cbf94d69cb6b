// Character major 10: a list of small drivers, one minor each, found at
// open; /proc/misc lists them.
#include <vemox/config.h>
#include <vemox/miscdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/string.h>
#include <vemox/rtc.h>
#include <asm/apm_bios.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

misc_device misc_list = {0, "head", nullptr, &misc_list, &misc_list};
// Minors 0-63 taken; dynamic minors come only from this range.
u64 misc_minors;
constexpr int DYNAMIC_MINORS = 64;

misc_device* find_misc(int minor)
{
    for (misc_device* c = misc_list.next; c != &misc_list; c = c->next)
        if (c->minor == minor)
            return c;
    return nullptr;
}

int misc_open(inode* i, file* f)
{
    int minor = int(MINOR(i->i_rdev));
    f->f_op = nullptr;
    misc_device* c = find_misc(minor);
#if CONFIG_KMOD && !CONFIG_INSTALL_BUILD
    if (!c) {
        char modname[20];
        sprintf(modname, "char-major-%d-%d", 10, minor);
        request_module(modname);
        c = find_misc(minor);
    }
#endif
    if (!c)
        return -ENODEV;
    f->f_op = c->fops;
    if (f->f_op && f->f_op->open)
        return f->f_op->open(i, f);
    return -ENODEV;
}

// llseek read write readdir poll ioctl mmap open
file_operations misc_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             misc_open};

}  // namespace

int misc_register(misc_device* misc)
{
    if (misc->next || misc->prev)
        return -EBUSY;
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int i = DYNAMIC_MINORS;
        while (--i >= 0)
            if (!(misc_minors & (u64(1) << i)))
                break;
        if (i < 0)
            return -EBUSY;
        misc->minor = i;
    }
    if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
        misc_minors |= u64(1) << misc->minor;
    misc->next = misc_list.next;
    misc->prev = &misc_list;
    misc_list.next->prev = misc;
    misc_list.next = misc;
    return 0;
}

int misc_deregister(misc_device* misc)
{
    if (!misc->next || !misc->prev)
        return -EINVAL;
    misc->prev->next = misc->next;
    misc->next->prev = misc->prev;
    misc->next = nullptr;
    misc->prev = nullptr;
    // Minor 0 stays taken.
    if (misc->minor > 0 && misc->minor < DYNAMIC_MINORS)
        misc_minors &= ~(u64(1) << misc->minor);
    return 0;
}

int misc_read_proc(char* page, char** start, off_t off, int, int*, void*)
{
    int written = 0;
    for (misc_device* p = misc_list.next; p != &misc_list && written < 4000; p = p->next)
        written += sprintf(page + written, "%3i %s\n", p->minor, p->name ? p->name : "");
    *start = page + off;
    return written > off ? int(written - off) : 0;
}

int misc_init()
{
    if (proc_entry* ent = create_proc_entry("misc", 0, nullptr))
        ent->read_proc = misc_read_proc;
    if constexpr (config::apm)
        apm_init();
    // The clock has no driver in the installation build.
#if !CONFIG_INSTALL_BUILD
    rtc_init();
#endif
    if (register_chrdev(10, "misc", &misc_fops)) {
        printk("unable to get major %d for misc devices\n", 10);
        return -EIO;
    }
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
}  // namespace
