// Fuzzed memory calls over the worker's own mappings: mmap, munmap,
// mprotect, mlock and the rest, mremap, msync and brk, with the pages
// touched through the kernel (a refused touch is an error, not a signal).
#include "fuzz.h"
#include <uapi/mman.h>

namespace fuzz {

namespace {

constexpr unsigned long PAGE = 4096;

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return __syscall(n, a, b, c, d, e);
}

map_slot* some_map(worker& w)
{
    int start = int(w.r.below(max_maps));
    for (int k = 0; k < max_maps; k++) {
        map_slot& m = w.maps[(start + k) % max_maps];
        if (m.len)
            return &m;
    }
    return nullptr;
}

bool overlaps(unsigned long addr, unsigned long len, unsigned long from, unsigned long to)
{
    unsigned long end = addr + len < addr ? ~0ul : addr + len;
    return addr < to && end > from;
}

// A range in or around a mapping of the pool, now and then anywhere but
// over the worker's program, heap, stack or scratch buffer (its death
// would only cut the run short).
void range(worker& w, unsigned long& addr, unsigned long& len)
{
    map_slot* m = some_map(w);
    if (!m || w.r.one_in(10)) {
        addr = value(w) & ~(w.r.one_in(4) ? 0ul : PAGE - 1);
        len = value(w);
        unsigned long heap = (unsigned long)__syscall(NR_sys_brk, 0) + (8ul << 20);
        unsigned long buf = (unsigned long)w.buf;
        unsigned long c = (unsigned long)w.counters;
        if (overlaps(addr, len, 0x08048000, heap) || overlaps(addr, len, buf, buf + 69632) ||
            overlaps(addr, len, 0xbf000000, 0xc0000000) || overlaps(addr, len, c, c + PAGE))
            addr |= 0xc0000000;
        return;
    }
    unsigned pages = unsigned(m->len / PAGE);
    addr = m->addr + PAGE * w.r.below(pages + 1) - (w.r.one_in(8) ? PAGE : 0);
    len = PAGE * (1 + w.r.below(pages + 1));
    if (w.r.one_in(8))
        addr += w.r.below(PAGE);
    if (w.r.one_in(8))
        len += w.r.below(PAGE);
    // Ranges run past their mapping now and then: never into the page the
    // supervisor counts the calls in.
    unsigned long c = (unsigned long)w.counters;
    if (overlaps(addr, len, c, c + PAGE))
        addr |= 0xc0000000;
}

void touch(worker& w, unsigned long addr, unsigned long len, bool write)
{
    static int zero = -1, null = -1;
    if (zero < 0)
        zero = int(sys(NR_sys_open, long("/dev/zero"), 0));
    if (null < 0)
        null = int(sys(NR_sys_open, long("/dev/null"), 1));
    if (len > 256 * 1024)
        len = 256 * 1024;
    note(w, write ? "touch-write" : "touch-read", long(addr), long(len));
    sys(NR_sys_read, write ? zero : null, long(addr), long(len));
    if (!write)
        sys(NR_sys_write, null, long(addr), long(len));
}

}  // namespace

void fuzz_memory(worker& w)
{
    unsigned long addr, len;
    switch (w.r.below(13)) {
    case 0: case 1: {
        len = PAGE * (1 + w.r.below(w.r.one_in(8) ? 256 : 16));
        int prot = int(w.r.one_in(6) ? value(w) & 7 : 3);
        int flags = w.r.one_in(2) ? 0x22 : 0x21;  // private or shared, anonymous
        int fd = -1;
        unsigned long off = 0;
        if (w.r.one_in(3)) {
            fd_slot* s = slot_of(w, w.r.one_in(3) ? FD_DEV : FD_FILE);
            if (s && !s->disk_guard) {
                fd = s->fd;
                flags &= ~0x20;
                off = PAGE * w.r.below(8);
            }
        }
        if (w.r.one_in(10))
            flags = int(value(w)) & ~0x10;  // anything but a fixed place
        note(w, "mmap", long(len), prot, flags);
        unsigned long block[6] = {0, len, (unsigned long)prot, (unsigned long)flags, (unsigned long)fd, off};
        long r = sys(NR_old_mmap, long(block));
        if (r < 0 && r > -4096)
            break;
        map_slot& m = w.maps[w.r.below(max_maps)];
        if (m.len)
            sys(NR_sys_munmap, long(m.addr), long(m.len));
        m = {(unsigned long)r, len};
        if (prot & 2)
            for (unsigned long p = 0; p < len; p += PAGE * (1 + w.r.below(4)))
                touch(w, m.addr + p, 16, true);
        break;
    }
    case 2:
        range(w, addr, len);
        note(w, "munmap", long(addr), long(len));
        sys(NR_sys_munmap, long(addr), long(len));
        break;
    case 3:
        range(w, addr, len);
        note(w, "mprotect", long(addr), long(len));
        sys(NR_sys_mprotect, long(addr), long(len), long(w.r.one_in(8) ? value(w) : w.r.below(8)));
        break;
    case 4:
        range(w, addr, len);
        note(w, "mlock", long(addr), long(len));
        sys(w.r.one_in(2) ? NR_sys_mlock : NR_sys_munlock, long(addr), long(len));
        break;
    case 5:
        if (w.r.one_in(4))
            sys(NR_sys_mlockall, long(w.r.one_in(6) ? value(w) : w.r.below(4)));
        else
            sys(NR_sys_munlockall);
        break;
    case 6: case 7: {
        range(w, addr, len);
        if (w.r.one_in(10) && !avoiding(*w.cfg, "mremap-wrap"))
            len = 0u - addr + PAGE * w.r.below(4);  // an old range past the top of the address space
        unsigned long newlen = PAGE * (1 + w.r.below(64));
        if (w.r.one_in(10))
            newlen = value(w);
        unsigned long flags = w.r.one_in(2) ? MREMAP_MAYMOVE : (w.r.one_in(8) ? value(w) : 0);
        note(w, "mremap", long(addr), long(len), long(newlen));
        long r = sys(NR_sys_mremap, long(addr), long(len), long(newlen), long(flags));
        if (r >= 0 || r < -4095) {
            map_slot& m = w.maps[w.r.below(max_maps)];
            if (m.len && m.addr != addr)
                sys(NR_sys_munmap, long(m.addr), long(m.len));
            m = {(unsigned long)r, newlen};
        }
        break;
    }
    case 8:
        range(w, addr, len);
        sys(NR_sys_msync, long(addr), long(len), long(w.r.one_in(6) ? value(w) : 1 << w.r.below(3)));
        break;
    case 9: case 10:
        range(w, addr, len);
        touch(w, addr, len, w.r.one_in(2));
        break;
    case 11: {
        long cur = sys(NR_sys_brk, 0);
        long to = w.r.one_in(6) ? long(value(w)) : cur + long(w.r.below(64) * PAGE) - 16 * long(PAGE);
        // Never below the runtime's own heap: the allocator lives there.
        if (to >= cur || w.r.one_in(4)) {
            note(w, "brk", to);
            if (to >= cur)
                sys(NR_sys_brk, to);
        }
        break;
    }
    default: {
        // Pressure: a few megabytes touched and given back, so that
        // reclaim and swap run under the other calls.
        len = (2 + w.r.below(7)) << 20;
        unsigned long block[6] = {0, len, 3, 0x22, (unsigned long)-1, 0};
        long r = sys(NR_old_mmap, long(block));
        if (r < 0 && r > -4096)
            break;
        note(w, "pressure", long(len));
        for (unsigned long p = 0; p < len; p += PAGE)
            ((volatile char*)r)[p] = 1;
        sys(NR_sys_munmap, r, long(len));
        break;
    }
    }
}

}  // namespace fuzz
