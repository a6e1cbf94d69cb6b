// The fuzzer's supervisor, run as the first program: it mounts the disk
// the host prepared, makes a node for every registered device, measures
// the machine, and runs rounds of workers (as root, or as two ordinary
// users). After every round it ends whatever is left; at the end it
// judges what the workers left behind: processes that do not die, locks
// still listed, file systems that cannot be unmounted, modules that cannot
// be removed, memory not given back, socket lists that loop or keep socks
// (also watched while the workers run), and TCP closes that never end.
//
// Settings come from one environment string (a word of the kernel command
// line), FUZZ=key:value/key:value...: seed, calls (per worker and round),
// workers, seconds (rounds go on until then; 0: one round), user:1
// (workers without root's rights), image (modules of that image), avoid
// (known faults to steer round, comma-separated: floppy,
// netlink-null-name, mcast-accept, proc-unlink, unix-listener-cycle,
// module-init, mremap-wrap), skip (families of calls left out,
// comma-separated, by the names of the summary's steps: to find which
// family a fault needs), round (start at this round, to replay one),
// trace:1 (every call printed before it is made).
#include "fuzz.h"
#include <uapi/in.h>
#include <uapi/ipc.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/termios.h>

using namespace fuzz;

namespace {

constexpr int SIGKILL = 9;

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return __syscall(n, a, b, c, d, e);
}

char text[32768];

// The number after the spaces at p (the /proc tables pad their columns).
long number_at(const char* p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return strtol(p, nullptr, 10);
}

// Hundredths of a second since start-up: the clock ticks times() returns,
// which takes no memory. Reading /proc/uptime takes a page, which the
// memory pressure the workers make may refuse: a clock that then read 0
// kept a round's deadline from passing.
unsigned long uptime_centis()
{
    return (unsigned long)sys(NR_sys_times, 0);
}

// The settings: one word of the kernel command line, FUZZ=key:value/...,
// since the first program gets only a few environment strings.
char settings[512];

const char* setting(const char* key)
{
    size_t n = strlen(key);
    for (char* p = settings; p && *p;) {
        if (!strncmp(p, key, n) && p[n] == ':')
            return p + n + 1;
        p = strchr(p, '/');
        if (p)
            p++;
    }
    return nullptr;
}

uint64_t number(const char* key, uint64_t fallback)
{
    const char* v = setting(key);
    if (!v || !*v || *v == '/')
        return fallback;
    uint64_t n = 0;
    bool hex = v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    for (const char* p = v + (hex ? 2 : 0); *p; p++) {
        int d = isdigit(*p) ? *p - '0' : hex && isxdigit(*p) ? (tolower(*p) - 'a' + 10) : -1;
        if (d < 0)
            break;
        n = n * (hex ? 16 : 10) + unsigned(d);
    }
    return n;
}

// A text setting, copied out up to its end.
const char* text_setting(const char* key, const char* fallback, char* out, size_t size)
{
    const char* v = setting(key);
    if (!v)
        return fallback;
    size_t n = 0;
    while (v[n] && v[n] != '/' && n + 1 < size) {
        out[n] = v[n];
        n++;
    }
    out[n] = 0;
    return out;
}

uint64_t worker_seed(uint64_t seed, unsigned round, unsigned index)
{
    rng r{seed ^ (uint64_t(round) << 32) ^ index};
    r.next();
    return r.next();
}

// ---- the machine before and after ----------------------------------------

struct pid_set {
    int pids[128];
    int count;
};

// Calls each(name) for every entry of the open directory fd; false when
// it could not be read to its end.
template <typename F>
bool read_entries(int fd, F each)
{
    static char dents[8192];
    long n;
    while ((n = sys(NR_sys_getdents, fd, long(dents), sizeof(dents))) > 0)
        for (long off = 0; off < n;) {
            dirent_record* d = (dirent_record*)(dents + off);
            off += d->d_reclen;
            each(d->d_name);
        }
    return n == 0;
}

// Calls each(name) for every entry of directory dir; false when the
// directory could not be read to its end.
template <typename F>
bool for_each_entry(const char* dir, F each)
{
    int fd = int(sys(NR_sys_open, long(dir), 0));
    if (fd < 0)
        return false;
    bool whole = read_entries(fd, each);
    sys(NR_sys_close, fd);
    return whole;
}

// The /proc directory and files the supervisor reads after every round
// and at the end, opened once before the run and read again from their
// start: a machine whose memory or file table ran out can then still say
// so, where a new open would fail. Processes the sweep then failed to see
// would live on, holding their memory and their files, round after round.
struct kept_file {
    const char* path;
    int fd;
} kept[] = {{"/proc", -1},
            {"/proc/meminfo", -1},
            {"/proc/slabinfo", -1},
            {"/proc/sys/fs/file-nr", -1},
            {"/proc/sys/fs/inode-nr", -1}};

void keep_proc_files()
{
    for (kept_file& k : kept)
        k.fd = int(sys(NR_sys_open, long(k.path), 0));
}

// A worker closes the kept descriptors at once: its wild calls on them
// (a flock, say) would act on the supervisor's own open files and outlive
// the worker.
void drop_kept_files()
{
    for (kept_file& k : kept) {
        sys(NR_sys_close, k.fd);
        k.fd = -1;
    }
}

// The kept descriptor of path, moved back to its start; -1 when there is
// none.
int rewound_kept_fd(const char* path)
{
    for (const kept_file& k : kept)
        if (!strcmp(path, k.path))
            return k.fd >= 0 && sys(NR_sys_lseek, k.fd, 0, 0) == 0 ? k.fd : -1;
    return -1;
}

// As read_file_text, through the kept descriptor when path has one.
long read_proc(const char* path, char* buf, size_t size)
{
    int fd = rewound_kept_fd(path);
    return fd >= 0 ? read_fd_text(fd, buf, size) : read_file_text(path, buf, size);
}

// False when /proc could not be read: an empty list must not then pass
// for "no process left".
bool list_pids(pid_set& set)
{
    set.count = 0;
    auto add = [&](const char* name) {
        if (isdigit(name[0]) && set.count < 128)
            set.pids[set.count++] = atoi(name);
    };
    int fd = rewound_kept_fd("/proc");
    return fd >= 0 ? read_entries(fd, add) : for_each_entry("/proc", add);
}

bool in_set(const pid_set& set, int pid)
{
    for (int k = 0; k < set.count; k++)
        if (set.pids[k] == pid)
            return true;
    return false;
}

pid_set before_pids;

// A cache's line of a /proc/slabinfo text: its active objects (or -1)
// and, in *slots, the objects its slabs have room for.
long slab_line(const char* table, const char* cache, long* slots = nullptr)
{
    size_t n = strlen(cache);
    for (const char* p = table; p && *p;) {
        if (!strncmp(p, cache, n) && p[n] == ' ') {
            char* end;
            while (p[n] == ' ')
                n++;
            long active = strtol(p + n, &end, 10);
            if (slots)
                *slots = number_at(end);
            return active;
        }
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    return -1;
}

long slab_objects(const char* cache)
{
    if (read_proc("/proc/slabinfo", text, sizeof(text)) <= 0)
        return -1;
    return slab_line(text, cache);
}

// /proc/slabinfo before the run, and the caches that grew since, printed
// with a memory failure: where the kernel's own memory went.
char slabs_before[4096];

void print_slab_growth()
{
    if (read_proc("/proc/slabinfo", text, sizeof(text)) <= 0)
        return;
    for (char* p = strchr(text, '\n'); p && *++p;) {
        char* end = strchr(p, '\n');
        if (end)
            *end = 0;
        char name[40];
        size_t n = 0;
        while (p[n] && p[n] != ' ' && n + 1 < sizeof(name)) {
            name[n] = p[n];
            n++;
        }
        name[n] = 0;
        long slots = 0, slots_before = 0;
        long active = slab_line(p, name, &slots);
        long active_before = slab_line(slabs_before, name, &slots_before);
        if (active > active_before || slots > slots_before)
            printf("fuzz: memory: cache %s: %ld objects (room for %ld) before the run, %ld (room for %ld) after\n",
                   name, active_before, slots_before, active, slots);
        p = end;
    }
}

// The objects that belong to processes, files and sockets alone: with
// every worker gone they are back where they were. File records stay on
// the kernel's free list once made, so files count as those in use
// (/proc/sys/fs/file-nr: made, free, limit), the rest as a cache's objects.
const char* const owned_caches[] = {"sock", "files in use", "files_cache", "mm_struct", "vm_area_struct",
                                    "signal_queue", "skbuff_head_cache", "tcp_open_request", "tcp_tw_bucket",
                                    "tcp_bind_bucket"};
constexpr int owned_count = sizeof(owned_caches) / sizeof(owned_caches[0]);
constexpr int FILES_IN_USE = 1;

long owned_objects(int k)
{
    if (k != FILES_IN_USE)
        return slab_objects(owned_caches[k]);
    if (read_proc("/proc/sys/fs/file-nr", text, sizeof(text)) <= 0)
        return -1;
    char* end;
    long made = strtol(text, &end, 10);
    return made - number_at(end);
}

long owned_before[owned_count];

// Megabytes a process can touch before the kernel stops it or refuses it
// memory: what reclaim can give back counts, what was lost does not.
long touchable_mb()
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        for (long mb = 1; mb <= 4096; mb++) {
            char* m = (char*)mmap(nullptr, 1 << 20, 3, 0x22, -1, 0);
            if (m == (char*)-1)
                _exit(0);
            for (int k = 0; k < (1 << 20); k += 4096)
                m[k] = 1;
            write(p[1], &mb, sizeof(mb));
        }
        _exit(0);
    }
    close(p[1]);
    long mb = 0, got;
    while (read(p[0], &got, sizeof(got)) == sizeof(got))
        mb = got;
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return mb;
}

// The kernel keeps a floor of page cache (vm/pagecache's minimum) once it
// has been filled, and reclaim does not go below it. The run fills it, so
// it is filled before the first measure too, by reading the files the
// host put on the disk: otherwise the floor would count as memory lost.
void fill_page_cache()
{
    auto read_all = [](const char* path) {
        int fd = int(sys(NR_sys_open, long(path), 0));
        while (fd >= 0 && sys(NR_sys_read, fd, long(text), sizeof(text)) > 0) {
        }
        sys(NR_sys_close, fd);
    };
    read_all(swap_file);
    for_each_entry(image_dir, [&](const char* name) {
        char path[160];
        snprintf(path, sizeof(path), "%s/%s", image_dir, name);
        read_all(path);
    });
}

// The /proc/meminfo figures and the objects of the caches above, printed
// beside each measure: a loss then shows whether buffers, the page cache,
// swap or the kernel's own objects kept it.
bool print_memory(const char* when)
{
    static const char* const fields[] = {"MemFree", "MemShared", "Buffers", "Cached", "SwapTotal", "SwapFree"};
    if (read_proc("/proc/meminfo", text, sizeof(text)) <= 0) {
        printf("fuzz: memory %s: /proc/meminfo cannot be read: %s\n", when, strerror(errno));
        return false;
    }
    printf("fuzz: memory %s:", when);
    for (const char* field : fields) {
        char key[24];
        snprintf(key, sizeof(key), "\n%s:", field);
        const char* at = strstr(text, key);
        printf(" %s %ld kB", field, at ? number_at(at + strlen(key)) : -1L);
    }
    printf(";");
    for (int k = 0; k < owned_count; k++)
        printf(" %s %ld", owned_caches[k], owned_objects(k));
    // Inodes in memory and those of them free: a table run out shows here.
    if (read_proc("/proc/sys/fs/inode-nr", text, sizeof(text)) > 0) {
        char* end;
        long inodes = strtol(text, &end, 10);
        printf(" inodes %ld (free %ld)", inodes, number_at(end));
    }
    // Segments keep their pages with no process attached: a loss they
    // hold shows here.
    ipc_left ipc = ipc_count();
    printf("; ipc queues %ld sets %ld segments %ld (pages %ld in memory, %ld in swap)\n", ipc.queues, ipc.sets,
           ipc.segments, ipc.shm_resident, ipc.shm_swapped);
    return true;
}

// The kernel's own memory and task reports, asked of the host (SysRq m
// and t through QEMU's monitor) while the supervisor waits: a machine
// whose memory or file table is gone cannot show it through /proc.
void ask_host_to_look(const char* why)
{
    printf("fuzz: host, look: %s\n", why);
    timespec ts = {20, 0};
    nanosleep(&ts, nullptr);
}

// ---- set-up ------------------------------------------------------------------

// The loopback device up with 127.0.0.1, so that the workers' connections
// over it reach TCP and UDP.
void bring_up_loopback()
{
    unsigned long args[3] = {AF_INET, SOCK_DGRAM, 0};
    long fd = sys(NR_sys_socketcall, 1, long(args));
    if (fd < 0)
        return;
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (sys(NR_sys_ioctl, fd, IOC_IF_GET_FLAGS, long(&ifr)) == 0) {
        ifr.ifr_flags = u16(ifr.ifr_flags | 1);  // up
        sys(NR_sys_ioctl, fd, IOC_IF_SET_FLAGS, long(&ifr));
        auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
        a->sin_family = AF_INET;
        a->sin_addr = 0x0100007F;
        sys(NR_sys_ioctl, fd, IOC_IF_SET_ADDR, long(&ifr));
    }
    close(int(fd));
}

// TCP's own time limits shortened, so that what the workers leave closing
// by itself (an orphan in FIN-WAIT-2, a connect whose SYNs go unanswered,
// data sent to a peer gone) has settled within the judging's wait.
void shorten_tcp_timeouts()
{
    static const char* const settings[][2] = {{"/proc/sys/net/ipv4/tcp_fin_timeout", "10"},
                                              {"/proc/sys/net/ipv4/tcp_syn_retries", "3"},
                                              {"/proc/sys/net/ipv4/tcp_retries2", "5"}};
    for (const auto& s : settings) {
        int fd = open(s[0], 1);
        if (fd >= 0) {
            write(fd, s[1], strlen(s[1]));
            close(fd);
        }
    }
}

char paths[16384];
size_t paths_len;

void add_path(const char* p)
{
    size_t n = strlen(p);
    if (paths_len + n + 2 < sizeof(paths)) {
        memcpy(paths + paths_len, p, n);
        paths[paths_len + n] = '\n';
        paths_len += n + 1;
    }
}

void add_dir(const char* dir, bool files_only)
{
    for_each_entry(dir, [&](const char* name) {
        if (name[0] == '.' || (files_only && isdigit(name[0])))
            return;
        char p[160];
        snprintf(p, sizeof(p), "%s/%s", dir, name);
        add_path(p);
    });
}

// A node for a few minors of every registered major, in both kinds.
bool make_nodes()
{
    bool loop = false;
    mkdir(node_dir, 0755);
    if (read_file_text("/proc/devices", text, sizeof(text)) <= 0)
        return false;
    bool block = false;
    for (char* p = text; p && *p;) {
        char* end = strchr(p, '\n');
        if (end)
            *end = 0;
        if (strstr(p, "Block devices"))
            block = true;
        char* q = p;
        while (*q == ' ')
            q++;
        if (isdigit(*q)) {
            int major = atoi(q);
            static const int minors[] = {0, 1, 2, 3, 64, 65, 128, 129};
            for (int minor : minors) {
                char node[48];
                snprintf(node, sizeof(node), "%s/%c%d-%d", node_dir, block ? 'b' : 'c', major, minor);
                // Block nodes are root's, as on a real system; character
                // nodes are readable by all, the memory ones excepted.
                int mode = block ? 0600 : (major == 1 && minor <= 4) ? 0600 : 0644;
                mknod(node, (block ? 060000 : 020000) | mode, unsigned(major << 8 | minor));
                chmod(node, mode);
                add_path(node);
            }
            if (block && major == 7)
                loop = true;
        }
        p = end ? end + 1 : nullptr;
    }
    return loop;
}

config cfg;
shared* counters;
char mounts_before[4096], locks_before[4096], modules_before[4096];
unsigned failures;

// A worker (as root) may divert the console to a pty with TIOCCONS: the
// supervisor's lines would then go to that pty, where nobody reads them,
// or wait there behind a worker's own blocked write to it. TIOCCONS on
// /dev/console ends any diversion, so the supervisor does that before a
// line the workers may still divert, and once they are gone (none can
// divert it again then). Opened before the run, as the /proc files are.
int console_fd = -1;

void take_console_back()
{
    sys(NR_sys_ioctl, console_fd, long(TIOCCONS), 0);
}

void fail(const char* detector, const char* what)
{
    take_console_back();
    printf("fuzz: detector %s: %s: FAILED\n", detector, what);
    failures++;
}

// The socket tables before the run, and whether one was seen to loop or to
// list a sock twice (judged once a round: a loop stays).
socket_tables tables_before;
bool tables_fault_seen;
// TCP socks listed before the run in states other than TIME-WAIT.
long tcp_others_before;

// Reads the socket tables, failing the run on a list that loops or lists
// a sock twice. False when they were not to be judged.
bool check_socket_tables(const char* when, socket_tables& now)
{
    char fault[200];
    if (read_socket_tables(now, fault, sizeof(fault)))
        return true;
    if (!tables_fault_seen) {
        char what[300];
        snprintf(what, sizeof(what), "%s: %s", when, fault);
        fail("sockets", what);
    }
    tables_fault_seen = true;
    return false;
}

// A TCP sock closing with data or its FIN unacknowledged and no timer to
// send them again stays for good. Judged after every round, with the
// round's processes gone: a sock seen so is looked at again a second later
// (one caught in the middle of its input or of a call has its timer by
// then), and the first one still so fails the run.
bool stalled_close_seen;

void check_stalled_closes(unsigned round)
{
    static char first[1600], again[1600];
    if (stalled_close_seen || tcp_stalled_closes(nullptr, first, sizeof(first)) <= 0)
        return;
    timespec ts = {1, 0};
    nanosleep(&ts, nullptr);
    long n = tcp_stalled_closes(first, again, sizeof(again));
    if (n <= 0)
        return;
    stalled_close_seen = true;
    char what[120];
    snprintf(what, sizeof(what), "round %u: %ld TCP socks closing with bytes unacknowledged and no timer", round, n);
    fail("tcp", what);
    printf("%s", again);
}

// ---- after a round -------------------------------------------------------

// A process of the kernel's own has no memory of its own: its statm
// reads all zero. So does a process that is exiting (flag 0x4 in its
// stat) once it has let go of its memory, while it may still hold its
// files and directories: that one is waited for like any other.
bool kernel_thread(int pid)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/statm", pid);
    if (read_file_text(path, text, 64) <= 0 || text[0] != '0' || text[1] != ' ')
        return false;
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    if (read_file_text(path, text, 400) <= 0)
        return false;
    // The flags are the seventh field after the name (which may hold
    // spaces, so the count starts at its closing parenthesis).
    const char* p = strrchr(text, ')');
    for (int field = 0; p && field < 7; field++)
        p = strchr(p + 1, ' ');
    return p && !(atoi(p + 1) & 0x4);
}

// Ends every process the run started; those that will not die are
// reported (with their state) as unkillable.
void end_processes(unsigned round)
{
    for (int pass = 0; pass < 200; pass++) {
        pid_set now;
        bool listed_all = list_pids(now);
        int left = listed_all ? 0 : 1;
        for (int k = 0; k < now.count; k++) {
            int pid = now.pids[k];
            if (pid == 1 || in_set(before_pids, pid) || kernel_thread(pid))
                continue;
            left++;
            sys(NR_sys_kill, pid, SIGKILL);
        }
        while (sys(NR_sys_waitpid, -1, 0, 1) > 0) {
        }
        if (!left)
            return;
        timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
        if (pass == 199) {
            if (!listed_all) {
                char what[80];
                snprintf(what, sizeof(what), "round %u: /proc could not be listed for 20 s", round);
                fail("unkillable", what);
            }
            for (int k = 0; k < now.count; k++) {
                int pid = now.pids[k];
                if (pid == 1 || in_set(before_pids, pid) || kernel_thread(pid))
                    continue;
                // The whole line: its wait channel (the 35th field) says
                // where in the kernel the process sleeps.
                char path[32], what[600];
                snprintf(path, sizeof(path), "/proc/%d/stat", pid);
                read_file_text(path, text, 512);
                snprintf(what, sizeof(what), "round %u: process %d lives 20 s after SIGKILL: %s", round, pid, text);
                fail("unkillable", what);
            }
        }
    }
}

// Whether a device named first on a line of this /proc list (mounts,
// swaps) is the block device dev.
bool listed(const char* list, unsigned dev)
{
    static char copy[4096];
    if (read_file_text(list, copy, sizeof(copy)) <= 0)
        return false;
    for (char* p = copy; p && *p;) {
        char* end = strchr(p, '\n');
        if (end)
            *end = 0;
        char* space = strchr(p, ' ');
        if (space)
            *space = 0;
        struct stat st;
        if (stat(p, &st) == 0 && (st.st_mode & 0170000) == 060000 && st.st_rdev == dev)
            return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

// A RAM disk keeps every block written to it until it is told to drop its
// buffers: the images the workers put on ram1 to mount and their wild
// writes to the RAM disk nodes would stay as memory no process gets back.
// ram0 holds the root; a disk still mounted or swapped on keeps its blocks
// (the mounts detector names the mount).
void free_ram_disks()
{
    constexpr unsigned long BLKFLSBUF = 0x1261;
    const char* node = "/tmp/fzram";
    for (unsigned minor = 1; minor < 16; minor++) {
        unsigned dev = 1 << 8 | minor;
        if (listed("/proc/mounts", dev) || listed("/proc/swaps", dev))
            continue;
        unlink(node);
        mknod(node, 060600, dev);
        int fd = int(sys(NR_sys_open, long(node), 0));
        if (fd >= 0) {
            sys(NR_sys_ioctl, fd, long(BLKFLSBUF), 0);
            close(fd);
        }
        unlink(node);
    }
}

// Prints a link of /proc that leads into the scratch directory, with the
// process it belongs to.
void show_if_held(int pid, const char* link)
{
    char target[160];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return;
    target[n] = 0;
    if (!strncmp(target, scratch_dir, strlen(scratch_dir)) && strcmp(target, scratch_dir)) {
        char path[32];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        char stat[80] = "";
        read_file_text(path, stat, sizeof(stat));
        char* end = strchr(stat, '\n');
        if (end)
            *end = 0;
        printf("fuzz: %s -> %s (%s)\n", link, target, stat);
    }
}

// Names the processes whose directories or descriptors lead into a volume
// of the run that cannot be unmounted. When none is named, what holds it
// is no process's.
void show_holders()
{
    pid_set all;
    list_pids(all);
    for (int k = 0; k < all.count; k++) {
        int pid = all.pids[k];
        char path[48];
        static const char* const links[] = {"cwd", "root", "exe"};
        for (const char* l : links) {
            snprintf(path, sizeof(path), "/proc/%d/%s", pid, l);
            show_if_held(pid, path);
        }
        snprintf(path, sizeof(path), "/proc/%d/fd", pid);
        for_each_entry(path, [&](const char* name) {
            if (!isdigit(name[0]))
                return;
            char fd_path[64];
            snprintf(fd_path, sizeof(fd_path), "/proc/%d/fd/%s", pid, name);
            show_if_held(pid, fd_path);
        });
    }
}

// Mounts may be stacked on a point: each comes off in turn. With report,
// a point that cannot be unmounted is named, with what holds it.
void unmount_points(unsigned round = 0, bool report = false)
{
    for (int k = 0; k < mount_points; k++) {
        char point[32];
        snprintf(point, sizeof(point), "%s/m%d", scratch_dir, k);
        long r = 0;
        for (int pass = 0; pass < 16 && (r = sys(NR_sys_umount, long(point))) == 0; pass++) {
        }
        // Nothing mounted there any more reads as "invalid argument". A
        // worker may have removed the empty point: it holds nothing, and is
        // made again so that later rounds can mount there.
        if (r == -ENOENT) {
            mkdir(point, 0777);
            continue;
        }
        if (report && r != -EINVAL) {
            printf("fuzz: round %u: %s cannot be unmounted after the clean-up: %s\n", round, point,
                   strerror(int(-r)));
            show_holders();
        }
    }
}

// What the workers mounted, bound, switched on and stored is undone.
void undo_admin(unsigned round)
{
    // The workers' message queues, semaphore sets and segments: kept from
    // round to round, the segments' pages (unswappable without a swap
    // area) would fill memory, and every later round would run out of it
    // and stop being what a replay of it alone runs.
    remove_ipc();
    unmount_points();
    for (int k = 0; k < loop_devices; k++) {
        char dev[32];
        snprintf(dev, sizeof(dev), "%s/b7-%d", node_dir, k);
        int fd = int(sys(NR_sys_open, long(dev), 0));
        if (fd >= 0) {
            sys(NR_sys_ioctl, fd, 0x4C01, 0);
            close(fd);
        }
    }
    if (read_file_text("/proc/swaps", text, sizeof(text)) > 0) {
        char* p = strchr(text, '\n');
        while (p && *++p) {
            char* end = strchr(p, ' ');
            if (!end)
                break;
            *end = 0;
            sys(NR_sys_swapoff, long(p));
            p = strchr(end + 1, '\n');
        }
    }
    // A loop device or a swap area may have held a file of a mounted
    // volume: that one comes off now.
    unmount_points(round, true);
    free_ram_disks();
    // Modules: every one the run loaded, by the name /proc/modules gives
    // (the loader names them by their path); dependants go first.
    for (int pass = 0; pass < 4; pass++) {
        static char now[4096];
        if (read_file_text("/proc/modules", now, sizeof(now)) <= 0)
            break;
        for (char* p = now; p && *p;) {
            char* end = strchr(p, '\n');
            if (end)
                *end = 0;
            char* space = strchr(p, ' ');
            if (space) {
                *space = 0;
                char line_start[200];
                snprintf(line_start, sizeof(line_start), "%s ", p);
                if (!strstr(modules_before, line_start))
                    sys(NR_sys_delete_module, long(p));
            }
            p = end ? end + 1 : nullptr;
        }
    }
}

// The counts of finished rounds, kept apart from the page the workers
// share.
unsigned calls_before_round;

unsigned total_calls()
{
    // A wild write of a worker may still land on the page: no worker
    // makes more than its calls.
    unsigned n = calls_before_round;
    for (unsigned k = 0; k < 32; k++)
        n += counters->calls[k] <= cfg.calls ? counters->calls[k] : cfg.calls;
    return n;
}

void run_round(unsigned round)
{
    pid_t workers[32];
    for (unsigned i = 0; i < cfg.workers; i++) {
        uint64_t seed = worker_seed(cfg.seed, round, i);
        pid_t pid = fork();
        if (pid == 0) {
            drop_kept_files();
            close(console_fd);
            setsid();
            if (!cfg.root) {
                unsigned id = 1000 + i % 2;
                sys(NR_sys_setgroups, 0, 0);
                sys(NR_sys_setgid, id);
                sys(NR_sys_setuid, id);
            }
            chdir(scratch_dir);
            run_worker(cfg, counters, int(i), seed);
            _exit(0);
        }
        workers[i] = pid;
    }
    // Workers end by themselves; a round that runs far past its budget
    // is cut short (a worker stuck in the kernel is then reported).
    unsigned long deadline = uptime_centis() + 100 * (30 + cfg.calls / 20);
    unsigned long next_look = uptime_centis() + 500;
    unsigned running = cfg.workers;
    char when[48];
    snprintf(when, sizeof(when), "round %u", round);
    socket_tables now;
    while (running && uptime_centis() < deadline) {
        // The socket tables while the workers' sockets are open (each
        // listed with its own inode), every 5 s.
        if (uptime_centis() >= next_look) {
            check_socket_tables(when, now);
            next_look = uptime_centis() + 500;
        }
        long pid;
        // Orphans of the workers come here too; only workers count.
        while (running && (pid = sys(NR_sys_waitpid, -1, 0, 1)) > 0)
            for (unsigned i = 0; i < cfg.workers; i++)
                if (workers[i] == pid)
                    running--;
        timespec ts = {0, 50000000};
        nanosleep(&ts, nullptr);
    }
    if (running) {
        take_console_back();
        printf("fuzz: round %u: %u workers still running at the deadline\n", round, running);
    }
    end_processes(round);
    take_console_back();
    check_socket_tables(when, now);
    check_stalled_closes(round);
    undo_admin(round);
    calls_before_round = total_calls();
    for (unsigned k = 0; k < 32; k++)
        counters->calls[k] = 0;
}

}  // namespace

int main(int, char**, char**)
{
    const char* given = getenv("FUZZ");
    snprintf(settings, sizeof(settings), "%s", given ? given : "");
    cfg.seed = number("seed", 1) & 0xffffffffu;  // seeds are 32 bits, printed whole
    cfg.calls = unsigned(number("calls", 500));
    cfg.workers = unsigned(number("workers", 4));
    cfg.seconds = unsigned(number("seconds", 0));
    cfg.root = !number("user", 0);
    cfg.trace = number("trace", 0) != 0;
    unsigned first_round = unsigned(number("round", 0));
    static char image[32], avoid[200], skip[200];
    cfg.image = text_setting("image", "kernel-smp", image, sizeof(image));
    cfg.avoid = text_setting("avoid", nullptr, avoid, sizeof(avoid));
    cfg.skip = text_setting("skip", nullptr, skip, sizeof(skip));
    if (cfg.workers > 32)
        cfg.workers = 32;

    mount("proc", "/proc", "proc", 0, nullptr);
    keep_proc_files();
    console_fd = open("/dev/console", 1 | 0400);  // write-only, not to be the controlling terminal
    // The slaves of the ptys the workers open from /dev/ptmx.
    mkdir("/dev/pts", 0755);
    mount("none", "/dev/pts", "devpts", 0xC0ED0000ul, nullptr);
    if (mount("/dev/hda", "/mnt", "ext2", 0xC0ED0000ul, nullptr) < 0) {
        printf("fuzz: cannot mount /dev/hda on /mnt: %s\n", strerror(errno));
        printf("0 passed, 1 failed\n");
        return 1;
    }
    mkdir(scratch_dir, 0777);
    chmod(scratch_dir, 0777);
    for (int k = 0; k < mount_points; k++) {
        char point[32];
        snprintf(point, sizeof(point), "%s/m%d", scratch_dir, k);
        mkdir(point, 0777);
    }
    for (unsigned i = 0; i < cfg.workers; i++) {
        char dir[32];
        snprintf(dir, sizeof(dir), "%s/w%u", scratch_dir, i);
        mkdir(dir, 0777);
        chmod(dir, 0777);
    }
    chmod("/tmp", 01777);
    cfg.loop = make_nodes();
    add_dir("/dev", false);
    add_dir("/proc", true);
    add_dir("/proc/net", false);
    add_dir("/proc/net/ip_masq", false);
    add_dir("/proc/self", false);
    add_dir("/proc/sys/kernel", false);
    int pf = open("/tmp/fzpaths", 0101 | 01000, 0644);
    write(pf, paths, paths_len);
    close(pf);

    bring_up_loopback();
    shorten_tcp_timeouts();
    list_pids(before_pids);
    read_file_text("/proc/mounts", mounts_before, sizeof(mounts_before));
    read_file_text("/proc/modules", modules_before, sizeof(modules_before));
    read_file_text("/proc/locks", locks_before, sizeof(locks_before));
    sync();
    fill_page_cache();
    long mb_before = touchable_mb();
    // Shared anonymous memory is not to be had: a file on the root is.
    int cf = open("/tmp/fzcounters", 0102 | 01000, 0600);
    static const char zeros[4096] = {};
    write(cf, zeros, sizeof(zeros));
    counters = (shared*)mmap(nullptr, 4096, 3, 1, cf, 0);
    close(cf);
    if (counters == (shared*)-1) {
        printf("fuzz: no shared page for the counters: %s\n", strerror(errno));
        printf("0 passed, 1 failed\n");
        return 1;
    }
    // Counted with the supervisor's own mapping of the counters in place.
    for (int k = 0; k < owned_count; k++)
        owned_before[k] = owned_objects(k);
    read_proc("/proc/slabinfo", slabs_before, sizeof(slabs_before));
    tcp_others_before = tcp_lines(false, nullptr, 0);
    if (!check_socket_tables("before the run", tables_before)) {
        printf("0 passed, 1 failed\n");
        return 1;
    }

    printf("fuzz: seed 0x%lx, %s, %u workers of %u calls a round, %u s, loop device %s, avoiding %s\n",
           (unsigned long)cfg.seed, cfg.root ? "root" : "unprivileged", cfg.workers, cfg.calls, cfg.seconds,
           cfg.loop ? "present" : "absent", cfg.avoid && *cfg.avoid ? cfg.avoid : "nothing");
    if (cfg.skip && *cfg.skip)
        printf("fuzz: families left out: %s\n", cfg.skip);
    printf("fuzz: a process can touch %ld MB before the run\n", mb_before);
    print_memory("before the run");
    unsigned long start = uptime_centis();
    unsigned round = first_round;
    do {
        printf("fuzz: round %u (seed:0x%lx/round:%u)\n", round, (unsigned long)cfg.seed, round);
        run_round(round);
        printf("fuzz: round %u done: %u calls in all, %lu s\n", round, total_calls(),
               (uptime_centis() - start) / 100);
        // A file still in use once a round's processes are gone is held by
        // the kernel alone: name the round, so that it can be replayed.
        // (Sockets may still be closing here; the end of the run judges them.)
        if (long files = owned_objects(FILES_IN_USE); files > owned_before[FILES_IN_USE])
            printf("fuzz: round %u: %ld files in use with its processes gone, %ld before the run\n", round, files,
                   owned_before[FILES_IN_USE]);
        // Memory lost a little each round shows here long before the
        // end of the run finds none left.
        char when[32];
        snprintf(when, sizeof(when), "after round %u", round);
        static bool looked;
        if (!print_memory(when) && !looked) {
            looked = true;
            ask_host_to_look("/proc cannot be read with the round's processes gone");
        }
        round++;
    } while (uptime_centis() - start < 100ul * cfg.seconds);
    unsigned long seconds = (uptime_centis() - start) / 100;

    // Judging: everything the workers made must go with them.
    remove_ipc();
    sync();
    // /proc files that must read as they did before the run. An empty
    // lock list is no lock at all, whatever was listed before.
    static const struct {
        const char* file;
        const char* before;
        const char* detector;
        unsigned shown;
        bool empty_is_fine;
        const char* fault;
        const char* fine;
    } kept[] = {
        {"/proc/locks", locks_before, "locks", 400, true, "locks still listed with every worker gone",
         "no lock left listed"},
        {"/proc/modules", modules_before, "modules", 400, false, "modules left that cannot be removed",
         "every module removed"},
        {"/proc/mounts", mounts_before, "mounts", 600, false, "file systems the run mounted cannot be unmounted",
         "every file system of the run unmounted"},
    };
    for (const auto& k : kept) {
        long n = read_file_text(k.file, text, sizeof(text));
        if (n < 0) {
            char what[80];
            snprintf(what, sizeof(what), "%s cannot be read: %s", k.file, strerror(errno));
            fail(k.detector, what);
        } else if (n >= (k.empty_is_fine ? 1 : 0) && strcmp(text, k.before)) {
            text[k.shown] = 0;
            fail(k.detector, k.fault);
            printf("%s\n", text);
        } else {
            printf("fuzz: detector %s: %s\n", k.detector, k.fine);
        }
    }
    // Sockets closing by themselves (a TCP close handshake, TIME-WAIT,
    // a free deferred while buffers are in flight) may take a while: their
    // caches and the socket tables are given a minute and a half.
    bool owned_ok = false, tables_ok = false;
    socket_tables tables_after;
    char tables_what[200] = "";
    auto settled = [&] {
        owned_ok = true;
        for (int k = 0; k < owned_count; k++)
            if (owned_objects(k) > owned_before[k])
                owned_ok = false;
        tables_ok = check_socket_tables("after the run", tables_after) &&
                    socket_tables_back(tables_before, tables_after, tables_what, sizeof(tables_what));
        return owned_ok && tables_ok;
    };
    auto wait_5s = [] {
        timespec ts = {5, 0};
        nanosleep(&ts, nullptr);
    };
    for (int wait = 0; wait < 18 && !settled(); wait++)
        wait_5s();
    // Every TCP close the workers left ends by itself within that wait,
    // but for TIME-WAIT, whose own timer ends it within 60 s: the rest
    // waits on with it. A sock still listed in another state is a close
    // that never ends (FINs resent for ever, a window never opened again).
    static char tcp_left[1600];
    long tcp_others = tcp_lines(false, tcp_left, sizeof(tcp_left));
    if (tcp_others > tcp_others_before) {
        char what[160];
        snprintf(what, sizeof(what), "%ld TCP socks listed in states other than TIME-WAIT after the settling wait",
                 tcp_others);
        fail("tcp", what);
        printf("%s", tcp_left);
    } else {
        long tw = tcp_lines(true, tcp_left, sizeof(tcp_left));
        for (int wait = 0; wait < 12 && tw > 0; wait++) {
            wait_5s();
            tw = tcp_lines(true, tcp_left, sizeof(tcp_left));
        }
        if (tw > 0) {
            char what[120];
            snprintf(what, sizeof(what), "%ld TCP socks still in TIME-WAIT 60 s after the settling wait", tw);
            fail("tcp", what);
            printf("%s", tcp_left);
        } else {
            printf("fuzz: detector tcp: every close ended, TIME-WAIT within its time\n");
        }
        if (!(owned_ok && tables_ok))
            settled();
    }
    for (int k = 0; k < owned_count; k++) {
        long now = owned_objects(k);
        if (now > owned_before[k]) {
            char what[120];
            snprintf(what, sizeof(what), "%s: %ld objects before the run, %ld after", owned_caches[k],
                     owned_before[k], now);
            fail("memory", what);
        }
    }
    if (!tables_ok && !tables_fault_seen) {
        fail("sockets", tables_what);
        static const char* const tables[] = {"/proc/net/tcp", "/proc/net/udp", "/proc/net/raw"};
        for (const char* t : tables)
            if (read_file_text(t, text, 1200) > 0)
                printf("%s", text);
    }
    else if (tables_ok)
        printf("fuzz: detector sockets: every table back as before the run, none looping\n");
    long mb_after = touchable_mb();
    printf("fuzz: a process can touch %ld MB after the run (%ld MB before)\n", mb_after, mb_before);
    print_memory("after the run");
    bool memory_lost = mb_after * 10 < mb_before * 9;
    if (memory_lost) {
        char what[120];
        snprintf(what, sizeof(what), "a process can touch %ld MB after the run, %ld MB before", mb_after, mb_before);
        fail("memory", what);
    }
    // Any loss, failed or not, lists the caches that grew.
    if (!owned_ok || mb_after < mb_before)
        print_slab_growth();
    // Memory gone with every worker ended: the kernel's own reports say
    // where (and which process, if any, lives on), which a machine with
    // no page left cannot say through /proc.
    if (memory_lost)
        ask_host_to_look("memory gone at the end of the run");
    if (owned_ok && !memory_lost)
        printf("fuzz: detector memory: given back\n");
    // The disk last: the host checks it once the machine is off.
    if (umount("/mnt") < 0) {
        char what[120];
        snprintf(what, sizeof(what), "/dev/hda cannot be unmounted: %s", strerror(errno));
        fail("disk", what);
    } else {
        printf("fuzz: detector disk: /dev/hda unmounted\n");
    }
    sync();
    printf("fuzz: summary: image %s, %s, seed 0x%lx, rounds %u-%u, %u calls in %lu s\n", cfg.image,
           cfg.root ? "root" : "unprivileged", (unsigned long)cfg.seed, first_round, round - 1, total_calls(),
           seconds);
    printf("fuzz: steps by family:");
    for (unsigned k = 0; k < family_count; k++)
        printf(" %s %u", family_names[k], counters->family[k]);
    printf("\n");
    printf("%u passed, %u failed\n", 8 - (failures > 8 ? 8 : failures), failures);
    reboot(0xfee1dead, 672274793, 0x4321FEDC, nullptr);
    for (;;)
        pause();
}
