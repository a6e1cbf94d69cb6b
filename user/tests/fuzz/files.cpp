// Fuzzed calls on files, names, device nodes, select and poll, locks and
// the rest of the per-process calls.
#include "fuzz.h"
#include <uapi/fcntl.h>
#include <uapi/termios.h>

namespace fuzz {

namespace {

constexpr int O_ACCMODE = 3, O_CREAT = 0100, O_TRUNC = 01000, O_APPEND = 02000, O_NONBLOCK = 04000,
              O_NOCTTY = 0400;

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return __syscall(n, a, b, c, d, e);
}

bool is_disk_under_check(const char* path)
{
    // The disk the host checks afterwards: its nodes are opened read-only
    // and get no requests but the ones that only read.
    return !strncmp(path, "/dev/hda", 8) || !strncmp(path, "/tmp/fznodes/b3-", 16);
}

// Nodes a wild write or request would take the run itself down with: the
// serial console the log is read from, memory and I/O ports, and the RAM
// disk the root lives on.
bool is_harness_node(const char* path)
{
    static const char* const nodes[] = {"/dev/console", "/dev/ttyS0", "/dev/tty", "/dev/mem", "/dev/kmem",
                                        "/dev/port", "/tmp/fznodes/c5-1", "/tmp/fznodes/c4-64",
                                        "/tmp/fznodes/c1-1", "/tmp/fznodes/c1-2", "/tmp/fznodes/c1-4",
                                        "/dev/ram0", "/tmp/fznodes/b1-0"};
    for (const char* n : nodes)
        if (!strcmp(path, n))
            return true;
    // Root's writes into /proc would reach the supervisor's memory and the
    // kernel's tables: those files are read.
    return !strncmp(path, "/proc", 5);
}

int open_any(worker& w, bool devices)
{
    const char* path = any_path(w);
    if ((unsigned long)path < 0x10000 || (unsigned long)path >= 0xc0000000ul)
        return int(sys(NR_sys_open, long(path), long(value(w)), 0644));
    bool dev = !strncmp(path, "/dev/", 5) || !strncmp(path, node_dir, strlen(node_dir));
    if (devices && !dev)
        return -1;
    if (avoiding(*w.cfg, "floppy") && (!strncmp(path, "/dev/fd", 7) || !strncmp(path, "/tmp/fznodes/b2-", 16)))
        return -1;
    int flags = int(w.r.below(3)) | (w.r.one_in(2) ? O_NONBLOCK : 0) | O_NOCTTY;
    if (!dev && w.r.one_in(2))
        flags |= O_CREAT;
    if (!dev && w.r.one_in(6))
        flags |= O_TRUNC;
    if (w.r.one_in(8))
        flags |= O_APPEND;
    bool guard = is_disk_under_check(path);
    if (w.cfg->root && (guard || is_harness_node(path)))
        flags = (flags & ~O_ACCMODE & ~O_TRUNC) | O_NONBLOCK;
    note(w, "open", long(path), flags);
    int fd = int(sys(NR_sys_open, long(path), flags, 0666));
    if (fd >= 0) {
        bool proc = !strncmp(path, "/proc", 5);
        keep_fd(w, fd, dev ? FD_DEV : proc ? FD_PROC : FD_FILE);
        for (fd_slot& s : w.fds)
            if (s.fd == fd && s.kind != FD_FREE)
                s.disk_guard = guard || is_harness_node(path);
    }
    return fd;
}

// A descriptor that may take writes and requests of any kind.
int wild_fd(worker& w)
{
    for (int tries = 0; tries < 4; tries++) {
        int fd = any_fd(w);
        bool guarded = false;
        for (fd_slot& s : w.fds)
            if (s.kind != FD_FREE && s.fd == fd && s.disk_guard)
                guarded = true;
        if (!guarded)
            return fd;
    }
    return -1;
}

}  // namespace

void fuzz_files(worker& w)
{
    unsigned long p = pointer(w);
    unsigned long n = w.r.one_in(4) ? value(w) : w.r.below(4096);
    switch (w.r.below(16)) {
    case 0: case 1:
        open_any(w, false);
        break;
    case 2: {
        int fd = any_fd(w);
        note(w, "read", fd, p, n);
        sys(NR_sys_read, fd, long(p), long(n));
        break;
    }
    case 3: {
        int fd = wild_fd(w);
        scribble(w, w.buf, 4096);
        note(w, "write", fd, p, n);
        sys(NR_sys_write, fd, long(p), long(n));
        break;
    }
    case 4: {
        int fd = any_fd(w);
        sys(NR_sys_lseek, fd, long(value(w)), long(w.r.below(4)));
        break;
    }
    case 5: {
        iovec* v = (iovec*)w.buf;
        unsigned count = w.r.one_in(6) ? unsigned(value(w)) : w.r.below(9);
        for (unsigned k = 0; k < 8; k++) {
            v[k].iov_base = (void*)(w.r.one_in(4) ? pointer(w) : (unsigned long)(w.buf + 1024 + 512 * k));
            v[k].iov_len = w.r.one_in(5) ? value(w) : w.r.below(512);
        }
        bool writes = w.r.one_in(2);
        int fd = writes ? wild_fd(w) : any_fd(w);
        note(w, writes ? "writev" : "readv", fd, count);
        sys(writes ? NR_sys_writev : NR_sys_readv, fd, long(v), long(count));
        break;
    }
    case 6: {
        bool writes = w.r.one_in(2);
        int fd = writes ? wild_fd(w) : any_fd(w);
        sys(writes ? NR_sys_pwrite : NR_sys_pread, fd, long(p), long(n), long(value(w)));
        break;
    }
    case 7:
        sys(NR_sys_ftruncate, wild_fd(w), long(w.r.one_in(4) ? value(w) : w.r.below(300000)));
        break;
    case 8:
        sys(NR_sys_getdents, any_fd(w), long(p), long(n));
        break;
    case 9:
        sys(NR_sys_newfstat, any_fd(w), long(pointer(w)));
        break;
    case 10: {
        int fd = any_fd(w);
        note(w, "close", fd);
        sys(NR_sys_close, fd);
        for (fd_slot& s : w.fds)
            if (s.kind != FD_FREE && s.fd == fd)
                s.kind = FD_FREE;
        break;
    }
    case 11: {
        int fd = int(sys(w.r.one_in(2) ? NR_sys_dup : NR_sys_dup2, any_fd(w), long(w.r.below(64))));
        if (fd >= 0)
            keep_fd(w, fd, FD_FILE);
        break;
    }
    case 12: {
        int fds[2];
        if (w.r.one_in(20)) {
            sys(NR_sys_pipe, long(pointer(w)));
        } else if (sys(NR_sys_pipe, long(fds)) == 0) {
            keep_fd(w, fds[0], FD_PIPE);
            keep_fd(w, fds[1], FD_PIPE);
        }
        break;
    }
    case 13: {
        int cmd = int(w.r.below(16));
        if (cmd == F_SETLKW || cmd == 14)
            cmd = F_GETFL;
        sys(NR_sys_fcntl, any_fd(w), cmd, long(w.r.one_in(2) ? value(w) : pointer(w)));
        break;
    }
    case 14: {
        // sendfile between two pool descriptors.
        long off = long(w.r.below(8192));
        sys(NR_sys_sendfile, wild_fd(w), any_fd(w), w.r.one_in(3) ? long(pointer(w)) : long(&off),
            long(w.r.below(20000)));
        break;
    }
    default: {
        int fd = any_fd(w);
        sys(w.r.one_in(2) ? NR_sys_fsync : NR_sys_fdatasync, fd);
        break;
    }
    }
}

void fuzz_paths(worker& w)
{
    const char* a = any_path(w);
    const char* b = any_path(w);
    // Only names under the scratch directory are changed: the rest are
    // what the run itself stands on. /proc is the exception the known
    // fault is about (removing a registered entry).
    auto changeable = [&](const char* path) {
        if ((unsigned long)path < 0x10000 || (unsigned long)path >= 0xc0000000ul)
            return true;
        if (!strncmp(path, "/proc/", 6))
            return !avoiding(*w.cfg, "proc-unlink") && !strncmp(path, "/proc/net/", 10);
        return !strncmp(path, scratch_dir, strlen(scratch_dir));
    };
    struct stat st;
    switch (w.r.below(14)) {
    case 0:
        note(w, "stat", long(a));
        sys(NR_sys_newstat, long(a), w.r.one_in(8) ? long(pointer(w)) : long(&st));
        break;
    case 1:
        sys(NR_sys_newlstat, long(a), long(&st));
        break;
    case 2:
        if (changeable(a)) {
            note(w, "unlink", long(a));
            sys(NR_sys_unlink, long(a));
        }
        break;
    case 3:
        if (changeable(a) && changeable(b))
            sys(NR_sys_rename, long(a), long(b));
        break;
    // Links only between scratch names: a scratch name for a node of the
    // checked disk would let root's writes past the guard.
    case 4:
        if (changeable(a) && changeable(b))
            sys(NR_sys_link, long(a), long(b));
        break;
    case 5:
        if (changeable(a) && changeable(b))
            sys(NR_sys_symlink, long(a), long(b));
        break;
    case 6:
        if (changeable(a))
            sys(NR_sys_mkdir, long(a), long(w.r.below(01000)));
        break;
    case 7:
        if (changeable(a))
            sys(NR_sys_rmdir, long(a));
        break;
    case 8:
        sys(NR_sys_readlink, long(a), long(pointer(w)), long(value(w)));
        break;
    case 9:
        if (changeable(a))
            sys(NR_sys_chmod, long(a), long(w.r.below(07777)));
        break;
    case 10:
        sys(NR_sys_access, long(a), long(w.r.below(8)));
        break;
    case 11:
        if (changeable(a))
            sys(NR_sys_truncate, long(a), long(w.r.below(100000)));
        break;
    case 12: {
        // FIFOs, files and sockets with any bits; device nodes are the
        // supervisor's (see above).
        static const long kinds[] = {010000, 0100000, 0140000, 0};
        long mode = long(kinds[w.r.below(4)] | (value(w) & 07777));
        if (changeable(a))
            sys(NR_sys_mknod, long(a), mode, long(value(w)));
        break;
    }
    default:
        sys(NR_sys_statfs, long(a), long(pointer(w)));
        break;
    }
}

void fuzz_devices(worker& w)
{
    int fd = -1;
    if (w.r.one_in(3))
        fd = open_any(w, true);
    fd_slot* s = slot_of(w, w.r.one_in(5) ? FD_PTY : FD_DEV);
    if (fd < 0 && s)
        fd = s->fd;
    if (fd < 0) {
        if (w.r.one_in(2)) {
            int m = int(sys(NR_sys_open, long("/dev/ptmx"), 2 | O_NONBLOCK | O_NOCTTY));
            keep_fd(w, m, FD_PTY);
            // And often its slave, unlocked, so that both ends have
            // readers, writers and closers.
            unsigned number = 0;
            if (m >= 0 && w.r.one_in(2) && sys(NR_sys_ioctl, m, long(TIOCGPTN), long(&number)) == 0) {
                int unlock = 0;
                sys(NR_sys_ioctl, m, long(TIOCSPTLCK), long(&unlock));
                char slave[24];
                snprintf(slave, sizeof(slave), "/dev/pts/%u", number);
                note(w, "pty-slave", long(number));
                keep_fd(w, int(sys(NR_sys_open, long(slave), 2 | (w.r.one_in(2) ? O_NONBLOCK : 0) | O_NOCTTY)),
                        FD_PTY);
            }
        }
        return;
    }
    bool guard = false;
    for (fd_slot& t : w.fds)
        if (t.kind != FD_FREE && t.fd == fd)
            guard = t.disk_guard;
    // Request numbers: the type bytes the drivers use, with direction and
    // size bits now and then.
    static const unsigned char types[] = {0x54, 0x12, 0x03, 0x4c, 0x09, 0x53, 0x02, 0x46, 0x4b,
                                          0x56, 0x89, 0x70, 0x52, 0x50, 0x4d, 0x00, 0x01, 0x05};
    unsigned long cmd;
    if (w.r.one_in(10))
        cmd = w.r.u32();
    else {
        cmd = (unsigned long)types[w.r.below(sizeof(types))] << 8 | w.r.below(w.r.one_in(2) ? 32 : 256);
        if (w.r.one_in(4))
            cmd |= (unsigned long)w.r.below(4) << 30 | (unsigned long)w.r.below(0x400) << 16;
    }
    if (guard) {
        // Only the size and geometry questions on the checked disk.
        static const unsigned long reads[] = {0x1260, 0x1268, 0x0301, 0x1263, 0x127a};
        cmd = reads[w.r.below(5)];
    }
    unsigned long arg = w.r.one_in(2) ? pointer(w) : value(w);
    if (arg == (unsigned long)w.buf)
        scribble(w, w.buf, 512);
    note(w, "ioctl", fd, long(cmd), long(arg));
    sys(NR_sys_ioctl, fd, long(cmd), long(arg));
    if (!guard && w.r.one_in(3)) {
        char small[64];
        note(w, "read-dev", fd);
        sys(NR_sys_read, fd, long(small), long(sizeof(small)));
    }
}

void fuzz_select(worker& w)
{
    if (w.r.one_in(2)) {
        // select over the pool, or over any bits.
        unsigned long* sets = (unsigned long*)w.buf;
        for (int k = 0; k < 3 * 32; k++)
            sets[k] = 0;
        for (fd_slot& s : w.fds)
            if (s.kind != FD_FREE && w.r.one_in(2))
                sets[32 * w.r.below(3) + s.fd / 32] |= 1ul << (s.fd % 32);
        if (w.r.one_in(10))
            scribble(w, w.buf, 384);
        long tv[2] = {0, long(w.r.below(20000))};
        int nfds = w.r.one_in(8) ? int(value(w)) : 64;
        unsigned long tvp = w.r.one_in(8) ? (w.r.one_in(2) ? 0 : pointer(w)) : (unsigned long)tv;
        auto set = [&](int k) { return w.r.one_in(10) ? long(pointer(w)) : long(sets + 32 * k); };
        if (w.r.one_in(3)) {
            long block[5] = {nfds, set(0), set(1), set(2), long(tvp)};
            note(w, "old_select", nfds);
            sys(NR_old_select, long(block));
        } else {
            note(w, "select", nfds);
            sys(NR_sys_select, nfds, set(0), set(1), set(2), long(tvp));
        }
        return;
    }
    struct pfd {
        int fd;
        short events, revents;
    };
    pfd* p = (pfd*)w.buf;
    unsigned n = w.r.below(12);
    for (unsigned k = 0; k < n; k++) {
        p[k].fd = w.r.one_in(10) ? -1 : any_fd(w);
        p[k].events = short(w.r.one_in(3) ? w.r.u32() : 0x5);
        p[k].revents = 0;
    }
    unsigned long count = w.r.one_in(10) ? value(w) : n;
    note(w, "poll", long(count));
    sys(NR_sys_poll, w.r.one_in(12) ? long(pointer(w)) : long(p), long(count),
        long(w.r.one_in(4) ? -1 : w.r.below(30)));
}

void fuzz_locks(worker& w)
{
    // Lock files shared by every worker, so that locks meet other owners.
    if (w.r.one_in(6) || fd_of(w, FD_FILE) < 0) {
        char path[40];
        snprintf(path, sizeof(path), "%s/lock%u", scratch_dir, w.r.below(3));
        keep_fd(w, int(sys(NR_sys_open, long(path), O_CREAT | 2, 0666)), FD_FILE);
        if (w.r.one_in(10))  // mandatory locking: set-group-ID without group execute
            sys(NR_sys_chmod, long(path), w.r.one_in(2) ? 02666 : 0666);
    }
    int fd = w.r.one_in(8) ? any_fd(w) : fd_of(w, FD_FILE);
    if (w.r.one_in(3)) {
        static const int ops[] = {1, 2, 8, 5, 6, 12, 0, 3};
        note(w, "flock", fd);
        sys(NR_sys_flock, fd, long(ops[w.r.below(8)]));
        return;
    }
    flock* l = (flock*)w.buf;
    l->l_type = short(w.r.one_in(8) ? w.r.u32() : w.r.below(3));
    l->l_whence = short(w.r.one_in(8) ? w.r.u32() : w.r.below(3));
    l->l_start = long(w.r.one_in(6) ? value(w) : w.r.below(200));
    l->l_len = long(w.r.one_in(6) ? value(w) : long(w.r.below(100)) - 20);
    l->l_pid = 0;
    static const int cmds[] = {F_GETLK, F_SETLK, F_SETLK, F_SETLKW, 12, 13, 14};
    int cmd = cmds[w.r.below(7)];
    if (cmd == F_SETLKW || cmd == 14)
        alarm(1);  // a deadlock the kernel misses ends here
    note(w, "fcntl-lock", fd, cmd, long(l->l_start));
    sys(NR_sys_fcntl, fd, cmd, w.r.one_in(12) ? long(pointer(w)) : long(l));
    if (w.r.one_in(4)) {
        // Reads and writes that meet the locks (mandatory ones block).
        sys(NR_sys_pwrite, fd, long(w.buf + 64), long(w.r.below(64)), long(w.r.below(200)));
    }
}

void fuzz_misc(worker& w)
{
    switch (w.r.below(10)) {
    case 0: {
        pid_t pid = pid_t(sys(NR_sys_fork));
        if (pid == 0) {
            // A child that holds the pool's descriptors a moment and leaves.
            for (int k = 0; k < 20; k++)
                sys(NR_sys_sched_yield);
            _exit(0);
        }
        if (pid > 0)
            sys(NR_sys_waitpid, pid, 0, 0);
        break;
    }
    case 1:
        sys(NR_sys_getrusage, long(w.r.below(3)) - 1, long(pointer(w)));
        break;
    case 2:
        sys(NR_sys_setrlimit, long(w.r.below(12)), long(pointer(w)));
        break;
    case 3:
        sys(NR_sys_sysinfo, long(pointer(w)));
        break;
    case 4:
        sys(NR_sys_uname, long(pointer(w)));
        break;
    case 5:
        sys(NR_sys_getgroups, long(value(w)), long(pointer(w)));
        break;
    case 6:
        sys(NR_sys_sigaltstack, long(pointer(w)), long(pointer(w)));
        break;
    case 7:
        sys(NR_sys_getcwd, long(pointer(w)), long(value(w)));
        break;
    case 8:
        sys(NR_sys_wait4, -1, long(pointer(w)), 1, long(pointer(w)));
        break;
    default:
        // Root's workers stay in the ordinary class: one that spins at a
        // fixed priority would starve the supervisor.
        sys(NR_sys_sched_setscheduler, 0, w.cfg->root ? 0 : long(w.r.below(3)), long(pointer(w)));
        sys(NR_sys_sched_setscheduler, 0, 0, long(w.buf));
        break;
    }
}

}  // namespace fuzz
