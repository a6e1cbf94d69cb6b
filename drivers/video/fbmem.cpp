// The frame buffer device layer: registration of frame buffers, the
// character device on major 29 (read, write and mmap of the video memory and
// the ioctls of the screen records), /proc/fb and the start of the built-in
// drivers. Callers hold the big kernel lock or run at start-up.
#include "fbdrivers.h"

#include <vemox/console_struct.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

// Module loading is absent from the installation build: an empty index stays empty there.
extern "C" __attribute__((weak)) int request_module(const char*);

fb_info* registered_fb[FB_MAX];
int num_registered_fb;
display fb_display[FB_NUM_CONSOLES];
char con2fb_map[FB_NUM_CONSOLES];

namespace {

bool fb_ever_registered[FB_MAX];
bool first_registration = true;

constexpr int fb_index(kdev_t dev) { return int(MINOR(dev) >> 5); }

// The console a call on this frame buffer refers to.
int proc_console(const fb_info* info)
{
    if (!info->display_fg)
        return -1;
    tty_struct* tty = current->tty;
    if (!tty || MAJOR(tty->device) != 4 || MINOR(tty->device) == 0 || MINOR(tty->device) > FB_NUM_CONSOLES)
        return info->display_fg->vc_num;
    return int(MINOR(tty->device)) - 1;
}

fb_info* info_of(const file* f) { return registered_fb[fb_index(f->f_dentry->d_inode->i_rdev)]; }

// Map console `unit` (0-based) to frame buffer `newidx`.
int set_con2fb_map(int unit, int newidx)
{
    int oldidx = con2fb_map[unit];
    if (newidx == oldidx)
        return 0;
    fb_info* newfb = registered_fb[newidx];
    fb_info* oldfb = registered_fb[oldidx];
    if (!newfb->disp)
        return -22;
    if (newfb->fbops->fb_open) {
        int err = newfb->fbops->fb_open(newfb, 0);
        if (err)
            return err;
    }
    if (oldfb && oldfb->fbops->fb_release)
        oldfb->fbops->fb_release(oldfb, 0);

    display* d = &fb_display[unit];
    vc_state* conp = d->conp;
    u8* fontdata = d->fontdata;
    u16 fh = d->_fontheight, fw = d->_fontwidth, fhl = d->_fontheightlog, fwl = d->_fontwidthlog;
    int userfont = d->userfont;
    con2fb_map[unit] = char(newidx);
    *d = *newfb->disp;
    d->conp = conp;
    d->fontdata = fontdata;
    d->_fontheight = fh, d->_fontwidth = fw, d->_fontheightlog = fhl, d->_fontwidthlog = fwl;
    d->userfont = userfont;
    d->fb_info = newfb;
    if (oldfb && !newfb->changevar)
        newfb->changevar = oldfb->changevar;
    if (newfb->changevar)
        newfb->changevar(unit);
    if (conp) {
        conp->vc_display_fg = &newfb->display_fg;
        if (!newfb->display_fg)
            newfb->display_fg = conp;
        if (oldfb && oldfb->display_fg == conp) {
            oldfb->display_fg = nullptr;
            for (int i = 0; i < FB_NUM_CONSOLES; i++) {
                if (i != unit && con2fb_map[i] == oldidx && fb_display[i].conp) {
                    oldfb->display_fg = fb_display[i].conp;
                    break;
                }
            }
        }
    }
    return 0;
}

// The frame buffer of index idx, asking for its module when the slot is empty.
fb_info* load_fb(int idx)
{
    if (!registered_fb[idx] && request_module) {
        char name[8];
        sprintf(name, "fb%d", idx);
        request_module(name);
    }
    return registered_fb[idx];
}

// The video memory at *ppos for a read or write of count bytes: the count
// is clipped to the memory's end. Returns the address, or null with *err
// set: -19 without a driver, 0 at or past the end.
char* fb_rw_window(file* f, size_t* count, const s64* ppos, ssize_t* err)
{
    fb_info* info = info_of(f);
    *err = -19;
    if (!info || !info->fbops || !info->disp)
        return nullptr;
    fb_fix_screeninfo fix;
    info->fbops->fb_get_fix(&fix, proc_console(info), info);
    *err = 0;
    if (*ppos < 0 || *ppos >= fix.smem_len)
        return nullptr;
    size_t p = size_t(*ppos);
    if (*count > fix.smem_len - p)
        *count = fix.smem_len - p;
    return info->disp->screen_base + p;
}

ssize_t fb_read(file* f, char* buf, size_t count, s64* ppos)
{
    ssize_t err;
    char* src = fb_rw_window(f, &count, ppos, &err);
    if (!src)
        return err;
    if (copy_to_user(buf, src, count))
        return -14;
    *ppos += count;
    return ssize_t(count);
}

ssize_t fb_write(file* f, const char* buf, size_t count, s64* ppos)
{
    ssize_t err;
    char* dst = fb_rw_window(f, &count, ppos, &err);
    if (!dst)
        return err;
    if (copy_from_user(dst, buf, count))
        return -14;
    *ppos += count;
    return ssize_t(count);
}

int fb_ioctl(inode* ino, file* f, unsigned int cmd, unsigned long arg)
{
    int fbidx = fb_index(ino->i_rdev);
    fb_info* info = registered_fb[fbidx];
    if (!info || !info->fbops)
        return -19;
    fb_ops* fb = info->fbops;
    int con = proc_console(info);
    void* argp = reinterpret_cast<void*>(arg);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_cmap cmap;
    fb_con2fbmap con2fb;
    int err;

    switch (cmd) {
    case FBIOGET_VSCREENINFO:
        if ((err = fb->fb_get_var(&var, con, info)))
            return err;
        return copy_to_user(argp, &var, sizeof(var)) ? -14 : 0;
    case FBIOPUT_VSCREENINFO:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -14;
        if (var.activate & FB_ACTIVATE_ALL) {
            fb_var_screeninfo test = var;
            test.activate |= FB_ACTIVATE_TEST;
            if ((err = fb->fb_set_var(&test, con, info)))
                return err;
            for (int i = 0; i < FB_NUM_CONSOLES; i++)
                if (fb_display[i].conp && con2fb_map[i] == fbidx)
                    if ((err = fb->fb_set_var(&var, i, info)))
                        return err;
        } else if ((err = fb->fb_set_var(&var, con, info))) {
            return err;
        }
        return copy_to_user(argp, &var, sizeof(var)) ? -14 : 0;
    case FBIOGET_FSCREENINFO:
        if ((err = fb->fb_get_fix(&fix, con, info)))
            return err;
        return copy_to_user(argp, &fix, sizeof(fix)) ? -14 : 0;
    case FBIOPUTCMAP:
        if (copy_from_user(&cmap, argp, sizeof(cmap)))
            return -14;
        return fb->fb_set_cmap(&cmap, 0, con, info);
    case FBIOGETCMAP:
        if (copy_from_user(&cmap, argp, sizeof(cmap)))
            return -14;
        return fb->fb_get_cmap(&cmap, 0, con, info);
    case FBIOPAN_DISPLAY:
        if (copy_from_user(&var, argp, sizeof(var)))
            return -14;
        if ((err = fb->fb_pan_display(&var, con, info)))
            return err;
        return copy_to_user(argp, &var, sizeof(var)) ? -14 : 0;
    case FBIOGET_CON2FBMAP:
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -14;
        if (con2fb.console < 1 || con2fb.console > unsigned(FB_NUM_CONSOLES))
            return -22;
        con2fb.framebuffer = u32(con2fb_map[con2fb.console - 1]);
        return copy_to_user(argp, &con2fb, sizeof(con2fb)) ? -14 : 0;
    case FBIOPUT_CON2FBMAP:
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -14;
        if (con2fb.console > unsigned(FB_NUM_CONSOLES) || con2fb.framebuffer >= unsigned(FB_MAX))
            return -22;
        if (!load_fb(int(con2fb.framebuffer)))
            return -22;
        if (con2fb.console == 0) {
            for (int i = 0; i < FB_NUM_CONSOLES; i++)
                if ((err = set_con2fb_map(i, int(con2fb.framebuffer))))
                    return err;
            return 0;
        }
        return set_con2fb_map(int(con2fb.console) - 1, int(con2fb.framebuffer));
    case FBIOBLANK:
        if (!info->blank)
            return -22;
        info->blank(int(arg), info);
        return 0;
    default:
        if (!fb->fb_ioctl)
            return -22;
        return fb->fb_ioctl(ino, f, cmd, arg, con, info);
    }
}

int fb_mmap(file* f, vm_area_struct* vma)
{
    fb_info* info = info_of(f);
    if (!info || !info->fbops)
        return -19;
    fb_ops* fb = info->fbops;
    if (fb->fb_mmap)
        return fb->fb_mmap(info, f, vma);

    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    fb->fb_get_fix(&fix, proc_console(info), info);
    unsigned long start = fix.smem_start;
    unsigned long len = PAGE_ALIGN((start & ~PAGE_MASK) + fix.smem_len);
    foff_t off = vma->offset;
    if (off >= len) {
        // Past the video memory: the accelerator's registers.
        fb->fb_get_var(&var, proc_console(info), info);
        if (var.accel_flags)
            return -22;
        off -= len;
        start = fix.mmio_start;
        len = PAGE_ALIGN((start & ~PAGE_MASK) + fix.mmio_len);
    }
    start &= PAGE_MASK;
    if (vma->end - vma->start + off > len)
        return -22;
    off += start;
    if (off & ~PAGE_MASK)
        return -6;
    vma->offset = off;
    if (boot_cpu_data.x86 > 3)
        vma->page_prot |= _PAGE_PCD;
    vma->flags |= VM_IO;
    if (remap_page_range(vma->start, static_cast<unsigned long>(off), vma->end - vma->start, vma->page_prot))
        return -11;
    return 0;
}

int fb_open(inode* ino, file*)
{
    int fbidx = fb_index(ino->i_rdev);
    fb_info* info = load_fb(fbidx);
    if (!info)
        return -19;
    return info->fbops->fb_open ? info->fbops->fb_open(info, 1) : 0;
}

int fb_release(inode* ino, file*)
{
    fb_info* info = registered_fb[fb_index(ino->i_rdev)];
    if (info && info->fbops->fb_release)
        info->fbops->fb_release(info, 1);
    return 0;
}

file_operations fb_fops = {
    nullptr, fb_read, fb_write, nullptr, nullptr, fb_ioctl, fb_mmap, fb_open, nullptr, fb_release,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

int fbmem_read_proc(char* buf, char** start, off_t offset, int len, int* eof, void*)
{
    int clen = 0;
    for (int i = 0; i < FB_MAX && clen < 4000; i++)
        if (registered_fb[i])
            clen += sprintf(buf + clen, "%d %s\n", i, registered_fb[i]->modename);
    *start = buf + offset;
    if (eof)
        *eof = 1;
    if (offset >= clen)
        return 0;
    clen -= int(offset);
    return clen < len ? clen : len;
}

// Register a frame buffer under the lowest free index. The first
// registration of all hands the consoles to the frame-buffer console.
// Returns 0, or -6 when all indexes are taken.
int register_framebuffer(fb_info* info)
{
    if (num_registered_fb == FB_MAX)
        return -6;
    int i = 0;
    while (registered_fb[i])
        i++;
    num_registered_fb++;
    info->node = MKDEV(FB_MAJOR, unsigned(i) * 32);
    registered_fb[i] = info;
    if (!fb_ever_registered[i]) {
        fb_ever_registered[i] = true;
        for (int j = 0; j < FB_NUM_CONSOLES; j++)
            if (con2fb_map[j] == i && info->fbops->fb_open)
                info->fbops->fb_open(info, 0);
    }
    if (first_registration) {
        first_registration = false;
        take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    }
    return 0;
}

// -16 while a console maps to it, -22 when its slot is empty.
int unregister_framebuffer(const fb_info* info)
{
    int i = fb_index(info->node);
    for (int j = 0; j < FB_NUM_CONSOLES; j++)
        if (con2fb_map[j] == i)
            return -16;
    if (!registered_fb[i])
        return -22;
    registered_fb[i] = nullptr;
    num_registered_fb--;
    return 0;
}

int fbmon_valid_timings(u32, u32, u32, const fb_info*) { return 1; }
int fbmon_dpms(const fb_info* info) { return info->monspecs.dpms; }

int fbmem_init()
{
    proc_entry* e = create_proc_entry("fb", 0, nullptr);
    if (e)
        e->read_proc = fbmem_read_proc;
    if (register_chrdev(FB_MAJOR, "fb", &fb_fops))
        printk("unable to get major %d for fb devs\n", FB_MAJOR);
    for (int i = 0; i < num_pref_init_funcs; i++)
        pref_init_funcs[i]();
    for (int i = 0; i < num_fb_drivers; i++)
        if (fb_drivers[i].init)
            fb_drivers[i].init();
    return 0;
}

EXPORT_SYMBOL(register_framebuffer);
EXPORT_SYMBOL(unregister_framebuffer);
EXPORT_SYMBOL(registered_fb);
EXPORT_SYMBOL(num_registered_fb);
EXPORT_SYMBOL(fb_display);
EXPORT_SYMBOL(fbmon_valid_timings);
EXPORT_SYMBOL(fbmon_dpms);
