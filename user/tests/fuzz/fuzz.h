// The system-call fuzzer: shared state of the supervisor (the first
// program) and its workers. A worker makes calls with arguments drawn from
// a seeded generator and from pools of things it made before (descriptors,
// mappings, children, IPC objects), so that most calls get past the first
// checks and reach the code behind them.
#pragma once
#include "syscall.h"
#include "vemox.h"

namespace fuzz {

// splitmix64: one 64-bit state, so that a seed names a whole worker run.
struct rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned u32() { return unsigned(next() >> 32); }
    // 0 .. n-1 (n > 0).
    unsigned below(unsigned n) { return unsigned((next() >> 33) % n); }
    bool one_in(unsigned n) { return below(n) == 0; }
};

// What the supervisor tells every worker.
struct config {
    uint64_t seed;
    unsigned calls;        // per worker and round
    unsigned workers;
    unsigned seconds;      // rounds go on until this much time has passed
    bool root;             // workers keep root's rights
    bool trace;            // print every call before it is made
    const char* image;     // for the module objects of /lib/modules/<image>
    const char* avoid;     // known faults the run steers round, comma-separated
    const char* skip;      // families of calls left out, comma-separated
    bool loop;             // the kernel has the loop device
};

// Counters the workers share with the supervisor (one page, MAP_SHARED).
struct shared {
    unsigned calls[32];
    unsigned family[32];
};

constexpr int max_fds = 48;
constexpr int max_maps = 16;
constexpr int max_kids = 4;

enum fd_kind : unsigned char { FD_FREE, FD_FILE, FD_DEV, FD_PROC, FD_PIPE, FD_SOCK, FD_PTY };

struct fd_slot {
    int fd;
    fd_kind kind;
    unsigned char family;    // sockets
    unsigned char type;      // sockets
    bool listening;          // sockets after a successful listen
    bool disk_guard;         // a node of the disk the host checks: reads and harmless requests only
};

struct map_slot {
    unsigned long addr;
    unsigned long len;
};

// A worker's state.
struct worker {
    rng r;
    const config* cfg;
    shared* counters;
    int index;
    fd_slot fds[max_fds];
    map_slot maps[max_maps];
    int kids[max_kids];
    unsigned char* buf;        // 64 KB of scratch the calls point into
    unsigned char* guard;      // the last byte before an unmapped page
    char name[128];
};

// Whether the run steers round the known fault of this name.
bool avoiding(const config& cfg, const char* fault);
// Whether a comma-separated list holds this name.
bool in_list(const char* list, const char* name);

// The families of calls, by the names the summary and the skip setting use.
constexpr unsigned family_count = 14;
extern const char* const family_names[family_count];

// A value for an argument: mostly small or at the edges, sometimes any.
unsigned long value(worker& w);
// A pointer argument: the scratch buffer mostly, else null, the kernel's
// half, an unmapped page or the last byte before one.
unsigned long pointer(worker& w);
// Fills n bytes of the scratch buffer with random bytes or a pattern.
void scribble(worker& w, unsigned char* p, unsigned n);
// A descriptor: one of the pool, or any number.
int any_fd(worker& w);
// A pool descriptor of this kind, or -1.
int fd_of(worker& w, fd_kind kind);
fd_slot* slot_of(worker& w, fd_kind kind);
// Keeps a new descriptor in the pool (closing one when it is full).
void keep_fd(worker& w, int fd, fd_kind kind, unsigned char family = 0, unsigned char type = 0);
// A path of the worker's name pool (scratch files, device nodes, /proc).
const char* any_path(worker& w);

// Prints the call to come when the run is traced.
void note(worker& w, const char* what, long a = 0, long b = 0, long c = 0);

// The families of calls; each makes one call (or a short sequence).
void fuzz_files(worker& w);
void fuzz_paths(worker& w);
void fuzz_devices(worker& w);
void fuzz_sockets(worker& w);
void fuzz_ipc(worker& w);
void fuzz_ptrace(worker& w);
void fuzz_select(worker& w);
void fuzz_locks(worker& w);
void fuzz_memory(worker& w);
void fuzz_modules(worker& w);
void fuzz_sysctl(worker& w);
void fuzz_swap(worker& w);
void fuzz_mounts(worker& w);
void fuzz_misc(worker& w);

// Runs cfg.calls calls with this seed; returns when done.
void run_worker(const config& cfg, shared* counters, int index, uint64_t seed);

// Removes every System V IPC object the run left.
void remove_ipc();
// The System V IPC objects there are, by the kernel's own counts, and the
// pages of the segments in memory and in swap (-1: not to be had).
struct ipc_left {
    long queues, sets, segments, shm_resident, shm_swapped;
};
ipc_left ipc_count();

// The socket tables of /proc/net (tcp, udp, raw): the lines each lists
// and the in-use counts of /proc/net/sockstat (-1: not to be had).
constexpr int socket_table_count = 3;
struct socket_tables {
    long lines[socket_table_count];
    long in_use[socket_table_count];
};
// Reads them; false, with the fault described, when a table reads on
// without end or lists one socket's sock twice.
bool read_socket_tables(socket_tables& out, char* fault, size_t size);
// Whether the tables are back to what they were before the run (no more
// lines, the same counts); else false with what differs.
bool socket_tables_back(const socket_tables& before, const socket_tables& now, char* what, size_t size);
// The lines of /proc/net/tcp in TIME-WAIT (time_wait) or in any other
// state: their number (-1: not to be had), the first of them copied to
// shown (NUL-terminated) as far as size allows.
long tcp_lines(bool time_wait, char* shown, size_t size);
// The lines of /proc/net/tcp of socks closing with data or their FIN
// unacknowledged and no timer pending (and, with before, listed so there
// too): their number (-1: not to be had), the first of them copied to
// shown as far as size allows.
long tcp_stalled_closes(const char* before, char* shown, size_t size);

// Where things live (the supervisor makes them before the workers run).
constexpr const char* scratch_dir = "/mnt/fz";
constexpr const char* node_dir = "/tmp/fznodes";
constexpr const char* image_dir = "/mnt/img";
constexpr const char* swap_file = "/mnt/swapfile";
constexpr int mount_points = 3;
constexpr int loop_devices = 4;

}  // namespace fuzz
