// Waits the given number of seconds.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "sleep SECONDS");
    if (argc < 0)
        return 2;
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
