// Prints the lines of the files named (or of standard input) that match a
// pattern: -F a fixed string, otherwise a simple pattern (^ $ . [set] x*
// \c); -v the lines that do not match, -i ignoring case, -c only the count
// of such lines, -n with their line numbers. With several files each line
// is preceded by its file's name. Ends with 0 when a line was selected, 1
// when none was, 2 after an error.
#include "lines.h"
#include "options.h"
#include "pattern.h"

namespace {

bool invert, fold, count_only, numbers, fixed;
const char* pattern;

// Returns the number of lines selected, or -1 after an error.
long grep(const char* name, const char* prefix)
{
    int fd = open_input(name);
    if (fd < 0)
        return -1;
    line_reader r;
    line_reader_init(&r, fd);
    long selected = 0, number = 0, len;
    while (char* line = next_line(&r, &len)) {
        number++;
        bool hit = fixed ? fixed_match(pattern, line, fold) : line_match(pattern, line, fold);
        if (hit == invert)
            continue;
        selected++;
        if (count_only)
            continue;
        char lead[64] = "";
        if (numbers)
            snprintf(lead, sizeof(lead), "%ld:", number);
        // The whole line in one write: prefix, number, text and newline.
        char* out = static_cast<char*>(malloc(strlen(prefix) + strlen(lead) + size_t(len) + 2));
        if (!out) {
            errno = ENOMEM;
            report_error(name);
            selected = -1;
            break;
        }
        size_t n = size_t(snprintf(out, strlen(prefix) + strlen(lead) + 1, "%s%s", prefix, lead));
        memcpy(out + n, line, size_t(len));
        out[n + size_t(len)] = '\n';
        int w = write_all(1, out, n + size_t(len) + 1);
        free(out);
        if (w < 0) {
            selected = -1;
            break;
        }
    }
    if (len < 0) {
        report_error(name);
        selected = -1;
    }
    line_reader_free(&r);
    close_input(fd);
    if (count_only && selected >= 0)
        printf("%s%ld\n", prefix, selected);
    return selected;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    const char usage[] = "grep [-vicnF] PATTERN [FILE...]";
    argc = bound_options(argc, argv,
                         {{'v', &invert}, {'i', &fold}, {'c', &count_only}, {'n', &numbers}, {'F', &fixed}}, usage);
    if (argc < 0)
        return 2;
    if (argc == 1)
        return usage_error(usage);
    pattern = argv[1];
    int files = argc - 2;
    bool error = false, any = false;
    if (files == 0) {
        long n = grep("-", "");
        error = n < 0;
        any = n > 0;
    }
    for (int f = 2; f < argc; f++) {
        char prefix[256] = "";
        if (files > 1)
            snprintf(prefix, sizeof(prefix), "%s:", argv[f]);
        long n = grep(argv[f], prefix);
        error |= n < 0;
        any |= n > 0;
    }
    if (error)
        return 2;
    return any ? 0 : 1;
}
