// Counts the lines, words and bytes of each file named (or of standard
// input), with a total for several; -l, -w and -c pick the counts shown.
#include "vemox.h"
#include "lines.h"
#include "options.h"

namespace {

bool show_lines, show_words, show_bytes;

struct counts {
    long lines, words, bytes;
};

void show(const counts& c, const char* name)
{
    char text[128];
    int n = 0;
    if (show_lines)
        n += snprintf(text + n, sizeof(text) - n, "%7ld", c.lines);
    if (show_words)
        n += snprintf(text + n, sizeof(text) - n, "%s%7ld", n ? " " : "", c.words);
    if (show_bytes)
        n += snprintf(text + n, sizeof(text) - n, "%s%7ld", n ? " " : "", c.bytes);
    printf("%s%s%s\n", text, name ? " " : "", name ? name : "");
}

bool count(const char* name, counts* c)
{
    int fd = open_input(name);
    if (fd < 0)
        return false;
    static char buf[4096];
    bool in_word = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report_error(name);
            close_input(fd);
            return false;
        }
        if (n == 0)
            break;
        c->bytes += n;
        for (ssize_t i = 0; i < n; i++) {
            char ch = buf[i];
            if (ch == '\n')
                c->lines++;
            bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
            if (!space && !in_word)
                c->words++;
            in_word = !space;
        }
    }
    close_input(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = bound_options(argc, argv, {{'l', &show_lines}, {'w', &show_words}, {'c', &show_bytes}},
                         "wc [-lwc] [FILE...]");
    if (argc < 0)
        return 2;
    int i = 1;
    if (!show_lines && !show_words && !show_bytes)
        show_lines = show_words = show_bytes = true;
    if (i == argc) {
        counts c = {};
        if (!count("-", &c))
            return 1;
        show(c, nullptr);
        return 0;
    }
    int status = 0;
    counts total = {};
    for (int f = i; f < argc; f++) {
        counts c = {};
        if (!count(argv[f], &c)) {
            status = 1;
            continue;
        }
        show(c, argv[f]);
        total.lines += c.lines;
        total.words += c.words;
        total.bytes += c.bytes;
    }
    if (argc - i > 1)
        show(total, "total");
    return status;
}
