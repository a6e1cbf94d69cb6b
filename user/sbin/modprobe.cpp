// modprobe [-s] [-k] NAME [PARAMETER=VALUE]...: loads a module by its name,
// from /lib/modules/IMAGE/NAME.o, IMAGE the running kernel's as its
// version text (/proc/version) names it, with /sbin/modload (-k:
// auto-clean; the parameters go to modload as they are). It is also the
// program the kernel runs when it needs a module ("modprobe -s -k NAME"):
// the names the kernel asks for a device, file-system type, program format
// or line discipline ("char-major-120", "testfs", "binfmt-7e57",
// "tty-ldisc-15") load the test module, and a SCSI disk's block major
// ("block-major-8") the software SCSI adapter, where the image has it. A
// NAME ending in ".o" is taken as the name without it. Each request is
// logged with its arguments, identity and environment to
// /tmp/modprobe.log, which the tests read; a command line refused for its
// form is not. For "char-major-121" it only waits (up to a minute) until
// /tmp/modprobe.go exists, so that a test can hold many requests open at
// once. Whatever fails is said on the error output (which the kernel's
// requests have none of).
#include <vemox.h>
#include "netif.h"
#include "options.h"
#include "syscall.h"
#include <uapi/signal.h>

namespace {

constexpr int O_WRONLY = 1, O_CREAT = 0100, O_APPEND = 02000;

// The names the kernel asks for, and the module of the root image that
// serves each.
struct alias {
    const char* name;
    const char* module;
};
const alias aliases[] = {
    {"char-major-120", "testmod"}, {"testfs", "testmod"},       {"binfmt-7e57", "testmod"},
    {"tty-ldisc-15", "testmod"},   {"block-major-8", "scsi_soft"},
};

const char USAGE[] = "modprobe [-s] [-k] NAME [PARAMETER=VALUE]...";

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

void log_request(int argc, char** argv, char** envp)
{
    int log = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0)
        return;
    // One write per line: requests running at once must not mix theirs.
    static char line[1024];
    int n = snprintf(line, sizeof(line), "modprobe:");
    for (int i = 1; i < argc && n < int(sizeof(line)); i++)
        n += snprintf(line + n, sizeof(line) - n, " %s", argv[i]);
    if (n < int(sizeof(line)))
        n += snprintf(line + n, sizeof(line) - n, "; uid %u euid %u;", getuid(), geteuid());
    for (char** e = envp; *e && n < int(sizeof(line)); e++)
        n += snprintf(line + n, sizeof(line) - n, " %s", *e);
    if (n < int(sizeof(line)) - 1) {
        line[n++] = '\n';
        write(log, line, size_t(n));
    }
    close(log);
}

// The running kernel's image name, which its version text gives first in
// parentheses ("Vemox version 0.1.9 (kernel-boot, commit ..."). The root
// image holds the modules of every image, and an object built for another
// one may well link (the names it uses can carry the same versions) while
// the records it relies on are laid out differently: only the running
// image's own directory is looked in. False, said on the error output,
// when the text cannot be read or names no image.
bool running_image(char* image, size_t room)
{
    static char text[512];
    if (read_file_text("/proc/version", text, sizeof(text)) < 0) {
        if (!exists("/proc/self"))
            dprintf(2, "modprobe: /proc is not mounted: the running kernel's image, whose modules are "
                       "loaded, is read from /proc/version\n");
        else
            report_error("/proc/version");
        return false;
    }
    const char* start = strchr(text, '(');
    const char* end = start ? ++start : nullptr;
    while (end && *end && !strchr(",) \n", *end))
        end++;
    size_t n = end ? size_t(end - start) : 0;
    if (!n || n >= room || memchr(start, '/', n)) {
        dprintf(2, "modprobe: /proc/version names no kernel image\n");
        return false;
    }
    memcpy(image, start, n);
    image[n] = 0;
    return true;
}

// The write end of a pipe that the SIGCHLD handler writes to, so that the
// wait for modload's output sees it end.
int child_ended = -1;

void note_child_ended(int)
{
    char c = 0;
    write(child_ended, &c, 1);
}

// Runs modload on path with the options and parameters; its error output
// is kept in said. The exit status (or 1 when it did not run).
int modload(const char* path, bool autoclean, int nparams, char** params, char** envp, char* said, size_t room)
{
    char* args[64];
    int n = 0;
    args[n++] = const_cast<char*>("/sbin/modload");
    if (autoclean)
        args[n++] = const_cast<char*>("-k");
    args[n++] = const_cast<char*>(path);
    for (int i = 0; i < nparams && n < 63; i++)
        args[n++] = params[i];
    args[n] = nullptr;
    said[0] = 0;
    int fds[2], ended[2];
    if (pipe(fds) < 0)
        return 1;
    if (pipe(ended) < 0) {
        close(fds[0]);
        close(fds[1]);
        return 1;
    }
    child_ended = ended[1];
    set_signal(SIGCHLD, reinterpret_cast<unsigned long>(note_child_ended));
    // The mask is inherited, through exec too: whoever started modprobe
    // may have SIGCHLD blocked, and then modload's end would never be
    // heard. (modload gets the mask as it is now.)
    sigset_t chld = {{1ul << (SIGCHLD - 1), 0}};
    __syscall(NR_sys_rt_sigprocmask, SIG_UNBLOCK, long(&chld), 0, sizeof(chld));
    pid_t pid = fork();
    if (pid == 0) {
        close(ended[0]);
        close(ended[1]);
        close(fds[0]);
        if (fds[1] != 2) {
            dup2(fds[1], 2);
            close(fds[1]);
        }
        execve(args[0], args, envp);
        dprintf(2, "%s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    // Read while modload runs, past what fits: it must not wait on a full
    // pipe. The end of the pipe is no sign that it has ended: a kernel
    // thread that the module starts is made with modload's open files and
    // keeps the pipe for as long as it runs. Once modload has ended, what
    // it wrote is all in the pipe: that is read, and no more waited for.
    size_t got = 0;
    bool done = pid < 0;
    for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {ended[0], POLLIN, 0}};
        int r = poll(p, done ? 1 : 2, done ? 0 : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (p[0].revents) {
            char rest[256];
            long k = got < room - 1 ? read(fds[0], said + got, room - 1 - got) : read(fds[0], rest, sizeof(rest));
            if (k <= 0)
                break;
            if (got < room - 1)
                got += size_t(k);
            continue;
        }
        if (done)
            break;
        done = p[1].revents != 0;
    }
    said[got] = 0;
    close(fds[0]);
    int status = 1;
    bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    set_signal(SIGCHLD, SIG_DFL_VALUE);
    close(ended[0]);
    close(ended[1]);
    if (!waited)
        return 1;
    return status & 0x7f ? 1 : (status >> 8) & 0xff;
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    if (argc == 2 && !strcmp(argv[1], "--help")) {
        printf("usage: %s\nLoads the module NAME from /lib/modules/IMAGE/NAME.o (IMAGE: the running\n"
               "kernel's, as /proc/version names it) with modload, which takes the same -k\n"
               "and PARAMETER=VALUE words (modload --help); the kernel runs it to load the\n"
               "modules it needs.\n",
               USAGE);
        return 0;
    }
    // The words as given, for the log: the option scan moves the operands
    // up over the options.
    static char* given[64];
    int ngiven = argc < 64 ? argc : 64;
    memcpy(given, argv, size_t(ngiven) * sizeof(char*));
    bool autoclean = false;
    option_scan o;
    options_start(&o, argc, argv, "sk", USAGE);
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        if (c == 'k')
            autoclean = true;
    }
    argc = o.count + 1;
    int a = 1;
    if (a >= argc)
        return usage_error(USAGE);
    const char* name = argv[a++];
    for (int i = a; i < argc; i++) {
        if (!strchr(argv[i], '='))
            return usage_error(USAGE);
    }
    // A command line refused above is no request: only requests are logged.
    log_request(ngiven, given, envp);
    if (!strcmp(name, "char-major-121")) {
        timespec tick = {0, 50 * 1000 * 1000};
        for (int i = 0; i < 1200 && !exists("/tmp/modprobe.go"); i++)
            nanosleep(&tick, nullptr);
        return 1;
    }
    // The module file's name: NAME, or what it names.
    char file[128];
    size_t length = strlen(name);
    if (length >= sizeof(file)) {
        dprintf(2, "modprobe: %s: no module of that name (the name is too long)\n", name);
        return 1;
    }
    memcpy(file, name, length + 1);
    if (length > 2 && !strcmp(file + length - 2, ".o"))
        file[length - 2] = 0;
    for (const alias& k : aliases)
        if (!strcmp(name, k.name))
            snprintf(file, sizeof(file), "%s", k.module);
    if (strchr(file, '/')) {
        dprintf(2, "modprobe: %s: a module name, not a file (modload loads a file)\n", name);
        return 2;
    }
    char image[64];
    if (!running_image(image, sizeof(image)))
        return 1;
    char path[224];
    snprintf(path, sizeof(path), "/lib/modules/%s/%s.o", image, file);
    if (!exists(path)) {
        dprintf(2, "modprobe: %s: no module of that name (no %s)\n", name, path);
        return 1;
    }
    static char said[2048];
    int status = modload(path, autoclean, argc - a, argv + a, envp, said, sizeof(said));
    if (status == 0)
        return 0;
    // A symbol that neither the kernel nor a loaded module exports: most
    // often one of a module this one depends on, which is not loaded.
    const char* unresolved = strstr(said, "unresolved symbol ");
    if (unresolved) {
        unresolved += strlen("unresolved symbol ");
        const char* end = strchr(unresolved, '\n');
        int len = end ? int(end - unresolved) : int(strlen(unresolved));
        dprintf(2, "modprobe: %s: %s.o needs %.*s, which neither the kernel nor a loaded module provides\n", name,
                file, len, unresolved);
        return status;
    }
    write(2, said, strlen(said));
    return status;
}
