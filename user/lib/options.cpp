#include "options.h"
#include "vemox.h"

int parse_flags(int argc, char** argv, const char* letters, bool* const* flags, char* bad)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (strcmp(argv[i], "--") == 0)
            return i + 1;
        for (const char* o = argv[i] + 1; *o; o++) {
            const char* at = strchr(letters, *o);
            if (!at) {
                *bad = *o;
                return -1;
            }
            *flags[at - letters] = true;
        }
    }
    return i;
}
