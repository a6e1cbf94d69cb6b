// halt, reboot and poweroff: one program under three names. Each first
// ends the other processes, so that none is left writing to a disk: it
// sends them SIGTERM, gives those that can end of it a few seconds, and
// sends SIGKILL to those left (the first process and the kernel's own
// threads are spared). Then it takes the file systems off their disks as
// a shutdown does, so that none is left marked in use: it unmounts every
// file system /proc/mounts lists,
// the last mounted first (so a mount inside another goes before it),
// remounts one still in use read-only, and remounts the root read-only
// last. Then it writes every changed buffer to disk and asks the kernel,
// through the reboot call, to stop the processor, restart the machine or
// switch it off. A file system it cannot take off is named, and the
// machine goes down all the same.
#include "mount_flags.h"
#include <uapi/reboot.h>
#include <uapi/signal.h>
#include "options.h"

namespace {

constexpr int MAX_MOUNTS = 128;
constexpr int MAX_PROCESSES = 512;
// How long the processes get, in tenths of a second, to end after SIGTERM
// (cleaning up as they will) and to be gone after SIGKILL.
constexpr int TERM_WAIT = 50, KILL_WAIT = 50;

// What /proc/PID/status says of a process.
struct process_view {
    bool alive;         // listed, and not yet a zombie
    bool own_memory;    // a program's: the kernel's threads have none
    bool ignores_term;  // SIGTERM will not end it
};

process_view look_at(int pid)
{
    char path[32], text[1024];
    snprintf(path, sizeof(path), "/proc/%d/status", pid);
    process_view v = {};
    if (read_file_text(path, text, sizeof(text)) <= 0)
        return v;
    const char* state = strstr(text, "\nState:\t");
    v.alive = state && state[8] != 'Z';
    const char* size = strstr(text, "\nVmSize:");
    if (size) {
        size += 8;
        while (*size == ' ' || *size == '\t')
            size++;
        v.own_memory = strtol(size, nullptr, 10) > 0;
    }
    // Sixteen hex digits, the highest signals first: SIGTERM is in the last
    // eight.
    const char* ignored = strstr(text, "\nSigIgn:\t");
    if (ignored && strlen(ignored) >= 9 + 16) {
        char low[9];
        memcpy(low, ignored + 9 + 8, 8);
        low[8] = 0;
        v.ignores_term = (static_cast<unsigned long>(strtol(low, nullptr, 16)) >> (SIGTERM - 1)) & 1;
    }
    return v;
}

// Sends sig to every other program's process but the first, then waits, at
// most `tenths` tenths of a second, until those it can end are gone. A
// process that forks meanwhile leaves a child to the next round.
void end_others(int sig, int tenths)
{
    static int pids[MAX_PROCESSES];
    int count = 0;
    int fd = open("/proc", 0);
    if (fd < 0) {
        report_error("/proc");
        return;
    }
    char buf[1024];
    int n;
    while ((n = getdents(fd, buf, sizeof(buf))) > 0) {
        for (int at = 0; at < n && count < MAX_PROCESSES;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            int pid = isdigit(d->d_name[0]) ? atoi(d->d_name) : 0;
            if (pid <= 1 || pid == getpid())
                continue;
            process_view v = look_at(pid);
            if (!v.alive || !v.own_memory)
                continue;
            kill(pid, sig);
            // A stopped process takes SIGTERM only once it runs again.
            if (sig == SIGTERM)
                kill(pid, SIGCONT);
            pids[count++] = pid;
        }
    }
    close(fd);
    for (int t = 0; t < tenths; t++) {
        bool waiting = false;
        for (int k = 0; k < count && !waiting; k++) {
            process_view v = look_at(pids[k]);
            waiting = v.alive && !(sig == SIGTERM && v.ignores_term);
        }
        if (!waiting)
            return;
        timespec tenth = {0, 100 * 1000 * 1000};
        nanosleep(&tenth, nullptr);
    }
}

// Remounts the file system mounted on dir read-only: what is left of a
// busy one, and of the root, which cannot be unmounted. Without the right
// to, the reboot call is refused too, and says so.
void remount_read_only(const char* dir)
{
    if (mount(nullptr, dir, nullptr, mount_flags(true) | MS_REMOUNT, nullptr) < 0 && errno != EPERM)
        report_error(dir);
}

void take_off_file_systems()
{
    static char text[4096 + 1];
    mount_entry mounts[MAX_MOUNTS];
    int count = read_mounts(text, sizeof(text), mounts, MAX_MOUNTS);
    if (count < 0) {
        report_error("/proc/mounts");
        count = 0;
    }
    // Mount points given relative were named from the root; and this
    // process's own directory must not keep a file system busy.
    chdir("/");
    for (int i = count - 1; i >= 0; i--) {
        const char* dir = mounts[i].dir;
        if (strcmp(dir, "/") == 0)
            continue;
        if (umount(dir) == 0)
            continue;
        if (errno == EBUSY) {
            remount_read_only(dir);
            continue;
        }
        if (errno == EPERM)
            return;  // not the administrator: the reboot call says so
        report_error(dir);
    }
    remount_read_only("/");
}

}  // namespace

int main(int argc, char** argv, char**)
{
    unsigned cmd;
    if (strcmp(program_name, "halt") == 0) {
        cmd = REBOOT_CMD_HALT;
    } else if (strcmp(program_name, "poweroff") == 0) {
        cmd = REBOOT_CMD_POWER_OFF;
    } else if (strcmp(program_name, "reboot") == 0) {
        cmd = REBOOT_CMD_RESTART;
    } else {
        dprintf(2, "%s: call me halt, reboot or poweroff\n", program_name);
        return 2;
    }
    argc = without_options(argc, argv, program_name);
    if (argc != 1)
        return argc < 0 ? 2 : usage_error(program_name);
    // Only one who may restart the machine ends everyone's processes: the
    // reboot call with a wrong second magic number is refused for want of
    // the right before it is checked.
    if (reboot(int(REBOOT_MAGIC1), 0, int(cmd), nullptr) < 0 && errno == EPERM)
        return report_error("reboot");
    // The shell this was started from may end before this does: the
    // terminal's hang-up and job-control signals must not end the shutdown
    // half done.
    static const int kept_off[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int sig : kept_off)
        set_signal(sig, SIG_IGN_VALUE);
    end_others(SIGTERM, TERM_WAIT);
    end_others(SIGKILL, KILL_WAIT);
    take_off_file_systems();
    sync();
    if (reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(cmd), nullptr) < 0)
        return report_error("reboot");
    return 0;
}
