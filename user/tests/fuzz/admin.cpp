// Fuzzed calls that need root to get anywhere: modules, sysctl, swap, and
// mounts of damaged images through the loop device and a RAM disk. A run
// without root makes them too, and they must be refused.
#include "../../sbin/modcalls.h"
#include "fuzz.h"
#include <vemox/sysctl.h>

namespace fuzz {

namespace {

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return __syscall(n, a, b, c, d, e);
}

// The damaged images and module objects the host put on the disk.
char images[64][48];
int image_count = -1;

void list_images()
{
    image_count = 0;
    int fd = int(sys(NR_sys_open, long(image_dir), 0));
    if (fd < 0)
        return;
    static char dents[8192];
    long n;
    while ((n = sys(NR_sys_getdents, fd, long(dents), sizeof(dents))) > 0) {
        for (long off = 0; off < n && image_count < 64;) {
            dirent_record* d = (dirent_record*)(dents + off);
            if (d->d_name[0] != '.')
                snprintf(images[image_count++], sizeof(images[0]), "%s/%s", image_dir, d->d_name);
            off += d->d_reclen;
        }
    }
    sys(NR_sys_close, fd);
}

const char* image_of(worker& w, const char* suffix)
{
    if (image_count < 0)
        list_images();
    int start = int(w.r.below(image_count > 0 ? image_count : 1));
    for (int k = 0; k < image_count; k++) {
        const char* name = images[(start + k) % image_count];
        size_t n = strlen(name), m = strlen(suffix);
        if (n > m && !strcmp(name + n - m, suffix))
            return name;
    }
    return nullptr;
}

// Runs a program with its output thrown away; waits for it.
void run(const char* path, const char* a1, const char* a2 = nullptr)
{
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(a1), const_cast<char*>(a2), nullptr};
    pid_t pid = pid_t(sys(NR_sys_fork));
    if (pid == 0) {
        int null = int(sys(NR_sys_open, long("/dev/null"), 2));
        sys(NR_sys_dup2, null, 1);
        sys(NR_sys_dup2, null, 2);
        execve(path, argv, environ);
        _exit(127);
    }
    if (pid > 0) {
        alarm(20);
        sys(NR_sys_waitpid, pid, 0, 0);
    }
}

const char* const module_names[] = {"testmod", "testdep", "sch_testq", "cls_testf", "testport", "ip_vs_rr",
                                    "fzmod0",  "fzmod1"};

void mount_point(char* buf, worker& w) { snprintf(buf, 32, "%s/m%u", scratch_dir, w.r.below(mount_points)); }

}  // namespace

void fuzz_modules(worker& w)
{
    const char* name = module_names[w.r.below(8)];
    switch (w.r.below(8)) {
    case 0: case 1: {
        char path[80];
        snprintf(path, sizeof(path), "/lib/modules/%s/%s.o", w.cfg->image, name);
        const char* damaged = image_of(w, ".o");
        // A damaged object may name an init outside its sections.
        if (damaged && w.r.one_in(2) && !avoiding(*w.cfg, "module-init"))
            snprintf(path, sizeof(path), "%s", damaged);
        note(w, "modload", long(path));
        run("/sbin/modload", w.r.one_in(4) ? "-k" : path, path);
        break;
    }
    case 2:
        note(w, "delete_module", long(name));
        mod_delete(w.r.one_in(4) ? nullptr : w.r.one_in(10) ? (const char*)pointer(w) : name);
        break;
    case 3: {
        unsigned long ret = 0;
        int which = int(w.r.one_in(6) ? value(w) : w.r.below(7));
        mod_query(w.r.one_in(3) ? nullptr : name, which, (void*)pointer(w), value(w),
                  w.r.one_in(6) ? (unsigned long*)pointer(w) : &ret);
        break;
    }
    case 4:
        mod_get_kernel_syms(w.r.one_in(2) ? nullptr : (kernel_sym*)pointer(w));
        break;
    default: {
        // A hand-made record: made room for, then started.
        const char* own = w.r.one_in(2) ? "fzmod0" : "fzmod1";
        unsigned long size = w.r.one_in(6) ? value(w) : 72 + w.r.below(4096);
        note(w, "create_module", long(own), long(size));
        long base = mod_create(own, size);
        module* m = (module*)(w.buf + 32768);
        scribble(w, (unsigned char*)m, 4096);
        m->size_of_struct = w.r.one_in(4) ? value(w) : 72;
        m->name = (const char*)(w.r.one_in(2) ? base + 72 : (long)pointer(w));
        memcpy((char*)m + 72, own, 7);
        m->size = w.r.one_in(4) ? value(w) : size;
        m->nsyms = w.r.below(3);
        m->ndeps = w.r.below(2);
        m->syms = (const ksymtab_entry*)(base + 80);
        m->deps = (module_ref*)(base + 96);
        m->init = nullptr;
        m->cleanup = nullptr;
        m->ex_table_start = m->ex_table_end = nullptr;
        m->can_unload = nullptr;
        if (!avoiding(*w.cfg, "module-init") && w.r.one_in(2)) {
            // An init outside the image, or inside its record: refused.
            static const long places[] = {0, 16, 71, -16, -4096};
            long at = places[w.r.below(5)];
            m->init = (int (*)())(at < 0 ? base + at : at < 72 ? base + at : base + long(size) + at);
            if (w.r.one_in(2))
                m->cleanup = (void (*)())(base - 4);
        }
        note(w, "init_module", long(own), long(m->init));
        mod_init(w.r.one_in(10) ? (const char*)pointer(w) : own, w.r.one_in(10) ? (void*)pointer(w) : m);
        if (w.r.one_in(2))
            mod_delete(own);
        break;
    }
    }
}

void fuzz_sysctl(worker& w)
{
    int name[16];
    int nlen = int(w.r.one_in(10) ? value(w) : 1 + w.r.below(4));
    name[0] = int(w.r.one_in(8) ? value(w) : 1 + w.r.below(8));
    for (int k = 1; k < 16; k++)
        name[k] = int(w.r.one_in(6) ? value(w) : 1 + w.r.below(w.r.one_in(2) ? 16 : 64));
    unsigned char* old = w.buf + 49152;
    size_t oldlen = w.r.one_in(6) ? value(w) : w.r.below(256);
    sysctl_args a = {};
    a.name = w.r.one_in(12) ? (int*)pointer(w) : name;
    a.nlen = nlen;
    a.oldval = w.r.one_in(6) ? (void*)pointer(w) : old;
    a.oldlenp = w.r.one_in(8) ? (size_t*)pointer(w) : &oldlen;
    note(w, "sysctl-read", name[0], name[1], nlen);
    long r = sys(NR_sys_sysctl, long(&a));
    // Writes give back what was read, or point at nothing: a value of
    // random bytes in the memory or scheduling tables would stop the run
    // itself rather than find a fault.
    if (w.r.one_in(2)) {
        bool round_trip = r == 0 && a.oldval == old && a.oldlenp == &oldlen && oldlen <= 256;
        a.oldval = nullptr;
        a.oldlenp = nullptr;
        if (round_trip) {
            a.newval = old;
            a.newlen = oldlen;
        } else {
            static const unsigned long nowhere[] = {0, 0x1000, 0xc0001000};
            a.newval = (void*)nowhere[w.r.below(3)];
            a.newlen = w.r.one_in(2) ? 4 : value(w);
        }
        note(w, "sysctl-write", name[0], name[1], long(a.newlen));
        sys(NR_sys_sysctl, long(&a));
    }
}

// The worker's own swap file: a good header for `pages` slots and the
// slots on disk, so that swapon takes it. Cut short later: refused while
// it is in use, and once it is off, swapon refuses its holes.
void own_swap_file(worker& w, const char* path)
{
    if (w.r.one_in(3)) {
        note(w, "swap-cut", long(path));
        sys(NR_sys_truncate, long(path), long(4096 * w.r.below(8)));
        return;
    }
    int fd = int(sys(NR_sys_open, long(path), 01 | 0100 | 01000, 0600));
    if (fd < 0)
        return;
    constexpr unsigned pages = 32;
    unsigned char* page = w.buf + 8192;
    memset(page, 0xa5, 4096);
    unsigned words[3] = {1, pages, 0};
    memcpy(page + 1024, words, sizeof(words));
    memcpy(page + 4086, "SWAPSPACE2", 10);
    sys(NR_sys_write, fd, long(page), 4096);
    memset(page, 0x5a, 4096);
    for (unsigned k = 1; k < pages; k++)
        sys(NR_sys_write, fd, long(page), 4096);
    sys(NR_sys_close, fd);
}

void fuzz_swap(worker& w)
{
    char path[48];
    const char* which;
    switch (w.r.below(8)) {
    case 6: case 7:
        snprintf(path, sizeof(path), "%s/w%d/swap", scratch_dir, w.index);
        own_swap_file(w, path);
        which = path;
        break;
    case 0: case 1:
        which = swap_file;
        break;
    case 2:
        snprintf(path, sizeof(path), "%s/w%d/f%u", scratch_dir, w.index, w.r.below(8));
        which = path;
        break;
    case 3:
        which = w.r.one_in(2) ? "/dev/hdc" : "/dev/ram1";
        break;
    case 4:
        which = image_of(w, ".swap");
        if (!which)
            which = swap_file;
        break;
    default:
        which = (const char*)pointer(w);
        break;
    }
    bool on = w.r.one_in(2);
    note(w, on ? "swapon" : "swapoff", long(which));
    // The worker's own file often goes first, so that pages go to it
    // (and, once it is cut short, to its holes).
    long flags = which == path && w.r.one_in(2) ? 0xffff : w.r.one_in(3) ? long(value(w)) : 0;
    if (on)
        sys(NR_sys_swapon, long(which), flags);
    else
        sys(NR_sys_swapoff, long(which));
}

void fuzz_mounts(worker& w)
{
    char point[32];
    mount_point(point, w);
    char dev[32];
    switch (w.r.below(6)) {
    case 0: case 1: {
        // A damaged image onto a block device, then mounted.
        const char* img = image_of(w, w.r.one_in(3) ? ".iso" : ".img");
        if (!img)
            break;
        if (w.cfg->loop && !w.r.one_in(3)) {
            snprintf(dev, sizeof(dev), "%s/b7-%u", node_dir, w.r.below(loop_devices));
            int lfd = int(sys(NR_sys_open, long(dev), 2));
            int ifd = int(sys(NR_sys_open, long(img), 2));
            note(w, "loop-set-fd", long(dev), long(img));
            sys(NR_sys_ioctl, lfd, 0x4C00, ifd);
            if (w.r.one_in(4)) {
                scribble(w, w.buf, 256);
                sys(NR_sys_ioctl, lfd, w.r.one_in(2) ? 0x4C02 : 0x4C03, long(pointer(w)));
            }
            sys(NR_sys_close, ifd);
            sys(NR_sys_close, lfd);
        } else {
            snprintf(dev, sizeof(dev), "/dev/ram1");
            int ifd = int(sys(NR_sys_open, long(img), 0));
            int rfd = int(sys(NR_sys_open, long(dev), 1));
            note(w, "ram-image", long(img));
            long n;
            unsigned char* chunk = w.buf + 16384;
            while ((n = sys(NR_sys_read, ifd, long(chunk), 16384)) > 0)
                if (sys(NR_sys_write, rfd, long(chunk), n) != n)
                    break;
            sys(NR_sys_close, ifd);
            sys(NR_sys_close, rfd);
        }
        static const char* const types[] = {"ext2", "ext2", "iso9660", "proc", "devpts", "nosuch"};
        static const char* const options[] = {"", "errors=continue", "sb=8193", "check=strict", "resuid=0",
                                              "block=2048", "cruft", "bsddf,nocheck"};
        unsigned long flags = 0xC0ED0000ul | (w.r.one_in(2) ? 1 : 0) | (w.r.one_in(4) ? w.r.below(64) : 0);
        note(w, "mount", long(dev), long(point));
        sys(NR_sys_mount, long(dev), long(point), long(types[w.r.below(6)]), long(flags),
            long(w.r.one_in(8) ? (const char*)pointer(w) : options[w.r.below(8)]));
        break;
    }
    case 2: case 3: {
        // A walk over what is mounted there: names, status, contents, and
        // now and then a new file or a removed one.
        int fd = int(sys(NR_sys_open, long(point), 0));
        if (fd < 0)
            break;
        static char dents[4096];
        long n = sys(NR_sys_getdents, fd, long(dents), sizeof(dents));
        sys(NR_sys_close, fd);
        for (long off = 0; off < n;) {
            dirent_record* d = (dirent_record*)(dents + off);
            off += d->d_reclen;
            if (d->d_reclen == 0)
                break;
            char path[300];
            snprintf(path, sizeof(path), "%s/%s", point, d->d_name);
            struct stat st;
            note(w, "walk", long(path));
            sys(NR_sys_newlstat, long(path), long(&st));
            int f = int(sys(NR_sys_open, long(path), w.r.one_in(4) ? 2 : 0));
            if (f >= 0) {
                sys(NR_sys_read, f, long(w.buf), 4096);
                sys(NR_sys_getdents, f, long(w.buf), 4096);
                if (w.r.one_in(4))
                    sys(NR_sys_write, f, long(w.buf), long(w.r.below(8192)));
                sys(NR_sys_close, f);
            }
            if (w.r.one_in(10))
                sys(NR_sys_unlink, long(path));
            if (w.r.one_in(10))
                sys(NR_sys_rmdir, long(path));
        }
        char made[48];
        snprintf(made, sizeof(made), "%s/fz%u", point, w.r.below(4));
        if (w.r.one_in(2)) {
            int f = int(sys(NR_sys_open, long(made), 0102, 0644));
            sys(NR_sys_write, f, long(w.buf), long(w.r.below(20000)));
            sys(NR_sys_close, f);
        } else {
            sys(NR_sys_mkdir, long(made), 0755);
        }
        break;
    }
    case 4:
        note(w, "umount", long(point));
        sys(NR_sys_umount, long(point));
        break;
    default: {
        snprintf(dev, sizeof(dev), "%s/b7-%u", node_dir, w.r.below(loop_devices));
        int lfd = int(sys(NR_sys_open, long(dev), 0));
        note(w, "loop-clr-fd", long(dev));
        sys(NR_sys_ioctl, lfd, 0x4C01, 0);
        sys(NR_sys_close, lfd);
        break;
    }
    }
}

}  // namespace fuzz
