// The first program. It mounts the file systems listed in /etc/mounts
// ("device directory type [ro]" a line), then either runs the test
// programs listed in /etc/tests (when the kernel command line holds the word
// "tests") and ends the run, or keeps a shell on the console. It adopts and
// reaps every orphan.
//
// At start it brings the loopback interface up with 127.0.0.1. With
// "netmodule=FILE" on the kernel command line it loads that driver module
// first, and with "net=NAME,ADDR/LEN[,GATEWAY]" it sets that interface up
// with the address and mask, and the default route by way of the gateway.
//
// In test mode each program's output is copied to the console; its closing
// "N passed, N failed" line is counted and shown with the program's name in
// front, and one closing line for the whole run follows. A program that
// dies of a signal or prints no closing line counts as one failure. The run
// ends by restarting the machine, which under QEMU's -no-reboot ends QEMU
// with status 0; when a suite failed, init first writes the count to the
// test machine's exit port (QEMU's isa-debug-exit at 0xf4 ends with an odd,
// non-zero status), so that a script sees the verdict.
//
// Only the kernel starts it, as process 1, and the words it hands over are
// the boot line's, not options. Run by anything else it would mount again
// and start a second shell on the same terminal: it refuses, having done
// nothing, with the status of a usage error.
#include "mount_flags.h"
#include "netif.h"
#include <uapi/reboot.h>
#include <uapi/signal.h>
#include <uapi/termios.h>

namespace {

constexpr int O_RDONLY = 0;
constexpr int MAX_LINE = 512;

struct line_reader {
    explicit line_reader(int f) : fd(f) {}
    int fd;
    char buf[MAX_LINE];
    int len = 0;

    // Returns false at the end of input with nothing left.
    bool next(char* out, int size)
    {
        for (;;) {
            for (int i = 0; i < len; i++) {
                if (buf[i] == '\n') {
                    take(out, size, i);
                    memmove(buf, buf + i + 1, size_t(len - i - 1));
                    len -= i + 1;
                    return true;
                }
            }
            if (len == MAX_LINE) {  // a line longer than the buffer: cut it
                take(out, size, len);
                len = 0;
                return true;
            }
            ssize_t r = read(fd, buf + len, size_t(MAX_LINE - len));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                if (len == 0)
                    return false;
                take(out, size, len);
                len = 0;
                return true;
            }
            len += int(r);
        }
    }

    void take(char* out, int size, int n)
    {
        int k = n < size - 1 ? n : size - 1;
        memcpy(out, buf, size_t(k));
        out[k] = 0;
        if (k && out[k - 1] == '\r')
            out[k - 1] = 0;
    }
};

// Splits a line into blank-separated words, in place.
int split(char* line, char** words, int max)
{
    int n = 0;
    char* p = line;
    while (*p && n < max) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p || *p == '#')
            break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (*p)
            *p++ = 0;
    }
    words[n] = nullptr;
    return n;
}

void mount_listed()
{
    int fd = open("/etc/mounts", O_RDONLY);
    if (fd < 0)
        return;
    line_reader in{fd};
    char line[MAX_LINE];
    while (in.next(line, sizeof(line))) {
        char* w[6];
        int n = split(line, w, 5);
        if (n == 0)
            continue;
        if (n < 3) {
            printf("init: /etc/mounts: need device, directory and type: %s\n", w[0]);
            continue;
        }
        if (mount(w[0], w[1], w[2], table_mount_flags(n > 3 ? w[3] : nullptr), nullptr) < 0)
            printf("init: mount %s on %s (%s): %s\n", w[0], w[1], w[2], strerror(errno));
    }
    close(fd);
}

// Runs a program to its end; true when it ended with status 0.
bool run(const char* path, const char* arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
        execve(path, argv, environ);
        printf("init: %s: %s\n", path, strerror(errno));
        _exit(127);
    }
    int status = 1;
    if (pid < 0)
        printf("init: fork: %s\n", strerror(errno));
    else
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    return pid > 0 && status == 0;
}

void bring_up(const char* name, u32 addr, u32 mask)
{
    const char* what = "up";
    if (if_change_flags(name, IFF_UP, 0) < 0 || if_configure(name, addr, mask, &what) < 0)
        printf("init: %s: %s: %s\n", name, what, strerror(errno));
}

// "NAME,ADDR/LEN[,GATEWAY]" from the command line.
void set_up_network(const char* setting)
{
    char text[64];
    if (strlen(setting) >= sizeof(text)) {
        printf("init: net=%s: too long\n", setting);
        return;
    }
    strcpy(text, setting);
    char* name = text;
    char* prefix = strchr(name, ',');
    char* gateway = prefix ? strchr(prefix + 1, ',') : nullptr;
    if (prefix)
        *prefix++ = 0;
    if (gateway)
        *gateway++ = 0;
    u32 addr, mask, gw = 0;
    if (!prefix || !parse_ipv4_prefix(prefix, &addr, &mask) || (gateway && !parse_ipv4(gateway, &gw))) {
        printf("init: net=%s: want NAME,ADDR/LEN[,GATEWAY]\n", setting);
        return;
    }
    bring_up(name, addr, mask);
    if (gw && route_change(IOC_ADD_ROUTE, 0, 0, gw, name, 0) < 0)
        printf("init: %s: default route by way of %s: %s\n", name, gateway, strerror(errno));
}

void start_network()
{
    bring_up("lo", 0x0100007f, 0x000000ff);
    if (const char* module = getenv("netmodule"))
        if (!run("/sbin/modload", module))
            printf("init: the network module %s did not load\n", module);
    if (const char* setting = getenv("net"))
        set_up_network(setting);
}

// "N passed, N failed" (one word and a colon may stand before it).
bool parse_verdict(const char* line, int* passed, int* failed)
{
    const char* p = line;
    while (*p == ' ')
        p++;
    if (!isdigit(*p)) {
        while (*p && *p != ':' && *p != ' ')
            p++;
        if (*p != ':')
            return false;
        p++;
        while (*p == ' ')
            p++;
    }
    char* end;
    if (!isdigit(*p))
        return false;
    long a = strtol(p, &end, 10);
    if (strncmp(end, " passed, ", 9) != 0)
        return false;
    p = end + 9;
    if (!isdigit(*p))
        return false;
    long b = strtol(p, &end, 10);
    if (strncmp(end, " failed", 7) != 0)
        return false;
    *passed = int(a);
    *failed = int(b);
    return true;
}

// Reaps the children the shutdown's kill ended. Kernel threads started
// from this process may be children too and outlive the kill (they discard
// it), so the wait ends once no child has ended for a second.
void reap_the_killed()
{
    for (int quiet = 0; quiet < 100;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            quiet = 0;
            continue;
        }
        if (pid < 0 && errno != EINTR)
            return;  // no children left
        timespec t = {0, 10000000};
        nanosleep(&t, nullptr);
        quiet++;
    }
}

// Runs one test program; adds its counts to the totals.
void run_test(char** argv, int* total_passed, int* total_failed)
{
    int fds[2];
    if (pipe(fds) < 0) {
        printf("init: %s: pipe: %s\n", argv[0], strerror(errno));
        ++*total_failed;
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        printf("init: %s: fork: %s\n", argv[0], strerror(errno));
        close(fds[0]);
        close(fds[1]);
        ++*total_failed;
        return;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        execve(argv[0], argv, environ);
        dprintf(2, "init: %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    line_reader out{fds[0]};
    char line[MAX_LINE];
    bool verdict = false;
    int passed = 0, failed = 0;
    while (out.next(line, sizeof(line))) {
        int p, f;
        if (parse_verdict(line, &p, &f)) {
            verdict = true;
            passed += p;
            failed += f;
            printf("%s: %d passed, %d failed (program)\n", argv[0], p, f);
        } else {
            printf("%s\n", line);
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (status & 0x7f) {
        printf("init: %s: killed by signal %d\n", argv[0], status & 0x7f);
        failed++;
    } else if (!verdict) {
        printf("init: %s: exit status %d and no closing line\n", argv[0], (status >> 8) & 0xff);
        failed++;
    }
    *total_passed += passed;
    *total_failed += failed;
}

// The exit port of the test machine: a write ends QEMU with status
// (value << 1) | 1. Without the device the write goes nowhere.
constexpr unsigned short TEST_EXIT_PORT = 0xf4;

void report_verdict(int failed)
{
    if (ioperm(TEST_EXIT_PORT, 1, 1) < 0) {
        printf("init: ioperm: %s\n", strerror(errno));
        return;
    }
    unsigned char value = failed > 127 ? 127 : (unsigned char)failed;
    asm volatile("outb %0,%1" : : "a"(value), "Nd"(TEST_EXIT_PORT));
}

[[noreturn]] void run_tests()
{
    int passed = 0, failed = 0;
    int fd = open("/etc/tests", O_RDONLY);
    if (fd < 0) {
        printf("init: /etc/tests: %s\n", strerror(errno));
        failed++;
    } else {
        line_reader in{fd};
        char line[MAX_LINE];
        while (in.next(line, sizeof(line))) {
            char* argv[17];
            if (split(line, argv, 16) > 0)
                run_test(argv, &passed, &failed);
        }
        close(fd);
    }
    printf("%d passed, %d failed\n", passed, failed);
    // The console writes from an output queue its interrupts drain, while
    // kernel messages go out at once: let the verdict leave before the
    // shutdown below makes the kernel talk (the RAID thread's messages at
    // the kill), or a message lands inside the verdict's line.
    ioctl(1, TCSBRK, 1);
    // Shut down cleanly: processes the tests left behind may still hold
    // files open (with blocks reserved for them); end them and reap them,
    // so that their files are closed before the disks are synced.
    kill(-1, 9 /* SIGKILL */);
    reap_the_killed();
    sync();
    // And what the shutdown printed must leave before the restart cuts it
    // off.
    ioctl(1, TCSBRK, 1);
    if (failed)
        report_verdict(failed);
    reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    printf("init: restart failed: %s\n", strerror(errno));
    for (;;)
        pause();
}

[[noreturn]] void run_shell()
{
    for (;;) {
        pid_t shell = fork();
        if (shell == 0) {
            char* argv[] = {const_cast<char*>("sh"), nullptr};
            execve("/bin/sh", argv, environ);
            printf("init: /bin/sh: %s\n", strerror(errno));
            _exit(127);
        }
        if (shell < 0) {
            printf("init: fork: %s\n", strerror(errno));
            pause();
            continue;
        }
        // Reap everything; start a new shell when this one ends.
        pid_t pid;
        while ((pid = waitpid(-1, nullptr, 0)) != shell)
            if (pid < 0 && errno == ECHILD)
                break;
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (getpid() != 1) {
        dprintf(2, "init: started by the kernel only, as process 1\n");
        return 2;
    }
    mount_listed();
    start_network();
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "tests") == 0)
            run_tests();
    run_shell();
}
