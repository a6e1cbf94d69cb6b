// A small shell for the serial console. A line holds pipelines (a | b | c)
// with redirections (< file, > file, >> file), joined by ";" (one after the
// other), "&&" (the next only if this one succeeded), "||" (only if it
// failed) and ended by "&" to run in the background. Words may be quoted
// with '...' and "..."; $NAME, ${NAME} and $? (the last status) are
// replaced, except inside '...'. NAME=value sets a variable; the built-ins
// are cd, exit, export, wait and unset.
//
// Commands come from standard input, or from a file named as the first
// argument (its further arguments are $1...), or from the text after -c.
// Programs are looked up in /bin and /sbin unless the name holds a '/'; a
// program file without an interpreter line is run by this shell.
//
// On a terminal the shell starts a session of its own with the terminal as
// its controlling terminal, as a login would, and runs each pipeline in a
// process group of its own, in the foreground: ^C, ^\ and ^Z reach the
// running programs, never the shell.
#include "vemox.h"
#include <uapi/signal.h>
#include <uapi/termios.h>

namespace {

constexpr int MAX_WORDS = 64;
constexpr int MAX_STAGES = 8;
constexpr int MAX_TOKENS = 256;
constexpr int LINE_MAX = 1024;
constexpr int MAX_VARS = 64;
constexpr int MAX_JOBS = 16;

// Open flags of the file layer.
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400;

// ---------------------------------------------------------------------------
// Variables: "NAME=value" strings; exported ones go to the programs run.

struct variable {
    char* text;
    bool exported;
};
variable vars[MAX_VARS];
int last_status;
char** script_args;  // $0, $1... of a script
int script_argc;

bool valid_name(const char* s, size_t len)
{
    if (!len || !(isalpha(s[0]) || s[0] == '_'))
        return false;
    for (size_t i = 1; i < len; i++)
        if (!(isalnum(s[i]) || s[i] == '_'))
            return false;
    return true;
}

variable* find_var(const char* name, size_t len)
{
    for (variable& v : vars)
        if (v.text && strncmp(v.text, name, len) == 0 && v.text[len] == '=')
            return &v;
    return nullptr;
}

// Sets NAME (len bytes) to value; returns false when the table is full.
bool set_var(const char* name, size_t len, const char* value, bool exported)
{
    variable* v = find_var(name, len);
    if (!v) {
        for (variable& free_slot : vars) {
            if (!free_slot.text) {
                v = &free_slot;
                break;
            }
        }
        if (!v) {
            dprintf(2, "sh: too many variables\n");
            return false;
        }
        v->exported = false;
    }
    size_t vlen = strlen(value);
    char* text = static_cast<char*>(malloc(len + vlen + 2));
    if (!text) {
        dprintf(2, "sh: %s\n", strerror(ENOMEM));
        return false;
    }
    memcpy(text, name, len);
    text[len] = '=';
    memcpy(text + len + 1, value, vlen + 1);
    free(v->text);
    v->text = text;
    v->exported |= exported;
    return true;
}

const char* var_value(const char* name, size_t len)
{
    variable* v = find_var(name, len);
    return v ? v->text + len + 1 : nullptr;
}

// The environment of a program: every exported variable.
char** environment()
{
    static char* env[MAX_VARS + 1];
    int n = 0;
    for (variable& v : vars)
        if (v.text && v.exported)
            env[n++] = v.text;
    env[n] = nullptr;
    return env;
}

// ---------------------------------------------------------------------------
// Tokens: words stay raw (quotes and $ untouched) until their pipeline
// runs, so that $? sees the status of the pipeline before.

enum token_kind { WORD, PIPE, SEMI, AND_IF, OR_IF, AMP, IN, OUT, APPEND };

struct token {
    token_kind kind;
    const char* text;  // a word's raw text
    int len;
};

const char* token_text(token_kind k)
{
    static const char* const texts[] = {"word", "|", ";", "&&", "||", "&", "<", ">", ">>"};
    return texts[k];
}

// Returns the number of tokens, or -1 after a syntax error.
int tokenize(const char* p, token* toks)
{
    int n = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p || *p == '\n' || *p == '#')
            return n;
        if (n == MAX_TOKENS) {
            dprintf(2, "sh: too many words\n");
            return -1;
        }
        token& t = toks[n++];
        t.text = p;
        t.len = 0;
        if (p[0] == '|' && p[1] == '|') {
            t.kind = OR_IF, p += 2;
        } else if (p[0] == '&' && p[1] == '&') {
            t.kind = AND_IF, p += 2;
        } else if (p[0] == '>' && p[1] == '>') {
            t.kind = APPEND, p += 2;
        } else if (*p == '|') {
            t.kind = PIPE, p++;
        } else if (*p == '&') {
            t.kind = AMP, p++;
        } else if (*p == ';') {
            t.kind = SEMI, p++;
        } else if (*p == '<') {
            t.kind = IN, p++;
        } else if (*p == '>') {
            t.kind = OUT, p++;
        } else {
            t.kind = WORD;
            while (*p && !strchr(" \t\n|&;<>", *p)) {
                if (*p == '\'' || *p == '"') {
                    const char* close = strchr(p + 1, *p);
                    if (!close) {
                        dprintf(2, "sh: unterminated quote\n");
                        return -1;
                    }
                    p = close;
                }
                p++;
            }
            t.len = int(p - t.text);
        }
    }
}

// Expands a raw word into `out` (room for `room` bytes): quotes removed,
// variables replaced. Returns the end of the expansion, or nullptr when it
// does not fit. `*keep` tells whether the word stays when it expands to
// nothing (it does when any part was quoted).
char* expand(const token& t, char* out, size_t room, bool* keep)
{
    char* end = out + room - 1;
    const char* p = t.text;
    const char* stop = t.text + t.len;
    char quote = 0;
    *keep = false;
    auto put = [&](const char* s, size_t n) {
        if (size_t(end - out) < n)
            return false;
        memcpy(out, s, n);
        out += n;
        return true;
    };
    while (p < stop) {
        char c = *p;
        if (quote != '\'' && c == '$' && p + 1 < stop) {
            const char* name = p + 1;
            size_t len = 0;
            const char* after;
            char number[16];
            const char* value = nullptr;
            if (*name == '?') {
                snprintf(number, sizeof(number), "%d", last_status);
                value = number;
                after = name + 1;
            } else if (*name == '$') {
                snprintf(number, sizeof(number), "%d", getpid());
                value = number;
                after = name + 1;
            } else if (isdigit(*name)) {
                int i = *name - '0';
                value = i < script_argc ? script_args[i] : "";
                after = name + 1;
            } else if (*name == '{') {
                const char* close = name + 1;
                while (close < stop && *close != '}')
                    close++;
                if (close == stop || !valid_name(name + 1, size_t(close - name - 1))) {
                    dprintf(2, "sh: bad substitution\n");
                    return nullptr;
                }
                value = var_value(name + 1, size_t(close - name - 1));
                after = close + 1;
            } else {
                while (name + len < stop && (isalnum(name[len]) || name[len] == '_'))
                    len++;
                if (!valid_name(name, len)) {
                    if (!put(p, 1))
                        return nullptr;
                    p++;
                    continue;
                }
                value = var_value(name, len);
                after = name + len;
            }
            if (value && !put(value, strlen(value)))
                return nullptr;
            p = after;
            continue;
        }
        if (!quote && (c == '\'' || c == '"')) {
            quote = c;
            *keep = true;
            p++;
            continue;
        }
        if (quote && c == quote) {
            quote = 0;
            p++;
            continue;
        }
        if (!put(p, 1))
            return nullptr;
        p++;
    }
    *out++ = 0;
    return out;
}

// ---------------------------------------------------------------------------
// Running.

struct stage {
    char* argv[MAX_WORDS + 1];
    int argc = 0;
    const char* in = nullptr;   // "< file"
    const char* out = nullptr;  // "> file" or ">> file"
    bool append = false;
};

// Interactive: the shell owns the terminal and runs jobs in groups.
bool job_control;
pid_t shell_pgrp;
// What the terminal sends the foreground group: the shell's own choice is
// for the shell, the programs it runs get the default back.
const int job_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
pid_t jobs[MAX_JOBS];  // background processes not yet reaped

int status_of(int status)
{
    if ((status & 0x7f) == 0)
        return (status >> 8) & 0xff;
    return 128 + (status & 0x7f);
}

void exec_program(char** argv)
{
    static const char* const dirs[] = {"/bin/", "/sbin/"};
    char path[256];
    const char* found = nullptr;
    int error = ENOENT;
    if (strchr(argv[0], '/')) {
        found = argv[0];
        execve(found, argv, environment());
        error = errno;
    } else {
        for (const char* dir : dirs) {
            if (strlen(dir) + strlen(argv[0]) + 1 > sizeof(path)) {
                error = ENAMETOOLONG;
                break;
            }
            strcpy(path, dir);
            strcat(path, argv[0]);
            execve(path, argv, environment());
            error = errno;
            if (error != ENOENT) {
                found = path;
                break;
            }
        }
    }
    if (error == ENOEXEC && found) {
        // A script without an interpreter line: this shell runs it.
        char* args[MAX_WORDS + 2];
        args[0] = const_cast<char*>("sh");
        args[1] = const_cast<char*>(found);
        int i = 1;
        for (; argv[i] && i <= MAX_WORDS; i++)
            args[i + 1] = argv[i];
        args[i + 1] = nullptr;
        execve("/bin/sh", args, environment());
        error = errno;
    }
    dprintf(2, "sh: %s: %s\n", argv[0], strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

// Runs in the child: its group and signals, redirections, then the program.
void run_stage(stage* st, int in_fd, int out_fd, pid_t pgrp, bool foreground)
{
    if (job_control) {
        setpgid(0, pgrp);
        if (foreground)
            tcsetpgrp(0, pgrp ? pgrp : getpid());
        for (int sig : job_signals)
            set_signal(sig, SIG_DFL_VALUE);
    }
    if (in_fd != 0) {
        dup2(in_fd, 0);
        close(in_fd);
    }
    if (out_fd != 1) {
        dup2(out_fd, 1);
        close(out_fd);
    }
    if (st->in) {
        int fd = open(st->in, O_RDONLY);
        if (fd < 0) {
            dprintf(2, "sh: %s: %s\n", st->in, strerror(errno));
            _exit(1);
        }
        dup2(fd, 0);
        close(fd);
    }
    if (st->out) {
        int fd = open(st->out, O_WRONLY | O_CREAT | (st->append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0) {
            dprintf(2, "sh: %s: %s\n", st->out, strerror(errno));
            _exit(1);
        }
        dup2(fd, 1);
        close(fd);
    }
    exec_program(st->argv);
}

void forget_job(pid_t pid)
{
    for (pid_t& j : jobs)
        if (j == pid)
            j = 0;
}

// Waits for the background processes: all, or the one named.
int wait_jobs(const char* which)
{
    pid_t only = which ? pid_t(atoi(which)) : 0;
    int result = 0;
    for (pid_t& j : jobs) {
        if (!j || (only && j != only))
            continue;
        int status;
        pid_t r;
        while ((r = waitpid(j, &status, 0)) < 0 && errno == EINTR)
            if (job_control)
                return 130;  // ^C ends the wait
        if (r == j)
            result = status_of(status);
        j = 0;
    }
    return result;
}

// Reaps finished background processes and says so.
void reap_jobs()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (pid_t j : jobs) {
            if (j == pid) {
                dprintf(2, "[%d] Done (%d)\n", pid, status_of(status));
                forget_job(pid);
                break;
            }
        }
    }
}

void export_word(const char* w)
{
    const char* eq = strchr(w, '=');
    size_t len = eq ? size_t(eq - w) : strlen(w);
    if (!valid_name(w, len)) {
        dprintf(2, "sh: export: %s: not a valid name\n", w);
        last_status = 1;
        return;
    }
    if (eq) {
        if (!set_var(w, len, eq + 1, true))
            last_status = 1;
        return;
    }
    variable* v = find_var(w, len);
    if (v)
        v->exported = true;
    else if (!set_var(w, len, "", true))
        last_status = 1;
}

// Runs a built-in; false when argv names none.
bool builtin(char** argv)
{
    if (strcmp(argv[0], "exit") == 0)
        exit(argv[1] ? atoi(argv[1]) : last_status);
    if (strcmp(argv[0], "cd") == 0) {
        const char* dir = argv[1] ? argv[1] : "/";
        last_status = 0;
        if (chdir(dir) < 0) {
            dprintf(2, "sh: cd: %s: %s\n", dir, strerror(errno));
            last_status = 1;
        }
        return true;
    }
    if (strcmp(argv[0], "export") == 0) {
        last_status = 0;
        if (!argv[1]) {
            for (variable& v : vars)
                if (v.text && v.exported)
                    printf("export %s\n", v.text);
        }
        for (int i = 1; argv[i]; i++)
            export_word(argv[i]);
        return true;
    }
    if (strcmp(argv[0], "unset") == 0) {
        last_status = 0;
        for (int i = 1; argv[i]; i++) {
            variable* v = find_var(argv[i], strlen(argv[i]));
            if (v) {
                free(v->text);
                v->text = nullptr;
            }
        }
        return true;
    }
    if (strcmp(argv[0], "wait") == 0) {
        last_status = wait_jobs(argv[1]);
        return true;
    }
    return false;
}

// Runs the pipeline of tokens [from, to); `background` for a trailing "&".
void run_pipeline(const token* toks, int from, int to, bool background)
{
    stage stages[MAX_STAGES];
    static char arena[4 * LINE_MAX];
    char* a = arena;
    int n = 1;
    for (int i = from; i < to; i++) {
        const token& t = toks[i];
        stage* st = &stages[n - 1];
        if (t.kind == PIPE) {
            if (st->argc == 0 || i + 1 == to) {
                dprintf(2, "sh: syntax error near '|'\n");
                last_status = 2;
                return;
            }
            if (n == MAX_STAGES) {
                dprintf(2, "sh: pipeline too long\n");
                last_status = 2;
                return;
            }
            n++;
            continue;
        }
        const token* w = &t;
        if (t.kind != WORD) {
            if (i + 1 == to || toks[i + 1].kind != WORD) {
                dprintf(2, "sh: missing file name after '%s'\n", token_text(t.kind));
                last_status = 2;
                return;
            }
            w = &toks[++i];
        }
        bool keep;
        char* next = expand(*w, a, size_t(arena + sizeof(arena) - a), &keep);
        if (!next) {
            dprintf(2, "sh: line too long after expansion\n");
            last_status = 2;
            return;
        }
        if (t.kind == IN) {
            st->in = a;
        } else if (t.kind == OUT || t.kind == APPEND) {
            st->out = a;
            st->append = t.kind == APPEND;
        } else if (*a || keep) {
            if (st->argc == MAX_WORDS) {
                dprintf(2, "sh: too many words\n");
                last_status = 2;
                return;
            }
            st->argv[st->argc++] = a;
        }
        a = next;
    }
    for (int i = 0; i < n; i++)
        stages[i].argv[stages[i].argc] = nullptr;
    if (stages[n - 1].argc == 0) {
        if (n > 1 || stages[0].in || stages[0].out) {
            dprintf(2, "sh: missing command\n");
            last_status = 2;
        }
        return;
    }

    // NAME=value alone sets a variable; the built-ins run in the shell.
    if (n == 1 && !background) {
        char** argv = stages[0].argv;
        const char* eq = strchr(argv[0], '=');
        if (eq && valid_name(argv[0], size_t(eq - argv[0]))) {
            if (argv[1]) {
                dprintf(2, "sh: %s: a command after an assignment is not supported\n", argv[1]);
                last_status = 2;
                return;
            }
            last_status = set_var(argv[0], size_t(eq - argv[0]), eq + 1, false) ? 0 : 1;
            return;
        }
        if (builtin(argv))
            return;
    }

    pid_t pids[MAX_STAGES];
    pid_t pgrp = 0;
    int in_fd = 0;
    int started = 0;
    for (int i = 0; i < n; i++) {
        int fds[2] = {0, 1};
        if (i + 1 < n && pipe(fds) < 0) {
            dprintf(2, "sh: pipe: %s\n", strerror(errno));
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            dprintf(2, "sh: fork: %s\n", strerror(errno));
            if (i + 1 < n) {
                close(fds[0]);
                close(fds[1]);
            }
            break;
        }
        if (pid == 0) {
            if (i + 1 < n)
                close(fds[0]);
            if (background && in_fd == 0 && !stages[i].in && !job_control) {
                // Without job control a background job must not read the
                // terminal the shell reads.
                int null = open("/dev/null", O_RDONLY);
                if (null >= 0)
                    in_fd = null;
            }
            run_stage(&stages[i], in_fd, i + 1 < n ? fds[1] : 1, pgrp, !background);
        }
        if (!pgrp)
            pgrp = pid;
        if (job_control)
            setpgid(pid, pgrp);
        pids[started++] = pid;
        if (in_fd != 0)
            close(in_fd);
        in_fd = 0;
        if (i + 1 < n) {
            close(fds[1]);
            in_fd = fds[0];
        }
    }
    if (in_fd != 0)
        close(in_fd);
    if (started < n)
        last_status = 1;

    if (background) {
        for (int i = 0; i < started; i++) {
            bool placed = false;
            for (pid_t& j : jobs) {
                if (!j) {
                    j = pids[i];
                    placed = true;
                    break;
                }
            }
            if (!placed)
                dprintf(2, "sh: too many background jobs: %d is not waited for\n", pids[i]);
        }
        if (started)
            dprintf(2, "[%d]\n", pids[started - 1]);
        last_status = 0;
        return;
    }
    if (job_control && started)
        tcsetpgrp(0, pgrp);
    for (int i = 0; i < started; i++) {
        int status = 0;
        while (waitpid(pids[i], &status, WUNTRACED) < 0 && errno == EINTR)
            ;
        if ((status & 0xff) == 0x7f) {
            dprintf(2, "\n[%d] Stopped: kill -CONT %d resumes it in the background\n", pids[i],
                    pids[i]);
            status = (128 + ((status >> 8) & 0xff)) << 8;
        } else if ((status & 0x7f) == SIGINT) {
            dprintf(2, "\n");
        } else if (status & 0x7f) {
            dprintf(2, "sh: %s: killed by signal %d\n", stages[i].argv[0], status & 0x7f);
        }
        if (i == n - 1)
            last_status = status_of(status);
    }
    if (job_control)
        tcsetpgrp(0, shell_pgrp);
}

void run_line(const char* line)
{
    static token toks[MAX_TOKENS];
    int n = tokenize(line, toks);
    if (n < 0) {
        last_status = 2;
        return;
    }
    // Separators between pipelines; each must follow a pipeline.
    for (int i = 0; i < n; i++) {
        token_kind k = toks[i].kind;
        if (k == SEMI || k == AND_IF || k == OR_IF || k == AMP) {
            bool after_pipeline = i > 0 && toks[i - 1].kind != SEMI && toks[i - 1].kind != AND_IF &&
                                  toks[i - 1].kind != OR_IF && toks[i - 1].kind != AMP;
            bool needs_more = k == AND_IF || k == OR_IF;
            if (!after_pipeline || (needs_more && i + 1 == n)) {
                dprintf(2, "sh: syntax error near '%s'\n", token_text(k));
                last_status = 2;
                return;
            }
        }
    }
    token_kind before = SEMI;  // what joined the pipeline to the one before
    int start = 0;
    for (int i = 0; i <= n; i++) {
        token_kind k = i < n ? toks[i].kind : SEMI;
        if (i < n && k != SEMI && k != AND_IF && k != OR_IF && k != AMP)
            continue;
        if (i > start) {
            bool run = before == SEMI || before == AMP || (before == AND_IF && last_status == 0) ||
                       (before == OR_IF && last_status != 0);
            if (run)
                run_pipeline(toks, start, i, k == AMP);
        }
        before = k;
        start = i + 1;
    }
}

// Reads one line. Returns 1 for a line, 0 at the end of input, -1 for a
// line longer than the buffer (read to its end and dropped), -2 when ^C
// interrupted the reading.
int read_line(int fd, char* buf, int size)
{
    int len = 0;
    bool too_long = false;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) {
            if (job_control)
                return -2;
            continue;
        }
        if (r <= 0) {
            buf[len] = 0;
            if (too_long)
                return -1;
            return len > 0 ? 1 : 0;
        }
        if (c == '\n' || c == '\r') {
            buf[len] = 0;
            return too_long ? -1 : 1;
        }
        if (len < size - 1)
            buf[len++] = c;
        else
            too_long = true;
    }
}

void on_interrupt(int) {}

// Takes the terminal on standard input as the controlling terminal of a
// new session, and keeps the shell out of the way of the job signals.
void take_terminal()
{
    setsid();
    // Take it over from a session that ended without giving it up.
    if (ioctl(0, TIOCSCTTY, 1) < 0)
        return;
    shell_pgrp = getpgrp();
    if (tcsetpgrp(0, shell_pgrp) < 0)
        return;
    job_control = true;
    for (int sig : job_signals)
        set_signal(sig, SIG_IGN_VALUE);
    set_signal(SIGINT, (unsigned long)on_interrupt);
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    for (char** e = envp; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (eq)
            set_var(*e, size_t(eq - *e), eq + 1, true);
    }
    script_args = argv;
    script_argc = argc;
    static char line[LINE_MAX];
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
        if (strlen(argv[2]) >= sizeof(line)) {
            dprintf(2, "sh: command longer than %d characters: not run\n", LINE_MAX - 1);
            return 2;
        }
        script_args = argv + 2;
        script_argc = argc - 2;
        run_line(argv[2]);
        return last_status;
    }
    int fd = 0;
    if (argc > 1) {
        script_args = argv + 1;
        script_argc = argc - 1;
        fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            dprintf(2, "sh: %s: %s\n", argv[1], strerror(errno));
            return 127;
        }
    }
    termios t;
    bool interactive = fd == 0 && ioctl(0, TCGETS, (unsigned long)&t) == 0;
    if (interactive)
        take_terminal();
    int line_number = 0;
    for (;;) {
        if (interactive) {
            reap_jobs();
            write(1, "# ", 2);
        }
        int r = read_line(fd, line, sizeof(line));
        line_number++;
        if (r == 0)
            break;
        if (r == -2) {
            write(1, "\n", 1);
            continue;
        }
        if (r < 0) {
            if (interactive)
                dprintf(2, "sh: line longer than %d characters: not run\n", LINE_MAX - 1);
            else
                dprintf(2, "sh: %s: line %d longer than %d characters: not run\n",
                        fd ? argv[1] : "standard input", line_number, LINE_MAX - 1);
            last_status = 2;
            continue;
        }
        run_line(line);
    }
    if (interactive)
        write(1, "\n", 1);
    return last_status;
}
