// Unmounts the file systems mounted on the directories (or from the
// devices) named.
#include "vemox.h"

int main(int argc, char** argv, char**)
{
    if (argc < 2) {
        dprintf(2, "usage: umount DIR...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; i++)
        if (umount(argv[i]) < 0)
            status = report_error(argv[i]);
    return status;
}
