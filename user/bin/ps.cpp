// Lists processes from the per-process directories of /proc (process
// number, state and command). Where /proc has none, it says so and shows
// only what it can learn by itself: its own process and its parent.
#include "vemox.h"
#include "options.h"

namespace {

// Prints the process number, state and command from /proc/PID/stat:
// "PID (COMMAND) STATE ...".
bool show(const char* pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%s/stat", pid);
    int fd = open(path, 0);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char* open_paren = strchr(buf, '(');
    char* close_paren = strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren)
        return false;
    *close_paren = 0;
    char state = close_paren[1] == ' ' ? close_paren[2] : '?';
    printf("%5s %c %s\n", pid, state, open_paren + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "ps");
    if (argc != 1)
        return argc < 0 ? 2 : usage_error("ps");
    int fd = open("/proc", 0);
    if (fd < 0)
        return report_error("/proc");
    printf("  PID S COMMAND\n");
    int shown = 0;
    char buf[1024];
    int n;
    while ((n = getdents(fd, buf, sizeof(buf))) > 0) {
        for (int at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            if (isdigit(d->d_name[0]) && show(d->d_name))
                shown++;
        }
    }
    if (n < 0)
        return report_error("/proc");
    close(fd);
    if (shown)
        return 0;
    dprintf(2, "ps: /proc has no per-process directories: other processes cannot be listed\n");
    printf("%5d ? (this ps)\n%5d ? (its parent)\n", getpid(), getppid());
    return 1;
}
