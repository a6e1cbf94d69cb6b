// A small shell for the serial console. A line holds pipelines (a | b | c)
// with redirections (< file, > file, >> file, and with a descriptor number
// in front, 2> file, 2>> file; 2>&1 makes descriptor 2 a copy of 1), joined
// by ";" (one after the other), "&&" (the next only if this one succeeded),
// "||" (only if it failed) and ended by "&" to run in the background. Words
// may be quoted with '...' and "..."; outside '...' a backslash takes the
// next character as it is (within "..." only before ", \ and $: before
// any other it stays), and a backslash at the end of a line joins the next
// one to it. $NAME, ${NAME} and $? (the last status) are replaced, except
// inside '...'; a word with an unquoted "*" or "?" is replaced by the file
// names it matches, sorted (and kept as it is when none does). NAME=value
// sets a variable; the built-ins are cd, exit, export, wait, unset, jobs,
// fg, bg and kill (in a pipeline or in the background a built-in runs in
// a process of its own, as a program would). A job is named "%N" ("%%" or
// "%+": the current one, which "jobs" marks with "+"), by fg and bg and,
// where they take a process, by kill and wait.
//
// Commands come from standard input, or from a file named as the first
// argument (its further arguments are $1...), or from the text after -c
// (the words after that text are $0, $1...).
// In a file, errors name the file and the line, and a syntax error ends
// the shell with status 2. Programs are looked up in PATH (/bin and /sbin
// when it is unset) unless the name holds a '/'; a program file without an
// interpreter line is run by this shell.
//
// On a terminal the shell starts a session of its own with the terminal as
// its controlling terminal, as a login would, and runs each pipeline in a
// process group of its own, in the foreground: ^C, ^\ and ^Z reach the
// running programs, never the shell. A command that ^C or ^\ ends (killed
// by SIGINT or SIGQUIT) ends the rest of its line, with status 130 or
// 131; a shell reading a script, -c's text or input that is no terminal
// then ends as well, by the same signal. A job stopped by ^Z is listed by
// "jobs" and resumed by "fg" (in the foreground) or "bg" (in the
// background). Lines are edited in place: the left and right arrows,
// ^A and ^E (start, end), ^K and ^U (erase to the end, to the start) and
// the up and down arrows for the lines typed before.
#include "vemox.h"
#include "kill_command.h"
#include "options.h"
#include "pattern.h"
#include "sort.h"
#include <uapi/fcntl.h>
#include <uapi/signal.h>
#include <uapi/termios.h>

namespace {

constexpr int MAX_WORDS = 256;
constexpr int MAX_STAGES = 8;
constexpr int MAX_REDIRS = 8;
constexpr int MAX_TOKENS = 256;
constexpr int LINE_MAX = 1024;
constexpr int MAX_VARS = 64;
constexpr int MAX_JOBS = 16;
constexpr int HISTORY = 64;

// Open flags of the file layer.
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400;

// Where commands come from, for messages: a script's name and the line
// being run (none for a terminal, standard input or -c).
const char* script_name;
int script_line;
bool syntax_failed;  // a syntax error in the line just run

// Reports an error as "sh: [FILE: line N: ]message".
__attribute__((format(printf, 1, 2))) void complain(const char* fmt, ...)
{
    char text[512];
    int n = script_name ? snprintf(text, sizeof(text), "sh: %s: line %d: ", script_name, script_line)
                        : snprintf(text, sizeof(text), "sh: ");
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof(text) - size_t(n) - 1, fmt, ap);
    va_end(ap);
    size_t len = strlen(text);
    text[len] = '\n';
    write_all(2, text, len + 1);
}

int last_status;

// A syntax error: reported, and the status of the line is 2.
__attribute__((format(printf, 1, 2))) void syntax_error(const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    complain("%s", text);
    syntax_failed = true;
    last_status = 2;
}

// ---------------------------------------------------------------------------
// Variables: "NAME=value" strings; exported ones go to the programs run.

struct variable {
    char* text;
    bool exported;
};
variable vars[MAX_VARS];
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
            complain("too many variables");
            return false;
        }
        v->exported = false;
    }
    size_t vlen = strlen(value);
    char* text = static_cast<char*>(malloc(len + vlen + 2));
    if (!text) {
        complain("%s", strerror(ENOMEM));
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

enum token_kind { WORD, PIPE, SEMI, AND_IF, OR_IF, AMP, IN, OUT, APPEND, DUP_OUT };

struct token {
    token_kind kind;
    const char* text;  // a word's raw text
    int len;
    int fd;            // the descriptor a redirection sets
};

const char* token_text(token_kind k)
{
    static const char* const texts[] = {"word", "|", ";", "&&", "||", "&", "<", ">", ">>", ">&"};
    return texts[k];
}

// The quote that closes the one at p, or nullptr. Within "..." a
// backslash escapes the next character (expand decides which ones lose it).
const char* closing_quote(const char* p)
{
    if (*p == '\'')
        return strchr(p + 1, '\'');
    for (p++; *p && *p != '"'; p++)
        if (*p == '\\' && p[1])
            p++;
    return *p ? p : nullptr;
}

// Takes each backslash-newline out of the line (outside '...' it joins the
// lines). True when the line ends in a backslash that escapes nothing yet:
// the next line continues it.
bool join_lines(char* line)
{
    char quote = 0;
    char* out = line;
    for (char* p = line; *p; p++) {
        if (*p == '\\' && quote != '\'') {
            if (!p[1]) {
                *out = 0;
                return true;
            }
            if (p[1] == '\n') {
                p++;
                continue;
            }
            *out++ = *p++;
        } else if (*p == '\'' || *p == '"') {
            quote = !quote ? *p : quote == *p ? 0 : quote;
        }
        *out++ = *p;
    }
    *out = 0;
    return false;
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
            complain("too many words");
            last_status = 2;
            return -1;
        }
        token& t = toks[n++];
        t.text = p;
        t.len = 0;
        t.fd = -1;
        // A digit right before "<" or ">" names the descriptor.
        if (isdigit(p[0]) && (p[1] == '<' || p[1] == '>'))
            t.fd = *p++ - '0';
        if (p[0] == '|' && p[1] == '|') {
            t.kind = OR_IF, p += 2;
        } else if (p[0] == '&' && p[1] == '&') {
            t.kind = AND_IF, p += 2;
        } else if (p[0] == '>' && p[1] == '>') {
            t.kind = APPEND, p += 2;
        } else if (p[0] == '>' && p[1] == '&') {
            t.kind = DUP_OUT, p += 2;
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
                if (*p == '\\' && p[1]) {
                    p += 2;  // the escaped character is part of the word
                    continue;
                }
                if (*p == '\'' || *p == '"') {
                    const char* close = closing_quote(p);
                    if (!close) {
                        syntax_error("unterminated quote");
                        return -1;
                    }
                    p = close;
                }
                p++;
            }
            t.len = int(p - t.text);
        }
        if (t.fd < 0)
            t.fd = t.kind == IN ? 0 : 1;
    }
}

// Expands a raw word into `out` (room for `room` bytes): quotes removed,
// variables replaced. Returns the end of the expansion, or nullptr when it
// does not fit or is wrong (reported). `*keep` tells whether the word
// stays when it expands to nothing (it does when any part was quoted).
// With `as_pattern` the result is a file-name pattern: quoted characters
// and those of variables stand for themselves ("\" before any "*", "?" or
// "\" among them), and `*globbed` tells whether an unquoted "*" or "?"
// was found.
char* expand(const token& t, char* out, size_t room, bool* keep, bool as_pattern = false,
             bool* globbed = nullptr)
{
    char* end = out + room - 1;
    const char* p = t.text;
    const char* stop = t.text + t.len;
    char quote = 0;
    *keep = false;
    if (globbed)
        *globbed = false;
    // Puts n characters; `literal` ones are escaped in a pattern.
    auto put = [&](const char* s, size_t n, bool literal) {
        for (size_t i = 0; i < n; i++) {
            bool escape = as_pattern && literal && (s[i] == '*' || s[i] == '?' || s[i] == '\\');
            if (out + (escape ? 2 : 1) > end)
                return false;
            if (escape)
                *out++ = '\\';
            *out++ = s[i];
        }
        return true;
    };
    while (p < stop) {
        char c = *p;
        // A backslash escapes any character outside quotes, and within
        // "..." only those special there; before any other it stays.
        if (c == '\\' && quote != '\'' && p + 1 < stop &&
            (!quote || p[1] == '"' || p[1] == '\\' || p[1] == '$')) {
            if (!put(p + 1, 1, true))
                return nullptr;
            p += 2;
            continue;
        }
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
                    syntax_error("bad substitution");
                    return nullptr;
                }
                value = var_value(name + 1, size_t(close - name - 1));
                after = close + 1;
            } else {
                while (name + len < stop && (isalnum(name[len]) || name[len] == '_'))
                    len++;
                if (!valid_name(name, len)) {
                    if (!put(p, 1, quote != 0))
                        return nullptr;
                    p++;
                    continue;
                }
                value = var_value(name, len);
                after = name + len;
            }
            if (value && !put(value, strlen(value), true))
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
        if (!quote && (c == '*' || c == '?') && globbed)
            *globbed = true;
        if (!put(p, 1, quote != 0 || c == '\\'))
            return nullptr;
        p++;
    }
    *out++ = 0;
    return out;
}

// ---------------------------------------------------------------------------
// File-name patterns.

struct glob_result {
    char** words;  // where the names go
    int room;
    int count;
    char* arena;   // where their text goes
    char* arena_end;
    bool full;
};

void glob_add(glob_result* g, const char* path, size_t len)
{
    if (g->count == g->room || size_t(g->arena_end - g->arena) < len + 1) {
        g->full = true;
        return;
    }
    memcpy(g->arena, path, len);
    g->arena[len] = 0;
    g->words[g->count++] = g->arena;
    g->arena += len + 1;
}

// Matches `rest` (a pattern, what is left after the directory `path` of
// `len` bytes) and adds what matches.
void glob_walk(glob_result* g, char* path, size_t len, size_t size, const char* rest)
{
    while (*rest == '/') {
        if (len + 1 >= size)
            return;
        path[len++] = '/';
        rest++;
    }
    path[len] = 0;
    if (!*rest) {
        struct stat st;
        if (lstat(path, &st) == 0)
            glob_add(g, path, len);
        return;
    }
    const char* slash = strchr(rest, '/');
    size_t clen = slash ? size_t(slash - rest) : strlen(rest);
    char component[256];
    if (clen >= sizeof(component))
        return;
    memcpy(component, rest, clen);
    component[clen] = 0;
    const char* next = rest + clen;
    if (!name_pattern(component)) {
        // A plain part: its characters without their escapes.
        for (const char* c = component; *c; c++) {
            if (*c == '\\' && c[1])
                c++;
            if (len + 1 >= size)
                return;
            path[len++] = *c;
        }
        glob_walk(g, path, len, size, next);
        return;
    }
    int fd = open(len ? path : ".", O_RDONLY);
    if (fd < 0)
        return;
    static char buf[4096];  // read whole before going deeper
    char* names = nullptr;
    size_t names_len = 0;
    for (;;) {
        int n = getdents(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (int off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + off);
            off += d->d_reclen;
            // Names that begin with "." match only a pattern that does.
            if ((d->d_name[0] == '.' && component[0] != '.') || !name_match(component, d->d_name))
                continue;
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
                continue;
            size_t nl = strlen(d->d_name) + 1;
            char* more = static_cast<char*>(realloc(names, names_len + nl));
            if (!more)
                break;
            names = more;
            memcpy(names + names_len, d->d_name, nl);
            names_len += nl;
        }
    }
    close(fd);
    for (size_t off = 0; off < names_len && !g->full; off += strlen(names + off) + 1) {
        size_t nl = strlen(names + off);
        if (len + nl >= size)
            continue;
        memcpy(path + len, names + off, nl);
        glob_walk(g, path, len + nl, size, next);
    }
    free(names);
}

int by_text(const char* a, const char* b)
{
    return strcmp(a, b);
}

// ---------------------------------------------------------------------------
// Running.

struct redirection {
    token_kind kind;
    int fd;
    const char* target;  // a file, or for ">&" the descriptor copied
};

struct stage {
    char* argv[MAX_WORDS + 1];
    int argc = 0;
    redirection redirs[MAX_REDIRS];
    int nredirs = 0;
};

// Interactive: the shell owns the terminal and runs jobs in groups.
bool job_control;
pid_t shell_pgrp;
termios shell_mode;  // the terminal's mode as the shell found it
// What the terminal sends the foreground group: the shell's own choice is
// for the shell, the programs it runs get the default back.
const int job_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

// A job: the processes of one pipeline, in one process group under job
// control. Job numbers are the slots' numbers from 1.
struct job {
    pid_t pgrp;                // 0: a free slot
    pid_t pids[MAX_STAGES];    // 0 once a process has ended
    int total;
    int running;               // processes not yet ended
    bool stopped;
    bool background;
    int status;                // of the last process, once it ended
    int signal;                // one that killed a process of it, or 0
    int interrupt;             // SIGINT or SIGQUIT that ended a process of it, or 0
    char text[64];             // the command, for messages
};
job jobs[MAX_JOBS];

int status_of(int status)
{
    if ((status & 0x7f) == 0)
        return (status >> 8) & 0xff;
    return 128 + (status & 0x7f);
}

bool stopped_status(int status)
{
    return (status & 0xff) == 0x7f;
}

void exec_program(char** argv)
{
    char path[1024];
    int error = ENOENT;
    if (find_program(argv[0], var_value("PATH", 4), path, sizeof(path))) {
        execve(path, argv, environment());
        error = errno;
        if (error == ENOEXEC) {
            // A script without an interpreter line: this shell runs it.
            char* args[MAX_WORDS + 2];
            args[0] = const_cast<char*>("sh");
            args[1] = path;
            int i = 1;
            for (; argv[i] && i <= MAX_WORDS; i++)
                args[i + 1] = argv[i];
            args[i + 1] = nullptr;
            execve("/bin/sh", args, environment());
            error = errno;
        }
    } else {
        error = errno;
    }
    complain("%s: %s", argv[0], strerror(error));
    _exit(error == ENOENT ? 127 : 126);
}

// Sets up the redirections of a stage in order. With `saved` (ten slots,
// -2 for "not saved") the descriptors changed are kept there first, for
// restore_redirections. False after a failure (reported).
bool apply_redirections(const stage* st, int* saved)
{
    for (int i = 0; i < st->nredirs; i++) {
        const redirection& r = st->redirs[i];
        if (saved && saved[r.fd] == -2)
            saved[r.fd] = fcntl(r.fd, F_DUPFD, 10);
        if (r.kind == DUP_OUT) {
            if (!isdigit(r.target[0]) || r.target[1]) {
                complain("%s: not a descriptor number", r.target);
                return false;
            }
            if (dup2(r.target[0] - '0', r.fd) < 0) {
                complain("%s: %s", r.target, strerror(errno));
                return false;
            }
            continue;
        }
        int flags = r.kind == IN ? O_RDONLY
                                 : O_WRONLY | O_CREAT | (r.kind == APPEND ? O_APPEND : O_TRUNC);
        int fd = open(r.target, flags, 0644);
        if (fd < 0) {
            complain("%s: %s", r.target, strerror(errno));
            return false;
        }
        if (fd != r.fd) {
            dup2(fd, r.fd);
            close(fd);
        }
    }
    return true;
}

void restore_redirections(int* saved)
{
    for (int fd = 0; fd < 10; fd++) {
        if (saved[fd] == -2)
            continue;
        if (saved[fd] >= 0) {
            dup2(saved[fd], fd);
            close(saved[fd]);
        } else {
            close(fd);
        }
    }
}

bool is_builtin(const char* name);
void builtin(char** argv);

// Runs in the child: its group and signals, redirections, then the program
// (or the built-in, which acts on this process only: "cd" in a pipeline
// leaves the shell where it is).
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
    if (!apply_redirections(st, nullptr))
        _exit(1);
    if (is_builtin(st->argv[0])) {
        // Not the shell: the terminal and the jobs' groups are not its own.
        job_control = false;
        builtin(st->argv);
        _exit(last_status);
    }
    exec_program(st->argv);
}

int job_number(const job* j)
{
    return int(j - jobs) + 1;
}

// Notes the end or stop of a process of a job; returns its job, or
// nullptr when it belongs to none.
job* note_process(pid_t pid, int status)
{
    for (job& j : jobs) {
        if (!j.pgrp)
            continue;
        for (int i = 0; i < j.total; i++) {
            if (j.pids[i] != pid)
                continue;
            if (stopped_status(status)) {
                j.stopped = true;
                j.status = 128 + ((status >> 8) & 0xff);
            } else {
                j.pids[i] = 0;
                j.running--;
                if (i == j.total - 1)
                    j.status = status_of(status);
                // ^C and a closed pipe are the usual ends, not news.
                if ((status & 0x7f) && (status & 0x7f) != SIGINT && (status & 0x7f) != SIGPIPE)
                    j.signal = status & 0x7f;
                if ((status & 0x7f) == SIGINT || (status & 0x7f) == SIGQUIT)
                    j.interrupt = status & 0x7f;
            }
            return &j;
        }
    }
    return nullptr;
}

// Says, once, that a job ended by a signal (those waited for; reap_jobs
// says it of the others in its own line).
void report_signal(const job* j)
{
    if (j->signal)
        complain("%s: killed by signal %d", j->text, j->signal);
}

// SIGINT or SIGQUIT when it ended a process of the foreground job last
// waited for (^C or ^\ on the terminal): the rest of the line is not run,
// and a script ends there.
int interrupted;

// Waits for a job in the foreground until it ends or stops; returns its
// status (128 + the signal when ^C or ^\ ended it), and frees its slot
// when it ended.
int wait_foreground(job* j)
{
    if (job_control)
        tcsetpgrp(0, j->pgrp);
    j->stopped = false;
    j->background = false;
    for (int i = 0; i < j->total && !j->stopped; i++) {
        if (!j->pids[i])
            continue;
        int status = 0;
        pid_t r;
        while ((r = waitpid(j->pids[i], &status, WUNTRACED)) < 0 && errno == EINTR)
            ;
        if (r == j->pids[i])
            note_process(r, status);
        else
            j->pids[i] = 0, j->running--;
        if ((status & 0x7f) == SIGINT)
            write(2, "\n", 1);
    }
    if (job_control) {
        tcsetpgrp(0, shell_pgrp);
        ioctl(0, TCSETS, (unsigned long)&shell_mode);
    }
    int status = j->status;
    if (j->stopped) {
        dprintf(2, "\n[%d]+ Stopped  %s\n", job_number(j), j->text);
        return status;
    }
    report_signal(j);
    j->pgrp = 0;
    if (j->interrupt) {
        interrupted = j->interrupt;
        status = 128 + j->interrupt;
    }
    return status;
}

// The current job: the most recent, a stopped one first, as ^Z made it;
// nullptr when there is none.
job* current_job()
{
    for (int want_stopped = 1; want_stopped >= 0; want_stopped--)
        for (int i = MAX_JOBS - 1; i >= 0; i--)
            if (jobs[i].pgrp && jobs[i].stopped == bool(want_stopped))
                return &jobs[i];
    return nullptr;
}

// Finds the job of a "%N" (or "N") argument, or the current one (also
// "%%" and "%+").
job* find_job(const char* name, const char* command)
{
    if (name && (strcmp(name, "%%") == 0 || strcmp(name, "%+") == 0))
        name = nullptr;
    if (name) {
        const char* digits = name[0] == '%' ? name + 1 : name;
        char* end;
        long n = strtol(digits, &end, 10);
        if (!*digits || *end || n < 1 || n > MAX_JOBS || !jobs[n - 1].pgrp) {
            complain("%s: %s: no such job", command, name);
            return nullptr;
        }
        return &jobs[n - 1];
    }
    job* j = current_job();
    if (!j)
        complain("%s: no current job", command);
    return j;
}

// Waits for the background jobs: all, or the one named by process or
// job number.
int wait_jobs(const char* which)
{
    int result = 0;
    pid_t only = which && which[0] != '%' ? pid_t(atoi(which)) : 0;
    job* one = which && which[0] == '%' ? find_job(which, "wait") : nullptr;
    if (which && which[0] == '%' && !one)
        return 127;
    for (job& j : jobs) {
        if (!j.pgrp || j.stopped || (one && &j != one))
            continue;
        bool named = !only;
        for (int i = 0; i < j.total; i++)
            named |= j.pids[i] == only;
        if (!named)
            continue;
        for (int i = 0; i < j.total && !j.stopped; i++) {
            if (!j.pids[i])
                continue;
            int status;
            pid_t r;
            while ((r = waitpid(j.pids[i], &status, WUNTRACED)) < 0 && errno == EINTR) {
                if (job_control) {
                    // ^C ends the wait and, as for a program it ends, the
                    // rest of the line; the jobs run on.
                    write(2, "\n", 1);
                    interrupted = SIGINT;
                    return 128 + SIGINT;
                }
            }
            if (r == j.pids[i])
                note_process(r, status);
            else
                j.pids[i] = 0, j.running--;
        }
        result = j.status;
        if (!j.stopped) {
            report_signal(&j);
            j.pgrp = 0;
        }
    }
    return result;
}

// Reaps background processes that ended or stopped, and says so.
void reap_jobs()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
        job* j = note_process(pid, status);
        if (!j)
            continue;
        if (j->stopped && stopped_status(status)) {
            dprintf(2, "[%d]+ Stopped  %s\n", job_number(j), j->text);
        } else if (j->running == 0) {
            if (j->signal)
                dprintf(2, "[%d] Killed by signal %d  %s\n", job_number(j), j->signal, j->text);
            else
                dprintf(2, "[%d] Done (%d)  %s\n", job_number(j), j->status, j->text);
            j->pgrp = 0;
        }
    }
}

// Continues a stopped job: in the foreground (fg) or the background (bg).
int continue_job(char** argv, bool foreground)
{
    if (!job_control) {
        complain("%s: no job control", argv[0]);
        return 1;
    }
    job* j = find_job(argv[1], argv[0]);
    if (!j)
        return 1;
    if (foreground)
        dprintf(2, "%s\n", j->text);
    else
        dprintf(2, "[%d] %s &\n", job_number(j), j->text);
    if (foreground) {
        tcsetpgrp(0, j->pgrp);
        j->stopped = false;
        kill(-j->pgrp, SIGCONT);
        return wait_foreground(j);
    }
    j->stopped = false;
    j->background = true;
    kill(-j->pgrp, SIGCONT);
    return 0;
}

// Lists the jobs; "+" marks the current one, as the notice of a stop does.
void list_jobs()
{
    reap_jobs();
    const job* current = current_job();
    for (job& j : jobs)
        if (j.pgrp)
            printf("[%d]%c %-8s %s%s\n", job_number(&j), &j == current ? '+' : ' ',
                   j.stopped ? "Stopped" : "Running", j.text, j.stopped ? "" : " &");
}

void export_word(const char* w)
{
    const char* eq = strchr(w, '=');
    size_t len = eq ? size_t(eq - w) : strlen(w);
    if (!valid_name(w, len)) {
        complain("export: %s: not a valid name", w);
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

bool is_builtin(const char* name)
{
    static const char* const names[] = {"exit", "cd", "export", "unset", "wait", "jobs", "fg", "bg", "kill"};
    for (const char* n : names)
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

// kill's "%N": the job's processes get the signal (its group under job
// control, where they have one); a stopped job is continued so that it
// can act on it.
int kill_job(const char* word, int sig)
{
    if (word[0] != '%')
        return -1;
    job* j = find_job(word, "kill");
    if (!j)
        return 1;
    int result = 0;
    if (job_control) {
        if (kill(-j->pgrp, sig) < 0)
            result = -errno;
    } else {
        for (int i = 0; i < j->total; i++)
            if (j->pids[i] && kill(j->pids[i], sig) < 0)
                result = -errno;
    }
    if (result) {
        complain("kill: %s: %s", word, strerror(-result));
        return 1;
    }
    bool stops = sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
    if (j->stopped && job_control && sig && !stops && sig != SIGCONT)
        kill(-j->pgrp, SIGCONT);
    return 0;
}

// Runs a built-in (is_builtin said it is one).
void builtin(char** argv)
{
    if (strcmp(argv[0], "exit") == 0) {
        if (job_control)
            ioctl(0, TCSETS, (unsigned long)&shell_mode);
        exit(argv[1] ? atoi(argv[1]) : last_status);
    }
    last_status = 0;
    if (strcmp(argv[0], "cd") == 0) {
        const char* dir = argv[1] ? argv[1] : "/";
        if (chdir(dir) < 0) {
            complain("cd: %s: %s", dir, strerror(errno));
            last_status = 1;
        }
    } else if (strcmp(argv[0], "export") == 0) {
        if (!argv[1]) {
            for (variable& v : vars)
                if (v.text && v.exported)
                    printf("export %s\n", v.text);
        }
        for (int i = 1; argv[i]; i++)
            export_word(argv[i]);
    } else if (strcmp(argv[0], "unset") == 0) {
        for (int i = 1; argv[i]; i++) {
            variable* v = find_var(argv[i], strlen(argv[i]));
            if (v) {
                free(v->text);
                v->text = nullptr;
            }
        }
    } else if (strcmp(argv[0], "wait") == 0) {
        last_status = wait_jobs(argv[1]);
    } else if (strcmp(argv[0], "jobs") == 0) {
        list_jobs();
    } else if (strcmp(argv[0], "fg") == 0 || strcmp(argv[0], "bg") == 0) {
        last_status = continue_job(argv, argv[0][0] == 'f');
    } else if (strcmp(argv[0], "kill") == 0) {
        int argc = 0;
        while (argv[argc])
            argc++;
        last_status = kill_command(argc, argv, kill_job);
    }
}

// The command text of tokens [from, to) for job messages.
void job_text(const token* toks, int from, int to, char* out, size_t size)
{
    const char* start = toks[from].text;
    const token& last = toks[to - 1];
    const char* end = last.text + (last.kind == WORD ? last.len : strlen(token_text(last.kind)));
    size_t n = size_t(end - start);
    if (n >= size)
        n = size - 1;
    memcpy(out, start, n);
    out[n] = 0;
}

// Runs the pipeline of tokens [from, to); `background` for a trailing "&".
void run_pipeline(const token* toks, int from, int to, bool background)
{
    static stage stages[MAX_STAGES];
    static char arena[32 * LINE_MAX];
    char* a = arena;
    char* arena_end = arena + sizeof(arena);
    int n = 1;
    stages[0] = stage();
    for (int i = from; i < to; i++) {
        const token& t = toks[i];
        stage* st = &stages[n - 1];
        if (t.kind == PIPE) {
            if ((st->argc == 0 && st->nredirs == 0) || i + 1 == to) {
                syntax_error("syntax error near '|'");
                return;
            }
            if (n == MAX_STAGES) {
                complain("pipeline too long");
                last_status = 2;
                return;
            }
            stages[n++] = stage();
            continue;
        }
        const token* w = &t;
        if (t.kind != WORD) {
            if (i + 1 == to || toks[i + 1].kind != WORD) {
                syntax_error("missing file name after '%s'", token_text(t.kind));
                return;
            }
            w = &toks[++i];
        }
        bool keep;
        char* next = expand(*w, a, size_t(arena_end - a), &keep);
        if (!next) {
            if (!syntax_failed)
                complain("line too long after expansion");
            last_status = 2;
            return;
        }
        if (t.kind != WORD) {
            if (st->nredirs == MAX_REDIRS) {
                complain("too many redirections");
                last_status = 2;
                return;
            }
            st->redirs[st->nredirs++] = {t.kind, t.fd, a};
            a = next;
            continue;
        }
        if (!*a && !keep) {
            a = next;
            continue;
        }
        // A word with an unquoted "*" or "?": the names it matches.
        if (memchr(w->text, '*', size_t(w->len)) || memchr(w->text, '?', size_t(w->len))) {
            bool globbed, k;
            char* pattern = next;
            char* pattern_end = expand(*w, pattern, size_t(arena_end - pattern), &k, true, &globbed);
            if (pattern_end && globbed) {
                static char path[1024];
                glob_result g = {st->argv + st->argc, MAX_WORDS - st->argc, 0, pattern_end, arena_end,
                                 false};
                glob_walk(&g, path, 0, sizeof(path), pattern);
                if (g.full) {
                    complain("%.*s: too many names", w->len, w->text);
                    last_status = 2;
                    return;
                }
                if (g.count) {
                    sort_strings(st->argv + st->argc, g.count, by_text);
                    // The names' text lies after the pattern: move it down.
                    size_t used = size_t(g.arena - pattern_end);
                    memmove(a, pattern_end, used);
                    for (int k2 = 0; k2 < g.count; k2++)
                        st->argv[st->argc + k2] -= pattern_end - a;
                    st->argc += g.count;
                    a += used;
                    continue;
                }
            }
        }
        if (st->argc == MAX_WORDS) {
            complain("too many words");
            last_status = 2;
            return;
        }
        st->argv[st->argc++] = a;
        a = next;
    }
    for (int i = 0; i < n; i++)
        stages[i].argv[stages[i].argc] = nullptr;
    if (stages[n - 1].argc == 0) {
        if (n > 1 || stages[0].nredirs) {
            syntax_error("missing command");
        }
        return;
    }

    // NAME=value alone sets a variable; the built-ins run in the shell.
    if (n == 1 && !background) {
        char** argv = stages[0].argv;
        const char* eq = strchr(argv[0], '=');
        if (eq && valid_name(argv[0], size_t(eq - argv[0]))) {
            if (argv[1]) {
                complain("%s: a command after an assignment is not supported", argv[1]);
                last_status = 2;
                return;
            }
            last_status = set_var(argv[0], size_t(eq - argv[0]), eq + 1, false) ? 0 : 1;
            return;
        }
        if (is_builtin(argv[0])) {
            int saved[10];
            for (int& s : saved)
                s = -2;
            if (apply_redirections(&stages[0], saved))
                builtin(argv);
            else
                last_status = 1;
            restore_redirections(saved);
            return;
        }
    }

    job* j = nullptr;
    for (job& free_job : jobs) {
        if (!free_job.pgrp) {
            j = &free_job;
            break;
        }
    }
    if (!j) {
        complain("too many jobs");
        last_status = 1;
        return;
    }
    *j = job();
    job_text(toks, from, to, j->text, sizeof(j->text));
    j->background = background;
    pid_t pgrp = 0;
    int in_fd = 0;
    for (int i = 0; i < n; i++) {
        int fds[2] = {0, 1};
        if (i + 1 < n && pipe(fds) < 0) {
            complain("pipe: %s", strerror(errno));
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            complain("fork: %s", strerror(errno));
            if (i + 1 < n) {
                close(fds[0]);
                close(fds[1]);
            }
            break;
        }
        if (pid == 0) {
            if (i + 1 < n)
                close(fds[0]);
            if (background && in_fd == 0 && !job_control) {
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
        j->pids[j->total++] = pid;
        j->running++;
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
    if (!j->total) {
        last_status = 1;
        return;
    }
    j->pgrp = pgrp;
    if (j->total < n)
        j->status = 1;
    if (background) {
        dprintf(2, "[%d] %d\n", job_number(j), j->pids[j->total - 1]);
        last_status = 0;
        return;
    }
    last_status = wait_foreground(j);
    if (j->total < n)
        last_status = 1;
}

void run_line(const char* line)
{
    static token toks[MAX_TOKENS];
    syntax_failed = false;
    interrupted = 0;
    int n = tokenize(line, toks);
    if (n < 0)
        return;
    // Separators between pipelines; each must follow a pipeline.
    for (int i = 0; i < n; i++) {
        token_kind k = toks[i].kind;
        if (k == SEMI || k == AND_IF || k == OR_IF || k == AMP) {
            bool after_pipeline = i > 0 && toks[i - 1].kind != SEMI && toks[i - 1].kind != AND_IF &&
                                  toks[i - 1].kind != OR_IF && toks[i - 1].kind != AMP;
            bool needs_more = k == AND_IF || k == OR_IF;
            if (!after_pipeline || (needs_more && i + 1 == n)) {
                syntax_error("syntax error near '%s'", token_text(k));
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
            if (syntax_failed || interrupted)
                return;
        }
        before = k;
        start = i + 1;
    }
}

// ---------------------------------------------------------------------------
// Reading lines.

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

// The lines typed before, oldest first.
char* history[HISTORY];
int history_count;

void remember(const char* line)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    if (!*p || (history_count && strcmp(history[history_count - 1], line) == 0))
        return;
    size_t len = strlen(line);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy)
        return;
    memcpy(copy, line, len + 1);
    if (history_count == HISTORY) {
        free(history[0]);
        memmove(history, history + 1, sizeof(history[0]) * (HISTORY - 1));
        history_count--;
    }
    history[history_count++] = copy;
}

// Shows the prompt and the line with the cursor at pos.
void redraw(const char* prompt, const char* buf, int len, int pos)
{
    static char out[2 * LINE_MAX + 16];
    int n = snprintf(out, sizeof(out), "\r%s", prompt);
    memcpy(out + n, buf, size_t(len));
    n += len;
    memcpy(out + n, "\033[K", 3);
    n += 3;
    for (int i = pos; i < len; i++)
        out[n++] = '\b';
    write_all(1, out, size_t(n));
}

// Reads a line from the terminal, edited in place (the terminal echoes
// nothing meanwhile). Returns as read_line does: a line that lost a
// character for want of room (typed, pasted or recalled) is -1, never run
// cut short, unless it was erased whole before Enter.
int edit_line(const char* prompt, char* buf, int size)
{
    termios raw = shell_mode;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ioctl(0, TCSETS, (unsigned long)&raw);
    write_all(1, prompt, strlen(prompt));
    int len = 0, pos = 0;
    int recalled = history_count;  // the history line shown; count: the new one
    static char draft[LINE_MAX];   // the new line while older ones are shown
    int draft_len = 0;
    bool dropped = false;          // a character of the line did not fit
    bool draft_dropped = false;
    int result;
    for (;;) {
        unsigned char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) {
            result = -2;
            break;
        }
        if (r <= 0 || (c == 4 && len == 0)) {  // ^D on an empty line ends the shell
            result = 0;
            break;
        }
        if (c == '\r' || c == '\n') {
            result = dropped ? -1 : 1;
            break;
        }
        int old_len = len, old_pos = pos;
        bool recall = false;
        if (c == 0x1b) {
            // An escape sequence: ESC [ or ESC O, optional digits, a final.
            unsigned char seq[8];
            int k = 0;
            if (read(0, &seq[k], 1) != 1)
                continue;
            if (seq[0] != '[' && seq[0] != 'O')
                continue;
            char code = 0;
            int arg = 0;
            while (read(0, &seq[k], 1) == 1) {
                if (isdigit(seq[k])) {
                    arg = arg * 10 + (seq[k] - '0');
                    continue;
                }
                if (seq[k] == ';')
                    continue;
                code = char(seq[k]);
                break;
            }
            if (code == '~')
                code = arg == 1 || arg == 7 ? 'H' : arg == 4 || arg == 8 ? 'F' : arg == 3 ? 'X' : 0;
            switch (code) {
            case 'A':  // up: an older line
                if (recalled > 0) {
                    if (recalled == history_count) {
                        memcpy(draft, buf, size_t(len));
                        draft_len = len;
                        draft_dropped = dropped;
                    }
                    recalled--;
                    recall = true;
                }
                break;
            case 'B':  // down: a newer line, or back to the new one
                if (recalled < history_count) {
                    recalled++;
                    recall = true;
                }
                break;
            case 'C': c = 6; break;
            case 'D': c = 2; break;
            case 'H': c = 1; break;
            case 'F': c = 5; break;
            case 'X': c = 0x7f + 1; break;  // delete under the cursor
            default: break;
            }
            if (recall) {
                const char* text = recalled < history_count ? history[recalled] : draft;
                len = recalled < history_count ? int(strlen(text)) : draft_len;
                dropped = recalled < history_count ? false : draft_dropped;
                if (len > size - 1) {
                    len = size - 1;
                    dropped = true;
                }
                memmove(buf, text, size_t(len));
                pos = len;
            }
            if (code != 'C' && code != 'D' && code != 'H' && code != 'F' && code != 'X') {
                if (recall)
                    redraw(prompt, buf, len, pos);
                continue;
            }
        }
        switch (c) {
        case 1:  // ^A
            pos = 0;
            break;
        case 5:  // ^E
            pos = len;
            break;
        case 2:  // ^B, left
            if (pos > 0)
                pos--;
            break;
        case 6:  // ^F, right
            if (pos < len)
                pos++;
            break;
        case 11:  // ^K: erase to the end
            len = pos;
            break;
        case 21:  // ^U: erase to the start
            memmove(buf, buf + pos, size_t(len - pos));
            len -= pos;
            pos = 0;
            break;
        case 0x7f:
        case 8:  // erase before the cursor
            if (pos > 0) {
                memmove(buf + pos - 1, buf + pos, size_t(len - pos));
                pos--;
                len--;
            }
            break;
        case 0x80:  // delete, and ^D on a line that has text
        case 4:
            if (pos < len) {
                memmove(buf + pos, buf + pos + 1, size_t(len - pos - 1));
                len--;
            }
            break;
        default:
            if (c < 0x20)
                break;
            if (len >= size - 1) {
                dropped = true;
                break;
            }
            memmove(buf + pos + 1, buf + pos, size_t(len - pos));
            buf[pos++] = char(c);
            len++;
        }
        if (len == 0)
            dropped = false;  // nothing of a cut line is left
        if (len == old_len + 1 && pos == len && old_pos == old_len) {
            write(1, &c, 1);  // typed at the end: just show it
        } else if (len != old_len || pos != old_pos) {
            redraw(prompt, buf, len, pos);
        }
    }
    buf[len] = 0;
    write(1, "\r\n", 2);
    ioctl(0, TCSETS, (unsigned long)&shell_mode);
    if (result == 1)
        remember(buf);
    return result;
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
    if (ioctl(0, TCGETS, (unsigned long)&shell_mode) < 0)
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
    // The words after the file or the command are its arguments.
    const char usage[] = "sh [FILE [ARG...]], or sh -c COMMAND [NAME [ARG...]]";
    option_scan o;
    options_start(&o, argc, argv, "+c", usage);
    bool command = false;
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        command = true;
    }
    argc = o.count + 1;
    script_args = argv;
    script_argc = argc;
    static char line[LINE_MAX];
    if (command) {
        if (argc < 2) {
            dprintf(2, "sh: option -c needs a command\n");
            return usage_error(usage);
        }
        if (strlen(argv[1]) >= sizeof(line)) {
            complain("command longer than %d characters: not run", LINE_MAX - 1);
            return 2;
        }
        // The words after the command are $0, $1...; without any, $0 is
        // the shell's own name.
        if (argc > 2) {
            script_args = argv + 2;
            script_argc = argc - 2;
        } else {
            script_argc = 1;
        }
        strcpy(line, argv[1]);
        // A backslash at the very end has nothing to escape: it stays.
        if (join_lines(line))
            strcat(line, "\\");
        run_line(line);
        // A command of the text after -c (or of a script, or of input that
        // is no terminal) was ended by ^C or ^\: the shell ends there, by
        // the same signal, so that a shell or program that runs it learns
        // of it and stops as well.
        if (interrupted)
            end_by_signal(interrupted);
        return last_status;
    }
    int fd = 0;
    if (argc > 1) {
        script_args = argv + 1;
        script_argc = argc - 1;
        fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            complain("%s: %s", argv[1], strerror(errno));
            return 127;
        }
        // Out of the way of the descriptors a script redirects, and not
        // handed to the programs it runs.
        int high = fcntl(fd, F_DUPFD, 10);
        if (high >= 0) {
            close(fd);
            fd = high;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        script_name = argv[1];
    }
    termios t;
    bool interactive = fd == 0 && ioctl(0, TCGETS, (unsigned long)&t) == 0;
    if (interactive)
        take_terminal();
    int line_number = 0;
    // One line of input after a prompt (on a terminal), as read_line.
    auto read_one = [&](const char* prompt, char* buf, int size) {
        if (!interactive)
            return read_line(fd, buf, size);
        if (job_control)
            return edit_line(prompt, buf, size);
        write_all(1, prompt, strlen(prompt));
        return read_line(fd, buf, size);
    };
    for (;;) {
        if (interactive)
            reap_jobs();
        int r = read_one("# ", line, sizeof(line));
        script_line = ++line_number;
        // A line that ends in a backslash goes on in the next one.
        while (r == 1 && join_lines(line)) {
            int len = int(strlen(line));
            int more = read_one("> ", line + len, int(sizeof(line)) - len);
            line_number++;
            if (more != 0)
                r = more;
            if (more != 1)
                break;
        }
        if (r == 0)
            break;
        if (r == -2) {
            if (!job_control)
                write(1, "\n", 1);
            continue;
        }
        if (r < 0) {
            if (interactive)
                complain("line longer than %d characters: not run", LINE_MAX - 1);
            else if (script_name)
                complain("line longer than %d characters: not run", LINE_MAX - 1);
            else
                complain("standard input: line %d longer than %d characters: not run", line_number,
                         LINE_MAX - 1);
            last_status = 2;
            continue;
        }
        run_line(line);
        // A script with a syntax error stops there.
        if (syntax_failed && script_name)
            return 2;
        if (interrupted && !interactive)
            end_by_signal(interrupted);
    }
    if (interactive)
        write(1, "\n", 1);
    return last_status;
}
