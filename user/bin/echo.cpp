// Writes its arguments separated by spaces and ended by a newline; -n leaves
// the newline out.
#include "vemox.h"

int main(int argc, char** argv, char**)
{
    int first = 1;
    bool newline = true;
    if (argc > 1 && strcmp(argv[1], "-n") == 0) {
        newline = false;
        first = 2;
    }
    for (int i = first; i < argc; i++)
        if (printf(i > first ? " %s" : "%s", argv[i]) < 0)
            return report_error("write");
    if (newline && printf("\n") < 0)
        return report_error("write");
    return 0;
}
