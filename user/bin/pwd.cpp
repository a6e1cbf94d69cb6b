// Prints the current directory.
#include "vemox.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "pwd");
    if (argc != 1)
        return argc < 0 ? 2 : usage_error("pwd");
    char buf[1024];
    if (!getcwd(buf, sizeof(buf)))
        return report_error("getcwd");
    if (printf("%s\n", buf) < 0)
        return report_error("write");
    return 0;
}
