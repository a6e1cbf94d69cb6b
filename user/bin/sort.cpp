// Prints the lines of the files named (or of standard input) in order: by
// byte value, or with -n by the number each begins with; -r reverses the
// order and -u prints one line of each run of equal ones.
#include "lines.h"
#include "sort.h"
#include "options.h"

namespace {

bool numeric, reverse, unique;

int compare_numbers(const char* a, const char* b)
{
    long x = strtol(a, nullptr, 10), y = strtol(b, nullptr, 10);
    if (x != y)
        return x < y ? -1 : 1;
    return 0;
}

int compare(const char* a, const char* b)
{
    int r = numeric ? compare_numbers(a, b) : 0;
    if (r == 0 && !(numeric && unique))
        r = strcmp(a, b);
    return reverse ? -r : r;
}

bool add_lines(const char* name, char*** lines, int* count, int* room)
{
    int fd = open_input(name);
    if (fd < 0)
        return false;
    line_reader r;
    line_reader_init(&r, fd);
    long len;
    bool ok = true;
    while (char* line = next_line(&r, &len)) {
        if (*count == *room) {
            *room = *room ? 2 * *room : 256;
            char** bigger = static_cast<char**>(realloc(*lines, sizeof(char*) * size_t(*room)));
            if (!bigger) {
                errno = ENOMEM;
                ok = false;
                break;
            }
            *lines = bigger;
        }
        char* copy = static_cast<char*>(malloc(size_t(len) + 2));
        if (!copy) {
            errno = ENOMEM;
            ok = false;
            break;
        }
        memcpy(copy, line, size_t(len) + 1);
        (*lines)[(*count)++] = copy;
    }
    if (len < 0)
        ok = false;
    if (!ok)
        report_error(name);
    line_reader_free(&r);
    close_input(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = bound_options(argc, argv, {{'n', &numeric}, {'r', &reverse}, {'u', &unique}}, "sort [-nru] [FILE...]");
    if (argc < 0)
        return 2;
    int i = 1;
    char** lines = nullptr;
    int count = 0, room = 0, status = 0;
    if (i == argc && !add_lines("-", &lines, &count, &room))
        status = 2;
    for (int f = i; f < argc; f++)
        if (!add_lines(argv[f], &lines, &count, &room))
            status = 2;
    if (!sort_strings(lines, count, compare)) {
        errno = ENOMEM;
        return report_error("sort");
    }
    for (int k = 0; k < count; k++) {
        if (unique && k > 0 && compare(lines[k - 1], lines[k]) == 0)
            continue;
        size_t len = strlen(lines[k]);
        lines[k][len] = '\n';  // the line and its newline in one write
        int w = write_all(1, lines[k], len + 1);
        lines[k][len] = 0;
        if (w < 0)
            return 2;
    }
    return status;
}
