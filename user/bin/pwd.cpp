// Prints the current directory.
#include "vemox.h"

int main(int, char**, char**)
{
    char buf[1024];
    if (!getcwd(buf, sizeof(buf)))
        return report_error("getcwd");
    if (printf("%s\n", buf) < 0)
        return report_error("write");
    return 0;
}
