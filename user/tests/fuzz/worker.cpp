// A fuzzing worker: the argument generator, the pools, and the loop that
// picks a family of calls for each step.
#include "fuzz.h"

namespace fuzz {

namespace {

constexpr int SIGALRM = 14, SIGPIPE = 13, SIGTTIN = 21, SIGTTOU = 22, SIGXFSZ = 25, SIGURG = 23,
              SIGIO = 29, SIGHUP = 1, SIGUSR1 = 10;

// The names a worker's path calls use: its own and shared scratch names,
// then the device nodes and /proc files the supervisor listed.
constexpr int max_paths = 512;
const char* paths[max_paths];
int path_count;

void empty_handler(int) {}

void load_paths(worker& w)
{
    static char names[24][40];
    int n = 0;
    for (int k = 0; k < 8; k++)
        snprintf(names[n++], sizeof(names[0]), "%s/w%d/f%d", scratch_dir, w.index, k);
    for (int k = 0; k < 8; k++)
        snprintf(names[n++], sizeof(names[0]), "%s/s%d", scratch_dir, k);
    for (int k = 0; k < 4; k++)
        snprintf(names[n++], sizeof(names[0]), "%s/w%d/d%d/x", scratch_dir, w.index, k);
    for (int k = 0; k < 4; k++)
        snprintf(names[n++], sizeof(names[0]), "%s/w%d/d%d", scratch_dir, w.index, k);
    for (int k = 0; k < n; k++)
        paths[path_count++] = names[k];
    // The supervisor's list: one path a line.
    static char list[16384];
    long len = read_file_text("/tmp/fzpaths", list, sizeof(list));
    char* p = list;
    while (len > 0 && *p && path_count < max_paths) {
        char* end = strchr(p, '\n');
        if (end)
            *end = 0;
        if (*p)
            paths[path_count++] = p;
        if (!end)
            break;
        p = end + 1;
    }
}

void pick_and_run(worker& w)
{
    // Weights: the families the run is after come up more often.
    struct family {
        void (*run)(worker&);
        unsigned weight;
        bool root_only;
    };
    // In the order of family_names.
    static const family families[] = {
        {fuzz_files, 10, false},   {fuzz_paths, 6, false},  {fuzz_devices, 10, false},
        {fuzz_sockets, 18, false}, {fuzz_ipc, 8, false},    {fuzz_ptrace, 5, false},
        {fuzz_select, 6, false},   {fuzz_locks, 7, false},  {fuzz_memory, 8, false},
        {fuzz_modules, 3, true},   {fuzz_sysctl, 3, false}, {fuzz_swap, 2, true},
        {fuzz_mounts, 4, true},    {fuzz_misc, 4, false},
    };
    static_assert(sizeof(families) / sizeof(families[0]) == family_count);
    auto in_run = [&](unsigned k) {
        return (w.cfg->root || !families[k].root_only) && !in_list(w.cfg->skip, family_names[k]);
    };
    unsigned total = 0;
    for (unsigned k = 0; k < family_count; k++)
        if (in_run(k))
            total += families[k].weight;
    if (!total)
        return;
    unsigned pick = w.r.below(total);
    for (unsigned k = 0; k < family_count; k++) {
        const family& f = families[k];
        if (!in_run(k))
            continue;
        if (pick < f.weight) {
            __atomic_fetch_add(&w.counters->family[k], 1, __ATOMIC_RELAXED);
            f.run(w);
            return;
        }
        pick -= f.weight;
    }
}

}  // namespace

const char* const family_names[family_count] = {"files", "paths",  "devices", "sockets", "ipc",   "ptrace", "select",
                                                "locks", "memory", "modules", "sysctl",  "swap",  "mounts", "misc"};

bool in_list(const char* list, const char* name)
{
    size_t n = strlen(name);
    for (const char* p = list; p && *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == n && !strncmp(p, name, n))
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

bool avoiding(const config& cfg, const char* fault) { return in_list(cfg.avoid, fault); }

unsigned long value(worker& w)
{
    static const unsigned long edges[] = {0,          1,          2,          3,          4,          7,
                                          8,          16,         64,         255,        256,        1024,
                                          4095,       4096,       4097,       65535,      65536,      0x7fffffff,
                                          0x80000000, 0xfffffff0, 0xffffffff, 0xfffffffe, 0xc0000000, 0xbffff000};
    switch (w.r.below(8)) {
    case 0: case 1: case 2:
        return w.r.below(32);
    case 3: case 4:
        return edges[w.r.below(sizeof(edges) / sizeof(edges[0]))];
    case 5:
        return 1ul << w.r.below(32);
    case 6:
        return w.r.below(8192);
    default:
        return w.r.u32();
    }
}

unsigned long pointer(worker& w)
{
    switch (w.r.below(16)) {
    case 0:
        return 0;
    case 1:
        return 0xc0000000ul + (w.r.u32() & 0x3ffffffc);
    case 2:
        return 0x1000;
    case 3:
        return (unsigned long)w.guard;
    case 4:
        return w.r.u32();
    default:
        return (unsigned long)(w.buf + (w.r.below(16) == 0 ? w.r.below(65536) : 0));
    }
}

void scribble(worker& w, unsigned char* p, unsigned n)
{
    unsigned mode = w.r.below(4);
    for (unsigned k = 0; k < n; k++)
        p[k] = mode == 0 ? 0 : mode == 1 ? 0xff : (unsigned char)w.r.u32();
}

int any_fd(worker& w)
{
    if (w.r.one_in(12))
        return int(value(w));
    int start = int(w.r.below(max_fds));
    for (int k = 0; k < max_fds; k++) {
        fd_slot& s = w.fds[(start + k) % max_fds];
        if (s.kind != FD_FREE && !s.disk_guard)
            return s.fd;
    }
    return int(w.r.below(16));
}

fd_slot* slot_of(worker& w, fd_kind kind)
{
    int start = int(w.r.below(max_fds));
    for (int k = 0; k < max_fds; k++) {
        fd_slot& s = w.fds[(start + k) % max_fds];
        if (s.kind == kind)
            return &s;
    }
    return nullptr;
}

int fd_of(worker& w, fd_kind kind)
{
    fd_slot* s = slot_of(w, kind);
    return s ? s->fd : -1;
}

void keep_fd(worker& w, int fd, fd_kind kind, unsigned char family, unsigned char type)
{
    if (fd < 0)
        return;
    fd_slot* free_slot = nullptr;
    for (fd_slot& s : w.fds) {
        if (s.kind != FD_FREE && s.fd == fd)
            free_slot = &s;  // the number was reused after a close the pool missed
    }
    if (!free_slot) {
        for (fd_slot& s : w.fds)
            if (s.kind == FD_FREE) {
                free_slot = &s;
                break;
            }
    }
    if (!free_slot) {
        free_slot = &w.fds[w.r.below(max_fds)];
        if (free_slot->fd != fd)
            close(free_slot->fd);
    }
    *free_slot = {fd, kind, family, type, false, false};
}

const char* any_path(worker& w)
{
    if (w.r.one_in(40))
        return (const char*)pointer(w);
    return paths[w.r.below(path_count)];
}

// The trace goes to the console through a descriptor of its own: the
// worker's first three lead nowhere, so that wild calls on them spare the
// console the log is read from.
constexpr int trace_fd = 63;

void note(worker& w, const char* what, long a, long b, long c)
{
    if (w.cfg->trace)
        dprintf(trace_fd, "fuzz-trace: w%d %s %lx %lx %lx\n", w.index, what, a, b, c);
}

void run_worker(const config& cfg, shared* counters, int index, uint64_t seed)
{
    static worker w;
    w.r.s = seed;
    w.cfg = &cfg;
    w.counters = counters;
    w.index = index;
    for (fd_slot& s : w.fds)
        s.kind = FD_FREE;
    // Scratch buffer with an unmapped page after it.
    w.buf = (unsigned char*)mmap(nullptr, 65536 + 4096, 3, 0x22, -1, 0);
    if (w.buf == (unsigned char*)-1)
        _exit(2);
    munmap(w.buf + 65536, 4096);
    w.guard = w.buf + 65535;
    load_paths(w);
    if (cfg.trace)
        dup2(1, trace_fd);
    int null = open("/dev/null", 2);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    if (null > 2)
        close(null);
    // Calls that wait are cut short by the alarm; the signals a wild call
    // may raise against the worker itself are ignored.
    set_signal(SIGALRM, (unsigned long)empty_handler);
    set_signal(SIGUSR1, (unsigned long)empty_handler);
    static const int ignored[] = {SIGPIPE, SIGTTIN, SIGTTOU, SIGXFSZ, SIGURG, SIGIO, SIGHUP};
    for (int sig : ignored)
        set_signal(sig, 1);
    char dir[40];
    snprintf(dir, sizeof(dir), "%s/w%d", scratch_dir, index);
    mkdir(dir, 0777);
    for (unsigned n = 0; n < cfg.calls; n++) {
        alarm(1);
        pick_and_run(w);
        __atomic_fetch_add(&counters->calls[index % 32], 1, __ATOMIC_RELAXED);
    }
    alarm(0);
}

}  // namespace fuzz
