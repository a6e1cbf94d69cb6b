// Writes its arguments separated by spaces and ended by a newline; -n leaves
// the newline out. The whole line goes out in one write: files that take a
// setting per write (/proc/sys, the drive settings) must see it whole, not
// word by word with the newline as a setting of its own.
#include "vemox.h"

int main(int argc, char** argv, char**)
{
    int first = 1;
    bool newline = true;
    if (argc > 1 && strcmp(argv[1], "-n") == 0) {
        newline = false;
        first = 2;
    }
    size_t len = 1;
    for (int i = first; i < argc; i++)
        len += strlen(argv[i]) + 1;
    char* line = static_cast<char*>(malloc(len));
    if (!line)
        return report_error("write");
    size_t at = 0;
    for (int i = first; i < argc; i++) {
        if (i > first)
            line[at++] = ' ';
        size_t n = strlen(argv[i]);
        memcpy(line + at, argv[i], n);
        at += n;
    }
    if (newline)
        line[at++] = '\n';
    if (at && write_all(1, line, at) < 0)
        return report_error("write");
    return 0;
}
