// The kill command, shared by /bin/kill and the shell's built-in.
#include "kill_command.h"
#include "options.h"
#include "vemox.h"

namespace {

struct signal_name {
    const char* name;
    int number;
};
constexpr signal_name names[] = {
    {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"TRAP", 5}, {"ABRT", 6},
    {"BUS", 7}, {"FPE", 8}, {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
    {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"CHLD", 17}, {"CONT", 18},
    {"STOP", 19}, {"TSTP", 20}, {"TTIN", 21}, {"TTOU", 22},
};

int parse_signal(const char* s)
{
    if (isdigit(*s)) {
        char* end;
        long n = strtol(s, &end, 10);
        return *end || n > 64 ? -1 : int(n);
    }
    if (strncmp(s, "SIG", 3) == 0)
        s += 3;
    for (const signal_name& n : names)
        if (strcmp(n.name, s) == 0)
            return n.number;
    return -1;
}

}  // namespace

int kill_command(int argc, char** argv, kill_other_target other)
{
    const char usage[] = "kill [-SIGNAL] [--] PID...";
    int sig = 15;
    int i = 1;
    // "-9 PID" or "-KILL PID": the word after a dash is the signal (a
    // process group is named after the signal or after "--").
    if (i < argc && argv[i][0] == '-' && argv[i][1] && strcmp(argv[i], "--") != 0) {
        sig = parse_signal(argv[i] + 1);
        if (sig < 0) {
            dprintf(2, "kill: unknown signal %s\n", argv[i]);
            return usage_error(usage);
        }
        i++;
    }
    if (i < argc && strcmp(argv[i], "--") == 0)
        i++;
    if (i == argc)
        return usage_error(usage);
    int status = 0;
    for (; i < argc; i++) {
        char* end;
        long pid = strtol(argv[i], &end, 10);
        if (!*argv[i] || *end) {
            int r = other ? other(argv[i], sig) : -1;
            if (r < 0)
                dprintf(2, "kill: not a process number: %s\n", argv[i]);
            if (r != 0)
                status = 1;
            continue;
        }
        if (kill(pid_t(pid), sig) < 0) {
            dprintf(2, "kill: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    }
    return status;
}
