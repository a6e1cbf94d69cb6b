// Does nothing, unsuccessfully.
#include "vemox.h"

int main(int, char**, char**)
{
    return 1;
}
