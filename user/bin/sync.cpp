// Writes every changed buffer to its disk.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "sync");
    if (argc != 1)
        return argc < 0 ? 2 : usage_error("sync");
    sync();
    return 0;
}
