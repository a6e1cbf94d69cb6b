// Text a line at a time.
#include "lines.h"
#include "options.h"

void line_reader_init(line_reader* r, int fd)
{
    r->fd = fd;
    r->start = r->end = 0;
    r->at_end = false;
    r->line = nullptr;
    r->room = 0;
}

void line_reader_free(line_reader* r)
{
    free(r->line);
    r->line = nullptr;
    r->room = 0;
}

namespace {

bool append(line_reader* r, size_t* used, const char* s, size_t n)
{
    if (*used + n + 1 > r->room) {
        size_t room = r->room ? r->room : 128;
        while (room < *used + n + 1)
            room *= 2;
        char* bigger = static_cast<char*>(realloc(r->line, room));
        if (!bigger) {
            errno = ENOMEM;
            return false;
        }
        r->line = bigger;
        r->room = room;
    }
    memcpy(r->line + *used, s, n);
    *used += n;
    r->line[*used] = 0;
    return true;
}

}  // namespace

char* next_line(line_reader* r, long* len)
{
    size_t used = 0;
    bool any = false;
    for (;;) {
        if (r->start == r->end) {
            if (r->at_end)
                break;
            ssize_t n = read(r->fd, r->buf, sizeof(r->buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *len = -1;
                return nullptr;
            }
            if (n == 0) {
                r->at_end = true;
                break;
            }
            r->start = 0;
            r->end = size_t(n);
        }
        const char* from = r->buf + r->start;
        const char* nl = static_cast<const char*>(memchr(from, '\n', r->end - r->start));
        size_t take = nl ? size_t(nl - from) : r->end - r->start;
        any = true;
        if (!append(r, &used, from, take)) {
            *len = -1;
            return nullptr;
        }
        r->start += take;
        if (nl) {
            r->start++;
            *len = long(used);
            return r->line;
        }
    }
    *len = any ? long(used) : 0;
    return any ? r->line : nullptr;
}

int open_input(const char* name)
{
    if (strcmp(name, "-") == 0)
        return 0;
    int fd = open(name, 0);
    if (fd < 0)
        report_error(name);
    return fd;
}

void close_input(int fd)
{
    if (fd > 0)
        close(fd);
}

namespace {

bool count_of(const char* text, long* count)
{
    char* end;
    long n = strtol(text, &end, 10);
    if (!*text || *end || n < 0)
        return false;
    *count = n;
    return true;
}

}  // namespace

int line_count_options(int argc, char** argv, long* count, const char* usage)
{
    option_scan o;
    options_start(&o, argc, argv, "n:#", usage);
    while (int c = next_option(&o)) {
        if (c == '?')
            return -1;
        if (!count_of(o.value, count)) {
            dprintf(2, "%s: bad line count: %s\n", program_name, o.value);
            usage_error(usage);
            return -1;
        }
    }
    return o.count;
}

void next_word(const char*& s, char* out, int size)
{
    while (*s == ' ')
        s++;
    int n = 0;
    while (*s && *s != ' ' && *s != '\n' && n < size - 1)
        out[n++] = *s++;
    out[n] = 0;
}
