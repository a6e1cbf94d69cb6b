// /sbin/modprobe stand-in: the program the kernel runs when it asks for a
// module. It logs its arguments, identity and environment to
// /tmp/modprobe.log and loads the test module (auto-clean) for the names
// the test module serves, and the test discipline and classifier modules
// under their own names; any other name is logged and left unloaded. For
// "char-major-121" it first waits (up to a minute) until /tmp/modprobe.go
// exists, so that a test can hold many requests open at once.
#include <vemox.h>

namespace {

const char* const images[] = {"kernel-smp", "kernel-enterprise", "kernel-boot"};

const char* const known[] = {"char-major-120", "testfs", "testmod", "binfmt-7e57", "tty-ldisc-15"};

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Test modules asked for by their own file names.
const char* const own_files[] = {"sch_testq", "cls_testf", "ip_masq_testgrow", "ip_vs_rr"};

}  // namespace

int main(int argc, char** argv, char** envp)
{
    int log = open("/tmp/modprobe.log", 01 | 0100 | 02000, 0644);  // write, create, append
    if (log >= 0) {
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
    if (argc < 2)
        return 1;
    const char* name = argv[argc - 1];
    if (!strcmp(name, "char-major-121")) {
        timespec tick = {0, 50 * 1000 * 1000};
        for (int i = 0; i < 1200 && !exists("/tmp/modprobe.go"); i++)
            nanosleep(&tick, nullptr);
        return 1;
    }
    const char* file = nullptr;
    for (const char* k : known)
        if (!strcmp(name, k))
            file = "testmod";
    for (const char* k : own_files)
        if (!strcmp(name, k))
            file = k;
    if (!file)
        return 1;
    // The root image holds the test module of every image; only the one
    // built against this kernel's export versions links.
    for (const char* image : images) {
        char path[96];
        snprintf(path, sizeof(path), "/lib/modules/%s/%s.o", image, file);
        char modload[] = "/sbin/modload", k[] = "-k";
        char* args[] = {modload, k, path, nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            execve(modload, args, envp);
            _exit(127);
        }
        int status = 1;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && status == 0)
            return 0;
    }
    return 1;
}
