// /proc as a program sees it: the system texts parsed against what the
// system calls report, the per-process directories of this process and of
// children in known states, the fd links, the mem file and kcore. Lines
// "procfs: ..." state facts the boot-specific guest tests match (the
// command line, the processor count, the interrupt controller).
#include "proc_files.h"
#include "vfs_common.h"
#include <uapi/signal.h>
#include <vemox/ptrace.h>

using namespace vfs;

namespace {

constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr long PAGE = 4096;
int saved_argc;
char** saved_argv;

using proc_files::proc_mounted;

// A whole text read in pieces of step bytes: its length, or the negative
// error of the open or the first read.
long read_text(const char* path, char* buf, long size, long step = 4096)
{
    long fd = sys(NR_sys_open, path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long want = size - 1 - len < step ? size - 1 - len : step;
        if (want <= 0)
            break;
        long n = sys(NR_sys_read, fd, buf + len, want);
        if (n < 0) {
            sys(NR_sys_close, fd);
            return n;
        }
        if (n == 0)
            break;
        len += n;
    }
    sys(NR_sys_close, fd);
    buf[len] = 0;
    return len;
}

// A decimal number after blanks.
long num(const char* p, char** end = nullptr)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return strtol(p, end, 10);
}

// The number after "key" in text (the first occurrence at a line start).
long field(const char* text, const char* key)
{
    size_t klen = strlen(key);
    for (const char* p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr) {
        if (strncmp(p, key, klen) == 0)
            return num(p + klen);
    }
    return -1;
}

// Splits a stat line after the command name: words[0] is the state.
int stat_words(char* line, char** words, int max)
{
    char* p = strrchr(line, ')');
    if (!p)
        return 0;
    int n = 0;
    p++;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\n')
            *p++ = 0;
        if (!*p)
            break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    return n;
}

void path_of(char* out, int pid, const char* name) { snprintf(out, 64, "/proc/%d/%s", pid, name); }

// A child that stops itself (its parent saw the stop when this returns).
int stopped_child()
{
    int pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGSTOP);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    return pid;
}

void end_child(int pid)
{
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

// The state letter in /proc/<pid>/stat, and the status State line.
char state_of(int pid, char* status_state, size_t size)
{
    char path[64], text[4096];
    path_of(path, pid, "status");
    status_state[0] = 0;
    if (read_text(path, text, sizeof(text)) > 0) {
        const char* s = strstr(text, "State:\t");
        if (s) {
            snprintf(status_state, size, "%s", s + 7);
            char* nl = strchr(status_state, '\n');
            if (nl)
                *nl = 0;
        }
    }
    path_of(path, pid, "stat");
    if (read_text(path, text, sizeof(text)) <= 0)
        return 0;
    char* words[40];
    return stat_words(text, words, 40) > 0 ? words[0][0] : 0;
}

}  // namespace

TEST(loadavg_and_uptime_parse)
{
    REQUIRE(proc_mounted());
    char text[256];
    REQUIRE(read_text("/proc/loadavg", text, sizeof(text)) > 0);
    int digits = 0;
    for (int k = 0; k < 3; k++) {
        char* end;
        strtol(k ? strchr(text, ' ') + 1 : text, &end, 10);
        digits += *end == '.';
    }
    EXPECT_EQ(digits, 3);
    // "a.bb c.dd e.ff running/tasks last"
    char* slash = strchr(text, '/');
    REQUIRE(slash);
    char* before = slash;
    while (before > text && before[-1] != ' ')
        before--;
    long running = strtol(before, nullptr, 10);
    long tasks = strtol(slash + 1, nullptr, 10);
    EXPECT_TRUE(running >= 1 && running <= tasks);
    // A last id at least this process's own.
    EXPECT_TRUE(strtol(strrchr(text, ' ') + 1, nullptr, 10) >= getpid());

    // Reading in pieces of 10 bytes resumes where it stopped.
    long fd = sys(NR_sys_open, "/proc/loadavg", O_RDONLY);
    char piece[16];
    EXPECT_EQ(sys(NR_sys_read, fd, piece, 10), 10);
    EXPECT_EQ(memcmp(piece, text, 10), 0);
    EXPECT_TRUE(sys(NR_sys_read, fd, piece, 10) > 0);
    sys(NR_sys_close, fd);

    REQUIRE(read_text("/proc/uptime", text, sizeof(text)) > 0);
    sysinfo si;
    EXPECT_EQ(sys(NR_sys_sysinfo, &si), 0);
    long up = strtol(text, nullptr, 10);
    EXPECT_TRUE(up >= si.uptime - 1 && up <= si.uptime + 1);
    char* idle = strchr(text, ' ');
    EXPECT_TRUE(idle && strtol(idle + 1, nullptr, 10) >= 0 && strchr(text, '.') < idle);
}

TEST(meminfo_version_and_cmdline)
{
    REQUIRE(proc_mounted());
    char text[2048];
    REQUIRE(read_text("/proc/meminfo", text, sizeof(text)) > 0);
    sysinfo si;
    EXPECT_EQ(sys(NR_sys_sysinfo, &si), 0);
    const char* mem = strstr(text, "\nMem:");
    REQUIRE(mem);
    EXPECT_EQ(num(mem + 5), long(si.totalram));
    EXPECT_EQ(field(text, "MemTotal:") * 1024, long(si.totalram));
    EXPECT_EQ(field(text, "SwapTotal:") * 1024, long(si.totalswap));
    EXPECT_EQ(field(text, "BigTotal:"), 0);
    EXPECT_TRUE(strncmp(text, "        total:    used:    free:  shared: buffers:  cached:\n", 60) == 0);
    printf("procfs: MemTotal %ld kB\n", field(text, "MemTotal:"));

    REQUIRE(read_text("/proc/version", text, sizeof(text)) > 0);
    new_utsname u;
    EXPECT_EQ(uname(&u), 0);
    char want[200];
    snprintf(want, sizeof(want), "Vemox version %s ", u.release);
    EXPECT_TRUE(strncmp(text, want, strlen(want)) == 0);
    // The banner ends with the build number, the processor mark and date
    // that uname reports as its version.
    size_t vlen = strlen(u.version);
    size_t tlen = strlen(text);
    EXPECT_TRUE(tlen > vlen && text[tlen - 1] == '\n' && strncmp(text + tlen - 1 - vlen, u.version, vlen) == 0);

    long n = read_text("/proc/cmdline", text, sizeof(text));
    REQUIRE(n > 0);
    EXPECT_EQ(text[n - 1], '\n');
    text[n - 1] = 0;
    printf("procfs: cmdline [%s]\n", text);
}

TEST(stat_sums_and_interrupts)
{
    REQUIRE(proc_mounted());
    static char irqs[4096], stat[4096], cpuinfo[8192];
    REQUIRE(read_text("/proc/interrupts", irqs, sizeof(irqs)) > 0);
    REQUIRE(read_text("/proc/stat", stat, sizeof(stat)) > 0);
    // The per-processor lines add up to the cpu line.
    unsigned long total[4] = {}, sum[4] = {};
    int cpus = 0;
    for (char* p = stat; p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr) {
        if (strncmp(p, "cpu", 3) != 0)
            continue;
        bool all = p[3] == ' ';
        char* q = p + 3;
        if (!all) {
            EXPECT_EQ(strtol(q, &q, 10), cpus);
            cpus++;
        }
        for (int k = 0; k < 4; k++)
            (all ? total : sum)[k] += num(q, &q);
    }
    EXPECT_TRUE(cpus >= 1);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(sum[k], total[k]);
    // The intr total is the sum of its lines, and of what /proc/interrupts
    // showed a moment earlier plus what came since.
    char* intr = strstr(stat, "\nintr ");
    REQUIRE(intr);
    char* q = intr + 6;
    unsigned long intr_total = strtol(q, &q, 10), lines = 0;
    for (int k = 0; k < 224; k++)
        lines += num(q, &q);
    EXPECT_EQ(lines, intr_total);
    unsigned long shown = 0;
    int columns = 0;
    for (char* p = strchr(irqs, '\n'); p && p[1]; p = strchr(p + 1, '\n')) {
        char* r = p + 1;
        num(r, &r);
        if (*r != ':')
            continue;
        r++;
        int c = 0;
        for (; c < 32; c++) {
            while (*r == ' ')
                r++;
            if (!isdigit(*r))
                break;
            shown += strtol(r, &r, 10);
        }
        columns = c;
    }
    EXPECT_EQ(columns, cpus);
    EXPECT_TRUE(shown <= intr_total && intr_total - shown < 1000);
    // Boot time: now less the time since boot.
    long btime = field(stat, "btime ");
    sysinfo si;
    sys(NR_sys_sysinfo, &si);
    long now = sys(NR_sys_time, 0);
    EXPECT_TRUE(btime >= now - si.uptime - 2 && btime <= now - si.uptime + 2);
    printf("procfs: btime %ld\n", btime);
    EXPECT_TRUE(field(stat, "processes ") > 0 && field(stat, "ctxt ") > 0);

    REQUIRE(read_text("/proc/cpuinfo", cpuinfo, sizeof(cpuinfo)) > 0);
    int processors = 0;
    for (char* p = cpuinfo; (p = strstr(p, "processor")); p++) {
        if (p == cpuinfo || p[-1] == '\n')
            processors++;
    }
    EXPECT_EQ(processors, cpus);
    printf("procfs: %d processors\n", processors);
    if (strstr(irqs, "IO-APIC-edge"))
        printf("procfs: interrupts with IO-APIC-edge in %d columns\n", columns);
}

TEST(own_status_stat_statm_and_cpu)
{
    REQUIRE(proc_mounted());
    char text[4096];
    REQUIRE(read_text("/proc/self/status", text, sizeof(text)) > 0);
    EXPECT_TRUE(strncmp(text, "Name:\tprocfs\n", 13) == 0);
    EXPECT_TRUE(strstr(text, "State:\tR (running)\n"));
    EXPECT_EQ(field(text, "Pid:\t"), getpid());
    EXPECT_EQ(field(text, "PPid:\t"), getppid());
    EXPECT_EQ(field(text, "Uid:\t"), long(getuid()));
    EXPECT_TRUE(field(text, "VmSize:\t") > 0 && field(text, "VmExe:\t") > 0 && field(text, "VmStk:\t") > 0);
    EXPECT_TRUE(strstr(text, "SigBlk:\t0000000000000000\n") && strstr(text, "CapEff:\t"));

    REQUIRE(read_text("/proc/self/stat", text, sizeof(text)) > 0);
    char head[32];
    snprintf(head, sizeof(head), "%d (procfs) R %d ", getpid(), getppid());
    EXPECT_TRUE(strncmp(text, head, strlen(head)) == 0);
    char* words[40];
    EXPECT_EQ(stat_words(text, words, 40), 37);
    // Own saved stack and instruction pointers are shown.
    EXPECT_TRUE((unsigned long)strtol(words[26], nullptr, 10) > 0x08000000ul);
    EXPECT_TRUE((unsigned long)strtol(words[27], nullptr, 10) >= 0x08048000ul);

    REQUIRE(read_text("/proc/self/statm", text, sizeof(text)) > 0);
    long v[7];
    char* q = text;
    for (long& x : v)
        x = num(q, &q);
    EXPECT_TRUE(v[0] >= v[1] && v[1] > 0 && v[3] > 0 && v[1] == v[3] + v[4] + v[5]);

    REQUIRE(read_text("/proc/self/cpu", text, sizeof(text)) > 0);
    EXPECT_TRUE(strncmp(text, "cpu  ", 5) == 0 && strstr(text, "\ncpu0 "));
}

TEST(own_cmdline_environ_and_maps)
{
    REQUIRE(proc_mounted());
    char text[4096], want[4096];
    // The arguments, each closed by a NUL but the last.
    long wlen = 0;
    for (int k = 0; k < saved_argc; k++) {
        strcpy(want + wlen, saved_argv[k]);
        wlen += long(strlen(saved_argv[k])) + 1;
    }
    long n = read_text("/proc/self/cmdline", text, sizeof(text));
    EXPECT_EQ(n, wlen - 1);
    EXPECT_EQ(memcmp(text, want, size_t(wlen)), 0);
    // The environment as the program received it, the same way.
    wlen = 0;
    for (char** e = environ; *e && wlen + long(strlen(*e)) + 1 < long(sizeof(want)); e++) {
        strcpy(want + wlen, *e);
        wlen += long(strlen(*e)) + 1;
    }
    n = read_text("/proc/self/environ", text, sizeof(text));
    EXPECT_EQ(n, wlen ? wlen - 1 : 0);
    EXPECT_EQ(memcmp(text, want, size_t(n > 0 ? n : 0)), 0);

    // maps in one-byte reads equals maps read whole.
    static char whole[8192], bytes[8192];
    long len = read_text("/proc/self/maps", whole, sizeof(whole));
    REQUIRE(len > 0);
    EXPECT_EQ(read_text("/proc/self/maps", bytes, sizeof(bytes), 1), len);
    EXPECT_EQ(memcmp(whole, bytes, size_t(len)), 0);
    EXPECT_TRUE(strncmp(whole, "08048000-", 9) == 0);
    // The file offset has 16 digits where mappings reach past 4 GB into a file.
    EXPECT_TRUE((strstr(whole, " r-xp 00000000 ") || strstr(whole, " r-xp 0000000000000000 ")) &&
                strstr(whole, "/tests/procfs\n"));
    struct stat st;
    EXPECT_EQ(sys(NR_sys_newlstat, "/proc/self/maps", &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, S_IFIFO);
}

TEST(children_in_known_states)
{
    REQUIRE(proc_mounted());
    char state[64];
    int pid = stopped_child();
    REQUIRE(pid > 0);
    EXPECT_EQ(state_of(pid, state, sizeof(state)), 'T');
    EXPECT_STREQ(state, "T (stopped)");
    // A stable text read in pieces of 7 equals the text read whole.
    char path[64], whole[4096], pieces[4096];
    path_of(path, pid, "status");
    long len = read_text(path, whole, sizeof(whole));
    EXPECT_TRUE(len > 0 && read_text(path, pieces, sizeof(pieces), 7) == len && memcmp(whole, pieces, size_t(len)) == 0);
    path_of(path, pid, "cpu");
    EXPECT_TRUE(read_text(path, whole, sizeof(whole)) > 0 && strncmp(whole, "cpu  ", 5) == 0);
    end_child(pid);

    pid = fork();
    if (pid == 0)
        _exit(0);
    // Not yet waited for: a zombie.
    for (int k = 0; k < 200 && state_of(pid, state, sizeof(state)) != 'Z'; k++)
        nap(10);
    EXPECT_EQ(state_of(pid, state, sizeof(state)), 'Z');
    EXPECT_STREQ(state, "Z (zombie)");
    path_of(path, pid, "status");
    EXPECT_TRUE(read_text(path, whole, sizeof(whole)) > 0 && !strstr(whole, "VmSize"));
    int status;
    waitpid(pid, &status, 0);
    // Gone: the directory is not found.
    struct stat st;
    snprintf(path, sizeof(path), "/proc/%d", pid);
    EXPECT_EQ(sys(NR_sys_newstat, path, &st), -ENOENT);
}

TEST(name_with_a_newline)
{
    REQUIRE(proc_mounted());
    sys(NR_sys_unlink, "/pf\nname");
    REQUIRE(sys(NR_sys_link, "/tests/procfs", "/pf\nname") == 0 ||
            sys(NR_sys_symlink, "/tests/procfs", "/pf\nname") == 0);
    int pid = fork();
    if (pid == 0) {
        char arg0[] = "pf", arg1[] = "--stop";
        char* argv[] = {arg0, arg1, nullptr};
        execve("/pf\nname", argv, environ);
        _exit(9);
    }
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    EXPECT_EQ(status & 0xff, 0x7f);
    char path[64], text[4096];
    path_of(path, pid, "status");
    EXPECT_TRUE(read_text(path, text, sizeof(text)) > 0 && strncmp(text, "Name:\tpf\\nname\n", 15) == 0);
    path_of(path, pid, "stat");
    char want[32];
    snprintf(want, sizeof(want), "%d (pf\nname) T ", pid);
    EXPECT_TRUE(read_text(path, text, sizeof(text)) > 0 && strncmp(text, want, strlen(want)) == 0);
    path_of(path, pid, "cmdline");
    EXPECT_EQ(read_text(path, text, sizeof(text)), 9);
    EXPECT_EQ(memcmp(text, "pf\0--stop", 9), 0);
    end_child(pid);
    sys(NR_sys_unlink, "/pf\nname");
}

TEST(another_user_sees_less)
{
    REQUIRE(proc_mounted());
    int pid = fork();
    if (pid == 0) {
        int bad = 0;
        bad |= (sys(NR_sys_setuid, 500) != 0) << 0;
        char text[4096];
        // Another user's environment is closed by its mode; its status is
        // not.
        bad |= (read_text("/proc/1/environ", text, sizeof(text)) != -EACCES) << 1;
        // A file opened while its process lived reads -5 once it is gone.
        int kid = fork();
        if (kid == 0) {
            for (;;)
                pause();
        }
        char path[64];
        path_of(path, kid, "status");
        long fd = sys(NR_sys_open, path, O_RDONLY);
        bad |= (fd < 0 || sys(NR_sys_read, fd, text, 10) < 0) << 5;
        end_child(kid);
        bad |= (sys(NR_sys_read, fd, text, 10) != -EIO) << 6;
        sys(NR_sys_close, fd);
        bad |= (read_text("/proc/1/status", text, sizeof(text)) <= 0) << 2;
        // Its saved stack and instruction pointers read as 0.
        char* words[40];
        bad |= (read_text("/proc/1/stat", text, sizeof(text)) <= 0 || stat_words(text, words, 40) != 37 ||
                strcmp(words[26], "0") != 0 || strcmp(words[27], "0") != 0)
               << 3;
        // The memory image needs the raw-I/O capability; the mode alone
        // keeps this user out.
        bad |= (sys(NR_sys_open, "/proc/kcore", O_RDONLY) != -EACCES) << 4;
        _exit(bad);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

TEST(fd_links_and_names)
{
    REQUIRE(proc_mounted());
    enter_scratch("/procfs.d");
    write_file("data", "x", 1);
    long r = sys(NR_sys_open, "data", O_RDONLY);
    long w = sys(NR_sys_open, "data", O_WRONLY);
    long rw = sys(NR_sys_open, "data", O_RDWR);
    REQUIRE(r >= 0 && w >= 0 && rw >= 0);
    struct {
        long fd;
        unsigned mode;
    } cases[] = {{r, 0500}, {w, 0300}, {rw, 0700}};
    for (auto& c : cases) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%ld", c.fd);
        struct stat st;
        EXPECT_EQ(sys(NR_sys_newlstat, path, &st), 0);
        EXPECT_EQ(st.st_mode, S_IFLNK | c.mode);
        EXPECT_EQ(st.st_size, 64);
        char target[128] = {};
        EXPECT_EQ(sys(NR_sys_readlink, path, target, sizeof(target)), 14);
        EXPECT_STREQ(target, "/procfs.d/data");
        // Following the link reaches the file itself.
        struct stat direct;
        EXPECT_TRUE(sys(NR_sys_newstat, path, &st) == 0 && sys(NR_sys_newstat, "data", &direct) == 0 &&
                    st.st_ino == direct.st_ino);
    }
    char name[64];
    snprintf(name, sizeof(name), "/proc/self/fd/0%ld", r);
    struct stat st;
    EXPECT_EQ(sys(NR_sys_newlstat, name, &st), -ENOENT);
    EXPECT_EQ(sys(NR_sys_newlstat, "/proc/self/fd/99", &st), -ENOENT);
    // The fd directory lists the open descriptors.
    long dir = sys(NR_sys_open, "/proc/self/fd", O_RDONLY | O_DIRECTORY);
    char buf[1024];
    long n = sys(NR_sys_getdents, dir, buf, sizeof(buf));
    bool seen = false;
    char want[16];
    snprintf(want, sizeof(want), "%ld", rw);
    for (long at = 0; at < n;) {
        auto* d = reinterpret_cast<dirent_record*>(buf + at);
        seen |= strcmp(d->d_name, want) == 0;
        at += d->d_reclen;
    }
    EXPECT_TRUE(seen);
    sys(NR_sys_close, dir);
    sys(NR_sys_close, r);
    sys(NR_sys_close, w);
    sys(NR_sys_close, rw);
    // cwd, root and exe.
    char target[128] = {};
    EXPECT_EQ(sys(NR_sys_readlink, "/proc/self/cwd", target, sizeof(target)), 9);
    EXPECT_STREQ(target, "/procfs.d");
    memset(target, 0, sizeof(target));
    EXPECT_EQ(sys(NR_sys_readlink, "/proc/self/root", target, sizeof(target)), 1);
    memset(target, 0, sizeof(target));
    EXPECT_EQ(sys(NR_sys_readlink, "/proc/self/exe", target, sizeof(target)), 13);
    EXPECT_STREQ(target, "/tests/procfs");
    sys(NR_sys_chdir, "/");
}

// A pipe has no name: its links read "pipe:[inode]", a socket's
// "socket:[inode]", with the number fstat gives.
TEST(fd_links_of_pipes_and_sockets)
{
    REQUIRE(proc_mounted());
    int p[2];
    REQUIRE(pipe(p) == 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(s >= 0);
    struct {
        int fd;
        const char* kind;
    } cases[] = {{p[0], "pipe"}, {p[1], "pipe"}, {s, "socket"}};
    for (auto& c : cases) {
        struct stat st;
        EXPECT_EQ(sys(NR_sys_newfstat, c.fd, &st), 0);
        char want[64], path[64], target[64] = {};
        snprintf(want, sizeof(want), "%s:[%lu]", c.kind, (unsigned long)st.st_ino);
        snprintf(path, sizeof(path), "/proc/self/fd/%d", c.fd);
        EXPECT_EQ(sys(NR_sys_readlink, path, target, sizeof(target) - 1), long(strlen(want)));
        EXPECT_STREQ(target, want);
    }
    close(p[0]);
    close(p[1]);
    close(s);
}

TEST(root_names_and_self)
{
    REQUIRE(proc_mounted());
    struct stat st;
    const char* absent[] = {"/proc/0", "/proc/007", "/proc/70000", "/proc/1x"};
    for (const char* name : absent)
        EXPECT_EQ(sys(NR_sys_newstat, name, &st), -ENOENT);
    EXPECT_EQ(sys(NR_sys_newstat, "/proc/1", &st), 0);
    EXPECT_EQ(st.st_ino, (1ul << 16) + 2);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555);
    char text[32] = {};
    char want[32];
    snprintf(want, sizeof(want), "%d", getpid());
    EXPECT_EQ(sys(NR_sys_readlink, "/proc/self", text, sizeof(text)), long(strlen(want)));
    EXPECT_STREQ(text, want);
    EXPECT_EQ(sys(NR_sys_newstat, "/proc/self", &st), 0);
    EXPECT_EQ(st.st_ino, (unsigned long)(getpid()) << 16 | 2);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Entries in the directories the kernel makes at run time (its own static
// records among them, one with a number given at registration) stay, even
// for root, and can still be read afterwards.
TEST(kernel_entries_cannot_be_unlinked)
{
    REQUIRE(proc_mounted());
    const char* entries[] = {"/proc/net/ip_masq/app", "/proc/net/ip_masq/tcp", "/proc/net/unix",
                             "/proc/net/dev", "/proc/tty/drivers", "/proc/tty/ldiscs"};
    int present = 0;
    for (const char* name : entries) {
        struct stat st;
        if (sys(NR_sys_newstat, name, &st) != 0)
            continue;  // not built into this image
        present++;
        static char text[4096];
        long readable = read_text(name, text, sizeof(text));
        EXPECT_EQ(sys(NR_sys_unlink, name), -EPERM);
        EXPECT_EQ(sys(NR_sys_newstat, name, &st), 0);
        EXPECT_EQ(read_text(name, text, sizeof(text)) > 0, readable > 0);
    }
    EXPECT_TRUE(present >= 2);
}

// Reads each directory below path (to a depth of levels) as a file, which
// must fail with EISDIR as anywhere else; process directories other than
// this one's are passed over. Counts the directories tried.
void read_directories_below(const char* path, int levels, int* tried)
{
    long fd = sys(NR_sys_open, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;  // gone, or not ours to read
    char byte[16];
    ++*tried;
    long r = sys(NR_sys_read, fd, byte, sizeof(byte));
    if (r != -EISDIR) {
        printf("  read of the directory %s: %ld, not %d\n", path, r, -EISDIR);
        EXPECT_TRUE(!"reading a directory of /proc gives EISDIR");
    }
    for (;;) {
        char buf[1024];  // one for each level of the walk
        long n = levels > 0 ? sys(NR_sys_getdents, fd, buf, sizeof(buf)) : 0;
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || isdigit(d->d_name[0]))
                continue;
            char child[256];
            struct stat st;
            if (snprintf(child, sizeof(child), "%s/%s", path, d->d_name) >= int(sizeof(child)) ||
                sys(NR_sys_newlstat, child, &st) < 0 || !S_ISDIR(st.st_mode))
                continue;
            read_directories_below(child, levels - 1, tried);
        }
    }
    sys(NR_sys_close, fd);
}

TEST(every_directory_read_as_a_file_is_a_directory)
{
    REQUIRE(proc_mounted());
    int tried = 0;
    read_directories_below("/proc", 4, &tried);
    // This process's own directory, and its fd directory with the very
    // descriptor the walk reads it through.
    read_directories_below("/proc/self", 2, &tried);
    printf("procfs: %d directories read as files\n", tried);
    EXPECT_TRUE(tried >= 10);
}

TEST(listing_gives_twenty_processes_a_call)
{
    REQUIRE(proc_mounted());
    constexpr int N = 30;
    int kids[N];
    for (int& k : kids) {
        k = fork();
        if (k == 0) {
            for (;;)
                pause();
        }
    }
    long dir = sys(NR_sys_open, "/proc", O_RDONLY | O_DIRECTORY);
    REQUIRE(dir >= 0);
    int found = 0, most = 0;
    for (;;) {
        static char buf[8192];
        long n = sys(NR_sys_getdents, dir, buf, sizeof(buf));
        if (n <= 0)
            break;
        int processes = 0;
        for (long at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            if (!isdigit(d->d_name[0]))
                continue;
            processes++;
            long pid = strtol(d->d_name, nullptr, 10);
            EXPECT_EQ(d->d_ino, (unsigned long)(pid) << 16 | 2);
            for (int k : kids)
                found += k == pid;
        }
        most = processes > most ? processes : most;
    }
    sys(NR_sys_close, dir);
    EXPECT_EQ(found, N);
    EXPECT_EQ(most, 20);
    for (int k : kids)
        end_child(k);
}

TEST(mem_of_itself)
{
    REQUIRE(proc_mounted());
    static char buffer[2 * PAGE] __attribute__((aligned(4096)));
    for (long k = 0; k < 2 * PAGE; k++)
        buffer[k] = char(k * 7 + 3);
    long fd = sys(NR_sys_open, "/proc/self/mem", O_RDONLY);
    REQUIRE(fd >= 0);
    char got[PAGE + 100];
    // Across a page boundary.
    EXPECT_EQ(sys(NR_sys_lseek, fd, long(buffer) + PAGE - 50, 0), long(buffer) + PAGE - 50);
    EXPECT_EQ(sys(NR_sys_read, fd, got, 100), 100);
    EXPECT_EQ(memcmp(got, buffer + PAGE - 50, 100), 0);
    // An unmapped address.
    sys(NR_sys_lseek, fd, 0x100000, 0);
    EXPECT_EQ(sys(NR_sys_read, fd, got, 16), -EACCES);
    // Two adjacent readable areas: one read runs from the first into the
    // second.
    char* two = static_cast<char*>(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    REQUIRE(two != reinterpret_cast<char*>(-1));
    memset(two, 'a', PAGE);
    memset(two + PAGE, 'b', PAGE);
    EXPECT_EQ(sys(NR_sys_mprotect, two + PAGE, PAGE, PROT_READ), 0);
    sys(NR_sys_lseek, fd, long(two) + PAGE - 4, 0);
    EXPECT_EQ(sys(NR_sys_read, fd, got, 8), 8);
    EXPECT_EQ(memcmp(got, "aaaabbbb", 8), 0);
    // Mapped: the same physical pages, shared.
    void* m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, int(fd), long(buffer));
    REQUIRE(m != reinterpret_cast<void*>(-1));
    EXPECT_EQ(memcmp(m, buffer, PAGE), 0);
    buffer[5] = 'Z';
    EXPECT_EQ(static_cast<char*>(m)[5], 'Z');
    munmap(m, PAGE);
    // A page never touched cannot be mapped.
    char* fresh = static_cast<char*>(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_EQ(long(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, int(fd), long(fresh))), -1);
    EXPECT_EQ(errno, EINVAL);
    munmap(fresh, PAGE);
    munmap(two, 2 * PAGE);
    sys(NR_sys_close, fd);
}

// Bytes of another process's memory through its mem file: the count read
// or the negative error.
long read_mem(int pid, long addr, char* got, long len)
{
    char path[64];
    path_of(path, pid, "mem");
    long fd = sys(NR_sys_open, path, O_RDONLY);
    if (fd < 0)
        return fd;
    sys(NR_sys_lseek, fd, addr, 0);
    long n = sys(NR_sys_read, fd, got, len);
    sys(NR_sys_close, fd);
    return n;
}

// Maps the page at addr of another process's memory: 0 when the mapping
// begins with want, 1 when it maps other bytes, else the negative error.
long map_mem(int pid, long addr, const char* want)
{
    char path[64];
    path_of(path, pid, "mem");
    long fd = sys(NR_sys_open, path, O_RDONLY);
    if (fd < 0)
        return fd;
    void* m = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, int(fd), addr);
    long r = m == reinterpret_cast<void*>(-1) ? -errno : memcmp(m, want, strlen(want)) != 0;
    if (m != reinterpret_cast<void*>(-1))
        munmap(m, PAGE);
    sys(NR_sys_close, fd);
    return r;
}

// Written by a traced child after the fork. No process touches untouched,
// so a child has no page there.
char traced_marker[PAGE] __attribute__((aligned(4096))) = "before the fork";
char untouched[PAGE] __attribute__((aligned(4096)));

TEST(mem_of_others)
{
    REQUIRE(proc_mounted());
    // An unrelated process (a child not traced) is out of reach.
    int pid = stopped_child();
    char path[64], got[16];
    path_of(path, pid, "mem");
    long fd = sys(NR_sys_open, path, O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    sys(NR_sys_lseek, fd, 0x08048000, 0);
    EXPECT_EQ(sys(NR_sys_read, fd, got, 4), -ESRCH);
    sys(NR_sys_close, fd);
    end_child(pid);

    // A child this process traces (it asked to be traced): while it is
    // stopped its bytes are read and mapped; a page it never touched has
    // nothing to map; once it runs again it is out of reach.
    pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0)
            _exit(3);
        strcpy(traced_marker, "the child's own");
        kill(getpid(), SIGSTOP);
        for (;;)
            pause();
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    REQUIRE((status & 0xff) == 0x7f);
    EXPECT_EQ(read_mem(pid, long(traced_marker), got, 16), 16);
    EXPECT_EQ(memcmp(got, "the child's own", 16), 0);
    EXPECT_EQ(map_mem(pid, long(traced_marker), "the child's own"), 0);
    EXPECT_EQ(map_mem(pid, long(untouched), ""), -EINVAL);
    EXPECT_EQ(sys(NR_sys_ptrace, PTRACE_CONT, pid, 0, 0), 0);
    EXPECT_EQ(read_mem(pid, long(traced_marker), got, 16), -ESRCH);
    EXPECT_EQ(map_mem(pid, long(traced_marker), "the child's own"), -ESRCH);
    end_child(pid);

    // A process attached to by its sibling: the tracer reads it; the parent,
    // which does not trace it, is refused while it is stopped.
    int ready[2], go[2];
    REQUIRE(pipe(ready) == 0 && pipe(go) == 0);
    char c;
    int target = fork();
    if (target == 0) {
        strcpy(traced_marker, "attached child");
        write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    int tracer = fork();
    if (tracer == 0) {
        int code = 0;
        if (sys(NR_sys_ptrace, PTRACE_ATTACH, target, 0, 0) != 0)
            _exit(1);
        int st = 0;
        if (waitpid(target, &st, 0) != target || (st & 0xff) != 0x7f)
            code = 2;
        else if (read_mem(target, long(traced_marker), got, 15) != 15 || memcmp(got, "attached child", 15) != 0)
            code = 3;
        else if (map_mem(target, long(traced_marker), "attached child") != 0)
            code = 4;
        write(ready[1], "t", 1);
        read(go[0], &c, 1);
        if (sys(NR_sys_ptrace, PTRACE_DETACH, target, 0, 0) != 0 && !code)
            code = 5;
        _exit(code);
    }
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    char state[32];
    EXPECT_EQ(state_of(target, state, sizeof(state)), 'T');
    EXPECT_EQ(read_mem(target, long(traced_marker), got, 15), -ESRCH);
    EXPECT_EQ(map_mem(target, long(traced_marker), "attached child"), -ESRCH);
    write(go[1], "g", 1);
    EXPECT_EQ(waitpid(tracer, &status, 0), tracer);
    EXPECT_EQ(status, 0);
    end_child(target);
    int ends[] = {ready[0], ready[1], go[0], go[1]};
    for (int e : ends)
        close(e);
}

TEST(kcore_header_and_memory)
{
    REQUIRE(proc_mounted());
    long fd = sys(NR_sys_open, "/proc/kcore", O_RDONLY);
    REQUIRE(fd >= 0);
    static unsigned char header[8192 + 16];
    EXPECT_EQ(sys(NR_sys_read, fd, header, sizeof(header)), long(sizeof(header)));
    auto word = [](const unsigned char* p) { return unsigned(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24); };
    sysinfo si;
    sys(NR_sys_sysinfo, &si);
    unsigned pages = word(header + 184);
    EXPECT_TRUE(pages >= si.totalram / 4096);
    EXPECT_EQ(word(header + 192), 0xC0000000u);
    EXPECT_EQ(word(header + 216), 0x111u);
    bool zeros = true;
    for (int k = 284; k < 8192; k++)
        zeros &= header[k] == 0;
    EXPECT_TRUE(zeros);
    printf("procfs: kcore pages %u\n", pages);
    // The BIOS area through kcore equals the same through /dev/mem.
    static unsigned char a[4096], b[4096];
    sys(NR_sys_lseek, fd, 0xF0000 + 4096, 0);
    EXPECT_EQ(sys(NR_sys_read, fd, a, sizeof(a)), long(sizeof(a)));
    long mem = sys(NR_sys_open, "/dev/mem", O_RDONLY);
    if (mem >= 0) {
        sys(NR_sys_lseek, mem, 0xF0000, 0);
        EXPECT_EQ(sys(NR_sys_read, mem, b, sizeof(b)), long(sizeof(b)));
        EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
        sys(NR_sys_close, mem);
    }
    sys(NR_sys_close, fd);

    // Root without the raw-I/O capability is refused by the open itself.
    int pid = fork();
    if (pid == 0) {
        struct {
            unsigned version;
            int pid;
        } hdr = {CAP_VERSION, 0};
        unsigned caps[3];
        if (sys(NR_sys_capget, &hdr, caps) != 0)
            _exit(2);
        caps[0] &= ~(1u << 17);
        caps[1] &= ~(1u << 17);
        if (sys(NR_sys_capset, &hdr, caps) != 0)
            _exit(3);
        _exit(sys(NR_sys_open, "/proc/kcore", O_RDONLY) == -EPERM ? 0 : 4);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

namespace {

// Clock ticks since boot, from /proc/uptime.
long uptime_ticks()
{
    char text[64];
    if (read_text("/proc/uptime", text, sizeof(text)) <= 0 || !strchr(text, '.'))
        return 0;
    return num(text) * 100 + num(strchr(text, '.') + 1);
}

// Kernel samples per clock tick, times 100, while the kernel is kept busy
// for a second or two; the ticks and seconds passed are stored.
unsigned long sample_rate(long fd, unsigned* counters, long size, long* ticks, long* seconds)
{
    sys(NR_sys_write, fd, "abc", 3);
    long t0 = uptime_ticks();
    long start = sys(NR_sys_time, 0);
    while (sys(NR_sys_time, 0) < start + 2) {
        char text[256];
        read_text("/proc/loadavg", text, sizeof(text));
    }
    *seconds = sys(NR_sys_time, 0) - start;
    *ticks = uptime_ticks() - t0;
    sys(NR_sys_lseek, fd, 0, 0);
    long n = sys(NR_sys_read, fd, counters, size);
    unsigned long sum = 0;
    for (long k = 1; k < n / 4; k++)
        sum += counters[k];
    return *ticks > 0 ? sum * 100 / unsigned(*ticks) : 0;
}

}  // namespace

TEST(profile_counters)
{
    REQUIRE(proc_mounted());
    long fd = sys(NR_sys_open, "/proc/profile", O_RDWR);
    if (fd == -ENOENT) {
        printf("procfs: profile: skipped (profiling not asked for at boot)\n");
        return;
    }
    REQUIRE(fd >= 0);
    struct stat st;
    REQUIRE(sys(NR_sys_newfstat, fd, &st) == 0 && st.st_size > 8);
    unsigned* counters = static_cast<unsigned*>(malloc(size_t(st.st_size)));
    REQUIRE(counters);
    EXPECT_EQ(sys(NR_sys_read, fd, counters, st.st_size), long(st.st_size));
    printf("procfs: profile step %u\n", counters[0]);
    // Word 0 read a byte at a time.
    unsigned char b[4];
    for (int k = 0; k < 4; k++) {
        sys(NR_sys_lseek, fd, k, 0);
        EXPECT_EQ(sys(NR_sys_read, fd, b + k, 1), 1);
    }
    EXPECT_EQ(unsigned(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), counters[0]);
    // A 3-byte write clears the counters.
    long ticks, seconds;
    unsigned long rate = sample_rate(fd, counters, st.st_size, &ticks, &seconds);
    EXPECT_TRUE(rate > 0);
    EXPECT_EQ(sys(NR_sys_write, fd, "abc", 3), 3);
    sys(NR_sys_lseek, fd, 0, 0);
    long n = sys(NR_sys_read, fd, counters, st.st_size);
    unsigned long left = 0;
    for (long k = 1; k < n / 4; k++)
        left += counters[k];
    EXPECT_TRUE(left * 100 < rate * unsigned(ticks));
    // A multiplier of 4: on the multiprocessor images the timer of the
    // processor that wrote it samples four times as often (the others keep
    // their rate: about 300 more samples per 100 ticks, the processor
    // being in the kernel nearly all the time), while the clock still
    // counts 100 ticks a second. On a loaded host the emulator drops some
    // of the faster timer's interrupts, so only a clear rise is required.
    new_utsname u;
    uname(&u);
    bool smp = strstr(u.version, "SMP") != nullptr;
    unsigned four = 4;
    EXPECT_EQ(sys(NR_sys_write, fd, &four, 4), 4);
    if (smp) {
        unsigned long fast = sample_rate(fd, counters, st.st_size, &ticks, &seconds);
        EXPECT_TRUE(ticks >= (seconds - 1) * 100 && ticks <= (seconds + 1) * 100);
        printf("procfs: profile samples per 100 ticks %lu, with multiplier 4 %lu\n", rate, fast);
        EXPECT_TRUE(fast > rate + 100 && fast < rate + 450);
        unsigned one = 1;
        EXPECT_EQ(sys(NR_sys_write, fd, &one, 4), 4);
    }
    free(counters);
    sys(NR_sys_close, fd);
}

int main(int argc, char** argv, char**)
{
    // Started as "pf --stop" under a name holding a newline: stop, to be
    // looked at.
    if (argc > 1 && strcmp(argv[1], "--stop") == 0) {
        kill(getpid(), SIGSTOP);
        return 0;
    }
    saved_argc = argc;
    saved_argv = argv;
    return run_tests() ? 1 : 0;
}
