// Options on the command line. Every program in /bin and /sbin that meets
// an option it does not take names it, prints its usage and ends with
// status 2, having done nothing else (no file made, changed or removed);
// a word that starts with "-" is a file name, a pattern or a process group
// only after "--"; echo prints such words as text. First the shared
// scanner itself, which "options-test scanner" also runs on the build
// machine under the user-mode emulator (the programs are not there).
#include "options.h"
#include "test.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200;

bool scanner_only;

// Runs `write` with standard error going to a pipe; returns what it said.
template <class F>
void said_on_stderr(F write, char* out, int size)
{
    int fds[2];
    out[0] = 0;
    if (pipe(fds) < 0)
        return;
    int saved = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    write();
    dup2(saved, 2);
    close(saved);
    long n = read(fds[0], out, size_t(size - 1));
    out[n > 0 ? n : 0] = 0;
    close(fds[0]);
}

struct scan_case {
    const char* letters;
    const char* words[8];
    // The options as "x" or "x=VALUE", then "|" and the operands; "?" where
    // the scanner refused.
    const char* want;
    const char* complaint;  // after "PROGRAM: ", with the usage after it
};

const scan_case scan_cases[] = {
    {"al", {"-la", "x", "-a", "y"}, "l a a | x y", nullptr},
    {"al", {"x", "-l", "--", "-a", "-"}, "l | x -a -", nullptr},
    {"pm:", {"-m", "755", "d", "-pm700", "e"}, "m=755 p m=700 | d e", nullptr},
    {"n:#", {"-5", "f", "-n", "3", "-n7"}, "#=5 n=3 n=7 | f", nullptr},
    {"+c", {"-c", "cmd", "-a", "--"}, "c | cmd -a --", nullptr},
    {"+", {"--", "-l", "x"}, "| -l x", nullptr},
    {"", {"-"}, "| -", nullptr},
    {"al", {"-aQ", "x"}, "a ?", "unknown option -Q"},
    {"n:", {"-5"}, "?", "unknown option -5"},
    {"pm:", {"d", "-m"}, "?", "option -m needs a value"},
    {"+", {"-Q", "x"}, "?", "unknown option -Q"},
};

TEST(scanner_reads_options_values_counts_and_operands)
{
    for (const scan_case& c : scan_cases) {
        char* argv[10] = {const_cast<char*>("prog")};
        int argc = 1;
        for (const char* w : c.words)
            if (w)
                argv[argc++] = const_cast<char*>(w);
        argv[argc] = nullptr;
        char got[200] = "", said[300];
        said_on_stderr(
            [&] {
                option_scan o;
                options_start(&o, argc, argv, c.letters, "prog USAGE");
                int n = 0;
                while (int letter = next_option(&o)) {
                    n += snprintf(got + n, sizeof(got) - size_t(n), "%s%c", n ? " " : "", letter);
                    if (letter == '?')
                        return;
                    if (o.value)
                        n += snprintf(got + n, sizeof(got) - size_t(n), "=%s", o.value);
                }
                n += snprintf(got + n, sizeof(got) - size_t(n), "%s|", n ? " " : "");
                for (int i = 1; i <= o.count; i++)
                    n += snprintf(got + n, sizeof(got) - size_t(n), " %s", argv[i]);
                if (argv[o.count + 1])
                    n += snprintf(got + n, sizeof(got) - size_t(n), " (not ended)");
            },
            said, sizeof(said));
        char want_said[300] = "";
        if (c.complaint)
            snprintf(want_said, sizeof(want_said), "%s: %s\nusage: prog USAGE\n", program_name, c.complaint);
        if (strcmp(got, c.want) || strcmp(said, want_said)) {
            printf("  letters \"%s\" %s...: got \"%s\", said \"%s\"\n", c.letters, c.words[0], got, said);
            EXPECT_TRUE(!"the scanner reads the words as the table says");
        }
    }
}

// The helper for programs whose letters only set flags or keep values:
// each letter does what it is bound to, two letters may set one flag, and
// a refusal is reported as the scanner reports it.
TEST(bound_letters_set_their_flags_and_values)
{
    struct bound_case {
        const char* words[6];
        const char* want;  // flags set (a x r), "p=VALUE", then "|" and the operands; "?" when refused
        const char* complaint;
    } cases[] = {
        {{"-ar", "x", "-p", "7", "y"}, "a r p=7 | x y", nullptr},
        {{"-R", "--", "-a"}, "r | -a", nullptr},
        {{"-xp9", "-p", "8"}, "x p=8 |", nullptr},
        {{"f", "-q"}, "?", "unknown option -q"},
        {{"-a", "-p"}, "?", "option -p needs a value"},
    };
    for (const bound_case& c : cases) {
        char* argv[8] = {const_cast<char*>("prog")};
        int argc = 1;
        for (const char* w : c.words)
            if (w)
                argv[argc++] = const_cast<char*>(w);
        argv[argc] = nullptr;
        bool a = false, x = false, r = false;
        const char* p = nullptr;
        int left = 0;
        char said[300];
        said_on_stderr(
            [&] {
                left = bound_options(argc, argv, {{'a', &a}, {'x', &x}, {'r', &r}, {'R', &r}, {'p', nullptr, &p}},
                                     "prog USAGE");
            },
            said, sizeof(said));
        char got[200] = "?";
        if (left >= 0) {
            int n = snprintf(got, sizeof(got), "%s%s%s", a ? "a " : "", x ? "x " : "", r ? "r " : "");
            if (p)
                n += snprintf(got + n, sizeof(got) - size_t(n), "p=%s ", p);
            n += snprintf(got + n, sizeof(got) - size_t(n), "|");
            for (int i = 1; i < left; i++)
                n += snprintf(got + n, sizeof(got) - size_t(n), " %s", argv[i]);
        }
        char want_said[300] = "";
        if (c.complaint)
            snprintf(want_said, sizeof(want_said), "%s: %s\nusage: prog USAGE\n", program_name, c.complaint);
        if (strcmp(got, c.want) || strcmp(said, want_said)) {
            printf("  %s...: got \"%s\", said \"%s\"\n", c.words[0], got, said);
            EXPECT_TRUE(!"the bound letters set what the table says");
        }
    }
}

// The programs run in a scratch directory that holds one file, "from";
// standard input is empty, standard output and error go to files.
constexpr char SCRATCH[] = "/tmp/options.d";
constexpr char OUT[] = "/tmp/options.out";
constexpr char ERR[] = "/tmp/options.err";
constexpr char FROM_TEXT[] = "-v in a line\nanother line\n";

struct result {
    int status;  // the exit status, or -1 when the program did not exit
    char out[512], err[512];
};

void run(const char* const* words, result* r)
{
    int in[2];
    r->status = -1;
    r->out[0] = r->err[0] = 0;
    if (pipe(in) < 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int out = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(ERR, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        alarm(20);  // a guard against a program that waits for ever
        execve(words[0], const_cast<char* const*>(words), environ);
        _exit(127);
    }
    close(in[0]);
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return;
    if ((status & 0x7f) == 0)
        r->status = (status >> 8) & 0xff;
    if (read_file_text(OUT, r->out, sizeof(r->out)) < 0)
        r->out[0] = 0;
    if (read_file_text(ERR, r->err, sizeof(r->err)) < 0)
        r->err[0] = 0;
}

// Removes what the scratch directory holds besides "from" (files and
// empty directories); returns how many such names there were.
int clear_scratch()
{
    int extra = 0;
    for (bool again = true; again;) {
        again = false;
        int fd = open(".", O_RDONLY);
        char buf[1024];
        int n = fd < 0 ? 0 : getdents(fd, buf, sizeof(buf));
        for (int at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || !strcmp(d->d_name, "from"))
                continue;
            printf("  left in the scratch directory: %s\n", d->d_name);
            extra++;
            if (unlink(d->d_name) < 0)
                rmdir(d->d_name);
            again = true;
        }
        if (fd >= 0)
            close(fd);
    }
    return extra;
}

bool enter_scratch()
{
    mkdir(SCRATCH, 0755);
    if (chdir(SCRATCH) < 0)
        return false;
    clear_scratch();
    int fd = open("from", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    write_all(fd, FROM_TEXT, sizeof(FROM_TEXT) - 1);
    close(fd);
    return true;
}

bool from_unchanged()
{
    char text[64];
    return read_file_text("from", text, sizeof(text)) >= 0 && !strcmp(text, FROM_TEXT);
}

struct refusal {
    const char* words[7];
    const char* complaint;  // the line before the usage
};

// Each program with an option it does not take (-Q where none takes it,
// the one the program is known to be asked for otherwise).
const refusal refusals[] = {
    {{"/bin/cp", "-r", "from", "to"}, "cp: unknown option -r"},
    {{"/bin/df", "-h"}, "df: unknown option -h"},
    {{"/bin/head", "-c", "5", "from"}, "head: unknown option -c"},
    {{"/bin/tail", "from", "-Q"}, "tail: unknown option -Q"},
    {{"/bin/cat", "-Q", "from"}, "cat: unknown option -Q"},
    {{"/bin/chmod", "-Q", "600", "from"}, "chmod: unknown option -Q"},
    {{"/bin/chown", "0", "from", "-Q"}, "chown: unknown option -Q"},
    {{"/bin/mv", "-Q", "from", "to"}, "mv: unknown option -Q"},
    {{"/bin/ln", "-sQ", "from", "to"}, "ln: unknown option -Q"},
    {{"/bin/rm", "-Q", "from"}, "rm: unknown option -Q"},
    {{"/bin/mkdir", "-Q", "to"}, "mkdir: unknown option -Q"},
    {{"/bin/mkdir", "to", "-m"}, "mkdir: option -m needs a value"},
    {{"/bin/rmdir", "-Q"}, "rmdir: unknown option -Q"},
    {{"/bin/touch", "-Q"}, "touch: unknown option -Q"},
    {{"/bin/mknod", "-Q", "p"}, "mknod: unknown option -Q"},
    {{"/bin/stat", "-Q"}, "stat: unknown option -Q"},
    {{"/bin/ls", "-lQ"}, "ls: unknown option -Q"},
    {{"/bin/grep", "-Q", "line", "from"}, "grep: unknown option -Q"},
    {{"/bin/sort", "-Q", "from"}, "sort: unknown option -Q"},
    {{"/bin/wc", "from", "-Q"}, "wc: unknown option -Q"},
    {{"/bin/more", "-Q", "from"}, "more: unknown option -Q"},
    {{"/bin/date", "-Q"}, "date: unknown option -Q"},
    {{"/bin/date", "-s"}, "date: option -s needs a value"},
    {{"/bin/dmesg", "-Q"}, "dmesg: unknown option -Q"},
    {{"/bin/uname", "-Q"}, "uname: unknown option -Q"},
    {{"/bin/hostname", "-Q"}, "hostname: unknown option -Q"},
    {{"/bin/sleep", "-Q"}, "sleep: unknown option -Q"},
    {{"/bin/ps", "-Q"}, "ps: unknown option -Q"},
    {{"/bin/pwd", "-Q"}, "pwd: unknown option -Q"},
    {{"/bin/sync", "-Q"}, "sync: unknown option -Q"},
    {{"/bin/kill", "-Q", "32000"}, "kill: unknown signal -Q"},
    {{"/bin/calltrace", "-Q", "/bin/true"}, "calltrace: unknown option -Q"},
    {{"/bin/sh", "-Q", "from"}, "sh: unknown option -Q"},
    {{"/bin/sh", "-c"}, "sh: option -c needs a command"},
    {{"/bin/ping", "-Q", "127.0.0.1"}, "ping: unknown option -Q"},
    {{"/bin/ping", "127.0.0.1", "-c"}, "ping: option -c needs a value"},
    {{"/bin/nc", "-Q", "127.0.0.1", "9"}, "nc: unknown option -Q"},
    {{"/sbin/ifconfig", "-Q"}, "ifconfig: unknown option -Q"},
    {{"/sbin/ifconfig", "lo", "-Q"}, "ifconfig: unknown option -Q"},
    {{"/sbin/route", "-Q"}, "route: unknown option -Q"},
    {{"/sbin/route", "add", "default", "-Q", "x"}, "route: unknown option -Q"},
    {{"/sbin/rtctl", "-Q", "link"}, "rtctl: unknown option -Q"},
    {{"/sbin/fwrule", "-Q", "input"}, "fwrule: unknown option -Q"},
    {{"/sbin/fwrule", "-A", "input", "-Q"}, "fwrule: unknown option -Q"},
    {{"/sbin/mount", "-o", "ro", "/dev/ram1", "to"}, "mount: unknown option -o"},
    {{"/sbin/umount", "-Q"}, "umount: unknown option -Q"},
    {{"/sbin/modload", "-Q", "from"}, "modload: unknown option -Q"},
    {{"/sbin/modprobe", "-Q", "testmod"}, "modprobe: unknown option -Q"},
    {{"/sbin/modunload", "-Q"}, "modunload: unknown option -Q"},
    {{"/sbin/modlist", "-Q"}, "modlist: unknown option -Q"},
    {{"/sbin/reboot", "-Q"}, "reboot: unknown option -Q"},
    {{"/sbin/poweroff", "-Q"}, "poweroff: unknown option -Q"},
};

TEST(unknown_options_are_named_with_the_usage_and_status_2)
{
    if (scanner_only)
        return test_skip("the programs run in the guest only");
    new_utsname before;
    EXPECT_EQ(uname(&before), 0);
    EXPECT_TRUE(enter_scratch());
    for (const refusal& r : refusals) {
        result got;
        run(r.words, &got);
        char want[160];
        snprintf(want, sizeof(want), "%s\nusage: ", r.complaint);
        const char* usage = strstr(got.err, want);
        bool ok = got.status == 2 && usage && strchr(usage + strlen(want), '\n') && !got.out[0];
        // Nothing else done: no name made or removed, "from" as it was.
        if (clear_scratch() || !from_unchanged()) {
            ok = false;
            enter_scratch();
        }
        if (!ok) {
            printf("  %s %s: status %d, said \"%s\", printed \"%s\"\n", r.words[0], r.words[1], got.status,
                   got.err, got.out);
            EXPECT_TRUE(!"the program names the option, prints its usage and ends with 2");
        }
    }
    new_utsname after;
    EXPECT_EQ(uname(&after), 0);
    if (strcmp(before.nodename, after.nodename)) {
        sethostname(before.nodename, int(strlen(before.nodename)));
        EXPECT_TRUE(!"the host name is left as it was");
    }
    chdir("/");
}

struct use {
    const char* words[7];
    int status;
    const char* out;     // all the program printed
    const char* exists;  // a name in the scratch directory afterwards
    const char* gone;    // one that is not
};

TEST(a_dash_word_is_an_operand_after_double_dash)
{
    if (scanner_only)
        return test_skip("the programs run in the guest only");
    EXPECT_TRUE(enter_scratch());
    char pid_text[16], group_text[16];
    snprintf(pid_text, sizeof(pid_text), "%d", getpid());
    snprintf(group_text, sizeof(group_text), "-%d", 32000);
    const use uses[] = {
        {{"/bin/cp", "--", "from", "-n"}, 0, "", "-n", nullptr},
        {{"/bin/ls", "--", "-n"}, 0, "-n\n", nullptr, nullptr},
        {{"/bin/grep", "--", "-v", "-n"}, 0, "-v in a line\n", nullptr, nullptr},
        {{"/bin/grep", "-c", "-v", "--", "-v", "-n"}, 0, "1\n", nullptr, nullptr},
        {{"/bin/head", "-1", "--", "-n"}, 0, "-v in a line\n", nullptr, nullptr},
        {{"/bin/cat", "--", "-n", "-"}, 0, FROM_TEXT, nullptr, nullptr},
        {{"/bin/wc", "-l", "--", "-n"}, 0, "      2 -n\n", nullptr, nullptr},
        {{"/bin/mv", "--", "-n", "-m"}, 0, "", "-m", "-n"},
        {{"/bin/rm", "--", "-m"}, 0, "", nullptr, "-m"},
        {{"/bin/touch", "--", "-t"}, 0, "", "-t", nullptr},
        {{"/bin/rm", "-f", "--", "-t"}, 0, "", nullptr, "-t"},
        {{"/bin/mkdir", "--", "-d"}, 0, "", "-d", nullptr},
        {{"/bin/rmdir", "--", "-d"}, 0, "", nullptr, "-d"},
        // The words of a command run by the shell or traced are its own.
        {{"/bin/sh", "-c", "echo $0 $1", "-Q", "--"}, 0, "-Q --\n", nullptr, nullptr},
        {{"/bin/echo", "-Q", "--", "-n"}, 0, "-Q -- -n\n", nullptr, nullptr},
        {{"/bin/kill", "-0", "--", pid_text}, 0, "", nullptr, nullptr},
        // A process group after "--", not a signal: there is no such group.
        {{"/bin/kill", "--", group_text}, 1, "", nullptr, nullptr},
    };
    for (const use& u : uses) {
        result got;
        run(u.words, &got);
        struct stat st;
        bool ok = got.status == u.status && !strcmp(got.out, u.out) && (!u.exists || lstat(u.exists, &st) == 0) &&
                  (!u.gone || lstat(u.gone, &st) < 0);
        if (!ok) {
            printf("  %s %s %s: status %d, printed \"%s\", said \"%s\"\n", u.words[0], u.words[1], u.words[2],
                   got.status, got.out, got.err);
            EXPECT_TRUE(!"the word after -- is an operand");
        }
    }
    EXPECT_EQ(clear_scratch(), 0);
    EXPECT_TRUE(from_unchanged());
    chdir("/");
}

}  // namespace

int main(int argc, char** argv, char**)
{
    scanner_only = argc > 1 && !strcmp(argv[1], "scanner");
    return run_tests() ? 1 : 0;
}
