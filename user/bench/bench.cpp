// The kernel benchmark: times the kernel's common operations with the
// processor's time-stamp counter. Under QEMU's -icount shift=0,sleep=off a
// tick is one retired guest instruction, so the figures are instruction
// counts and two runs of one build print the same lines.
//
// Each figure is the median of five repetitions, net of an empty loop of
// the same shape. Output, one line a figure:
//     B <name> <value with three decimals> <unit>
// followed by "BENCH done". Started as the first program (init=/bin/bench)
// it first prints the counter it found at its start, and ends the run by
// restarting the machine (under QEMU's -no-reboot that ends QEMU).
//
// "bench -x" exits at once: the program that fork+execve runs.
#include "vemox.h"
#include <vemox/hdreg.h>
#include <vemox/kernel.h>
#include "syscall.h"
#include <uapi/in.h>
#include <uapi/ip_fw.h>
#include <uapi/netdev_ioctl.h>
#include <uapi/raw.h>
#include <uapi/reboot.h>
#include <uapi/termios.h>
#include <uapi/in.h>
#include <uapi/netdev_ioctl.h>

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200,
              O_NOCTTY = 0x100;
constexpr int PROT_READ = 1, PROT_WRITE = 2;
constexpr int MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr int REPS = 5;
constexpr unsigned PAGE = 4096;

inline uint64_t rdtsc()
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
    return (uint64_t(hi) << 32) | lo;
}

void fail(const char* what)
{
    printf("bench: %s: %s\n", what, strerror(errno));
    printf("BENCH failed\n");
    if (getpid() == 1)
        reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    _exit(1);
}

// Ticks of n runs of body, less n runs of an empty body in the same loop.
template <typename F>
uint64_t loop_ticks(unsigned n, F body)
{
    uint64_t t0 = rdtsc();
    for (unsigned i = 0; i < n; i++)
        body(i);
    uint64_t t1 = rdtsc();
    for (unsigned i = 0; i < n; i++)
        asm volatile("" : : "r"(i) : "memory");
    uint64_t t2 = rdtsc();
    uint64_t op = t1 - t0, empty = t2 - t1;
    return op > empty ? op - empty : 0;
}

uint64_t median(uint64_t* v)
{
    for (int i = 1; i < REPS; i++)
        for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
            uint64_t t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return v[REPS / 2];
}

// The formatter takes 32-bit numbers: 64-bit ones are spelt out here.
const char* decimal(uint64_t v, char* buf)
{
    char* p = buf + 23;
    *p = 0;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    return p;
}

// Values are kept in thousandths.
void report(const char* name, uint64_t* milli, const char* unit)
{
    uint64_t m = median(milli);
    char buf[24];
    printf("B %s %s.%03u %s\n", name, decimal(m / 1000, buf), unsigned(m % 1000), unit);
}

// Instructions per operation: run(rep) returns {net ticks, operations}.
struct sample {
    uint64_t ticks;
    uint64_t count;
};

template <typename F>
void per_op(const char* name, F run)
{
    uint64_t v[REPS];
    for (int r = 0; r < REPS; r++) {
        sample s = run(r);
        v[r] = s.ticks * 1000 / s.count;
    }
    report(name, v, "instr/op");
}

template <typename F>
void bandwidth(const char* name, F run)
{
    uint64_t v[REPS];
    for (int r = 0; r < REPS; r++) {
        sample s = run(r);  // count is bytes
        v[r] = s.ticks ? s.count * 1000 / s.ticks : 0;
    }
    report(name, v, "B/instr");
}

void wait_child(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("waitpid");
}

void full_write(int fd, const void* buf, size_t n)
{
    const char* p = static_cast<const char*>(buf);
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            fail("write");
        p += w;
        n -= size_t(w);
    }
}

void full_read(int fd, void* buf, size_t n)
{
    char* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            fail("read");
        p += r;
        n -= size_t(r);
    }
}

// The bare calls: the loop holds only the trap, as the probe's does.
void null_calls()
{
    struct call {
        const char* name;
        long nr;
    };
    static const call calls[] = {{"getppid", NR_sys_getppid}, {"getpid", NR_sys_getpid}};
    for (const call& c : calls) {
        long nr = c.nr;
        per_op(c.name, [nr](int) {
            constexpr unsigned n = 20000;
            uint64_t t0 = rdtsc();
            for (unsigned i = 0; i < n; i++) {
                long r;
                asm volatile("int $0x80" : "=a"(r) : "0"(nr) : "memory");
            }
            uint64_t t1 = rdtsc();
            for (unsigned i = 0; i < n; i++) {
                long r;
                asm volatile("" : "=a"(r) : "0"(nr) : "memory");
            }
            uint64_t t2 = rdtsc();
            return sample{(t1 - t0) - (t2 - t1), n};
        });
    }
}

char big[65536];

void byte_calls()
{
    char c = 0;
    int zero = open("/dev/zero", O_RDONLY);
    if (zero >= 0) {
        per_op("read_1_dev_zero", [&](int) { return sample{loop_ticks(5000, [&](unsigned) { read(zero, &c, 1); }), 5000}; });
        close(zero);
    }
    // A cached file too: the page cache's read path, 1-byte reads rewound
    // every 5000 bytes.
    int fd = open("/data/warm", O_RDONLY);
    if (fd < 0)
        fail("open /data/warm");
    per_op("read_1_cached_file", [&](int) {
        lseek(fd, 0, 0);
        return sample{loop_ticks(5000, [&](unsigned) { read(fd, &c, 1); }), 5000};
    });
    close(fd);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        per_op("write_1_dev_null", [&](int) { return sample{loop_ticks(5000, [&](unsigned) { write(null, &c, 1); }), 5000}; });
        close(null);
    }
    // One byte written to a pipe and read back by the same process: the
    // pipe calls of the ping-pong figure.
    int p[2];
    if (pipe(p) < 0)
        fail("pipe");
    per_op("pipe_write_read_1", [&](int) {
        return sample{loop_ticks(5000, [&](unsigned) { write(p[1], &c, 1); read(p[0], &c, 1); }), 5000};
    });
    close(p[0]);
    close(p[1]);
}

// The output route of a datagram: one byte sent over lo to a socket of
// this machine and read back, from an unconnected socket (a route-cache
// lookup per send, a hit after the first) and from a connected one (the
// socket keeps its route). The difference is the cost of a cache hit.
void route_calls()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, IOC_IF_GET_FLAGS, reinterpret_cast<unsigned long>(&ifr)) < 0) {
        printf("bench: no route figure: %s\n", strerror(errno));
        return;
    }
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    ioctl(s, IOC_IF_SET_FLAGS, reinterpret_cast<unsigned long>(&ifr));
    sockaddr_in lo = {};
    lo.sin_family = 2;
    lo.sin_addr = 0x0100007F;
    memcpy(&ifr.ifr_hwaddr, &lo, sizeof(lo));
    ioctl(s, IOC_IF_SET_ADDR, reinterpret_cast<unsigned long>(&ifr));
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int ctx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = lo;
    to.sin_port = 0x3930;  // 12345
    auto* sa = reinterpret_cast<sockaddr*>(&to);
    if (bind(rx, sa, sizeof(to)) < 0 || connect(ctx, sa, sizeof(to)) < 0) {
        printf("bench: no route figure: %s\n", strerror(errno));
        return;
    }
    char c = 0;
    constexpr unsigned n = 2000;
    per_op("udp_route_hit", [&](int) {
        uint64_t unconnected = loop_ticks(n, [&](unsigned) { sendto(tx, &c, 1, 0, sa, sizeof(to)); recv(rx, &c, 1, 0); });
        uint64_t connected = loop_ticks(n, [&](unsigned) { sendto(ctx, &c, 1, 0, nullptr, 0); recv(rx, &c, 1, 0); });
        return sample{unconnected > connected ? unconnected - connected : 0, n};
    });
    close(rx), close(tx), close(ctx), close(s);
}

void path_calls()
{
    struct stat st;
    per_op("stat", [&](int) { return sample{loop_ticks(2000, [&](unsigned) { stat("/bin/sh", &st); }), 2000}; });
    per_op("open_close", [&](int) {
        return sample{loop_ticks(2000, [&](unsigned) { close(open("/bin/sh", O_RDONLY)); }), 2000};
    });
}

// total bytes (2 MB unless said) in 64 KB writes to out, read from in by a
// child that answers one byte at the end.
sample stream(int out, int in, unsigned total = 2u << 20)
{
    int back[2];
    if (pipe(back) < 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        for (unsigned got = 0; got < total;) {
            ssize_t r = read(in, big, sizeof(big));
            if (r <= 0)
                _exit(1);
            got += unsigned(r);
        }
        write(back[1], big, 1);
        _exit(0);
    }
    char c;
    static char data[65536];
    uint64_t t0 = rdtsc();
    for (unsigned sent = 0; sent < total; sent += sizeof(data))
        full_write(out, data, sizeof(data));
    full_read(back[0], &c, 1);
    uint64_t t1 = rdtsc();
    wait_child(pid);
    close(back[0]), close(back[1]);
    return sample{t1 - t0, total};
}

void pipe_figures()
{
    // Bandwidth: 64 KB writes to a reader in another process.
    bandwidth("pipe_64k", [&](int) {
        int to[2];
        if (pipe(to) < 0)
            fail("pipe");
        sample s = stream(to[1], to[0]);
        close(to[0]), close(to[1]);
        return s;
    });

    // The same over a Unix stream socket pair: copied into buffers charged
    // to the sender, queued on the receiver, copied out.
    bandwidth("unix_stream_64k", [&](int) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
            fail("socketpair");
        sample s = stream(sv[0], sv[1]);
        close(sv[0]), close(sv[1]);
        return s;
    });

    // The same through a pseudo-terminal pair, the slave raw: a master
    // write is copied into the writer's bounce area, then into the slave's
    // ring, and the reader copies it out.
    bandwidth("pty_64k", [&](int) {
        int m = open("/dev/ptyp0", O_RDWR);
        int s = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
        if (m < 0 || s < 0)
            fail("pty");
        termios t{};
        ioctl(s, TCGETS, reinterpret_cast<unsigned long>(&t));
        t.c_iflag = t.c_oflag = t.c_lflag = 0;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ioctl(s, TCSETS, reinterpret_cast<unsigned long>(&t));
        sample r = stream(m, s);
        close(s), close(m);
        return r;
    });

    // Ping-pong: one byte each way between two processes.
    per_op("pipe_pingpong_roundtrip", [&](int) {
        constexpr unsigned n = 2000;
        int to[2], back[2];
        if (pipe(to) < 0 || pipe(back) < 0)
            fail("pipe");
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        char c = 0;
        if (pid == 0) {
            for (unsigned i = 0; i < n; i++) {
                if (read(to[0], &c, 1) != 1)
                    _exit(1);
                write(back[1], &c, 1);
            }
            _exit(0);
        }
        uint64_t t = loop_ticks(n, [&](unsigned) { write(to[1], &c, 1); read(back[0], &c, 1); });
        wait_child(pid);
        close(to[0]), close(to[1]), close(back[0]), close(back[1]);
        return sample{t, n};
    });
}

// 16 MB over the loopback device in 64 KB writes, between two processes:
// the sender's checksumming copy into segments, the receiver's copy out.
void tcp_figures()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, IOC_IF_GET_FLAGS, reinterpret_cast<unsigned long>(&ifr)) < 0)
        fail("lo");
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    if (ioctl(fd, IOC_IF_SET_FLAGS, reinterpret_cast<unsigned long>(&ifr)) < 0)
        fail("lo up");
    auto* lo = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    lo->sin_family = 2;
    lo->sin_addr = 0x0100007F;  // 127.0.0.1 as stored
    if (ioctl(fd, IOC_IF_SET_ADDR, reinterpret_cast<unsigned long>(&ifr)) < 0)
        fail("lo address");
    close(fd);
    bandwidth("tcp_lo_64k", [&](int r) {
        // A port of its own each time: the last run's connection may still
        // wait out its close.
        sockaddr_in a = {};
        a.sin_family = 2;
        a.sin_port = u16(((7000 + r) >> 8) | ((7000 + r) << 8));
        a.sin_addr = 0x0100007F;
        int l = socket(AF_INET, SOCK_STREAM, 0);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 || listen(l, 1) < 0)
            fail("tcp listen");
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
            fail("tcp connect");
        int s = accept(l, nullptr, nullptr);
        if (s < 0)
            fail("tcp accept");
        sample got = stream(c, s, 16u << 20);
        close(c), close(s), close(l);
        return got;
    });

    // Full-sized datagrams (1472 bytes fill a 1500-byte frame) between two
    // processes over lo: a copy in and a copy out, each summed. UDP has no
    // flow control, so the sender stops after each window of datagrams
    // (well inside the receiver's 64 KB buffer) until the receiver has
    // read them; the pipe's byte is a small share of a window's cost.
    bandwidth("udp_lo_1472", [&](int r) {
        constexpr unsigned size = 1472, window = 16, windows = 96;
        sockaddr_in a = {};
        a.sin_family = 2;
        a.sin_port = u16(((7100 + r) >> 8) | ((7100 + r) << 8));
        a.sin_addr = 0x0100007F;
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
        int back[2];
        if (rx < 0 || tx < 0 || bind(rx, sa, sizeof(a)) < 0 || pipe(back) < 0)
            fail("udp socket");
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            for (unsigned w = 0; w < windows; w++) {
                for (unsigned i = 0; i < window; i++)
                    if (recv(rx, big, sizeof(big), 0) != ssize_t(size))
                        _exit(1);
                write(back[1], big, 1);
            }
            _exit(0);
        }
        static char data[size];
        char c;
        uint64_t t0 = rdtsc();
        for (unsigned w = 0; w < windows; w++) {
            for (unsigned i = 0; i < window; i++)
                if (sendto(tx, data, size, 0, sa, sizeof(a)) != ssize_t(size))
                    fail("udp send");
            full_read(back[0], &c, 1);
        }
        uint64_t t1 = rdtsc();
        wait_child(pid);
        close(rx), close(tx), close(back[0]), close(back[1]);
        return sample{t1 - t0, uint64_t(size) * window * windows};
    });
}

void* map_anon(size_t size)
{
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == (void*)-1)
        fail("mmap");
    return p;
}

void fault_figures()
{
    constexpr unsigned pages = 256;
    static const bool kinds[] = {true, false};
    for (bool writing : kinds) {
        per_op(writing ? "anon_write_fault" : "anon_read_fault", [&](int) {
            auto* m = static_cast<volatile uint32_t*>(map_anon(pages * PAGE));
            uint32_t sum = 0;
            auto touch = [&] {
                uint64_t t0 = rdtsc();
                for (unsigned i = 0; i < pages; i++) {
                    if (writing)
                        m[i * (PAGE / 4)] = i;
                    else
                        sum += m[i * (PAGE / 4)];
                }
                return rdtsc() - t0;
            };
            uint64_t faulting = touch();
            uint64_t present = touch();  // the same loop, every page mapped
            munmap((void*)m, pages * PAGE);
            (void)sum;
            return sample{faulting - present, pages};
        });
    }

    // Copy-on-write: the parent writes pages a forked child still maps, so
    // every first write copies the page. The child waits on a pipe and
    // touches nothing.
    per_op("cow_write_fault", [&](int) {
        auto* m = static_cast<volatile uint32_t*>(map_anon(pages * PAGE));
        for (unsigned i = 0; i < pages; i++)
            m[i * (PAGE / 4)] = i;
        int p[2];
        if (pipe(p) < 0)
            fail("pipe");
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            char c;
            close(p[1]);
            read(p[0], &c, 1);
            _exit(0);
        }
        close(p[0]);
        auto touch = [&] {
            uint64_t t0 = rdtsc();
            for (unsigned i = 0; i < pages; i++)
                m[i * (PAGE / 4)] = i + 1;
            return rdtsc() - t0;
        };
        uint64_t faulting = touch();
        uint64_t present = touch();
        close(p[1]);
        wait_child(pid);
        munmap((void*)m, pages * PAGE);
        return sample{faulting - present, pages};
    });
}

void process_figures(char* self)
{
    auto fork_exit_wait = [](unsigned n) {
        return sample{loop_ticks(n, [&](unsigned) {
                          pid_t pid = fork();
                          if (pid == 0)
                              _exit(0);
                          if (pid < 0)
                              fail("fork");
                          wait_child(pid);
                      }),
                      n};
    };
    per_op("fork_exit_wait", [&](int) { return fork_exit_wait(100); });

    constexpr unsigned touched = 4u << 20;
    auto* m = static_cast<volatile char*>(map_anon(touched));
    for (unsigned off = 0; off < touched; off += PAGE)
        m[off] = 1;
    per_op("fork_exit_wait_4mb", [&](int) { return fork_exit_wait(20); });
    munmap((void*)m, touched);

    per_op("fork_execve_wait", [&](int) {
        return sample{loop_ticks(20, [&](unsigned) {
                          pid_t pid = fork();
                          if (pid == 0) {
                              char x[] = "-x";
                              char* argv[] = {self, x, nullptr};
                              char* envp[] = {nullptr};
                              execve(self, argv, envp);
                              _exit(127);
                          }
                          if (pid < 0)
                              fail("fork");
                          wait_child(pid);
                      }),
                      20};
    });
}

uint64_t read_file(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        fail(path);
    uint64_t bytes = 0;
    for (;;) {
        ssize_t r = read(fd, big, sizeof(big));
        if (r < 0)
            fail("read");
        if (r == 0)
            break;
        bytes += uint64_t(r);
    }
    close(fd);
    return bytes;
}

void file_figures()
{
    // First pass: a file of its own for every repetition, never read before.
    bandwidth("ext2_read_first_pass", [&](int r) {
        char path[] = "/data/cold0";
        path[10] = char('0' + r);
        uint64_t t0 = rdtsc();
        uint64_t bytes = read_file(path);
        return sample{rdtsc() - t0, bytes};
    });
    read_file("/data/warm");
    bandwidth("ext2_read_cached", [&](int) {
        uint64_t t0 = rdtsc();
        uint64_t bytes = read_file("/data/warm");
        return sample{rdtsc() - t0, bytes};
    });
    // The same reads from a CD-ROM volume, when the run attaches one as
    // the second IDE disk.
    mknod("/dev/hdb", 0x6000 | 0600, 0x340);
    mkdir("/cdrom", 0755);
    if (mount("/dev/hdb", "/cdrom", "iso9660", 0xC0ED0000ul | 1, nullptr) == 0) {
        read_file("/cdrom/warm");
        bandwidth("isofs_read_cached", [&](int) {
            uint64_t t0 = rdtsc();
            uint64_t bytes = read_file("/cdrom/warm");
            return sample{rdtsc() - t0, bytes};
        });
        umount("/cdrom");
    }

    // A directory of 200 entries; each repetition adds 20 names and takes
    // them away again.
    constexpr unsigned base = 200, added = 20;
    if (mkdir("/tmp/dir", 0755) < 0)
        fail("mkdir /tmp/dir");
    char name[32];
    for (unsigned i = 0; i < base; i++) {
        sprintf(name, "/tmp/dir/file%03u", i);
        int fd = open(name, O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            fail("create");
        close(fd);
    }
    uint64_t unlinks[REPS];
    per_op("create_close_200_dir", [&](int r) {
        char names[added][32];
        for (unsigned i = 0; i < added; i++)
            sprintf(names[i], "/tmp/dir/new%u_%02u", unsigned(r), i);
        uint64_t t = loop_ticks(added, [&](unsigned i) { close(open(names[i], O_CREAT | O_WRONLY, 0644)); });
        unlinks[r] = loop_ticks(added, [&](unsigned i) { unlink(names[i]); }) * 1000 / added;
        return sample{t, added};
    });
    report("unlink_200_dir", unlinks, "instr/op");
}

// The kernel's sum of the idle loop's waiting (see the harness), read at
// its physical address.
struct idle_sum {
    int mem;
    unsigned long at;
    uint64_t read() const
    {
        uint64_t v = 0;
        if (lseek(mem, off_t(at), 0) != off_t(at) || ::read(mem, &v, sizeof(v)) != ssize_t(sizeof(v)))
            fail("read /dev/mem");
        return v;
    }
};

// An uncached 64 KB read from the first IDE disk, by programmed I/O and by
// bus-master DMA, twice: through the block device (the buffer cache and a
// copy out of it) and through a raw device bound to the disk (straight into
// the caller's pages). The time the machine waits for the disk is left out:
// the kernel sums the idle loop's halts, and the harness says where
// ("bench_idle=ADDRESS", given only where one processor runs the reads).
// Every read starts where no earlier read or its read-ahead went.
alignas(4096) char disk_buffer[65536];

void disk_figures()
{
    const char* where = getenv("bench_idle");
    if (!where)
        return;
    mknod("/dev/hda", 0x6000 | 0600, 0x300);
    mknod("/dev/mem", 0x2000 | 0600, 0x101);
    mknod("/dev/rawctl", 0x2000 | 0600, RAW_MAJOR << 8);
    mknod("/dev/raw1", 0x2000 | 0600, (RAW_MAJOR << 8) | 1);
    unsigned long at = 0;  // hexadecimal, as "0x..."
    for (const char* c = where + 2; *c; c++)
        at = at * 16 + unsigned(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
    idle_sum idle{open("/dev/mem", O_RDONLY), at};
    int disk = open("/dev/hda", O_RDONLY);
    if (idle.mem < 0 || disk < 0) {
        printf("bench: no disk figures: %s\n", strerror(errno));
        return;
    }
    // The raw device is opened only after the block-device reads: its
    // first open sets hda's block size to the 512-byte sector, and the
    // block-device figures are for hda as it boots (1 KB blocks).
    int raw = -1, ctl = -1;
    bool raw_tried = false;
    long was = 0;
    ioctl(disk, HDIO_GET_DMA, reinterpret_cast<unsigned long>(&was));
    struct read_kind {
        const char* name;
        bool raw;
        unsigned long dma;
    };
    static const read_kind kinds[] = {{"disk_read_pio_64k", false, 0}, {"disk_read_dma_64k", false, 1},
                                      {"raw_read_pio_64k", true, 0}, {"raw_read_dma_64k", true, 1}};
    constexpr off_t spacing = 256 * 1024;
    off_t next = 0;
    for (const read_kind& k : kinds) {
        if (k.raw && !raw_tried) {
            raw_tried = true;
            ctl = open("/dev/rawctl", O_RDWR);
            raw_config_request bind = {1, 3, 0};
            if (ctl >= 0 && ioctl(ctl, RAW_SETBIND, reinterpret_cast<unsigned long>(&bind)) == 0)
                raw = open("/dev/raw1", O_RDONLY);
            if (raw < 0)
                printf("bench: no raw disk figures: %s\n", strerror(errno));
        }
        int fd = k.raw ? raw : disk;
        if (fd < 0)
            continue;
        if (ioctl(disk, HDIO_SET_DMA, k.dma) < 0) {
            printf("bench: %s: HDIO_SET_DMA %lu: %s\n", k.name, k.dma, strerror(errno));
            continue;
        }
        per_op(k.name, [&](int) {
            off_t from = next;
            next += spacing;
            if (lseek(fd, from, 0) != from)
                fail("lseek");
            uint64_t i0 = idle.read();
            uint64_t t0 = rdtsc();
            full_read(fd, disk_buffer, sizeof(disk_buffer));
            uint64_t t1 = rdtsc();
            uint64_t waited = idle.read() - i0;
            return sample{t1 - t0 > waited ? t1 - t0 - waited : 0, 1};
        });
    }
    ioctl(disk, HDIO_SET_DMA, static_cast<unsigned long>(was));
    if (raw >= 0)
        close(raw);
    if (ctl >= 0)
        close(ctl);
    close(disk);
    close(idle.mem);
}

// A 32-byte UDP send over the loopback device, received and drained, with
// no output rule and with 200 rules that do not match it: the second figure
// is each rule's cost.
void firewall_figures()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    ioctl(fd, IOC_IF_GET_FLAGS, reinterpret_cast<unsigned long>(&ifr));
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    ioctl(fd, IOC_IF_SET_FLAGS, reinterpret_cast<unsigned long>(&ifr));
    auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
    a->sin_family = 2;
    a->sin_addr = 0x0100007F;
    ioctl(fd, 0x8916, reinterpret_cast<unsigned long>(&ifr));

    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = 2;
    to.sin_port = u16(((5200 & 0xFF) << 8) | (5200 >> 8));
    to.sin_addr = 0x0100007F;
    if (bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
        return;
    static char data[32], back[64];
    constexpr unsigned N = 200;
    auto sends = [&](int) {
        uint64_t t = 0;
        for (unsigned i = 0; i < 50; i++) {
            uint64_t t0 = rdtsc();
            sendto(fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            t += rdtsc() - t0;
            recvfrom(rx, back, sizeof(back), 0, nullptr, nullptr);
        }
        return sample{t, 50};
    };
    uint64_t none[REPS], many[REPS];
    for (int r = 0; r < REPS; r++) {
        sample s = sends(r);
        none[r] = s.ticks * 1000 / s.count;
    }
    // Rules for another protocol: each is tested and fails at the protocol.
    ip_fwchange rule = {};
    rule.fwc_rule.ipfw.fw_proto = 6;
    rule.fwc_rule.ipfw.fw_spts[1] = rule.fwc_rule.ipfw.fw_dpts[1] = 0xFFFF;
    rule.fwc_rule.ipfw.fw_tosand = 0xFF;
    strcpy(rule.fwc_rule.label, "DENY");
    strcpy(rule.fwc_label, "output");
    for (unsigned i = 0; i < N; i++)
        setsockopt(fd, 0, IP_FW_APPEND, &rule, sizeof(rule));
    for (int r = 0; r < REPS; r++) {
        sample s = sends(r);
        many[r] = s.ticks * 1000 / s.count;
    }
    ip_chainlabel output = "output";
    setsockopt(fd, 0, IP_FW_FLUSH, output, sizeof(output));
    report("udp_send_lo_32", none, "instr/op");
    uint64_t base = median(none), loaded = median(many);
    uint64_t per_rule[REPS];
    for (int r = 0; r < REPS; r++)
        per_rule[r] = loaded > base ? (loaded - base) / N : 0;
    report("fw_output_rule", per_rule, "instr/op");
    close(rx);
    close(fd);
}

}  // namespace

// Printable text to the first virtual console, 4 KB a write: the cost of
// the console's write path per byte (the lines wrap and scroll).
void console_figures()
{
    int fd = open("/dev/tty1", O_WRONLY | 0x100);  // no controlling terminal
    if (fd < 0)
        return;
    static char text[4096];
    for (unsigned i = 0; i < sizeof(text); i++)
        text[i] = char('a' + i % 26);
    write(fd, text, sizeof(text));
    per_op("console_write_byte", [&](int) {
        uint64_t t0 = rdtsc();
        write(fd, text, sizeof(text));
        return sample{rdtsc() - t0, sizeof(text)};
    });
    close(fd);
}

int main(int argc, char** argv, char**)
{
    uint64_t start = rdtsc();
    if (argc > 1 && strcmp(argv[1], "-x") == 0)
        return 0;
    bool first = getpid() == 1;
    char buf[24];
    if (first)
        printf("B boot_to_first_program %s.000 instr\n", decimal(start, buf));  // counted from reset
    printf("BENCH start\n");

    null_calls();
    byte_calls();
    path_calls();
    route_calls();
    pipe_figures();
    tcp_figures();
    fault_figures();
    process_figures(argv[0]);
    file_figures();
    disk_figures();
    console_figures();
    firewall_figures();

    printf("BENCH done\n");
    if (first) {
        sync();
        reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    }
    return 0;
}
