// Waits the given number of seconds.
#include "vemox.h"

int main(int argc, char** argv, char**)
{
    char* end;
    long s = argc == 2 ? strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || !*argv[1] || *end || s < 0) {
        dprintf(2, "usage: sleep SECONDS\n");
        return 2;
    }
    timespec t = {s, 0};
    while (nanosleep(&t, &t) < 0)
        if (errno != EINTR)
            return report_error("nanosleep");
    return 0;
}
