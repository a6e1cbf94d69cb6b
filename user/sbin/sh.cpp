// A small shell for the serial console: runs programs with arguments,
// pipelines (a | b | c), redirections (< file, > file, >> file), quoting
// with '...' and "...", and the built-ins cd and exit. Commands come from
// standard input, or from a file named as the first argument, or from the
// text after -c. Programs are looked up in /bin and /sbin unless the name
// holds a '/'.
#include "vemox.h"

namespace {

constexpr int MAX_WORDS = 64;
constexpr int MAX_STAGES = 8;
constexpr int LINE_MAX = 1024;

// Open flags and modes of the file layer.
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400;

struct stage {
    char* argv[MAX_WORDS + 1];
    int argc = 0;
    const char* in = nullptr;   // "< file"
    const char* out = nullptr;  // "> file" or ">> file"
    bool append = false;
};

int last_status;

// Splits a line into the stages of a pipeline; the words are copied into
// `arena`, which is as large as the line plus a terminator per byte. Returns
// the number of stages, 0 for an empty line, -1 after a syntax error.
int parse(const char* line, stage* stages, char* arena)
{
    int n = 1;
    stage* st = &stages[0];
    const char* p = line;
    const char* pending_redirect = nullptr;  // "<", ">" or ">>" waiting for its word

    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p || *p == '\n' || *p == '#')
            break;
        if (*p == '|') {
            if (st->argc == 0 || pending_redirect) {
                dprintf(2, "sh: syntax error near '|'\n");
                return -1;
            }
            if (n == MAX_STAGES) {
                dprintf(2, "sh: pipeline too long\n");
                return -1;
            }
            st = &stages[n++];
            p++;
            continue;
        }
        if (*p == '<' || *p == '>') {
            if (pending_redirect) {
                dprintf(2, "sh: syntax error near '%c'\n", *p);
                return -1;
            }
            pending_redirect = p;
            if (p[0] == '>' && p[1] == '>') {
                st->append = true;
                p += 2;
            } else {
                if (*p == '>')
                    st->append = false;
                p++;
            }
            continue;
        }
        // A word: unquoted text and quoted parts, joined.
        char* word = arena;
        char* w = arena;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '|' && *p != '<' &&
               *p != '>') {
            if (*p == '\'' || *p == '"') {
                char q = *p++;
                while (*p && *p != q)
                    *w++ = *p++;
                if (*p != q) {
                    dprintf(2, "sh: unterminated quote\n");
                    return -1;
                }
                p++;
            } else {
                *w++ = *p++;
            }
        }
        *w++ = 0;
        arena = w;
        if (pending_redirect) {
            if (*pending_redirect == '<')
                st->in = word;
            else
                st->out = word;
            pending_redirect = nullptr;
        } else {
            if (st->argc == MAX_WORDS) {
                dprintf(2, "sh: too many words\n");
                return -1;
            }
            st->argv[st->argc++] = word;
        }
    }
    if (pending_redirect) {
        dprintf(2, "sh: missing file name after redirection\n");
        return -1;
    }
    if (st->argc == 0)
        return n == 1 ? 0 : (dprintf(2, "sh: syntax error near '|'\n"), -1);
    for (int i = 0; i < n; i++)
        stages[i].argv[stages[i].argc] = nullptr;
    return n;
}

void exec_program(char** argv)
{
    if (strchr(argv[0], '/')) {
        execve(argv[0], argv, environ);
    } else {
        static const char* const dirs[] = {"/bin/", "/sbin/"};
        char path[256];
        for (const char* dir : dirs) {
            if (strlen(dir) + strlen(argv[0]) + 1 > sizeof(path))
                break;
            strcpy(path, dir);
            strcat(path, argv[0]);
            execve(path, argv, environ);
            if (errno != ENOENT)
                break;
        }
    }
    dprintf(2, "sh: %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// Runs in the child: redirections, then the program.
void run_stage(stage* st, int in_fd, int out_fd)
{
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

bool builtin(stage* st, int n)
{
    if (n != 1)
        return false;
    char** argv = st->argv;
    if (strcmp(argv[0], "exit") == 0) {
        exit(argv[1] ? atoi(argv[1]) : last_status);
    }
    if (strcmp(argv[0], "cd") == 0) {
        const char* dir = argv[1] ? argv[1] : "/";
        if (chdir(dir) < 0) {
            dprintf(2, "sh: cd: %s: %s\n", dir, strerror(errno));
            last_status = 1;
        } else {
            last_status = 0;
        }
        return true;
    }
    return false;
}

void run_line(char* line)
{
    stage stages[MAX_STAGES];
    static char arena[2 * LINE_MAX];
    int n = parse(line, stages, arena);
    if (n <= 0) {
        if (n < 0)
            last_status = 2;
        return;
    }
    if (builtin(&stages[0], n))
        return;

    pid_t pids[MAX_STAGES];
    int in_fd = 0;
    for (int i = 0; i < n; i++) {
        int fds[2] = {0, 1};
        if (i + 1 < n && pipe(fds) < 0) {
            dprintf(2, "sh: pipe: %s\n", strerror(errno));
            n = i;
            break;
        }
        pid_t pid = fork();
        if (pid < 0) {
            dprintf(2, "sh: fork: %s\n", strerror(errno));
            if (i + 1 < n) {
                close(fds[0]);
                close(fds[1]);
            }
            n = i;
            break;
        }
        if (pid == 0) {
            if (i + 1 < n)
                close(fds[0]);
            run_stage(&stages[i], in_fd, i + 1 < n ? fds[1] : 1);
        }
        pids[i] = pid;
        if (in_fd != 0)
            close(in_fd);
        if (i + 1 < n) {
            close(fds[1]);
            in_fd = fds[0];
        }
    }
    if (in_fd != 0)
        close(in_fd);
    for (int i = 0; i < n; i++) {
        int status = 0;
        while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR)
            ;
        if (i == n - 1)
            last_status = (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff;
    }
}

// Reads one line; returns false at the end of input.
bool read_line(int fd, char* buf, int size)
{
    int len = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            buf[len] = 0;
            return len > 0;
        }
        if (c == '\n' || c == '\r') {
            buf[len] = 0;
            return true;
        }
        if (len < size - 1)
            buf[len++] = c;
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    char line[LINE_MAX];
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
        strncpy(line, argv[2], sizeof(line) - 1);
        line[sizeof(line) - 1] = 0;
        run_line(line);
        return last_status;
    }
    int fd = 0;
    if (argc > 1) {
        fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            dprintf(2, "sh: %s: %s\n", argv[1], strerror(errno));
            return 127;
        }
    }
    bool interactive = fd == 0;
    for (;;) {
        if (interactive)
            write(1, "# ", 2);
        if (!read_line(fd, line, sizeof(line)))
            break;
        run_line(line);
    }
    if (interactive)
        write(1, "\n", 1);
    return last_status;
}
