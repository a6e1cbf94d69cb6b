// The screen-memory devices (major 7): the characters of a console
// (minors 0-63) and its cells behind a 4-byte header (minors 128-191);
// minors 0 and 128 follow the foreground console as shown.
//
// A copy to or from the program may sleep, and meanwhile the console may
// be freed; so the screen is copied through a kernel buffer a piece at a
// time, the console looked up again for every piece.
#include <vemox/selection.h>
#include <vemox/console_struct.h>
#include <vemox/fs.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int HEADER_SIZE = 4;
constexpr unsigned CHUNK = 256;

struct bh_off {
    bh_off() { disable_bh(CONSOLE_BH); }
    ~bh_off() { enable_bh(CONSOLE_BH); }
    bh_off(const bh_off&) = delete;
    bh_off& operator=(const bh_off&) = delete;
};

struct vcs_target {
    int cons;
    bool viewed;
    bool attr;
};

vcs_target target_of(const inode* i)
{
    unsigned minor = MINOR(i->i_rdev);
    int n = int(minor & 127);
    vcs_target t;
    t.attr = minor & 128;
    t.viewed = n == 0;
    t.cons = n ? n - 1 : fg_console;
    return t;
}

// The device's size, or -ENXIO without its console.
long vcs_size(const vcs_target& t)
{
    if (!vc_cons_allocated(unsigned(t.cons)))
        return -ENXIO;
    const vc_state* vc = vc_cons[t.cons];
    long size = long(vc->vc_rows * vc->vc_cols);
    return t.attr ? size * 2 + HEADER_SIZE : size;
}

// The cell holding byte pos of the device (past the header for the cell
// device).
u16* cell_of(const vcs_target& t, long pos)
{
    long w = t.attr ? (pos - HEADER_SIZE) / 2 : pos;
    return screen_pos(t.cons, int(w), t.viewed);
}

s64 vcs_lseek(file* f, s64 offset, int whence)
{
    long size = vcs_size(target_of(f->f_dentry->d_inode));
    if (size < 0)
        return size;
    s64 end = size;
    if (!llseek_position(f, whence, &end, &offset))
        return -EINVAL;
    if (offset < 0 || offset > size)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

// Finds the console now (the foreground one may have changed) and clips
// the piece at pos to the device: 0, or -ENXIO / -EINVAL.
long settle(vcs_target& t, long pos, unsigned& n)
{
    if (t.viewed)
        t.cons = fg_console;
    long size = vcs_size(t);
    if (size < 0)
        return size;
    if (pos < 0 || pos > size)
        return -EINVAL;
    if (long(n) > size - pos)
        n = unsigned(size - pos);
    return 0;
}

// Fills buf with up to n bytes of the device from pos; the bytes taken,
// or an error. With the console bottom half off.
long read_piece(vcs_target t, long pos, u8* buf, unsigned n)
{
    if (long err = settle(t, pos, n))
        return err;
    vc_state* vc = vc_cons[t.cons];
    for (unsigned i = 0; i < n; i++, pos++) {
        if (t.attr && pos < HEADER_SIZE) {
            const u32 header[HEADER_SIZE] = {vc->vc_rows, vc->vc_cols, vc->vc_x, vc->vc_y};
            buf[i] = u8(header[pos]);
            continue;
        }
        u16 w = vcs_scr_readw(vc, cell_of(t, pos));
        bool high = t.attr && ((pos - HEADER_SIZE) & 1);
        buf[i] = u8(high ? w >> 8 : w);
    }
    return long(n);
}

// Moves count bytes a piece at a time through a kernel buffer: step does
// one piece (the user copy and the screen work) and returns the bytes it
// moved, 0 at the end, or an error. The bytes moved, else the error.
template <typename Step>
ssize_t in_pieces(size_t count, s64* ppos, Step step)
{
    u8* kbuf = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!kbuf)
        return -ENOMEM;
    long pos = long(*ppos);
    ssize_t done = 0;
    while (size_t(done) < count) {
        unsigned want = count - size_t(done) < CHUNK ? unsigned(count - size_t(done)) : CHUNK;
        long n = step(kbuf, pos, want, size_t(done));
        if (n <= 0) {
            if (!done)
                done = n;
            break;
        }
        done += n;
        pos += n;
    }
    kfree(kbuf);
    if (done > 0)
        *ppos = pos;
    return done;
}

ssize_t vcs_read(file* f, char* ubuf, size_t count, s64* ppos)
{
    vcs_target t = target_of(f->f_dentry->d_inode);
    return in_pieces(count, ppos, [&](u8* kbuf, long pos, unsigned want, size_t done) -> long {
        long got;
        {
            bh_off off;
            got = read_piece(t, pos, kbuf, want);
        }
        if (got > 0 && copy_to_user(ubuf + done, kbuf, unsigned(got)))
            return -EFAULT;
        return got;
    });
}

// Stores up to n bytes at pos; the bytes taken, or an error. With the
// console bottom half off.
long write_piece(vcs_target t, long pos, const u8* buf, unsigned n)
{
    bool numbered = !t.viewed;
    if (long err = settle(t, pos, n))
        return err;
    vc_state* vc = vc_cons[t.cons];
    long first = pos;
    for (unsigned i = 0; i < n; i++, pos++) {
        if (t.attr && pos < HEADER_SIZE) {
            // Rows and columns stay; the cursor moves on a numbered console.
            if (numbered && pos == 2)
                gotoxy(vc, buf[i], int(vc->vc_y));
            else if (numbered && pos == 3)
                gotoxy(vc, int(vc->vc_x), buf[i]);
            continue;
        }
        u16* org = cell_of(t, pos);
        u16 w = vcs_scr_readw(vc, org);
        bool high = t.attr && ((pos - HEADER_SIZE) & 1);
        w = high ? u16((w & 0x00ff) | (buf[i] << 8)) : u16((w & 0xff00) | buf[i]);
        vcs_scr_writew(vc, w, org);
    }
    // The written cells are repainted when the console is shown.
    long lo = t.attr ? (first < HEADER_SIZE ? 0 : (first - HEADER_SIZE) / 2) : first;
    long hi = t.attr ? (pos <= HEADER_SIZE ? 0 : (pos - HEADER_SIZE + 1) / 2) : pos;
    if (hi > lo && console_visible(vc))
        update_region(t.cons, reinterpret_cast<unsigned long>(screen_pos(t.cons, int(lo), t.viewed)),
                      int(hi - lo));
    return long(n);
}

ssize_t vcs_write(file* f, const char* ubuf, size_t count, s64* ppos)
{
    vcs_target t = target_of(f->f_dentry->d_inode);
    return in_pieces(count, ppos, [&](u8* kbuf, long pos, unsigned want, size_t done) -> long {
        if (copy_from_user(kbuf, ubuf + done, want))
            return -EFAULT;
        bh_off off;
        return write_piece(t, pos, kbuf, want);
    });
}

int vcs_open(inode* i, file*)
{
    unsigned n = MINOR(i->i_rdev) & 127;
    if (n && !vc_cons_allocated(n - 1))
        return -ENXIO;
    return 0;
}

// llseek read write readdir poll ioctl mmap open
file_operations vcs_fops = {vcs_lseek, vcs_read, vcs_write, nullptr, nullptr, nullptr, nullptr,
                            vcs_open};

}  // namespace

int vcs_init()
{
    int error = register_chrdev(7, "vcs", &vcs_fops);
    if (error)
        printk("unable to get major %d for vcs device", 7);
    return error;
}
