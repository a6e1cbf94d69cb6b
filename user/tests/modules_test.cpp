// The module suite: the test modules are loaded, queried, used and removed
// with the module tools, each state checked in /proc/modules and through
// query_module; the module calls' own checks; on-demand loading through the
// stand-in /sbin/modprobe (images with a module loader only).
#include "../sbin/modcalls.h"
#include "eth0.h"
#include "modload.h"
#include "proc_pids.h"
#include "test.h"
#include <uapi/fcntl.h>

namespace {

const char* const images[] = {"kernel-smp", "kernel-enterprise", "kernel-boot"};

// Whether the kernel exports request_module (images with on-demand loading).
bool has_kmod;
char text[8192];

void find_kmod() { has_kmod = kernel_has_kmod(); }

bool image_has_kmod() { return has_kmod; }

constexpr int O_WRONLY = 1;

// Where the error output of the programs run goes.
const char* run_errors = "/dev/null";

// Runs a program and returns its exit status (or 256 + signal).
int run(const char* path, const char* a1 = nullptr, const char* a2 = nullptr, const char* a3 = nullptr)
{
    return run_program(run_errors, path, a1, a2, a3);
}

// The root image holds the test modules of every image; only those built
// against this kernel's export versions link.
int load(const char* module, bool autoclean = false)
{
    int status = 1;
    for (const char* image : images) {
        char path[96];
        snprintf(path, sizeof(path), "/lib/modules/%s/%s.o", image, module);
        status = autoclean ? run("/sbin/modload", "-k", path) : run("/sbin/modload", path);
        if (!status)
            break;
    }
    return status;
}

// The /proc/modules line of a module (without its newline), or "".
const char* proc_line(const char* name)
{
    static char line[256];
    line[0] = 0;
    if (read_file_text("/proc/modules", text, sizeof(text)) < 0)
        return line;
    size_t n = strlen(name);
    for (const char* p = text; *p;) {
        const char* end = strchr(p, '\n');
        if (!end)
            end = p + strlen(p);
        if (!strncmp(p, name, n) && p[n] == ' ') {
            snprintf(line, sizeof(line), "%.*s", int(end - p), p);
            break;
        }
        p = *end ? end + 1 : end;
    }
    return line;
}

bool ends_with(const char* s, const char* tail)
{
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && !strcmp(s + a - b, tail);
}

module_info info_of(const char* name)
{
    module_info info = {};
    unsigned long n;
    mod_query(name, QM_INFO, &info, sizeof(info), &n);
    return info;
}

long personality(unsigned long p) { return __syscall(NR_sys_personality, long(p)); }

TEST(load_use_and_remove_with_a_dependent)
{
    EXPECT_EQ(load("testmod"), 0);
    const char* line = proc_line("testmod");
    // Name padded to 20 columns, size, use count 0, never used.
    EXPECT_EQ(strlen(line) > 20 && line[19] == ' ', 1);
    EXPECT_TRUE(ends_with(line, "   0 (unused)"));
    module_info info = info_of("testmod");
    EXPECT_EQ(info.flags, MOD_RUNNING);
    EXPECT_EQ(info.usecount, 0);

    // Its exports, as query_module and /proc/ksyms give them.
    static char syms[4096];
    unsigned long n = 0;
    EXPECT_EQ(mod_query("testmod", QM_SYMBOLS, syms, sizeof(syms), &n), 0);
    bool found = false;
    auto* pairs = reinterpret_cast<unsigned long*>(syms);
    for (unsigned long i = 0; i < n; i++)
        found |= !strcmp(syms + pairs[2 * i + 1], "testmod_calls");
    EXPECT_TRUE(found);
    EXPECT_TRUE(read_file_text("/proc/ksyms", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, " testmod_calls\t[testmod]\n") != nullptr);

    EXPECT_EQ(load("testdep"), 0);
    EXPECT_TRUE(ends_with(proc_line("testmod"), " [testdep]"));
    static char names[256];
    EXPECT_EQ(mod_query("testdep", QM_DEPS, names, sizeof(names), &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(names, "testmod");
    EXPECT_EQ(mod_delete("testmod"), -EBUSY);
    EXPECT_EQ(run("/sbin/modunload", "testdep"), 0);
    EXPECT_STREQ(proc_line("testdep"), "");
    // testdep used it once.
    EXPECT_TRUE(ends_with(proc_line("testmod"), "   0"));

    // A personality of the module's domain takes a use of the module, and
    // the call gate reaches the domain's handler.
    EXPECT_EQ(personality(0x10), 0);
    EXPECT_EQ(info_of("testmod").usecount, 1);
    EXPECT_EQ(mod_delete("testmod"), -EBUSY);
    long r;
    asm volatile("lcall $7,$0" : "=a"(r) : "0"(0) : "memory");
    EXPECT_EQ(r, 0x7e57);
    EXPECT_EQ(personality(0), 0x10);
    EXPECT_EQ(info_of("testmod").usecount, 0);

    EXPECT_EQ(run("/sbin/modunload", "testmod"), 0);
    EXPECT_STREQ(proc_line("testmod"), "");
    EXPECT_EQ(mod_delete("testmod"), -ENOENT);
}

TEST(create_and_init_checks)
{
    // 72 + the name length is the least size.
    EXPECT_EQ(mod_create("abc", 72 + 3 - 1), -EINVAL);
    long base = mod_create("abc", 72 + 3);
    EXPECT_TRUE(base < -4096 || base > 0);
    EXPECT_EQ(mod_create("abc", 200), -EEXIST);
    EXPECT_TRUE(ends_with(proc_line("abc"), "      75 (uninitialized)"));
    EXPECT_EQ(mod_create("", 100), -EINVAL);

    // A record size outside 60..136 is refused; nothing changes.
    static unsigned long rec[32];
    rec[0] = 59;
    EXPECT_EQ(mod_init("abc", rec), -EINVAL);
    rec[0] = 137;
    EXPECT_EQ(mod_init("abc", rec), -EINVAL);
    // A record whose name lies outside the image.
    rec[0] = 72;
    rec[2] = 0x1000;
    rec[3] = 75;
    EXPECT_EQ(mod_init("abc", rec), -EINVAL);
    EXPECT_TRUE(ends_with(proc_line("abc"), "      75 (uninitialized)"));
    EXPECT_EQ(mod_delete("abc"), 0);
    EXPECT_EQ(mod_init("abc", rec), -ENOENT);

    // A null table asks for the number of entries.
    long count = mod_get_kernel_syms(nullptr);
    EXPECT_TRUE(count > 10);
    unsigned long n = 0;
    EXPECT_EQ(mod_query(nullptr, QM_MODULES, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(mod_query(nullptr, QM_INFO, nullptr, 0, &n), -EINVAL);
    EXPECT_EQ(mod_query(nullptr, 9, nullptr, 0, &n), -EINVAL);
}

// A record made by hand, past the loader's checks: the kernel itself
// refuses entry points that are not code of the image.
TEST(entry_points_outside_the_image_are_refused)
{
    // The record, the name at 72, and at 80 "xor %eax,%eax; ret; ret".
    constexpr unsigned long size = 128;
    long base = mod_create("hand", size);
    EXPECT_TRUE(base < -4096 || base > 0);
    if (base > -4096 && base < 0)
        return;
    static unsigned char image[size];
    auto* rec = reinterpret_cast<unsigned long*>(image);
    const unsigned long b = static_cast<unsigned long>(base);
    rec[0] = 72;
    rec[2] = b + 72;
    rec[3] = size;
    memcpy(image + 72, "hand", 5);
    const unsigned char code[] = {0x31, 0xc0, 0xc3, 0xc3};
    memcpy(image + 80, code, sizeof(code));
    constexpr int INIT = 11, CLEANUP = 12, CAN_UNLOAD = 17;
    struct {
        unsigned long record_size;
        int field;
        unsigned long value;
    } cases[] = {
        {96, INIT, b + 80},             // in a record the loader says is 96 bytes long
        {72, INIT, b + 16},             // in the record
        {72, INIT, b + size},           // just past the image
        {72, INIT, b - 1},              // where a section base plus 0xffffffff wraps to
        {72, CLEANUP, b + size},
        {72, CLEANUP, b + 0x10000},
        {72, CAN_UNLOAD, b + size},
    };
    for (const auto& c : cases) {
        rec[0] = c.record_size;
        rec[c.field] = c.value;
        EXPECT_EQ(mod_init("hand", image), -EINVAL);
        EXPECT_TRUE(ends_with(proc_line("hand"), " (uninitialized)"));
        rec[c.field] = 0;
    }
    rec[0] = 72;
    rec[INIT] = b + 80;
    rec[CLEANUP] = b + 83;
    EXPECT_EQ(mod_init("hand", image), 0);
    EXPECT_TRUE(ends_with(proc_line("hand"), "     128   0 (unused)"));
    EXPECT_EQ(mod_delete("hand"), 0);
}

// Exported names are read by get_kernel_syms and /proc/ksyms for anyone:
// a record whose symbol names point outside its image is refused, and the
// one whose names lie inside is taken.
TEST(init_checks_the_exported_names)
{
    constexpr unsigned long size = 256;
    long base = mod_create("syms", size);
    EXPECT_TRUE(base < -4096 || base > 0);
    static unsigned long image[size / 4];
    memset(image, 0, sizeof(image));
    image[0] = 72;                  // record size
    image[2] = base + 72;           // name
    image[3] = size;
    image[6] = 1;                   // one exported symbol
    image[8] = base + 128;          // the symbol table
    memcpy((char*)image + 72, "syms", 5);
    image[128 / 4] = 0x1234;        // its value
    image[128 / 4 + 1] = 0x1000;    // its name, outside the image
    EXPECT_EQ(mod_init("syms", image), -EINVAL);
    EXPECT_TRUE(ends_with(proc_line("syms"), " (uninitialized)"));
    // A name running to the image's end without its NUL.
    memset((char*)image + 200, 'x', size - 200);
    image[128 / 4 + 1] = base + 200;
    EXPECT_EQ(mod_init("syms", image), -EINVAL);
    memcpy((char*)image + 200, "fz_symbol", 10);
    EXPECT_EQ(mod_init("syms", image), 0);
    long count = mod_get_kernel_syms(nullptr);
    auto* table = static_cast<kernel_sym*>(malloc(count * sizeof(kernel_sym)));
    EXPECT_EQ(mod_get_kernel_syms(table), count);
    bool found = false;
    for (long i = 0; i < count; i++)
        found |= !strcmp(table[i].name, "fz_symbol") && table[i].value == 0x1234;
    EXPECT_TRUE(found);
    free(table);
    EXPECT_EQ(mod_delete("syms"), 0);
}

TEST(requests_run_the_loader_program)
{
    unlink("/tmp/modprobe.log");
    mknod("/tmp/testchr", 020000 | 0600, (120 << 8) | 0);
    int fd = open("/tmp/testchr", 0);
    if (!image_has_kmod()) {
        // No on-demand loading: the major stays unavailable at once.
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_TRUE(read_file_text("/tmp/modprobe.log", text, sizeof(text)) < 0);
        unlink("/tmp/testchr");
        return;
    }
    EXPECT_TRUE(fd >= 0);
    close(fd);
    EXPECT_TRUE(read_file_text("/tmp/modprobe.log", text, sizeof(text)) > 0);
    EXPECT_STREQ(text, "modprobe: -s -k char-major-120; uid 0 euid 0; HOME=/ TERM=vemox "
                       "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n");
    // Loaded on demand: auto-clean; a device open takes no use of it.
    EXPECT_TRUE(ends_with(proc_line("testmod"), "   0 (autoclean) (unused)"));
    // Never used: the automatic clean leaves it.
    EXPECT_EQ(mod_delete(nullptr), 0);
    EXPECT_TRUE(ends_with(proc_line("testmod"), "   0 (autoclean) (unused)"));
    // Used since the last clean: the first clean keeps it, the second
    // removes it.
    EXPECT_EQ(personality(0x10), 0);
    EXPECT_EQ(personality(0), 0x10);
    EXPECT_EQ(mod_delete(nullptr), 0);
    EXPECT_TRUE(ends_with(proc_line("testmod"), "   0 (autoclean)"));
    EXPECT_EQ(mod_delete(nullptr), 0);
    EXPECT_STREQ(proc_line("testmod"), "");

    // An unknown file-system type asks for a module of its name.
    mkdir("/tmp/tfs", 0755);
    EXPECT_EQ(mount("none", "/tmp/tfs", "testfs", 0, nullptr), 0);
    struct stat st;
    EXPECT_EQ(stat("/tmp/tfs/version", &st), 0);
    EXPECT_EQ(umount("/tmp/tfs"), 0);
    // A name the loader program does not serve stays missing.
    EXPECT_EQ(mount("none", "/tmp/tfs", "nosuchfs", 0, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
    read_file_text("/tmp/modprobe.log", text, sizeof(text));
    EXPECT_TRUE(strstr(text, "modprobe: -s -k testfs;") != nullptr);
    EXPECT_TRUE(strstr(text, "modprobe: -s -k nosuchfs;") != nullptr);
    rmdir("/tmp/tfs");
    unlink("/tmp/testchr");
    EXPECT_EQ(mod_delete("testmod"), 0);
}

// Counts the lines of the loader program's log that ask for name.
int requests_for(const char* name)
{
    char key[64];
    snprintf(key, sizeof(key), "-s -k %s;", name);
    if (read_file_text("/tmp/modprobe.log", text, sizeof(text)) < 0)
        return 0;
    int n = 0;
    for (const char* p = text; (p = strstr(p, key)); p++)
        n++;
    return n;
}

TEST(formats_disciplines_and_drives_ask_for_modules)
{
    // Without on-demand loading each of these fails at once, asking nobody.
    bool kmod = image_has_kmod();
    unlink("/tmp/modprobe.log");
    // A program of a format no loader knows (its second 16-bit word names it).
    const unsigned char program[8] = {0, 0, 0x57, 0x7e, 1, 2, 3, 4};
    int fd = open("/tmp/prog.7e57", 01 | 0100 | 01000, 0755);
    EXPECT_EQ(write(fd, program, sizeof(program)), long(sizeof(program)));
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        char path[] = "/tmp/prog.7e57";
        char* argv[] = {path, nullptr};
        long r = __syscall(NR_sys_execve, long(path), long(argv), long(environ));
        _exit(r == 0 ? 42 : r == -ENOEXEC ? 8 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ((status >> 8) & 0xff, kmod ? 42 : 8);
    EXPECT_EQ(requests_for("binfmt-7e57"), kmod ? 1 : 0);
    if (kmod) {
        EXPECT_EQ(mod_delete("testmod"), 0);
    }
    unlink("/tmp/prog.7e57");

    // An undefined line discipline.
    constexpr unsigned long TIOCSETD = 0x5423, TIOCGETD = 0x5424;
    int pty = open("/dev/ptmx", 2);
    int disc = 15;
    long set = ioctl(pty, TIOCSETD, (unsigned long)&disc);
    if (!kmod) {
        EXPECT_EQ(set, -1);
        EXPECT_TRUE(pty < 0 || errno == EINVAL);
    } else {
        EXPECT_EQ(set, 0);
        int now = -1;
        EXPECT_EQ(ioctl(pty, TIOCGETD, (unsigned long)&now), 0);
        EXPECT_EQ(now, 15);
        EXPECT_EQ(requests_for("tty-ldisc-15"), 1);
        // The terminal holds a use of the module while it has the discipline.
        EXPECT_EQ(info_of("testmod").usecount, 1);
        EXPECT_EQ(mod_delete("testmod"), -EBUSY);
        disc = 0;
        EXPECT_EQ(ioctl(pty, TIOCSETD, (unsigned long)&disc), 0);
        EXPECT_EQ(info_of("testmod").usecount, 0);
        EXPECT_EQ(mod_delete("testmod"), 0);
    }
    if (pty >= 0)
        close(pty);

    // A CD drive (QEMU's empty one on the second channel): without its
    // driver the open asks for the module; the installation image has the
    // driver built in, which finds no medium.
    mknod("/tmp/hdc", 060000 | 0600, (22 << 8) | 0);
    EXPECT_EQ(open("/tmp/hdc", 0), -1);
    if (kmod)
        EXPECT_EQ(errno, ENXIO);
    else
        EXPECT_TRUE(errno == ENXIO || errno == ENOMEDIUM);
    EXPECT_EQ(requests_for("ide-cd"), kmod ? 1 : 0);
    unlink("/tmp/hdc");
}

// A session leader's exit hangs up its controlling terminal, which closes a
// discipline other than the default. The test discipline's close sleeps
// before it gives back its use of the module: the child must be done with
// that before its parent can reap it (and free its record while it sleeps).
TEST(an_exit_hangs_up_its_terminal_before_the_parent_reaps_it)
{
    constexpr unsigned long TIOCSETD = 0x5423, TIOCSCTTY = 0x540E;
    constexpr int O_RDWR = 2, O_NOCTTY = 0400;
    EXPECT_EQ(load("testmod"), 0);
    // A second open keeps the terminal after the child's files are closed.
    int keep = open("/dev/tty2", O_RDWR | O_NOCTTY);
    if (keep < 0) {
        printf("an_exit_hangs_up_its_terminal_before_the_parent_reaps_it: skipped (no virtual console)\n");
        EXPECT_EQ(mod_delete("testmod"), 0);
        return;
    }
    // Many times over: with more processors than one, the parent reaps as
    // soon as it is told, while the child may still be hanging up.
    for (int round = 0; round < 20; round++) {
        long pid = fork();
        if (pid == 0) {
            int disc = 15;
            if (__syscall(NR_sys_setsid) < 0)
                _exit(10);
            int t = open("/dev/tty2", O_RDWR | O_NOCTTY);
            if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0)
                _exit(11);
            if (ioctl(t, TIOCSETD, (unsigned long)&disc) != 0)
                _exit(12);
            _exit(0);
        }
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(info_of("testmod").usecount, 0);
    }
    close(keep);
    EXPECT_EQ(mod_delete("testmod"), 0);
}

TEST(fifty_requests_at_once_and_no_more)
{
    if (!image_has_kmod()) {
        printf("fifty_requests_at_once_and_no_more: skipped (no on-demand loading)\n");
        return;
    }
    // Each open of major 121 asks for "char-major-121", which the loader
    // program holds until /tmp/modprobe.go appears.
    unlink("/tmp/modprobe.log");
    unlink("/tmp/modprobe.go");
    mknod("/tmp/chr121", 020000 | 0600, (121 << 8) | 0);
    constexpr int N = 50;
    static pid_t kids[N];
    for (int i = 0; i < N; i++) {
        kids[i] = fork();
        if (kids[i] == 0)
            _exit(open("/tmp/chr121", 0) == -1 && errno == ENODEV ? 0 : 1);
    }
    timespec tick = {0, 100 * 1000 * 1000};
    for (int i = 0; i < 600 && requests_for("char-major-121") < N; i++)
        nanosleep(&tick, nullptr);
    EXPECT_EQ(requests_for("char-major-121"), N);
    // The 51st is refused at once: no loader runs for it.
    static char log[16384];
    syslog(5, nullptr, 0);  // clear the kernel's message buffer
    EXPECT_EQ(open("/tmp/chr121", 0), -1);
    EXPECT_EQ(errno, ENODEV);
    int n = syslog(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    EXPECT_TRUE(strstr(log, "kmod: runaway modprobe loop assumed and stopped") != nullptr);
    EXPECT_EQ(requests_for("char-major-121"), N);
    close(open("/tmp/modprobe.go", 01 | 0100, 0644));
    int failed = 0;
    for (pid_t kid : kids) {
        int status = -1;
        waitpid(kid, &status, 0);
        failed += status != 0;
    }
    EXPECT_EQ(failed, 0);
    // With the requests done, the next one runs the loader again.
    EXPECT_EQ(open("/tmp/chr121", 0), -1);
    EXPECT_EQ(requests_for("char-major-121"), N + 1);
    unlink("/tmp/chr121");
    unlink("/tmp/modprobe.go");
}

// Blocks signals in the calling process (bits of the first mask word).
void block_signals(unsigned long bits)
{
    sigset_t s = {{bits, 0}};
    __syscall(NR_sys_rt_sigprocmask, SIG_BLOCK, long(&s), 0, 8);
}

constexpr unsigned long bit_of(int sig) { return 1ul << (sig - 1); }

// The processes running /sbin/modprobe (as their command name says), not
// counting those that have ended and wait to be reaped.
int loader_pids(pid_t* pids, int room)
{
    int n = 0;
    for_each_listed_process([&](int pid, const char* stat) {
        const char* name = strchr(stat, '(');
        if (n < room && !strncmp(name, "(modprobe) ", 11) && name[11] != 'Z')
            pids[n++] = pid;
    });
    return n;
}

// A helper program the kernel starts begins with no signal blocked, as
// any program started afresh does, whatever the process whose request
// started it had blocked: the requester's mask is not handed on.
TEST(the_loader_program_starts_with_no_signal_blocked)
{
    if (!image_has_kmod())
        return test_skip("no on-demand loading");
    unlink("/tmp/modprobe.log");
    unlink("/tmp/modprobe.go");
    mknod("/tmp/chr121", 020000 | 0600, (121 << 8) | 0);
    pid_t kid = fork();
    if (kid == 0) {
        block_signals(bit_of(SIGCHLD) | bit_of(SIGUSR1) | bit_of(SIGTERM) | bit_of(SIGALRM));
        _exit(open("/tmp/chr121", 0) == -1 && errno == ENODEV ? 0 : 1);
    }
    // The loader holds the request until /tmp/modprobe.go appears.
    timespec tick = {0, 50 * 1000 * 1000};
    pid_t loader[4];
    int found = 0;
    for (int i = 0; i < 200 && !(requests_for("char-major-121") && (found = loader_pids(loader, 4))); i++)
        nanosleep(&tick, nullptr);
    EXPECT_EQ(found, 1);
    if (found == 1) {
        char path[40];
        static char status[2048];
        snprintf(path, sizeof(path), "/proc/%d/status", loader[0]);
        EXPECT_TRUE(read_file_text(path, status, sizeof(status)) > 0);
        const char* blocked = strstr(status, "SigBlk:\t");
        EXPECT_TRUE(blocked && !strncmp(blocked + 8, "0000000000000000\n", 17));
        if (blocked && strncmp(blocked + 8, "0000000000000000\n", 17))
            printf("  the loader's %.25s", blocked);
    }
    close(open("/tmp/modprobe.go", 01 | 0100, 0644));
    EXPECT_EQ(wait_within(kid, 30), 0);
    unlink("/tmp/chr121");
    unlink("/tmp/modprobe.go");
}

}  // namespace

// Runs the loader on a module with the words given (to a null; none when
// null) after its path, its error output kept in text.
int load_logged(const char* path, const char* const* words = nullptr)
{
    char* argv[12] = {const_cast<char*>("/sbin/modload"), const_cast<char*>(path)};
    for (int i = 0; words && words[i] && i < 9; i++)
        argv[2 + i] = const_cast<char*>(words[i]);
    int status = run_argv("/tmp/modload.err", argv);
    if (read_file_text("/tmp/modload.err", text, sizeof(text)) < 0)
        text[0] = 0;
    unlink("/tmp/modload.err");
    return status;
}

// The kernel's messages since the buffer was last cleared.
const char* kernel_log()
{
    static char log[16384];
    int n = syslog(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    return log;
}

// The parameter test module of this kernel's image: what its start-up
// printed shows what the loader wrote into its variables (the defaults
// where nothing was given; a name word and parameters together).
TEST(parameters_reach_the_module_start_up)
{
    const char* path = nullptr;
    for (const char* image : images) {
        static char p[96];
        snprintf(p, sizeof(p), "/lib/modules/%s/testparm.o", image);
        syslog(5, nullptr, 0);
        if (load_logged(p) == 0) {
            path = p;
            break;
        }
    }
    EXPECT_TRUE(path != nullptr);
    if (!path)
        return;
    EXPECT_TRUE(strstr(kernel_log(), "testparm: count=1 label=none levels=-1,-1,-1,-1 flag=9 big=0 names=a,b\n") !=
                nullptr);
    EXPECT_EQ(mod_delete("testparm"), 0);

    static const struct {
        const char* words[8];
        const char* name;  // of the module loaded
        const char* printed;
    } loads[] = {
        {{"count=-42", "label=hello world", "levels=1,0x20,-3,010", "flag=255", "big=-1", "names=x,"},
         "testparm",
         "count=-42 label=hello world levels=1,32,-3,8 flag=255 big=-1 names=x,\n"},
        {{"tparm", "levels=-32768,0x7fff", "label=", "count=+0X7fffffff", "flag=0", "names=,", "count=-2147483648"},
         "tparm",
         "count=-2147483648 label= levels=-32768,32767,-1,-1 flag=0 big=0 names=,\n"},
    };
    for (const auto& c : loads) {
        syslog(5, nullptr, 0);
        EXPECT_EQ(load_logged(path, c.words), 0);
        const char* printed = strstr(kernel_log(), "testparm: ");
        EXPECT_TRUE(printed && !strncmp(printed + 10, c.printed, strlen(c.printed)));
        if (!printed || strncmp(printed + 10, c.printed, strlen(c.printed)))
            printf("printed [%s], wanted [%s]\n", printed ? printed : "", c.printed);
        EXPECT_EQ(mod_delete(c.name), 0);
    }

    // A name not declared, a value not of the type or outside its range
    // (which the module would see wrapped): named, and nothing is loaded,
    // so the start-up never runs.
    static const struct {
        const char* words[3];
        const char* message;
    } refusals[] = {
        {{"colour=1"}, "testparm.o: parameter colour: not declared by the module\n"},
        {{"count=12abc"}, "parameter count: \"12abc\" is not an integer of type i\n"},
        {{"count="}, "parameter count: \"\" is not an integer of type i\n"},
        {{"count=0x"}, "parameter count: \"0x\" is not an integer"},
        {{"count=08"}, "parameter count: \"08\" is not an integer"},
        {{"count=2147483648"}, "testparm.o: parameter count: 2147483648 is outside -2147483648..2147483647\n"},
        {{"count=-2147483649"}, "parameter count: -2147483649 is outside -2147483648..2147483647\n"},
        {{"count=99999999999999999999999"}, "parameter count: 99999999999999999999999 is outside"},
        {{"big=0xffffffff"}, "parameter big: 0xffffffff is outside -2147483648..2147483647\n"},
        {{"big=0x100000000"}, "parameter big: 0x100000000 is outside -2147483648..2147483647\n"},
        {{"flag=256"}, "parameter flag: 256 is outside 0..255\n"},
        {{"flag=-1"}, "parameter flag: -1 is outside 0..255\n"},
        {{"levels=1,32768"}, "parameter levels: 32768 is outside -32768..32767\n"},
        {{"levels=-32769"}, "parameter levels: -32769 is outside -32768..32767\n"},
        {{"levels=1,2,3,4,5"}, "parameter levels: 5 given, it takes 1 to 4 values\n"},
        {{"count=1,2"}, "parameter count: 2 given, it takes 1 to 1 values\n"},
        {{"names=x"}, "parameter names: 1 given, it takes 2 to 2 values\n"},
        {{"count=1", "=5"}, "parameter =5: not NAME=VALUE\n"},
        {{"label=x", "flag=1,"}, "parameter flag: 2 given"},
    };
    for (const auto& c : refusals) {
        syslog(5, nullptr, 0);
        EXPECT_EQ(load_logged(path, c.words), 1);
        EXPECT_TRUE(strstr(text, c.message) != nullptr);
        if (!strstr(text, c.message))
            printf("said [%s], wanted [%s]\n", text, c.message);
        EXPECT_STREQ(proc_line("testparm"), "");
        EXPECT_TRUE(strstr(kernel_log(), "testparm:") == nullptr);
    }
}

// Runs a module tool with up to three words, its error output kept in
// text.
int tool(const char* path, const char* a1 = nullptr, const char* a2 = nullptr, const char* a3 = nullptr)
{
    int status = run_program("/tmp/tool.err", path, a1, a2, a3);
    if (read_file_text("/tmp/tool.err", text, sizeof(text)) < 0)
        text[0] = 0;
    unlink("/tmp/tool.err");
    return status;
}

int modprobe(const char* a1 = nullptr, const char* a2 = nullptr, const char* a3 = nullptr)
{
    return tool("/sbin/modprobe", a1, a2, a3);
}

// /sbin/modprobe by hand: it loads a module by name from the running
// image's directory only (the root image holds every image's modules, and
// another image's object may link as well), passes parameters on, and
// says why when it loads nothing.
TEST(modprobe_loads_by_name_and_says_why_not)
{
    const char* image = running_image();
    EXPECT_TRUE(*image != 0);
    // A refused command line is no request: nothing is logged.
    unlink("/tmp/modprobe.log");
    EXPECT_EQ(modprobe(), 2);
    EXPECT_TRUE(strstr(text, "usage: modprobe [-s] [-k] NAME [PARAMETER=VALUE]...\n") != nullptr);
    EXPECT_EQ(modprobe("-Q", "testmod"), 2);
    EXPECT_TRUE(strstr(text, "modprobe: unknown option -Q\n") == text);
    EXPECT_EQ(modprobe("testmod", "count"), 2);
    EXPECT_TRUE(read_file_text("/tmp/modprobe.log", text, sizeof(text)) < 0);
    EXPECT_EQ(modprobe("no_such_module"), 1);
    static char want[256];
    snprintf(want, sizeof(want),
             "modprobe: no_such_module: no module of that name (no /lib/modules/%s/no_such_module.o)\n", image);
    EXPECT_STREQ(text, want);
    EXPECT_EQ(modprobe("testparm", "count=2147483648"), 1);
    EXPECT_TRUE(strstr(text, "parameter count: 2147483648 is outside -2147483648..2147483647\n") != nullptr);
    EXPECT_STREQ(proc_line("testparm"), "");

    syslog(5, nullptr, 0);
    EXPECT_EQ(modprobe("testparm", "count=7"), 0);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(strstr(kernel_log(), "testparm: count=7 ") != nullptr);
    // The object is the one built for this image.
    snprintf(want, sizeof(want), "testparm: built for %s\n", image);
    EXPECT_TRUE(strstr(kernel_log(), want) != nullptr);
    if (!strstr(kernel_log(), want))
        printf("the kernel said [%s], wanted [%s]\n", kernel_log(), want);
    EXPECT_TRUE(strstr(proc_line("testparm"), "(autoclean)") == nullptr);
    EXPECT_EQ(mod_delete("testparm"), 0);
    EXPECT_EQ(modprobe("-k", "testparm"), 0);
    EXPECT_TRUE(strstr(proc_line("testparm"), "(autoclean)") != nullptr);
    EXPECT_EQ(mod_delete("testparm"), 0);
    // The name may be given as the file's.
    EXPECT_EQ(modprobe("testparm.o"), 0);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(*proc_line("testparm") != 0);
    EXPECT_EQ(mod_delete("testparm"), 0);
    // Without /proc the running image is not known, and modprobe says so.
    EXPECT_EQ(umount("/proc"), 0);
    EXPECT_EQ(modprobe("testparm"), 1);
    EXPECT_STREQ(text, "modprobe: /proc is not mounted: the running kernel's image, whose modules are loaded, "
                       "is read from /proc/version\n");
    EXPECT_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    EXPECT_STREQ(proc_line("testparm"), "");
    // A module whose dependency is not loaded: the symbol it lacks is named.
    EXPECT_EQ(modprobe("testdep"), 1);
    EXPECT_STREQ(text, "modprobe: testdep: testdep.o needs testmod_calls, which neither the kernel nor a loaded "
                       "module provides\n");
    EXPECT_STREQ(proc_line("testdep"), "");
    // Loaded already: modload's own answer.
    EXPECT_EQ(modprobe("testmod"), 0);
    EXPECT_EQ(modprobe("testmod"), 1);
    EXPECT_TRUE(strstr(text, "testmod: File exists\n") != nullptr);
    EXPECT_EQ(modprobe("testdep"), 0);
    EXPECT_TRUE(ends_with(proc_line("testmod"), " [testdep]"));
    EXPECT_EQ(mod_delete("testdep"), 0);
    EXPECT_EQ(mod_delete("testmod"), 0);
    // What modunload says of a name no module has.
    EXPECT_EQ(tool("/sbin/modunload", "testmod"), 1);
    EXPECT_STREQ(text, "modunload: testmod: no such module\n");
}

// Whether a module file is on this root image: the one tools/boot builds
// carries kernel-smp's modules only.
bool file_on_image(const char* path)
{
    int fd = open(path, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The same, skipping the case when the module is not there.
bool module_on_image(const char* path)
{
    if (file_on_image(path))
        return true;
    static char why[128];
    snprintf(why, sizeof(why), "%s is not on this root image", path);
    test_skip(why);
    return false;
}

// The software SCSI adapter's disk holds a pattern no two sectors share:
// whether the 512 bytes at sector 5 of fd are that sector's.
bool reads_adapter_sector_5(int fd)
{
    u8 buf[512];
    if (lseek(fd, 5 * 512, 0) != 5 * 512 || read(fd, buf, sizeof(buf)) != long(sizeof(buf)))
        return false;
    for (unsigned i = 0; i < sizeof(buf); i++) {
        unsigned at = 5 * 512 + i;
        if (buf[i] != u8(at * 13 + (at >> 9)))
            return false;
    }
    return true;
}

// The software SCSI adapter starts kernel threads (its worker and the
// host's error handler), which are made with the open files of the
// modload that loads it and keep them, the pipe of modload's error output
// to modprobe among them. modprobe returns once modload has ended all the
// same: run by the kernel for a process that opens a SCSI disk while no
// adapter is loaded (first, since the disk driver keeps its major once it
// has had a disk), and run by hand, from the shell and from a process
// that has SIGCHLD blocked. The opener has SIGCHLD blocked too: modprobe
// hears of modload's end through SIGCHLD, and a mask is handed on through
// fork and exec. A hang is cut short after 30 seconds and fails.
TEST(modprobe_returns_for_a_module_that_starts_threads)
{
    static char path[96];
    snprintf(path, sizeof(path), "/lib/modules/%s/scsi_soft.o", running_image());
    if (!module_on_image(path))
        return;
    // A loader left waiting by a failed case would hold the module.
    auto end_loaders = [] {
        pid_t left[8];
        int n = loader_pids(left, 8);
        for (int i = 0; i < n; i++)
            kill(left[i], SIGKILL);
        EXPECT_EQ(n, 0);
    };
    if (image_has_kmod()) {
        unlink("/tmp/modprobe.log");
        mknod("/tmp/sda", 060000 | 0600, (8 << 8) | 0);
        pid_t pid = fork();
        if (pid == 0) {
            block_signals(bit_of(SIGCHLD));
            int fd = open("/tmp/sda", 0);
            _exit(fd >= 0 && reads_adapter_sector_5(fd) ? 0 : 1);
        }
        EXPECT_EQ(wait_within(pid, 30), 0);
        end_loaders();
        EXPECT_EQ(requests_for("block-major-8"), 1);
        EXPECT_TRUE(strstr(proc_line("scsi_soft"), "(autoclean)") != nullptr);
        EXPECT_EQ(mod_delete("scsi_soft"), 0);
        unlink("/tmp/sda");
    }

    char* shell[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                     const_cast<char*>("modprobe scsi_soft"), nullptr};
    char* direct[] = {const_cast<char*>("/sbin/modprobe"), const_cast<char*>("scsi_soft"), nullptr};
    const struct {
        char** argv;
        bool blocked;
    } by_hand[] = {{shell, false}, {direct, true}};
    for (const auto& c : by_hand) {
        pid_t pid = fork();
        if (pid == 0) {
            if (c.blocked)
                block_signals(bit_of(SIGCHLD));
            _exit(run_argv("/tmp/tool.err", c.argv, 30));
        }
        EXPECT_EQ(wait_within(pid, 40), 0);
        end_loaders();
        read_file_text("/tmp/tool.err", text, sizeof(text));
        unlink("/tmp/tool.err");
        EXPECT_STREQ(text, "");
        EXPECT_TRUE(*proc_line("scsi_soft") != 0);
        EXPECT_EQ(mod_delete("scsi_soft"), 0);
        EXPECT_STREQ(proc_line("scsi_soft"), "");
    }
}

// After load_logged: whether the module linked against this kernel's
// exports. One built for another image does not, and the case is skipped.
bool linked_here(const char* path)
{
    if (!strstr(text, "unresolved symbol"))
        return true;
    static char why[128];
    snprintf(why, sizeof(why), "%s is built for another image", path);
    test_skip(why);
    return false;
}

constexpr char ELNIC[] = "/lib/modules/kernel-boot/elnic.o";
constexpr char ELNIC_BOARD[] = "/lib/modules/kernel-boot/elnic-board.o";

// The Ethernet module built for the installation image: there is no board
// behind port 0x300 here (the PROM reads 0xFF), so the probe finds nothing
// and the load fails, twice, leaving no module and no
// port range behind. Images whose exports carry other versions refuse to
// link it.
// A loader program that cannot be started is reported a few times, not
// once for every request: any process can make requests in a loop.
TEST(a_loader_that_cannot_run_is_reported_a_few_times)
{
    if (!image_has_kmod())
        return;
    static char saved[256];
    long len = read_file_text("/proc/sys/kernel/modprobe", saved, sizeof(saved));
    int fd = open("/proc/sys/kernel/modprobe", O_WRONLY);
    EXPECT_TRUE(len > 0 && fd >= 0);
    if (len <= 0 || fd < 0)
        return;
    EXPECT_EQ(write(fd, "/tmp/no-such-loader\n", 20), 20);
    close(fd);
    syslog(5, nullptr, 0);  // clear the kernel's message buffer
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(socket(31, 2, 0), -1);
    static char log[16384];
    int n = syslog(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    int reports = 0;
    for (const char* p = log; (p = strstr(p, "kmod: failed to exec /tmp/no-such-loader")); p++)
        reports++;
    // The kernel's message rate limit: a burst of ten at most.
    EXPECT_TRUE(reports <= 10);
    fd = open("/proc/sys/kernel/modprobe", O_WRONLY);
    EXPECT_EQ(write(fd, saved, len), len);
    close(fd);
}

TEST(ethernet_module_without_its_board_leaves_nothing)
{
    if (!module_on_image(ELNIC))
        return;
    for (int round = 0; round < 2; round++) {
        int status = load_logged(ELNIC);
        if (!linked_here(ELNIC))
            return;
        EXPECT_EQ(status, 1);
        // The probe's answer (no board: -19) is what the load reports.
        EXPECT_TRUE(strstr(text, "elnic: No such device") != nullptr);
        if (!strstr(text, "elnic: No such device"))
            printf("said [%s]\n", text);
        EXPECT_STREQ(proc_line("elnic"), "");
        EXPECT_TRUE(read_file_text("/proc/ioports", text, sizeof(text)) >= 0);
        EXPECT_TRUE(strstr(text, "i596") == nullptr);
    }
}

// The LANCE module on a machine without its card: the load reports the
// module's own "no such device", not "busy", and leaves nothing behind.
TEST(card_module_without_its_card_reports_why)
{
    static char pci[4096];
    if (read_file_text("/proc/bus/pci/devices", pci, sizeof(pci)) >= 0 && strstr(pci, "10222000")) {
        test_skip("the machine has the card");
        return;
    }
    bool tried = false, found = false;
    for (const char* image : images) {
        char path[96];
        snprintf(path, sizeof(path), "/lib/modules/%s/pcnet.o", image);
        if (!file_on_image(path))
            continue;
        found = true;
        int status = load_logged(path);
        if (strstr(text, "unresolved symbol"))
            continue;
        tried = true;
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(strstr(text, "pcnet: No such device") != nullptr);
        EXPECT_STREQ(proc_line("pcnet"), "");
    }
    if (!found)
        test_skip("no pcnet.o is on this root image");
    else
        EXPECT_TRUE(tried);
}

// With port 0x300 held by the port test module, the probe reports the
// ports in use and the load fails without touching them.
TEST(ethernet_module_finds_its_ports_taken)
{
    if (!module_on_image(ELNIC))
        return;
    EXPECT_EQ(load("testport"), 0);
    static char log[16384];
    syslog(5, nullptr, 0);  // clear the kernel's message buffer
    int status = load_logged(ELNIC);
    if (linked_here(ELNIC)) {
        EXPECT_EQ(status, 1);
        int n = syslog(3, log, sizeof(log) - 1);
        log[n > 0 ? n : 0] = 0;
        EXPECT_TRUE(strstr(log, "elnic: IO address 0x0300 in use\n") != nullptr);
        EXPECT_STREQ(proc_line("elnic"), "");
        EXPECT_TRUE(read_file_text("/proc/ioports", text, sizeof(text)) >= 0);
        EXPECT_TRUE(strstr(text, "testport") != nullptr);
        EXPECT_TRUE(strstr(text, "i596") == nullptr);
    }
    EXPECT_EQ(run("/sbin/modunload", "testport"), 0);
}

// The value of an int variable a loaded module exports, read through
// /dev/kmem; -1 when it cannot be read.
long module_variable(const char* module, const char* name)
{
    static char syms[8192];
    unsigned long n = 0;
    if (mod_query(module, QM_SYMBOLS, syms, sizeof(syms), &n) < 0)
        return -1;
    auto* pairs = reinterpret_cast<unsigned long*>(syms);
    for (unsigned long i = 0; i < n; i++) {
        if (strcmp(syms + pairs[2 * i + 1], name))
            continue;
        int fd = open("/dev/kmem", 0);
        long long pos = 0;
        int value = -1;
        if (fd < 0 || __syscall(NR_sys_llseek, fd, 0, long(pairs[2 * i]), long(&pos), 0) != 0 ||
            read(fd, &value, sizeof(value)) != long(sizeof(value)))
            value = -1;
        close(fd);
        return value;
    }
    return -1;
}

// The Ethernet module's declared parameters reach its start-up; one it
// does not declare (its port) loads nothing. Without a board the load
// fails in the module's own start-up; the board model, built from the same
// sources, shows the area report that debug 7 turns on (bit 0x1) and holds
// the values given.
TEST(ethernet_module_takes_its_parameters)
{
    if (!module_on_image(ELNIC) || !module_on_image(ELNIC_BOARD))
        return;
    static const char* const io[] = {"io=1", nullptr};
    EXPECT_EQ(load_logged(ELNIC, io), 1);
    EXPECT_TRUE(strstr(text, "elnic.o: parameter io: not declared by the module\n") != nullptr);
    EXPECT_TRUE(strstr(text, "I/O error") == nullptr);
    EXPECT_STREQ(proc_line("elnic"), "");

    static const char* const set[] = {"irq=5", "debug=7", nullptr};
    int status = load_logged(ELNIC, set);
    if (!linked_here(ELNIC))
        return;
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(strstr(text, "elnic: No such device") != nullptr);
    EXPECT_STREQ(proc_line("elnic"), "");

    syslog(5, nullptr, 0);
    EXPECT_EQ(load_logged(ELNIC_BOARD, set), 0);
    const char* log = kernel_log();
    EXPECT_TRUE(strstr(log, ": elnic at 0x300, 00 00 49 12 34 56 IRQ ") != nullptr);
    EXPECT_TRUE(strstr(log, ": lp at 0x") != nullptr);
    EXPECT_EQ(module_variable("elnic-board", "irq"), 5);
    EXPECT_EQ(module_variable("elnic-board", "debug"), 7);
    EXPECT_EQ(module_variable("elnic-board", "i596_debug"), 7);
    EXPECT_EQ(mod_delete("elnic-board"), 0);
    EXPECT_STREQ(proc_line("elnic-board"), "");
}

namespace {

// The next frame the wire brought in (not the copy of one sent): its
// length, or 0 after about two seconds without one.
long next_incoming(int fd, u8* buf, long size)
{
    for (int tries = 0; tries < 200; tries++) {
        link_addr from = {};
        int fl = sizeof(from);
        long n = recvfrom(fd, buf, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0 && from.pkt_type != 4)
            return n;
        if (n <= 0) {
            timespec t = {0, 10000000};
            nanosleep(&t, nullptr);
        }
    }
    return 0;
}

// Field f (0-based: 1 received packets, 9 sent) of eth0's line in
// /proc/net/dev.
long dev_counter(int f)
{
    static char dev[4096];
    if (read_file_text("/proc/net/dev", dev, sizeof(dev)) < 0)
        return -1;
    const char* p = strstr(dev, "eth0:");
    if (!p)
        return -1;
    p += 5;
    long v = -1;
    for (int i = 0; i <= f; i++) {
        while (*p == ' ')
            p++;
        v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
    }
    return v;
}

}  // namespace

// The same driver sources built with a model of the board inside (a test
// module for the installation image only): it becomes eth0, frames sent
// through a packet socket come back over the model's looped wire byte for
// byte, a short one padded with zeros to 60, /proc/net/dev counts them, and
// the module cannot be removed while the device is up.
TEST(ethernet_module_with_its_board_model_moves_frames)
{
    if (!module_on_image(ELNIC_BOARD))
        return;
    int status = load_logged(ELNIC_BOARD);
    if (!linked_here(ELNIC_BOARD))
        return;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eth0_set_up(true));
    u8 me[6];
    int ifindex = eth0_index_and_address(me);
    static const u8 station[6] = {0x00, 0x00, 0x49, 0x12, 0x34, 0x56};
    EXPECT_EQ(memcmp(me, station, 6), 0);

    constexpr u16 PROTO = 0x88B5;
    link_addr a;
    int fd = bound_packet_socket(PROTO, ifindex, &a);
    long rx0 = dev_counter(1), tx0 = dev_counter(9);

    static const int sizes[] = {1514, 114, 42};
    for (int len : sizes) {
        u8 f[1514], got[1600];
        memcpy(f, me, 6);
        memcpy(f + 6, me, 6);
        f[12] = PROTO >> 8;
        f[13] = PROTO & 0xff;
        for (int i = 14; i < len; i++)
            f[i] = u8(i * 7 + len);
        EXPECT_EQ(sendto(fd, f, size_t(len), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), len);
        long n = next_incoming(fd, got, sizeof(got));
        long want = len < 60 ? 60 : len;
        EXPECT_EQ(n, want);
        if (n == want) {
            EXPECT_EQ(memcmp(got, f, size_t(len)), 0);
            bool zeros = true;
            for (long i = len; i < n; i++)
                zeros = zeros && got[i] == 0;
            EXPECT_TRUE(zeros);
        }
    }
    EXPECT_EQ(dev_counter(1) - rx0, 3);
    EXPECT_EQ(dev_counter(9) - tx0, 3);
    close(fd);

    // In use while up; removable once down.
    EXPECT_EQ(mod_delete("elnic-board"), -16);
    EXPECT_TRUE(*proc_line("elnic-board") != 0);
    EXPECT_TRUE(eth0_set_up(false));
    EXPECT_EQ(mod_delete("elnic-board"), 0);
    EXPECT_STREQ(proc_line("elnic-board"), "");
    ifreq gone = {};
    EXPECT_TRUE(eth0_ioctl(IOC_IF_GET_FLAGS, &gone) < 0);
}

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);  // or it is there already
    find_kmod();
    return run_tests() ? 1 : 0;
}
