// /proc/tty: the list of terminal drivers, the list of line disciplines,
// and one file per terminal driver that offers /proc callbacks.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/tty.h>

namespace {

proc_entry *proc_tty, *proc_tty_ldisc, *proc_tty_driver;

const char* type_text(const tty_driver* p, char* buf)
{
    switch (p->type) {
    case 1:
        switch (p->subtype) {
        case 1: return "system:/dev/tty";
        case 2: return "system:vtmaster";
        case 3: return "system:console";
        }
        return "system";
    case 2:
        return "console";
    case 3:
        return p->subtype == 2 ? "serial:callout" : "serial";
    case 4:
        switch (p->subtype) {
        case 1: return "pty:master";
        case 2: return "pty:slave";
        }
        return "pty";
    }
    sprintf(buf, "type:%d.%d", p->type, p->subtype);
    return buf;
}

// The windowing both producers share: the page holds the lines from file
// offset begin on.
int window(char* page, char** start, off_t offset, int count, int len, off_t begin)
{
    if (offset >= begin + len)
        return 0;
    *start = page + (offset - begin);
    int n = int(begin + len - offset);
    return count < n ? count : n;
}

}  // namespace

int tty_drivers_read_proc(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = 0;
    off_t begin = 0;
    tty_driver* p;
    for (p = tty_drivers; p; p = p->next) {
        char range[32], type[32];
        if (p->num < 2)
            sprintf(range, "%d", p->minor_start);
        else
            sprintf(range, "%d-%d", p->minor_start, p->minor_start + p->num - 1);
        // A line is at most about 100 bytes; the window check below keeps
        // the page from filling past what the reader asked for.
        len += sprintf(page + len, "%-20s /dev/%-8s %3d %7s %s\n",
                       p->driver_name ? p->driver_name : "unknown", p->name ? p->name : "",
                       p->major, range, type_text(p, type));
        if (begin + len > offset + count)
            break;
        if (begin + len < offset) {
            begin += len;
            len = 0;
        }
    }
    if (!p)
        *eof = 1;
    return window(page, start, offset, count, len, begin);
}

int tty_ldiscs_read_proc(char* page, char** start, off_t offset, int count, int* eof, void*)
{
    int len = 0;
    off_t begin = 0;
    int i;
    for (i = 0; i < NR_LDISCS; i++) {
        if (!(ldiscs[i].flags & LDISC_FLAG_DEFINED))
            continue;
        len += sprintf(page + len, "%-10s %2d\n", ldiscs[i].name ? ldiscs[i].name : "???", i);
        if (begin + len > offset + count)
            break;
        if (begin + len < offset) {
            begin += len;
            len = 0;
        }
    }
    if (i >= NR_LDISCS)
        *eof = 1;
    return window(page, start, offset, count, len, begin);
}

extern "C" {

void proc_tty_register_driver(tty_driver* driver)
{
    if ((!driver->read_proc && !driver->write_proc) || !driver->driver_name || driver->proc_entry)
        return;
    proc_entry* ent = create_proc_entry(driver->driver_name, 0, proc_tty_driver);
    if (!ent)
        return;
    ent->read_proc = driver->read_proc;
    ent->write_proc = driver->write_proc;
    ent->data = driver;
    driver->proc_entry = ent;
}

void proc_tty_unregister_driver(tty_driver* driver)
{
    proc_entry* ent = static_cast<proc_entry*>(driver->proc_entry);
    if (!ent)
        return;
    proc_unregister(proc_tty_driver, ent->low_ino);
    driver->proc_entry = nullptr;
    kfree(ent);
}

void proc_tty_init()
{
    proc_tty = create_proc_entry("tty", S_IFDIR, nullptr);
    if (!proc_tty)
        return;
    proc_tty_ldisc = create_proc_entry("tty/ldisc", S_IFDIR, nullptr);
    proc_tty_driver = create_proc_entry("tty/driver", S_IFDIR, nullptr);
    proc_entry* ent = create_proc_entry("tty/ldiscs", 0, nullptr);
    if (ent)
        ent->read_proc = tty_ldiscs_read_proc;
    ent = create_proc_entry("tty/drivers", 0, nullptr);
    if (ent)
        ent->read_proc = tty_drivers_read_proc;
}

}  // extern "C"
